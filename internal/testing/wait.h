#pragma once

// Events that tests wait on instead of polling: one thread raises a count or
// opens a gate, another blocks until it sees it. The bound only fails a hang;
// on a loaded machine the wait takes as long as the work does.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace pellmorbus::testing {

inline constexpr std::chrono::seconds kHangBound{60};

// The whole-number factor of PELLMOR_TEST_TIMEOUT_SCALE (set by the
// sanitizer run, whose instrumented code is several times slower), 1
// without it; and a hang bound multiplied by it. Every bound below scales.
int TestTimeoutScale();
std::chrono::milliseconds ScaledBound(std::chrono::milliseconds bound);

// For state that no event announces (another process's files or panes):
// checks cond every few milliseconds until it holds (true) or the bound has
// passed (false; the bound scales, see above). Within this process, wait on
// an EventCount or Gate.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(30));

// The id of the calling thread, for BlockedInSyscall.
long CurrentThreadID();

// Whether thread tid of this process is blocked in the system call number
// nr now (its /proc/self/task/<tid>/syscall names the call it sleeps in):
// the proof that a waiter has reached a blocking call rather than not yet
// got to it. Use with WaitUntil.
bool BlockedInSyscall(long tid, long nr);

// A count raised by the code under test and awaited by the test.
class EventCount {
 public:
  // Notifies with the lock held: a waiter that wakes and then destroys the
  // count (a test's local, once its last event came) cannot do so while this
  // call still touches the condition variable.
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    cv_.notify_all();
  }

  int Get() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  // True once the count is at least n; false only when the bound passes first.
  bool WaitAtLeast(int n, std::chrono::milliseconds bound = kHangBound) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, ScaledBound(bound), [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// A one-way gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);  // as in EventCount::Add
    open_ = true;
    cv_.notify_all();
  }

  bool IsOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }

  bool Wait(std::chrono::milliseconds bound = kHangBound) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, ScaledBound(bound), [&] { return open_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace pellmorbus::testing
