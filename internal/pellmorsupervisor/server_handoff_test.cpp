/*
 * Checks how open handoffs get settled, at load and by the timer, against a real Server with fake
 * daemons and runtimes. The tests send requests through the fixture, let a short lease run out and
 * then read the server's maps under its mutex. Handoffs are aged by overriding Now, and AttemptLog
 * records what each timer attempt did, so a test can check the time and error of an attempt as
 * well as the final state. Since the timer works on another thread, results are awaited with
 * WaitUntil, and a server is destroyed before a new one loads the same files.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/server_test_fixture.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::WaitUntil;

// Gives the tests a lease short enough to run out while they wait, a readiness check that asks the
// daemon itself, and views of the server's state that take its mutex.
class SupervisorHandoff : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    srv_->HandoffLease = std::chrono::seconds(2);
    srv_->ReadinessCheck = daemonHealthMatches;
  }
  // An empty transaction with the operation changed to "register" also serves to set up a home
  // that exists before its handoff.
  Request Prepare(const std::string& tx, bool restorable) {
    Request r = ForHome("prepare");
    r.Version = "1.2.3";
    r.Source = Fake("1.2.3");
    r.Transaction = tx;
    r.LegacyRestorable = restorable;
    return r;
  }
  // The home's entry as the server holds it (empty when it has none).
  HomeState Stored() {
    std::lock_guard lock(srv_->mu);
    auto it = srv_->homes.find(home_);
    return it == srv_->homes.end() ? HomeState{} : it->second;
  }
  bool Registered() {
    std::lock_guard lock(srv_->mu);
    return srv_->homes.count(home_) > 0;
  }
  // The home's daemon comes up, and under a context that is still live (not
  // one that ended with the timer task that started it).
  bool DaemonStaysUp() {
    bool up = WaitUntil([&] {
      pid_t pid = 0;
      {
        std::lock_guard lock(srv_->mu);
        auto c = srv_->children.find(home_);
        // No child, a child without a parent context and a stopping child all mean "not yet", so
        // the wait goes on.
        if (c == srv_->children.end() || !c->second->parent || c->second->stopping) return false;
        pid = c->second->pid;
      }
      // Asked with mu released, so the server can go on working during the health check.
      return daemonHealthMatches(home_, "", pid);
    });
    if (!up) return false;
    // A healthy answer shows only that the daemon was up once. This second look fails if the
    // context it was started under has ended or a stop has begun.
    std::lock_guard lock(srv_->mu);
    auto c = srv_->children.find(home_);
    return c != srv_->children.end() && c->second->parent && !c->second->parent->Done() && !c->second->stopping;
  }
};

TEST_F(SupervisorHandoff, SettledAtLoad) {
  // An existing home prepared longer ago than the lease: restored at load.
  Request reg = Prepare("", false);
  reg.Op = "register";
  ASSERT_TRUE(Handle(reg).OK);
  Response prepared = Handle(Prepare("tx-1", false));
  ASSERT_TRUE(prepared.OK) << prepared.Error;
  uint64_t generation = prepared.State->Generation;
  // The first server goes away before its own lease of two seconds can run out, so the settling is
  // left to the load below.
  srv_.reset();
  // Ten minutes ahead is far beyond the lease, so the load finds the handoff expired without a
  // real wait.
  base::ScopedOverride later(Now, [] { return std::chrono::system_clock::now() + std::chrono::minutes(10); });
  srv_ = std::make_unique<Server>();
  srv_->paths = *ResolvePaths(P("root"));
  srv_->HandoffLease = std::chrono::seconds(2);
  ASSERT_FALSE(srv_->load());
  HomeState s = Stored();
  EXPECT_EQ(s.LastOutcome, "handoff_recovered");
  // Exactly one step above the prepared state, since the restore counts from the live generation
  // and not from the snapshot's.
  EXPECT_EQ(s.Generation, generation + 1);
  EXPECT_TRUE(s.HandoffID.empty());
  // Comes from the snapshot, which holds the registration made before the handoff.
  EXPECT_EQ(s.Desired, "running");
  EXPECT_FALSE(Exists("homes/h1/runtime/generation.json.handoff"));

  // A stale snapshot beside a state without a handoff is deleted; a handoff
  // without its snapshot isolates the home.
  Put("homes/h1/runtime/generation.json.handoff", "stale");
  Server again;
  again.paths = srv_->paths;
  ASSERT_FALSE(again.load());
  EXPECT_FALSE(Exists("homes/h1/runtime/generation.json.handoff"));
  HomeState open = s;
  // Only the state file gets an open handoff. Reading the snapshot then fails, which is the error
  // expected in the outcome below.
  open.HandoffID = "tx-2";
  open.HandoffStartedAt = StateTime::FromTimePoint(std::chrono::system_clock::now());
  ASSERT_FALSE(WriteHomeState(GenerationPath(home_), open));
  Server isolated;
  isolated.paths = srv_->paths;
  ASSERT_FALSE(isolated.load());
  EXPECT_EQ(isolated.homes[home_].LastOutcome.rfind("state_isolated: recover interrupted handoff: ", 0), 0u)
      << isolated.homes[home_].LastOutcome;
  // An isolated home must not be run, although the state on disk still says running.
  EXPECT_EQ(isolated.homes[home_].Desired, "stopped");
}

TEST_F(SupervisorHandoff, TimerSettlesNewHomes) {
  // New and not restorable: start, then commit.
  ASSERT_TRUE(Handle(Prepare("tx-a", false)).OK);
  // Waits for both conditions, because the timer sends "start" and "commit" one after the other
  // and the first alone leaves the id in place.
  ASSERT_TRUE(WaitUntil([&] { return Stored().HandoffID.empty() && Stored().Desired == "running"; }));
  EXPECT_TRUE(Registered());
  EXPECT_TRUE(DaemonStaysUp());

  // New and restorable: the restorer runs (and keeps failing at first), then
  // the home leaves the registry.
  std::string home2 = P("homes/h2");
  std::atomic<int> attempts{0};
  srv_->LegacyRestorer = [&](const base::Context&, const std::string& h, const std::string& exe) {
    EXPECT_EQ(h, home2);
    EXPECT_EQ(exe, srv_->paths.Bin);
    // Attempts 1 and 2 fail and the third succeeds. With a pause of one second after each failure,
    // the home leaves about two seconds after the first attempt.
    return ++attempts < 3 ? base::Error::New("service manager is busy") : base::Error();
  };
  // The helpers go by home_, so from here on they speak of the second home.
  home_ = home2;
  ASSERT_TRUE(Handle(Prepare("tx-b", true)).OK);
  ASSERT_TRUE(WaitUntil([&] { return !Registered(); }, std::chrono::seconds(30)));
  EXPECT_GE(attempts.load(), 3);
  // Shows that the removal was done by the abort path, which marks it differently from an
  // unregistration asked for by hand.
  EXPECT_EQ(Get("homes/h2/runtime/unregistered"), "automatic\n");
}

// Every attempt of the handoff timers, as the hook sees it.
struct AttemptLog {
  struct Attempt {
    std::string home, id, error;
    bool again;
    std::chrono::system_clock::time_point at;
  };
  std::mutex m;
  std::vector<Attempt> seen;
  // Declared after the mutex and the list, so it is destroyed first and the hook is withdrawn
  // while both still exist. The calls come from timer tasks, hence the lock.
  base::ScopedOverride<void(const std::string&, const std::string&, const std::string&, bool)> hook{
      HandoffRecoveryAttempted, [this](const std::string& home, const std::string& id, const std::string& error,
                                       bool again) {
        std::lock_guard g(m);
        seen.push_back({home, id, error, again, std::chrono::system_clock::now()});
      }};
  std::vector<Attempt> All() {
    std::lock_guard g(m);
    return seen;
  }
  bool Ended() {
    std::lock_guard g(m);
    // The last attempt decides: a task that will not try again reports false for again. An empty
    // list means that the timer has not fired yet.
    return !seen.empty() && !seen.back().again;
  }
};

TEST_F(SupervisorHandoff, TimerAbortsAnExistingHomeWhenItsLeaseRunsOutAfterStartUp) {
  // The lease is 10 s and the handoff began 9 s before the supervisor starts,
  // so the timer settles it about 1 s after start-up, not at load.
  Request reg = Prepare("", false);
  reg.Op = "register";
  ASSERT_TRUE(Handle(reg).OK);
  auto began = std::chrono::system_clock::now() - std::chrono::seconds(9);
  {
    // The clock is set back only for this one request, so the handoff is recorded as 9 seconds old
    // while everything after it runs on real time.
    base::ScopedOverride earlier(Now, [began] { return began; });
    ASSERT_TRUE(Handle(Prepare("tx-1", false)).OK);
  }
  uint64_t generation = Stored().Generation;
  // Done before the first server's timer fires; otherwise that one would settle the handoff.
  srv_.reset();

  // In place before the new server exists, so its first attempt cannot be missed.
  AttemptLog attempts;
  srv_ = std::make_unique<Server>();
  srv_->paths = *ResolvePaths(P("root"));
  srv_->HandoffLease = std::chrono::seconds(10);
  srv_->UpdateInitialDelay = std::chrono::seconds(-1);
  srv_->ReadinessCheck = daemonHealthMatches;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto started = std::chrono::system_clock::now();
  base::Error serveErr;
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // would end the process. The destructor cancels and joins in that case; after the normal join at
  // the end it does nothing.
  struct Serving {
    std::thread t;
    base::CancelFunc cancel;
    ~Serving() {
      if (!t.joinable()) return;
      cancel();
      t.join();
    }
  } serving{std::thread([&, ctx = ctx] { serveErr = srv_->Serve(ctx); }), cancel};
  ASSERT_TRUE(WaitUntil([&] { return attempts.Ended(); }, std::chrono::seconds(30)));
  auto all = attempts.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "tx-1");
  EXPECT_EQ(all[0].error, "");
  // At the lease's end (about 1 s after start-up), not at load.
  EXPECT_GE(all[0].at, began + std::chrono::seconds(10) - std::chrono::milliseconds(50));
  EXPECT_LT(all[0].at, began + std::chrono::seconds(15));
  // A handoff settled during start-up would show almost no gap here; 200 ms is well below the
  // expected second.
  EXPECT_GE(all[0].at - started, std::chrono::milliseconds(200));
  HomeState s = Stored();
  EXPECT_TRUE(s.HandoffID.empty());
  // One step only: the abort wrote the state once and nothing else changed it.
  EXPECT_EQ(s.Generation, generation + 1);
  EXPECT_EQ(s.Desired, "running");  // the registration before the handoff
  EXPECT_NE(s.LastOutcome, "handoff_recovered");  // not settled by the load
  EXPECT_FALSE(Exists("homes/h1/runtime/generation.json.handoff"));
  EXPECT_TRUE(DaemonStaysUp());
  cancel();
  // Joined before serveErr is read, because the serving thread writes it.
  serving.t.join();
  EXPECT_FALSE(serveErr) << serveErr.Message();
}

TEST_F(SupervisorHandoff, HandoffCommittedWhileTheTimerWaitsIsLeftAlone) {
  AttemptLog attempts;
  ASSERT_TRUE(Handle(Prepare("tx-c", false)).OK);
  Request start = ForHome("start");
  start.Transaction = "tx-c";
  ASSERT_TRUE(Handle(start).OK);
  // Copies the start request and with it the transaction, without which "commit" is refused.
  Request commit = start;
  commit.Op = "commit";
  Response committed = Handle(commit);
  ASSERT_TRUE(committed.OK) << committed.Error;
  // Taken after the commit, so the comparison at the end shows that the late timer changed
  // nothing.
  uint64_t generation = Stored().Generation;

  // The timer's one attempt is refused by the handler, and the task ends.
  ASSERT_TRUE(WaitUntil([&] { return attempts.Ended(); }, std::chrono::seconds(30)));
  auto all = attempts.All();
  ASSERT_EQ(all.size(), 1u);
  // After the commit the id is empty, so the home no longer counts as a new handoff and the
  // attempt turns into an abort, which handle refuses. As the id differs from the timer's, no
  // second attempt follows.
  EXPECT_EQ(all[0].error, "abort does not own the active handoff transaction");
  HomeState s = Stored();
  EXPECT_EQ(s.Generation, generation);
  EXPECT_TRUE(s.HandoffID.empty());
  EXPECT_EQ(s.Desired, "running");
  EXPECT_TRUE(Registered());
}

TEST_F(SupervisorHandoff, FailingRestorerIsRetriedEverySecondUntilAbortedByHand) {
  AttemptLog attempts;
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> runs;
  srv_->LegacyRestorer = [&](const base::Context&, const std::string&, const std::string&) {
    // The restorer runs on the timer's thread while the test reads the list.
    std::lock_guard g(m);
    runs.push_back(std::chrono::steady_clock::now());
    return base::Error::New("service manager is busy");
  };
  ASSERT_TRUE(Handle(Prepare("tx-r", true)).OK);
  // Three failures give two intervals to measure at the end.
  ASSERT_TRUE(WaitUntil([&] { return attempts.All().size() >= 3; }, std::chrono::seconds(30)));
  for (const auto& a : attempts.All()) {
    EXPECT_EQ(a.error, "restore legacy owner: service manager is busy");
  }
  // A failing restorer must not cost the home its registration, as the abort comes only after a
  // success.
  EXPECT_TRUE(Registered());

  Request abort = ForHome("abort");
  abort.Transaction = "tx-r";
  // Sent while the timer is still retrying. The handoff created this home, so aborting removes it
  // rather than restoring a state.
  Response aborted = Handle(abort);
  ASSERT_TRUE(aborted.OK) << aborted.Error;
  EXPECT_FALSE(Registered());
  // With the home gone, the next failure reports that it will not be repeated, whatever its error.
  ASSERT_TRUE(WaitUntil([&] { return attempts.Ended(); }, std::chrono::seconds(30)));
  std::lock_guard g(m);
  ASSERT_GE(runs.size(), 3u);
  for (size_t i = 1; i < runs.size(); ++i) {
    // Measured from start to start with a pause of one second between attempts, so 900 ms leaves
    // some room for the clocks.
    EXPECT_GE(runs[i] - runs[i - 1], std::chrono::milliseconds(900)) << "attempt " << i;
  }
}

TEST_F(SupervisorHandoff, LegacyRestorerRunsItsCommand) {
  std::string exe = pellmorbus::testing::WriteFakeRuntime(P("bin"), "pellmor-supervisor");
  ASSERT_FALSE(exe.empty());
  std::map<std::string, std::string> env;
  ::setenv("FAKE_RUNTIME_RECORD", P("record").c_str(), 1);
  base::Error err = RestoreLegacyService(base::Background(), home_, exe);
  ::unsetenv("FAKE_RUNTIME_RECORD");
  EXPECT_FALSE(err) << err.Message();
  std::string record = Get("record");
  // One search for the joined text proves the order of the arguments as well as their presence.
  EXPECT_NE(record.find("arg=supervisor\narg=restore-legacy\narg=--home\narg=" + home_ + "\n"), std::string::npos)
      << record;
  // Both checks come before the command is built, so nothing is run for these two calls.
  EXPECT_EQ(RestoreLegacyService(base::Background(), "rel", exe).Message(), "legacy restore requires an absolute home");
  EXPECT_EQ(RestoreLegacyService(base::Background(), home_, "rel/exe").Message(),
            "legacy restore requires an absolute validated runtime");
  // A child that ignores SIGTERM is killed 5 s after the cancel.
  Put("bin/stubborn", "#!/bin/sh\ntrap '' TERM\nsleep 60\n", 0755);
  // The context ends after 200 ms. The script ignores the SIGTERM sent then, so the kill follows
  // about 5.2 seconds after the start.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto begun = std::chrono::steady_clock::now();
  err = RestoreLegacyService(ctx, home_, P("bin/stubborn"));
  cancel();
  EXPECT_NE(err.Message().find("run legacy service restorer: "), std::string::npos) << err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  // The lower bound shows that the grace period was granted; the upper one, far below the script's
  // sleep of 60 seconds, that the child was not simply waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
}

}  // namespace
}  // namespace pellmorsupervisor
