#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/fake_npm_registry.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::WaitUntil;

class SupervisorMonitor : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    srv_ = std::make_unique<Server>();
    srv_->paths = *ResolvePaths(P("root"));
    ASSERT_FALSE(EnsurePaths(srv_->paths));
    srv_->ReadinessTimeout = std::chrono::seconds(3);
    srv_->StabilityWindow = std::chrono::seconds(1);
    srv_->HealthInterval = std::chrono::milliseconds(200);
    srv_->RollbackWindow = std::chrono::seconds(4);
    srv_->ReadinessCheck = daemonHealthMatches;
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    home_ = P("homes/h&1");
  }
  void TearDown() override {
    srv_.reset();
    TempDirTest::TearDown();
  }
  Request Register(const std::string& version, const std::string& mode = "normal") {
    std::string path = P("bin/fake-" + version + "-" + mode);
    EXPECT_TRUE(pellmorbus::testing::WriteFakeDaemon(path, version, mode));
    Request r;
    r.Op = "register";
    r.Home = home_;
    r.Version = version;
    r.Source = path;
    return r;
  }
  Response Handle(const Request& req) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    Response r = srv_->handle(base::Background(), ctx, req);
    cancel();
    return r;
  }
  HomeState State() {
    std::lock_guard lock(srv_->mu);
    return srv_->statusStateLocked(home_);
  }
  bool WaitOutcome(const std::string& prefix, std::chrono::seconds bound = std::chrono::seconds(30)) {
    return WaitUntil([&] { return State().LastOutcome.rfind(prefix, 0) == 0; }, bound);
  }
  std::unique_ptr<Server> srv_;
  std::string home_;
};

TEST_F(SupervisorMonitor, HealthyAfterStabilityAndTheEventLog) {
  ASSERT_TRUE(Handle(Register("1.2.3")).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));
  HomeState s = State();
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.FailureCount, 0);
  EXPECT_FALSE(s.RollbackSchemaVersion);  // no previous version
  // The event line is written just after the state is published.
  std::string log;
  EXPECT_TRUE(WaitUntil(
      [&] {
        log = pellmorbus::testing::ReadFileOrEmpty(P("root/logs/supervisor-events.log"));
        return log.find("\"msg\":\"daemon_healthy\"") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << log;
  EXPECT_NE(log.find("\"msg\":\"home_registered\""), std::string::npos);
  EXPECT_NE(log.find("h\\u00261"), std::string::npos) << log;
  EXPECT_EQ(Perm("root/logs/supervisor-events.log"), 0600u);

  HomeState line;
  line.Home = "/h&x";
  line.Active = "1.2.3";
  line.TargetVersion = "1.3.0";
  line.LastOutcome = "healthy";
  line.FailureCount = 2;
  EXPECT_EQ(lifecycleEventLine("daemon_healthy", line, *StateTime::Parse("2026-03-04T05:06:07.120+02:00")),
            "{\"component\":\"supervisor\",\"data\":{\"active\":\"1.2.3\",\"failure_count\":2,\"home\":"
            "\"/h\\u0026x\",\"outcome\":\"healthy\",\"target\":\"1.3.0\"},\"level\":\"info\",\"msg\":"
            "\"daemon_healthy\",\"ts\":\"2026-03-04T03:06:07.12Z\"}\n");
}

TEST_F(SupervisorMonitor, FailuresEndTheChildAndRestartIt) {
  ASSERT_TRUE(Handle(Register("1.2.3", "never-ready")).OK);
  ASSERT_TRUE(WaitOutcome("readiness_timeout"));
  HomeState s = State();
  EXPECT_EQ(s.FailureCount, 1);
  ASSERT_TRUE(s.BackoffUntil);
  // The restart comes after the back-off and fails the same way.
  ASSERT_TRUE(WaitUntil([&] { return State().FailureCount >= 2; }, std::chrono::seconds(30)));
}

TEST_F(SupervisorMonitor, UnhealthyAfterHealthIsCaught) {
  ASSERT_TRUE(Handle(Register("1.2.3", "unhealthy-after:2.5")).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));
  ASSERT_TRUE(WaitOutcome("health_probe_failed"));
  EXPECT_EQ(State().FailureCount, 1);
}

TEST_F(SupervisorMonitor, RollbackAndFinalization) {
  // The home's store exists, so the rollback schema recorded is its own.
  auto bus = pathsForSupervisedHome(home_);
  ASSERT_TRUE(bus);
  {
    auto store = pellmorbus::OpenStore(base::Background(), *bus);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(*bus));
  }
  auto schema = supervisedHomeStoreSchemaVersion(base::Background(), home_);
  ASSERT_TRUE(schema);
  ASSERT_TRUE(Handle(Register("1.1.0")).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));

  // A new version that never becomes ready is rolled back and quarantined.
  Request bad = Register("1.3.0", "never-ready");
  bad.RollbackSchemaVersion = *schema;
  Response activating = Handle(bad);
  ASSERT_TRUE(activating.OK) << activating.Error;
  EXPECT_EQ(activating.State->Candidate, "1.3.0");
  EXPECT_EQ(activating.State->Previous, "1.1.0");
  ASSERT_TRUE(WaitOutcome("rolled_back")) << State().LastOutcome;
  HomeState rolled = State();
  EXPECT_EQ(rolled.LastOutcome, "rolled_back: readiness_timeout");
  EXPECT_EQ(rolled.Active, "1.1.0");
  EXPECT_EQ(rolled.Quarantined.at("1.3.0"), "readiness_timeout");
  EXPECT_FALSE(rolled.CodexDrainGeneration.empty());
  // The rolled-back version restarts and is certified healthy.
  ASSERT_TRUE(WaitOutcome("healthy")) << State().LastOutcome;
  EXPECT_TRUE(State().CodexDrainGeneration.empty());
  // The fake daemon answers the completion without touching the store, as a
  // real one would when it reopens admission: start again from a fresh store.
  ASSERT_FALSE(base::Unlink(bus->History));
  {
    auto store = pellmorbus::OpenStore(base::Background(), *bus);
    ASSERT_TRUE(store) << store.error().Message();
  }

  // A good activation is settled after the rollback window: the store keeps
  // the active and the previous version only.
  Request good = Register("1.2.3");
  good.RollbackSchemaVersion = *schema;
  ASSERT_TRUE(Handle(good).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));
  HomeState probation = State();
  EXPECT_EQ(probation.Previous, "1.1.0");
  ASSERT_TRUE(probation.ActivatedAt);
  ASSERT_TRUE(WaitUntil([&] { return State().Previous.empty(); }, std::chrono::seconds(30)));
  HomeState settled = State();
  EXPECT_FALSE(settled.ActivatedAt);
  EXPECT_FALSE(settled.RollbackSchemaVersion);
  std::vector<std::string> kept;
  for (const auto& [v, path] : settled.Versions) kept.push_back(v);
  EXPECT_EQ(kept, (std::vector<std::string>{"1.1.0", "1.2.3"}));
  // The folders of other versions go once the state is written.
  EXPECT_TRUE(WaitUntil([&] { return List("homes/h&1/runtime/versions") == std::vector<std::string>{"1.1.0", "1.2.3"}; }));
}


TEST_F(SupervisorMonitor, UpdateLoopActivatesAnApprovedTarget) {
  auto reg = pellmorbus::testing::FakeNPMRegistry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  auto policy = pellmorbus::testing::FakeUpdatePolicy::Start();
  ASSERT_TRUE(policy) << policy.error().Message();
  base::ScopedOverride origin(RegistryOrigin, [o = (*reg)->Origin()] { return o; });
  std::string tarball = pellmorbus::testing::FakeDaemonPackage("1.3.0");
  (*reg)->Publish("1.3.0", tarball);
  auto bus = pathsForSupervisedHome(home_);
  ASSERT_TRUE(bus);
  {
    auto store = pellmorbus::OpenStore(base::Background(), *bus);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(*bus));
  }
  Request req = Register("1.2.3");
  req.BaseURL = (*policy)->BaseURL();
  ASSERT_TRUE(Handle(req).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));

  auto policyJSON = [&](bool enabled, const std::string& target) {
    return std::string("{\"update_policy\":\"supervisor\",\"supervisor\":{\"enabled\":") +
           (enabled ? "true" : "false") +
           ",\"package_name\":\"@pellmor-io/cli\",\"selector\":\"latest\",\"target_version\":\"" + target +
           "\",\"integrity\":\"" + pellmorbus::testing::SHA512Integrity(tarball) + "\"}}";
  };
  // A disabled policy turns a failed check back into healthy.
  {
    std::lock_guard lock(srv_->mu);
    srv_->homes[home_].LastOutcome = "update_check_failed: earlier";
  }
  (*policy)->SetPolicyJSON(policyJSON(false, ""));
  srv_->checkUpdates(base::Background());
  EXPECT_EQ(State().LastOutcome, "healthy");
  ASSERT_FALSE((*policy)->Requests().empty());
  EXPECT_EQ((*policy)->Requests().back().Target, "/cli/version?current=1.2.3");

  // A quarantined target is refused.
  {
    std::lock_guard lock(srv_->mu);
    srv_->homes[home_].Quarantined["1.3.0"] = "exited_before_ready";
  }
  (*policy)->SetPolicyJSON(policyJSON(true, "1.3.0"));
  srv_->checkUpdates(base::Background());
  EXPECT_EQ(State().LastOutcome, "update_check_failed: target 1.3.0 is quarantined: exited_before_ready");
  {
    std::lock_guard lock(srv_->mu);
    srv_->homes[home_].Quarantined.clear();
  }
  // The approved target is fetched, activated under a drain and certified.
  srv_->checkUpdates(base::Background());
  HomeState s = State();
  EXPECT_EQ(s.Active, "1.3.0") << s.LastOutcome;
  EXPECT_EQ(s.Previous, "1.2.3");
  EXPECT_FALSE(s.CodexDrainGeneration.empty());
  EXPECT_TRUE(Exists("homes/h&1/runtime/versions/1.3.0/pellmor"));
  ASSERT_TRUE(WaitOutcome("healthy")) << State().LastOutcome;
  EXPECT_EQ(State().Active, "1.3.0");
  EXPECT_TRUE(State().ActivatedAt);
}

}  // namespace
}  // namespace pellmorsupervisor
