// The daemon's automatic update, in process: the policy through a replaced
// fetch, the npm and service-installation steps replaced, a real store for
// the drain and real state and journal files; the log read back.
#include "cmd/pellmor/workers/auto_update_worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/bus_store_home.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_cli_version.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;

// Each replaced step appends to steps_, so a test reads the order of a run back from it. policy_,
// npmErr_ and installErr_ are read when a step runs, which lets a test change the outcome between
// two runs without replacing the seams again.
class AutoUpdateWorkerTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    paths_ = HomePaths();
    ASSERT_NO_FATAL_FAILURE(pellmorbus::testing::CreateHomeWithStore(paths_));
    // Fixed at 1.0.0, below the 2.0.0 of the default policy_, so a run goes on to an update unless
    // a test changes the policy or the stored state.
    version_.emplace(autoUpdateRunningVersion, [] { return std::string("1.0.0"); });
    fetch_.emplace(autoUpdateFetchCLIVersion, [this](const base::Context&, std::string_view, std::string_view,
                                                     std::string_view, std::string_view) {
      return base::Result<pellmorbus::CLIVersionPolicy>(policy_);
    });
    npm_.emplace(autoUpdateNpmInstall, [this](const base::Context&, const std::string& spec) {
      steps_.push_back("npm " + spec);
      // Journal and drain are looked at from inside the npm step because a finished run no longer
      // shows them: the move to repair deletes the journal and offers the drain.
      steps_.push_back(std::string("journal ") + (base::Lstat(pellmorbus::autoUpdateJournalPath(paths_)) ? "yes" : "no"));
      steps_.push_back(std::string("retained ") + (Drain().RetainedForRepair ? "yes" : "no"));
      return npmErr_;
    });
    install_.emplace(autoUpdateServiceInstall, [this](const base::Context&, const std::string&, const std::string& gen,
                                                      const std::string& expected, const Paths&) {
      // The generation differs from run to run, so only its prefix is noted and a test can compare
      // the steps with fixed text.
      steps_.push_back("install " + expected + " " + (gen.starts_with("gen_") ? "gen" : "nogen"));
      return installErr_;
    });
  }
  // The overrides are dropped before the base fixture goes down, since their lambdas use this
  // object's paths and store.
  void TearDown() override {
    install_.reset();
    npm_.reset();
    fetch_.reset();
    version_.reset();
    PellmorProgramTest::TearDown();
  }
  // A status that cannot be read comes back as a default one, without a test failure of its own.
  pellmorbus::CodexListenDrainStatus Drain() {
    auto st = pellmorbus::CodexListenDrainStateAtPath(base::Background(), paths_);
    return st ? *st : pellmorbus::CodexListenDrainStatus{};
  }
  // Returns "level msg" for the update's own log lines, oldest first. The log keeps growing within
  // a test, so after several runs back() is the outcome of the latest one.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const json& line : pellmorbus::testing::ReadJsonLines(paths_.Logs + "/pellmord.jsonl")) {
      if (line.is_object() && line.value("component", "") == "auto.update") out.push_back(line.at("level").get<std::string>() + " " + line.at("msg").get<std::string>());
    }
    return out;
  }
  pellmorbus::AutoUpdateState State() { return pellmorbus::ReadAutoUpdateStateDetailed(paths_).value; }

  Paths paths_;
  pellmorbus::CLIVersionPolicy policy_{"0.5.0", "2.0.0", "production"};
  // npm succeeds and the service step fails by default, so an unchanged fixture takes an update
  // through both steps and ends in repair.
  base::Error npmErr_, installErr_ = base::Error::New("bus install failed: no service manager");
  std::vector<std::string> steps_;
  // Optional, so that a test can end one override early, as the fake service test does with
  // fetch_.
  std::optional<base::ScopedOverride<std::string()>> version_;
  std::optional<base::ScopedOverride<base::Result<pellmorbus::CLIVersionPolicy>(
      const base::Context&, std::string_view, std::string_view, std::string_view, std::string_view)>>
      fetch_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const std::string&)>> npm_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const std::string&, const std::string&,
                                                 const std::string&, const Paths&)>>
      install_;
};

TEST_F(AutoUpdateWorkerTest, TargetAndSkipTables) {
  // The higher version wins and an empty side leaves the other: "0.4.0" against "0.5.0" gives
  // "0.5.0". Spaces are trimmed, so " 0.6.0 " comes back as "0.6.0".
  EXPECT_EQ(autoUpdateTargetVersion("", "0.5.0"), "0.5.0");
  EXPECT_EQ(autoUpdateTargetVersion("0.4.0", "0.5.0"), "0.5.0");
  EXPECT_EQ(autoUpdateTargetVersion(" 0.6.0 ", "0.5.0"), "0.6.0");
  EXPECT_EQ(autoUpdateTargetVersion("0.6.0", ""), "0.6.0");

  // The target now equals the running 1.0.0: the run returns false and takes no step, yet still
  // records the latest version.
  policy_ = {"0.5.0", "1.0.0", ""};
  EXPECT_FALSE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  // Comparing the whole encoded text also shows that no result or repair field was written.
  EXPECT_EQ(pellmorbus::EncodeAutoUpdateState(State()), R"({"latest_version":"1.0.0","update_available":false})");
  EXPECT_TRUE(steps_.empty());

  policy_ = {"0.5.0", "2.0.0", ""};
  struct Skip {
    pellmorbus::AutoUpdateState state;
    std::string event;
  };
  // Each row holds one reason to skip 2.0.0. The first has the result "success", so only the
  // repair flag can stop it; the leading space in the second shows that the stored version is
  // trimmed before it is compared.
  const std::vector<Skip> skips = {
      {{.LastUpdateResult = "success", .RepairRequired = true}, "info auto_update.skip_repair_required"},
      {{.LastUpdateResult = "rolled_back", .LastRolledBackVersion = " 2.0.0"}, "info auto_update.skip_rolled_back"},
      {{.LastUpdateResult = "roll_forward_required", .LastBlockedVersion = "2.0.0"},
       "info auto_update.skip_roll_forward_required"},
  };
  for (const auto& s : skips) {
    SCOPED_TRACE(s.event);
    // The writer returns an error value, so false means that the state was written.
    ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(paths_, s.state));
    EXPECT_FALSE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
    EXPECT_EQ(Events().back(), s.event);
    EXPECT_TRUE(steps_.empty());
  }
  // A newer target than the rolled-back one is attempted.
  ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(paths_, {.LastUpdateResult = "rolled_back", .LastRolledBackVersion = "1.9.0"}));
  // True means that an update was attempted, not that it succeeded: the service step of this run
  // fails with the default installErr_.
  EXPECT_TRUE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  EXPECT_FALSE(steps_.empty());
}

TEST_F(AutoUpdateWorkerTest, AnUpdateRunsJournalRetainNpmThenServiceAndMovesToRepair) {
  EXPECT_TRUE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  // The journal must exist and the drain must be retained before npm touches the global install,
  // so that an interruption in between leaves a trace and Codex work stays out. The service step
  // then gets the target as the version to expect.
  EXPECT_EQ(steps_, (std::vector<std::string>{"npm @pellmor-io/cli@2.0.0", "journal yes", "retained yes",
                                              "install 2.0.0 gen"}));
  auto events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "info auto_update.upgrade_started");
  EXPECT_EQ(events[1], "warn auto_update.bus_install_failed");
  pellmorbus::AutoUpdateState s = State();
  EXPECT_EQ(s.LastUpdateResult, "roll_forward_required");
  EXPECT_EQ(s.LastBlockedVersion, "2.0.0");
  EXPECT_TRUE(s.RepairRequired);
  // Searched for rather than compared whole; the home is quoted as a shell word because the
  // message is a command to be pasted.
  EXPECT_NE(s.RepairMessage.find("daemon reinstall failed; run `pellmor upgrade --home " + base::ShellQuoteWord(home_)),
            std::string::npos)
      << s.RepairMessage;
  // Once the repair state is stored it takes over from the journal, and the drain is left ready
  // for the repair command to take over instead of being reopened.
  EXPECT_FALSE(base::Lstat(pellmorbus::autoUpdateJournalPath(paths_)));
  EXPECT_TRUE(Drain().RepairTakeoverReady);
  // The blocked target is skipped from now on.
  steps_.clear();
  EXPECT_FALSE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  EXPECT_TRUE(steps_.empty());
}

// Three endings of an attempt in one home. State, journal and drain carry over between them, so
// each part first undoes what the one before left behind.
TEST_F(AutoUpdateWorkerTest, NpmFailureHandoffAndReturnedInstall) {
  npmErr_ = base::Error::New("npm ERR!");
  EXPECT_TRUE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  // The npm step alone adds three entries: the command, the journal and the drain.
  EXPECT_EQ(steps_.size(), 3u);  // no service step
  EXPECT_EQ(Events().back(), "warn auto_update.npm_install_failed");
  EXPECT_TRUE(State().RepairMessage.starts_with(
      "automatic update may have partially replaced the Pellmor helper; native Codex admission remains drained until "
      "repair: run `pellmor upgrade --home "));
  EXPECT_FALSE(base::Lstat(pellmorbus::autoUpdateJournalPath(paths_)));
  // The repair flag is checked first, so the later run skips on it.
  EXPECT_FALSE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  EXPECT_EQ(Events().back(), "info auto_update.skip_repair_required");

  // A supervised hand-off leaves state and journal as they are.
  ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(paths_, {}));
  // No error, although the failed run has already removed the journal. With none left here, the
  // one found after the next run must be its own.
  ASSERT_FALSE(pellmorbus::DeleteAutoUpdateJournal(paths_));
  (void)endCodexListenLifecycleDrain(base::Background(), Drain().AdmissionGeneration, paths_);
  npmErr_ = {};
  // The hand-off is recognised by the text of the error; a different text, such as the fixture's
  // default, counts as a failed installation.
  installErr_ = base::Error::New(std::string(kSupervisedHandoffPending));
  EXPECT_TRUE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  EXPECT_EQ(Events().back(), "info auto_update.supervised_handoff_pending");
  EXPECT_TRUE(base::Lstat(pellmorbus::autoUpdateJournalPath(paths_)));
  // Still empty: a pending hand-off is not recorded as a failure, so no repair is asked for.
  EXPECT_EQ(State().LastUpdateResult, "");

  // A service step that returns (the daemon was not replaced) moves to repair.
  ASSERT_FALSE(pellmorbus::DeleteAutoUpdateJournal(paths_));
  (void)offerCodexListenLifecycleDrainForRepairFunc(base::Background(), Drain().AdmissionGeneration, paths_);
  // Even without an error the run ends in roll_forward_required, because a service step that
  // worked would have replaced this daemon. The state was left empty by the hand-off, so this run
  // is not skipped.
  installErr_ = {};
  EXPECT_TRUE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  EXPECT_EQ(Events().back(), "info auto_update.bus_install_returned");
  EXPECT_EQ(State().LastUpdateResult, "roll_forward_required");
}

TEST_F(AutoUpdateWorkerTest, FailuresBeforeTheJournalChangeNothingLasting) {
  {
    // The drain is refused as if Codex work were in flight. The override ends with the block, so
    // the next case gets the real drain again.
    base::ScopedOverride busy(beginCodexListenLifecycleDrainFunc, [](const base::Context&, const Paths&) {
      return base::Result<CodexListenDrainLease>(std::unexpected(pellmorbus::ErrCodexNotificationWorkInFlight));
    });
    // The run still returns true, as it got past the skip checks, but it stops before the journal
    // and npm.
    EXPECT_TRUE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
    EXPECT_EQ(Events().back(), "info auto_update.native_codex_drain_blocked");
    EXPECT_TRUE(steps_.empty());
  }
  {
    // The drain has already begun when the journal is written, so this failure has to reopen
    // admission; otherwise Codex would stay shut out with no update under way.
    base::ScopedOverride failing(WriteAutoUpdateJournalFunc, [](const Paths&, const pellmorbus::AutoUpdateJournal&) {
      return base::Error::New("disk full");
    });
    EXPECT_TRUE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
    EXPECT_EQ(Events().back(), "warn auto_update.journal_write_failed");
    EXPECT_FALSE(Drain().Draining);  // reopened
    EXPECT_TRUE(steps_.empty());
  }
  // A failing state writer: the repair cannot be recorded; the drain is
  // offered all the same.
  npmErr_ = base::Error::New("npm ERR!");
  // The first write of a run records the latest version and must pass; the second is the repair
  // state, which is the one meant to fail.
  int writes = 0;
  base::ScopedOverride stateFails(WriteAutoUpdateStateFunc, [&](const Paths& p, const pellmorbus::AutoUpdateState& s) {
    if (++writes == 1) return pellmorbus::WriteAutoUpdateState(p, s);  // the latest version
    return base::Error::New("read-only");
  });
  EXPECT_TRUE(runAutoUpdateWorkerOnce(base::Background(), "", paths_));
  EXPECT_EQ(Events().back(), "error auto_update.repair_state_write_failed");
  EXPECT_TRUE(Drain().RepairTakeoverReady);
  // Called directly to see the returned error, which puts its own prefix before the writer's
  // message. The counter is past one, so this write fails too.
  EXPECT_EQ(transitionAutoUpdateToRepair(base::Background(), "", "2.0.0", "m", true, paths_).Message(),
            "persist auto-update repair state: read-only");
}

TEST_F(AutoUpdateWorkerTest, WorkerAgainstTheFakeServiceAndTheSupervisedSwitch) {
  // Ending the override brings the real policy request back, so policy_ plays no part in this
  // test.
  fetch_.reset();
  // The versions set on it, 0.1.0 and 0.9.0, are both below the running 1.0.0, so the worker
  // records the latest one and never reaches the npm step.
  auto svc = pellmorbus::testing::FakeService::Start();
  ASSERT_TRUE(svc);
  (*svc)->CLIVersion().Set("0.1.0", "0.9.0");
  SetEnv("PELLMOR_IO_BASE_URL", (*svc)->BaseURL());
  // Only "1" marks the daemon as supervised; "true" does not, and the worker starts.
  for (const char* supervised : {"1", "true"}) {
    SCOPED_TRACE(supervised);
    SetEnv("PELLMOR_IO_SUPERVISED", supervised);
    auto cc = base::WithCancel(base::Background());
    // The fake keeps the requests of both passes, so each pass compares with its own starting
    // count.
    const size_t before = (*svc)->CLIVersion().Requests().size();
    startAutoUpdateWorker(cc.ctx, "", paths_);
    if (std::string(supervised) == "1") {
      // Nothing was started: the service hears nothing.
      EXPECT_EQ((*svc)->CLIVersion().Requests().size(), before);
    } else {
      EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return (*svc)->CLIVersion().Requests().size() > before; }));
      // Waited for separately, because the state is written only after the answer to the request
      // has arrived.
      EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return State().LatestVersion == "0.9.0"; }));
    }
    cc.cancel();
  }
}

}  // namespace
}  // namespace pellmor::cmd
