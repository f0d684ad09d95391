/*
 * Drives the principal runtime stop against a scripted docker and, where a test wants one, a
 * daemon started in this process, then reads back what is left of containers, volumes, markers,
 * the ledger and socket files. A test typically lays down a runtime with Ran, chooses how the
 * daemon's hooks behave, and calls Stop, which passes the fixture's own paths and binding to
 * stopPrincipalRuntimeWithOptions. The hooks note what they were asked in calls_, so a test can
 * also tell that nothing was asked. The parameterised test breaks one step of the stop at a time
 * and then stops again, to show that the markers carry enough to finish. A base::Error is true
 * when something failed, so EXPECT_FALSE(Stop()) expects success, while a base::Result is true
 * when it holds a value.
 */
#include "cmd/pellmor/docker/stop.h"

#include <unistd.h>

#include <atomic>
#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/ownership.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/live/principal_runtime.h"
#include "internal/testing/real_docker.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;

// What the daemon's three principal hooks were asked.
struct StopHookCalls {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Hands out a copy made under the lock, so a test can compare it at leisure while a hook may
  // still be adding.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Keeps at most one daemon at a time in daemon_; a test that wants another set of hooks closes and
// resets the current one before it calls StartDaemon again.
class PrincipalStopTest : public testing::PrincipalDockerTest {
 protected:
  void SetUp() override {
    PrincipalDockerTest::SetUp();
    ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(paths_));
  }
  void TearDown() override {
    // The hooks capture this fixture and write to calls_, so the daemon is closed before the base
    // class takes its own state down. A test that closed its daemon itself has already emptied the
    // pointer.
    if (daemon_) (void)daemon_->Close();
    daemon_.reset();
    PrincipalDockerTest::TearDown();
  }

  // Every value but kAll changes one hook: the proxy stop is left unset, the proxy stop fails, or
  // the retirement fails. The choice is fixed for the daemon's life.
  enum class Hooks { kAll, kNoProxyStop, kStopRefuses, kRetireFails };
  void StartDaemon(Hooks h = Hooks::kAll) {
    pellmorbus::DaemonOptions o;
    o.Paths = paths_;
    o.Version = "1.2.3-test";
    o.ExpectedUID = static_cast<uint32_t>(::getuid());
    o.LogWriter = [](std::string_view) {};
    auto& s = o.Hooks.Services;
    // Leaving the hook unset is what plays a daemon without a controller; the stop must then carry
    // on to the container instead of reporting a refusal.
    if (h != Hooks::kNoProxyStop) {
      s.StopPrincipalProxy = [this, h](const std::string& key) -> base::Error {
        calls_.Add("proxy-stop " + key);
        // The flag is read at each call, unlike h, so a test can make a running daemon refuse one
        // stop and accept the next without a restart. retireBreaks_ works the same way below.
        if (h == Hooks::kStopRefuses || refuseProxyStop_) return base::Error::New("no");
        return {};
      };
    }
    s.RetirePrincipalSessionRecordsLocked =
        [this, h](pellmorbus::Daemon&, const std::string& key,
                  const std::string&) -> std::expected<std::vector<std::string>, pellmorbus::SocketError> {
      calls_.Add("retire " + key);
      if (h == Hooks::kRetireFails || retireBreaks_) return std::unexpected(pellmorbus::SocketError{"INTERNAL", "retire broke"});
      return std::vector<std::string>{};
    };
    s.RefreshPrincipalSession = [this](pellmorbus::Daemon&, const base::Context&,
                                       const std::string& key) -> std::optional<pellmorbus::SocketError> {
      // The refresh is noted and then refused whatever the Hooks value, so "not now" is the text
      // to look for in a refresh that got as far as this hook.
      calls_.Add("refresh " + key);
      return pellmorbus::SocketError{"CONFLICT", "not now"};
    };
    auto d = pellmorbus::StartDaemon(base::Background(), std::move(o));
    ASSERT_TRUE(d) << d.error().Message();
    daemon_ = *d;
  }

  void SetMarker(std::string_view name) {
    ASSERT_FALSE(ps::setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, paths_, name, true, "1\n"));
  }
  bool Marker(std::string_view name) {
    // A lookup that fails reads as an absent marker, so an EXPECT_FALSE on this does not tell the
    // two apart.
    auto m = ps::agentRuntimeMarkerExists(binding_.Origin, binding_.PrincipalID, paths_, name);
    return m && *m;
  }
  bool CleanupPending() { return *ps::AgentRuntimeCleanupPending(binding_.Origin, binding_.PrincipalID, paths_); }
  // A runtime that ran: markers, ledger, container.
  void Ran() {
    // The stop clears these markers and removes the container, so tests call Ran again to bring
    // the runtime back before another stop. The ledger entry outlives a stop without purge, and
    // marking the same volume a second time must succeed.
    SetMarker(ps::kRuntimeCreatedMarker);
    SetMarker(ps::kRuntimeStopRequiredMarker);
    ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target_, paths_));
    AddOwnedContainer();
  }
  base::Error Stop(bool purge = false, bool refresh = false) {
    return stopPrincipalRuntimeWithOptions(base::Background(), purge, refresh, paths_, binding_);
  }

  StopHookCalls calls_;
  // Atomic because the test flips them while a running daemon's hooks may read them.
  std::atomic<bool> refuseProxyStop_{false};
  std::atomic<bool> retireBreaks_{false};
  std::shared_ptr<pellmorbus::Daemon> daemon_;
};

TEST_F(PrincipalStopTest, NeverHadARuntime) {
  StartDaemon();
  // A leftover refresh marker without a created marker: the stop has no runtime to retire, yet it
  // must still clear this one.
  SetMarker(ps::kRuntimeRefreshPendingMarker);
  EXPECT_FALSE(Stop());
  EXPECT_FALSE(Marker(ps::kRuntimeRefreshPendingMarker));
  EXPECT_TRUE(calls_.Get().empty());  // no session files
  // The session file is the one thing that changed since the first stop, and it alone brings on
  // the retirement call. The proxy stop is still not asked, because no runtime was ever recorded.
  AddSession("pellmor-alpha-1");
  EXPECT_FALSE(Stop());
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"retire " + target_.key}));
  EXPECT_TRUE(docker_->Calls().empty());
  // Refresh on: nothing is asked.
  EXPECT_FALSE(Stop(false, true));
  // The count stays at the one retirement from before, so the stop with refresh added no call
  // although the session file is still there.
  EXPECT_EQ(calls_.Get().size(), 1u);
}

TEST_F(PrincipalStopTest, NoDaemonHoldsTheLockThroughout) {
  Ran();
  AddSession("pellmor-alpha-1");
  Put("user/.pellmor-io/daemon.sock", "");  // a stale socket file
  const std::string proxySock = principalProxySocketPathFor(target_.key);
  // Put takes a path relative to dir_, so the directory and its slash are cut off: with a dir_ of
  // 6 characters the relative part starts at index 7.
  Put(proxySock.substr(dir_.size() + 1), "");
  // While the stop runs (at its docker commands) the lock is held.
  bool lockHeldDuringStop = false;
  base::ScopedOverride run(principalDockerRun, [&](const base::Context& c, const std::string& p,
                                                   const principalDockerArgs& a) {
    // Tries to take the lock from inside the stop: failing to get it means that the stop holds it.
    // One failed attempt sets the flag for good, and at least one docker command must run for it
    // to be set at all.
    auto lock = pellmorbus::detail::acquireDaemonLock(paths_);
    lockHeldDuringStop = lockHeldDuringStop || !lock;
    // Passes the command on to the real runner, so the stop sees ordinary docker answers and the
    // removals checked below do happen.
    return principalDockerCombinedOutput(c, p, a);
  });
  EXPECT_FALSE(Stop());
  EXPECT_TRUE(lockHeldDuringStop);
  EXPECT_FALSE(Exists("user/.pellmor-io/daemon.sock"));
  EXPECT_FALSE(base::Lstat(proxySock));
  EXPECT_FALSE(docker_->HasContainer(target_.container));
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
  EXPECT_FALSE(CleanupPending());
  // The lock is free again once the stop returned.
  EXPECT_TRUE(pellmorbus::detail::acquireDaemonLock(paths_));
}

TEST_F(PrincipalStopTest, DaemonAnswers) {
  {
    SCOPED_TRACE("without a controller: UNAVAILABLE, the container still goes");
    StartDaemon(Hooks::kNoProxyStop);
    Ran();
    EXPECT_FALSE(Stop());
    EXPECT_FALSE(docker_->HasContainer(target_.container));
    (void)daemon_->Close();
    daemon_.reset();
  }
  {
    SCOPED_TRACE("a refusal leaves the cleanup pending");
    StartDaemon(Hooks::kStopRefuses);
    Ran();
    // The container is still there afterwards, which pins the order: the proxy has to be stopped
    // before docker is asked to remove anything.
    EXPECT_EQ(Stop().Message(), "daemon refused to stop principal runtime proxy");
    EXPECT_TRUE(CleanupPending());
    EXPECT_TRUE(docker_->HasContainer(target_.container));
    (void)daemon_->Close();
    daemon_.reset();
  }
  {
    SCOPED_TRACE("a retirement error");
    StartDaemon(Hooks::kRetireFails);
    // The runtime refused in the block above is still pending here. This stop finishes that
    // cleanup first and asks for the session retirement afterwards, which is why the error comes
    // back while CleanupPending is already false.
    AddSession("pellmor-alpha-1");
    EXPECT_EQ(Stop().Message(), "retire broke");
    EXPECT_FALSE(CleanupPending());
  }
  // Refresh: the refusal texts and the managed-session refusal.
  EXPECT_EQ(requestPrincipalRuntimeRefresh(base::Background(), paths_, binding_).Message(),
            "daemon refused principal runtime refresh: not now");
  // With these two variables set the same call is refused with a different text, and the hook's
  // "not now" no longer shows.
  SetEnv("PELLMOR_IO_SESSION_ID", "sess_0123456789abcdefghij");
  SetEnv("PELLMOR_IO_SESSION_GENERATION", "gen_0123456789abcdef");
  EXPECT_EQ(requestPrincipalRuntimeRefresh(base::Background(), paths_, binding_).Message(),
            "running daemon owner authority is required to refresh a principal runtime");
}

TEST_F(PrincipalStopTest, CollisionBlocksUntilALaterStop) {
  StartDaemon();
  Ran();
  // The container carries the principal's own name but another daemon's label, so the name alone
  // must not be enough for the stop to remove it.
  docker_->AddContainer(target_.container,
                        testing::OwnershipLabelsWith(target_, "pellmor.owner.daemon", "5555555555555555"), true);
  base::Error err = Stop();
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check; the
  // detail after the colon is left open.
  EXPECT_EQ(err.Message().rfind("refusing to retire colliding principal runtime container " + target_.container + ": ", 0),
            0u)
      << err.Message();
  EXPECT_TRUE(CleanupPending());
  // Takes the container out of the scripted engine's state directly, as if its owner had removed
  // it. The pending marker from the failed stop is what the next stop then works off.
  docker_->Edit([&](nlohmann::json& st) { st["containers"].erase(target_.container); });
  EXPECT_FALSE(Stop());
  EXPECT_FALSE(CleanupPending());
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
}

TEST_F(PrincipalStopTest, PurgeRemovesVolumesNetworksAndTheLedgerLast) {
  StartDaemon();
  Ran();
  // Same key, other namespace: the second target shares the ledger but has its own volume name.
  // The purge must find that volume through the ledger, since the stop is called with nothing that
  // names this owner.
  principalDockerOwnership o2 = target_.owner;
  o2.ns = "6666666666666666";
  principalDockerTarget second = principalDockerTargetFor(target_.key, o2);
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(second, paths_));
  for (const auto* t : {&target_, &second}) docker_->AddVolume(t->volume, testing::OwnershipLabels(*t));
  docker_->AddNetwork(target_.network, testing::OwnershipLabels(target_));  // the second's is gone
  const std::string ledger = principalRuntimeVolumeLedgerPath(target_.key, paths_);
  {
    SCOPED_TRACE("without purge the ledger and volumes stay");
    EXPECT_FALSE(Stop());
    EXPECT_TRUE(base::Lstat(ledger));
    EXPECT_TRUE(docker_->HasVolume(target_.volume));
  }
  // The stop above already retired the container and its markers, so the runtime is laid down
  // anew. The second owner's ledger entry is still there from before.
  Ran();
  // Empties the call log so that the count of "network rm" at the end covers the purge alone.
  docker_->ClearLog();
  EXPECT_FALSE(Stop(/*purge=*/true));
  EXPECT_FALSE(docker_->HasVolume(target_.volume));
  EXPECT_FALSE(docker_->HasVolume(second.volume));
  EXPECT_FALSE(docker_->HasNetwork(target_.network));
  EXPECT_FALSE(base::Lstat(ledger));
  // Two owners are in the ledger but one network exists, so a single removal is expected: the
  // absent network must neither be removed nor fail the purge.
  EXPECT_EQ(docker_->CallsStartingWith("network rm").size(), 1u);
}

TEST_F(PrincipalStopTest, MissingDockerKeepsThePrincipalBlocked) {
  StartDaemon();
  Ran();
  // Points PATH at a directory that offers no docker program. The stop cannot show that the
  // container is gone, so it must keep the markers instead of treating the runtime as retired.
  SetEnv("PATH", P("nothing"));
  EXPECT_EQ(Stop().Message(), "Docker is unavailable; cannot retire the principal runtime safely");
  EXPECT_TRUE(CleanupPending());
  EXPECT_TRUE(Marker(ps::kRuntimeCreatedMarker));
}

// What a stop that failed at one step leaves.
struct StopFaultLeft {
  // The table fills these by position. Step 21, for example, has {true, false, false, true, true}:
  // cleanup still pending, container gone, created marker cleared, stop-required marker still set,
  // absence proof recorded.
  bool pending, container, created, stopRequired, proven;
};
struct StopFaultCase {
  // Also selects the injected failure, through failAt or the branches on c.step in the test, so
  // renumbering a row means changing both. Two rows share step 23 and are told apart by their
  // fault text.
  int step;
  // More than a label: "daemon retirement" is compared in the test to choose that fault, and the
  // text becomes part of the test's name, so it must stay unique within a step.
  const char* fault;  // how the step fails
  // The error's beginning; "{container}" and "{volume}" stand for the
  // principal's names.
  std::string message;
  bool purge;
  StopFaultLeft left;
};
// Read downwards, the rows give the order in which a stop settles things: the container is gone
// from step 16, the proof is there from step 20, the created marker is cleared by step 21,
// stop-required by step 22, and pending together with the proof by step 23. Step 15 interrupts the
// pattern because its fault is ignored and the whole stop succeeds. Moving a step in the stop
// shifts these columns.
const StopFaultCase kStopFaultCases[] = {
    // The mark fails and generation authority is not durably pending.
    {10, "mark", "step 10 broke", false, {true, true, true, true, false}},
    {11, "daemon refuses the proxy stop", "daemon refused to stop principal runtime proxy", false,
     {true, true, true, true, false}},
    {12, "docker not found", "Docker is unavailable; cannot retire the principal runtime safely", false,
     {true, true, true, true, false}},
    // An engine that cannot be asked is named (as the environment chooses it).
    {13, "legacy ledger inspect", "the Docker engine ", false, {true, true, true, true, false}},
    {14, "rm -f", "retire principal runtime container {container}: ", false, {true, true, true, true, false}},
    // The proxy socket cannot be removed: ignored.
    {15, "proxy socket", "", false, {false, false, false, false, false}},
    {16, "runtime root", "step 16 broke", false, {true, false, true, true, false}},
    {17, "volume rm", "purge principal runtime home {volume}: ", true, {true, false, true, true, false}},
    // The mark fails while generation authority is durably pending: the
    // removals run, and the marking error comes back before any marker moves.
    {18, "mark with authority pending", "step 18 broke", false, {true, false, true, true, false}},
    {19, "absence proof", "step 19 broke", false, {true, false, true, true, false}},
    {20, "runtime-created", "step 20 broke", false, {true, false, true, true, true}},
    {21, "runtime-stop-required", "step 21 broke", false, {true, false, false, true, true}},
    {22, "finalize", "step 22 broke", false, {true, false, false, false, true}},
    // Every marker is settled; only the clearing of a restart failed.
    {23, "runtime-refresh-pending", "step 23 broke", false, {false, false, false, false, false}},
    {23, "daemon retirement", "retire broke", false, {false, false, false, false, false}},
    {24, "ledger file", "step 24 broke", true, {false, false, false, false, false}},
};

// Lets gtest name the failing case in its output by step and fault; without it the struct would be
// shown as raw bytes.
void PrintTo(const StopFaultCase& c, std::ostream* os) { *os << "step " << c.step << ": " << c.fault; }

class PrincipalStopFaultTest : public PrincipalStopTest, public ::testing::WithParamInterface<StopFaultCase> {};

// A stop that fails at any step from the pending mark on leaves the markers
// as far as it came, and the next stop settles them.
TEST_P(PrincipalStopFaultTest, TheNextStopSettlesWhatAFailureLeft) {
  const StopFaultCase& c = GetParam();
  StartDaemon();
  const std::string& origin = binding_.Origin;
  const std::string& id = binding_.PrincipalID;
  // The step whose function value fails; 0 for none.
  std::atomic<int> failAt{0};
  // Puts the step number into the message, which is what the table looks for: failAt 16 gives
  // "step 16 broke".
  auto broke = [&](int step) { return base::Errorf("step %d broke", step); };
  // Like the overrides after it, this fails for its own step and otherwise calls the real
  // function, so everything before and after the broken step runs as usual.
  base::ScopedOverride mark(principalRuntimeMarkCleanupPending,
                            [&](std::string_view o, std::string_view i, const pellmorbus::Paths& h, bool refresh,
                                bool authority) -> base::Error {
                              // Steps 10 and 18 fail the same call. What separates them is the
                              // generation file, which is written below for step 10 alone.
                              if (failAt == 10 || failAt == 18) return broke(failAt);
                              return ps::SetAgentRuntimeCleanupPendingState(o, i, h, true, refresh, authority);
                            });
  base::ScopedOverride look(principalDockerLookPath, [&](std::string_view name) -> base::Result<std::string> {
    // The stop replaces this error by its own "Docker is unavailable" text, so the table does not
    // expect "step 12 broke".
    if (failAt == 12) return std::unexpected(broke(12));
    return base::LookPath(name);
  });
  base::ScopedOverride root(principalRuntimeRemoveRoot, [&](const std::string& path) -> base::Error {
    if (failAt == 16) return broke(16);
    return removePrincipalRuntimeRootDurable(path);
  });
  base::ScopedOverride proven(principalRuntimeSetAbsenceProven,
                              [&](std::string_view o, std::string_view i, const pellmorbus::Paths& h) -> base::Error {
                                if (failAt == 19) return broke(19);
                                return ps::SetAgentRuntimeCleanupAbsenceProven(o, i, h);
                              });
  base::ScopedOverride created(principalRuntimeSetCreated, [&](std::string_view o, std::string_view i, bool c,
                                                               const pellmorbus::Paths& h) -> base::Error {
    if (failAt == 20) return broke(20);
    return ps::SetAgentRuntimeCreated(o, i, h, c);
  });
  base::ScopedOverride marker(principalRuntimeSetMarker,
                              [&](std::string_view o, std::string_view i, const pellmorbus::Paths& h,
                                  std::string_view name, bool write, std::string_view content) -> base::Error {
                                // One function writes several markers, so the name decides which
                                // step is meant; a write to another marker goes through even while
                                // failAt is 21 or 23.
                                if (failAt == 21 && name == ps::kRuntimeStopRequiredMarker) return broke(21);
                                if (failAt == 23 && name == ps::kRuntimeRefreshPendingMarker) return broke(23);
                                return ps::setAgentRuntimeMarkerContent(o, i, h, name, write, content);
                              });
  base::ScopedOverride finalize(principalRuntimeFinalizeCleanup,
                                [&](std::string_view o, std::string_view i, const pellmorbus::Paths& h) -> base::Error {
                                  if (failAt == 22) return broke(22);
                                  return ps::FinalizeAgentRuntimeCleanup(o, i, h);
                                });
  base::ScopedOverride ledgerGone(principalRuntimeRemoveVolumeLedger,
                                  [&](const std::string& path) -> base::Error {
                                    if (failAt == 24) return broke(24);
                                    return removePrincipalRuntimeVolumeLedgerDurable(path);
                                  });
  auto layout = pellmorsync::AgentBindingLayout(origin, id, paths_);
  ASSERT_TRUE(layout) << layout.error().Message();
  const std::string generation = layout->GenerationPath;
  const std::string ledger = principalRuntimeVolumeLedgerPath(target_.key, paths_);

  Ran();
  // Gives step 23 a marker to clear, and gives the check at the end of the test something to find
  // gone.
  SetMarker(ps::kRuntimeRefreshPendingMarker);
  if (c.purge) docker_->AddVolume(target_.volume, testing::OwnershipLabels(target_));
  const std::string proxySock = principalProxySocketPathFor(target_.key);
  std::string fault = c.fault;
  if (c.step == 10) {
    // With this file in place the failed mark ends the stop before anything is removed, so the
    // container is expected to remain. Step 18 goes without the file, and there the removals run
    // before the error is returned.
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(generation, "{}\n", 0600));
  }
  if (c.step == 11) refuseProxyStop_ = true;
  if (c.step == 13) {
    // Overwrites the entry that Ran made with a line holding the namespace alone, the older ledger
    // form, which makes the stop inspect docker. That inspection is then made to fail.
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(ledger, target_.owner.ns + "\n", 0600));
    docker_->AddFault("inspect", 1, "engine down", 0, 1);
  }
  if (c.step == 14) docker_->AddFault("rm -f", 1, "scripted", 0, 1);
  if (c.step == 15) {
    // A directory with a file in it takes the socket's place, because a plain remove cannot delete
    // a directory that is not empty.
    ASSERT_FALSE(base::MkdirAll(proxySock, 0700));
    Put(proxySock.substr(dir_.size() + 1) + "/busy", "");
  }
  if (c.step == 17) docker_->AddFault("volume rm", 1, "scripted", 0, 1);
  if (fault == "daemon retirement") {
    // Without a session file the stop asks for no retirement, and the broken hook would never be
    // reached.
    AddSession("pellmor-alpha-1");
    retireBreaks_ = true;
  }
  // The retirement fault comes from the daemon's hook, so failAt stays 0 here; with 23 the refresh
  // marker would fail first and hide it.
  failAt = fault == "daemon retirement" ? 0 : c.step;

  std::string message = c.message;
  // The table is built before any fixture exists, so the principal's names are filled in here.
  // Each placeholder is replaced once per message.
  for (const auto& [hole, value] : {std::pair{std::string("{container}"), target_.container},
                                    std::pair{std::string("{volume}"), target_.volume}}) {
    if (auto at = message.find(hole); at != std::string::npos) message.replace(at, hole.size(), value);
  }
  base::Error err = Stop(c.purge);
  if (message.empty()) {
    EXPECT_FALSE(err) << err.Message();
  } else {
    // Compares just as many characters as the expected text has, since what docker or the engine
    // adds after it varies.
    EXPECT_EQ(err.Message().substr(0, message.size()), message) << err.Message();
  }
  EXPECT_EQ(CleanupPending(), c.left.pending);
  EXPECT_EQ(docker_->HasContainer(target_.container), c.left.container);
  EXPECT_EQ(Marker(ps::kRuntimeCreatedMarker), c.left.created);
  EXPECT_EQ(Marker(ps::kRuntimeStopRequiredMarker), c.left.stopRequired);
  EXPECT_EQ(Marker(ps::kRuntimeCleanupAbsenceProvenMarker), c.left.proven);
  // At step 24 all markers are settled and yet the ledger file remains. The second purge therefore
  // has to remove it without a pending cleanup to point the way.
  if (c.step == 24) {
    EXPECT_TRUE(base::Lstat(ledger));
  }

  // Everything works again: the next stop settles every marker.
  failAt = 0;
  refuseProxyStop_ = false;
  retireBreaks_ = false;
  if (c.step == 10) {
    ASSERT_FALSE(base::Remove(generation));
  }
  if (c.step == 15) {
    ASSERT_FALSE(base::RemoveAll(proxySock));
  }
  // Uses the same purge flag as the failed stop, so that steps 17 and 24 reach the volume and the
  // ledger again.
  err = Stop(c.purge);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(CleanupPending());
  EXPECT_FALSE(docker_->HasContainer(target_.container));
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
  EXPECT_FALSE(Marker(ps::kRuntimeCleanupAbsenceProvenMarker));
  EXPECT_FALSE(Marker(ps::kRuntimeRefreshPendingMarker));
  if (c.purge) {
    EXPECT_FALSE(base::Lstat(ledger));
    EXPECT_FALSE(docker_->HasVolume(target_.volume));
  }
}

INSTANTIATE_TEST_SUITE_P(EachStep, PrincipalStopFaultTest, ::testing::ValuesIn(kStopFaultCases),
                         [](const ::testing::TestParamInfo<StopFaultCase>& info) {
                           // gtest accepts letters, digits and underscores in these names, and
                           // they must be unique. Step 14 with "rm -f" becomes "Step14_rm__f", the
                           // space and the dash each turning into an underscore.
                           std::string name = "Step" + std::to_string(info.param.step) + "_";
                           for (const char* p = info.param.fault; *p; ++p) {
                             // The cast matters because isalnum is undefined for a negative char.
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// A pending cleanup with its absence proof alone is finished in step 8,
// without a docker command.
TEST_F(PrincipalStopTest, APendingCleanupWithItsAbsenceProofIsFinishedAtOnce) {
  StartDaemon();
  // The three flags are pending, refresh and authority, so this is a pending cleanup with neither
  // of the other two.
  ASSERT_FALSE(ps::SetAgentRuntimeCleanupPendingState(binding_.Origin, binding_.PrincipalID, paths_, true, false, false));
  ASSERT_FALSE(ps::SetAgentRuntimeCleanupAbsenceProven(binding_.Origin, binding_.PrincipalID, paths_));
  EXPECT_FALSE(Stop());
  EXPECT_FALSE(CleanupPending());
  EXPECT_FALSE(Marker(ps::kRuntimeCleanupAbsenceProvenMarker));
  EXPECT_TRUE(docker_->Calls().empty());
}

// Each daemon call carries its own limit, in the context and the call alike.
TEST_F(PrincipalStopTest, EachDaemonCallHasItsLimit) {
  struct Seen {
    std::string op;
    std::chrono::nanoseconds limit;
    std::chrono::nanoseconds left;  // the context's deadline from the call
  };
  std::vector<Seen> seen;
  // Takes the place of the whole socket call, so no daemon is started in this test.
  base::ScopedOverride call(principalRuntimeStopCallSocket,
                            [&](const base::Context& ctx, const pellmorbus::Paths&, const pellmorbus::SocketRequest& req,
                                std::chrono::nanoseconds limit) -> base::Result<pellmorbus::SocketResponse> {
                              auto deadline = ctx.Deadline();
                              // A context without a deadline is recorded as the largest duration,
                              // so it fails the upper bound below instead of passing unnoticed.
                              seen.push_back({req.Op, limit,
                                              deadline ? *deadline - std::chrono::system_clock::now()
                                                       : std::chrono::nanoseconds::max()});
                              pellmorbus::SocketResponse resp;
                              // Echoes the request's ID and reports OK, so the three callers take
                              // their success path.
                              resp.ID = req.ID;
                              resp.OK = true;
                              return resp;
                            });
  AddSession("pellmor-alpha-1");
  auto bg = base::Background();
  ASSERT_FALSE(requestPrincipalRuntimeRefresh(bg, paths_, binding_));
  // This call returns a Result, so success is true here, while the calls around it return an Error
  // and are expected to be false.
  ASSERT_TRUE(requestPrincipalRuntimeProxyStop(bg, target_.key, paths_));
  ASSERT_FALSE(requestPrincipalSessionRetirement(bg, target_.key, paths_));
  const std::pair<const char*, std::chrono::seconds> want[] = {
      {"principal.proxy-refresh", std::chrono::seconds(120)},
      {"principal.proxy-stop", std::chrono::seconds(5)},
      {"principal.sessions-retire", std::chrono::seconds(5)},
  };
  // An assertion, because the loop indexes want by the position in seen and must not run past its
  // end.
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(seen[i].op, want[i].first);
    EXPECT_EQ(seen[i].limit, want[i].second);
    EXPECT_LE(seen[i].left, want[i].second);
    // The remaining time may have shrunk by less than a second since the deadline was set: for a 5
    // second limit it must lie above 4 and at most at 5.
    EXPECT_GT(seen[i].left, want[i].second - std::chrono::seconds(1));
  }
}

TEST_F(PrincipalStopTest, TheSyncSeamReachesThisStop) {
  InstallPrincipalRuntimeStopHooks();
  StartDaemon();
  Ran();
  // Goes in through the sync engine's function, not the fixture's Stop; the container disappears
  // only if the installed hook leads to this stop.
  EXPECT_FALSE(ps::stopPrincipalRuntime(base::Background(), false, paths_, binding_));
  EXPECT_FALSE(docker_->HasContainer(target_.container));
}

// What `docker` answers is trusted only from the engine the runtime's
// record names: with that engine's ID recorded, a `docker` whose engine
// gives another ID, or none, leaves the runtime (container, volume, ledger)
// as it is and says so; the recorded engine's own answer, and a record
// written before IDs were kept, let the purge go on.
TEST_F(PrincipalStopTest, OnlyTheRecordedEngineIsTrustedToTellWhatIsGone) {
  StartDaemon();
  struct Case {
    std::string name, recorded;
    std::optional<std::string> answer;  // what `docker info` gives; nullopt: it fails
    std::string says;                   // the refusal; "" for a purge that goes on
  };
  const std::vector<Case> cases = {
      {"another engine", "DAEM:ON00", "OTHE:R000",
       ", is not the engine that " + docker_->Program() + " reaches (that one gives the engine ID \"OTHE:R000\", the "
       "daemon's gave \"DAEM:ON00\")"},
      {"an engine that does not tell", "DAEM:ON00", std::nullopt, ", could not be asked: "},
      {"the recorded engine", "DAEM:ON00", "DAEM:ON00", ""},
      {"a record without an ID", "", std::nullopt, ""},
  };
  const std::string ledger = principalRuntimeVolumeLedgerPath(target_.key, paths_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, and a refused one leaves its runtime and pending cleanup
    // behind. Laying the runtime and volume down again gives the purging cases something to
    // remove.
    Ran();
    docker_->AddVolume(target_.volume, testing::OwnershipLabels(target_));
    const std::string root = principalRuntimeRoot(paths_, target_.key);
    ASSERT_FALSE(base::MkdirAll(root, 0700));
    // The record as the daemon writes it: the engine variables, and the
    // engine's ID when it told one.
    nlohmann::json record = {{"DOCKER_CONFIG", P("user/.docker")}};
    // A record without an ID lacks the key altogether; it does not hold an empty string.
    if (!c.recorded.empty()) record["engine_id"] = c.recorded;
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(root + "/docker-engine.json", record.dump() + "\n", 0600));
    if (c.answer) docker_->AddFault("info --format {{.ID}}", 0, *c.answer + "\n", 0, 1);
    base::Error err = Stop(/*purge=*/true);
    if (c.says.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(docker_->HasContainer(target_.container));
      EXPECT_FALSE(docker_->HasVolume(target_.volume));
      EXPECT_FALSE(base::Lstat(ledger));
      continue;
    }
    // The message is checked in two pieces, since the engine's name before them and the advice
    // after them depend on the environment.
    EXPECT_NE(err.Message().find(", where the daemon started principal runtime container " + target_.container +
                                 c.says),
              std::string::npos)
        << err.Message();
    EXPECT_NE(err.Message().find("; nothing more of that runtime was removed: "), std::string::npos) << err.Message();
    EXPECT_TRUE(docker_->HasContainer(target_.container));
    EXPECT_TRUE(docker_->HasVolume(target_.volume));
    EXPECT_TRUE(base::Lstat(ledger));
    // The refusal must leave the cleanup pending as well, so that a later stop against the right
    // engine can finish it.
    EXPECT_TRUE(CleanupPending());
  }
}

// Stop and purge of real objects on the real engine.
using PrincipalStopRealEngineTest = testing::RealEngineBefore<PrincipalStopTest>;

TEST_F(PrincipalStopRealEngineTest, StopAndPurge) {
  pellmorbus::testing::RealDockerLane lane;
  StartDaemon();
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target_, paths_));
  SetMarker(ps::kRuntimeCreatedMarker);
  // The objects carry the lane's label, for the lane's own listing, as well as the ownership
  // labels by which the stop recognises them.
  std::vector<std::string> labels = {"--label", lane.Label()};
  for (const auto& [k, v] : testing::OwnershipLabels(target_)) {
    labels.push_back("--label");
    labels.push_back(k + "=" + v);
  }
  // Puts the labels between the command and its operands. For the container this order is
  // required: whatever follows the image name would be taken as its command.
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), labels.begin(), labels.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return lane.Docker(head);
  };
  ASSERT_EQ(with({"network", "create", "--driver", "bridge"}, {target_.network}).code, 0);
  ASSERT_EQ(with({"volume", "create"}, {target_.volume}).code, 0);
  // The container is created but not started, which is enough here: the stop has to remove it by
  // name and labels whether or not it runs.
  ASSERT_EQ(with({"create", "--name", target_.container, "--network=" + target_.network},
                 {"--entrypoint", "sleep", pellmorbus::testing::RealDockerPrincipalImage(), "infinity"})
                .code,
            0);
  EXPECT_FALSE(Stop(/*purge=*/true));
  EXPECT_TRUE(lane.Containers().empty());
  EXPECT_TRUE(lane.Volumes().empty());
  EXPECT_TRUE(lane.Networks().empty());
  EXPECT_FALSE(CleanupPending());
}

}  // namespace
}  // namespace pellmor::cmd
