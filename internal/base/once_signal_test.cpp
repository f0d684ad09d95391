#include "internal/base/once_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(OnceSignalTest, ClosedBeforeTheWaitAnswersAtOnceAndStaysClosed) {
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  {
    OnceSignal s;
    EXPECT_FALSE(s.Closed());
    s.Close();
    s.Close();
    EXPECT_TRUE(s.Closed());
    // A closed signal wins over an ended context and a zero bound.
    EXPECT_TRUE(s.Wait(ended));
    EXPECT_TRUE(s.Wait(Background()));
    EXPECT_TRUE(s.WaitFor(std::chrono::nanoseconds(0)));
  }
  // The wake-up the wait on the ended context left behind runs after the
  // signal is gone; the callbacks queued after it still run.
  OnceSignal ran;
  (void)ended.AfterFunc([&] { ran.Close(); });
  EXPECT_TRUE(ran.WaitFor(std::chrono::seconds(20)));
}

TEST(OnceSignalTest, AnOpenSignalGivesWayToTheContextOrTheBound) {
  OnceSignal s;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceler([&] { cancel(); });
  EXPECT_FALSE(s.Wait(ctx));
  canceler.join();
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(s.Closed());
}

TEST(OnceSignalTest, ACloseWakesEveryWaiter) {
  OnceSignal s;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (s.Wait(Background())) ++woken;
    });
  }
  waiters.emplace_back([&] {
    if (s.WaitFor(std::chrono::seconds(20))) ++woken;
  });
  s.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
}  // namespace base
