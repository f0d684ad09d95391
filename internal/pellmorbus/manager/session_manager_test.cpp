// The session manager inside a real daemon: its binding, the release of a
// session's claims and the nudge checks, against a real store file.
#include "internal/pellmorbus/manager/session_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/notify/journal_test_fixture.h"
#include "internal/pellmorbus/session/spool.h"

namespace pellmorbus::testing {
namespace {

constexpr char kSession[] = "sess_0123456789abcdefghij";
constexpr char kGeneration[] = "gen_0123456789abcdef";

SessionRecord BetaRecord() {
  SessionRecord r;
  r.SessionID = kSession;
  r.Generation = kGeneration;
  r.Profile = "acme.beta";
  r.BotName = "beta";
  r.State = "stale";
  return r;
}

class SessionManagerTest : public ManagerDaemonTest {
 protected:
  SocketResult<std::vector<std::string>> Release(const std::string& reason) {
    std::lock_guard session(daemon_->sessionMu());
    return manager_->releaseSessionClaimsLocked(reason, BetaRecord());
  }
  // The pending claim operations of a message.
  std::vector<std::string> Pending(const std::string& id) {
    auto ops = journal_->ListPendingCloudNotificationClaimOperationsForLocalMessage(beta_.handle, id);
    EXPECT_TRUE(ops.has_value());
    std::vector<std::string> out;
    if (ops) {
      for (const auto& op : *ops) out.push_back(op.Operation);
    }
    return out;
  }
  void BeginPending(const std::string& id, int n, std::string_view op) {
    CloudNotificationClaimOperationStart start =
        ClaimOperationStart(std::string(op), beta_.handle, id, ClaimOf(n), "ntf_" + std::to_string(n),
                            sessionClaimHolder(kSession, kGeneration));
    if (op == kClaimOperationRenew) start.LeaseTTL = std::chrono::minutes(10);
    auto begun = journal_->BeginCloudNotificationClaimOperation(start);
    ASSERT_TRUE(begun.has_value()) << begun.error().Message();
  }
};

TEST_F(SessionManagerTest, ServesTheDaemonItWasInstalledIn) {
  StartOnScriptedHost();
  EXPECT_EQ(manager_->controllerForHost(""), daemon_->tmuxController());
  auto beta = manager_->sessionBot("acme.beta", "beta");
  ASSERT_TRUE(beta) << beta.error().Message;
  EXPECT_TRUE(beta->managed);
  auto alpha = manager_->sessionBot("acme.alpha", "alpha");
  ASSERT_FALSE(alpha);
  EXPECT_EQ(alpha.error().Message, "bot is not configured for managed sessions");

  // The handlers verify session auth through it (against a live session
  // running its runtime).
  auto session = WriteFixtureSession(paths_, beta_);
  ASSERT_TRUE(session) << session.error().Message();
  host_->SetSessions({session->record.SessionName});
  host_->ScriptCommands({"claude"});
  auto r = Call("messages.list", {}, session->Auth());
  EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");

  // A session whose runtime no longer resolves to a trusted program is put
  // aside at its next request.
  SessionRecord untrusted = session->record;
  untrusted.RuntimeLaunchMode = "path";
  ASSERT_FALSE(WriteSessionRecord(paths_, untrusted));
  r = Call("messages.list", {}, session->Auth());
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Code + " " + r.Error->Message, "UPSTREAM_ERROR could not verify session runtime");
  EXPECT_EQ(Stored(untrusted.SessionID).State, "stale");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "runtime_untrusted");
}

TEST_F(SessionManagerTest, StartupRepairReleasesTheClaimOfAGoneSession) {
  StartManaged();
  auto session = WriteFixtureSession(paths_, beta_);  // its tmux server does not exist
  ASSERT_TRUE(session) << session.error().Message();
  const std::string held = StoreLocal();
  Claim(held, session->record.SessionID, session->record.Generation, true);
  ASSERT_FALSE(daemon_->Close());

  StartManaged();
  MessageEnvelope after = Message(held);
  EXPECT_EQ(after.delivery.state, "unclaimed");
  EXPECT_FALSE(after.delivery.claim_holder);
}

TEST_F(SessionManagerTest, ReleasesEveryKindOfClaim) {
  StartManaged();
  const std::string localA = StoreLocal("a"), localB = StoreLocal("b");
  const std::string live = InsertCloud();                   // cloud 1: requeued
  const std::string expired = InsertCloud();                // cloud 2: released at the service
  const std::string noMetadata = InsertCloud(false);        // cloud 3: quarantined
  const std::string acking = InsertCloud();                 // cloud 4: left to its ack
  const std::string declined = InsertCloud();               // cloud 5: a declined duplicate does not settle
  const std::string otherGeneration = StoreLocal("c");
  for (const auto& id : {localA, localB, live, expired, noMetadata, acking, declined}) Claim(id, kSession, kGeneration);
  Claim(otherGeneration, kSession, "gen_ffffffffffffffff");
  const std::string liveLease = *Message(live).delivery.lease_expires_at;
  Exec("UPDATE message_recipients SET lease_expires_at = ? WHERE message_id = ?",
       {BusTime(base::Now() - std::chrono::seconds(5)), expired});
  BeginPending(acking, 4, kClaimOperationAck);
  BeginPending(acking, 4, kClaimOperationRenew);
  ASSERT_TRUE(journal_
                  ->BeginDeclinedDuplicateCloudNotificationReleaseOperation(beta_.handle, declined, ClaimOf(5), "ntf_5",
                                                                            base::Now())
                  .has_value());

  auto released = Release("tmux_session_missing");
  ASSERT_TRUE(released) << released.error().Message;
  std::vector<std::string> local = {localA, localB};
  std::sort(local.begin(), local.end());
  EXPECT_EQ(*released, (std::vector<std::string>{local[0], local[1], live, expired, noMetadata, declined}));

  for (const auto& id : {localA, localB}) {
    MessageEnvelope m = Message(id);
    EXPECT_EQ(m.delivery.state, "unclaimed") << id;
    EXPECT_FALSE(m.delivery.claim_holder) << id;
  }
  MessageEnvelope requeued = Message(live);
  EXPECT_EQ(requeued.delivery.state, "unclaimed");
  EXPECT_EQ(requeued.delivery.lease_expires_at, liveLease);  // the service's lease is kept
  EXPECT_EQ(Message(expired).delivery.state, "released");
  EXPECT_EQ(Message(noMetadata).delivery.state, "released");
  EXPECT_EQ(Message(acking).delivery.state, "claimed");
  EXPECT_EQ(Pending(acking), std::vector<std::string>{"ack"});  // the renew went, the ack stays
  EXPECT_EQ(Message(declined).delivery.state, "unclaimed");
  EXPECT_EQ(Message(otherGeneration).delivery.state, "claimed");

  // Only the expired claim reached the service.
  std::vector<std::string> calls;
  for (const auto& c : client_->Calls()) calls.push_back(c.Op + ":" + c.ClaimID);
  EXPECT_EQ(calls, std::vector<std::string>{"release:" + ClaimOf(2)});

  // A second release finds nothing left.
  auto again = Release("tmux_session_missing");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(SessionManagerTest, AFailedStageEndsTheReleaseAndIsLogged) {
  StartManaged();
  const std::string renewing = InsertCloud();
  Claim(renewing, kSession, kGeneration);
  BeginPending(renewing, 1, kClaimOperationRenew);
  base::ScopedOverride refuse(CloudOperationJournalStep, [](std::string_view step) {
    return step == "claim.abandon.remove_pending" ? base::Error::New("disk refused") : base::Error();
  });
  auto released = Release("stale_session_reconciliation");
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(released.error().Message, "could not abandon pending notification renew");
  EXPECT_TRUE(released.error().Retryable);
  EXPECT_EQ(Message(renewing).delivery.state, "claimed");

  bool logged = false;
  for (const auto& line : log_.WithMsg("socket.stage_slow")) {
    const auto& data = line["data"];
    if (data.value("stage", "") != "session.release_claims.abandon_renew") continue;
    logged = true;
    EXPECT_EQ(data.value("op", ""), "session.release_claims");
    EXPECT_EQ(data.value("ok", true), false);
    EXPECT_EQ(data.value("error_kind", ""), "store_error");
  }
  EXPECT_TRUE(logged);
}

TEST_F(SessionManagerTest, CurrentReceivableMessageChecks) {
  StartManaged();
  SessionRecord record = BetaRecord();
  record.State = "alive";
  auto current = [&](const std::string& id, SessionRecord r) {
    std::unique_lock session(daemon_->sessionMu());
    auto out = manager_->currentReceivableMessageForSessionNudge(base::Background(), id, r, session);
    EXPECT_TRUE(session.owns_lock());
    return out;
  };

  const std::string local = StoreLocal();
  auto ok = current(local, record);
  ASSERT_TRUE(ok) << ok.error().Message;
  EXPECT_EQ(ok->id, local);

  SessionRecord other = record;
  other.BotName = "gamma";
  auto mismatch = current(local, other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Code + " " + mismatch.error().Message, "FORBIDDEN message bot does not match session");

  Claim(local, kSession, "gen_ffffffffffffffff");
  auto taken = current(local, record);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code + " " + taken.error().Message, "CONFLICT message is not receivable by session");

  // A ready cloud message without its metadata is quarantined on the way.
  const std::string lost = InsertCloud(false);
  auto quarantined = current(lost, record);
  ASSERT_FALSE(quarantined);
  EXPECT_EQ(quarantined.error().Code + " " + quarantined.error().Message,
            "UPSTREAM_ERROR could not read notification metadata");
  EXPECT_TRUE(quarantined.error().Retryable);
  EXPECT_EQ(Message(lost).delivery.state, "released");
}

TEST_F(SessionManagerTest, SpoolFollowsTheNudge) {
  StartManaged();
  SessionRecord record = BetaRecord();
  record.State = "alive";
  record.SessionName = "pellmor-beta-0123456789ab";
  record.PaneTarget = "pellmor-beta-0123456789ab:0.0";
  const std::string id = StoreLocal();
  ASSERT_FALSE(WriteMessageSpool(paths_, Message(id)));
  record.LastNudge.MessageID = id;
  record.LastNudge.PaneTarget = record.PaneTarget;
  {
    std::lock_guard session(daemon_->sessionMu());
    manager_->refreshMessageSpoolNudgeAfterSend(base::Background(), id, record);
  }
  auto entry = ReadMessageSpool(paths_, beta_.handle, id);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->session_id, std::optional<std::string>(kSession));
  EXPECT_EQ((*entry)->last_nudge.message_id, std::optional<std::string>(id));

  // Once another session holds it, the entry goes.
  Claim(id, kSession, "gen_ffffffffffffffff");
  {
    std::lock_guard session(daemon_->sessionMu());
    manager_->refreshMessageSpoolNudgeAfterSend(base::Background(), id, record);
  }
  entry = ReadMessageSpool(paths_, beta_.handle, id);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(*entry);
}

}  // namespace
}  // namespace pellmorbus::testing
