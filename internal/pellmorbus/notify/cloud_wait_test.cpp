#include "internal/pellmorbus/notify/cloud_wait.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangBound = 30s;

TEST(CloudNotificationWaitLockTest, OneHolderPerProfileAndCancelledWaitersGiveUp) {
  CloudNotificationWaitLocks locks;
  // 16 threads of one profile: never two inside at once.
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        auto held = locks.lockCloudNotificationWait(base::Background(), "acme.beta");
        ASSERT_TRUE(held.acquired);
        int now = ++inside;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        --inside;
        held.unlock();
      }
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(most.load(), 1);

  // Two profiles overlap: the second is taken while the first is held.
  auto beta = locks.lockCloudNotificationWait(base::Background(), "acme.beta");
  ASSERT_TRUE(beta.acquired);
  auto other = std::async(std::launch::async, [&] {
    auto alpha = locks.lockCloudNotificationWait(base::Background(), "acme.alpha");
    bool ok = alpha.acquired;
    alpha.unlock();
    return ok;
  });
  ASSERT_EQ(other.wait_for(kHangBound), std::future_status::ready);
  EXPECT_TRUE(other.get());

  // A waiter behind the holder returns "not acquired" once its context is
  // cancelled, without waiting for the holder, and its unlock is harmless.
  auto cancel = base::WithCancel(base::Background());
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    waiting.set_value();
    return locks.lockCloudNotificationWait(cancel.ctx, "acme.beta");
  });
  waiting.get_future().wait();
  cancel.cancel();
  ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
  auto gave_up = waiter.get();
  EXPECT_FALSE(gave_up.acquired);
  gave_up.unlock();
  // An ended context gives up even when the token is free; the holder's
  // token is untouched by the waiter.
  EXPECT_FALSE(locks.lockCloudNotificationWait(cancel.ctx, "acme.gamma").acquired);
  beta.unlock();
  auto again = locks.lockCloudNotificationWait(base::Background(), "acme.beta");
  EXPECT_TRUE(again.acquired);
  again.unlock();
}

class FakeWakeConnection : public NotificationWakeConnection {
 public:
  void Close() override {}
};

TEST(NotificationWakeSourcesTest, HooksShareOneSourcePerProfile) {
  NotificationWakeSources sources;
  NotificationWakeCursor cursor;
  sources.syncNotificationWakeSuppression("acme.beta", nullptr);  // nothing for no cursor
  EXPECT_EQ(sources.notificationWakeSuppressionSource("acme.beta")->registrationsForTesting(), 0u);
  sources.syncNotificationWakeSuppression("acme.beta", &cursor);
  auto source = sources.notificationWakeSuppressionSource("acme.beta");
  EXPECT_EQ(cursor.suppressionSource(), source);
  EXPECT_EQ(source->registrationsForTesting(), 1u);
  EXPECT_NE(sources.notificationWakeSuppressionSource("acme.alpha"), source);

  auto wake = [&](int64_t unread, const char* newest) {
    return cursor.shouldSuppressContext(base::Background(), "notification", "wk_1", unread, newest).first;
  };
  cursor.observe("notification", "wk_1", 2, "ntf_2", std::make_shared<FakeWakeConnection>());
  // A committed candidate skips the next identical wake exactly once.
  auto committed = sources.prepareNotificationWakeSuppression("acme.beta", &cursor);
  ASSERT_TRUE(committed.active());
  committed.commit();
  EXPECT_TRUE(wake(2, "ntf_2"));
  EXPECT_FALSE(wake(2, "ntf_2"));
  // A rolled-back one skips nothing.
  auto rolled = sources.prepareNotificationWakeSuppression("acme.beta", &cursor);
  rolled.rollback();
  EXPECT_FALSE(wake(2, "ntf_2"));
  // Clearing forgets the committed wakes.
  sources.prepareNotificationWakeSuppression("acme.beta", &cursor).commit();
  EXPECT_GT(source->eventsForTesting(), 0u);
  sources.clearNotificationWakeSuppression("acme.beta");
  EXPECT_EQ(source->eventsForTesting(), 0u);
  EXPECT_FALSE(wake(2, "ntf_2"));
  sources.clearNotificationWakeSuppression("acme.none");  // no source: nothing happens
}

}  // namespace
}  // namespace pellmorbus
