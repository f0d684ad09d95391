#include "internal/base/timer_thread.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = TimerThread::Clock;
using pellmorbus::testing::Gate;

// The thread is held in a first callback while the rest are added, so all
// of them are waiting when it looks again: they run by due time, those due
// together in the order added. A callback may stop another entry (which then
// never runs), itself or one that has run; neither of the last two waits.
TEST(TimerThreadTest, DueOrderAndStopsFromInsideCallbacks) {
  TimerThread timers;
  Gate added, done;
  // What the callbacks did, in order; all run on the one thread, and the
  // test reads it after the last has opened done.
  std::vector<std::string> trace;
  const auto t0 = Clock::now();
  timers.Add(t0, [&] { ASSERT_TRUE(added.Wait()); });

  TimerThread::Timer self, later, ran;
  bool stopped_later = false, stopped_self = true, stopped_ran = true;
  timers.Add(t0 + 3ms, [&] { trace.push_back("3a"); });
  self = timers.Add(t0 + 2ms, [&] {
    trace.push_back("2");
    stopped_later = timers.Stop(later);
    stopped_self = timers.Stop(self);
    stopped_ran = timers.Stop(ran);
  });
  later = timers.Add(t0 + 2ms, [&] { trace.push_back("stopped one ran"); });
  ran = timers.Add(t0 + 1ms, [&] { trace.push_back("1"); });
  timers.Add(t0 + 3ms, [&] { trace.push_back("3b"); });
  timers.Add(t0 + 4ms, [&] { done.Open(); });
  added.Open();

  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(trace, (std::vector<std::string>{"1", "2", "3a", "3b"}));
  EXPECT_TRUE(stopped_later);
  EXPECT_FALSE(stopped_self);
  EXPECT_FALSE(stopped_ran);
}

// A stop that meets a due callback either keeps it from running for good
// (true) or returns after it has finished (false); never in between.
TEST(TimerThreadTest, StopRacingADueCallback) {
  TimerThread timers;
  constexpr int kRounds = 300;
  auto ran = std::make_unique<std::atomic<int>[]>(kRounds);  // 0, 1 started, 2 finished
  std::vector<bool> stopped(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    auto& r = ran[i];
    TimerThread::Timer t = timers.Add(Clock::now(), [&r] {
      r = 1;
      std::this_thread::yield();
      r = 2;
    });
    if (i % 2 == 1) std::this_thread::yield();
    stopped[i] = timers.Stop(t);
    if (!stopped[i]) {
      EXPECT_EQ(ran[i].load(), 2) << "round " << i << ": stop returned while the callback ran";
    }
  }
  Gate last;
  timers.Add(Clock::now(), [&] { last.Open(); });
  ASSERT_TRUE(last.Wait());
  for (int i = 0; i < kRounds; ++i) {
    if (stopped[i]) {
      EXPECT_EQ(ran[i].load(), 0) << "round " << i << ": a stopped callback ran";
    }
  }
}

// Remove never waits for a running callback; entries still waiting when the
// object goes away never run.
TEST(TimerThreadTest, RemoveDoesNotWaitAndTheEndDropsWaitingEntries) {
  std::atomic<bool> late_ran{false};
  {
    TimerThread timers;
    Gate entered, release;
    TimerThread::Timer t = timers.Add(Clock::now(), [&] {
      entered.Open();
      ASSERT_TRUE(release.Wait());
    });
    timers.Add(Clock::now() + 1h, [&] { late_ran = true; });
    ASSERT_TRUE(entered.Wait());
    auto removed = std::async(std::launch::async, [&] { return timers.Remove(t); });
    bool returned = removed.wait_for(pellmorbus::testing::ScaledBound(30s)) == std::future_status::ready;
    release.Open();
    EXPECT_TRUE(returned) << "remove waited for the running callback";
    EXPECT_FALSE(removed.get());
  }
  EXPECT_FALSE(late_ran.load());
}

}  // namespace
}  // namespace base
