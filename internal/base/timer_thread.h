// One thread that runs timed callbacks, for the many short timers of a
// process that should not cost a thread each (context deadlines, the
// daemon's watchdog timers). An entry is one node of a time-ordered map.
//
//   static base::TimerThread* timers = new base::TimerThread();  // never destroyed
//   auto t = timers->Add(base::TimerThread::Clock::now() + 5s, [] { ... });
//   timers->Stop(t);
//
// All members are safe to call from any thread, callbacks included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace base {

class TimerThread {
 public:
  using Clock = std::chrono::steady_clock;

  // An entry: its due time and a never-reused id (0 for no entry).
  struct Timer {
    Clock::time_point when;
    uint64_t id = 0;
    bool operator<(const Timer& o) const { return when != o.when ? when < o.when : id < o.id; }
  };

  TimerThread() = default;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;
  // Ends the thread; entries not yet run never run. Not from a callback.
  ~TimerThread();

  // Runs fn once at when (as soon as it can, when that has passed). The
  // thread starts with the first entry. Callbacks run one at a time in due
  // order (those due together in the order they were added); each must be
  // short, and an exception one throws is dropped.
  Timer Add(Clock::time_point when, std::function<void()> fn);

  // Removes t; true when that kept its callback from running. Never waits.
  bool Remove(const Timer& t);

  // Removes t like Remove; when its callback has already started, waits
  // until it has returned, except on the thread itself (from inside that
  // callback or another one), where it returns at once.
  bool Stop(const Timer& t);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;   // a new first entry, or the end
  std::condition_variable ran_;  // a callback has returned
  std::map<Timer, std::function<void()>> entries_;
  uint64_t next_id_ = 0;
  uint64_t running_ = 0;  // the id whose callback runs now, or 0
  // When the waiting thread wakes by itself: max while it waits with no
  // entry, min while it is not waiting (it looks at the entries before it
  // waits again). Only a new entry due before it needs the thread woken; a
  // removed entry does not move it back, so a request that adds and removes
  // several timers mostly finds the thread waking in time already.
  Clock::time_point wake_at_ = Clock::time_point::min();
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id runner_;
};

}  // namespace base
