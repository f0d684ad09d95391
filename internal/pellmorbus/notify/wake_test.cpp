#include "internal/pellmorbus/notify/wake.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

struct CountingConnection : NotificationWakeConnection {
  int* closed;
  explicit CountingConnection(int* c) : closed(c) {}
  void Close() override { ++*closed; }
};

// A profile's source and two of its waiters.
struct World {
  std::shared_ptr<NotificationWakeSuppression> source = std::make_shared<NotificationWakeSuppression>();
  NotificationWakeCursor a, b;
  base::Context ctx;

  // A wake reaches the cursor: suppressed (true) or handed to the waiter.
  bool suppressed(NotificationWakeCursor& c, int64_t unread, std::string_view newest) {
    auto [suppress, ended] = c.shouldSuppressContext(ctx, "notification_wake", "w", unread, newest);
    EXPECT_FALSE(ended);
    if (!suppress) c.observe("notification_wake", "w", unread, newest, nullptr);
    return suppress;
  }
  // The intake declines what cursor c leased after its wake.
  NotificationWakeSuppressionCandidate decline(NotificationWakeCursor& c) { return source->prepareCandidate(&c); }
};

TEST(WakeSuppression, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(World&)> run;
  } cases[] = {
      {"a committed release skips the next equal wake of each earlier cursor once",
       [](World& w) {
         w.source->bind(&w.a);
         w.source->bind(&w.b);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         w.decline(w.a).commit();
         EXPECT_TRUE(w.suppressed(w.a, 3, "ntf_n"));
         EXPECT_TRUE(w.suppressed(w.b, 3, "ntf_n"));
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         EXPECT_FALSE(w.suppressed(w.b, 3, "ntf_n"));
         EXPECT_EQ(w.source->eventsForTesting(), 0u) << "consumed by everyone: pruned";
       }},
      {"a rolled back release skips nothing",
       [](World& w) {
         w.source->bind(&w.a);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         w.decline(w.a).rollback();
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         EXPECT_EQ(w.source->eventsForTesting(), 0u);
       }},
      {"a cursor bound after the candidate was prepared never skips it",
       [](World& w) {
         w.source->bind(&w.a);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         auto c = w.decline(w.a);
         w.source->bind(&w.b);
         c.commit();
         EXPECT_FALSE(w.suppressed(w.b, 3, "ntf_n"));
         EXPECT_TRUE(w.suppressed(w.a, 3, "ntf_n"));
       }},
      {"another tuple is returned and drops the resolved events of the only other tuple",
       [](World& w) {
         w.source->bind(&w.a);
         w.source->bind(&w.b);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         w.decline(w.a).commit();
         EXPECT_FALSE(w.suppressed(w.a, 4, "ntf_m"));
         EXPECT_EQ(w.source->eventsForTesting(), 0u);
         EXPECT_FALSE(w.suppressed(w.b, 3, "ntf_n"));
       }},
      {"a wake with nothing unread rebases the cursor",
       [](World& w) {
         w.source->bind(&w.a);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         w.decline(w.a).commit();
         w.a.clearObservedWake();
         EXPECT_EQ(w.a.UnreadCount, 0);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
       }},
      {"a cursor that observed nothing prepares an inactive candidate",
       [](World& w) {
         w.source->bind(&w.a);
         auto c = w.decline(w.a);
         EXPECT_FALSE(c.active());
         c.commit();
         EXPECT_EQ(w.source->eventsForTesting(), 0u);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
       }},
      {"a wake without a newest id is never skipped",
       [](World& w) {
         w.source->bind(&w.a);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         w.decline(w.a).commit();
         EXPECT_FALSE(w.suppressed(w.a, 3, ""));
       }},
      {"two committed releases skip two wakes",
       [](World& w) {
         w.source->bind(&w.a);
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
         w.decline(w.a).commit();
         w.decline(w.a).commit();
         EXPECT_TRUE(w.suppressed(w.a, 3, "ntf_n"));
         EXPECT_TRUE(w.suppressed(w.a, 3, "ntf_n"));
         EXPECT_FALSE(w.suppressed(w.a, 3, "ntf_n"));
       }},
      {"the generation wraps to 1",
       [](World& w) {
         w.source->setNextGenerationForTesting(UINT64_MAX);
         w.a.observe("notification_wake", "w", 3, "ntf_n", nullptr);
         auto c = w.decline(w.a);
         EXPECT_EQ(w.source->nextGenerationForTesting(), 1u);
         c.rollback();
       }},
      {"reset closes the socket and unregisters; resetSession asks for a rebase",
       [](World& w) {
         int closed = 0;
         w.source->bind(&w.a);
         w.a.observe("notification_wake", "w", 1, "ntf_1", std::make_shared<CountingConnection>(&closed));
         w.a.resetSession();
         EXPECT_EQ(closed, 1);
         EXPECT_TRUE(w.a.rebaseSuppressionOnNextSession());
         EXPECT_EQ(w.a.session(), nullptr);
         w.a.setSession(std::make_shared<CountingConnection>(&closed));
         w.a.reset();
         EXPECT_EQ(closed, 2);
         EXPECT_EQ(w.source->registrationsForTesting(), 0u);
         EXPECT_EQ(w.a.suppressionSource(), nullptr);
         EXPECT_EQ(w.a.NewestNotificationID, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.run(w);
  }
}

// A wake that arrives while its release is in flight waits for the outcome.
TEST(WakeSuppression, PendingReleaseHoldsTheWake) {
  for (bool commit : {true, false}) {
    World w;
    w.source->bind(&w.a);
    w.a.observe("notification_wake", "w", 3, "ntf_n", nullptr);
    auto candidate = w.decline(w.a);
    std::pair<bool, bool> got;
    std::thread waiter([&] { got = w.a.shouldSuppressContext(w.ctx, "notification_wake", "w2", 3, "ntf_n"); });
    commit ? candidate.commit() : candidate.rollback();
    waiter.join();
    EXPECT_EQ(got, std::make_pair(commit, false)) << commit;
  }
  // The context ends first: nothing consumed, the second result true.
  World w;
  w.source->bind(&w.a);
  w.a.observe("notification_wake", "w", 3, "ntf_n", nullptr);
  auto candidate = w.decline(w.a);
  auto cancel = base::WithCancel(w.ctx);
  std::pair<bool, bool> got;
  std::thread waiter([&] { got = w.a.shouldSuppressContext(cancel.ctx, "notification_wake", "w2", 3, "ntf_n"); });
  cancel.cancel();
  waiter.join();
  EXPECT_EQ(got, std::make_pair(false, true));
  candidate.commit();
  EXPECT_TRUE(w.suppressed(w.a, 3, "ntf_n")) << "still there to consume";
}

}  // namespace
}  // namespace pellmorbus
