/*
 * Starts child programs with posix_spawn and follows them to their end, in two ways that share
 * Spawn. RunCommandReal stays in one poll loop that feeds input, collects output and watches the
 * context, and it reaps the child last. StartCommandReal returns a Process whose State is shared
 * with a context callback and a kill timer, with a mutex that orders signals against the reap.
 * Both ways detect an exit without collecting it, so the pid stays reserved until Reap and a
 * signal cannot hit an unrelated process that was given the same number.
 */
#include "internal/base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/base/base_seams.h"

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// Returned by Signal and SignalGroup once the child is reaped; callers can match it with base::Is.
const Error kErrProcessDone = Error::Sentinel("os: process already finished");

// write(2) that never raises SIGPIPE: the signal is blocked for this thread
// and a SIGPIPE caused by this write is taken back before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* buf, size_t n) {
#if defined(__linux__)
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else, and a second one would
  // merge with it, so in that case nothing is taken back below.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r;
  do {
    r = ::write(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  // The signal calls below may change errno, and callers look at it to tell a full pipe from a
  // closed one.
  int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    // The zero timeout makes this a poll: it consumes the pending SIGPIPE or returns at once.
    struct timespec zero {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
#else
  ssize_t r;
  do {
    r = ::write(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
#endif
}

// The flag belongs to the open file description, and the two ends of a pipe have separate ones, so
// making our end non-blocking leaves the child's end blocking. If the flags cannot be read, the
// descriptor stays as it was.
void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Gives the read end first and the write end second. Both are close-on-exec; the child gets its
// end through dup2, whose copy does not carry that flag.
Result<std::pair<Fd, Fd>> MakePipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
#else
  if (::pipe(fds) != 0) return std::unexpected(Error::FromErrno("pipe", errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETNOSIGPIPE, 1);
#endif
  return std::make_pair(Fd(fds[0]), Fd(fds[1]));
}

// Gives a descriptor that polls readable when the process exits, or -1 when the system has none to
// offer. Callers then fall back to asking HasExited at short intervals.
int OpenPidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// True once pid has exited (it is not collected).
bool HasExited(pid_t pid) {
  // Must start zeroed: with WNOHANG, waitid also succeeds when nothing has exited, and then si_pid
  // stays 0 and does not equal pid.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // ECHILD means there is no such child left to wait for, which counts as exited so that a waiting
  // loop ends.
  if (r < 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Blocks until the child exits but leaves it as a zombie (WNOWAIT), so that the caller can take
// its lock before the pid is released by Reap.
void WaitExited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// Collects an exited child; fills code/signal.
ExitStatus Reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus st;
  if (r < 0) return st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
#ifdef WCOREDUMP
    st.core_dumped = WCOREDUMP(status);
#endif
  }
  return st;
}

// A zero exit code without a signal is success. Anything else becomes an error with the ExitStatus
// as its payload, so base::As<ExitStatus> finds the code or signal through later wraps.
Error ExitError(const ExitStatus& st) {
  if (st.code == 0 && st.signal == 0) return {};
  return Error::WithPayload(ExitStatusText(st), st);
}

// The child's three standard streams as the spawn sees them.
struct ChildStdio {
  // The value -2 is used for standard error only and means a copy of the child's descriptor 1.
  int fd[3] = {-1, -1, -1};  // source descriptors in the parent; -1 keeps ours
  Fd owned[3];               // child ends we opened (closed after the spawn)
  Fd parent[3];              // our ends of pipes
};

// Fills the slot for one stream: fd says what to duplicate, owned keeps that descriptor open until
// the spawn is over, and parent holds our end if there is a pipe. With for_run false, a captured
// output goes to /dev/null; with for_run true, kPipe is refused because RunCommandReal hands out
// no descriptors.
Error PrepareStream(int target, const Stdio& mode, bool for_run, ChildStdio& io) {
  auto open_null = [&]() -> Error {
    int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open /dev/null", errno);
    io.owned[target] = Fd(fd);
    io.fd[target] = fd;
    return {};
  };
  switch (mode.kind) {
    case Stdio::Kind::kNull:
      return open_null();
    case Stdio::Kind::kInherit:
      io.fd[target] = -1;
      return {};
    case Stdio::Kind::kCapture:
    case Stdio::Kind::kPipe: {
      if (mode.kind == Stdio::Kind::kCapture && target == 0) {
        return Error::New("exec: standard input cannot be captured");
      }
      // A started program has no result to collect into.
      if (mode.kind == Stdio::Kind::kCapture && !for_run) return open_null();
      if (mode.kind == Stdio::Kind::kPipe && for_run) {
        return Error::New("exec: pipes are only for StartCommand");
      }
      auto p = MakePipe();
      if (!p) return p.error();
      auto& [r, w] = *p;
      // The direction turns with the stream: the child reads from standard input, so it gets the
      // read end there and the write end for the outputs. The number is noted before the move
      // empties the Fd.
      if (target == 0) {
        io.fd[0] = r.get();
        io.owned[0] = std::move(r);
        io.parent[0] = std::move(w);
      } else {
        io.fd[target] = w.get();
        io.owned[target] = std::move(w);
        io.parent[target] = std::move(r);
      }
      return {};
    }
    case Stdio::Kind::kFd: {
      if (mode.fd < 0) return Error::New("exec: invalid descriptor for a standard stream");
      // A private copy above 2, so the dup2 steps cannot clobber it.
      int fd = ::fcntl(mode.fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return Error::FromErrno("dup", errno);
      io.owned[target] = Fd(fd);
      io.fd[target] = fd;
      return {};
    }
    case Stdio::Kind::kStdout:
      if (target != 2) return Error::New("exec: only standard error can follow standard output");
      io.fd[2] = -2;  // dup2(1, 2) after standard output is in place
      return {};
  }
  return Error::New("exec: unknown stream mode");
}

struct Spawned {
  pid_t pid = 0;
  Fd parent[3];
};

// Prepares all descriptors in the parent, then describes the child's setup as file actions and
// attributes. Early returns need no cleanup of their own, because the Fd members of io and the
// vector extra own what was opened.
Result<Spawned> Spawn(const Command& cmd, bool for_run) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return std::unexpected(Error::New("exec: no command"));
  std::string path = cmd.path.empty() ? cmd.argv[0] : cmd.path;
  // posix_spawn does not search PATH, so a bare name is resolved here. argv[0] still reaches the
  // child as the caller wrote it.
  if (path.find('/') == std::string::npos) {
    BASE_ASSIGN_OR_RETURN(path, LookPath(path));
  }
  // Checking first gives an error that names the directory; a chdir failing inside the spawn would
  // be reported as "fork/exec" with the program's path.
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) return std::unexpected(Error::FromErrno("chdir " + cmd.dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::FromErrno("chdir " + cmd.dir, ENOTDIR));
  }

  ChildStdio io;
  // Given input data takes precedence over stdin_mode and gets a pipe of its own.
  if (cmd.stdin_data) {
    if (!for_run) return std::unexpected(Error::New("exec: stdin data is only for RunCommand"));
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    io.fd[0] = p->first.get();
    io.owned[0] = std::move(p->first);
    io.parent[0] = std::move(p->second);
  } else {
    BASE_RETURN_IF_ERROR(PrepareStream(0, cmd.stdin_mode, for_run, io));
  }
  BASE_RETURN_IF_ERROR(PrepareStream(1, cmd.stdout_mode, for_run, io));
  BASE_RETURN_IF_ERROR(PrepareStream(2, cmd.stderr_mode, for_run, io));
  // With a standard stream of ours closed, a new descriptor can land on 0-2;
  // move such sources above 2 so the dup2 steps cannot clobber each other.
  for (int target = 0; target < 3; target++) {
    int fd = io.fd[target];
    if (fd < 0 || fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(Error::FromErrno("dup", errno));
    io.owned[target] = Fd(moved);
    io.fd[target] = moved;
  }

  // Extra descriptors go to 3, 4, ...: private copies above every target
  // first, so that no dup2 step overwrites a source still to be placed (and
  // a source already at its target still loses its close-on-exec flag).
  const int first_free = 3 + static_cast<int>(cmd.extra_fds.size());
  // With extra_fds {4, 3} the targets are 3 and 4 and first_free is 5. Duplicating 4 onto 3
  // directly would destroy the old 3 before it could be placed at 4, so both are copied to 5 or
  // above first. The vector keeps the copies open until the spawn has returned.
  std::vector<Fd> extra;
  for (int fd : cmd.extra_fds) {
    if (fd < 0) return std::unexpected(Error::New("exec: invalid extra descriptor"));
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (moved < 0) return std::unexpected(Error::FromErrno("dup", errno));
    extra.emplace_back(moved);
  }
  for (int target = 0; target < 3; target++) {
    int fd = io.fd[target];
    // Descriptors from 3 up to first_free are targets of the extra ones, so a standard stream
    // source found there moves out too. The negative markers are skipped by the same test.
    if (fd < 3 || fd >= first_free) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
    if (moved < 0) return std::unexpected(Error::FromErrno("dup", errno));
    io.owned[target] = Fd(moved);
    io.fd[target] = moved;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // File actions run in the order they are added. Target 1 comes before target 2, so the -2 case
  // copies the standard output that was just put in place, not ours.
  for (int target = 0; target < 3; target++) {
    if (io.fd[target] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, io.fd[target], target);
    } else if (io.fd[target] == -2) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
  }
  for (size_t i = 0; i < extra.size(); i++) {
    posix_spawn_file_actions_adddup2(&fa, extra[i].get(), 3 + static_cast<int>(i));
  }
#if defined(__linux__)
  // Has to follow the dup2 steps, since their sources sit at first_free or above and are closed
  // here along with whatever else the parent had open. Without extra descriptors this starts at 3.
  posix_spawn_file_actions_addclosefrom_np(&fa, first_free);
#endif
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  // The setters below only store values; the spawn applies them because of these flags. The child
  // starts with no signal blocked and with default actions, even where this process blocks or
  // ignores signals.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  // The actions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is why SignalTarget can
    // reach it as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // The pointers borrow the strings in cmd, which outlive the call. Both arrays end with a null
  // pointer, as exec requires.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // An unset env passes on our environment, while a set but empty one gives the child no variables
  // at all.
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  // Failure comes back as the return value, not in errno. Both spawn objects are destroyed before
  // the check, so each outcome releases them.
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Error::FromErrno("fork/exec " + path, rc));

  Spawned s;
  s.pid = pid;
  // Only our pipe ends leave this function. The child ends close with io, which matters: a write
  // end left open here would keep the reader from ever seeing end of file.
  for (int i = 0; i < 3; i++) s.parent[i] = std::move(io.parent[i]);
  return s;
}

// A negative pid makes kill address the whole process group. The result is ignored, since the
// target may already be gone.
void SignalTarget(pid_t pid, bool group, int sig) { ::kill(group ? -pid : pid, sig); }

}  // namespace

// Code 3 gives "exit status 3", SIGKILL gives "signal: killed", and a signal without a name here,
// such as 40, gives "signal: signal 40". A core dump is noted only after a signal.
std::string ExitStatusText(const ExitStatus& st) {
  if (st.signal == 0) return "exit status " + std::to_string(st.code);
  const char* name = nullptr;
  switch (st.signal) {
    case SIGHUP: name = "hangup"; break;
    case SIGINT: name = "interrupt"; break;
    case SIGQUIT: name = "quit"; break;
    case SIGILL: name = "illegal instruction"; break;
    case SIGTRAP: name = "trace/breakpoint trap"; break;
    case SIGABRT: name = "aborted"; break;
    case SIGBUS: name = "bus error"; break;
    case SIGFPE: name = "floating point exception"; break;
    case SIGKILL: name = "killed"; break;
    case SIGUSR1: name = "user defined signal 1"; break;
    case SIGSEGV: name = "segmentation fault"; break;
    case SIGUSR2: name = "user defined signal 2"; break;
    case SIGPIPE: name = "broken pipe"; break;
    case SIGALRM: name = "alarm clock"; break;
    case SIGTERM: name = "terminated"; break;
    default: break;
  }
  std::string text = name ? std::string("signal: ") + name : "signal: signal " + std::to_string(st.signal);
  if (st.core_dumped) text += " (core dumped)";
  return text;
}

// Runs the command to its end on the calling thread. The loop finishes when the child has exited
// and its output pipes are closed, or when it has exited and either the context is over or
// wait_delay has passed.
CommandResult RunCommandReal(const Context& ctx, const Command& cmd) {
  CommandResult res;
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }
  auto spawned = Spawn(cmd, /*for_run=*/true);
  if (!spawned) {
    res.err = spawned.error();
    return res;
  }
  const pid_t pid = spawned->pid;
  res.pid = pid;
  Fd in = std::move(spawned->parent[0]);
  Fd out = std::move(spawned->parent[1]);
  Fd err = std::move(spawned->parent[2]);
  // All our ends must be non-blocking: drain reads until it gets EAGAIN, and a large input write
  // would otherwise stall while the child waits for us to read its output.
  for (Fd* f : {&in, &out, &err}) {
    if (f->valid()) SetNonBlocking(f->get());
  }
  Fd pidfd(OpenPidfd(pid));
  const std::string empty;
  const std::string& input = cmd.stdin_data ? *cmd.stdin_data : empty;
  size_t written = 0;
  // With nothing to send, closing the pipe now lets the child see end of input at once.
  if (in.valid() && input.empty()) in = Fd();

  bool exited = false, canceled = false, killed = false;
  Error ctx_err;
  Clock::time_point kill_at{}, exited_at{};
  const int done_fd = ctx.DoneFd();

  // Reads what is available and closes fd at end of file. Past the limit it goes on reading and
  // discards, so the child does not block on a full pipe. With a limit of 10 and 8 bytes held, a
  // read of 5 keeps 2 and sets truncated.
  auto drain = [&](Fd& fd, std::string& buf, size_t limit, bool& truncated) {
    char chunk[16384];
    while (fd.valid()) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        size_t room = buf.size() < limit ? limit - buf.size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(n));
        buf.append(chunk, keep);
        if (keep < static_cast<size_t>(n)) truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd = Fd();  // end of file or a read error
    }
  };
  auto signal_child = [&](int sig) { SignalTarget(pid, cmd.new_process_group, sig); };

  while (true) {
    auto now = Clock::now();
    // Entered once. The cancel signal goes out first and kill_at is set from the same now, so with
    // a zero kill_grace the SIGKILL below follows in the same pass.
    if (!canceled && ctx.Done()) {
      canceled = true;
      ctx_err = ctx.Err();
      // After the child itself has exited, its group may still have members, so only a group is
      // signalled then.
      if (!exited || cmd.new_process_group) signal_child(cmd.cancel_signal);
      kill_at = now + std::chrono::duration_cast<Clock::duration>(cmd.kill_grace);
    }
    if (canceled && !killed && now >= kill_at) {
      killed = true;
      if (!exited || cmd.new_process_group) signal_child(SIGKILL);
    }
    if (!exited && pidfd.get() < 0 && HasExited(pid)) {
      exited = true;
      exited_at = now;
    }
    if (exited) {
      // A grandchild can inherit the pipes and hold them open after the child is gone.
      // Cancellation or a positive wait_delay bounds that wait; a wait_delay of zero waits for the
      // pipes to close.
      bool pipes_done = !out.valid() && !err.valid();
      bool delay_over = cmd.wait_delay > std::chrono::nanoseconds::zero() &&
                        now >= exited_at + std::chrono::duration_cast<Clock::duration>(cmd.wait_delay);
      if (pipes_done || canceled || delay_over) break;
    }

    // Rebuilt on each pass, because streams drop out as they close. An index of SIZE_MAX means
    // that the entry is not being polled.
    std::vector<pollfd> pfds;
    auto add = [&](int fd, short events) {
      pfds.push_back({fd, events, 0});
      return pfds.size() - 1;
    };
    size_t i_out = out.valid() ? add(out.get(), POLLIN) : SIZE_MAX;
    size_t i_err = err.valid() ? add(err.get(), POLLIN) : SIZE_MAX;
    size_t i_in = in.valid() ? add(in.get(), POLLOUT) : SIZE_MAX;
    size_t i_pid = (!exited && pidfd.valid()) ? add(pidfd.get(), POLLIN) : SIZE_MAX;
    // Needs no index, since the top of the loop asks ctx itself. It is left out after cancellation
    // because a descriptor that stays readable would make poll return at once each time.
    if (!canceled && done_fd >= 0) add(done_fd, POLLIN);

    // The nearest of the kill deadline, the end of wait_delay and, without a pidfd, a 10 ms step
    // for checking the exit. With none of them, poll waits without a timeout.
    std::optional<Clock::time_point> wake;
    auto earliest = [&](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    if (canceled && !killed) earliest(kill_at);
    if (exited && cmd.wait_delay > std::chrono::nanoseconds::zero()) {
      earliest(exited_at + std::chrono::duration_cast<Clock::duration>(cmd.wait_delay));
    }
    if (!exited && !pidfd.valid()) earliest(now + std::chrono::milliseconds(10));
    int timeout = -1;
    if (wake) {
      // Rounds up so that 0.4 ms left becomes 1 ms, not a run of zero timeouts. The cap of one
      // minute only causes an extra pass, which computes the rest anew.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      // Should not happen; avoid spinning.
      ::usleep(10'000);
      continue;
    }
    // A timeout or an interrupted poll has no events to handle; the deadlines are checked at the
    // top of the loop.
    if (n <= 0) continue;
    if (i_out != SIZE_MAX && pfds[i_out].revents) drain(out, res.stdout_data, cmd.stdout_limit, res.stdout_truncated);
    if (i_err != SIZE_MAX && pfds[i_err].revents) drain(err, res.stderr_data, cmd.stderr_limit, res.stderr_truncated);
    if (i_in != SIZE_MAX && pfds[i_in].revents) {
      if (pfds[i_in].revents & (POLLERR | POLLHUP)) {
        in = Fd();  // the program closed its input
      } else {
        ssize_t w = WriteNoSigpipe(in.get(), input.data() + written, input.size() - written);
        // A write may take only part of the input, so written marks where the next one starts.
        // Closing after the last byte tells the child that its input is complete.
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == input.size()) in = Fd();
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          in = Fd();  // EPIPE and the like: the program stopped reading
        }
      }
    }
    if (i_pid != SIZE_MAX && pfds[i_pid].revents) {
      exited = true;
      exited_at = Clock::now();
    }
  }
  // Picks up output still sitting in the pipes when cancellation or the delay ended the loop. A
  // stream that is already closed is skipped.
  drain(out, res.stdout_data, cmd.stdout_limit, res.stdout_truncated);
  drain(err, res.stderr_data, cmd.stderr_limit, res.stderr_truncated);
  in = Fd();
  out = Fd();
  err = Fd();
  // The pid is released only here, after the last place that could signal it.
  ExitStatus st = Reap(pid);
  res.exit_code = st.code;
  res.signal = st.signal;
  // After cancellation the context's error wins, even if the child exited with 0; its code and
  // signal are still reported.
  res.err = canceled ? ctx_err : ExitError(st);
  return res;
}

// Shared between the handle, the context watch and the kill timer.
struct Process::State {
  // Held while testing reaped and sending a signal, and while reaping, so the pid cannot be
  // released between the test and the kill.
  std::mutex mu;
  pid_t pid = 0;
  bool group = false;
  int cancel_signal = SIGTERM;
  std::chrono::nanoseconds kill_grace{};
  bool reaped = false;
  bool canceled = false;
  Error ctx_err;
  Context ctx;
  Context::StopFunc stop_watch;
  CancelContext kill_timer;
  // Set by the first Wait; later calls to Wait or WaitFor return a copy of it.
  std::optional<CommandResult> result;

  // Called when the context ends.
  void OnContextDone(const std::shared_ptr<State>& self) {
    std::lock_guard lock(mu);
    if (reaped) return;
    canceled = true;
    ctx_err = ctx.Err();
    SignalTarget(pid, group, cancel_signal);
    // Without a grace period SIGKILL follows the cancel signal immediately and no timer is needed.
    if (kill_grace <= std::chrono::nanoseconds::zero()) {
      SignalTarget(pid, group, SIGKILL);
      return;
    }
    // Based on Background because ctx has already ended, and a timer derived from it would be over
    // at once.
    kill_timer = WithTimeout(Background(), kill_grace);
    // The weak pointer lets the timer fire after the state is gone and do nothing, instead of
    // keeping the state alive.
    std::weak_ptr<State> weak = self;
    kill_timer.ctx.AfterFunc([weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard l(s->mu);
      if (!s->reaped) SignalTarget(s->pid, s->group, SIGKILL);
    });
  }
};

Process::Process() : state_(std::make_shared<State>()) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

// Reads without the lock: pid is set before StartCommandReal returns the handle and does not
// change after that. A moved-from handle gives 0.
pid_t Process::Pid() const { return state_ ? state_->pid : 0; }

// Loops until all of data is written, so it can block while the child is not reading. On an error,
// the part written so far has already been sent.
Error Process::WriteStdin(std::string_view data) {
  if (!stdin_.valid()) return Error::New("exec: standard input is not a pipe");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = WriteNoSigpipe(stdin_.get(), data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd p {stdin_.get(), POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return Error::FromErrno("write stdin", errno);
    }
    done += static_cast<size_t>(w);
  }
  return {};
}

Error Process::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return kErrProcessDone;
  if (::kill(state_->pid, sig) != 0) return Error::FromErrno("kill", errno);
  return {};
}

// Addresses the group whose id is the child's pid, which the child has when it was started with
// new_process_group.
Error Process::SignalGroup(int sig) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return kErrProcessDone;
  if (::kill(-state_->pid, sig) != 0) return Error::FromErrno("kill", errno);
  return {};
}

CommandResult Process::Wait() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->result) return *state_->result;
  }
  // Waits without the lock, so that Signal and the context callback can still act on a running
  // child.
  WaitExited(state_->pid);
  Context::StopFunc stop;
  CancelFunc cancel_timer;
  CommandResult res;
  {
    std::lock_guard lock(state_->mu);
    // Another thread may have finished Wait in the meantime; reaping a second time would find no
    // child.
    if (state_->result) return *state_->result;
    ExitStatus st = Reap(state_->pid);
    state_->reaped = true;
    res.pid = state_->pid;
    res.exit_code = st.code;
    res.signal = st.signal;
    res.err = state_->canceled ? state_->ctx_err : ExitError(st);
    state_->result = res;
    stop = std::move(state_->stop_watch);
    cancel_timer = std::move(state_->kill_timer.cancel);
  }
  // Called after the lock is released, because the callbacks they belong to take the same mutex.
  if (stop) stop();
  if (cancel_timer) cancel_timer();
  return res;
}

std::optional<CommandResult> Process::WaitFor(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->result) return *state_->result;
  }
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  Fd pidfd(OpenPidfd(state_->pid));
  // The exit is tested before the deadline, so a zero d still reports a child that has already
  // finished. On a timeout the child keeps running, and it can be waited for again.
  while (!HasExited(state_->pid)) {
    auto now = Clock::now();
    if (now >= until) return std::nullopt;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (pidfd.valid()) {
      struct pollfd p {pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(ms, 10) * 1000));
    }
  }
  return Wait();
}

Result<Process> StartCommandReal(const Context& ctx, const Command& cmd) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  BASE_ASSIGN_OR_RETURN(Spawned spawned, Spawn(cmd, /*for_run=*/false));
  Process p;
  p.stdin_ = std::move(spawned.parent[0]);
  p.stdout_ = std::move(spawned.parent[1]);
  p.stderr_ = std::move(spawned.parent[2]);
  auto& st = *p.state_;
  // These fields must be filled in before AfterFunc below, since the callback reads them and may
  // run as soon as it is registered.
  st.pid = spawned.pid;
  st.group = cmd.new_process_group;
  st.cancel_signal = cmd.cancel_signal;
  st.kill_grace = cmd.kill_grace;
  st.ctx = ctx;
  std::weak_ptr<Process::State> weak = p.state_;
  auto stop = ctx.AfterFunc([weak] {
    if (auto s = weak.lock()) s->OnContextDone(s);
  });
  {
    // The callback may already be running on another thread, so the shared state is changed under
    // its lock from here on.
    std::lock_guard lock(st.mu);
    st.stop_watch = std::move(stop);
  }
  return p;
}

Seam<CommandResult(const Context&, const Command&)> RunCommand(RunCommandReal);
Seam<Result<Process>(const Context&, const Command&)> StartCommand(StartCommandReal);

}  // namespace base
