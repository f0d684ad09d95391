// The automatic update of a real daemon: the release copy of the program
// (version 1.2.0) as `bus run`, the fake service's version policy and the
// fake npm named by PELLMOR_IO_NPM_BIN.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/release_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/testing/fake_service_cli_version.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_release_fixture.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::WaitUntil;

// The tests drive a separate daemon process and see it only through its log, the state and journal
// files and the store, so what it does is awaited with WaitUntil rather than read at once.
class AutoUpdateProgramTest : public ReleaseProgramTest {
 protected:
  void SetUp() override {
    ReleaseProgramTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check
    // `bus init` would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
    paths_ = HomePaths();
  }
  // Returned by value, so a test can add a variable for one start, as the supervised case does,
  // and leave other starts unchanged.
  std::map<std::string, std::string> Env() {
    return {{"PELLMOR_IO_BASE_URL", svc_->BaseURL()},
            {"PELLMOR_IO_NPM_BIN", npm_.Npm()},
            {"PELLMOR_IO_SKIP_VERSION_CHECK", "1"}};
  }
  std::string Log() { return pellmorbus::testing::ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl"); }

  pellmorbus::Paths paths_;
};

TEST_F(AutoUpdateProgramTest, ADaemonBelowTheLatestUpdatesAndMovesToRepairWithoutAServiceInstaller) {
  // The running 1.2.0 is below 1.3.0, so the daemon has an update to install, and 1.3.0 is the
  // version the npm run must name.
  svc_->CLIVersion().Set("1.0.0", "1.3.0");
  StartDaemon(Env());
  ASSERT_TRUE(WaitUntil([&] { return Log().find("auto_update.bus_install_failed") != std::string::npos; }))
      << Log();
  // One snapshot is taken after the later event has appeared, so both positions come from the same
  // text. If the first event were absent, find would give npos and the comparison would fail.
  const std::string log = Log();
  EXPECT_LT(log.find("auto_update.upgrade_started"), log.find("auto_update.bus_install_failed"));
  bool installed = false;
  for (const auto& r : npm_.Runs()) {
    // The size is checked before argv[4] is read, because the recorded npm runs may include
    // shorter commands.
    if (r.argv.size() >= 5 && r.argv[2] == "install" && r.argv[4] == "@pellmor-io/cli@1.3.0") {
      installed = true;
      EXPECT_EQ(r.env.size(), 5u);  // the minimal environment with the launcher folder first
    }
  }
  EXPECT_TRUE(installed);
  // The log line does not prove that the state file has been written, so the state gets a wait of
  // its own.
  ASSERT_TRUE(WaitUntil([&] {
    return pellmorbus::ReadAutoUpdateStateDetailed(paths_).value.LastUpdateResult == "roll_forward_required";
  }));
  EXPECT_EQ(pellmorbus::ReadAutoUpdateStateDetailed(paths_).value.LastBlockedVersion, "1.3.0");
  // Lstat does not follow links, so even a dangling link at the journal's path would count as a
  // journal still there.
  EXPECT_TRUE(WaitUntil([&] { return !base::Lstat(pellmorbus::autoUpdateJournalPath(paths_)); }));
  auto drain = pellmorbus::CodexListenDrainStateAtPath(base::Background(), paths_);
  ASSERT_TRUE(drain);
  EXPECT_TRUE(drain->Draining);
  EXPECT_TRUE(drain->RetainedForRepair);
  EXPECT_EQ(StopDaemon().code, 0);
}

TEST_F(AutoUpdateProgramTest, TheNewDaemonCommitsItsPendingUpdate) {
  // The latest version equals the running one, so the journal written below is the only update
  // work the daemon finds.
  svc_->CLIVersion().Set("1.0.0", "1.2.0");
  // The write returns an error value that is true on failure, hence ASSERT_FALSE. It happens
  // before the daemon starts, because the pre-start step reads the journal.
  ASSERT_FALSE(pellmorbus::WriteAutoUpdateJournal(
      paths_, {.FromVersion = "1.1.0", .FromSchemaVersion = 9, .ToVersion = "1.2.0",
               .PackageName = "@pellmor-io/cli", .Attempts = 0}));
  StartDaemon(Env());
  // The daemon logs this event after writing the result and deleting the journal, so both can be
  // checked below without another wait.
  EXPECT_TRUE(WaitUntil([&] { return Log().find("auto_update.committed") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("auto_update.boot_attempt"), std::string::npos);
  EXPECT_EQ(pellmorbus::ReadAutoUpdateStateDetailed(paths_).value.LastUpdateResult, "success") << Log();
  EXPECT_FALSE(base::Lstat(pellmorbus::autoUpdateJournalPath(paths_)));
  auto stopped = StopDaemon();
  EXPECT_EQ(stopped.code, 0) << stopped.err;

  // Supervised, neither the reconciliation nor the worker runs.
  ASSERT_FALSE(pellmorbus::WriteAutoUpdateJournal(
      paths_, {.FromVersion = "1.1.0", .ToVersion = "1.2.0", .PackageName = "@pellmor-io/cli", .Attempts = 0}));
  // Counted before the start and compared after the stop, so a question asked at any time in the
  // daemon's life would show.
  const size_t asked = svc_->CLIVersion().Requests().size();
  auto env = Env();
  env["PELLMOR_IO_SUPERVISED"] = "1";
  StartDaemon(env);
  // The journal names the running version, so a pre-start step would have raised Attempts from 0
  // to 1.
  EXPECT_EQ(pellmorbus::ReadAutoUpdateJournalDetailed(paths_).value.Attempts, 0) << Log();
  EXPECT_EQ(StopDaemon().code, 0);
  EXPECT_EQ(svc_->CLIVersion().Requests().size(), asked);
}

// A manual repair (as `bus install` or `upgrade` leave it): the drain
// retained and authorized for a manual controlled start-up of 1.2.0, the
// state marked for certification with the repair's intent.
class ManualRepairProgramTest : public AutoUpdateProgramTest {
 protected:
  // Gives the generation of the drain, or an empty string if it could not begin. The checks are
  // EXPECT because ASSERT needs a function that returns void. The later store calls need the
  // lease's generation, so the order is fixed.
  std::string AuthorizeManualRepair() {
    const auto now = std::chrono::system_clock::now();
    auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getpid(), now, paths_);
    EXPECT_TRUE(lease) << lease.error().Message();
    if (!lease) return "";
    EXPECT_TRUE(*pellmorbus::RetainCodexListenDrainForRepairAtPath(base::Background(), lease->Generation, now, paths_));
    EXPECT_TRUE(*pellmorbus::authorizeCodexListenStartupResetAtPath(base::Background(), lease->Generation,
                                                                    PELLMOR_RELEASE_FIXTURE_VERSION, true, now, paths_));
    // This result together with RepairRequired is what sends both reconciliation steps into their
    // repair branch.
    EXPECT_FALSE(pellmorbus::WriteAutoUpdateState(
        paths_, {.LastUpdateResult = "roll_forward_required", .RepairRequired = true, .RepairMessage = "repair"}));
    return lease->Generation;
  }
  // A repair authorized (the policy asks for 1.2.0) with its intent for
  // this version; the daemon starts and admission reopens. *generation: the
  // repair's.
  void StartWithManualRepairIntent(std::string* generation) {
    svc_->CLIVersion().Set("1.0.0", "1.2.0");
    *generation = AuthorizeManualRepair();
    // The daemon matches the intent against the state, so it is written after
    // AuthorizeManualRepair has written that state.
    ASSERT_FALSE(pellmorbus::WriteManualAutoUpdateRepairIntent(paths_, *generation, PELLMOR_RELEASE_FIXTURE_VERSION,
                                                              std::chrono::system_clock::now()));
    StartDaemon(Env());
    ASSERT_TRUE(WaitUntil([&] { return Draining() == "0"; })) << Log();
  }
  std::string Draining() {
    auto db = base::sqlite::Database::Open(paths_.History, {.create = false});
    if (!db) return "";
    auto st = db->Query("SELECT draining FROM codex_listen_control");
    if (!st || !*st->Step()) return "<none>";
    return st->Text(0);
  }
};

TEST_F(ManualRepairProgramTest, AMatchingIntentIsFinalizedAndAdmissionReopens) {
  std::string generation;
  ASSERT_NO_FATAL_FAILURE(StartWithManualRepairIntent(&generation));
  // Admission reopens before the daemon clears the finalized evidence, so a draining value of 0
  // does not yet mean that the state is settled.
  ASSERT_TRUE(WaitUntil([&] {
    auto s = pellmorbus::ReadAutoUpdateStateDetailed(paths_).value;
    return s.LastUpdateResult == "success" && s.ManualRepairFinalizedGeneration.empty();
  }));
  EXPECT_FALSE(pellmorbus::ReadAutoUpdateStateDetailed(paths_).value.RepairRequired);
  EXPECT_EQ(StopDaemon().code, 0);
}

// Evidence of a finalized repair still in place at the next start (its
// cleanup after the completion did not happen): a daemon that is not a
// controlled start-up clears it when the store's last completion is that
// generation and version, and leaves evidence of anything else alone.
TEST_F(ManualRepairProgramTest, FinalizedEvidenceLeftInPlaceIsClearedAtTheNextStart) {
  std::string generation;
  ASSERT_NO_FATAL_FAILURE(StartWithManualRepairIntent(&generation));
  // The first daemon must finish its own cleanup before it stops. Otherwise its late write could
  // be mistaken for the evidence planted below.
  ASSERT_TRUE(WaitUntil([&] {
    return pellmorbus::ReadAutoUpdateStateDetailed(paths_).value.ManualRepairFinalizedGeneration.empty();
  }));
  EXPECT_EQ(StopDaemon().code, 0);

  struct Case {
    const char* name;
    std::string version;
    bool cleared;
  };
  // The first case leaves its 1.1.9 evidence behind because the last completion was for 1.2.0. The
  // second overwrites those fields with the matching version, and the daemon then clears them.
  for (const Case& c : {Case{"another version", "1.1.9", false}, Case{"this completion", PELLMOR_RELEASE_FIXTURE_VERSION, true}}) {
    SCOPED_TRACE(c.name);
    pellmorbus::AutoUpdateState s = pellmorbus::ReadAutoUpdateStateDetailed(paths_).value;
    s.ManualRepairFinalizedGeneration = generation;
    s.ManualRepairFinalizedVersion = c.version;
    s.ManualRepairFinalizedAt = "2026-01-01T00:00:00Z";
    ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(paths_, s));
    const size_t asked = svc_->CLIVersion().Requests().size();
    StartDaemon(Env());
    // The update worker's first question comes after the post-start step.
    ASSERT_TRUE(WaitUntil([&] { return svc_->CLIVersion().Requests().size() > asked; })) << Log();
    EXPECT_EQ(StopDaemon().code, 0) << Log();
    auto after = pellmorbus::ReadAutoUpdateStateDetailed(paths_).value;
    EXPECT_EQ(after.ManualRepairFinalizedGeneration.empty(), c.cleared) << after.ManualRepairFinalizedGeneration;
    EXPECT_EQ(after.LastUpdateResult, "success");
    EXPECT_FALSE(after.RepairRequired);
    EXPECT_EQ(Draining(), "0");
  }
}

TEST_F(ManualRepairProgramTest, AnIntentOfAnotherGenerationMakesTheDaemonExit) {
  const std::string generation = AuthorizeManualRepair();
  // The version matches the running one and only the generation differs, so the refusal can come
  // from the generation alone.
  ASSERT_FALSE(pellmorbus::WriteManualAutoUpdateRepairIntent(paths_, "gen_someotherrepair00001",
                                                            PELLMOR_RELEASE_FIXTURE_VERSION,
                                                            std::chrono::system_clock::now()));
  // Spawned and waited for directly, because this daemon is expected to exit by itself with an
  // error.
  pid_t pid = Spawn({"bus", "run"}, "daemon", Env());
  auto out = Wait(pid, "daemon");
  EXPECT_NE(out.code, 0);
  EXPECT_NE(out.err.find("automatic update repair is required"), std::string::npos) << out.err;
  // The refused start must leave admission closed.
  EXPECT_EQ(Draining(), "1");
  (void)generation;
}

}  // namespace
}  // namespace pellmor::cmd
