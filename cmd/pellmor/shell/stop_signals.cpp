/*
 * Carries a signal from its handler to a context through a pipe: the handler writes one byte, and
 * a reader thread records it and cancels. The write end sits in a process-wide atomic because a
 * handler receives no object pointer. Teardown restores the handlers, withdraws that descriptor,
 * and stops and joins the thread before the pipe is closed.
 */
#include "cmd/pellmor/shell/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pellmor::cmd {

namespace {

std::atomic<int> stopSignalPipeWrite{-1};

// The byte written is the signal's number (every one below 'q').
void onStopSignal(int sig) {
  // write may change errno under the code that was interrupted.
  int saved = errno;
  int fd = stopSignalPipeWrite.load();
  if (fd >= 0) {
    char c = static_cast<char>(sig);
    (void)::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

StopSignalContext::StopSignalContext(const base::Context& parent, std::initializer_list<int> signals)
    : cc_(base::WithCancel(parent)) {
  // Without a pipe no handler is installed, and pipe_[0] < 0 tells the destructor to do nothing.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  // Set before the handlers go in, so the first signal finds the pipe.
  stopSignalPipeWrite = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    struct sigaction old {};
    if (::sigaction(sig, &sa, &old) == 0) old_.emplace_back(sig, old);
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  struct sigaction oldPipe {};
  if (::sigaction(SIGPIPE, &ign, &oldPipe) == 0) old_.emplace_back(SIGPIPE, oldPipe);
  reader_ = std::thread([this] {
    char c = 0;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'q') return;
      // Only the first signal replaces 0: SIGINT followed by SIGTERM leaves SIGINT.
      int none = 0;
      (void)signal_.compare_exchange_strong(none, static_cast<unsigned char>(c));
      cc_.cancel();
    }
  });
}

StopSignalContext::~StopSignalContext() {
  if (pipe_[0] < 0) return;
  // Backwards, so a signal listed twice ends with its oldest handler.
  for (auto it = old_.rbegin(); it != old_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
  stopSignalPipeWrite = -1;
  char q = 'q';
  (void)::write(pipe_[1], &q, 1);
  reader_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  cc_.cancel();
}

}  // namespace pellmor::cmd
