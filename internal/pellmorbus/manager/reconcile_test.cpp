// Reconciliation of a managed bot's records against a scripted host, with a
// real daemon and store.
#include <gtest/gtest.h>

#include "internal/pellmorbus/manager/manager_test_fixture.h"

namespace pellmorbus::testing {
namespace {

class ReconcileTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    StartOnScriptedHost();
  }
  SocketResult<SessionManager::Reconciled> Reconcile(std::string model = "") {
    std::lock_guard session(daemon_->sessionMu());
    return manager_->reconcileLiveSessionForScopeLocked(beta_.handle, "beta", "", beta_.BotAgentID(), "profile",
                                                        beta_.handle, "claude", model, "");
  }
};

TEST_F(ReconcileTest, KeepsTheLiveSessionAndPutsBrokenOnesAside) {
  SessionRecord starting = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z", "starting");
  host_->SetSessions({starting.SessionName});
  host_->ScriptCommands({"node"});
  auto first = Reconcile();
  ASSERT_TRUE(first) << first.error().Message;
  ASSERT_TRUE(first->record);
  EXPECT_EQ(first->record->SessionID, starting.SessionID);
  EXPECT_FALSE(first->restarted);
  EXPECT_EQ(Stored(starting.SessionID).State, "alive");  // confirmed

  // A changed model puts it aside; so does a host session that is gone.
  const std::string held = StoreLocal();
  Claim(held, starting.SessionID, starting.Generation);
  auto changed = Reconcile("opus");
  ASSERT_TRUE(changed) << changed.error().Message;
  EXPECT_FALSE(changed->record);
  EXPECT_TRUE(changed->restarted);
  EXPECT_EQ(changed->released, std::vector<std::string>{held});
  EXPECT_EQ(Stored(starting.SessionID).State, "stale");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "managed_session_config_changed");

  SessionRecord gone = WriteSession("sess_bbbbbbbbbbbbbbbbbbbb", "2031-01-01T00:00:02Z");
  auto missing = Reconcile();
  ASSERT_TRUE(missing) << missing.error().Message;
  EXPECT_FALSE(missing->record);
  EXPECT_TRUE(missing->restarted);
  EXPECT_EQ(Stored(gone.SessionID).State, "stale");
  auto stale = log_.WithMsg("session.stale");
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[1]["data"]["reason"], "tmux_session_missing");
  // The tmux session is never restarted or killed.
  for (const auto& call : host_->Calls()) EXPECT_FALSE(call.starts_with("new") || call.starts_with("kill"));
}

TEST_F(ReconcileTest, StaleRecordsGiveUpTheirClaimsAgain) {
  SessionRecord old = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z", "stale");
  const std::string held = StoreLocal();
  Claim(held, old.SessionID, old.Generation);
  auto r = Reconcile();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_FALSE(r->record);
  EXPECT_TRUE(r->restarted);
  EXPECT_EQ(r->released, std::vector<std::string>{held});
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
}

TEST_F(ReconcileTest, TwoLiveSessionsAreFencedToTheNewer) {
  SessionRecord older = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z");
  SessionRecord newer = WriteSession("sess_bbbbbbbbbbbbbbbbbbbb", "2031-01-01T00:00:02Z");
  host_->SetSessions({older.SessionName, newer.SessionName});
  host_->ScriptCommands({"node"});
  auto r = Reconcile();
  ASSERT_TRUE(r) << r.error().Message;
  ASSERT_TRUE(r->record);
  EXPECT_EQ(r->record->SessionID, newer.SessionID);
  EXPECT_TRUE(r->restarted);
  EXPECT_EQ(Stored(older.SessionID).State, "stale");
  EXPECT_EQ(log_.WithMsg("session.duplicates_fenced").size(), 1u);
}

}  // namespace
}  // namespace pellmorbus::testing
