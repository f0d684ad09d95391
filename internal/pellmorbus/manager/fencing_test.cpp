/*
 * Checks the record rules on plain in-memory records, and the fencing and principal lookups on a
 * daemon with a temporary store and a scripted host. The host is told which sessions exist, and
 * the calls it received are compared afterwards, which shows what was stopped and what was left
 * alone. Tests that call a method ending in Locked take the daemon's session mutex first, as that
 * method's callers must. Store, message state and log lines are then read back to see each effect
 * of a fencing.
 */
#include "internal/pellmorbus/manager/fencing.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/pellmorbus/manager/manager_test_fixture.h"

namespace pellmorbus::testing {
namespace {

using detail::compareSessionRecordCreationOrder;
using detail::managedSessionConfigChanged;
using detail::sessionRecordMatchesTargetScope;
using detail::sessionRecordPreferredOver;

// Carries no bot id, so matching goes by labels unless a test adds one. The generation is the same
// for all, which leaves the session id as the last tie-break.
SessionRecord Rec(std::string id, std::string created, std::string state = "alive", std::string host = "tmux") {
  SessionRecord r;
  r.SessionID = std::move(id);
  r.Generation = "gen_0123456789abcdef";
  r.CreatedAt = std::move(created);
  r.State = std::move(state);
  r.Host = std::move(host);
  r.Profile = "acme.beta";
  r.BotName = "beta";
  r.ScopeType = "profile";
  r.ScopeID = "acme.beta";
  return r;
}

TEST(SessionScopeTest, MatchByLabelsOrStableIdentity) {
  SessionRecord r = Rec("sess_a", "");
  // The case without a bot id now falls back to labels, while bot_2 conflicts although both labels
  // agree.
  r.BotID = "bot_1";
  struct Case {
    std::string name, profile, bot, botID, scopeType, scopeID;
    bool want;
  } cases[] = {
      {"same labels and scope", "acme.beta", "beta", "", "profile", "acme.beta", true},
      {"renamed profile, same bot id", "acme.renamed", "beta2", "bot_1", "profile", "acme.renamed", true},
      {"conflicting bot id", "acme.beta", "beta", "bot_2", "profile", "acme.beta", false},
      {"other scope type", "acme.beta", "beta", "", "thread", "acme.beta", false},
      {"other profile scope without identity", "acme.beta", "beta", "", "profile", "acme.other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionRecordMatchesTargetScope(c.profile, c.bot, c.botID, "", c.scopeType, c.scopeID, r), c.want)
        << c.name;
  }
}

TEST(SessionConfigTest, RuntimeModelAndInstructions) {
  const std::string fp = detail::agentInstructionsFingerprint(std::string("Review docs."));
  // SHA-256 has 32 bytes, two hex digits each.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(detail::agentInstructionsFingerprint(std::nullopt), "");
  const std::string emptyText = detail::agentInstructionsFingerprint(std::string());
  EXPECT_EQ(emptyText.size(), 64u);
  EXPECT_NE(emptyText, fp);

  SessionRecord r = Rec("sess_a", "");
  r.Runtime = "codex";
  r.Model = "gpt-5";
  r.AgentInstructionsFingerprint = fp;
  // An empty runtime fits "codex", and the blanks around the model are trimmed on both sides.
  EXPECT_FALSE(managedSessionConfigChanged("", " gpt-5 ", fp, r));
  EXPECT_FALSE(managedSessionConfigChanged("codex", "gpt-5", fp, r));
  EXPECT_TRUE(managedSessionConfigChanged("claude", "gpt-5", fp, r));
  EXPECT_TRUE(managedSessionConfigChanged("codex", "gpt-4", fp, r));
  EXPECT_TRUE(managedSessionConfigChanged("codex", "gpt-5", emptyText, r));
  // The record now stands for a bot without instructions.
  r.AgentInstructionsFingerprint.clear();
  EXPECT_TRUE(managedSessionConfigChanged("codex", "gpt-5", emptyText, r));  // absent -> empty text
}

TEST(SessionCreationOrderTest, Rules) {
  const std::string t1 = "2031-01-01T00:00:01Z", t2 = "2031-01-01T00:00:02Z";
  auto withSeq = [](SessionRecord r, uint64_t seq) {
    r.CreationSequence = seq;
    return r;
  };
  // Sets the finer order time that counts when both creation times are equal.
  auto withFile = [](SessionRecord r, int s) {
    r.creationOrderAt = base::TimePoint(std::chrono::seconds(s));
    return r;
  };
  // The false flag matters: a stale record without it would rank 2 instead of 1.
  auto staleFinished = [](SessionRecord r) {
    r.State = "stale";
    r.RefreshRetryPending = false;
    return r;
  };
  // The time cases go from 2 s against 1 s (+1) to equal times, where liveness (3 against 1) or
  // the file times (10 s against 20 s, so -1) decide. In the Docker case the older but alive
  // record has rank 3 against 2 and wins over the later time.
  struct Case {
    std::string name;
    SessionRecord a, b;
    int order;
    bool decided;
  } cases[] = {
      {"later created is newer", Rec("s1", t2), Rec("s2", t1), 1, true},
      {"sequence beats time", withSeq(Rec("s1", t1), 5), Rec("s2", t2), 1, true},
      {"equal sequences undecided", withSeq(Rec("s1", t2), 7), withSeq(Rec("s2", t1), 7), 0, false},
      {"alive beats a finished stale", Rec("s1", t1), staleFinished(Rec("s2", t1)), 1, true},
      {"docker: rank before time", Rec("s1", t1, "alive", "docker"), Rec("s2", t2, "stale", "docker"), 1, true},
      {"docker: equal rank, other times", Rec("s1", t1, "alive", "docker"), Rec("s2", t2, "alive", "docker"), 0,
       false},
      {"same time, capability file", withFile(Rec("s1", t1), 10), withFile(Rec("s2", t1), 20), -1, true},
      {"same time, no file times", Rec("s1", t1), Rec("s2", t1), 0, false},
  };
  for (const auto& c : cases) {
    auto o = compareSessionRecordCreationOrder(c.a, c.b);
    EXPECT_EQ(o.order, c.order) << c.name;
    EXPECT_EQ(o.decided, c.decided) << c.name;
  }
  // Undecided: the greater session id is preferred.
  EXPECT_TRUE(sessionRecordPreferredOver(Rec("s2", t1), Rec("s1", t1)));
  // Equal sequences leave it to the ids, and "s2" is less than "s3".
  EXPECT_FALSE(sessionRecordPreferredOver(withSeq(Rec("s2", t1), 7), withSeq(Rec("s3", t1), 7)));
}

// Gives each test a manager whose hosts are scripted, so that no real session is started or
// killed.
class FencingTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    StartOnScriptedHost();
  }
};

TEST_F(FencingTest, TheNewerSessionStaysAndTheOtherIsPutAside) {
  SessionRecord older = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z");
  SessionRecord newer = WriteSession("sess_bbbbbbbbbbbbbbbbbbbb", "2031-01-01T00:00:02Z");
  host_->SetSessions({older.SessionName, newer.SessionName});
  // A message claimed by the session that will be fenced, to see it returned to the queue.
  const std::string held = StoreLocal();
  Claim(held, older.SessionID, older.Generation);

  std::lock_guard session(daemon_->sessionMu());
  // The older record goes first, so keeping the newer one cannot come from the input order.
  auto fenced = manager_->fenceDuplicateLiveSessionsLocked({older, newer});
  ASSERT_TRUE(fenced) << fenced.error().Message;
  EXPECT_EQ(fenced->kept.SessionID, newer.SessionID);
  EXPECT_EQ(fenced->released, std::vector<std::string>{held});
  auto stored = ReadSessionRecord(paths_, older.SessionID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, "stale");
  // An explicit false, as an absent flag would count as a refresh still to be retried.
  EXPECT_EQ(stored->RefreshRetryPending, std::optional<bool>(false));
  auto kept = ReadSessionRecord(paths_, newer.SessionID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->State, "alive");
  // One call in all: the kept session must not be touched.
  EXPECT_EQ(host_->Calls(), std::vector<std::string>{"kill " + older.SessionName});
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
  auto lines = log_.WithMsg("session.duplicates_fenced");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["duplicates_fenced"], 1);
  EXPECT_EQ(lines[0]["data"]["released_messages"], 1);
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "duplicate_live_session_fenced");
}

TEST_F(FencingTest, ZelkDuplicateIsCleanedUpEvenWhenGone) {
  SessionRecord older = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z", "alive", "zelk");
  SessionRecord newer = WriteSession("sess_bbbbbbbbbbbbbbbbbbbb", "2031-01-01T00:00:02Z", "alive", "zelk");
  // The host knows the newer session alone, so the older one is already gone, yet its cleanup
  // still has to send the kill.
  host_->SetSessions({newer.SessionName});
  std::lock_guard session(daemon_->sessionMu());
  auto fenced = manager_->fenceDuplicateLiveSessionsLocked({newer, older});
  ASSERT_TRUE(fenced) << fenced.error().Message;
  EXPECT_EQ(fenced->kept.SessionID, newer.SessionID);
  EXPECT_EQ(host_->Calls(), std::vector<std::string>{"kill " + older.SessionName});
  EXPECT_EQ(Stored(older.SessionID).State, "stale");
}

TEST_F(FencingTest, TwoDockerRecordsAreNotFenced) {
  // These records are never written to the store: the refusal has to come before any of it is
  // used.
  SessionRecord a = Rec("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z", "alive", "docker");
  SessionRecord b = Rec("sess_bbbbbbbbbbbbbbbbbbbb", "2031-01-01T00:00:02Z", "alive", "docker");
  std::lock_guard session(daemon_->sessionMu());
  auto fenced = manager_->fenceDuplicateLiveSessionsLocked({a, b});
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().Message, "duplicate principal session order is unsafe to fence");
  EXPECT_TRUE(fenced.error().Retryable);
  EXPECT_TRUE(host_->Calls().empty());
}

TEST_F(FencingTest, LiveSessionOfAPrincipal) {
  const PrincipalBindingClaim claim{"prn_beta", "https://agents.example", "crd_beta", "dmn_beta", 1};
  // Writes an ordinary record, then turns it into a principal's Docker record. The binding shares
  // principal and origin with the claim but not the other fields, which must not prevent a match.
  auto docker = [&](const std::string& id, const std::string& state, std::string principal) {
    SessionRecord r = WriteSession(id, "2031-01-01T00:00:01Z", state);
    r.Host = "docker";
    r.PaneTarget.clear();
    r.SyncBinding = PrincipalBindingClaim{std::move(principal), claim.Origin, "crd_other", "dmn_other", 2};
    // The returned error converts to false on success.
    EXPECT_FALSE(WriteSessionRecord(paths_, r));
    return r;
  };
  // The first two records must be passed over, one for its state and one for its principal.
  docker("sess_aaaaaaaaaaaaaaaaaaaa", "dead", "prn_beta");
  docker("sess_bbbbbbbbbbbbbbbbbbbb", "alive", "prn_other");
  SessionRecord first = docker("sess_cccccccccccccccccccc", "alive", "prn_beta");
  // A starting session counts as live.
  SessionRecord second = docker("sess_dddddddddddddddddddd", "starting", "prn_beta");

  auto any = detail::liveSessionForPrincipal(claim, nullptr, paths_);
  ASSERT_TRUE(any && *any) << (any ? "none" : any.error().Message());
  EXPECT_EQ((*any)->SessionID, first.SessionID);
  // The check turns down the first match, so the search has to go on to the next.
  auto checked = detail::liveSessionForPrincipal(
      claim, [&](const SessionRecord& r) -> base::Result<bool> { return r.SessionID == second.SessionID; }, paths_);
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ((*checked)->SessionID, second.SessionID);
  // The check's own error comes through, not an empty result.
  auto failing = detail::liveSessionForPrincipal(
      claim, [](const SessionRecord&) -> base::Result<bool> { return std::unexpected(base::Errorf("no host")); },
      paths_);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "no host");
}

TEST_F(FencingTest, CreationSequenceNeedsEveryRecord) {
  PrincipalBindingClaim claim{"prn_1", "https://agents.example", "crd_1", "dmn_1", 1};
  auto first = detail::nextPrincipalSessionCreationSequence(claim, paths_);
  ASSERT_TRUE(first) << first.error().Message();
  // An empty store starts at 1, which leaves 0 to mean no sequence.
  EXPECT_EQ(*first, 1u);
  // The file cannot be tied to any principal, and for that very reason it blocks the number.
  std::ofstream(paths_.Sessions + "/sess_cccccccccccccccccccc.json") << "{not json";
  auto unreadable = detail::nextPrincipalSessionCreationSequence(claim, paths_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "principal session creation order is unverifiable");
}

}  // namespace
}  // namespace pellmorbus::testing
