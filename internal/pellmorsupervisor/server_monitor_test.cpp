#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/server_test_fixture.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/fake_npm_registry.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::WaitUntil;

class SupervisorMonitor : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    srv_->ReadinessTimeout = std::chrono::seconds(3);
    srv_->StabilityWindow = std::chrono::seconds(1);
    srv_->HealthInterval = std::chrono::milliseconds(200);
    srv_->RollbackWindow = std::chrono::seconds(4);
    srv_->ReadinessCheck = daemonHealthMatches;
    home_ = P("homes/h&1");
  }
  // The home's store made with its owner capability (bus_) and its schema
  // version (schema_).
  void OpenStoreAndSchema() {
    bus_ = OpenHomeStore(true);
    ASSERT_TRUE(bus_);
    auto schema = supervisedHomeStoreSchemaVersion(base::Background(), home_);
    ASSERT_TRUE(schema);
    schema_ = *schema;
  }
  // The update loop's peers: a package registry with the target published
  // and a policy service; the home's store with its owner capability; the
  // home registered on current, reporting to the policy service, healthy.
  void StartUpdatePeers(const std::string& current, const std::string& target) {
    auto reg = pellmorbus::testing::FakeNPMRegistry::Start();
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
    auto policy = pellmorbus::testing::FakeUpdatePolicy::Start();
    ASSERT_TRUE(policy) << policy.error().Message();
    policy_ = std::move(*policy);
    origin_.emplace(RegistryOrigin, [o = reg_->Origin()] { return o; });
    tarball_ = pellmorbus::testing::FakeDaemonPackage(target);
    reg_->Publish(target, tarball_);
    bus_ = OpenHomeStore(true);
    ASSERT_TRUE(bus_);
    Request req = Register(current);
    req.BaseURL = policy_->BaseURL();
    ASSERT_TRUE(Handle(req).OK);
    ASSERT_TRUE(WaitOutcome("healthy"));
  }

  std::unique_ptr<pellmorbus::testing::FakeNPMRegistry> reg_;
  std::unique_ptr<pellmorbus::testing::FakeUpdatePolicy> policy_;
  std::optional<base::ScopedOverride<std::string()>> origin_;
  std::string tarball_;
  std::optional<pellmorbus::Paths> bus_;
  int64_t schema_ = 0;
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

TEST_F(SupervisorMonitor, ANewVersionThatNeverBecomesReadyIsRolledBack) {
  // The home's store exists, so the rollback schema recorded is its own.
  ASSERT_NO_FATAL_FAILURE(OpenStoreAndSchema());
  ASSERT_TRUE(Handle(Register("1.1.0")).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));

  // A new version that never becomes ready is rolled back and quarantined.
  Request bad = Register("1.3.0", "never-ready");
  bad.RollbackSchemaVersion = schema_;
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
  // Its runtime stays in the state until an activation is settled (below).
  EXPECT_TRUE(rolled.Versions.contains("1.3.0"));
  EXPECT_TRUE(Exists("homes/h&1/runtime/versions/1.3.0/pellmor"));
  // The rolled-back version restarts and is certified healthy.
  ASSERT_TRUE(WaitOutcome("healthy")) << State().LastOutcome;
  EXPECT_TRUE(State().CodexDrainGeneration.empty());
}

TEST_F(SupervisorMonitor, AGoodActivationIsSettledAfterTheRollbackWindow) {
  ASSERT_NO_FATAL_FAILURE(OpenStoreAndSchema());
  ASSERT_TRUE(Handle(Register("1.1.0")).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));
  // What a rolled-back candidate leaves (the test above): its runtime,
  // still in the state.
  {
    auto installed = InstallLocalRuntime(home_, "1.3.0", Fake("1.3.0", "never-ready"));
    ASSERT_TRUE(installed) << installed.error().Message();
    std::lock_guard lock(srv_->mu);
    srv_->homes[home_].Versions["1.3.0"] = *installed;
  }

  // A good activation is settled after the rollback window: the store keeps
  // the active and the previous version only.
  Request good = Register("1.2.3");
  good.RollbackSchemaVersion = schema_;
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
  ASSERT_NO_FATAL_FAILURE(StartUpdatePeers("1.2.3", "1.3.0"));

  auto policyJSON = [&](bool enabled, const std::string& target) {
    return std::string("{\"update_policy\":\"supervisor\",\"supervisor\":{\"enabled\":") +
           (enabled ? "true" : "false") +
           ",\"package_name\":\"@pellmor-io/cli\",\"selector\":\"latest\",\"target_version\":\"" + target +
           "\",\"integrity\":\"" + pellmorbus::testing::SHA512Integrity(tarball_) + "\"}}";
  };
  // A disabled policy turns a failed check back into healthy.
  {
    std::lock_guard lock(srv_->mu);
    srv_->homes[home_].LastOutcome = "update_check_failed: earlier";
  }
  policy_->SetPolicyJSON(policyJSON(false, ""));
  srv_->checkUpdates(base::Background());
  EXPECT_EQ(State().LastOutcome, "healthy");
  ASSERT_FALSE(policy_->Requests().empty());
  EXPECT_EQ(policy_->Requests().back().Target, "/cli/version?current=1.2.3");

  // A quarantined target is refused.
  {
    std::lock_guard lock(srv_->mu);
    srv_->homes[home_].Quarantined["1.3.0"] = "exited_before_ready";
  }
  policy_->SetPolicyJSON(policyJSON(true, "1.3.0"));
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

TEST_F(SupervisorMonitor, UpdateLoopBuildMetadataAndAConcurrentChange) {
  ASSERT_NO_FATAL_FAILURE(StartUpdatePeers("1.4.0+b1", "1.4.0+b2"));
  const std::optional<pellmorbus::Paths>& bus = bus_;
  policy_->SetPolicyJSON(
      "{\"update_policy\":\"supervisor\",\"supervisor\":{\"enabled\":true,\"package_name\":\"@pellmor-io/cli\","
      "\"selector\":\"latest\",\"target_version\":\"1.4.0+b2\",\"integrity\":\"" +
      pellmorbus::testing::SHA512Integrity(tarball_) + "\"}}");

  // The active version changes while the target downloads (another
  // registration won): the check records nothing.
  {
    bool changed = false;
    base::ScopedOverride racing(HTTPDo, [&](const base::Context& ctx, const base::HTTPRequest& r) {
      auto res = base::HTTPDo(ctx, r);
      if (!changed && r.URL.find(".tgz") != std::string::npos) {
        changed = true;
        std::lock_guard lock(srv_->mu);
        srv_->homes[home_].Active = "1.4.0+b0";
      }
      return res;
    });
    HomeState before = State();
    srv_->checkUpdates(base::Background());
    ASSERT_TRUE(changed);
    HomeState after = State();
    EXPECT_EQ(after.Active, "1.4.0+b0");
    EXPECT_EQ(after.Generation, before.Generation);
    EXPECT_EQ(after.LastOutcome, before.LastOutcome);
    EXPECT_EQ(after.LastCheckAt, before.LastCheckAt);
    EXPECT_TRUE(after.CodexDrainGeneration.empty());
    auto drain = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *bus);
    ASSERT_TRUE(drain);
    EXPECT_FALSE(drain->Draining);
    std::lock_guard lock(srv_->mu);
    srv_->homes[home_].Active = "1.4.0+b1";
  }

  // The drain the check began is given back before the supervisor retains
  // it (the clock is read between the two steps): the check fails.
  {
    std::atomic<bool> armed{true};
    base::ScopedOverride meddling(Now, [&] {
      if (armed.load()) {
        auto drain = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *bus);
        if (drain && drain->Draining && !drain->RetainedForRepair && armed.exchange(false)) {
          EXPECT_TRUE(pellmorbus::CancelOwnedCodexListenDrainAtPath(base::Background(), drain->AdmissionGeneration,
                                                                    ::getpid(), std::chrono::system_clock::now(),
                                                                    *bus)
                          .value_or(false));
        }
      }
      return std::chrono::system_clock::now();
    });
    srv_->checkUpdates(base::Background());
    EXPECT_FALSE(armed.load());
    HomeState failed = State();
    EXPECT_EQ(failed.LastOutcome, "update_check_failed: native Codex drain changed before supervisor retention");
    EXPECT_EQ(failed.Active, "1.4.0+b1");
    EXPECT_TRUE(failed.CodexDrainGeneration.empty());
    auto drain = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *bus);
    ASSERT_TRUE(drain);
    EXPECT_FALSE(drain->Draining);
  }

  // Another build of the same version counts as an update.
  srv_->checkUpdates(base::Background());
  HomeState s = State();
  EXPECT_EQ(s.Active, "1.4.0+b2") << s.LastOutcome;
  EXPECT_EQ(s.Previous, "1.4.0+b1");
  EXPECT_EQ(s.LastOutcome.rfind("activating", 0) == 0 || s.LastOutcome.rfind("healthy", 0) == 0, true) << s.LastOutcome;
  ASSERT_TRUE(WaitUntil([&] { return State().LastOutcome == "healthy" && State().Active == "1.4.0+b2"; },
                        std::chrono::seconds(30)))
      << State().LastOutcome;
}

TEST_F(SupervisorMonitor, NoUpdateRequestWithoutAnInitialDelay) {
  // A home without environment or base URL sends no lifecycle telemetry, so
  // every policy request seen is the update loop's (to the built-in origin,
  // answered here and never sent).
  std::atomic<int> requests{0};
  base::ScopedOverride offline(HTTPDo, [&](const base::Context&, const base::HTTPRequest&) {
    ++requests;
    return base::Result<base::HTTPResponse>(std::unexpected(base::Error::New("offline")));
  });
  HomeState seeded;
  seeded.Home = home_;
  seeded.Generation = 1;
  seeded.Desired = "running";
  seeded.Active = "1.2.3";
  seeded.LastOutcome = "healthy";
  ASSERT_NO_FATAL_FAILURE(InstallFake(seeded, "1.2.3"));
  ASSERT_FALSE(WriteHomeState(GenerationPath(home_), seeded));
  Registry r;
  r.Generation = 1;
  r.Homes = {home_};
  ASSERT_FALSE(WriteRegistry(srv_->paths.Registry, r));
  auto serveUntil = [&](Server::Duration initialDelay, const std::function<bool()>& done) {
    srv_ = std::make_unique<Server>();
    srv_->paths = *ResolvePaths(P("root"));
    srv_->StabilityWindow = std::chrono::seconds(1);
    srv_->HealthInterval = std::chrono::milliseconds(200);
    srv_->ReadinessCheck = daemonHealthMatches;
    srv_->UpdateInitialDelay = initialDelay;
    srv_->UpdateInterval = std::chrono::milliseconds(50);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error serveErr;
    std::thread serve([&, ctx = ctx] { serveErr = srv_->Serve(ctx); });
    bool reached = WaitUntil(done, std::chrono::seconds(30));
    cancel();
    serve.join();
    EXPECT_FALSE(serveErr) << serveErr.Message();
    return reached;
  };
  // Off: the home runs to healthy and nothing is asked.
  ASSERT_TRUE(serveUntil(std::chrono::seconds(-1), [&] { return State().Ready; }));
  EXPECT_EQ(requests.load(), 0);
  // On, at once: the check is asked for.
  ASSERT_TRUE(serveUntil(Server::Duration::zero(), [&] { return requests.load() > 0; }));
}

TEST_F(SupervisorMonitor, RollbackIsStoppedByAnAdvancedSchema) {
  // The store is at its current schema; the activation recorded one below it,
  // so going back would run the previous version on a newer store.
  ASSERT_NO_FATAL_FAILURE(OpenStoreAndSchema());
  ASSERT_GT(schema_, 1);
  ASSERT_TRUE(Handle(Register("1.1.0")).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));
  Request bad = Register("1.3.0", "never-ready");
  bad.RollbackSchemaVersion = schema_ - 1;
  Response activating = Handle(bad);
  ASSERT_TRUE(activating.OK) << activating.Error;
  ASSERT_TRUE(WaitOutcome("schema_roll_forward_required")) << State().LastOutcome;
  HomeState s = State();
  EXPECT_EQ(s.LastOutcome, base::Sprintf("schema_roll_forward_required: SQLite schema advanced from %d to %d",
                                         schema_ - 1, schema_));
  EXPECT_EQ(s.Active, "1.3.0");
  EXPECT_EQ(s.Desired, "stopped");
  EXPECT_EQ(s.Quarantined.at("1.3.0"), "readiness_timeout");
  EXPECT_FALSE(s.BackoffUntil);
}

TEST_F(SupervisorMonitor, FailedCandidateWithoutPreviousFallsBackToTheHighestValidVersion) {
  ASSERT_NO_FATAL_FAILURE(OpenStoreAndSchema());
  HomeState seeded;
  seeded.Home = home_;
  seeded.Generation = 1;
  seeded.Desired = "running";
  seeded.Active = "1.3.0";
  seeded.Candidate = "1.3.0";
  seeded.TargetVersion = "1.3.0";
  seeded.RollbackSchemaVersion = schema_;
  seeded.LastOutcome = "activating";
  for (auto [version, mode] : std::vector<std::pair<std::string, std::string>>{
           {"1.1.0", "normal"}, {"1.2.0", "normal"}, {"1.3.0", "never-ready"}}) {
    ASSERT_NO_FATAL_FAILURE(InstallFake(seeded, version, mode));
  }
  ASSERT_FALSE(WriteHomeState(GenerationPath(home_), seeded));
  {
    std::lock_guard lock(srv_->mu);
    srv_->homes[home_] = seeded;
    srv_->startLocked(base::Background(), home_);
  }
  ASSERT_TRUE(WaitOutcome("recovered_local_fallback")) << State().LastOutcome;
  HomeState s = State();
  EXPECT_EQ(s.LastOutcome, "recovered_local_fallback: readiness_timeout");
  EXPECT_EQ(s.Active, "1.2.0");
  EXPECT_EQ(s.Candidate, "1.2.0");  // the fallback is on probation itself
  EXPECT_TRUE(s.Previous.empty());
  EXPECT_EQ(s.Quarantined.at("1.3.0"), "readiness_timeout");
  EXPECT_FALSE(s.CodexDrainGeneration.empty());
  // The fallback starts, is certified, and its probation ends.
  ASSERT_TRUE(WaitOutcome("healthy")) << State().LastOutcome;
  EXPECT_EQ(State().Active, "1.2.0");
  EXPECT_TRUE(State().Candidate.empty());
  EXPECT_TRUE(State().CodexDrainGeneration.empty());
}

// The certification of a start under a retained drain finalizes the home's
// automatic-update repair or rollback record before admission reopens. When
// that fails the child is ended and the home parked for repair, the drain and
// the record left as they were; the ones that do finalize become healthy.
TEST_F(SupervisorMonitor, CertificationFinalizerFailuresParkTheHome) {
  srv_->StabilityWindow = std::chrono::milliseconds(300);  // a start per row
  auto bus = OpenHomeStore();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(Handle(Register("1.2.3")).OK);
  ASSERT_TRUE(WaitOutcome("healthy"));
  Request stop = ForHome("stop");
  Request start = stop;
  start.Op = "start";
  ASSERT_TRUE(Handle(stop).OK);
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));

  auto now = std::chrono::system_clock::now();
  auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(), now, *bus);
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_TRUE(*pellmorbus::RetainCodexListenDrainForRepairAtPath(base::Background(), lease->Generation, now, *bus));
  const std::string gen = lease->Generation;

  std::mutex hookMu;
  std::vector<std::string> offered, resumed;
  srv_->CodexLifecycleAuthorizeRestart = [](const base::Context&, const std::string&, const std::string&,
                                            const std::string&, bool) { return base::Error(); };
  srv_->CodexLifecycleOfferRepair = [&](const base::Context&, const std::string&, const std::string& g) {
    std::lock_guard g2(hookMu);
    offered.push_back(g);
  };
  srv_->CodexLifecycleResume = [&](const base::Context&, const std::string&, const std::string& g,
                                   const std::string& v, pid_t) {
    std::lock_guard g2(hookMu);
    resumed.push_back(g + " " + v);
    return base::Error();
  };

  const std::string statePath = pellmorbus::autoUpdateStatePath(*bus);
  const std::string journalPath = pellmorbus::autoUpdateJournalPath(*bus);
  auto putRaw = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  pellmorbus::AutoUpdateState rollForward;
  rollForward.LatestVersion = "1.3.0";
  rollForward.LastUpdateResult = std::string(pellmorbus::kAutoUpdateResultRollForwardRequired);
  rollForward.RepairRequired = true;
  rollForward.RepairMessage = "update to 1.3.0 must roll forward";
  pellmorbus::AutoUpdateState rollbackPending;
  rollbackPending.LatestVersion = "1.3.0";
  rollbackPending.LastUpdateResult = std::string(pellmorbus::kAutoUpdateResultRollbackActivationPending);
  rollbackPending.RepairRequired = true;
  pellmorbus::AutoUpdateJournal journal;
  journal.FromVersion = "1.2.3";
  journal.ToVersion = "1.3.0";
  journal.PackageName = "pellmor";
  journal.Attempts = 1;
  journal.StartedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  journal.Phase = std::string(pellmorbus::kAutoUpdatePhaseRollbackActivationPending);

  const std::string notFinalized = "native admission repair was not finalized by the certified startup";
  struct Row {
    const char* name;
    std::optional<pellmorbus::AutoUpdateState> state;  // unset: no state file
    std::string rawState;                              // written instead when set
    std::optional<pellmorbus::AutoUpdateJournal> journal;
    std::string rawJournal;
    std::string error;  // the certification's error; empty: healthy
    std::function<void(const pellmorbus::AutoUpdateState&)> finalized;  // the record once healthy
    bool journalIsDirectory = false;  // a journal that cannot be removed
  };
  auto withIntent = [&](std::string generation, std::string version) {
    pellmorbus::AutoUpdateState s = rollForward;
    s.ManualRepairGeneration = std::move(generation);
    s.ManualRepairExpectedVersion = std::move(version);
    s.ManualRepairRequestedAt = "2026-03-01T09:30:00Z";
    return s;
  };
  auto fromVersion = [&](std::string v) {
    pellmorbus::AutoUpdateJournal j = journal;
    j.FromVersion = std::move(v);
    return j;
  };
  std::vector<Row> rows = {
      {"undecodable state", std::nullopt, "{not json", std::nullopt, "", "decode auto-update state: "},
      {"repair required without an intent", rollForward, "", std::nullopt, "", notFinalized},
      {"intent of another drain", withIntent("gen-other", "1.2.3"), "", std::nullopt, "",
       "manual repair startup identity does not match durable intent"},
      {"intent for another version", withIntent(gen, "1.3.0"), "", std::nullopt, "",
       "manual repair startup identity does not match durable intent"},
      // The manual finalizer removes the journal before it writes the state:
      // when that fails the intent is still there for the next start.
      {.name = "journal that cannot be removed",
       .state = withIntent(gen, "1.2.3"),
       .error = "unlink " + journalPath + ": ",
       .journalIsDirectory = true},
      {"rollback pending without a journal", rollbackPending, "", std::nullopt, "", notFinalized},
      {"rollback pending, journal from another version", rollbackPending, "", fromVersion("1.1.0"), "",
       notFinalized},
      {"rollback pending, undecodable journal", rollbackPending, "", std::nullopt, "[1,",
       "decode auto-update journal: "},
      // The two that finalize. The repair's evidence is cleared once the
      // state is written; the rollback is recorded and its journal gone.
      {"intent of this drain and version", withIntent(gen, "1.2.3"), "", std::nullopt, "", "",
       [&](const pellmorbus::AutoUpdateState& r) {
         EXPECT_EQ(r.LastUpdateResult, "success");
         EXPECT_FALSE(r.RepairRequired);
         EXPECT_TRUE(r.ManualRepairGeneration.empty());
         EXPECT_TRUE(r.ManualRepairFinalizedGeneration.empty());
         EXPECT_FALSE(pellmorbus::AutoUpdateStateRequiresRepairCertification(r));
       }},
      {"rollback pending, journal from the active version", rollbackPending, "", journal, "", "",
       [&](const pellmorbus::AutoUpdateState& r) {
         EXPECT_EQ(r.LastUpdateResult, "rolled_back");
         EXPECT_EQ(r.LastRolledBackVersion, "1.3.0");
         EXPECT_FALSE(r.RepairRequired);
         EXPECT_FALSE(base::Lstat(journalPath).has_value());
       }},
  };
  int failures = State().FailureCount;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (ChildPID() != 0) {
      ASSERT_TRUE(Handle(stop).OK);
      ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));
    }
    (void)base::Unlink(statePath);
    (void)base::RemoveAll(journalPath);
    if (row.journalIsDirectory) {
      ASSERT_FALSE(base::MkdirAll(journalPath + "/held", 0700));
    }
    if (row.state) {
      ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(*bus, *row.state));
    }
    if (!row.rawState.empty()) putRaw(statePath, row.rawState);
    if (row.journal) {
      ASSERT_FALSE(pellmorbus::WriteAutoUpdateJournal(*bus, *row.journal));
    }
    if (!row.rawJournal.empty()) putRaw(journalPath, row.rawJournal);
    const std::string stateBefore = pellmorbus::testing::ReadFileOrEmpty(statePath);
    const std::string journalBefore = pellmorbus::testing::ReadFileOrEmpty(journalPath);
    ASSERT_NO_FATAL_FAILURE(NameDrainInState(gen, false));
    {
      std::lock_guard g(hookMu);
      offered.clear();
      resumed.clear();
    }
    ASSERT_TRUE(Handle(start).OK);
    if (!row.error.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return State().FailureCount > failures && ChildPID() == 0; },
                            std::chrono::seconds(30)))
          << State().LastOutcome;
      HomeState s = State();
      const std::string prefix = "native_admission_repair_required: native_admission_resume_failed: " + row.error;
      EXPECT_EQ(s.LastOutcome.substr(0, prefix.size()), prefix) << s.LastOutcome;
      EXPECT_EQ(s.Desired, "stopped");
      EXPECT_FALSE(s.Running);
      EXPECT_FALSE(s.BackoffUntil);
      EXPECT_EQ(s.FailureCount, ++failures);
      EXPECT_EQ(s.CodexDrainGeneration, gen);
      EXPECT_EQ(s.Active, "1.2.3");
      auto onDisk = ReadHomeState(GenerationPath(home_));
      ASSERT_TRUE(onDisk);
      EXPECT_EQ(onDisk->LastOutcome, s.LastOutcome);
      EXPECT_EQ(onDisk->CodexDrainGeneration, gen);
      std::lock_guard g(hookMu);
      EXPECT_EQ(offered, std::vector<std::string>{gen});
      EXPECT_TRUE(resumed.empty());
      // Nothing of the repair record was consumed.
      EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(statePath), stateBefore);
      EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(journalPath), journalBefore);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return State().LastOutcome == "healthy" && State().CodexDrainGeneration.empty(); },
                            std::chrono::seconds(30)))
          << State().LastOutcome;
      failures = 0;
      auto record = pellmorbus::ReadAutoUpdateStateDetailed(*bus);
      ASSERT_FALSE(record.err) << record.err.Message();
      row.finalized(record.value);
      std::lock_guard g(hookMu);
      EXPECT_EQ(resumed, std::vector<std::string>{gen + " 1.2.3"});
      EXPECT_TRUE(offered.empty());
    }
  }
}

// A version that exits after it was certified healthy: inside the rollback
// window the previous version comes back; outside it (the clock moved past
// the window) the failed version stays and restarts.
class SupervisorExitAfterHealthy : public SupervisorMonitor {
 protected:
  void Activate(const std::string& mode) {
    srv_->RollbackWindow = std::chrono::hours(1);  // no finalization meanwhile
    ASSERT_NO_FATAL_FAILURE(OpenStoreAndSchema());
    ASSERT_TRUE(Handle(Register("1.1.0")).OK);
    ASSERT_TRUE(WaitOutcome("healthy"));
    Request next = Register("1.2.3", mode);
    next.RollbackSchemaVersion = schema_;
    ASSERT_TRUE(Handle(next).OK);
    ASSERT_TRUE(WaitUntil([&] { return State().Active == "1.2.3" && State().LastOutcome == "healthy"; },
                          std::chrono::seconds(30)))
        << State().LastOutcome;
    ASSERT_TRUE(State().ActivatedAt);
    ASSERT_EQ(State().Previous, "1.1.0");
  }
};

TEST_F(SupervisorExitAfterHealthy, InsideTheWindowRollsBack) {
  ASSERT_NO_FATAL_FAILURE(Activate("exit-after:4"));
  ASSERT_TRUE(WaitOutcome("rolled_back")) << State().LastOutcome;
  HomeState s = State();
  EXPECT_EQ(s.LastOutcome, "rolled_back: exited_after_healthy");
  EXPECT_EQ(s.Active, "1.1.0");
  EXPECT_EQ(s.Quarantined.at("1.2.3"), "exited_after_healthy");
}

TEST_F(SupervisorExitAfterHealthy, OutsideTheWindowRestartsTheSameVersion) {
  // The clock moves once the version is healthy; it exits well after that,
  // so a loaded machine cannot see the exit inside the window first.
  ASSERT_NO_FATAL_FAILURE(Activate("exit-after:8"));
  auto later = std::chrono::system_clock::now() + std::chrono::hours(2);
  auto offset = later - std::chrono::system_clock::now();
  base::ScopedOverride moved(Now, [offset] { return std::chrono::system_clock::now() + offset; });
  ASSERT_TRUE(WaitOutcome("exited_after_healthy")) << State().LastOutcome;
  // Past the window the version may also have been finalized meanwhile
  // (its previous version let go); either way it is not rolled back.
  HomeState s = State();
  EXPECT_EQ(s.Active, "1.2.3");
  EXPECT_NE(s.LastOutcome.rfind("rolled_back", 0), 0u) << s.LastOutcome;
  EXPECT_EQ(s.Quarantined.count("1.2.3"), 0u);
  EXPECT_EQ(s.FailureCount, 1);
}

}  // namespace
}  // namespace pellmorsupervisor
