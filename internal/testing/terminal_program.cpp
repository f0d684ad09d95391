/*
 * Forks a program onto a new pseudo-terminal and lets a reader thread gather what it draws. The
 * reader appends to output_ under mu_ and signals changed_, on which WaitForOutput and Wait sleep;
 * closed_ is both the reader's report that the terminal ended and the request for it to stop. The
 * exit status is reaped once and kept in status_, which also tells the other methods that the pid
 * is no longer theirs.
 */
#include "internal/testing/terminal_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

TerminalProgram::TerminalProgram(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& extraEnv, unsigned short cols,
                                 unsigned short rows) {
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  // Everything the child needs is ready before the fork: after it, the
  // child only makes system calls.
  const ChildVectors child(argv, extraEnv);

  int slave = -1;
  struct winsize size {};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
    error_ = std::string("openpty: ") + std::strerror(errno);
    return;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::execve(child.Argv()[0], child.Argv(), child.Envp());
    ::_exit(127);
  }
  ::close(slave);
  // The parent's copy of the slave is closed by now on either path; while it was open, the reader
  // would never see the terminal end.
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(master_);
    master_ = -1;
    return;
  }
  reader_ = std::thread([this] { readLoop(); });
}

TerminalProgram::~TerminalProgram() {
  // The negative pid reaches the process group the child leads after setsid; the second kill
  // covers a child that has not got that far.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

void TerminalProgram::readLoop() {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    // A short poll lets the destructor end the loop while something the
    // program left behind still holds the terminal open.
    struct pollfd p {master_, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ready > 0 ? ::read(master_, buf, sizeof buf) : -1;
    if (n < 0 && errno == EINTR) continue;
    // Taken only after the poll and the read, so callers of Output are not held up while the
    // terminal is quiet.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      // EIO: every holder of the terminal's other side has closed it.
      closed_ = true;
      changed_.notify_all();
      break;
    }
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

std::string TerminalProgram::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool TerminalProgram::WaitForOutput(std::string_view text, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, ScaledBound(bound),
                    [&] { return closed_ || output_.find(text) != std::string::npos; });
  return output_.find(text) != std::string::npos;
}

void TerminalProgram::Type(std::string_view keys) {
  while (master_ >= 0 && !keys.empty()) {
    ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

void TerminalProgram::HangUp() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  // The reader uses master_ without the lock, so it must have ended before the descriptor is
  // closed. It notices closed_ within about one poll of 100 ms.
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void TerminalProgram::Signal(int sig) {
  // Once status_ is set the pid has been reaped, and the system may give it to another process.
  if (pid_ > 0 && !status_) (void)::kill(pid_, sig);
}

std::optional<int> TerminalProgram::Wait(std::chrono::milliseconds bound) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  bool ended = WaitUntil([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, bound);
  if (!ended) return std::nullopt;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives -109.
  status_ = WIFSIGNALED(st) ? -100 - WTERMSIG(st) : WEXITSTATUS(st);
  // What it drew last is read before the answer.
  std::unique_lock lock(mu_);
  // Waits for the reader to reach the terminal's end, but not forever, since a process left behind
  // may hold it open.
  changed_.wait_for(lock, ScaledBound(std::chrono::seconds(10)), [&] { return closed_; });
  return status_;
}

}  // namespace pellmorbus::testing
