// The notification pollers of a running daemon with cloud intake composed
// as `bus run` composes it, against the scripted wake client: one poller per
// managed profile in health, leases that become messages, reloads that stop
// and start pollers, and the wake socket's refusals.
#include "internal/pellmorbus/messages/notification_pollers.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/fake_notification_client.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/wait.h"

namespace pellmorbus {
namespace {

using nlohmann::json;
using testing::FixtureAgent;
using testing::MentionLease;
using namespace std::chrono_literals;

class NotificationPollersTest : public testing::DaemonTest {
 protected:
  void StartWith(std::vector<FixtureAgent> agents, std::chrono::nanoseconds wake_wait = 30s,
                 std::shared_ptr<MessageNativeCodex> codex = nullptr) {
    agents_ = std::move(agents);
    ASSERT_FALSE(testing::WriteFixtureAgents(paths_, agents_));
    DaemonOptions o = Options();
    o.NotificationClient = client_;
    o.EnableNotificationPollers = true;
    MessageServices services;
    services.codex = std::move(codex);
    services.claim_journal = std::make_shared<FileClaimOperationJournal>(paths_);
    services.cloud_metadata = std::make_shared<FilePrivateCloudMetadataStore>(paths_);
    services.cloud_ingest = std::make_shared<HandlersCloudIngest>();
    services.poller_tunables = {.wake_wait = wake_wait, .poll_pause = 10ms, .error_pause = 20ms, .revoked_pause = 20ms};
    InstallMessageHooks(o.Hooks, std::move(services));
    daemon_ = Start(std::move(o));
    ASSERT_TRUE(daemon_);
  }
  json Health() {
    SocketResponse r = Call("health", json::object());
    EXPECT_TRUE(r.OK);
    return ResultOf(r);
  }
  // Waits until the health list satisfies pred.
  bool HealthUntil(const std::function<bool(const json& pollers)>& pred) {
    return testing::WaitUntil([&] { return pred(Health()["notification_pollers"]); });
  }

  std::shared_ptr<testing::ScriptedWakeNotificationClient> client_ =
      std::make_shared<testing::ScriptedWakeNotificationClient>();
  std::vector<FixtureAgent> agents_;
  std::shared_ptr<Daemon> daemon_;
};

TEST(NotificationPollerStatusJSONTest, WritesItsKeysInOrderLeavingOutTheUnset) {
  NotificationPollerStatus s{.Profile = "p", .State = "running", .StartedAt = "t0"};
  EXPECT_EQ(notificationPollerStatusJSON(s), R"({"profile":"p","state":"running","started_at":"t0"})");
  s.BotName = "b";
  s.StoppedAt = "t1";
  s.LastPollAt = "t2";
  s.LastLeaseAt = "t3";
  s.LastErrorAt = "t4";
  s.LastErrorCode = "";
  s.LastErrorMessage = "m\"x";
  EXPECT_EQ(notificationPollerStatusJSON(s),
            R"({"profile":"p","bot_name":"b","state":"running","started_at":"t0","stopped_at":"t1",)"
            R"("last_poll_at":"t2","last_lease_at":"t3","last_error_at":"t4","last_error_code":"",)"
            R"("last_error_message":"m\"x"})");
}

TEST_F(NotificationPollersTest, OnePollerPerManagedProfileSortedInHealth) {
  StartWith({{.handle = "acme.beta", .bot_name = "beta", .managed_session = true},
             {.handle = "acme.alpha", .bot_name = "alpha", .managed_session = true},
             {.handle = "acme.gamma", .bot_name = "gamma"}});
  ASSERT_TRUE(HealthUntil([](const json& pollers) {
    return pollers.size() == 2 && pollers[0].contains("last_poll_at") && pollers[1].contains("last_poll_at");
  }));
  json health = Health();
  EXPECT_EQ(health["notification_pollers_enabled"], true);
  const json& pollers = health["notification_pollers"];
  EXPECT_EQ(pollers[0]["profile"], "acme.alpha");
  EXPECT_EQ(pollers[1]["profile"], "acme.beta");
  EXPECT_EQ(pollers[1]["bot_name"], "beta");
  for (const auto& p : pollers) {
    EXPECT_TRUE(p.contains("state")) << p;
    EXPECT_TRUE(p.contains("started_at")) << p;
    EXPECT_FALSE(p.contains("last_error_code")) << p;
  }
}

TEST_F(NotificationPollersTest, ALeaseBecomesAMessageAndAWakeStartsAPass) {
  client_->AddClaim("clm_p1", "ntf_p1");
  client_->ScriptLease(std::optional(MentionLease("clm_p1", "ntf_p1")));
  client_->ScriptWake(std::optional(NotificationWake{.Type = "notification", .WakeID = "w1", .UnreadCount = 1,
                                                     .NewestNotificationID = "ntf_p2"}));
  StartWith({{.handle = "acme.beta", .bot_name = "beta", .managed_session = true}});
  ASSERT_TRUE(log_.WaitFor("lease.acquired"));
  auto found = FindPrivateCloudMessageByNotificationID("acme.beta", "ntf_p1", paths_);
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE(HealthUntil([](const json& p) { return p.size() == 1 && p[0].contains("last_lease_at"); }));

  // The pass after the lease waits on the wake socket; the wake starts
  // another pass (which leases nothing while the message is ready) and a
  // new wait.
  ASSERT_TRUE(log_.WaitFor("notification.poller_wake"));
  auto woken = log_.WithMsg("notification.poller_wake");
  EXPECT_EQ(woken[0]["data"]["newest_notification_id"], "ntf_p2");
  EXPECT_TRUE(testing::WaitUntil([&] { return client_->WakeCalls() >= 2; }));
  EXPECT_EQ(client_->CallsOf("lease").size(), 1u);
  EXPECT_TRUE(log_.WithMsg("notification.poller_error").empty());
}

TEST_F(NotificationPollersTest, ReloadsStopAndStartPollers) {
  StartWith({{.handle = "acme.alpha", .bot_name = "alpha", .managed_session = true},
             {.handle = "acme.beta", .bot_name = "beta", .managed_session = true}});
  ASSERT_TRUE(HealthUntil([](const json& p) { return p.size() == 2; }));

  // The bot's managed session is switched off: its poller stops.
  agents_[1].managed_session = false;
  ASSERT_FALSE(testing::WriteFixtureAgents(paths_, agents_));
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);
  json pollers = Health()["notification_pollers"];
  ASSERT_EQ(pollers.size(), 1u);
  EXPECT_EQ(pollers[0]["profile"], "acme.alpha");

  // Another bot name for the profile: one entry, the new bot's.
  agents_[0].bot_name = "alpha2";
  ASSERT_FALSE(testing::WriteFixtureAgents(paths_, agents_));
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);
  pollers = Health()["notification_pollers"];
  ASSERT_EQ(pollers.size(), 1u);
  EXPECT_EQ(pollers[0]["bot_name"], "alpha2");
}

TEST_F(NotificationPollersTest, RevokedCredentialsOnTheWakeSocket) {
  client_->ScriptWake(std::unexpected(base::Errorf("%w", detail::errNotificationWakeAgentAuthRevoked)));
  StartWith({{.handle = "acme.beta", .bot_name = "beta", .managed_session = true}});
  ASSERT_TRUE(log_.WaitFor("notification.poller_auth_revoked"));
  auto lines = log_.WithMsg("notification.poller_auth_revoked");
  EXPECT_EQ(lines[0]["data"]["remediation"],
            "rotate the agent secret in the web app, then run `pellmor bus reload-profiles`");
  ASSERT_TRUE(log_.WaitFor("notification.poller_error"));
  auto errors = log_.WithMsg("notification.poller_error");
  EXPECT_EQ(errors[0]["data"]["code"], "AGENT_AUTH_REVOKED");
  // The poller tries again after the pause: a second wake wait.
  EXPECT_TRUE(testing::WaitUntil([&] { return client_->WakeCalls() >= 2; }));
}

TEST_F(NotificationPollersTest, IngestErrorsAreRecordedAndALeaseClearsThem) {
  client_->ScriptLease(std::unexpected(MakeNotificationHTTPError(400, "BAD_REQUEST")));
  StartWith({{.handle = "acme.beta", .bot_name = "beta", .managed_session = true}});
  ASSERT_TRUE(log_.WaitFor("notification.poller_error"));
  client_->AddClaim("clm_e1", "ntf_e1");
  client_->ScriptLease(std::optional(MentionLease("clm_e1", "ntf_e1")));
  // The next pass after the pause leases it (wake the wait at once).
  client_->ScriptWake(std::optional(NotificationWake{.Type = "notification", .WakeID = "w1", .UnreadCount = 1}));
  ASSERT_TRUE(log_.WaitFor("lease.acquired"));
  EXPECT_TRUE(HealthUntil([](const json& p) {
    return p.size() == 1 && p[0].contains("last_lease_at") && !p[0].contains("last_error_code");
  }));
}


// A natively bound profile whose wake socket the service closed on its
// delivery cursor: the binding is fenced and the poller ends (a sync then
// decides whether another one starts).
class BoundCodex final : public MessageNativeCodex {
 public:
  bool ConflictBlocked(std::string_view) override { return false; }
  bool BoundForDelivery(const base::Context&, std::string_view, std::string_view) override { return true; }
  std::pair<std::string, std::optional<SocketError>> DispatchQueueHead(const base::Context&, std::string_view,
                                                                       std::string_view) override {
    return {"", std::nullopt};
  }
  std::vector<std::pair<std::string, std::string>> NotificationPollerTargets() override {
    std::lock_guard l(mu);
    if (!bound) return {};
    return {{"acme.beta", "beta"}};
  }
  std::optional<Binding> BindingForCloudIngress(const base::Context&, std::string_view) override { return binding; }
  std::optional<AgentProfile> ResolveBindingCredential(const base::Context&, std::string_view,
                                                       const Binding&) override {
    return AgentProfile{.Handle = "acme.beta", .AgentSecret = "as_fixture_beta"};
  }
  std::optional<SocketError> FenceBinding(const base::Context&, std::string_view, std::string_view code,
                                          std::string_view, std::string_view, const Binding&) override {
    std::lock_guard l(mu);
    fenced.emplace_back(code);
    bound = false;  // a fenced binding is no poller target any more
    return std::nullopt;
  }
  std::vector<std::string> Fenced() {
    std::lock_guard l(mu);
    return fenced;
  }
  Binding binding{.binding_id = "cxb_1", .generation = "g1", .notification_cutoff_id = "ncur_0123456789abcdef01234567"};
  std::mutex mu;
  bool bound = true;
  std::vector<std::string> fenced;
};

TEST_F(NotificationPollersTest, ACursorCloseOnABoundProfileFencesItAndEndsThePoller) {
  auto codex = std::make_shared<BoundCodex>();
  client_->ScriptWake(std::unexpected(base::Errorf("%w", detail::errNotificationWakeDeliveryCursorInvalid)));
  StartWith({{.handle = "acme.beta", .bot_name = "beta"}}, 30s, codex);
  ASSERT_TRUE(daemon_);

  EXPECT_TRUE(testing::WaitUntil([&] { return codex->Fenced() == std::vector<std::string>{"NOTIFICATION_CURSOR_INVALID"}; }));
  // The poller took itself out; the sync it scheduled starts none, as the
  // fenced profile is no target.
  EXPECT_TRUE(HealthUntil([](const json& p) { return p.empty(); }));
  EXPECT_EQ(client_->CallsOf("lease").size(), 1u);
  EXPECT_EQ(client_->CallsOf("lease")[0].Kinds.size(), 4u);  // the native lease kinds
}

// A poller that took itself out of the table still runs on (it asks for a
// sync next) when the daemon closes: the close waits for its task, so the
// daemon and its pollers are destroyed only after the task's last step.
TEST_F(NotificationPollersTest, ACloseWaitsForAPollerThatLeftTheTableByItself) {
  testing::Gate left, release;
  testing::EventCount progress;  // the close waits, or is done
  std::atomic<bool> waiting{false}, closed{false};
  base::ScopedOverride step(NotificationPollerStep, [&](std::string_view s) {
    if (s == "poller.left_table") {
      left.Open();
      EXPECT_TRUE(release.Wait());
    } else if (s == "pollers.wait_detached") {
      waiting = true;
      progress.Add();
    }
  });
  auto codex = std::make_shared<BoundCodex>();
  client_->ScriptWake(std::unexpected(base::Errorf("%w", detail::errNotificationWakeDeliveryCursorInvalid)));
  StartWith({{.handle = "acme.beta", .bot_name = "beta"}}, 30s, codex);
  ASSERT_TRUE(left.Wait());

  // The closer drops the test's last reference once Close returns: the
  // daemon and everything it owns go then.
  std::weak_ptr<Daemon> alive = daemon_;
  daemons_.clear();
  std::thread closer([&, d = std::move(daemon_)]() mutable {
    (void)d->Close();
    d.reset();
    closed = true;
    progress.Add();
  });
  const bool progressed = progress.WaitAtLeast(1);
  EXPECT_FALSE(closed.load()) << "the daemon was closed and destroyed while a poller's task still ran";
  EXPECT_TRUE(waiting.load());
  release.Open();
  closer.join();
  ASSERT_TRUE(progressed);
  EXPECT_TRUE(closed.load());
  // A connection's last task may hold the daemon a moment longer.
  EXPECT_TRUE(testing::WaitUntil([&] { return alive.expired(); }));
}

// A native Codex wake (a receive, a bind, a nudge) ends the poller's wake
// wait without a log line and starts a new pass at once.
TEST_F(NotificationPollersTest, ANativeWakeEndsTheWakeWaitAndStartsAPass) {
  auto codex = std::make_shared<BoundCodex>();
  StartWith({{.handle = "acme.beta", .bot_name = "beta"}}, 30s, codex);
  ASSERT_TRUE(testing::WaitUntil([&] { return client_->WakeCalls() == 1; }));
  ASSERT_TRUE(HealthUntil([](const json& p) { return p.size() == 1 && p[0]["state"] == "waiting_wake"; }));
  codex->WakePoller("acme.beta", "beta");
  EXPECT_TRUE(testing::WaitUntil([&] { return client_->WakeCalls() == 2; }));
  EXPECT_EQ(client_->CallsOf("lease").size(), 2u);
  EXPECT_TRUE(log_.WithMsg("notification.poller_wake").empty());
  EXPECT_TRUE(log_.WithMsg("notification.poller_wake_reconcile").empty());
}

// A profile reload from inside a poller's own ingest (as a registry repair
// makes one) replaces that poller: the sync cancels it but does not wait
// for it, and later reloads still return.
TEST_F(NotificationPollersTest, AReloadOnAPollersOwnTaskReplacesItWithoutWaitingForItself) {
  std::atomic<bool> reloaded{false};
  // Pollers keep calling the client after this body returns: the flag that
  // gates the hook is shared with it, not borrowed from this frame.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  client_->OnCall([&, armed](const testing::NotificationCall& c) {
    if (c.Op != "lease" || !armed->exchange(false)) return;
    agents_[0].bot_name = "beta2";
    EXPECT_FALSE(testing::WriteFixtureAgents(paths_, agents_));
    (void)daemon_->reloadProfiles(base::Background(), "");
    reloaded = true;
  });
  // Short wake waits: a new pass (and lease) follows every few
  // milliseconds.
  StartWith({{.handle = "acme.beta", .bot_name = "beta", .managed_session = true}}, 20ms);
  ASSERT_TRUE(HealthUntil([](const json& p) { return p.size() == 1 && p[0].contains("last_poll_at"); }));
  *armed = true;  // the next lease runs the reload on the poller's task
  ASSERT_TRUE(testing::WaitUntil([&] { return reloaded.load(); }));
  EXPECT_TRUE(HealthUntil([](const json& p) { return p.size() == 1 && p[0]["bot_name"] == "beta2"; }));
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);
  EXPECT_EQ(Health()["notification_pollers"].size(), 1u);
}

// A reload inside a poller's ingest while another reload's sync waits for
// that very poller to end (an owner's reload, or another bot's repair, that
// already removed it): the poller's reload never waits for the other sync,
// so both return and the renamed bot's poller runs.
TEST_F(NotificationPollersTest, AReloadInsideAPollerWhileAnotherSyncWaitsForItReturns) {
  // Pollers keep calling the client after this body returns: the flag that
  // gates the hook is shared with it, not borrowed from this frame.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  std::thread other;
  testing::Gate reloaded, other_done;
  client_->OnCall([&, armed](const testing::NotificationCall& c) {
    if (c.Op != "lease" || !armed->exchange(false)) return;
    agents_[0].bot_name = "beta2";
    EXPECT_FALSE(testing::WriteFixtureAgents(paths_, agents_));
    other = std::thread([&] {
      (void)daemon_->reloadProfiles(base::Background(), "");
      other_done.Open();
    });
    // The other reload's sync has replaced this poller and now waits for it.
    EXPECT_TRUE(HealthUntil([](const json& p) { return p.size() == 1 && p[0]["bot_name"] == "beta2"; }));
    (void)daemon_->reloadProfiles(base::Background(), "");
    reloaded.Open();
  });
  StartWith({{.handle = "acme.beta", .bot_name = "beta", .managed_session = true}}, 20ms);
  ASSERT_TRUE(HealthUntil([](const json& p) { return p.size() == 1 && p[0].contains("last_poll_at"); }));
  *armed = true;
  if (!reloaded.Wait() || !other_done.Wait()) {
    other.detach();
    FAIL() << "the two reloads wait for each other";
  }
  other.join();
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);
  json pollers = Health()["notification_pollers"];
  ASSERT_EQ(pollers.size(), 1u);
  EXPECT_EQ(pollers[0]["bot_name"], "beta2");
}

}  // namespace
}  // namespace pellmorbus
