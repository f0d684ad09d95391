#include "cmd/pellmor/docker/stop.h"

#include <unistd.h>

#include <gtest/gtest.h>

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
using pellmorbus::testing::DockerLabels;

// What the daemon's three principal hooks were asked.
struct StopHookCalls {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class PrincipalStopTest : public testing::PrincipalDockerTest {
 protected:
  void SetUp() override {
    PrincipalDockerTest::SetUp();
    ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(paths_));
  }
  void TearDown() override {
    if (daemon_) (void)daemon_->Close();
    daemon_.reset();
    PrincipalDockerTest::TearDown();
  }

  enum class Hooks { kAll, kNoProxyStop, kStopRefuses, kRetireFails };
  void StartDaemon(Hooks h = Hooks::kAll) {
    pellmorbus::DaemonOptions o;
    o.Paths = paths_;
    o.Version = "1.2.3-test";
    o.ExpectedUID = static_cast<uint32_t>(::getuid());
    o.LogWriter = [](std::string_view) {};
    auto& s = o.Hooks.Services;
    if (h != Hooks::kNoProxyStop) {
      s.StopPrincipalProxy = [this, h](const std::string& key) -> base::Error {
        calls_.Add("proxy-stop " + key);
        if (h == Hooks::kStopRefuses) return base::Error::New("no");
        return {};
      };
    }
    s.RetirePrincipalSessionRecordsLocked =
        [this, h](pellmorbus::Daemon&, const std::string& key,
                  const std::string&) -> std::expected<std::vector<std::string>, pellmorbus::SocketError> {
      calls_.Add("retire " + key);
      if (h == Hooks::kRetireFails) return std::unexpected(pellmorbus::SocketError{"INTERNAL", "retire broke"});
      return std::vector<std::string>{};
    };
    s.RefreshPrincipalSession = [this](pellmorbus::Daemon&, const base::Context&,
                                       const std::string& key) -> std::optional<pellmorbus::SocketError> {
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
    auto m = ps::agentRuntimeMarkerExists(binding_.Origin, binding_.PrincipalID, paths_, name);
    return m && *m;
  }
  bool CleanupPending() { return *ps::AgentRuntimeCleanupPending(binding_.Origin, binding_.PrincipalID, paths_); }
  // A runtime that ran: markers, ledger, container.
  void Ran() {
    SetMarker(ps::kRuntimeCreatedMarker);
    SetMarker(ps::kRuntimeStopRequiredMarker);
    ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target_, paths_));
    AddOwnedContainer();
  }
  base::Error Stop(bool purge = false, bool refresh = false) {
    return stopPrincipalRuntimeWithOptions(base::Background(), purge, refresh, paths_, binding_);
  }

  StopHookCalls calls_;
  std::shared_ptr<pellmorbus::Daemon> daemon_;
};

TEST_F(PrincipalStopTest, NeverHadARuntime) {
  StartDaemon();
  SetMarker(ps::kRuntimeRefreshPendingMarker);
  EXPECT_FALSE(Stop());
  EXPECT_FALSE(Marker(ps::kRuntimeRefreshPendingMarker));
  EXPECT_TRUE(calls_.Get().empty());  // no session files
  AddSession("pellmor-alpha-1");
  EXPECT_FALSE(Stop());
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"retire " + target_.key}));
  EXPECT_TRUE(docker_->Calls().empty());
  // Refresh on: nothing is asked.
  EXPECT_FALSE(Stop(false, true));
  EXPECT_EQ(calls_.Get().size(), 1u);
}

TEST_F(PrincipalStopTest, NoDaemonHoldsTheLockThroughout) {
  Ran();
  AddSession("pellmor-alpha-1");
  Put("user/.pellmor-io/daemon.sock", "");  // a stale socket file
  const std::string proxySock = principalProxySocketPathFor(target_.key);
  Put(proxySock.substr(dir_.size() + 1), "");
  // While the stop runs (at its docker commands) the lock is held.
  bool lockHeldDuringStop = false;
  base::ScopedOverride run(principalDockerRun, [&](const base::Context& c, const std::string& p,
                                                   const principalDockerArgs& a) {
    auto lock = pellmorbus::detail::acquireDaemonLock(paths_);
    lockHeldDuringStop = lockHeldDuringStop || !lock;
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
    EXPECT_EQ(Stop().Message(), "daemon refused to stop principal runtime proxy");
    EXPECT_TRUE(CleanupPending());
    EXPECT_TRUE(docker_->HasContainer(target_.container));
    (void)daemon_->Close();
    daemon_.reset();
  }
  {
    SCOPED_TRACE("a retirement error");
    StartDaemon(Hooks::kRetireFails);
    AddSession("pellmor-alpha-1");
    EXPECT_EQ(Stop().Message(), "retire broke");
    EXPECT_FALSE(CleanupPending());
  }
  // Refresh: the refusal texts and the managed-session refusal.
  EXPECT_EQ(requestPrincipalRuntimeRefresh(base::Background(), paths_, binding_).Message(),
            "daemon refused principal runtime refresh: not now");
  SetEnv("PELLMOR_IO_SESSION_ID", "sess_0123456789abcdefghij");
  SetEnv("PELLMOR_IO_SESSION_GENERATION", "gen_0123456789abcdef");
  EXPECT_EQ(requestPrincipalRuntimeRefresh(base::Background(), paths_, binding_).Message(),
            "running daemon owner authority is required to refresh a principal runtime");
}

TEST_F(PrincipalStopTest, CollisionBlocksUntilALaterStop) {
  StartDaemon();
  Ran();
  DockerLabels other = testing::OwnershipLabels(target_);
  other["pellmor.owner.daemon"] = "5555555555555555";
  docker_->AddContainer(target_.container, other, true);
  base::Error err = Stop();
  EXPECT_EQ(err.Message().rfind("refusing to retire colliding principal runtime container " + target_.container + ": ", 0),
            0u)
      << err.Message();
  EXPECT_TRUE(CleanupPending());
  docker_->Edit([&](nlohmann::json& st) { st["containers"].erase(target_.container); });
  EXPECT_FALSE(Stop());
  EXPECT_FALSE(CleanupPending());
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
}

TEST_F(PrincipalStopTest, PurgeRemovesVolumesNetworksAndTheLedgerLast) {
  StartDaemon();
  Ran();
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
  Ran();
  docker_->ClearLog();
  EXPECT_FALSE(Stop(/*purge=*/true));
  EXPECT_FALSE(docker_->HasVolume(target_.volume));
  EXPECT_FALSE(docker_->HasVolume(second.volume));
  EXPECT_FALSE(docker_->HasNetwork(target_.network));
  EXPECT_FALSE(base::Lstat(ledger));
  EXPECT_EQ(docker_->CallsStartingWith("network rm").size(), 1u);
}

TEST_F(PrincipalStopTest, MissingDockerKeepsThePrincipalBlocked) {
  StartDaemon();
  Ran();
  SetEnv("PATH", P("nothing"));
  EXPECT_EQ(Stop().Message(), "Docker is unavailable; cannot retire the principal runtime safely");
  EXPECT_TRUE(CleanupPending());
  EXPECT_TRUE(Marker(ps::kRuntimeCreatedMarker));
}

TEST_F(PrincipalStopTest, FailuresAtEachStepSettleOnTheNextStop) {
  StartDaemon();
  struct Case {
    const char* name;
    std::function<void()> inject;
  };
  for (const char* step : {"rm -f", "inspect --format", "finalize", "remove root"}) {
    SCOPED_TRACE(step);
    Ran();
    std::optional<base::ScopedOverride<base::Error(std::string_view, std::string_view, const pellmorbus::Paths&)>> fin;
    std::optional<base::ScopedOverride<base::Error(const std::string&)>> root;
    if (std::string(step) == "finalize") {
      fin.emplace(principalRuntimeFinalizeCleanup, [](std::string_view, std::string_view, const pellmorbus::Paths&) {
        return base::Error::New("finalize broke");
      });
    } else if (std::string(step) == "remove root") {
      root.emplace(principalRuntimeRemoveRoot, [](const std::string&) { return base::Error::New("root broke"); });
    } else {
      docker_->AddFault(step, 1, "scripted", 0, 1);
    }
    EXPECT_TRUE(Stop());
    EXPECT_TRUE(CleanupPending());
    fin.reset();
    root.reset();
    EXPECT_FALSE(Stop());
    EXPECT_FALSE(CleanupPending());
    EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
    EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
    EXPECT_FALSE(Marker(ps::kRuntimeCleanupAbsenceProvenMarker));
  }
  // A pending cleanup with its absence proof alone is finished at once.
  ASSERT_FALSE(ps::SetAgentRuntimeCleanupPendingState(binding_.Origin, binding_.PrincipalID, paths_, true, false, false));
  ASSERT_FALSE(ps::SetAgentRuntimeCleanupAbsenceProven(binding_.Origin, binding_.PrincipalID, paths_));
  ASSERT_FALSE(base::Remove(principalRuntimeVolumeLedgerPath(target_.key, paths_)));
  docker_->ClearLog();
  EXPECT_FALSE(Stop());
  EXPECT_FALSE(CleanupPending());
  EXPECT_TRUE(docker_->Calls().empty());
}

TEST_F(PrincipalStopTest, TheSyncSeamReachesThisStop) {
  InstallPrincipalRuntimeStopHooks();
  StartDaemon();
  Ran();
  EXPECT_FALSE(ps::stopPrincipalRuntime(base::Background(), false, paths_, binding_));
  EXPECT_FALSE(docker_->HasContainer(target_.container));
}

// Stop and purge of real objects on the real engine.
class PrincipalStopRealEngineTest : public PrincipalStopTest {
 protected:
  bool UseFakeDocker() const override { return false; }
  void SetUp() override {
    pellmorbus::testing::RealDockerOrSkip();
    if (IsSkipped()) return;
    PrincipalStopTest::SetUp();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    PrincipalStopTest::TearDown();
  }
};

TEST_F(PrincipalStopRealEngineTest, StopAndPurge) {
  pellmorbus::testing::RealDockerLane lane;
  StartDaemon();
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target_, paths_));
  SetMarker(ps::kRuntimeCreatedMarker);
  std::vector<std::string> labels = {"--label", lane.Label()};
  for (const auto& [k, v] : testing::OwnershipLabels(target_)) {
    labels.push_back("--label");
    labels.push_back(k + "=" + v);
  }
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), labels.begin(), labels.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return lane.Docker(head);
  };
  ASSERT_EQ(with({"network", "create", "--driver", "bridge"}, {target_.network}).code, 0);
  ASSERT_EQ(with({"volume", "create"}, {target_.volume}).code, 0);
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
