// The supervisor's certification and rollback with the real daemon as its
// child: an in-process Server with short windows runs `bus run` from the
// home's runtime store (the program built here, reporting 0.0.0-dev, and the
// release copy, reporting 1.2.0), on a real store, and reopens native Codex
// admission through the daemon's own socket operation.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "internal/base/sys.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/server_test_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"
#include "pellmor_release_fixture.h"

namespace pellmorsupervisor {
namespace {

namespace sup = pellmorsupervisor;
using pellmorbus::testing::WaitUntil;

constexpr const char* kRealDevVersion = "0.0.0-dev";

class SupervisedRealDaemonTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  SupervisedRealDaemonTest() : ProgramHomeTest(PELLMOR_BINARY) {}

  void SetUp() override {
    ProgramHomeTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}}));
    // The development program presents itself as 0.0.0-dev to a supervisor.
    SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
    bus_ = HomePaths();
    srv_ = std::make_unique<sup::Server>();
    auto paths = sup::ResolvePaths(P("root"));
    ASSERT_TRUE(paths) << paths.error().Message();
    srv_->paths = *paths;
    ASSERT_FALSE(sup::EnsurePaths(srv_->paths));
    srv_->ReadinessTimeout = std::chrono::seconds(10);
    srv_->StabilityWindow = std::chrono::seconds(1);
    srv_->HealthInterval = std::chrono::milliseconds(200);
    srv_->RollbackWindow = std::chrono::hours(1);  // no finalization meanwhile
    // The real probe; a failed one for another version is told apart from
    // the development build answering in its place.
    srv_->ReadinessCheck = [this](const std::string& home, const std::string& version, pid_t pid) {
      if (sup::daemonHealthMatches(home, version, pid)) return true;
      if (version != kRealDevVersion && sup::daemonHealthMatches(home, kRealDevVersion, pid)) {
        std::lock_guard lock(hookMu_);
        answeredAsAnother_.insert(version);
      }
      return false;
    };
    srv_->HomeStateWriter = [this](const std::string& path, const sup::HomeState& s) {
      std::function<void(const sup::HomeState&)> hook;
      {
        std::lock_guard lock(hookMu_);
        hook = onWrite_;
      }
      if (hook) hook(s);
      return sup::WriteHomeState(path, s);
    };
  }
  void TearDown() override {
    srv_.reset();  // stops the daemons it runs
    ProgramHomeTest::TearDown();
  }

  sup::Request Register(const std::string& version, const std::string& program) {
    sup::Request r;
    r.Op = "register";
    r.Home = home_;
    r.Version = version;
    r.Source = program;
    return r;
  }
  sup::Response Handle(const sup::Request& req) { return HandleWithin(*srv_, req, std::chrono::seconds(60)); }
  sup::HomeState State() { return HomeStateOf(*srv_, home_); }
  pid_t ChildPID() { return ChildPIDOf(*srv_, home_); }
  bool WaitFor(const std::function<bool(const sup::HomeState&)>& cond) {
    return WaitUntil([&] { return cond(State()); }, std::chrono::seconds(40));
  }
  bool WaitHealthyOn(const std::string& version) {
    return WaitFor([&](const sup::HomeState& s) {
      return s.LastOutcome == "healthy" && s.Active == version && s.Ready && s.CodexDrainGeneration.empty();
    });
  }
  int64_t Schema() {
    auto schema = sup::supervisedHomeStoreSchemaVersion(base::Background(), home_);
    EXPECT_TRUE(schema) << schema.error().Message();
    return schema.value_or(0);
  }
  pellmorbus::CodexListenDrainStatus Drain() {
    auto d = pellmorbus::CodexListenDrainStateAtPath(base::Background(), bus_);
    EXPECT_TRUE(d) << d.error().Message();
    return d.value_or(pellmorbus::CodexListenDrainStatus{});
  }
  // The event log's lines, parsed.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    std::istringstream in(pellmorbus::testing::ReadFileOrEmpty(P("root/logs/supervisor-events.log")));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }
  // The index of the first event at or after `from` with that message and
  // outcome; -1 when none.
  int FindEvent(const std::vector<nlohmann::json>& events, size_t from, const std::string& msg,
                const std::string& outcome) {
    for (size_t i = from; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.is_object() && e.value("msg", "") == msg && e["data"].value("outcome", "") == outcome) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  void OnStateWrite(std::function<void(const sup::HomeState&)> hook) {
    std::lock_guard lock(hookMu_);
    onWrite_ = std::move(hook);
  }

  // A version on probation fails on the real program: the previous version
  // comes back under a drain the supervisor began, is certified by the real
  // daemon's completion, and the event log tells the story.
  void ExpectRolledBackAndCertified(const std::string& failed, const std::string& code) {
    ASSERT_TRUE(WaitFor([](const sup::HomeState& s) { return s.LastOutcome.rfind("rolled_back", 0) == 0; }))
        << State().LastOutcome;
    sup::HomeState s = State();
    EXPECT_EQ(s.LastOutcome, "rolled_back: " + code);
    EXPECT_EQ(s.Active, kRealDevVersion);
    EXPECT_EQ(s.TargetVersion, kRealDevVersion);
    EXPECT_TRUE(s.Previous.empty());
    EXPECT_TRUE(s.Candidate.empty());
    EXPECT_FALSE(s.ActivatedAt);
    EXPECT_EQ(s.Quarantined[failed], code);
    EXPECT_EQ(s.FailureCount, 1);
    ASSERT_TRUE(s.BackoffUntil);
    // One failure: the restart is due a second after the record (both read
    // the clock in turn).
    auto backoff = s.BackoffUntil->ToTimePoint() - s.UpdatedAt.ToTimePoint();
    EXPECT_LE(backoff, std::chrono::seconds(1));
    EXPECT_GT(backoff, std::chrono::milliseconds(500));
    const std::string drain = s.CodexDrainGeneration;
    ASSERT_FALSE(drain.empty()) << "the rollback closes admission first";
    auto disk = sup::ReadHomeState(sup::GenerationPath(home_));
    ASSERT_TRUE(disk) << disk.error().Message();
    EXPECT_EQ(disk->LastOutcome, s.LastOutcome);
    EXPECT_EQ(disk->CodexDrainGeneration, drain);

    ASSERT_TRUE(WaitHealthyOn(kRealDevVersion)) << State().LastOutcome;
    pellmorbus::CodexListenDrainStatus d = Drain();
    EXPECT_FALSE(d.Draining);
    EXPECT_EQ(d.LastCompletedGeneration, drain);
    EXPECT_EQ(d.LastCompletedVersion, kRealDevVersion);
    EXPECT_EQ(State().FailureCount, 0);
    EXPECT_EQ(State().Quarantined[failed], code) << "a quarantine outlives the healthy start";

    std::vector<nlohmann::json> events;
    int failedAt = -1, healthyAt = -1;
    ASSERT_TRUE(WaitUntil([&] {
      events = Events();
      failedAt = FindEvent(events, 0, "daemon_failed", "rolled_back: " + code);
      healthyAt = failedAt < 0 ? -1 : FindEvent(events, failedAt, "daemon_healthy", "healthy");
      return healthyAt > 0;
    })) << pellmorbus::testing::ReadFileOrEmpty(P("root/logs/supervisor-events.log"));
    EXPECT_EQ(events[failedAt]["data"]["active"], kRealDevVersion);
    EXPECT_EQ(events[failedAt]["data"]["failure_count"], 1);
    EXPECT_EQ(events[healthyAt]["data"]["active"], kRealDevVersion);
    EXPECT_EQ(events[healthyAt]["data"]["home"], home_);
  }

  pellmorbus::Paths bus_;
  std::unique_ptr<sup::Server> srv_;
  std::mutex hookMu_;
  std::function<void(const sup::HomeState&)> onWrite_;
  std::set<std::string> answeredAsAnother_;  // expected versions the development build answered for
};

TEST_F(SupervisedRealDaemonTest, AnExitAfterHealthyInsideTheWindowRollsBackToTheCertifiedPreviousVersion) {
  // A sanitizer build's program is over the size an installed runtime may have.
  if (auto st = base::StatPath(PELLMOR_RELEASE_FIXTURE_BINARY); st && st->size > sup::kMaxRuntimeSize) {
    GTEST_SKIP() << "the release fixture (" << st->size << " bytes) is over the runtime size bound";
  }
  ASSERT_TRUE(Handle(Register(kRealDevVersion, PELLMOR_BINARY)).OK);
  ASSERT_TRUE(WaitHealthyOn(kRealDevVersion)) << State().LastOutcome;
  sup::Request next = Register(PELLMOR_RELEASE_FIXTURE_VERSION, PELLMOR_RELEASE_FIXTURE_BINARY);
  next.RollbackSchemaVersion = Schema();
  sup::Response activating = Handle(next);
  ASSERT_TRUE(activating.OK) << activating.Error;
  ASSERT_TRUE(WaitHealthyOn(PELLMOR_RELEASE_FIXTURE_VERSION)) << State().LastOutcome;
  sup::HomeState probation = State();
  EXPECT_EQ(probation.Previous, kRealDevVersion);
  ASSERT_TRUE(probation.ActivatedAt);

  // The release daemon dies on its own (no stop asked for).
  pid_t pid = ChildPID();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectRolledBackAndCertified(PELLMOR_RELEASE_FIXTURE_VERSION, "exited_after_healthy"));
}

TEST_F(SupervisedRealDaemonTest, ADaemonWhoseHealthNeverMatchesRollsBackAfterTheReadinessWindow) {
  srv_->ReadinessTimeout = std::chrono::seconds(5);
  ASSERT_TRUE(Handle(Register(kRealDevVersion, PELLMOR_BINARY)).OK);
  ASSERT_TRUE(WaitHealthyOn(kRealDevVersion)) << State().LastOutcome;
  // A runtime filed as 1.3.0 whose daemon answers as another build: it runs
  // and answers, but never with the version the supervisor expects.
  srv_->RuntimeValidator = [](const base::Context&, const std::string&, const std::string&) { return base::Error(); };
  sup::Request bad = Register("1.3.0", PELLMOR_BINARY);
  bad.RollbackSchemaVersion = Schema();
  sup::Response activating = Handle(bad);
  ASSERT_TRUE(activating.OK) << activating.Error;
  EXPECT_EQ(activating.State->Candidate, "1.3.0");
  ASSERT_NO_FATAL_FAILURE(ExpectRolledBackAndCertified("1.3.0", "readiness_timeout"));
  std::lock_guard lock(hookMu_);
  EXPECT_EQ(answeredAsAnother_, std::set<std::string>{"1.3.0"}) << "it ran and answered, as the development build";
}

// A start under a drain handed down with the home (as `bus install` hands
// it) is certified by the home's automatic-update record; the real daemon
// defers its controlled start-up until the supervisor completes it.
class SupervisedCertificationTest : public SupervisedRealDaemonTest {
 protected:
  // A drain begun and retained in the home's store, as an installer leaves
  // it for the supervisor (this process stands in for it).
  std::string RetainedDrain() {
    auto now = std::chrono::system_clock::now();
    auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(), now, bus_);
    EXPECT_TRUE(lease) << lease.error().Message();
    if (!lease) return "";
    EXPECT_TRUE(pellmorbus::RetainCodexListenDrainForRepairAtPath(base::Background(), lease->Generation, now, bus_)
                    .value_or(false));
    return lease->Generation;
  }
  // Stops the home's daemon, if any, and registers it again under drain.
  void StartUnder(const std::string& drain) {
    if (ChildPID() != 0) {
      sup::Request stop;
      stop.Op = "stop";
      stop.Home = home_;
      ASSERT_TRUE(Handle(stop).OK);
      ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));
    }
    sup::Request r = Register(kRealDevVersion, PELLMOR_BINARY);
    r.CodexDrainGeneration = drain;
    sup::Response resp = Handle(r);
    ASSERT_TRUE(resp.OK) << resp.Error;
  }
  pellmorbus::AutoUpdateState AutoUpdate() {
    auto r = pellmorbus::ReadAutoUpdateStateDetailed(bus_);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.value;
  }
  static pellmorbus::AutoUpdateJournal RollbackJournal() {
    pellmorbus::AutoUpdateJournal j;
    j.FromVersion = kRealDevVersion;
    j.ToVersion = "1.3.0";
    j.PackageName = "@pellmor-io/cli";
    j.Attempts = 3;
    j.StartedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    j.Phase = std::string(pellmorbus::kAutoUpdatePhaseRollbackActivationPending);
    return j;
  }
  void ExpectAdmissionReopenedFor(const std::string& drain) {
    pellmorbus::CodexListenDrainStatus d = Drain();
    EXPECT_FALSE(d.Draining);
    EXPECT_EQ(d.LastCompletedGeneration, drain);
    EXPECT_EQ(d.LastCompletedVersion, State().Active);
  }
};

TEST_F(SupervisedCertificationTest, TheCertifiedStartFinalizesTheHomesAutoUpdateRecord) {
  const std::string journalPath = pellmorbus::autoUpdateJournalPath(bus_);

  // A manual roll-forward repair: its intent becomes evidence, which is
  // cleared only once the healthy state is written.
  {
    const std::string drain = RetainedDrain();
    pellmorbus::AutoUpdateState s;
    s.LatestVersion = "1.3.0";
    s.LastUpdateResult = std::string(pellmorbus::kAutoUpdateResultRollForwardRequired);
    s.RepairRequired = true;
    s.RepairMessage = "manual daemon reinstall requires certified startup";
    s.LastBlockedVersion = "1.3.0";
    ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(bus_, s));
    ASSERT_FALSE(pellmorbus::WriteManualAutoUpdateRepairIntent(bus_, drain, kRealDevVersion, std::chrono::system_clock::now()));
    std::optional<pellmorbus::AutoUpdateState> atHealthyWrite;
    OnStateWrite([&](const sup::HomeState& st) {
      if (st.LastOutcome == "healthy" && !atHealthyWrite) atHealthyWrite = AutoUpdate();
    });
    ASSERT_NO_FATAL_FAILURE(StartUnder(drain));
    ASSERT_TRUE(WaitHealthyOn(kRealDevVersion)) << State().LastOutcome;
    OnStateWrite(nullptr);
    ASSERT_TRUE(atHealthyWrite);
    EXPECT_EQ(atHealthyWrite->ManualRepairFinalizedGeneration, drain) << "evidence while the state is written";
    EXPECT_EQ(atHealthyWrite->ManualRepairFinalizedVersion, kRealDevVersion);
    EXPECT_TRUE(atHealthyWrite->ManualRepairGeneration.empty());
    pellmorbus::AutoUpdateState after = AutoUpdate();
    EXPECT_EQ(after.LastUpdateResult, "success");
    EXPECT_FALSE(after.RepairRequired);
    EXPECT_TRUE(after.ManualRepairFinalizedGeneration.empty());
    EXPECT_FALSE(pellmorbus::AutoUpdateStateRequiresRepairCertification(after));
    ExpectAdmissionReopenedFor(drain);
  }

  // A pending rollback activation of the restored version ends as
  // "rolled_back", its journal gone.
  {
    const std::string drain = RetainedDrain();
    pellmorbus::AutoUpdateState s;
    s.LatestVersion = "1.3.0";
    s.LastUpdateResult = std::string(pellmorbus::kAutoUpdateResultRollbackActivationPending);
    s.RepairRequired = true;
    s.RepairMessage = "manual daemon reinstall requires certified startup";
    s.LastBlockedVersion = "1.3.0";
    ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(bus_, s));
    ASSERT_FALSE(pellmorbus::WriteAutoUpdateJournal(bus_, RollbackJournal()));
    ASSERT_NO_FATAL_FAILURE(StartUnder(drain));
    ASSERT_TRUE(WaitHealthyOn(kRealDevVersion)) << State().LastOutcome;
    pellmorbus::AutoUpdateState after = AutoUpdate();
    EXPECT_EQ(after.LastUpdateResult, "rolled_back");
    EXPECT_EQ(after.LastRolledBackVersion, "1.3.0");
    EXPECT_FALSE(after.RepairRequired);
    EXPECT_TRUE(after.LastBlockedVersion.empty());
    EXPECT_FALSE(base::Lstat(journalPath));
    ExpectAdmissionReopenedFor(drain);
  }

  // The same finalization stopped after its record and before its journal
  // went (the supervisor ended in between, the drain still held): the next
  // certified start removes the journal and keeps the record.
  {
    const std::string drain = RetainedDrain();
    pellmorbus::AutoUpdateState s;
    s.LatestVersion = "1.3.0";
    s.LastUpdateResult = std::string(pellmorbus::kAutoUpdateResultRolledBack);
    s.LastRolledBackVersion = "1.3.0";
    s.LastUpdateAt = "2026-03-01T09:30:00Z";
    ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(bus_, s));
    ASSERT_FALSE(pellmorbus::WriteAutoUpdateJournal(bus_, RollbackJournal()));
    const std::string record = pellmorbus::testing::ReadFileOrEmpty(pellmorbus::autoUpdateStatePath(bus_));
    ASSERT_NO_FATAL_FAILURE(StartUnder(drain));
    ASSERT_TRUE(WaitHealthyOn(kRealDevVersion)) << State().LastOutcome;
    EXPECT_FALSE(base::Lstat(journalPath)) << "the journal does not outlive its rollback";
    EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(pellmorbus::autoUpdateStatePath(bus_)), record);
    ExpectAdmissionReopenedFor(drain);
  }
}

TEST_F(SupervisedCertificationTest, AResumeTheDaemonRefusesParksTheHomeForRepair) {
  const std::string drain = RetainedDrain();
  // Between the certification's first write and the resume, the drain is
  // handed over for repair: the daemon refuses to complete its start-up.
  OnStateWrite([&](const sup::HomeState& st) {
    if (st.LastOutcome == "certifying_native_admission") {
      EXPECT_TRUE(pellmorbus::OfferCodexListenDrainForRepairAtPath(base::Background(), drain,
                                                                   std::chrono::system_clock::now(), bus_)
                      .value_or(false));
    }
  });
  ASSERT_NO_FATAL_FAILURE(StartUnder(drain));
  ASSERT_TRUE(WaitFor([](const sup::HomeState& s) { return s.Desired == "stopped"; })) << State().LastOutcome;
  ASSERT_TRUE(WaitUntil([&] { return ChildPID() == 0; }));
  sup::HomeState s = State();
  const std::string prefix = "native_admission_repair_required: native_admission_resume_failed: ";
  EXPECT_EQ(s.LastOutcome.substr(0, prefix.size()), prefix) << s.LastOutcome;
  EXPECT_GT(s.LastOutcome.size(), prefix.size()) << "the refusal's text follows";
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.Ready);
  EXPECT_FALSE(s.BackoffUntil);
  EXPECT_EQ(s.FailureCount, 1);
  EXPECT_EQ(s.CodexDrainGeneration, drain);
  auto disk = sup::ReadHomeState(sup::GenerationPath(home_));
  ASSERT_TRUE(disk) << disk.error().Message();
  EXPECT_EQ(disk->LastOutcome, s.LastOutcome);
  EXPECT_EQ(disk->Desired, "stopped");
  // Admission stays closed, the drain left for repair.
  pellmorbus::CodexListenDrainStatus d = Drain();
  EXPECT_TRUE(d.Draining);
  EXPECT_EQ(d.AdmissionGeneration, drain);
  EXPECT_TRUE(d.RepairTakeoverReady);
  EXPECT_TRUE(d.LastCompletedGeneration.empty());
  std::vector<nlohmann::json> events;
  EXPECT_TRUE(WaitUntil([&] {
    events = Events();
    return FindEvent(events, 0, "native_admission_repair_required", s.LastOutcome) >= 0;
  })) << pellmorbus::testing::ReadFileOrEmpty(P("root/logs/supervisor-events.log"));
}

}  // namespace
}  // namespace pellmorsupervisor
