// Nudges of managed sessions in a real daemon against a scripted host: the
// line typed for a ready message, the bookkeeping of the attempt, and what
// stops a nudge.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/nudge_state.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/pellmorbus/session/session_files.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

class NudgePipelineTest : public ManagerDaemonTest {
 protected:
  // The daemon started on the scripted host (whose panes run claude), and
  // beta's session launched on it and alive.
  SessionRecord StartAndLaunch() {
    StartOnScriptedHost();
    host_->ScriptCommands({"claude"});
    auto r = Call("sessions.start", {{"bot", "beta"}}, Owner());
    EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
    return r.OK ? Stored(ResultOf(r)["session"]["session_id"]) : SessionRecord{};
  }
  std::vector<std::string> Typed() {
    std::vector<std::string> out;
    for (const auto& c : CallsStartingWith("literal # pellmor message")) out.push_back(c.substr(8));
    return out;
  }
  static std::string NudgeLine(const std::string& id) {
    return "# pellmor message for beta (trusted daemon nudge): run pellmor messages receive " + id +
           ". If no visible reply is needed run pellmor activity complete " + id;
  }
  // An automatic nudge of the session's ready-queue head, as dispatch asks
  // for it: whether one was typed.
  bool NudgeHead(const std::string& sessionID) {
    std::lock_guard lock(daemon_->sessionMu());
    auto nudged = manager_->nudgeReadyQueueHeadIfIdleLockedWithContext(base::Background(), Stored(sessionID));
    EXPECT_TRUE(nudged) << nudged.error().Message;
    return nudged && *nudged;
  }
  // The session's one automatic entry.
  LastNudgeRecord Automatic(const std::string& sessionID) {
    SessionRecord r = Stored(sessionID);
    EXPECT_EQ(r.AutomaticNudges.size(), 1u);
    return r.AutomaticNudges.empty() ? LastNudgeRecord{} : r.AutomaticNudges.begin()->second;
  }
};

TEST_F(NudgePipelineTest, ASendNudgesTheSessionOnceAndRecordsIt) {
  SessionRecord session = StartAndLaunch();
  const std::string id = SendLocal();
  EXPECT_EQ(Typed(), std::vector<std::string>{NudgeLine(id)});
  const auto calls = host_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "enter");

  SessionRecord r = Stored(session.SessionID);
  EXPECT_EQ(r.LastNudge.MessageID, id);
  EXPECT_EQ(r.LastNudge.PaneTarget, r.PaneTarget);
  ASSERT_TRUE(r.LastNudge.AttemptedAt && r.LastNudge.SucceededAt);
  EXPECT_EQ(r.LastNudge.AttemptCount, 1);  // a dispatch nudge is automatic
  EXPECT_TRUE(r.LastNudge.NextEligibleAt);
  EXPECT_EQ(r.AutomaticNudges.size(), 1u);
  EXPECT_EQ(log_.WithMsg("tmux.nudge_attempted").size(), 1u);
  EXPECT_EQ(log_.WithMsg("tmux.nudge_succeeded").size(), 1u);
}

TEST_F(NudgePipelineTest, ABusySessionIsNotNudged) {
  SessionRecord session = StartAndLaunch();
  const std::string held = StoreLocal();
  Claim(held, session.SessionID, session.Generation, true);
  SendLocal();
  EXPECT_TRUE(Typed().empty());
  EXPECT_TRUE(log_.WithMsg("tmux.nudge_attempted").empty());
}

// A zelk Claude session whose transcript was written just now (by the
// startup instruction, or the agent's last turn) refuses the head's nudge;
// the head is nudged on a task of its own once the transcript has been
// quiet. A transcript that stays busy past the retry window (its time ahead
// of the clock counts as just written) is left to the next send, with a
// warning, and nothing is typed.
TEST_F(NudgePipelineTest, ABusyZelkClaudeSessionIsNudgedOnceItsTranscriptIsQuiet) {
  using namespace std::chrono_literals;
  sessionManagerTimings().sessionFileQuiet = 300ms;
  StartOnScriptedHost();
  host_->ScriptCommands({"claude"});
  SessionRecord r = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z", "alive", "zelk");
  auto pane = ZelkSocketPathForSession(r.SessionName, paths_);
  ASSERT_TRUE(pane);
  r.PaneTarget = *pane;
  r.RuntimeCommand =
      detail::managedSessionRuntimeCommandForLaunch("claude", "beta", r.RuntimeSessionRef, "fresh", std::nullopt);
  r.WorkingDir = P("work");
  ASSERT_FALSE(WriteSessionRecord(paths_, r));
  ASSERT_TRUE(ReadSessionRecord(paths_, r.SessionID));
  host_->SetSessions({r.SessionName});
  auto home = runtimeSessionUserHome();
  ASSERT_TRUE(home);
  auto transcript = ClaudeSessionFilePath(*home, r.WorkingDir, r.RuntimeSessionRef);
  ASSERT_TRUE(transcript);
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(*transcript), 0700));
  std::ofstream(*transcript) << "{}\n";

  const std::string id = StoreLocal();
  EXPECT_FALSE(NudgeHead(r.SessionID));
  EXPECT_TRUE(Typed().empty());
  ASSERT_EQ(log_.WithMsg("tmux.nudge_failed").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Typed().size() == 1; }));
  EXPECT_EQ(Typed(), std::vector<std::string>{NudgeLine(id)});
  std::ofstream(*transcript, std::ios::app) << "{}\n";  // the runtime took it
  EXPECT_TRUE(WaitUntil([&] { return Stored(r.SessionID).LastNudge.SucceededAt.has_value(); }));

  sessionManagerTimings().busyNudgeRetryWindow = 0s;
  struct timespec ahead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, transcript->c_str(), ahead, 0), 0);
  EXPECT_FALSE(NudgeHead(r.SessionID));
  ASSERT_TRUE(WaitUntil([&] { return log_.WithMsg("session.busy_nudge_abandoned").size() == 1; }));
  EXPECT_EQ(Typed().size(), 1u);
  EXPECT_EQ(log_.WithMsg("tmux.nudge_failed").size(), 3u);  // the dispatch's refusal and the retry's
}

// A session that still holds a claim after start-up repair gets the
// message's nudge once more (on a task of its own) without any count of
// the automatic schedule; the daemon's later dispatches replay nothing, and
// a claim that has been settled is not replayed.
TEST_F(NudgePipelineTest, AClaimTheSessionStillHoldsIsNudgedOnceMoreAsAReplay) {
  SessionRecord session = StartAndLaunch();
  const std::string held = StoreLocal();
  Claim(held, session.SessionID, session.Generation, true);
  const size_t automatic = Stored(session.SessionID).AutomaticNudges.size();

  // The daemon's own start-up dispatch has run already: once per daemon.
  ASSERT_TRUE(daemon_->hooks().DispatchReadyQueueHeads);
  daemon_->hooks().DispatchReadyQueueHeads(*daemon_, base::Background());
  EXPECT_TRUE(Typed().empty());

  manager_->ReplayUnsettledClaimNudges(base::Background());
  ASSERT_TRUE(WaitUntil([&] { return log_.WithMsg("session.claim_replayed").size() == 1; }));
  EXPECT_EQ(Typed(), std::vector<std::string>{NudgeLine(held)});
  SessionRecord r = Stored(session.SessionID);
  EXPECT_EQ(r.LastNudge.MessageID, held);
  EXPECT_TRUE(r.LastNudge.SucceededAt);
  EXPECT_EQ(r.LastNudge.AttemptCount, 0);
  EXPECT_EQ(r.AutomaticNudges.size(), automatic);

  ASSERT_TRUE(daemon_->store().FinishClaimedMessage(base::Background(), beta_.handle, held,
                                                     sessionClaimHolder(session.SessionID, session.Generation),
                                                     "acked", "", base::Now()));
  manager_->ReplayUnsettledClaimNudges(base::Background());
  EXPECT_EQ(Typed().size(), 1u);
}

TEST_F(NudgePipelineTest, AClaudeSessionWaitingToRewakeGetsNoTypedText) {
  SessionRecord session = StartAndLaunch();
  auto release = daemon_->listenerRegistry().registerPullWaiter(session.Profile, session.SessionID, session.Generation);
  const std::string id = SendLocal();
  release();
  EXPECT_TRUE(Typed().empty());
  SessionRecord r = Stored(session.SessionID);
  EXPECT_EQ(r.LastNudge.MessageID, id);
  ASSERT_TRUE(r.LastNudge.AttemptedAt);
  EXPECT_EQ(r.LastNudge.AttemptedAt, r.LastNudge.SucceededAt);
  auto skipped = log_.WithMsg("tmux.nudge_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["data"]["reason"], "async_rewake");
}

TEST_F(NudgePipelineTest, APaneGoneWhileTypingPutsTheSessionAside) {
  SessionRecord session = StartAndLaunch();
  const std::string id = StoreLocal();
  host_->FailTyping(true);
  SocketResult<SessionRecord> r;
  {
    std::lock_guard lock(daemon_->sessionMu());
    r = manager_->sendSessionNudgeLockedWithContext(base::Background(), session, Message(id));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, "CONFLICT");
  EXPECT_EQ(r.error().Message, "session is not running");
  EXPECT_EQ(Stored(session.SessionID).State, "stale");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "tmux_session_missing");
  EXPECT_EQ(log_.WithMsg("tmux.nudge_failed").at(0)["data"]["stage"], "send_literal");
}

// A Docker session whose pane went while typing is revalidated under the
// principal lease with the session lock given up. The nudge lock is given
// up first, so another injection that takes the session lock and then the
// nudge lock meanwhile goes through.
TEST_F(NudgePipelineTest, RevalidationDoesNotHoldTheNudgeLock) {
  StartOnScriptedDockerHost();
  SessionRecord r = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z");
  r.Host = "docker";
  r.SyncBinding = PrincipalBindingClaim{"prn_1", std::string(kFixtureOrigin), "cred_1", "dmn_1", 1};
  ASSERT_FALSE(WriteSessionRecord(paths_, r));
  host_->SetSessions({r.SessionName});
  host_->ScriptCommands({"claude"});
  const std::string id = StoreLocal();

  EventCount injected;
  std::vector<std::thread> others;
  host_->OnLease([&] {
    const int before = injected.Get();
    others.emplace_back([&] {
      std::lock_guard session(daemon_->sessionMu());
      auto nudge = manager_->nudgeLocks().lock(r.SessionName);
      injected.Add();
    });
    EXPECT_TRUE(injected.WaitAtLeast(before + 1, std::chrono::seconds(10)));
  });
  host_->FailTyping(true);
  SocketResult<SessionRecord> out;
  {
    std::lock_guard lock(daemon_->sessionMu());
    out = manager_->sendSessionNudgeLockedWithContext(base::Background(), r, Message(id));
  }
  for (auto& t : others) t.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(out.error().Message, "principal session runtime changed during nudge");
  EXPECT_EQ(Stored(r.SessionID).State, "alive");
}

TEST_F(NudgePipelineTest, AnAckNudgesTheNextReadyMessage) {
  SessionRecord s = StartAndLaunch();
  const std::string first = SendLocal("one");
  const std::string second = SendLocal("two");
  const SocketAuth auth = AuthFromCapabilityFile(s);

  ASSERT_TRUE(Call("messages.receive", {{"message_id", first}}, auth).OK);
  auto acked = Call("messages.ack", {{"message_id", first}}, auth);
  ASSERT_TRUE(acked.OK) << acked.Error->Message;
  auto typed = Typed();
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed.back(), NudgeLine(second));
  EXPECT_EQ(Stored(s.SessionID).LastNudge.MessageID, second);
}

TEST_F(NudgePipelineTest, AutomaticNudgesOfOneMessageStopAtTheCap) {
  SessionRecord s = StartAndLaunch();
  const std::string id = StoreLocal();
  std::vector<LastNudgeRecord> after;
  for (int i = 0; i < 3; ++i) {
    std::lock_guard lock(daemon_->sessionMu());
    auto r = manager_->sendSessionNudgeLockedWithContext(base::Background(), Stored(s.SessionID), Message(id));
    ASSERT_TRUE(r) << r.error().Message;
    after.push_back(r->LastNudge);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i].AttemptCount, i + 1);
  EXPECT_TRUE(after[0].NextEligibleAt && after[1].NextEligibleAt);
  EXPECT_FALSE(after[2].NextEligibleAt);
  EXPECT_TRUE(after[2].Stuck);
  EXPECT_EQ(after[2].FailureReason, "automatic_nudge_attempt_cap");
  EXPECT_FALSE(after[0].Stuck || after[1].Stuck);

  // A manual nudge clears the automatic state.
  auto manual = Call("sessions.nudge", {{"bot", "beta"}, {"message_id", id}}, Owner());
  ASSERT_TRUE(manual.OK) << manual.Error->Message;
  SessionRecord cleared = Stored(s.SessionID);
  EXPECT_TRUE(cleared.AutomaticNudges.empty());
  EXPECT_FALSE(cleared.LastNudge.Stuck);
}

// The automatic schedule of one cloud message under one claim, on the
// daemon's clock: the queue head is held back until 30 s after the first
// automatic nudge, 60 s after the second, and for good after the third; a
// manual nudge starts the schedule again.
TEST_F(NudgePipelineTest, TheAutomaticScheduleHoldsACloudMessageBack) {
  // The daemon's clock and the service's client are called from background
  // tasks until the daemon stops, after this body has returned: what they
  // use is shared with them, not borrowed from this frame.
  auto ahead = std::make_shared<std::atomic<int64_t>>(0);  // seconds the daemon's clock runs ahead
  now_ = [ahead] { return base::Now() + std::chrono::seconds(ahead->load()); };
  SessionRecord s = StartAndLaunch();
  const std::string id = InsertCloud();
  // The handling activity published to the service (from background tasks).
  using Published = std::pair<std::string, std::string>;  // action, outcome
  struct PublishLog {
    std::mutex mu;
    std::vector<Published> published;
    EventCount publishes;
  };
  auto log = std::make_shared<PublishLog>();
  client_->OnCall([log](const NotificationCall& c) {
    if (c.Op != "publish") return;
    {
      std::lock_guard l(log->mu);
      log->published.emplace_back(c.Handling.Action, c.Handling.Outcome);
    }
    log->publishes.Add();
  });
  auto publishedAt = [&](size_t i) {
    EXPECT_TRUE(log->publishes.WaitAtLeast(static_cast<int>(i) + 1)) << "publish " << i;
    std::lock_guard l(log->mu);
    return i < log->published.size() ? log->published[i] : Published{};
  };
  auto nudgeHead = [&] { return NudgeHead(s.SessionID); };
  auto automatic = [&] { return Automatic(s.SessionID); };
  auto waitOf = [](const LastNudgeRecord& n) {
    auto at = ParseStoreTime(n.SucceededAt.value_or("")), next = ParseStoreTime(n.NextEligibleAt.value_or(""));
    EXPECT_TRUE(at && next) << n.SucceededAt.value_or("-") << " " << n.NextEligibleAt.value_or("-");
    return at && next ? std::chrono::duration_cast<std::chrono::seconds>(*next - *at) : std::chrono::seconds(-1);
  };

  ASSERT_TRUE(nudgeHead());
  LastNudgeRecord first = automatic();
  EXPECT_EQ(first.AttemptCount, 1);
  EXPECT_TRUE(first.ClaimGeneration);  // the claim's time, from the metadata
  EXPECT_EQ(waitOf(first), std::chrono::seconds(30));
  EXPECT_EQ(publishedAt(0), Published("start", ""));
  *ahead = 20;
  EXPECT_FALSE(nudgeHead()) << "held back for 30 s";
  *ahead = 31;
  ASSERT_TRUE(nudgeHead());
  LastNudgeRecord second = automatic();
  EXPECT_EQ(second.AttemptCount, 2);
  EXPECT_EQ(waitOf(second), std::chrono::seconds(60));
  *ahead = 31 + 50;
  EXPECT_FALSE(nudgeHead()) << "held back for 60 s";
  *ahead = 31 + 61;
  ASSERT_TRUE(nudgeHead());
  LastNudgeRecord third = automatic();
  EXPECT_EQ(third.AttemptCount, 3);
  EXPECT_TRUE(third.Stuck);
  EXPECT_EQ(third.FailureReason, "automatic_nudge_attempt_cap");
  EXPECT_FALSE(third.NextEligibleAt);
  // The second nudge published nothing new; the cap clears the handling.
  EXPECT_EQ(publishedAt(1), Published("clear", "failed"));
  *ahead = 400;
  EXPECT_FALSE(nudgeHead()) << "stuck: no automatic nudge any more";
  EXPECT_EQ(Typed().size(), 3u);

  auto manual = Call("sessions.nudge", {{"bot", "beta"}, {"message_id", id}}, Owner());
  ASSERT_TRUE(manual.OK) << manual.Error->Message;
  EXPECT_EQ(Typed().size(), 4u);
  EXPECT_TRUE(Stored(s.SessionID).AutomaticNudges.empty());
  ASSERT_TRUE(nudgeHead()) << "the schedule starts again";
  EXPECT_EQ(automatic().AttemptCount, 1);
}

// After a restart a nudge an earlier daemon typed (its success recorded
// before this daemon started) holds the message back only for a short
// grace after the start, or until its own next eligible time when that is
// sooner, never for good: that daemon may have gone down before the
// agent's answer reached it, and an agent that tries its receive again
// comes back within the grace. Then the queue head is nudged again and the
// attempt cap counts from this daemon's nudge on, so a count carried far
// past the cap does not leave the message stuck after one nudge here.
TEST_F(NudgePipelineTest, AnEarlierDaemonsNudgeHoldsBackForTheGraceAndTheCapCountsThisDaemonsNudges) {
  // The daemon's clock is moved by the test: offset nanoseconds from now.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  now_ = [offset] { return base::Now() + std::chrono::nanoseconds(offset->load()); };
  SessionRecord s = StartAndLaunch();
  InsertCloud();
  ASSERT_TRUE(NudgeHead(s.SessionID));
  ASSERT_FALSE(NudgeHead(s.SessionID));
  const base::TimePoint started = daemon_->startedAt();
  auto at = [&](std::chrono::milliseconds since) {
    *offset = std::chrono::duration_cast<std::chrono::nanoseconds>(started + since - base::Now()).count();
  };
  const std::string earlier = BusTime(started - std::chrono::minutes(1));
  struct Case {
    const char* left;  // how the earlier daemon left the message
    int64_t count;
    std::chrono::milliseconds due;  // its next eligible time after this daemon's start (stuck: none)
    std::chrono::milliseconds nudgedAt;
  } cases[] = {{"held back for 30 s", 1, std::chrono::seconds(25), kRestartAnnounceGrace},
               {"held back for 60 s", 2, std::chrono::seconds(55), kRestartAnnounceGrace},
               {"due within the grace", 1, std::chrono::seconds(2), std::chrono::seconds(2)},
               {"stuck at the cap", 3, std::chrono::milliseconds(-1), kRestartAnnounceGrace},
               {"stuck far past the cap", 9, std::chrono::milliseconds(-1), kRestartAnnounceGrace}};
  size_t typed = Typed().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    SessionRecord r = Stored(s.SessionID);
    ASSERT_EQ(r.AutomaticNudges.size(), 1u);
    LastNudgeRecord& n = r.AutomaticNudges.begin()->second;
    n.AttemptedAt = n.SucceededAt = earlier;
    n.AttemptCount = c.count;
    n.Stuck = c.due < std::chrono::milliseconds::zero();
    n.FailureReason = n.Stuck ? std::string(kAutomaticNudgeAttemptCapReason) : "";
    n.NextEligibleAt.reset();
    if (!n.Stuck) n.NextEligibleAt = BusTime(started + c.due);
    r.LastNudge = n;
    ASSERT_FALSE(WriteSessionRecord(paths_, r));

    at(c.nudgedAt - std::chrono::milliseconds(500));
    EXPECT_FALSE(NudgeHead(s.SessionID)) << "held back until " << c.nudgedAt.count() << " ms after the start";
    EXPECT_EQ(Typed().size(), typed);
    at(c.nudgedAt + std::chrono::milliseconds(10));
    ASSERT_TRUE(NudgeHead(s.SessionID));
    EXPECT_EQ(Typed().size(), ++typed);
    const LastNudgeRecord after = Automatic(s.SessionID);
    EXPECT_EQ(after.AttemptCount, 1) << "this daemon's first";
    EXPECT_FALSE(after.Stuck);
    EXPECT_TRUE(after.NextEligibleAt);
    EXPECT_FALSE(NudgeHead(s.SessionID)) << "held back by this daemon's own nudge";
    EXPECT_EQ(Typed().size(), typed);
  }
}

}  // namespace
}  // namespace pellmorbus::testing
