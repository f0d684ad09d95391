/*
 * Callbacks run one at a time on a single thread, started by the first Add, that sleeps on cv_
 * until the earliest map entry is due. Add, Remove and Stop change the map under mu_. Loop takes
 * an entry out before it gives up the lock to call it, so an id missing from the map has run, is
 * running or was removed; running_ and ran_ let Stop wait out the middle case.
 */
#include "internal/base/timer_thread.h"

#include <utility>

namespace base {

TimerThread::~TimerThread() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
    cv_.notify_one();
  }
  if (t.joinable()) t.join();
}

TimerThread::Timer TimerThread::Add(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Loop(); });
    // Set under mu_, which Loop takes first, so a callback that calls Stop already finds its own
    // thread here.
    runner_ = thread_.get_id();
  }
  Timer t{when, ++next_id_};
  entries_.emplace(t, std::move(fn));
  if (when < wake_at_) cv_.notify_one();
  return t;
}

bool TimerThread::Remove(const Timer& t) {
  std::function<void()> dropped;  // destroyed after the lock is given up
  std::lock_guard lock(mu_);
  auto it = entries_.find(t);
  if (it == entries_.end()) return false;
  dropped = std::move(it->second);
  entries_.erase(it);
  return true;
}

bool TimerThread::Stop(const Timer& t) {
  std::function<void()> dropped;  // destroyed after the lock is given up
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(t); it != entries_.end()) {
    dropped = std::move(it->second);
    entries_.erase(it);
    return true;
  }
  if (std::this_thread::get_id() == runner_) return false;
  // Ids are never reused, so this ends correctly even when the next callback has started before
  // the waiter wakes.
  ran_.wait(lock, [&] { return running_ != t.id; });
  return false;
}

void TimerThread::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      wake_at_ = Clock::time_point::max();
      cv_.wait(lock);
      wake_at_ = Clock::time_point::min();
      continue;
    }
    auto it = entries_.begin();
    if (Clock::now() < it->first.when) {
      wake_at_ = it->first.when;
      cv_.wait_until(lock, wake_at_);
      wake_at_ = Clock::time_point::min();
      continue;
    }
    std::function<void()> fn = std::move(it->second);
    running_ = it->first.id;
    entries_.erase(it);
    lock.unlock();
    // The callback's captures go before the lock is taken again.
    try {
      std::exchange(fn, nullptr)();
    } catch (...) {
    }
    lock.lock();
    running_ = 0;
    ran_.notify_all();
  }
}

}  // namespace base
