// Principal-bound sessions in a real daemon against a scripted Docker host
// and fake binding hooks: isolation, retirement of retired and superseded
// bindings, the start-up and reload sweeps, the retry task and the refresh.
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/timings.h"

namespace pellmorbus::testing {
namespace {

// The binding registry as the hooks report it.
struct FakeBindings {
  // Guards both members below, because the hooks read them from whichever daemon thread asks while
  // the test thread changes them.
  std::mutex mu;
  std::map<std::string, PrincipalSyncBindingAnswer> byHandle;  // none: not a registered agent
  // The claim state; empty: "current" with the same claim.
  std::function<PrincipalSessionClaimStateAnswer(const PrincipalBindingClaim&)> state;

  // A second call for the same handle replaces the first answer, which lets a test walk one
  // profile through several binding states while the daemon runs.
  void Bind(const std::string& handle, PrincipalSyncBindingAnswer answer) {
    std::lock_guard l(mu);
    byHandle[handle] = std::move(answer);
  }
  // The new function answers for every claim from the next question on, so a function meant for
  // one principal has to tell the claims apart itself.
  void SetState(std::function<PrincipalSessionClaimStateAnswer(const PrincipalBindingClaim&)> fn) {
    std::lock_guard l(mu);
    state = std::move(fn);
  }
};

class PrincipalSessionsTest : public ManagerDaemonTest {
 protected:
  // Prepares the host and the hooks but does not start the daemon. Each test calls StartManaged
  // itself, so it can first write agents, bindings or records that the daemon must find when it
  // comes up. One scripted controller serves as both the tmux and the Docker host, so
  // CallsStartingWith sees the kills, leases and supersedes of both kinds in a single call log.
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    host_ = std::make_shared<ScriptedSessionController>();
    tmux_ = host_;
    dockerHost_ = host_;
    // The hooks hold their own shared reference to the bindings rather than a pointer to the
    // fixture, so the data they read lives as long as the hooks do.
    configure_ = [b = bindings_](DaemonOptions& o) {
      o.PrincipalSyncBinding = [b](const std::string& handle, const std::optional<AgentProfile>&) {
        std::lock_guard l(b->mu);
        auto it = b->byHandle.find(handle);
        // A handle without an entry gets the default answer: no claim, not bound and no error.
        // This is the one kind of answer for which the isolation test expects false.
        return it == b->byHandle.end() ? PrincipalSyncBindingAnswer{} : it->second;
      };
      o.PrincipalSessionClaimState = [b](const PrincipalBindingClaim& claim) {
        // The function is copied out under the lock and called after the lock is given up. The
        // mutex is not recursive, so a scripted answer that itself called SetState or Bind would
        // otherwise block on it.
        std::function<PrincipalSessionClaimStateAnswer(const PrincipalBindingClaim&)> fn;
        {
          std::lock_guard l(b->mu);
          fn = b->state;
        }
        // Without a scripted function each claim reads as current with itself, so tests that are
        // not about the claim state need no setup for it.
        return fn ? fn(claim) : PrincipalSessionClaimStateAnswer{"current", claim, {}};
      };
    };
  }

  // The cast reaches the methods that only the daemon's implementation has, such as the sweeps,
  // the retry task and its settings, which the PrincipalSessions interface does not declare.
  DaemonPrincipalSessions& Principals() {
    auto* p = dynamic_cast<DaemonPrincipalSessions*>(&manager_->principals());
    EXPECT_NE(p, nullptr);
    return *p;
  }
  // Stores a message and claims it under the record's session id and generation. The returned
  // message id is what a retirement of that record is expected to list as released.
  std::string LocalClaimedBy(const SessionRecord& r) {
    const std::string id = StoreLocal();
    Claim(id, r.SessionID, r.Generation);
    return id;
  }

  std::shared_ptr<FakeBindings> bindings_ = std::make_shared<FakeBindings>();
  // The binding most tests start from. A copy with ConfigGeneration set to 2 plays its
  // replacement: the same principal, but a different claim.
  PrincipalBindingClaim claim_{"prn_1", std::string(kFixtureOrigin), "cred_1", "dmn_1", 1};
};

TEST_F(PrincipalSessionsTest, IsolationFollowsTheBindingHook) {
  // The third agent is added to the fixture's two before the start. Its bot id matters as much as
  // its handle, since the record checked further down names another profile and is tied to gamma
  // by "bot_gamma" alone.
  FixtureAgent gamma{.handle = "acme.gamma", .bot_name = "gamma", .bot_id = "bot_gamma", .managed_session = true};
  ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_, gamma}));
  StartManaged();
  auto& p = Principals();
  EXPECT_FALSE(p.profileRequiresPrincipalIsolation("acme.beta"));

  struct Case {
    // Read as claim, bound, error. An answer with an error isolates although bound is false, so a
    // registry that cannot be read does not let a host session through.
    PrincipalSyncBindingAnswer answer;
    bool isolated;
  };
  const std::vector<Case> cases = {
      {{claim_, true, {}}, true},
      {{std::nullopt, true, {}}, true},  // bound while its claim is transitioning
      {{std::nullopt, false, base::Error::New("principal binding classification is unavailable")}, true},
      {{}, false},
  };
  // The same handle is bound anew in each round, and the last round has to turn from true back to
  // false, so an answer remembered from an earlier round would fail here.
  for (const auto& c : cases) {
    bindings_->Bind("acme.gamma", c.answer);
    EXPECT_EQ(p.profileRequiresPrincipalIsolation("acme.gamma"), c.isolated);
    // A record of another profile of the same bot counts through the
    // registry's bot id.
    SessionRecord r;
    r.Profile = "acme.other";
    r.BotID = "bot_gamma";
    EXPECT_EQ(p.sessionRecordRequiresPrincipalIsolation(r), c.isolated);
  }
}

TEST_F(PrincipalSessionsTest, ABoundProfileLaunchesOnDockerInCreationOrder) {
  bindings_->Bind("acme.beta", {claim_, true, {}});
  StartManaged();
  host_->ScriptCommands({"claude"});
  // No ready marker shows on the scripted host; the blind Enters follow.
  sessionManagerTimings().readyMarkerWait = std::chrono::milliseconds(1);
  sessionManagerTimings().blindEnterPause = std::chrono::milliseconds(1);
  // A tmux session of the bot gives way to the isolated one.
  SessionRecord old = WriteSession("sess_tttttttttttttttttttt", "2031-01-01T00:00:00Z");
  // Lists the old session as running on the host, so that retiring it has something to kill. Both
  // starts below run against it, yet exactly one kill is expected: the first start already leaves
  // its record stale.
  host_->SetSessions({old.SessionName});

  for (uint64_t want : {1u, 2u}) {
    auto r = Call("sessions.start", {{"bot", "beta"}}, Owner());
    ASSERT_TRUE(r.OK) << r.Error->Message;
    auto s = ResultOf(r)["session"];
    EXPECT_EQ(s["host"], "docker");
    // The first start gets 1 and the second 2, although the first session is dead by then: an
    // ended session's number is not handed out again.
    EXPECT_EQ(s["creation_sequence"], want);
    EXPECT_EQ(s["sync_binding"]["principal_id"], "prn_1");
    EXPECT_EQ(s["working_dir"], "/docs");
    // The next start needs this one ended.
    SessionRecord ended = Stored(s["session_id"]);
    ended.State = "dead";
    ASSERT_FALSE(WriteSessionRecord(paths_, ended));
  }
  EXPECT_EQ(Stored(old.SessionID).State, "stale");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "principal_binding_requires_isolation");
  EXPECT_EQ(CallsStartingWith("kill " + old.SessionName).size(), 1u);
  // Compares counts instead of fixing them: however many leases the two launches took, as many
  // were given back.
  EXPECT_EQ(CallsStartingWith("lease").size(), CallsStartingWith("release").size());
}

TEST_F(PrincipalSessionsTest, SessionsRetireFencesTheBindingsRecords) {
  StartManaged();
  SessionRecord alive = Docker("sess_aaaaaaaaaaaaaaaaaaaa", 2, "alive", claim_);
  // A dead record of the same key keeps its state, but a message it still holds is released like
  // that of the alive one. The result therefore has to name both m1 and m2.
  SessionRecord dead = Docker("sess_bbbbbbbbbbbbbbbbbbbb", 1, "dead", claim_);
  PrincipalBindingClaim other{"prn_2", std::string(kFixtureOrigin), "cred_2", "dmn_1", 1};
  SessionRecord unrelated = Docker("sess_cccccccccccccccccccc", 3, "alive", other);
  const std::string m1 = LocalClaimedBy(alive), m2 = LocalClaimedBy(dead);

  auto r = Call("principal.sessions-retire", {{"key", claim_.stableKey()}}, Owner());
  ASSERT_TRUE(r.OK) << r.Error->Message;
  EXPECT_EQ(ResultOf(r)["retired"], true);
  auto released = ResultOf(r)["released_messages"].get<std::vector<std::string>>();
  // The order of the released ids is not part of what is tested, so both lists are sorted before
  // they are compared.
  std::sort(released.begin(), released.end());
  std::vector<std::string> want{m1, m2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(released, want);
  EXPECT_EQ(Stored(alive.SessionID).State, "stale");
  // A stale record with this flag set counts as awaiting its refresh, as the proxy refresh test
  // shows. A retired binding must not come back that way, so the flag has to be off.
  EXPECT_EQ(Stored(alive.SessionID).RefreshRetryPending, false);
  EXPECT_EQ(Stored(dead.SessionID).State, "dead");
  EXPECT_EQ(Stored(unrelated.SessionID).State, "alive");
  EXPECT_EQ(Message(m1).delivery.state, "unclaimed");

  // A key of no record retires nothing; a malformed one is refused.
  auto none = Call("principal.sessions-retire", {{"key", std::string(24, 'a')}}, Owner());
  ASSERT_TRUE(none.OK) << none.Error->Message;
  EXPECT_TRUE(ResultOf(none)["released_messages"].empty());
  auto upper = Call("principal.sessions-retire", {{"key", std::string(24, 'A')}}, Owner());
  ASSERT_FALSE(upper.OK);
  EXPECT_EQ(upper.Error->Code, "VALIDATION_ERROR");
  // A method ending in Locked expects the caller to hold this lock. It is taken after the last
  // Call because it stays held to the end of the test, and an operation that needs it would wait.
  // The direct call shows that the method checks the key itself and does not leave that to the
  // operation in front of it.
  std::lock_guard session(daemon_->sessionMu());
  auto bad = Principals().retirePrincipalSessionRecordsLocked("ABC", "principal_binding_retired");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message, "invalid principal session key");
}

// Records of an older claim of the principal are fenced under the lease;
// the old runtime is cleaned up first only when no session of the current
// claim runs it already.
TEST_F(PrincipalSessionsTest, SupersededRecordsRetireUnderTheLease) {
  StartManaged();
  PrincipalBindingClaim current = claim_;
  current.ConfigGeneration = 2;
  // Both rounds reuse the same three session ids, so the second writes its records over those the
  // first one changed.
  for (bool currentAlive : {true, false}) {
    SCOPED_TRACE(currentAlive);
    SessionRecord old = Docker("sess_aaaaaaaaaaaaaaaaaaaa", 1, "alive", claim_);
    // Already stale with no refresh pending, so its state has nothing left to change. It must
    // still be reported among the retired sessions, and the message it holds must still be
    // released.
    SessionRecord settled = Docker("sess_bbbbbbbbbbbbbbbbbbbb", 2, "stale", claim_);
    settled.RefreshRetryPending = false;
    ASSERT_FALSE(WriteSessionRecord(paths_, settled));
    SessionRecord now = Docker("sess_cccccccccccccccccccc", 3, currentAlive ? "alive" : "dead", current);
    const std::string m1 = LocalClaimedBy(old), m2 = LocalClaimedBy(settled);
    // The call log keeps growing across rounds, so the supersede calls are counted as a difference
    // from this point: 0 while the current claim has an alive session, 1 when that session is
    // dead.
    const size_t supersedes = CallsStartingWith("supersede").size();

    SocketResult<PrincipalSessions::Retired> retired;
    {
      // The block limits the session lock to the one call, and the result is declared outside it
      // so that the checks can run with the lock free.
      std::lock_guard session(daemon_->sessionMu());
      retired = Principals().retireSupersededPrincipalSessionRecordsLocked(current);
    }
    ASSERT_TRUE(retired) << retired.error().Message;
    EXPECT_EQ(retired->sessionIDs, (std::set<std::string>{old.SessionID, settled.SessionID}));
    EXPECT_EQ(retired->released.size(), 2u);
    EXPECT_EQ(Stored(old.SessionID).State, "stale");
    EXPECT_EQ(Stored(old.SessionID).RefreshRetryPending, false);
    EXPECT_EQ(Stored(now.SessionID).State, currentAlive ? "alive" : "dead");
    EXPECT_EQ(CallsStartingWith("supersede").size() - supersedes, currentAlive ? 0u : 1u);
    EXPECT_EQ(CallsStartingWith("lease").size(), CallsStartingWith("release").size());
    (void)m1;
    (void)m2;
  }

  // The registry moved on while the lease was awaited.
  struct Case {
    PrincipalSessionClaimStateAnswer answer;
    std::string message;
  };
  // Differs from the current claim in its principal id, prn_9 instead of prn_1. A replacement must
  // belong to the same principal, so this one is turned down with a message of its own.
  PrincipalBindingClaim foreign{"prn_9", std::string(kFixtureOrigin), "cred_1", "dmn_1", 1};
  const std::vector<Case> cases = {
      {{"retired", std::nullopt, {}}, "principal binding changed while waiting for retirement lease"},
      {{"", std::nullopt, base::Error::New("registry unreadable")},
       "principal binding changed while waiting for retirement lease"},
      {{"superseded", foreign, {}}, "superseded principal binding has no valid replacement"},
  };
  for (const auto& c : cases) {
    bindings_->SetState([&](const PrincipalBindingClaim&) { return c.answer; });
    std::lock_guard session(daemon_->sessionMu());
    auto failed = Principals().retireSupersededPrincipalSessionRecordsLocked(current);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Code, "UPSTREAM_ERROR");
    EXPECT_EQ(failed.error().Message, c.message);
    EXPECT_TRUE(failed.error().Retryable);
  }
  // The three failures above happen after a lease was asked for, so this also covers the error
  // paths: a lease left behind on any of them would make the counts differ.
  EXPECT_EQ(CallsStartingWith("lease").size(), CallsStartingWith("release").size());
}

// Before a bound Docker record is stopped or reported, its binding's state
// is asked: a current one lets the operation go on, a retired or
// superseding one retires the record instead (reported in its retired
// state, its claims released), and a hook that cannot answer changes
// nothing.
TEST_F(PrincipalSessionsTest, StopAndStatusCheckABoundRecordAgainstItsBinding) {
  StartManaged();
  host_->ScriptCommands({"claude"});
  // One answer of the hook and what the operation should make of it. The members left out in the
  // list below mean no replacement, no hook error and a request that is served.
  struct Case {
    std::string status;  // the hook's answer for the record's claim
    bool replacement = false;
    base::Error err;
    std::string wantError;  // empty: served
  };
  const std::vector<Case> cases = {
      {"current"},
      {"retired"},
      {"superseded", true},
      {"", false, base::Error::New("registry unreadable"), "principal session binding is unavailable or transitioning"},
      {"transitioning", false, {}, "principal session binding is unavailable or transitioning"},
      {"superseded", false, {}, "superseded principal session has no replacement binding"},
      {"paused", false, {}, "principal session binding state is invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const std::string op : {"sessions.stop", "sessions.status"}) {
      SCOPED_TRACE(op + " " + c.status + (c.replacement ? " with replacement" : ""));
      // Each round has a principal of its own, so a retirement reaches only
      // its own records.
      ++n;
      PrincipalBindingClaim claim{"prn_r" + std::to_string(n), std::string(kFixtureOrigin), "cred_1", "dmn_1", 1};
      PrincipalBindingClaim replacement = claim;
      replacement.ConfigGeneration = 2;
      // Eighteen letters and two that encode n make the twenty after "sess_". The seven cases with
      // two operations each give n from 1 to 14, so the endings run from "ab" to "ao" and no id
      // repeats.
      const std::string id = "sess_" + std::string(18, 'r') + char('a' + n / 26) + char('a' + n % 26);
      SessionRecord r = Docker(id, 1, "alive", claim);
      host_->SetSessions({r.SessionName});
      const std::string held = LocalClaimedBy(r);
      // Captures by copy, the case included, because the function stays installed after this
      // round's variables are gone.
      bindings_->SetState([=](const PrincipalBindingClaim& asked) -> PrincipalSessionClaimStateAnswer {
        // The replacement has to read as current itself. Retiring superseded records asks about
        // the claim they give way to, and any other answer ends in the "changed while waiting"
        // error of the test above.
        if (asked == replacement) return {"current", asked, {}};
        if (c.err) return {"", std::nullopt, c.err};
        return {c.status, c.replacement ? std::optional(replacement) : std::nullopt, {}};
      });
      const size_t kills = CallsStartingWith("kill").size();

      auto answer = Call(op, {{"session_id", id}}, Owner());
      if (!c.wantError.empty()) {
        ASSERT_FALSE(answer.OK);
        EXPECT_EQ(answer.Error->Code, "UPSTREAM_ERROR");
        EXPECT_EQ(answer.Error->Message, c.wantError);
        EXPECT_TRUE(answer.Error->Retryable);
        // A refused operation must leave no trace: the record stays alive and its message claimed,
        // so the caller can retry once the registry answers again.
        EXPECT_EQ(Stored(id).State, "alive");
        EXPECT_EQ(Message(held).delivery.state, "claimed");
        continue;
      }
      ASSERT_TRUE(answer.OK) << answer.Error->Message;
      const nlohmann::json out = ResultOf(answer);
      const bool stop = op == "sessions.stop";
      const bool retires = c.status != "current";
      // The retirement wins over the operation: a stop of a retired record ends in "stale", not
      // "dead". With a current binding a stop gives "dead" and a status leaves "alive".
      const std::string want = retires ? "stale" : stop ? "dead" : "alive";
      // The two operations answer in different shapes: a stop reports one state at the top level,
      // a status a list of sessions, here with the single one asked for.
      EXPECT_EQ(stop ? out["state"] : out["sessions"][0]["state"], want) << out.dump();
      EXPECT_EQ(Stored(id).State, want);
      if (stop) {
        EXPECT_EQ(out["released_messages"], nlohmann::json::array({held}));
      }
      EXPECT_EQ(Message(held).delivery.state, retires || stop ? "unclaimed" : "claimed");
      // A retired record's runtime is left to the retirement; only an
      // ordinary stop kills it.
      EXPECT_EQ(CallsStartingWith("kill").size() - kills, !retires && stop ? 1u : 0u);
      if (retires) {
        EXPECT_EQ(Stored(id).RefreshRetryPending, false);
      }
    }
  }
  EXPECT_EQ(CallsStartingWith("lease").size(), CallsStartingWith("release").size());
}

TEST_F(PrincipalSessionsTest, TheStartupSweepRetiresWhatTheRegistryNoLongerHolds) {
  PrincipalBindingClaim retiredClaim{"prn_2", std::string(kFixtureOrigin), "cred_2", "dmn_1", 1};
  PrincipalBindingClaim moving{"prn_3", std::string(kFixtureOrigin), "cred_3", "dmn_1", 1};
  PrincipalBindingClaim replacement = claim_;
  replacement.ConfigGeneration = 2;
  // The daemon is not up: records are written as it will find them.
  auto record = [&](const std::string& id, const PrincipalBindingClaim& c) {
    auto s = WriteFixtureSession(paths_, beta_, id, "gen_0123456789abcdef");
    EXPECT_TRUE(s);
    SessionRecord r = s->record;
    r.Host = "docker";
    r.SessionName = "pellmor-beta-" + id.substr(id.size() - 12);
    r.SyncBinding = c;
    EXPECT_FALSE(WriteSessionRecord(paths_, r));
    return r;
  };
  SessionRecord superseded = record("sess_aaaaaaaaaaaaaaaaaaaa", claim_);
  SessionRecord retired = record("sess_bbbbbbbbbbbbbbbbbbbb", retiredClaim);
  SessionRecord transitioning = record("sess_cccccccccccccccccccc", moving);
  // prn_2 reads "retired" when classified, and again under its lease.
  bindings_->SetState([&](const PrincipalBindingClaim& c) -> PrincipalSessionClaimStateAnswer {
    // For prn_1 the answer depends on the claim asked about: generation 1 is superseded by
    // generation 2, and generation 2 is current, which the retirement needs to hear before it
    // fences the older record.
    if (c.PrincipalID == "prn_1") return c == replacement ? PrincipalSessionClaimStateAnswer{"current", c, {}}
                                                           : PrincipalSessionClaimStateAnswer{"superseded", replacement, {}};
    if (c.PrincipalID == "prn_2") return {"retired", std::nullopt, {}};
    return {"transitioning", std::nullopt, {}};
  });
  // The sweep runs as part of the start, so the records and the scripted state have to be in place
  // before this line. The transitioning binding is left as it is and does not keep the daemon from
  // coming up.
  StartManaged();
  EXPECT_EQ(Stored(superseded.SessionID).State, "stale");
  EXPECT_EQ(Stored(retired.SessionID).State, "stale");
  EXPECT_EQ(Stored(transitioning.SessionID).State, "alive");

  // Retired when classified, current once the lease is held: nothing.
  SessionRecord back = Docker("sess_dddddddddddddddddddd", 4, "alive", retiredClaim);
  int calls = 0;
  bindings_->SetState([&](const PrincipalBindingClaim& c) -> PrincipalSessionClaimStateAnswer {
    // The counter is shared by all claims, so just the first question of the sweep is answered
    // "retired" and every later one "current".
    return ++calls == 1 ? PrincipalSessionClaimStateAnswer{"retired", std::nullopt, {}}
                        : PrincipalSessionClaimStateAnswer{"current", c, {}};
  });
  // The sweep takes the session lock itself, so unlike the Locked methods it is called here
  // without it. A false value means that no error came back.
  EXPECT_FALSE(Principals().retireSupersededPrincipalSessions(base::Background()));
  EXPECT_EQ(Stored(back.SessionID).State, "alive");

  // A superseded answer without a replacement fails the sweep.
  bindings_->SetState([](const PrincipalBindingClaim&) {
    return PrincipalSessionClaimStateAnswer{"superseded", std::nullopt, {}};
  });
  base::Error err = Principals().retireSupersededPrincipalSessions(base::Background());
  EXPECT_EQ(err.Message(), "superseded principal session has no valid replacement binding");
}

// A profile whose binding hook fails must run isolated: the reload stops
// its tmux session, and goes on past unreadable records, counting them.
TEST_F(PrincipalSessionsTest, TheReloadSweepStopsHostSessionsOfIsolatedProfiles) {
  StartManaged();
  SessionRecord tmux = WriteSession("sess_tttttttttttttttttttt", "2031-01-01T00:00:00Z");
  host_->SetSessions({tmux.SessionName});
  const std::string held = LocalClaimedBy(tmux);
  // Two files that are not JSON. The sweep cannot tell whose sessions they describe, so it reports
  // their number, the 2 in the message below, and still retires the session it can read.
  for (const char* id : {"sess_xxxxxxxxxxxxxxxxxxx1", "sess_xxxxxxxxxxxxxxxxxxx2"}) {
    std::ofstream(paths_.Sessions + "/" + id + ".json") << "{not json";
  }
  // Set before the reload, whose failure leads to a retry, because the task works with this
  // interval. An hour keeps a further pass from running during the checks.
  Principals().setRetryInterval(std::chrono::hours(1));  // the shutdown ends the retry's wait
  bindings_->Bind("acme.beta", {std::nullopt, false, base::Error::New("principal binding transition is pending")});

  auto r = Call("reload-profiles", nlohmann::json::object(), Owner());
  // The reload as a whole succeeds. A failed retirement shows up as an entry in its errors list,
  // which is searched by code because other entries may stand beside it.
  ASSERT_TRUE(r.OK) << r.Error->Message;
  bool reported = false;
  const nlohmann::json result = ResultOf(r);
  for (const auto& e : result["errors"]) {
    if (e["code"] == "RETIRE_PRINCIPAL_HOST_SESSION_FAILED") {
      reported = true;
      EXPECT_EQ(e["message"], "cannot verify principal retirement for 2 malformed session record(s)");
    }
  }
  EXPECT_TRUE(reported) << result.dump();
  EXPECT_EQ(Stored(tmux.SessionID).State, "stale");
  EXPECT_EQ(CallsStartingWith("kill " + tmux.SessionName).size(), 1u);
  auto stale = log_.WithMsg("session.stale");
  ASSERT_FALSE(stale.empty());
  EXPECT_EQ(stale.at(0)["data"]["reason"], "profile_reload_requires_principal_isolation");
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
}

TEST_F(PrincipalSessionsTest, RetryRequestsDuringAPassMakeOneMorePass) {
  StartManaged();
  auto& p = Principals();
  // The task opens inPass once it is inside its first pass, and the test opens letGo to let it
  // finish. This makes the overlap certain without relying on sleeps.
  Gate inPass, letGo;
  std::atomic<int> passes = 0;
  // Runs once in each pass, ahead of the host sessions' retirement, so counting its calls counts
  // the passes. It returns success, so no failure here asks for another pass.
  p.setTransientRetirement([&](const base::Context&) {
    if (++passes == 1) {
      inPass.Open();
      EXPECT_TRUE(letGo.Wait());
    }
    return base::Error();
  });
  p.schedulePrincipalHostRetirementRetry();
  ASSERT_TRUE(inPass.Wait());
  // These have to come before letGo opens, while the task is still active. They set one pending
  // request rather than a queue, so three of them add a single pass: 1 + 1 = 2.
  for (int i = 0; i < 3; ++i) p.schedulePrincipalHostRetirementRetry();
  letGo.Open();
  // Returns when the task has ended, so the count read next is final and the locals captured by
  // reference are no longer in use.
  p.waitPrincipalRetirementRetry();
  EXPECT_EQ(passes.load(), 2);

  // Idle again: the next request starts a new task.
  p.schedulePrincipalHostRetirementRetry();
  p.waitPrincipalRetirementRetry();
  EXPECT_EQ(passes.load(), 3);
}

TEST_F(PrincipalSessionsTest, ProxyRefreshAnswersByTheNewestRecord) {
  StartManaged();
  const std::string key = claim_.stableKey();
  auto refresh = [&] { return Call("principal.proxy-refresh", {{"key", key}}, Owner()); };
  auto notFound = refresh();
  ASSERT_FALSE(notFound.OK);
  EXPECT_EQ(notFound.Error->Code, "NOT_FOUND");
  EXPECT_EQ(notFound.Error->Message, "principal session to refresh was not found");

  SessionRecord older = Docker("sess_aaaaaaaaaaaaaaaaaaaa", 1, "alive", claim_);
  // The record numbered 2 decides, even though the older one is alive: an explicit stop of the
  // newest session is respected, and the refusal is not retryable because asking again would not
  // change it.
  SessionRecord newest = Docker("sess_bbbbbbbbbbbbbbbbbbbb", 2, "dead", claim_);
  auto stopped = refresh();
  ASSERT_FALSE(stopped.OK);
  EXPECT_EQ(stopped.Error->Code, "NOT_FOUND");
  EXPECT_EQ(stopped.Error->Message, "principal session to refresh was explicitly stopped");
  EXPECT_FALSE(stopped.Error->Retryable);

  // Awaiting its refresh while its container still runs.
  newest.State = "stale";
  newest.RefreshRetryPending = true;
  ASSERT_FALSE(WriteSessionRecord(paths_, newest));
  // Listing the session makes the host report its container as still running. The refresh then
  // refuses for now, and as that can pass, the error is retryable.
  host_->SetSessions({newest.SessionName});
  auto incomplete = refresh();
  ASSERT_FALSE(incomplete.OK);
  EXPECT_EQ(incomplete.Error->Message, "stale principal session cleanup is incomplete");
  EXPECT_TRUE(incomplete.Error->Retryable);

  // A running current session needs nothing.
  newest.State = "alive";
  ASSERT_FALSE(WriteSessionRecord(paths_, newest));
  auto running = refresh();
  ASSERT_TRUE(running.OK) << running.Error->Message;
  EXPECT_EQ(ResultOf(running)["refreshed"], true);
  EXPECT_EQ(Stored(older.SessionID).State, "alive");
}

TEST(PrincipalContainerWorkingDir, KeepsCleanPathsUnderDocs) {
  // The base class has no pure virtual methods, so its default path mapping can be tested without
  // a daemon.
  PrincipalSessions p;
  struct Case {
    std::string in, out;  // out empty: refused
  };
  // "/docsx" shares the first letters but is not under "/docs", so it maps to "/docs" like any
  // outside path. A trailing slash, a ".." step or a line break under "/docs" is refused rather
  // than tidied up, even where the tidied path would still lie inside, as "/docs/b" would.
  const std::vector<Case> cases = {
      {"/docs", "/docs"},
      {"/docs/team/notes", "/docs/team/notes"},
      {"/home/me/ferlins", "/docs"},
      {"relative", "/docs"},
      {"/docsx", "/docs"},
      {"/docs/", ""},
      {"/docs/a/../b", ""},
      {"/docs/a\nb", ""},
  };
  for (const auto& c : cases) {
    auto got = p.principalContainerWorkingDir(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "invalid projected principal working directory");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

}  // namespace
}  // namespace pellmorbus::testing
