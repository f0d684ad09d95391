// The guards of native Codex delivery in a running daemon: the blocked
// test, durable and serialized fences, reconciliation at profile reload,
// poller targets and the ingest fence, the generic-receive lock, and the
// wake socket's cursor close at the fake service.
#include "internal/pellmorbus/codex/delivery.h"

#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/codex/delivery_test_fixture.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kGenA[] = "gen_aaaaaaaaaaaaaaaa";
constexpr char kGenB[] = "gen_bbbbbbbbbbbbbbbb";
constexpr char kFailClosed[] = "native Codex listener is fail-closed pending durable state reconciliation";

FixtureAgent Agent(const std::string& name, bool managed = false) {
  return {.handle = "acme." + name, .bot_name = name, .managed_session = managed};
}

std::string Thread(char last) { return std::string("0190b6f8-7c1d-7a2e-9f00-00000000000") + last; }

TEST_F(CodexDeliveryTest, TheBlockedTestFollowsReconciliationAndFences) {
  StartWith({Agent("alpha"), Agent("beta")});
  const base::Context ctx = base::Background();
  struct Ask {
    std::string profile, generation;
  };
  const std::vector<Ask> asks = {{"acme.alpha", ""}, {"acme.alpha", kGenA}, {"acme.alpha", kGenB},
                                 {"acme.beta", ""},  {"", ""}};
  auto blocked = [&] {
    std::vector<bool> out;
    for (const Ask& a : asks) out.push_back(delivery_->codexListenConflictBlocked(a.profile, a.generation));
    return out;
  };

  delivery_->beginCodexListenConflictReconciliation();
  EXPECT_EQ(blocked(), std::vector<bool>(asks.size(), true));
  ASSERT_FALSE(delivery_->reconcileCodexListenManagedConflicts(ctx));
  EXPECT_EQ(blocked(), std::vector<bool>(asks.size(), false));

  // A fence on generation A blocks A and the whole profile, not B, and no
  // other profile; main-establish reservations see it too.
  const CodexListenBinding a = BindingOf(agents_[0], "sess_a", kGenA);
  delivery_->beginProvisionalCodexListenFence(a);
  EXPECT_EQ(blocked(), (std::vector<bool>{true, true, false, false, false}));
  EXPECT_TRUE(daemon_->hooks().CodexListenFailClosed(*daemon_, "acme.alpha"));
  EXPECT_FALSE(daemon_->hooks().CodexListenFailClosed(*daemon_, "acme.beta"));
  delivery_->endProvisionalCodexListenFence(a);
  EXPECT_EQ(blocked(), std::vector<bool>(asks.size(), false));

  // One mutex per binding generation.
  EXPECT_EQ(&delivery_->codexListenDispatchLock("sess_a", kGenA), &delivery_->codexListenDispatchLock(a));
  EXPECT_NE(&delivery_->codexListenDispatchLock("sess_a", kGenA), &delivery_->codexListenDispatchLock("sess_a", kGenB));
}

TEST_F(CodexDeliveryTest, AFenceThatCannotBeWrittenKeepsTheProfileFailClosed) {
  StartWith({Agent("alpha"), Agent("beta")});
  const base::Context ctx = base::Background();
  const CodexListenBinding a = BindingOf(agents_[0], "sess_a", kGenA);
  PutBinding(a);

  auto upstream = [](const std::optional<SocketError>& err) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "UPSTREAM_ERROR");
    EXPECT_EQ(err->Message, "could not durably fence native Codex listening");
    EXPECT_TRUE(err->Retryable);
  };
  // A generation the store does not hold, then a write the store refuses.
  CodexListenBinding gone = a;
  gone.Generation = kGenB;
  upstream(delivery_->fenceCodexListenBinding(ctx, gone, "error", "NEEDS_ATTENTION", "gone"));
  EXPECT_TRUE(delivery_->codexListenConflictBlocked("acme.alpha", kGenB));
  EXPECT_FALSE(delivery_->codexListenConflictBlocked("acme.alpha", kGenA));

  ExecSQL("CREATE TRIGGER refuse_marks BEFORE UPDATE ON codex_listen_bindings BEGIN SELECT RAISE(FAIL, 'no'); END;");
  upstream(delivery_->fenceCodexListenBinding(ctx, a, "error", "NEEDS_ATTENTION", "refused"));
  ExecSQL("DROP TRIGGER refuse_marks;");
  EXPECT_EQ(Stored("acme.alpha")->State, "active");
  EXPECT_TRUE(delivery_->codexListenConflictBlocked("acme.alpha", kGenA));

  // Until the daemon restarts, a message to the profile is held back with
  // the fail-closed answer.
  SocketAuth sender = Owner();
  sender.Profile = "acme.beta";
  SocketResponse sent = Call(
      "messages.send",
      json{{"to", json::array({"alpha"})}, {"body", {{"format", "markdown"}, {"content", "hello"}}}}, sender);
  ASSERT_TRUE(sent.OK) << (sent.Error ? sent.Error->Message : "");
  json result = ResultOf(sent);
  ASSERT_EQ(result["dispatch_errors"].size(), 1u) << result;
  EXPECT_EQ(result["dispatch_errors"][0]["code"], "UPSTREAM_ERROR");
  EXPECT_EQ(result["dispatch_errors"][0]["message"], kFailClosed);
}

TEST_F(CodexDeliveryTest, ASerializedFenceFallsOnlyOnTheActiveGenerationItNames) {
  StartWith({Agent("alpha")});
  const base::Context ctx = base::Background();
  const CodexListenBinding first = BindingOf(agents_[0], "sess_a", kGenA);
  PutBinding(first);
  CodexListenBinding rearmed = first;
  rearmed.Generation = kGenB;
  PutBinding(rearmed);

  EXPECT_FALSE(delivery_->fenceCodexListenBindingSerialized(ctx, first, "restart_required", "CODEX_CHANGED", "old"));
  auto stored = Stored("acme.alpha");
  EXPECT_EQ(stored->Generation, kGenB);
  EXPECT_EQ(stored->State, "active");
  EXPECT_EQ(stored->LastErrorCode, "");
  EXPECT_FALSE(delivery_->ConflictBlocked("acme.alpha"));

  EXPECT_FALSE(delivery_->fenceCodexListenBindingSerialized(ctx, rearmed, "restart_required", "CODEX_CHANGED", "new"));
  stored = Stored("acme.alpha");
  EXPECT_EQ(stored->State, "restart_required");
  EXPECT_EQ(stored->LastErrorCode, "CODEX_CHANGED");
  EXPECT_EQ(stored->LastErrorMessage, "new");
  EXPECT_FALSE(delivery_->ConflictBlocked("acme.alpha"));  // the stored state blocks by itself now
  EXPECT_FALSE(delivery_->BoundForDelivery(ctx, "acme.alpha", ""));
}

TEST_F(CodexDeliveryTest, AReloadReconcilesBindingsWithManagedSessions) {
  StartWith({Agent("alpha"), Agent("beta")});
  PutBinding(BindingOf(agents_[0], "sess_a", kGenA, Thread('a')));
  PutBinding(BindingOf(agents_[1], "sess_b", kGenA, Thread('b')));

  // alpha's managed session is switched on: its binding gives way.
  agents_[0].managed_session = true;
  ASSERT_FALSE(WriteFixtureAgents(paths_, agents_));
  SocketResponse reloaded = Call("reload-profiles", json::object(), Owner());
  ASSERT_TRUE(reloaded.OK);
  EXPECT_TRUE(ResultOf(reloaded)["errors"].empty()) << ResultOf(reloaded);
  auto alpha = Stored("acme.alpha");
  EXPECT_EQ(alpha->State, "error");
  EXPECT_EQ(alpha->LastErrorCode, "MANAGED_HANDLE");
  EXPECT_EQ(alpha->LastErrorMessage, "handle is now delivered by a managed Pellmor runtime");
  EXPECT_EQ(Stored("acme.beta")->State, "active");
  EXPECT_FALSE(delivery_->ConflictBlocked("acme.beta"));

  // A listing that fails blocks every profile until a reconciliation
  // completes.
  ExecSQL("UPDATE codex_listen_bindings SET created_at = 'not a time' WHERE profile = 'acme.beta';");
  reloaded = Call("reload-profiles", json::object(), Owner());
  ASSERT_TRUE(reloaded.OK);
  json errors = ResultOf(reloaded)["errors"];
  ASSERT_EQ(errors.size(), 1u) << errors;
  EXPECT_EQ(errors[0]["code"], "RECONCILE_CODEX_LISTEN_FAILED");
  EXPECT_EQ(errors[0]["message"], "could not reconcile native Codex listening with managed runtimes");
  EXPECT_TRUE(delivery_->ConflictBlocked("acme.gamma"));

  ExecSQL("UPDATE codex_listen_bindings SET created_at = updated_at WHERE profile = 'acme.beta';");
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);
  EXPECT_FALSE(delivery_->ConflictBlocked("acme.gamma"));
  EXPECT_FALSE(delivery_->ConflictBlocked("acme.beta"));
}

TEST_F(CodexDeliveryTest, PollerTargetsAndTheIngestFence) {
  StartWith({Agent("alpha"), Agent("beta"), Agent("gamma"), Agent("delta")});
  const base::Context ctx = base::Background();
  const CodexListenBinding alpha = BindingOf(agents_[0], "sess_a", kGenA, Thread('a'));
  PutBinding(alpha);
  CodexListenBinding beta = BindingOf(agents_[1], "sess_b", kGenA, Thread('b'));
  beta.State = "error";  // not active
  PutBinding(beta);
  const CodexListenBinding gamma = BindingOf(agents_[2], "sess_c", kGenA, Thread('c'));
  PutBinding(gamma);
  delivery_->beginProvisionalCodexListenFence(gamma);  // blocked
  CodexListenBinding delta = BindingOf(agents_[3], "sess_d", kGenA, Thread('d'));
  delta.CredentialFingerprint = std::string(64, '0');  // no longer resolves
  PutBinding(delta);

  using Targets = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(delivery_->NotificationPollerTargets(), (Targets{{"acme.alpha", "alpha"}}));
  EXPECT_TRUE(delivery_->BoundForDelivery(ctx, "acme.alpha", "alpha"));
  EXPECT_TRUE(delivery_->BoundForDelivery(ctx, "acme.alpha", ""));
  EXPECT_FALSE(delivery_->BoundForDelivery(ctx, "acme.alpha", "other"));
  EXPECT_FALSE(delivery_->BindingForCloudIngress(ctx, "acme.beta"));

  // The ingest fence names the generation it leased for; a re-arm makes it
  // stale.
  EXPECT_TRUE(delivery_->IngestFenceCurrent("acme.alpha", kGenA));
  EXPECT_FALSE(delivery_->IngestFenceCurrent("acme.gamma", kGenA));
  CodexListenBinding rearmed = alpha;
  rearmed.Generation = kGenB;
  PutBinding(rearmed);
  EXPECT_FALSE(delivery_->IngestFenceCurrent("acme.alpha", kGenA));
  EXPECT_TRUE(delivery_->IngestFenceCurrent("acme.alpha", kGenB));

  // A store that cannot list the bindings gives no target at all.
  ExecSQL("UPDATE codex_listen_bindings SET created_at = 'not a time' WHERE profile = 'acme.delta';");
  EXPECT_TRUE(delivery_->NotificationPollerTargets().empty());
}

TEST_F(CodexDeliveryTest, AGenericReceiveWaitsOnTheDispatchLockAndYieldsToTheAttempt) {
  CodexListenBinding a;
  ASSERT_NO_FATAL_FAILURE(StartWithOwnedAttempt(Agent("alpha"), kGenA, a));
  const base::Context ctx = base::Background();

  auto owned = delivery_->LockGenericReceiveAgainstAttempt(ctx, "acme.alpha", "msg_owned");
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().Code, "CONFLICT");
  EXPECT_EQ(owned.error().Message, "notification is owned by an active native Codex delivery attempt");
  EXPECT_FALSE(owned.error().Retryable);

  // Another message goes ahead, holding the binding's dispatch lock until
  // the receive ends.
  auto other = delivery_->LockGenericReceiveAgainstAttempt(ctx, "acme.alpha", "msg_other");
  ASSERT_TRUE(other) << other.error().Message;
  auto tryLock = [&] {
    bool got = false;
    std::thread([&] {
      std::mutex& mu = delivery_->codexListenDispatchLock(a);
      got = mu.try_lock();
      if (got) mu.unlock();
    }).join();
    return got;
  };
  EXPECT_FALSE(tryLock());
  (*other)();
  EXPECT_TRUE(tryLock());

  // An unbound profile takes no lock.
  auto unbound = delivery_->LockGenericReceiveAgainstAttempt(ctx, "acme.beta", "msg_x");
  ASSERT_TRUE(unbound);
  (*unbound)();
}

// A bind holds a binding's dispatch lock when it takes the identity lock for
// writing; a receive, ack or release that names an expected credential
// fingerprint holds the identity read lock from its start. Both at once:
// the request gives its read hold up while it waits for the dispatch lock,
// so the bind's write lock is granted, and the request goes on (with its
// hold back) once the bind is done.
TEST_F(CodexDeliveryTest, ARequestHoldingTheIdentityReadLockNeverBlocksABindHoldingTheDispatchLock) {
  CodexListenBinding a;
  ASSERT_NO_FATAL_FAILURE(StartWithOwnedAttempt(Agent("alpha"), kGenA, a));
  const base::Context ctx = base::Background();
  std::shared_mutex& identity = daemon_->profileIdentityMu();
  std::mutex& dispatch = delivery_->codexListenDispatchLock(a);

  struct Case {
    std::string name;
    std::function<void()> step;  // the request's step that needs the dispatch lock
  } cases[] = {
      {"generic receive",
       [&] {
         auto held = delivery_->LockGenericReceiveAgainstAttempt(ctx, "acme.alpha", "msg_other");
         ASSERT_TRUE(held) << held.error().Message;
         EXPECT_TRUE(ProfileIdentityReadLock::Held(identity));  // under both locks
         (*held)();
       }},
      {"terminal settlement",
       [&] {
         MessageEnvelope owned;
         owned.profile = "acme.alpha";
         owned.id = "msg_owned";
         owned.bot_name = "alpha";
         (void)delivery_->SettleTerminalMessage("ack", owned);
         EXPECT_TRUE(ProfileIdentityReadLock::Held(identity));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate reading, go, done;
    std::thread request([&] {
      ProfileIdentityReadLock hold(&identity);  // as the operation table takes it
      reading.Open();
      ASSERT_TRUE(go.Wait());
      c.step();
      done.Open();
    });
    ASSERT_TRUE(reading.Wait());
    std::unique_lock bind_dispatch(dispatch);  // the bind's first lock
    go.Open();
    // Then the bind's write lock, with the request waiting for the dispatch
    // lock: granted once the request has given its read hold up.
    std::unique_lock bind_identity(identity, std::defer_lock);
    const bool granted = WaitUntil([&] { return bind_identity.try_lock(); });
    EXPECT_TRUE(granted) << "the request waits for the dispatch lock holding the identity read lock";
    EXPECT_FALSE(done.IsOpen());
    if (granted) bind_identity.unlock();
    bind_dispatch.unlock();
    EXPECT_TRUE(done.Wait());
    request.join();
  }
}

// The real notification client against the fake service: a bound profile's
// poller waits on the wake socket with the binding's cursor; the service
// closing it for a superseded cursor (4435) fences the binding and ends the
// poller instead of reconnecting every pass.
TEST_F(CodexDeliveryTest, ACursorCloseAtTheServiceFencesTheBindingAndStopsItsPoller) {
  auto svc = FakeService::Start();
  ASSERT_TRUE(svc) << svc.error().Message();
  FakeNotifications& service = (*svc)->Notifications();
  FixtureAgent beta = Agent("beta");
  beta.secret = "as_beta_secret";
  beta.base_url = (*svc)->BaseURL();
  service.AddAgent(beta.handle, "agt_acme.beta", beta.secret);
  auto client = NewVersionedHTTPNotificationClient("1.2.3-test");
  StartWith({beta}, [&](DaemonOptions& o, MessageServices& services) {
    o.NotificationClient = client;
    o.EnableNotificationPollers = true;
    services.claim_journal = std::make_shared<FileClaimOperationJournal>(paths_);
    services.cloud_metadata = std::make_shared<FilePrivateCloudMetadataStore>(paths_);
    services.cloud_ingest = std::make_shared<HandlersCloudIngest>();
    services.poller_tunables = {.wake_wait = 30s, .poll_pause = 10ms, .error_pause = 20ms, .revoked_pause = 20ms};
  });
  AgentProfile credential{.Handle = beta.handle, .AgentSecret = beta.secret, .BaseURL = beta.base_url};
  auto cursor = client->CreateDeliveryCursor(base::Background(), credential);
  ASSERT_TRUE(cursor) << cursor.error().Message();
  ASSERT_FALSE(client->ActivateDeliveryCursor(base::Background(), credential, *cursor));
  CodexListenBinding b = BindingOf(beta, "sess_b", kGenA);
  b.NotificationCutoffID = *cursor;
  // Pinned executables that pass their checks: dispatch checks them on
  // every pass, even with nothing to deliver.
  auto helper = trustedExecutableGeneration(FakeRuntimeProgram(), "test");
  ASSERT_TRUE(helper) << helper.error().Message();
  b.PellmorPath = helper->path;
  b.HelperGeneration = helper->generation;
  delivery_->trustHooks().boundPellmorExecutableValidator = [](const CodexListenBinding&) { return base::Error(); };
  delivery_->trustHooks().boundCodexExecutableResolver = [b](std::string_view, std::string_view) {
    return base::Result<ExecutableGeneration>(ExecutableGeneration{b.CodexPath, b.CodexGeneration});
  };
  PutBinding(b);
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);  // the poller starts

  ASSERT_TRUE(WaitUntil([&] { return service.WakeConnections() >= 1; }));
  service.CloseWakes(beta.handle, 4435);
  ASSERT_TRUE(WaitUntil([&] { return Stored(beta.handle)->State == "restart_required"; }));
  auto stored = Stored(beta.handle);
  EXPECT_EQ(stored->LastErrorCode, "NOTIFICATION_CURSOR_INVALID");
  EXPECT_EQ(stored->LastErrorMessage,
            "native notification delivery cursor was superseded; resume and re-arm native Codex listening");
  EXPECT_TRUE(WaitUntil([&] { return ResultOf(Call("health", json::object()))["notification_pollers"].empty(); }));
  EXPECT_EQ(service.WakeConnections(), 1);
}

}  // namespace
}  // namespace pellmorbus::testing
