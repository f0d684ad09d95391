/*
 * Drives a supervisor server against a fake daemon program and checks that its answers, its
 * in-memory state, the files under the home and the real child process agree. Requests go through
 * Handle, whose OK does not mean the child has started or stopped, so the tests poll with
 * WaitUntil before they look at a pid or an outcome. Hooks on srv_ are replaced to record calls or
 * to make an event land at a chosen moment. Tests that touch srv_->homes directly hold srv_->mu
 * while they do. The last two tests call the reclaim, health, environment, log and launch key
 * functions without registering a home.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/server_test_fixture.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "internal/testing/result.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;
using pellmorbus::testing::WriteFakeDaemon;

// Adds to the shared server fixture what tests with a live child need: a request with a fixed ID,
// a wait for a daemon that really answers, and a reader for the fake daemon's log.
class SupervisorChild : public ServerFixture {
 protected:
  Request Register(const std::string& version, const std::string& mode = "normal") {
    // The qualified call reaches the fixture's version, which this method hides; an unqualified
    // one would call itself without end.
    Request r = ServerFixture::Register(version, mode);
    r.ID = "t-register";
    return r;
  }
  // The child runs and its socket answers.
  bool WaitRunning() {
    // Running alone is not enough, since a process can exist before its socket answers. Passing
    // ChildPID() means that an answer from another process on the same socket does not count. The
    // empty version leaves the version unchecked.
    return WaitUntil([&] { return State().Running && daemonHealthMatches(home_, "", ChildPID()); });
  }
  // Returns what follows the prefix on each log line that starts with it, in file order. A line
  // "args bus run" read with the prefix "args " gives "bus run". An empty log gives an empty list.
  std::vector<std::string> LogLines(const std::string& prefix) {
    std::vector<std::string> out;
    std::string log = ReadFileOrEmpty(home_ + "/fake-daemon.log");
    size_t pos = 0;
    while (pos < log.size()) {
      size_t nl = log.find('\n', pos);
      std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // rfind with position 0 can match only at the start of the line, so a prefix found further
      // along is ignored.
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
      // A last line without a newline has been counted by now, and the loop must end here: npos +
      // 1 wraps to 0, which would read the log from the start again, for ever.
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
};

TEST_F(SupervisorChild, RegistersANewHomeAndRunsItsDaemon) {
  // The supervisor's own environment holds a wrong home and a wrong supervised flag on purpose,
  // along with entries the child must not inherit. That tells a value the supervisor set from one
  // that merely passed through.
  base::ScopedOverride supervisorEnv(Environ, [] {
    return std::vector<std::string>{"PATH=/usr/bin:/bin",         "FERLINS_HOME=/elsewhere",
                                    "PELLMOR_IO_ACCOUNT=someone",  "PELLMOR_IO_STAGING_BASE_URL=https://x.example",
                                    "PELLMOR_IO_HOME=/wrong",      "PELLMOR_IO_SUPERVISED=0",
                                    "PELLMOR_IO_NPM_BIN=/usr/bin/npm"};
  });
  Request req = Register("1.2.3");
  req.Environment = "staging";
  // The spaces around the path are part of the test: the state must hold the trimmed
  // "/usr/bin/tmux".
  req.TmuxBinary = " /usr/bin/tmux ";
  Response resp = Handle(req);
  ASSERT_TRUE(resp.OK) << resp.Error;
  EXPECT_EQ(resp.State->Generation, 1u);
  EXPECT_EQ(resp.State->LastOutcome, "starting");
  EXPECT_EQ(resp.State->Active, "1.2.3");
  EXPECT_EQ(resp.State->TmuxBinary, "/usr/bin/tmux");
  EXPECT_TRUE(Exists("homes/h1/runtime/versions/1.2.3/pellmor"));
  EXPECT_EQ(ReadHomeState(GenerationPath(home_))->Generation, 1u);
  // The registry and the home state each have their own generation. Both are 1 after the first
  // registration, but they part below, where a second registration moves the home to 2 and leaves
  // the registry at 1.
  EXPECT_EQ(ReadRegistry(srv_->paths.Registry)->Generation, 1u);
  EXPECT_EQ(ReadRegistry(srv_->paths.Registry)->Homes, std::vector<std::string>{home_});
  EXPECT_TRUE(HasHomeRecoveryEvidence(home_));

  ASSERT_TRUE(WaitRunning());
  // The whole list is compared, so a second "args " line would fail this as well as a wrong
  // argument.
  EXPECT_EQ(LogLines("args "), std::vector<std::string>{"bus run --home " + home_});
  std::vector<std::string> env = LogLines("env ");
  // Counts entries by prefix, which allows checks in pairs: one with the value, one with the name
  // alone. If both give 1, the right value is there and the inherited one, such as
  // PELLMOR_IO_HOME=/wrong, is not there beside it.
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("PELLMOR_IO_HOME=" + home_), 1);
  EXPECT_EQ(count("PELLMOR_IO_HOME="), 1);
  EXPECT_EQ(count("PELLMOR_IO_SUPERVISED=1"), 1);
  EXPECT_EQ(count("PELLMOR_IO_SUPERVISED="), 1);
  EXPECT_EQ(count("FERLINS_HOME="), 0);
  EXPECT_EQ(count("PELLMOR_IO_ACCOUNT="), 0);
  EXPECT_EQ(count("PELLMOR_IO_STAGING_BASE_URL="), 0);
  EXPECT_EQ(count("PELLMOR_IO_NPM_BIN=/usr/bin/npm"), 1);
  // The pins come after the two supervised entries, in their order.
  auto at = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) - env.begin(); };
  EXPECT_LT(at("PELLMOR_IO_SUPERVISED=1"), at("PELLMOR_IO_HOME=" + home_));
  EXPECT_LT(at("PELLMOR_IO_HOME=" + home_), at("PELLMOR_IO_ENV=staging"));
  EXPECT_LT(at("PELLMOR_IO_ENV=staging"), at("PELLMOR_IO_TMUX_BIN=/usr/bin/tmux"));
  EXPECT_EQ(Perm("homes/h1/logs"), 0700u);
  EXPECT_EQ(Perm("homes/h1/logs/pellmord.out.log"), 0600u);
  EXPECT_EQ(Perm("homes/h1/logs/pellmord.err.log"), 0600u);

  // Re-registering unchanged: the state moves on, the registry stays, and
  // the daemon is restarted.
  pid_t first = ChildPID();
  Response again = Handle(Register("1.2.3"));
  ASSERT_TRUE(again.OK) << again.Error;
  EXPECT_EQ(again.State->Generation, 2u);
  EXPECT_EQ(ReadRegistry(srv_->paths.Registry)->Generation, 1u);
  // ChildPID() is 0 between the end of the old child and the start of the new one, so both 0 and
  // the old pid have to be ruled out before a new child is accepted.
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() != 0 && ChildPID() != first && WaitRunning(); }));

  // A delayed start: stopped now, started by the timer (capped at 30 s).
  std::chrono::nanoseconds delay{0};
  std::function<void()> timerBody;
  // Keeps the timer's length and body instead of letting time pass, so the test decides when the
  // delayed start fires and can first see the child gone.
  srv_->StartTimer = [&](const base::Context&, std::chrono::nanoseconds d, std::function<void()> fn) {
    delay = d;
    timerBody = std::move(fn);
  };
  Request delayed = Register("1.2.3");
  // 100000 ms is 100 s, well above the cap, so the 30 s seen below can come only from the limit
  // and not from the request.
  delayed.StartDelayMS = 100000;
  ASSERT_TRUE(Handle(delayed).OK);
  EXPECT_EQ(delay, std::chrono::seconds(30));
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));
  ASSERT_TRUE(timerBody);
  timerBody();
  EXPECT_TRUE(WaitRunning());
}

TEST_F(SupervisorChild, RegistrationRefusals) {
  ASSERT_TRUE(Handle(Register("1.2.3")).OK);
  // Builds a fresh valid request and lets f spoil one field, so the error in a row using it comes
  // from that field alone.
  auto with = [&](std::function<void(Request&)> f) {
    Request r = Register("1.2.3");
    f(r);
    return r;
  };
  struct Case {
    const char* name;
    Request req;
    std::string error;
  } cases[] = {
      {"relative home", with([](Request& r) { r.Home = "homes/h1"; }), "home must be an absolute path"},
      {"bad version", with([](Request& r) { r.Version = "v1"; }), "invalid semantic runtime version \"v1\""},
      {"no source", with([](Request& r) { r.Source = " "; }), "register requires a candidate source binary"},
      {"bad generation", with([](Request& r) { r.CodexDrainGeneration = "nope"; }),
       "invalid native Codex drain generation"},
      {"manual without generation", with([](Request& r) { r.CodexManualRepair = true; }),
       "manual native Codex repair requires a drain generation"},
      {"relative tmux", with([](Request& r) { r.TmuxBinary = "tmux"; }), "PELLMOR_IO_TMUX_BIN must be an absolute path"},
      {"TRUE", with([](Request& r) { r.LocalSyncV2 = "TRUE"; }), "local sync v2 override must be true or false"},
      {"version change without schema", Register("1.3.0"),
       "version-changing activation requires a pre-mutation rollback schema snapshot"},
      {"schema out of range", [&] {
         Request r = Register("1.3.0");
         // With a snapshot present the check moves on to its value: 99 does not fit the current
         // schema, 0. The row before leaves the snapshot out and gets the other error.
         r.RollbackSchemaVersion = 99;
         return r;
       }(),
       "rollback schema snapshot 99 is inconsistent with current schema 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Handle(c.req).Error, c.error) << c.name;

  // A registration during a transaction, and a repeated prepare.
  Request prepare = Register("1.2.3");
  prepare.Op = "prepare";
  prepare.Transaction = "tx-1";
  Response prepared = Handle(prepare);
  ASSERT_TRUE(prepared.OK) << prepared.Error;
  EXPECT_EQ(prepared.State->Desired, "stopped");
  EXPECT_EQ(prepared.State->LastOutcome, "prepared");
  // The file's text is kept so that the repeated prepare can be shown to leave it unchanged.
  // Sending the same transaction twice has to be harmless: it answers OK with the same generation.
  std::string onDisk = Get("homes/h1/runtime/generation.json");
  Response repeated = Handle(prepare);
  ASSERT_TRUE(repeated.OK);
  EXPECT_EQ(repeated.State->Generation, prepared.State->Generation);
  EXPECT_EQ(Get("homes/h1/runtime/generation.json"), onDisk);
  // This registration names no transaction, so it is refused while tx-1 is open, although the same
  // request was accepted at the top of the test.
  EXPECT_EQ(Handle(Register("1.2.3")).Error, "another handoff transaction is already active for this home");
  EXPECT_TRUE(Exists("homes/h1/runtime/generation.json.handoff"));

  // An explicit tombstone refuses a registration without explicit.
  ASSERT_FALSE(AtomicWriteFile(unregistrationTombstonePath(P("homes/h2")), "explicit\n", 0600));
  Request h2 = Register("1.2.3");
  h2.Home = P("homes/h2");
  // The step names that home: the person types it in a shell that selects
  // another.
  EXPECT_EQ(Handle(h2).Error, "home was explicitly unregistered; run pellmor bus install --home " +
                                  base::ShellQuoteWord(P("homes/h2")) + " to register it again");
}

TEST_F(SupervisorChild, ExplicitUnregisterDuringRegistration) {
  ASSERT_TRUE(Handle(Register("1.2.3")).OK);
  HomeState before = *ReadHomeState(GenerationPath(home_));
  uint64_t regGen = ReadRegistry(srv_->paths.Registry)->Generation;
  // The validator is called in the middle of a registration, which makes it the place to drop a
  // tombstone at that moment. It then hands over to the real check, so the runtime itself passes
  // and the refusal comes from the tombstone.
  srv_->RuntimeValidator = [&](const base::Context& ctx, const std::string& bin, const std::string& v) {
    // The user's uninstall lands while the runtime is checked.
    (void)AtomicWriteFile(unregistrationTombstonePath(home_), "explicit\n", 0600);
    return ValidateRuntimeBinary(ctx, bin, v);
  };
  Request req = Register("1.2.3");
  // Explicit is set so that the refusal cannot be the one for a registration without it. What
  // counts here is that the tombstone is newer than the request.
  req.Explicit = true;
  EXPECT_EQ(Handle(req).Error, "new explicit unregister arrived during registration");
  EXPECT_EQ(ReadHomeState(GenerationPath(home_))->Generation, before.Generation);
  // Held to the end of the test because the next check reads srv_->homes directly.
  std::lock_guard lock(srv_->mu);
  EXPECT_EQ(srv_->homes[home_].Generation, before.Generation);
  // The registry written for the registration is written back as it was.
  EXPECT_EQ(ReadRegistry(srv_->paths.Registry)->Homes, std::vector<std::string>{home_});
  // Restoring the old list is a write of its own, so the content goes back but the number does
  // not: from 1, the registration makes it 2 and the restoration 3.
  EXPECT_EQ(ReadRegistry(srv_->paths.Registry)->Generation, regGen + 2);
}

TEST_F(SupervisorChild, CodexAdmissionCheck) {
  ASSERT_TRUE(Handle(Register("1.2.3")).OK);
  ASSERT_TRUE(WaitRunning());
  auto bus = OpenHomeStore();
  ASSERT_TRUE(bus);
  // Stop the child, retain a drain in the store that the state does not name.
  Request stop = ForHome("stop");
  ASSERT_TRUE(Handle(stop).OK);
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));
  auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(),
                                                                    std::chrono::system_clock::now(), *bus);
  ASSERT_TRUE(lease) << lease.error().Message();
  auto retained = pellmorbus::RetainCodexListenDrainForRepairAtPath(base::Background(), lease->Generation,
                                                                    std::chrono::system_clock::now(), *bus);
  // The result carries two answers, whether the call worked and whether the drain was retained,
  // and both are needed.
  ASSERT_TRUE(retained && *retained);
  std::vector<std::string> offered;
  srv_->CodexLifecycleOfferRepair = [&](const base::Context&, const std::string&, const std::string& g) {
    offered.push_back(g);
  };
  Request start = stop;
  start.Op = "start";
  // OK says only that the start was accepted. The admission check refuses it afterwards, which
  // shows in the state as Desired going back to "stopped".
  ASSERT_TRUE(Handle(start).OK);
  ASSERT_TRUE(WaitUntil([&] { return State().Desired == "stopped"; }));
  EXPECT_EQ(offered, std::vector<std::string>{lease->Generation});
  HomeState parked = State();
  EXPECT_EQ(parked.LastOutcome,
            "native_admission_repair_required: retained native Codex drain is missing from supervisor state");
  EXPECT_EQ(ChildPID(), 0);

  // With the drain named in the state the check passes, fences the bindings
  // and asks the authorization hook.
  std::vector<std::string> authorized;
  srv_->CodexLifecycleAuthorizeRestart = [&](const base::Context&, const std::string& h, const std::string& g,
                                             const std::string& v, bool manual) {
    authorized.push_back(h + " " + g + " " + v + (manual ? " manual" : ""));
    return base::Error();
  };
  {
    // Memory and disk are changed together under the lock, so the server finds the same drain in
    // both. The braces release the lock before the next Handle.
    std::lock_guard lock(srv_->mu);
    HomeState& s = srv_->homes[home_];
    s.CodexDrainGeneration = lease->Generation;
    ASSERT_FALSE(WriteHomeState(GenerationPath(home_), s));
  }
  ASSERT_TRUE(Handle(start).OK);
  ASSERT_TRUE(WaitRunning());
  // One entry, without " manual": the hook was asked once, with the drain's generation and the
  // active version, and the repair was not marked as manual.
  EXPECT_EQ(authorized, std::vector<std::string>{home_ + " " + lease->Generation + " 1.2.3"});
}

TEST_F(SupervisorChild, StopsRestartsAndStatus) {
  // Whether the daemon socket is there when each start reclaims.
  std::mutex socketMu;
  std::vector<bool> socketAtStart;
  srv_->ReclaimDaemon = [&](const std::string& home) {
    std::lock_guard g(socketMu);
    socketAtStart.push_back(base::Lstat(home + "/daemon.sock").has_value());
    return base::Error();
  };
  auto sockets = [&] {
    std::lock_guard g(socketMu);
    return socketAtStart;
  };
  ASSERT_TRUE(Handle(Register("1.2.3", "ignore-term")).OK);
  ASSERT_TRUE(WaitRunning());
  pid_t first = ChildPID();
  EXPECT_TRUE(base::Lstat(home_ + "/daemon.sock").has_value());
  // A restart requested while the stop of a child that ignores SIGTERM is
  // under way gives exactly one new child, after the kill 3 s on.
  auto begun = std::chrono::steady_clock::now();
  {
    // Both restarts are asked for under one hold of mu, so no step that needs the lock can run
    // between them and the second must join a stop already begun.
    std::lock_guard lock(srv_->mu);
    srv_->restartLocked(base::Background(), home_);
    srv_->restartLocked(base::Background(), home_);
  }
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() != 0 && ChildPID() != first; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so a
  // failure here shows that the old child was reaped as well as killed.
  EXPECT_NE(::kill(first, 0), 0);
  ASSERT_TRUE(WaitRunning());
  // The killed child left its socket behind; it was gone before the restart.
  EXPECT_EQ(sockets(), (std::vector<bool>{false, false}));

  // A changed tmux pin: the old child no longer counts as running.
  {
    std::lock_guard lock(srv_->mu);
    // Only the state changes and the process is left alone. So Running turns false while signal 0
    // still finds the child.
    srv_->homes[home_].TmuxBinary = "/usr/bin/tmux";
  }
  EXPECT_FALSE(State().Running);
  EXPECT_EQ(::kill(ChildPID(), 0), 0);

  // A missing runtime entry records its outcome and starts nothing.
  srv_->stopAll();
  {
    std::lock_guard lock(srv_->mu);
    HomeState& s = srv_->homes[home_];
    // Active still names 1.2.3 but no entry is left for it, which is the missing runtime this part
    // needs.
    s.Versions.clear();
    s.Generation += 1;
    srv_->startLocked(base::Background(), home_);
  }
  ASSERT_TRUE(WaitUntil([&] { return State().LastOutcome.rfind("runtime_missing", 0) == 0; }));
  EXPECT_EQ(State().LastOutcome, "runtime_missing: active runtime path is absent");
  EXPECT_EQ(ChildPID(), 0);
}

TEST_F(SupervisorChild, StopAllMovesOnFromAStuckChild) {
  ASSERT_TRUE(Handle(Register("1.2.3", "ignore-term")).OK);
  ASSERT_TRUE(WaitRunning());
  pid_t stuck = ChildPID();
  // A bound far below the 3 s that pass before the kill, so that stopAll has to return while the
  // child is still alive.
  srv_->StopAllWait = std::chrono::milliseconds(300);
  auto begun = std::chrono::steady_clock::now();
  srv_->stopAll();
  auto took = std::chrono::steady_clock::now() - begun;
  // It waited its bound and no longer: the child ignores SIGTERM for 3 s.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The limit leaves a slow machine 2.2 s beyond the 300 ms wait, yet stays under 3 s, so a
  // stopAll that waited for the kill would fail here.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(::kill(stuck, 0), 0);
  // The stop goes on behind it: the kill comes, and no new child.
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));
  EXPECT_NE(::kill(stuck, 0), 0);
}

// The first half has a store that is ahead of the state, which is recovered from. The second half
// has stores and states that contradict each other, which stops the home and offers the drain for
// repair.
TEST_F(SupervisorChild, CodexAdmissionCompletedAndMismatchedDrains) {
  ASSERT_TRUE(Handle(Register("1.2.3")).OK);
  ASSERT_TRUE(WaitRunning());
  auto bus = pathsForSupervisedHome(home_);
  ASSERT_TRUE(bus);
  auto store = pellmorbus::OpenStore(base::Background(), *bus);
  ASSERT_TRUE(store) << store.error().Message();
  Request stop = ForHome("stop");
  Request start = stop;
  start.Op = "start";
  ASSERT_TRUE(Handle(stop).OK);
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));
  std::vector<std::string> offered, cleared;
  srv_->CodexLifecycleOfferRepair = [&](const base::Context&, const std::string&, const std::string& g) {
    offered.push_back(g);
  };
  srv_->ClearFinalizedManualAutoUpdateRepair = [&](const std::string& h, const std::string& g, const std::string& v) {
    cleared.push_back(h + " " + g + " " + v);
    return base::Error();
  };
  // Authorization is made to succeed every time, so a home parked below was stopped by the
  // comparison of store and state and not by this hook.
  srv_->CodexLifecycleAuthorizeRestart = [](const base::Context&, const std::string&, const std::string&,
                                            const std::string&, bool) { return base::Error(); };
  auto now = [] { return std::chrono::system_clock::now(); };

  // A drain the daemon completed after the state was written: the state
  // catches up and the daemon starts.
  auto completed = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(), now(), *bus);
  ASSERT_TRUE(completed) << completed.error().Message();
  // The drain has to be retained, then authorized for a reset with 1.2.3, then completed under
  // that same version. After these steps the store is finished with it.
  ASSERT_TRUE(*pellmorbus::RetainCodexListenDrainForRepairAtPath(base::Background(), completed->Generation, now(), *bus));
  ASSERT_TRUE(*pellmorbus::authorizeCodexListenStartupResetAtPath(base::Background(), completed->Generation, "1.2.3",
                                                                  false, now(), *bus));
  ASSERT_TRUE(*store->CompleteControlledCodexListenStartup(base::Background(), completed->Generation, "1.2.3", now()));
  // Leaves the state naming a drain that the store has already completed, as if the supervisor had
  // missed the completion.
  NameDrainInState(completed->Generation, false);
  ASSERT_TRUE(Handle(start).OK);
  ASSERT_TRUE(WaitRunning());
  {
    HomeState s = State();
    EXPECT_EQ(s.LastOutcome, "native_admission_completion_recovered");
    EXPECT_TRUE(s.CodexDrainGeneration.empty());
    // Read back from disk to show that the recovery was saved; a change in memory alone would
    // bring the finished drain back at the next load.
    auto onDisk = ReadHomeState(GenerationPath(home_));
    ASSERT_TRUE(onDisk);
    EXPECT_TRUE(onDisk->CodexDrainGeneration.empty());
    EXPECT_EQ(onDisk->LastOutcome, "native_admission_completion_recovered");
  }
  EXPECT_EQ(cleared, std::vector<std::string>{home_ + " " + completed->Generation + " 1.2.3"});
  EXPECT_TRUE(offered.empty());
  ASSERT_TRUE(Handle(stop).OK);
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));

  // Mismatches park the home. A drain begun and then given back, so the store
  // is open again without having completed it.
  auto other = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(), now(), *bus);
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(*pellmorbus::CancelOwnedCodexListenDrainAtPath(base::Background(), other->Generation, ::getpid(), now(),
                                                             *bus));
  // This drain stays open and is owned by the test process. The rows below run against it, while
  // other->Generation serves as a generation that is no longer the current one.
  auto live = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(), now(), *bus);
  ASSERT_TRUE(live) << live.error().Message();
  const std::string mismatch = "native Codex lifecycle state does not match the persisted supervisor generation";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string generation;
    bool manual;
    std::string error;
  };
  // The rows share one store and depend on their order. The third retains the live drain, and the
  // fourth needs it retained so that only the manual flag is left to disagree.
  std::vector<Row> rows = {
      {"open store, another completion", [] {}, other->Generation, false, mismatch},
      {"draining, not retained", [] {}, live->Generation, false, mismatch},
      {"draining under another generation",
       [&] {
         ASSERT_TRUE(*pellmorbus::RetainCodexListenDrainForRepairAtPath(base::Background(), live->Generation, now(),
                                                                        *bus));
       },
       other->Generation, false, mismatch},
      {"manual repair the store does not record", [] {}, live->Generation, true,
       "native Codex manual repair provenance does not match supervisor state"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // Emptied for each row, so that the exact comparison below sees this row's offer alone.
    offered.clear();
    NameDrainInState(row.generation, row.manual);
    ASSERT_TRUE(Handle(start).OK);
    ASSERT_TRUE(WaitUntil([&] { return State().LastOutcome.rfind("native_admission_repair_required: ", 0) == 0; }));
    HomeState s = State();
    EXPECT_EQ(s.LastOutcome, "native_admission_repair_required: " + row.error);
    EXPECT_EQ(s.Desired, "stopped");
    EXPECT_EQ(ChildPID(), 0);
    // The generation offered is the one the supervisor's state names, even where the store is
    // draining under another: the first and third rows offer other->Generation while the live
    // drain is open.
    EXPECT_EQ(offered, std::vector<std::string>{row.generation});
    {
      std::lock_guard lock(srv_->mu);
      // Without this reset the next row's wait would match the outcome left by this one and return
      // before its own start had been checked.
      srv_->homes[home_].LastOutcome = "stopped";
    }
  }
}

// The drain of an install's handoff across a restart of the supervisor: the
// new supervisor starting while the install holds its lock and lease waits
// for the install to name the drain instead of stopping the home, and a
// drain whose owner the restart's authorization cleared is still the home's
// own. A drain offered for repair is not.
TEST_F(SupervisorChild, AHandoffsDrainOutlivesARestartOfTheSupervisor) {
  ASSERT_TRUE(Handle(Register("1.2.3")).OK);
  ASSERT_TRUE(WaitRunning());
  auto bus = OpenHomeStore();
  ASSERT_TRUE(bus);
  Request stop = ForHome("stop");
  Request start = stop;
  start.Op = "start";
  // An ASSERT inside a lambda leaves only the lambda, so a failed stop is recorded but the test
  // goes on.
  auto stopChild = [&] {
    ASSERT_TRUE(Handle(stop).OK);
    ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));
  };
  stopChild();
  std::vector<std::string> offered;
  srv_->CodexLifecycleOfferRepair = [&](const base::Context&, const std::string&, const std::string& g) {
    offered.push_back(g);
  };
  auto now = [] { return std::chrono::system_clock::now(); };
  auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(), now(), *bus);
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_TRUE(*pellmorbus::RetainCodexListenDrainForRepairAtPath(base::Background(), lease->Generation, now(), *bus));

  // An install is under way: it retained its drain, restarted the
  // supervisor, and has not sent its prepare yet.
  ASSERT_FALSE(markSupervisorPendingInstall(srv_->paths, now()));
  auto installLock = AcquireSupervisorInstallLockContext(base::Background(), srv_->paths);
  ASSERT_TRUE(installLock) << installLock.error().Message();
  std::atomic<int> looks{0};
  // Counts how often the lease's clock is read, which shows from outside that the check has run.
  // The counter is atomic because the test polls it while the server may be adding to it.
  base::ScopedOverride leaseNow(LeaseNow, [&] {
    ++looks;
    return std::chrono::system_clock::now();
  });
  ASSERT_TRUE(Handle(start).OK);
  // Checked, and checked again a second later.
  ASSERT_TRUE(WaitUntil([&] { return looks.load() >= 2; }));
  // The same situation, a retained drain the state does not name, parks the home in
  // CodexAdmissionCheck. Here the install under way makes the start wait, so Desired stays
  // "running" and nothing is offered.
  EXPECT_EQ(State().Desired, "running") << State().LastOutcome;
  EXPECT_EQ(ChildPID(), 0);
  EXPECT_TRUE(offered.empty());
  {
    std::lock_guard lock(srv_->mu);
    HomeState& s = srv_->homes[home_];
    // Takes the place of the install's prepare. No second start is sent: the one already waiting
    // must notice the name and go ahead.
    s.CodexDrainGeneration = lease->Generation;
    ASSERT_FALSE(WriteHomeState(GenerationPath(home_), s));
  }
  ASSERT_TRUE(WaitRunning()) << State().LastOutcome;
  ASSERT_FALSE(installLock->Close());
  ASSERT_FALSE(clearSupervisorPendingInstall(srv_->paths));
  stopChild();

  // The real authorization of that start cleared the drain's owner.
  auto drain = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *bus);
  ASSERT_TRUE(drain);
  EXPECT_TRUE(drain->Draining);
  EXPECT_TRUE(drain->RepairTakeoverReady) << "an ownerless drain";
  EXPECT_EQ(drain->StartupResetVersion, "1.2.3");
  // The install is over by now, so this start gets no grace from its lease. It passes because the
  // state names the drain and the drain, though ownerless, was never offered for repair.
  ASSERT_TRUE(Handle(start).OK);
  ASSERT_TRUE(WaitRunning()) << State().LastOutcome;
  EXPECT_TRUE(offered.empty());
  stopChild();

  // The offer is the only thing that changes between the start that just passed and the one that
  // now parks the home.
  ASSERT_TRUE(*pellmorbus::OfferCodexListenDrainForRepairAtPath(base::Background(), lease->Generation, now(), *bus));
  ASSERT_TRUE(Handle(start).OK);
  ASSERT_TRUE(WaitOutcome("native_admission_repair_required: "));
  EXPECT_EQ(State().LastOutcome,
            "native_admission_repair_required: native Codex lifecycle state does not match the persisted supervisor "
            "generation");
  EXPECT_EQ(ChildPID(), 0);
}

// Cases run in order on one unregistered home, and each leaves the directory ready for the next.
// Reclaim is called directly; a false result means that the way is free for a new daemon.
TEST_F(SupervisorChild, ReclaimTable) {
  auto bus = pathsForSupervisedHome(home_);
  ASSERT_TRUE(bus);
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  auto reclaim = [&] { return srv_->reclaimOrphanedDaemonContext(base::Background(), home_); };
  // Nothing there.
  EXPECT_FALSE(reclaim());
  // A socket file nobody listens on, without a PID file.
  {
    // The listener ends with the block and leaves a socket file that nobody serves.
    auto l = base::ListenUnix(bus->Socket, 0600);
    ASSERT_TRUE(l);
  }
  EXPECT_FALSE(reclaim());
  EXPECT_FALSE(Exists("homes/h1/daemon.sock"));
  // Invalid PID metadata (1) and a dead socket: both go.
  Put("homes/h1/daemon.pid", "1\n");
  {
    auto l = base::ListenUnix(bus->Socket, 0600);
    ASSERT_TRUE(l);
  }
  EXPECT_FALSE(reclaim());
  EXPECT_FALSE(Exists("homes/h1/daemon.pid"));
  EXPECT_FALSE(Exists("homes/h1/daemon.sock"));
  // A dead pid: both go.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The child has exited and been waited for, so its pid no longer names a process. The leading
  // space and the newline check that the number is read despite white space around it.
  Put("homes/h1/daemon.pid", " " + std::to_string(dead) + "\n");
  EXPECT_FALSE(reclaim());
  EXPECT_FALSE(Exists("homes/h1/daemon.pid"));
  // An oversized PID file is the bounded reader's error.
  Put("homes/h1/daemon.pid", std::string(129, '1'));
  EXPECT_NE(reclaim().Message().find("is not a bounded regular non-symlink file"), std::string::npos);
  // The refused reclaim left the file in place, so it has to be removed by hand before the next
  // case.
  ASSERT_FALSE(base::Unlink(bus->PID));

  // A healthy daemon without PID metadata is refused.
  std::string fake = Fake("1.2.3", "ignore-term");
  pid_t daemon = pellmorbus::testing::SpawnProgram(fake, {"bus", "run", "--home", home_}, {}, P("d.out"), P("d.err"));
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(WaitUntil([&] { return daemonHealthMatches(home_, "", daemon); }));
  // That this succeeds shows that the daemon had written its own PID file; without it, nothing
  // proves that the process on the socket belongs to this home.
  ASSERT_FALSE(base::Unlink(bus->PID));
  EXPECT_EQ(reclaim().Message(), "daemon socket is owned by a healthy unauthenticated process");
  // With its own pid in the PID file it is stopped: SIGTERM is ignored, so
  // SIGKILL follows 3 s later, and both files are removed.
  Put("homes/h1/daemon.pid", std::to_string(daemon) + "\n");
  std::atomic<bool> reaped{false};
  // The daemon is a child of this test, so once killed it would stay a zombie, and still count as
  // existing, until someone waits for it. The thread reaps it while reclaim is busy on the test's
  // own thread.
  std::thread reaper([&] {
    ::waitpid(daemon, nullptr, 0);
    reaped = true;
  });
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(reclaim());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  reaper.join();
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(Exists("homes/h1/daemon.pid"));
  EXPECT_FALSE(Exists("homes/h1/daemon.sock"));

  // A live process unrelated to an occupied socket.
  pid_t other = pellmorbus::testing::SpawnProgram(Fake("1.2.3"), {"bus", "run", "--home", home_}, {}, P("o.out"),
                                                  P("o.err"));
  ASSERT_TRUE(WaitUntil([&] { return daemonHealthMatches(home_, "", other); }));
  // The pid is the test's own: certainly alive, and certainly not the process serving the socket.
  // Reclaim must refuse here rather than signal it.
  Put("homes/h1/daemon.pid", std::to_string(::getpid()) + "\n");
  EXPECT_EQ(reclaim().Message(), "daemon metadata PID is unrelated and the socket is occupied");
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);
}

TEST_F(SupervisorChild, HealthProbeAsksAgainWithoutBrief) {
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  pid_t d = pellmorbus::testing::SpawnProgram(Fake("1.2.3", "no-brief"), {"bus", "run", "--home", home_}, {},
                                              P("d.out"), P("d.err"));
  ASSERT_TRUE(WaitUntil([&] { return Exists("homes/h1/daemon.sock"); }));
  EXPECT_TRUE(WaitUntil([&] { return daemonHealthMatches(home_, "1.2.3", d); }));
  // The probe has just matched, so the daemon is known to answer. These two single calls are
  // therefore false because of the version and the pid, not because it was too early to ask.
  EXPECT_FALSE(daemonHealthMatches(home_, "1.2.4", d));
  EXPECT_FALSE(daemonHealthMatches(home_, "1.2.3", d + 1));
  ::kill(d, SIGTERM);
  ::waitpid(d, nullptr, 0);
  EXPECT_FALSE(daemonHealthMatches(home_, "", 0));

  // Environment and logs on their own.
  base::ScopedOverride env(Environ, [] { return std::vector<std::string>{"A=1", "PELLMOR_IO_ENV=x", "NOEQUALS"}; });
  HomeState s;
  s.Home = "/h";
  s.ZelkBinary = "/z";
  // The inherited PELLMOR_IO_ENV=x is dropped although the state has no environment to put in its
  // place. Empty settings add no entry, so only the zelk pin follows the two supervised ones, and
  // an entry without "=" passes through.
  EXPECT_EQ(supervisedChildEnv(s), (std::vector<std::string>{"A=1", "NOEQUALS", "PELLMOR_IO_SUPERVISED=1",
                                                              "PELLMOR_IO_HOME=/h", "PELLMOR_IO_ZELK_BIN=/z"}));
  ASSERT_FALSE(base::MkdirAll(P("logs"), 0755));
  Put("target", "keep");
  // The log name is a link to a regular file outside the directory. Opening must refuse the link
  // itself and not follow it to the target.
  ASSERT_EQ(::symlink(P("target").c_str(), P("logs/x.log").c_str()), 0);
  EXPECT_FAILS_WITH(openSafeAppendLog(P("logs"), "x.log"),
                    "log " + P("logs/x.log") + " is not a regular non-symlink file");
  // The directory was made with 0755 and is narrowed to 0700 even though the open that did it
  // failed.
  EXPECT_EQ(Perm("logs"), 0700u);
  Put("logs/y.log", "old\n", 0644);
  ASSERT_TRUE(openSafeAppendLog(P("logs"), "y.log"));
  EXPECT_EQ(Get("logs/y.log"), "old\n");
  // An existing log keeps its text but loses its wider mode: 0644 becomes 0600 on opening.
  EXPECT_EQ(Perm("logs/y.log"), 0600u);
  HomeState k;
  // Seven empty fields are joined by six NUL separators, so even an empty state has a key of six
  // bytes.
  EXPECT_EQ(launchKeyOf(k), std::string(6, '\0'));
  HomeState z = k;
  z.ZelkBinary = "/z";
  EXPECT_NE(launchKeyOf(z), launchKeyOf(k));
  HomeState all;
  // The cast assigns the LaunchSettings part alone, which permits named initializers and leaves
  // the other fields of the state as they were.
  static_cast<LaunchSettings&>(all) = {.Environment = "e", .LocalSyncV2 = "l", .BaseURL = "b", .FerlinsHome = "f",
                                       .TmuxBinary = "t", .ZelkBinary = "z"};
  all.Active = "1.2.3";
  all.Home = "/not-in-the-key";
  // The length is given because the text contains NULs and would otherwise end after "1.2.3". It
  // adds up as 5 characters of version, 6 separators and 6 one-letter settings, 17 in all, with
  // Home left out.
  EXPECT_EQ(launchKeyOf(all), std::string("1.2.3\0e\0l\0b\0f\0t\0z", 17));
}

}  // namespace
}  // namespace pellmorsupervisor
