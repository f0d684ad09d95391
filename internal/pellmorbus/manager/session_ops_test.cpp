// sessions.stop, sessions.status and sessions.nudge over the daemon's socket,
// against a scripted host.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/messages/session_select.h"

namespace pellmorbus::testing {
namespace {

// Starts the daemon on a scripted host whose sessions appear to run the expected program, so a
// launch or sync passes its runtime check unless a test changes the script.
class SessionOpsTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    StartOnScriptedHost();
    host_->ScriptCommands({"claude"});
  }
  // Returns the stored record, not the answer, because tests need its generation and session name.
  // A failed launch is reported and gives an empty record.
  SessionRecord Launch() {
    auto r = Call("sessions.start", {{"bot", "beta"}}, Owner());
    EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
    return r.OK ? Stored(ResultOf(r)["session"]["session_id"]) : SessionRecord{};
  }
  // Gives code and message in one string, or "ok", so a single comparison covers both the outcome
  // and its wording.
  static std::string Err(const SocketResponse& r) { return r.Error ? r.Error->Code + " " + r.Error->Message : "ok"; }
};

// Follows one stop through its visible effects: the answer, the stored record, the message back in
// the queue, the kill on the host and the log.
TEST_F(SessionOpsTest, StopEndsTheSessionAndReleasesItsClaims) {
  SessionRecord s = Launch();
  const std::string held = StoreLocal();
  Claim(held, s.SessionID, s.Generation, true);
  auto r = Call("sessions.stop", {{"bot", "beta"}}, Owner());
  ASSERT_TRUE(r.OK) << Err(r);
  auto out = ResultOf(r);
  EXPECT_EQ(out["state"], "dead");
  // Exactly the answer's four keys.
  EXPECT_EQ(out, (nlohmann::json{{"ok", true}, {"session_id", s.SessionID}, {"state", "dead"},
                                 {"released_messages", nlohmann::json::array({held})}}));
  EXPECT_EQ(Stored(s.SessionID).State, "dead");
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
  auto calls = host_->Calls();
  // The state alone would not show this: the record is written dead before the host is asked to
  // kill anything.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "kill " + s.SessionName), calls.end());
  auto dead = log_.WithMsg("session.dead");
  ASSERT_EQ(dead.size(), 1u);
  // The request gave no reason, so the default one must appear.
  EXPECT_EQ(dead[0]["data"]["reason"], "session_stopped");
}

// A live session exists, so the refusal is due to the unknown id and not to an empty store.
TEST_F(SessionOpsTest, SelectionRefusals) {
  Launch();
  struct Case {
    nlohmann::json params;
    std::string want;
  } cases[] = {
      {{{"session_id", "sess_zzzzzzzzzzzzzzzzzzzz"}}, "NOT_FOUND session not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(Call("sessions.stop", c.params, Owner())), c.want) << c.params.dump();
}

// Which record a bot selector names, by the states of beta's records (a, b,
// c created in that order).
TEST_F(SessionOpsTest, ABotSelectorPassesOverEndedRecordsAndNamesTheCandidatesOfAnAmbiguity) {
  struct Case {
    std::vector<std::string> states;
    std::string want;  // the selected record's letter, or the refusal
  } cases[] = {
      {{"stale", "dead"}, "a"},
      {{"dead", "starting", "dead"}, "b"},
      {{"stale", "alive", "dead"}, "b"},
      {{"dead", "dead", "dead"}, "c"},  // all ended: the newest
      {{"stale", "starting", "dead"},
       "CONFLICT session selector is ambiguous: sess_aaaaaaaaaaaaaaaaaaaa (stale), sess_bbbbbbbbbbbbbbbbbbbb "
       "(starting); choose one with --session-id <id>"},
  };
  // Calls the selection directly, without the socket, so hand-written records need no session on
  // the host.
  SocketRequest req;
  req.Op = "sessions.stop";
  req.Auth = Owner();
  req.Params = std::make_shared<const nlohmann::json>(nlohmann::json{{"bot", "beta"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.states));
    // Each case starts from an empty directory; records left by the one before would change which
    // is selected.
    ASSERT_FALSE(base::RemoveAll(paths_.Sessions));
    ASSERT_FALSE(base::MkdirAll(paths_.Sessions, 0700));
    for (size_t i = 0; i < c.states.size(); ++i) {
      const char letter = static_cast<char>('a' + i);
      // Index 0 becomes sess_aaaaaaaaaaaaaaaaaaaa at second 0 and index 2 the c record at second
      // 2, so a later entry is a newer one.
      WriteSession("sess_" + std::string(20, letter), "2030-01-01T00:00:0" + std::to_string(i) + "Z", c.states[i]);
    }
    auto selected = selectSessionForMutation(paths_, req);
    // "sess_" is five characters long, so the character at offset 5 is the record's letter.
    const std::string got = selected ? selected->SessionID.substr(5, 1) : Err(SocketResponse{.Error = selected.error()});
    EXPECT_EQ(got, c.want);
  }
}

// The dates steer the startup grace: 2099 cannot have used it up, while 2020 is long past it.
TEST_F(SessionOpsTest, StatusPromotesStartingRecordsAndPutsOverdueOnesAside) {
  SessionRecord fresh = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2099-01-01T00:00:00Z", "starting");
  SessionRecord overdue = WriteSession("sess_bbbbbbbbbbbbbbbbbbbb", "2020-01-01T00:00:00Z", "starting");
  SessionRecord gone = WriteSession("sess_cccccccccccccccccccc", "2020-01-01T00:00:00Z", "alive");
  // The third record is left out, so its host session counts as missing although the record says
  // alive.
  host_->SetSessions({fresh.SessionName, overdue.SessionName});

  // Asking by id syncs only this record, so the other two keep their states for the second call.
  auto one = Call("sessions.status", {{"session_id", fresh.SessionID}}, Owner());
  ASSERT_TRUE(one.OK) << Err(one);
  EXPECT_EQ(ResultOf(one)["sessions"][0]["state"], "alive");

  // With only a shell showing, the overdue record has a host session but no runtime. The first
  // record is listed again too, but its state is not checked here.
  host_->ScriptCommands({"bash"});  // the runtime never showed
  auto all = Call("sessions.status", {{"bot", "beta"}}, Owner());
  ASSERT_TRUE(all.OK) << Err(all);
  const nlohmann::json listed = ResultOf(all)["sessions"];
  std::map<std::string, std::string> states;
  for (const auto& s : listed) states[s["session_id"]] = s["state"];
  ASSERT_EQ(states.size(), 3u) << listed.dump();
  EXPECT_EQ(states[overdue.SessionID], "stale");
  EXPECT_EQ(states[gone.SessionID], "stale");
  // Both records end up stale, so only the logged reasons tell the two paths apart.
  std::map<std::string, std::string> reasons;
  for (const auto& l : log_.WithMsg("session.stale")) reasons[l["data"]["session_id"]] = l["data"]["reason"];
  EXPECT_EQ(reasons[overdue.SessionID], "runtime_not_running");
  EXPECT_EQ(reasons[gone.SessionID], "tmux_session_missing");

  // For status an unknown id is an empty list, where sessions.stop answers NOT_FOUND.
  auto none = Call("sessions.status", {{"session_id", "sess_zzzzzzzzzzzzzzzzzzzz"}}, Owner());
  ASSERT_TRUE(none.OK) << Err(none);
  EXPECT_TRUE(ResultOf(none)["sessions"].empty());
}

// A session whose host session went away is put aside at its own next
// message call: the call is refused, the record turns stale and the
// session's claims go back to the queue.
TEST_F(SessionOpsTest, ASessionWhoseHostSessionIsGoneIsPutAsideAtItsNextCall) {
  SessionRecord s = Launch();
  const std::string held = StoreLocal();
  Claim(held, s.SessionID, s.Generation, true);
  const SocketAuth auth = AuthFromCapabilityFile(s);
  // Shows the capability works beforehand, so the later refusal comes from the vanished host
  // session.
  ASSERT_TRUE(Call("messages.list", {}, auth).OK);  // still live: served

  // Empties the host without telling the daemon, so the next call has to find out through its own
  // liveness sync.
  host_->SetSessions({});
  EXPECT_EQ(Err(Call("messages.list", {}, auth)), "FORBIDDEN invalid session capability");
  EXPECT_EQ(Stored(s.SessionID).State, "stale");
  auto stale = log_.WithMsg("session.stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["data"]["reason"], "tmux_session_missing");
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
}

// Covers a nudge that succeeds, then two refusals: a message outside the session's profile, and a
// session busy with another message.
TEST_F(SessionOpsTest, ManualNudge) {
  SessionRecord s = Launch();
  const std::string id = StoreLocal();
  auto r = Call("sessions.nudge", {{"bot", "beta"}, {"message_id", id}}, Owner());
  ASSERT_TRUE(r.OK) << Err(r);
  auto out = ResultOf(r);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["session_id"], s.SessionID);
  EXPECT_TRUE(out["attempted_at"].is_string());
  EXPECT_TRUE(out["succeeded_at"].is_string());
  SessionRecord after = Stored(s.SessionID);
  // A manual nudge records its times but must not add to the attempt count or to the automatic
  // nudges.
  EXPECT_EQ(after.LastNudge.AttemptCount, 0);  // manual
  EXPECT_TRUE(after.AutomaticNudges.empty());

  // A message of another profile is not this session's to announce.
  LocalMessageInput toAlpha;
  toAlpha.from_profile = beta_.handle;
  toAlpha.from_bot_agent_id = beta_.BotAgentID();
  toAlpha.recipients = {{alpha_.handle, "alpha", "", alpha_.BotAgentID()}};
  toAlpha.body_content = "for alpha";
  auto stored = daemon_->store().InsertLocalMessages(base::Background(), toAlpha);
  ASSERT_TRUE(stored.has_value());
  // The lookup uses the session's own profile, so the message is not found at all and the bot
  // comparison is never reached.
  EXPECT_EQ(Err(Call("sessions.nudge", {{"bot", "beta"}, {"message_id", stored->messages[0].id}}, Owner())),
            "NOT_FOUND message not found");

  // Another claim of the session makes the message not receivable by it.
  const std::string other = StoreLocal("other");
  // The message nudged successfully above is now refused, though only the session's claims have
  // changed.
  Claim(other, s.SessionID, s.Generation, true);
  EXPECT_EQ(Err(Call("sessions.nudge", {{"bot", "beta"}, {"message_id", id}}, Owner())),
            "CONFLICT message is not receivable by session");
}

}  // namespace
}  // namespace pellmorbus::testing
