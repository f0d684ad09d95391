// Threads for the daemon's tasks (one per connection, plus the loops) that
// stay a while after their task ends and take the next one, so a busy daemon
// does not create and destroy a thread for every request. A task never waits
// for a free thread: when none is idle a new one starts, so a long request
// (a wait of many minutes) never holds up another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pellmorbus {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  // At most maxIdle threads wait for work, each for at most idleFor.
  static std::shared_ptr<WorkerPool> Make(size_t maxIdle, std::chrono::nanoseconds idleFor);

  // Runs fn on an idle thread or a new one; false (fn not run, the reason in
  // *why when given) when no thread can be started.
  bool Run(std::function<void()> fn, std::string* why = nullptr);

  // Ends the idle threads now; a thread busy with a task ends after it.
  // Later Run calls still run their task, each on a thread of its own.
  void Shutdown();

  // Waits until exactly n threads wait for work; false when the bound passes
  // first (for tests).
  bool WaitIdle(size_t n, std::chrono::nanoseconds bound);

 private:
  WorkerPool(size_t maxIdle, std::chrono::nanoseconds idleFor) : maxIdle_(maxIdle), idleFor_(idleFor) {}
  void work(std::function<void()> fn);

  const size_t maxIdle_;
  const std::chrono::nanoseconds idleFor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleChanged_;
  std::deque<std::function<void()>> handed_;  // tasks given to idle threads, not yet taken
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pellmorbus
