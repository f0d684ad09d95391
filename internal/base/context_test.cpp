#include "internal/base/context.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testing/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd, int timeout_ms) {
  struct pollfd p {fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_EQ(bg.DoneFd(), -1);
  EXPECT_FALSE(bg.Wait(1ms));
  auto stop = bg.AfterFunc([] { FAIL() << "background callback ran"; });
  EXPECT_TRUE(stop());
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  static const ContextKey kKey{"k"};
  Context valued = WithValue(child, kKey, 1);
  auto [grandchild, cancel_grandchild] = WithCancel(valued);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");

  // A child made from a canceled parent starts canceled.
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(late.Done());

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  cancel_grandchild();
  cancel_late();
}

TEST(ContextTest, DeadlineFiresAndPropagates) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 30ms);
  auto [child, cancel_child] = WithCancel(parent);
  ASSERT_TRUE(parent.Deadline());
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  int fd = child.DoneFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(Readable(fd, 5000));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(parent.Err(), ErrContextDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrContextDeadlineExceeded));
  EXPECT_FALSE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  // Cancel after the deadline keeps the deadline error.
  cancel_parent();
  EXPECT_TRUE(Is(parent.Err(), ErrContextDeadlineExceeded));
  cancel_child();
}

TEST(ContextTest, DeadlineRules) {
  // A past deadline ends the context at once.
  auto [past, cancel_past] = WithDeadline(Background(), std::chrono::system_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err(), ErrContextDeadlineExceeded));

  // The earlier parent deadline wins over a later child deadline.
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  auto [later, cancel_later] = WithTimeout(parent, 2h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(parent, 1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  // Canceling before the deadline gives the cancel error.
  cancel_sooner();
  EXPECT_TRUE(Is(sooner.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_later();
  cancel_parent();
  cancel_past();
}

// The shared timer thread sleeps toward its earliest deadline; every
// deadline fires in time whichever one it sleeps toward: a sooner one added
// later, and one left first after the entries before it were removed.
TEST(ContextTest, DeadlinesFireWhateverTheTimerWaitsFor) {
  auto [far, cancel_far] = WithTimeout(Background(), 1h);
  auto [soon, cancel_soon] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(Readable(soon.DoneFd(), 5000));
  EXPECT_TRUE(Is(soon.Err(), ErrContextDeadlineExceeded));

  // Removed before its time: the thread still wakes for it, finds nothing
  // due, and waits again for the one after it.
  std::vector<CancelContext> removed;
  for (int i = 0; i < 8; ++i) removed.push_back(WithTimeout(Background(), 30ms));
  auto [next, cancel_next] = WithTimeout(Background(), 60ms);
  for (auto& r : removed) r.cancel();
  EXPECT_TRUE(Readable(next.DoneFd(), 5000));
  EXPECT_TRUE(Is(next.Err(), ErrContextDeadlineExceeded));
  for (auto& r : removed) EXPECT_TRUE(Is(r.ctx.Err(), ErrCanceled));
  EXPECT_FALSE(far.Done());
  cancel_far();
  cancel_soon();
  cancel_next();
}

TEST(ContextTest, AfterFuncOrderAndStop) {
  auto [ctx, cancel] = WithCancel(Background());
  std::mutex mu;
  std::vector<int> order;
  pellmorbus::testing::EventCount ran;
  auto add = [&](int n) {
    return ctx.AfterFunc([&, n] {
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      ran.Add();
    });
  };
  add(1);
  auto stop2 = add(2);
  add(3);
  EXPECT_TRUE(stop2());
  EXPECT_FALSE(stop2());
  cancel();
  // Registered after the end: runs at once.
  auto stop4 = add(4);
  ASSERT_TRUE(ran.WaitAtLeast(3));
  ASSERT_EQ(ran.Get(), 3);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  }
  EXPECT_FALSE(stop4());
}

// A stop that comes too late to keep a callback from running returns only
// once it has finished, so the caller may release what it refers to.
TEST(ContextTest, StopWaitsForACallbackAlreadyTakenToRun) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto stop = ctx.AfterFunc([&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  cancel();
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  std::promise<void> stopping;
  std::atomic<bool> stopped{true}, sawFinished{false};
  std::thread waiter([&] {
    stopping.set_value();
    stopped = stop();
    sawFinished = finished.load();
  });
  stopping.get_future().wait();
  release.set_value();
  waiter.join();
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(sawFinished);
}

// On the callback thread a stop cannot wait for a callback queued behind the
// running one; nor does a stop wait for a callback whose context went away
// unended.
TEST(ContextTest, StopNeverWaitsForWhatCannotRun) {
  {
    auto [ctx, cancel] = WithCancel(Background());
    Context::StopFunc stopLater;
    std::promise<bool> stoppedFromCallback;
    ctx.AfterFunc([&] { stoppedFromCallback.set_value(stopLater()); });
    stopLater = ctx.AfterFunc([] {});
    cancel();
    auto result = stoppedFromCallback.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(result.get());
  }
  Context::StopFunc stopOrphan;
  {
    auto child = WithCancel(Background());
    stopOrphan = child.ctx.AfterFunc([] {});
  }
  auto orphan = std::async(std::launch::async, [&] { return stopOrphan(); });
  ASSERT_EQ(orphan.wait_for(20s), std::future_status::ready);
  (void)orphan.get();
}

TEST(ContextTest, DoneFdCreatedAfterEndIsReadable) {
  auto [ctx, cancel] = WithCancel(Background());
  int fd = ctx.DoneFd();
  EXPECT_EQ(ctx.DoneFd(), fd);
  EXPECT_FALSE(Readable(fd, 0));
  cancel();
  EXPECT_TRUE(Readable(fd, 0));

  auto [ended, cancel2] = WithCancel(Background());
  cancel2();
  EXPECT_TRUE(Readable(ended.DoneFd(), 0));
}

TEST(ContextTest, Values) {
  static const ContextKey kA{"a"};
  static const ContextKey kB{"b"};
  Context c1 = WithValue(Background(), kA, std::string("one"));
  auto [c2, cancel] = WithCancel(c1);
  Context c3 = WithValue(c2, kB, 42);
  Context c4 = WithValue(c3, kA, std::string("shadow"));
  ASSERT_NE(c3.ValueAs<std::string>(kA), nullptr);
  EXPECT_EQ(*c3.ValueAs<std::string>(kA), "one");
  EXPECT_EQ(*c4.ValueAs<std::string>(kA), "shadow");
  EXPECT_EQ(*c4.ValueAs<int>(kB), 42);
  EXPECT_EQ(c4.ValueAs<std::string>(kB), nullptr);  // wrong type
  EXPECT_FALSE(c1.Value(kB).has_value());
  Context detached = WithoutCancel(c4);
  cancel();
  EXPECT_TRUE(c4.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.ValueAs<int>(kB), 42);
}

TEST(ContextTest, WaitAndWaitDone) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.Wait(1ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.WaitDone();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Wait(0ms));
  t.join();
}

TEST(SleepTest, SleepWithContext) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_TRUE(SleepWithContext(ctx, 0ms));
  EXPECT_TRUE(SleepWithContext(ctx, 2ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepWithContext(ctx, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(SleepWithContext(ctx, 0ms));
  t.join();
}

TEST(SleepTest, WakeSignalCollapsesAndIsConsumed) {
  WakeSignal wake;
  Context bg;
  wake.Notify();
  wake.Notify();
  EXPECT_TRUE(wake.Pending());
  EXPECT_TRUE(SleepWithContextOrWake(bg, &wake, 1h));  // the pending wake ends it at once
  EXPECT_FALSE(wake.Pending());
  EXPECT_TRUE(SleepWithContextOrWake(bg, &wake, 2ms));  // no wake: the full time
  EXPECT_TRUE(SleepWithContextOrWake(bg, nullptr, 1ms));

  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    wake.Notify();
  });
  EXPECT_TRUE(SleepWithContextOrWake(bg, &wake, 1h));
  t.join();
  EXPECT_FALSE(wake.Pending());

  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  wake.Notify();
  EXPECT_FALSE(SleepWithContextOrWake(ctx, &wake, 1h));  // an ended context wins
  EXPECT_TRUE(wake.TryConsume());
}

TEST(ContextTest, ManyThreads) {
  auto [root, cancel_root] = WithCancel(Background());
  pellmorbus::testing::EventCount fired;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, r = root] {
      for (int j = 0; j < 200; j++) {
        auto [c, cancel] = WithTimeout(r, std::chrono::microseconds(j % 7 * 50));
        c.AfterFunc([&] { fired.Add(); });
        if (j % 2) cancel();
        c.Wait(100us);
        cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(fired.WaitAtLeast(1600));
  EXPECT_EQ(fired.Get(), 1600);
  cancel_root();
}

}  // namespace
}  // namespace base
