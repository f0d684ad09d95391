#include "internal/pellmorbus/daemon/worker_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace pellmorbus {

std::shared_ptr<WorkerPool> WorkerPool::Make(size_t maxIdle, std::chrono::nanoseconds idleFor) {
  return std::shared_ptr<WorkerPool>(new WorkerPool(maxIdle, idleFor));
}

bool WorkerPool::Run(std::function<void()> fn, std::string* why) {
  bool handed = false;
  {
    std::lock_guard lock(mu_);
    // Every idle thread takes one handed task before it may end.
    if (!stopping_ && idle_ > handed_.size()) {
      handed_.push_back(std::move(fn));
      handed = true;
    }
  }
  // Woken after the lock is given up, the thread does not wake only to wait
  // for it (the caller holds the pool, so it outlives the call).
  if (handed) {
    cv_.notify_one();
    return true;
  }
  try {
    std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable { self->work(std::move(fn)); }).detach();
    return true;
  } catch (const std::system_error& e) {
    if (why) *why = e.what();
    return false;
  }
}

void WorkerPool::work(std::function<void()> fn) {
  for (;;) {
    fn();
    fn = nullptr;  // the task's captures go before the thread waits
    std::unique_lock lock(mu_);
    if (stopping_ || idle_ >= maxIdle_) return;
    ++idle_;
    idleChanged_.notify_all();
    cv_.wait_for(lock, idleFor_, [&] { return !handed_.empty() || stopping_; });
    --idle_;
    idleChanged_.notify_all();
    if (handed_.empty()) return;
    fn = std::move(handed_.front());
    handed_.pop_front();
  }
}

void WorkerPool::Shutdown() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

bool WorkerPool::WaitIdle(size_t n, std::chrono::nanoseconds bound) {
  std::unique_lock lock(mu_);
  return idleChanged_.wait_for(lock, bound, [&] { return idle_ == n; });
}

}  // namespace pellmorbus
