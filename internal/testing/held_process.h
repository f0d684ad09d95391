// A child process that the test holds alive: it runs an optional step (take
// a lock, say), tells the test it is ready, and exits when the test releases
// it (or the test process goes away). For a live process other than the test
// that owns something, or a stand-in that holds a resource.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace pellmorbus::testing {

class HeldProcess {
 public:
  // step runs in the child before it reports ready; false makes it exit at
  // once (Ready() is then false). It runs in a forked copy of the test: while
  // the test has other threads, keep it to plain system calls.
  explicit HeldProcess(const std::function<bool()>& step = nullptr) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (step && !step()) ::_exit(1);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldProcess() { Release(); }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Ready() const { return ready_; }
  // Lets the child exit and collects it.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

}  // namespace pellmorbus::testing
