// Reconciliation of a managed bot's records against a scripted host, with a
// real daemon and store.
#include <gtest/gtest.h>

#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/testing/fake_session_controller.h"

namespace pellmorbus::testing {
namespace {

class ReconcileTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    controller_ = std::make_shared<ScriptedSessionController>();
    tmux_ = controller_;
    StartManaged();
  }
  SessionRecord Session(const std::string& id, const std::string& created, const std::string& state = "alive") {
    auto s = WriteFixtureSession(paths_, beta_, id, "gen_0123456789abcdef");
    EXPECT_TRUE(s) << s.error().Message();
    SessionRecord r = s->record;
    r.SessionName = "pellmor-beta-" + id.substr(id.size() - 12);
    r.CreatedAt = created;
    r.State = state;
    EXPECT_FALSE(WriteSessionRecord(paths_, r));
    return r;
  }
  SocketResult<SessionManager::Reconciled> Reconcile(std::string model = "") {
    std::lock_guard session(daemon_->sessionMu());
    return manager_->reconcileLiveSessionForScopeLocked(beta_.handle, "beta", "", beta_.BotAgentID(), "profile",
                                                        beta_.handle, "claude", model, "");
  }
  std::shared_ptr<ScriptedSessionController> controller_;
};

TEST_F(ReconcileTest, KeepsTheLiveSessionAndPutsBrokenOnesAside) {
  SessionRecord starting = Session("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z", "starting");
  controller_->SetSessions({starting.SessionName});
  controller_->ScriptCommands({"node"});
  auto first = Reconcile();
  ASSERT_TRUE(first) << first.error().Message;
  ASSERT_TRUE(first->record);
  EXPECT_EQ(first->record->SessionID, starting.SessionID);
  EXPECT_FALSE(first->restarted);
  EXPECT_EQ(Stored(starting.SessionID).State, "alive");  // confirmed

  // A changed model puts it aside; so does a host session that is gone.
  const std::string held = SendLocal();
  Claim(held, starting.SessionID, starting.Generation);
  auto changed = Reconcile("opus");
  ASSERT_TRUE(changed) << changed.error().Message;
  EXPECT_FALSE(changed->record);
  EXPECT_TRUE(changed->restarted);
  EXPECT_EQ(changed->released, std::vector<std::string>{held});
  EXPECT_EQ(Stored(starting.SessionID).State, "stale");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "managed_session_config_changed");

  SessionRecord gone = Session("sess_bbbbbbbbbbbbbbbbbbbb", "2031-01-01T00:00:02Z");
  auto missing = Reconcile();
  ASSERT_TRUE(missing) << missing.error().Message;
  EXPECT_FALSE(missing->record);
  EXPECT_TRUE(missing->restarted);
  EXPECT_EQ(Stored(gone.SessionID).State, "stale");
  auto stale = log_.WithMsg("session.stale");
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[1]["data"]["reason"], "tmux_session_missing");
  // The tmux session is never restarted or killed.
  for (const auto& call : controller_->Calls()) EXPECT_FALSE(call.starts_with("new") || call.starts_with("kill"));
}

TEST_F(ReconcileTest, StaleRecordsGiveUpTheirClaimsAgain) {
  SessionRecord old = Session("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z", "stale");
  const std::string held = SendLocal();
  Claim(held, old.SessionID, old.Generation);
  auto r = Reconcile();
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_FALSE(r->record);
  EXPECT_TRUE(r->restarted);
  EXPECT_EQ(r->released, std::vector<std::string>{held});
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
}

TEST_F(ReconcileTest, TwoLiveSessionsAreFencedToTheNewer) {
  SessionRecord older = Session("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z");
  SessionRecord newer = Session("sess_bbbbbbbbbbbbbbbbbbbb", "2031-01-01T00:00:02Z");
  controller_->SetSessions({older.SessionName, newer.SessionName});
  controller_->ScriptCommands({"node"});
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
