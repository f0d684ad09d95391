// Recovery of zelk and Docker sessions in place, with a real daemon and
// store against a scripted host.
#include <gtest/gtest.h>

#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/runtime_command.h"

namespace pellmorbus::testing {
namespace {

constexpr char kCodexRef[] = "5f0c6a1e-2b3d-4c5e-8f9a-0b1c2d3e4f5a";

// A zelk host: its panes are the sessions' control sockets.
class scriptedZelk : public ScriptedSessionController {
 public:
  explicit scriptedZelk(Paths paths) : paths_(std::move(paths)) {}
  base::Result<std::string> PaneTarget(const base::Context&, const std::string& name) override {
    return ZelkSocketPathForSession(name, paths_);
  }

 private:
  Paths paths_;
};

class RecoveryTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    beta_.agent_instructions = "Review the docs you are mentioned in.";
    ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_}));
    SessionManagerTimings& t = sessionManagerTimings();
    t.startupWait = std::chrono::milliseconds(300);
    t.blindEnterPause = std::chrono::milliseconds(1);
    t.submissionProofWait = std::chrono::milliseconds(50);
  }
  SocketResult<SessionManager::Reconciled> Reconcile() {
    std::lock_guard session(daemon_->sessionMu());
    return manager_->reconcileLiveSessionForScopeLocked(beta_.handle, "beta", "", beta_.BotAgentID(), "profile",
                                                        beta_.handle, "", "", "");
  }

  // A zelk Codex session of beta whose runtime has exited.
  SessionRecord ExitedZelkSession() {
    zelkHost_ = std::make_shared<scriptedZelk>(paths_);
    zelk_ = zelkHost_;
    StartManaged();
    SessionRecord r = WriteSession("sess_zzzzzzzzzzzzzzzzzzzz", "2031-01-01T00:00:01Z", "alive", "zelk");
    r.Runtime = "codex";
    r.RuntimeSessionRef = kCodexRef;
    r.RuntimeCommand = detail::managedSessionRuntimeCommandForLaunch("codex", "beta", kCodexRef, "resume", std::nullopt);
    auto pane = ZelkSocketPathForSession(r.SessionName, paths_);
    EXPECT_TRUE(pane);
    r.PaneTarget = *pane;
    EXPECT_FALSE(WriteSessionRecord(paths_, r));
    zelkHost_->SetSessions({r.SessionName});
    zelkHost_->SetChildAlive(false);
    return r;
  }

  std::shared_ptr<scriptedZelk> zelkHost_;
};

TEST_F(RecoveryTest, AZelkSessionWhoseChildExitedIsRelaunchedInPlace) {
  SessionRecord r = ExitedZelkSession();
  const std::string held = StoreLocal();
  Claim(held, r.SessionID, r.Generation);
  zelkHost_->ScriptCommands({"codex"});

  auto rec = Reconcile();
  ASSERT_TRUE(rec) << rec.error().Message;
  ASSERT_TRUE(rec->record);
  const SessionRecord& live = *rec->record;
  EXPECT_EQ(live.SessionID, r.SessionID);
  EXPECT_EQ(live.Generation, r.Generation);
  EXPECT_EQ(live.RuntimeSessionRef, kCodexRef);  // resumed
  EXPECT_EQ(Stored(r.SessionID).State, "alive");
  EXPECT_TRUE(rec->released.empty());
  EXPECT_EQ(Message(held).delivery.state, "claimed");  // the same holder keeps it
  std::vector<std::string> steps;
  for (const auto& c : zelkHost_->Calls()) {
    if (c.starts_with("status") || c.starts_with("kill") || c.starts_with("new")) steps.push_back(c);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"status " + r.SessionName, "kill " + r.SessionName,
                                             "new " + r.SessionName}));
  EXPECT_EQ(log_.WithMsg("session.restarted").size(), 1u);
}

TEST_F(RecoveryTest, AFailedRelaunchPutsTheSessionAsideAndReleasesItsClaims) {
  SessionRecord r = ExitedZelkSession();
  const std::string held = StoreLocal();
  Claim(held, r.SessionID, r.Generation);
  zelkHost_->ScriptCommands({"bash"});  // the runtime never shows

  auto rec = Reconcile();
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message, "session runtime did not start");
  SessionRecord stored = Stored(r.SessionID);
  EXPECT_EQ(stored.State, "stale");
  EXPECT_EQ(stored.Generation, r.Generation);
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "runtime_start_failed");
}

TEST_F(RecoveryTest, ABotNoLongerManagedIsNotRelaunched) {
  SessionRecord r = ExitedZelkSession();
  beta_.managed_session = false;
  ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_}));
  ASSERT_TRUE(Call("reload-profiles", nlohmann::json::object(), Owner()).OK);
  SessionRecord unchanged;
  {
    std::lock_guard session(daemon_->sessionMu());
    auto relaunched = manager_->relaunchManagedZelkSessionLocked(base::Background(), {}, std::nullopt, r);
    ASSERT_TRUE(relaunched) << relaunched.error().Message;
    EXPECT_FALSE(relaunched->live);
    unchanged = relaunched->record;
  }
  EXPECT_EQ(unchanged, r);
  for (const auto& c : zelkHost_->Calls()) EXPECT_FALSE(c.starts_with("new")) << c;
}

class DockerRecoveryTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    StartOnScriptedDockerHost();
  }
  SocketResult<SessionManager::Liveness> Recover(const SessionRecord& r) {
    std::lock_guard session(daemon_->sessionMu());
    return manager_->recoverLiveTmuxSessionLockedWithOptions({.releaseClaimsOnFailure = true}, r);
  }
  std::vector<std::string> Principal() {
    std::vector<std::string> out;
    for (const auto& c : host_->Calls()) {
      if (c.starts_with("lease") || c == "release" || c.starts_with("supersede")) out.push_back(c);
    }
    return out;
  }

  PrincipalBindingClaim claim_{"prn_1", std::string(kFixtureOrigin), "cred_1", "dmn_1", 1};
};

TEST_F(DockerRecoveryTest, TheCurrentRecordIsCheckedUnderTheLease) {
  SessionRecord r = Docker("sess_aaaaaaaaaaaaaaaaaaaa", 4, "alive", claim_);
  host_->SetSessions({r.SessionName});
  auto live = Recover(r);
  ASSERT_TRUE(live) << live.error().Message;
  EXPECT_TRUE(live->live);
  EXPECT_EQ(Principal(), (std::vector<std::string>{"lease " + r.SessionID, "release"}));

  // Admission blocking the principal's launch is publication in progress.
  host_->SetLaunchBlocked(true);
  auto blocked = Recover(r);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message, "principal session publication is in progress");
}

TEST_F(DockerRecoveryTest, AnOlderRecordGivesWayToNewerOnes) {
  SessionRecord older = Docker("sess_aaaaaaaaaaaaaaaaaaaa", 4, "alive", claim_);
  SessionRecord newer = Docker("sess_bbbbbbbbbbbbbbbbbbbb", 7, "alive", claim_);
  host_->SetSessions({older.SessionName, newer.SessionName});
  auto refused = Recover(older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, "CONFLICT");
  EXPECT_EQ(refused.error().Message, "a newer principal session supersedes this recovery");
  EXPECT_EQ(Stored(older.SessionID).State, "alive");

  // Once every newer record has ended, the older one is retired and its
  // principal runtime superseded.
  newer.State = "dead";
  ASSERT_FALSE(WriteSessionRecord(paths_, newer));
  const std::string held = StoreLocal();
  Claim(held, older.SessionID, older.Generation);
  auto retired = Recover(older);
  ASSERT_TRUE(retired) << retired.error().Message;
  EXPECT_FALSE(retired->live);
  SessionRecord stored = Stored(older.SessionID);
  EXPECT_EQ(stored.State, "stale");
  EXPECT_EQ(stored.RefreshRetryPending, false);
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "newer_terminal_principal_session");
  auto calls = Principal();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "supersede prn_1"), calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release"),
            std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("lease"); }));
}

TEST_F(DockerRecoveryTest, ARecordChangedDuringTheLeaseWaitIsLeftAsRead) {
  SessionRecord r = Docker("sess_aaaaaaaaaaaaaaaaaaaa", 4, "alive", claim_);
  host_->SetSessions({r.SessionName});
  host_->OnLease([&] {
    SessionRecord other = r;
    other.State = "dead";
    EXPECT_FALSE(WriteSessionRecord(paths_, other));
  });
  auto live = Recover(r);
  ASSERT_TRUE(live) << live.error().Message;
  EXPECT_FALSE(live->live);
  EXPECT_EQ(live->record.State, "dead");
}

TEST_F(DockerRecoveryTest, StaleCleanupStopsOnlyThePrincipalsCurrentRuntime) {
  SessionRecord older = Docker("sess_aaaaaaaaaaaaaaaaaaaa", 4, "stale", claim_);
  SessionRecord newer = Docker("sess_bbbbbbbbbbbbbbbbbbbb", 7, "stale", claim_);
  newer.RefreshRetryPending = false;
  ASSERT_FALSE(WriteSessionRecord(paths_, newer));
  host_->SetSessions({older.SessionName, newer.SessionName});
  {
    std::lock_guard session(daemon_->sessionMu());
    // The older record: nothing is killed; the ended newer one's runtime is
    // superseded instead.
    EXPECT_FALSE(manager_->cleanupStaleZelkControlSessionLockedWithPolicy("test", RefreshCleanupPolicy::kPlainStop,
                                                                          older));
    EXPECT_FALSE(manager_->cleanupStaleZelkControlSessionLockedWithPolicy(
        "test", RefreshCleanupPolicy::kPreservePendingRefresh, newer));
  }
  std::vector<std::string> kills;
  for (const auto& c : host_->Calls()) {
    if (c.starts_with("kill")) kills.push_back(c);
  }
  EXPECT_EQ(kills, std::vector<std::string>{"kill-preserving " + newer.SessionName});
  auto calls = Principal();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "supersede prn_1"), calls.end());
}

}  // namespace
}  // namespace pellmorbus::testing
