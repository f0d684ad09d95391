/*
 * Exercises the teardown of a principal's runtime and the start-up audit that clears what an
 * earlier run left behind. The tests build a running principal from a container, a runtime root,
 * markers, a ledger and a proxy, then call the controller and check which of these remain. Most of
 * them use a fake Docker whose faults, containers and ps output are set by the test, while the
 * last one talks to a real engine. The fixtures build on one another: the audit of listed
 * containers also needs a home paired with the binding's daemon. Failure cases matter as much as
 * successes, since markers must outlive a cleanup that did not finish.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/ownership.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/testing/real_docker.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::DockerLabels;
namespace ps = pellmorsync;

// Shares one target and binding among its helpers, so a test can call Running again after a
// cleanup to start over from the same state.
class PrincipalRuntimeStateTest : public testing::PrincipalDockerTest {
 protected:
  void SetUp() override {
    PrincipalDockerTest::SetUp();
    // The override is put in place after the base set-up and fixes the proxy transport to unix,
    // whatever the host would choose. Being an optional member, it lasts until the fixture is
    // destroyed, past TearDown.
    unix_.emplace(principalRuntimeTransportForHost, []() -> base::Result<std::string> { return std::string("unix"); });
  }

  const std::string& Origin() { return binding_.Origin; }
  const std::string& ID() { return binding_.PrincipalID; }
  void SetMarker(std::string_view name) {
    ASSERT_FALSE(ps::setAgentRuntimeMarkerContent(Origin(), ID(), paths_, name, true, "1\n"));
  }
  // A read error is recorded as a test failure and then reported as an absent marker, so a false
  // result alone does not show that the read worked.
  bool Marker(std::string_view name) {
    auto m = ps::agentRuntimeMarkerExists(Origin(), ID(), paths_, name);
    EXPECT_TRUE(m) << m.error().Message();
    return m && *m;
  }
  // Counts explicit stops; tests compare the value before and after a cleanup instead of expecting
  // a fixed number.
  uint64_t Epoch() {
    auto e = ps::AgentRuntimeExplicitStopEpoch(Origin(), ID(), paths_);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? *e : 0;
  }
  std::string MarkerPath(std::string_view name) { return *ps::agentRuntimeMarkerPath(Origin(), ID(), paths_, name); }
  // A published generation record: the authority is then not pending.
  void Publish() {
    auto layout = ps::AgentBindingLayout(Origin(), ID(), paths_);
    ASSERT_TRUE(layout);
    // An empty JSON object is enough here, as the tests need the record to exist and not to hold
    // anything.
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(layout->GenerationPath, "{}\n", 0600));
  }
  std::string Root() { return principalRuntimeRoot(paths_, target_.key); }
  // A running principal: its container, root, markers, ledger and proxy.
  void Running() {
    // The proxy is started last, and both markers are set as they would be for a live runtime, so
    // a test can see that each part was removed or left alone.
    AddOwnedContainer();
    ASSERT_FALSE(base::MkdirAll(Root() + "/session", 0700));
    SetMarker(ps::kRuntimeCreatedMarker);
    SetMarker(ps::kRuntimeStopRequiredMarker);
    ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target_, paths_));
    ASSERT_FALSE(controller_->startProxy(controller_->proxySocketPath(target_.key), binding_.Profile, "sess_x",
                                         "gen_x", "cap", target_));
  }
  bool ProxyRegistered() {
    // The proxies map is shared with the controller's own work, so it is read under the
    // controller's mutex.
    std::lock_guard lock(controller_->mu);
    return controller_->proxies.count(target_.key) > 0;
  }
  // Some tests leave the proxy registered, so it is stopped here with its result ignored.
  // Operations must then drain before the base fixture takes down what they use.
  void TearDown() override {
    (void)controller_->stopPrincipalProxy(target_.key);
    EXPECT_FALSE(controller_->waitForOperations(base::Background()));
    PrincipalDockerTest::TearDown();
  }
  std::optional<base::ScopedOverride<base::Result<std::string>()>> unix_;
};

TEST_F(PrincipalRuntimeStateTest, KillWithTheTmuxServerGoneStillCleansUp) {
  Publish();
  Running();
  AddSession("pellmor-alpha-1");
  // No tmux server was ever started for the container: "no server running".
  EXPECT_FALSE(controller_->KillSession(base::Background(), "pellmor-alpha-1"));
  EXPECT_FALSE(docker_->HasContainer(target_.container));
  EXPECT_FALSE(Exists("user/.pellmor-io/sync/principal-runtime/" + target_.key));
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
  // All the parts set up by Running are checked, and the pending cleanup must be finished as well,
  // since a request left behind would hold back the next launch.
  EXPECT_FALSE(ProxyRegistered());
  EXPECT_FALSE(*ps::AgentRuntimeCleanupPending(Origin(), ID(), paths_));
}

TEST_F(PrincipalRuntimeStateTest, FailingTmuxKillWithGoodCleanupSucceeds) {
  Publish();
  Running();
  AddSession("pellmor-alpha-1");
  // Unlike a missing server, this error is not recognised as a session that is gone. The kill
  // still succeeds, because the cleanup removes the container.
  docker_->AddFault("tmux -L pellmor-principal kill-session", 1, "tmux exploded");
  EXPECT_FALSE(controller_->KillSession(base::Background(), "pellmor-alpha-1"));
  EXPECT_FALSE(docker_->HasContainer(target_.container));
}

TEST_F(PrincipalRuntimeStateTest, GoneLegacyEntryFallsBackToTheTargetsContainer) {
  Publish();
  Running();
  // A bare namespace line makes a legacy entry. The container name built from it,
  // pellmor-principal-0123456789abcdef- plus the key, does not exist in the fake, so the loop
  // skips it and the fallback removes the target's container, once.
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(principalRuntimeVolumeLedgerPath(target_.key, paths_),
                                                  "0123456789abcdef\n", 0600));
  EXPECT_FALSE(controller_->cleanupSessionRuntimeWithRefreshPolicy(base::Background(), principalRefreshPolicy::kStop,
                                                                   target_, binding_));
  EXPECT_FALSE(docker_->HasContainer(target_.container));
  auto rm = docker_->CallsStartingWith("rm -f " + target_.container);
  EXPECT_EQ(rm.size(), 1u);
}

TEST_F(PrincipalRuntimeStateTest, ForeignContainerOfThePrincipalsNameIsKept) {
  Publish();
  Running();
  // Takes the place of the container from Running: same name, but a daemon label that does not
  // match the target's ownership labels.
  docker_->AddContainer(target_.container,
                        testing::OwnershipLabelsWith(target_, "pellmor.owner.daemon", "2222222222222222"), true);
  AddSession("pellmor-alpha-1");
  base::Error err = controller_->KillSession(base::Background(), "pellmor-alpha-1");
  EXPECT_NE(err.Message().find("refusing to retire colliding principal runtime container " + target_.container + ": "),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(docker_->HasContainer(target_.container));
  // The refusal comes before the markers are cleared, so both the created marker and the cleanup
  // request stay for another attempt.
  EXPECT_TRUE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_TRUE(*ps::AgentRuntimeCleanupPending(Origin(), ID(), paths_));
}

TEST_F(PrincipalRuntimeStateTest, FailedStateWriteByPolicy) {
  // The cleanup request cannot be written: a directory where it goes.
  auto blockWrite = [&] {
    // The child x keeps the directory from being empty, so a rename or an unlink cannot replace it
    // with a file.
    ASSERT_FALSE(base::MkdirAll(MarkerPath(ps::kRuntimeCleanupPendingMarker) + "/x", 0700));
  };
  {
    SCOPED_TRACE("stop: nothing is touched");
    Running();
    blockWrite();
    EXPECT_TRUE(controller_->cleanupSessionRuntimeWithRefreshPolicy(base::Background(), principalRefreshPolicy::kStop,
                                                                    target_, binding_));
    // The stop policy returns the write error before the proxy is revoked, so the runtime keeps
    // everything it had.
    EXPECT_TRUE(ProxyRegistered());
    EXPECT_TRUE(docker_->HasContainer(target_.container));
  }
  {
    SCOPED_TRACE("keep refresh while the authority is durably pending");
    // No generation.json: the authority is durably pending.
    base::Error err = controller_->cleanupSessionRuntimeWithRefreshPolicy(
        base::Background(), principalRefreshPolicy::kKeepRefresh, target_, binding_);
    EXPECT_TRUE(err);
    EXPECT_FALSE(docker_->HasContainer(target_.container));
    EXPECT_FALSE(base::Lstat(Root()));
    EXPECT_TRUE(Marker(ps::kRuntimeCreatedMarker));
    EXPECT_TRUE(Marker(ps::kRuntimeStopRequiredMarker));
  }
}

TEST_F(PrincipalRuntimeStateTest, WithoutDockerTheProxyIsRevokedFirst) {
  Publish();
  Running();
  // Points PATH at a directory without a docker program, so the lookup fails after the proxy is
  // gone.
  SetEnv("PATH", P("nothing"));
  EXPECT_EQ(controller_->cleanupSessionRuntimeWithRefreshPolicy(base::Background(), principalRefreshPolicy::kStop,
                                                                target_, binding_)
                .Message(),
            "Docker is unavailable; cannot stop the principal session safely");
  EXPECT_FALSE(ProxyRegistered());
  EXPECT_TRUE(Marker(ps::kRuntimeCreatedMarker));
}

TEST_F(PrincipalRuntimeStateTest, PoliciesAndTheRefreshMarker) {
  Publish();
  // Each row gives the refresh marker before and after a cleanup, and whether the explicit-stop
  // epoch rises. The epoch rises exactly in the rows that end without a refresh: "keep existing,
  // none" goes from false to false and raises it, "keep existing, one" stays true and does not.
  struct Case {
    const char* name;
    principalRefreshPolicy policy;
    bool refreshBefore;
    bool refreshAfter;
    bool epochRaised;
  };
  for (const Case& c : {Case{"stop", principalRefreshPolicy::kStop, true, false, true},
                        Case{"keep refresh", principalRefreshPolicy::kKeepRefresh, false, true, false},
                        Case{"keep existing, none", principalRefreshPolicy::kKeepExistingRefresh, false, false, true},
                        Case{"keep existing, one", principalRefreshPolicy::kKeepExistingRefresh, true, true, false}}) {
    SCOPED_TRACE(c.name);
    // The cleanup of the previous row removed the runtime, so it is built anew for each policy.
    Running();
    if (c.refreshBefore) SetMarker(ps::kRuntimeRefreshPendingMarker);
    uint64_t epoch = Epoch();
    EXPECT_FALSE(controller_->cleanupSessionRuntimeWithRefreshPolicy(base::Background(), c.policy, target_, binding_));
    EXPECT_EQ(Marker(ps::kRuntimeRefreshPendingMarker), c.refreshAfter);
    EXPECT_EQ(Epoch() > epoch, c.epochRaised);
    EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
    EXPECT_FALSE(*ps::AgentRuntimeCleanupPending(Origin(), ID(), paths_));
    // Rows that keep the refresh leave its marker behind, which would spoil a following row that
    // starts without one.
    ASSERT_FALSE(ps::setAgentRuntimeMarkerContent(Origin(), ID(), paths_, ps::kRuntimeRefreshPendingMarker, false, ""));
  }
}

// ---- the start-up audit ----

TEST_F(PrincipalRuntimeStateTest, AuditQuickExitAndEvidence) {
  // Nothing there: no Docker lookup at all.
  SetEnv("PATH", P("nothing"));
  // Succeeds even though Docker cannot be found, which shows that the audit does not need it
  // without evidence. One marker is then enough to turn the same PATH into an error.
  EXPECT_FALSE(controller_->auditStaleContainers());
  SetMarker(ps::kRuntimeStopRequiredMarker);
  EXPECT_EQ(controller_->auditStaleContainers().Message(),
            "Docker is unavailable while principal runtime cleanup is pending");
  SetEnv("PATH", docker_->BinDir());
  // A well-formed key of 24 characters passes the key check but belongs to no binding, so the
  // audit stops at the missing proof.
  ASSERT_FALSE(base::MkdirAll(principalRuntimeRoot(paths_, std::string(24, 'e')), 0700));
  EXPECT_EQ(controller_->auditStaleContainers().Message(),
            "principal runtime state for " + std::string(24, 'e') +
                " exists without durable principal binding proof");
  // The root made above is still there, yet the malformed key is the one reported.
  ASSERT_FALSE(base::MkdirAll(principalRuntimeRoot(paths_, "not-a-key"), 0700));
  EXPECT_EQ(controller_->auditStaleContainers().Message(), "principal runtime evidence has invalid key \"not-a-key\"");
}

TEST_F(PrincipalRuntimeStateTest, AuditMarkersNeedAProof) {
  Publish();
  SetMarker(ps::kRuntimeCreatedMarker);
  // A marker alone does not say which container belonged to the runtime, so the audit fails rather
  // than clear it.
  EXPECT_EQ(controller_->auditStaleContainers().Message(),
            "principal runtime cleanup markers have no durable ownership proof");
  // With the ledger: the ledger's container is removed, markers cleared.
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target_, paths_));
  AddOwnedContainer();
  ASSERT_FALSE(base::MkdirAll(Root(), 0700));
  EXPECT_FALSE(controller_->auditStaleContainers());
  EXPECT_FALSE(docker_->HasContainer(target_.container));
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_FALSE(base::Lstat(Root()));
}

// Adds a pairing whose daemon id equals the binding's, for audits that go on to containers listed
// by Docker.
class PrincipalAuditPairedTest : public PrincipalRuntimeStateTest {
 protected:
  void SetUp() override {
    PrincipalRuntimeStateTest::SetUp();
    // The home's pairing names the daemon of the binding.
    nlohmann::json auth = {{"daemon_id", binding_.DaemonID},
                           {"daemon_token", "pdt_fixture"},
                           {"base_url", testing::kFixtureDockerOrigin},
                           {"label", "fixture"},
                           {"capabilities", nlohmann::json::array()},
                           {"paired_at", "2026-01-01T00:00:00Z"}};
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(paths_.Bus + "/daemon-auth.json", auth.dump(), 0600));
    // Loading the file back checks the fixture itself, so a bad pairing fails here and not later
    // as a puzzling audit result.
    auto loaded = pellmorbus::LoadDaemonAuth(paths_);
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().Message());
    Publish();
    // Without some evidence the audit would take its quick exit and look at no container.
    SetMarker(ps::kRuntimeStopRequiredMarker);
  }
};

TEST_F(PrincipalAuditPairedTest, ListedContainers) {
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target_, paths_));
  // A container of this host and environment, with extra labels: removed.
  docker_->AddContainer(target_.container, testing::OwnershipLabelsWith(target_, "extra", "1"), true);
  // Another daemon's container of this host and environment with an
  // unknown namespace fails the audit; first the odd ids of ps are ignored.
  docker_->SetPsOutput("ABCDEF0123456789\n0123456789a\n");
  EXPECT_FALSE(controller_->auditStaleContainers());
  EXPECT_FALSE(docker_->HasContainer(target_.container));
  EXPECT_EQ(docker_->CallsStartingWith("inspect --format {{json .Config.Labels}} ABCDEF").size(), 0u);

  // Drops the fixed ps output so that the stray container can be listed. The marker is set again
  // because the audit that succeeded has cleared it.
  docker_->Edit([](nlohmann::json& st) { st.erase("ps_output"); });
  SetMarker(ps::kRuntimeStopRequiredMarker);
  docker_->AddContainer("stray", testing::OwnershipLabelsWith(target_, "pellmor.owner.namespace", "9999999999999999"),
                        true);
  // Host, daemon and environment labels match while the namespace does not, so the audit can
  // neither adopt the container nor pass over it. It fails and leaves it in place.
  base::Error err = controller_->auditStaleContainers();
  EXPECT_NE(err.Message().find("validate stale principal runtime container "), std::string::npos) << err.Message();
  EXPECT_TRUE(docker_->HasContainer("stray"));
}

// The audit against the real engine: this home's container goes, another
// daemon's stays.
using PrincipalAuditRealEngineTest = testing::RealEngineBefore<PrincipalAuditPairedTest>;

TEST_F(PrincipalAuditRealEngineTest, RemovesOnlyWhatThisHomeOwns) {
  pellmorbus::testing::RealDockerLane lane;
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target_, paths_));
  auto create = [&](const std::string& name, const DockerLabels& labels) {
    // The containers are created but not started, so the audit has to find stopped ones too.
    auto r = lane.Docker(testing::SleepingContainerArgs({"create", "--name", name, "--label", lane.Label()}, labels));
    ASSERT_EQ(r.code, 0) << r.err;
  };
  create(target_.container, testing::OwnershipLabels(target_));
  // Only the environment label differs. That places the container outside this home's scope, so it
  // is passed over without an error, unlike the stray one in the test above.
  create(lane.Name("other-daemon"),
         testing::OwnershipLabelsWith(target_, "pellmor.owner.environment", "3333333333333333"));
  EXPECT_FALSE(controller_->auditStaleContainers());
  // A non-zero exit from inspect means that the container is gone.
  EXPECT_NE(lane.Docker({"inspect", target_.container}).code, 0);
  EXPECT_EQ(lane.Docker({"inspect", lane.Name("other-daemon")}).code, 0);
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
}

}  // namespace
}  // namespace pellmor::cmd
