// A home whose daemon cannot start, as a user meets it: the real program
// (the copy whose systemctl is the test's stand-in user manager, which runs
// the units' daemons as systemd does and starts a daemon that ended again
// after RestartSec=), a user whose home folder path is as long as a real
// one's, two saved accounts signed in at the fake service on loopback, and
// the default account's daemon refusing its start because its log file is
// a symbolic link. The install says so and leaves no restart loop, and
// nothing that starts the daemon at the next login either; status and
// doctor name the cause and the next step; stop and both uninstalls end
// whatever an install left, also one killed while it started the daemon.
// Then a home whose store cannot be opened (overwritten, or of mode 000, as
// the plain user the tests run as): no command is locked out by it, none
// changes it, and the mend it names works when typed. Last, an install that
// fails on a full disk before it changed the service: the running daemon
// delivers as before, and a drain left for a repair is named by every
// status with the install that ends it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/damaged_store_program_fixture.h"
#include "cmd/pellmor/service/user_manager_program_fixture.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "pellmor_systemctl_fixture.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::DamagedStoreCase;
using testing::DamagedStoreProgramTest;
using testing::FileIdentity;
using testing::kNoStartWatch;
using testing::kUnstartableWait;
using testing::QuotedCommandAfter;
using testing::StoreDamage;
using testing::UnstartableDaemonProgramTest;

// The install of the home's own unit, twice, each failing with the daemon's
// own error and the next step and leaving the service stopped and disabled
// (the next login starts nothing); status and doctor say why and what to
// run; stop and uninstall succeed; with the cause mended the install goes
// through and admission is open again.
TEST_F(UnstartableDaemonProgramTest, AnInstallNamesTheDaemonsErrorAndLeavesNoRestartLoop) {
  StartManager();
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(BreakTheDaemonsLog());
  const std::string errLog = home_ + "/logs/pellmord.err.log";

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome failed = Run({"bus", "install"});
    EXPECT_EQ(failed.code, 1) << failed.out;
    EXPECT_EQ(failed.out, "");
    EXPECT_THAT(failed.err, HasSubstr("the Pellmor daemon exited at its start instead of answering on " + socket_));
    EXPECT_THAT(failed.err, HasSubstr("its last error: daemon log " + home_ + "/logs/pellmord.jsonl " + kCause +
                                      " (from " + errLog + ")"));
    EXPECT_THAT(failed.err, HasSubstr(kDisabledText + UnitPath() + " stays installed: fix the cause, then run "
                                      "`pellmor bus install --home " + home_ + "` again, which enables and starts it"));
    ExpectNoLoop();
    EXPECT_TRUE(base::Lstat(UnitPath())) << "the unit stays";
    EXPECT_FALSE(manager_->Enabled(unit_)) << "the next login starts it again";
    // The drain waits for the repair the next install is.
    EXPECT_TRUE(Drain().Draining);
    EXPECT_TRUE(Drain().RepairTakeoverReady);
  }

  // The user logs in again: the user manager starts nothing of it.
  const int starts = manager_->Starts(unit_);
  manager_->NextLogin();
  ExpectNoLoop();
  EXPECT_EQ(manager_->Starts(unit_), starts);

  json status = Run({"bus", "status"}).Out();
  EXPECT_EQ(status["installed"], true) << status.dump();
  EXPECT_EQ(status["running"], false);
  EXPECT_THAT(status.value("message", ""), HasSubstr("the daemon is not running: it cannot start: daemon log "));
  EXPECT_THAT(status.value("message", ""), HasSubstr(kCause + " (from " + errLog + "); fix that, then run `pellmor "
                                                              "bus install --home " + home_ + "`"));

  ProgramOutcome box = Run({"status", "--no-color"});
  EXPECT_EQ(box.code, 0) << box.err;
  EXPECT_THAT(box.out, HasSubstr("Paired, but the daemon cannot start — fix the error below, then run: pellmor bus "
                                 "install --home " + home_));
  EXPECT_THAT(box.out, HasSubstr("↳ daemon log " + home_ + "/logs/pellmord.jsonl " + kCause));
  EXPECT_THAT(box.out, Not(HasSubstr("pellmor bus start")));

  ProgramOutcome doctor = Run({"doctor"});
  EXPECT_EQ(doctor.code, 2) << doctor.err;
  json running = DoctorCheck(doctor, "daemon_running");
  EXPECT_EQ(running["status"], "warn");
  EXPECT_THAT(running.value("message", ""), HasSubstr("it cannot start: daemon log "));
  EXPECT_THAT(running.value("message", ""), HasSubstr(kCause + " (from " + errLog + "); fix that, then run `pellmor "
                                                               "bus install --home " + home_ + "`"));
  ProgramOutcome fixing = Run({"doctor", "--fix"});
  EXPECT_EQ(fixing.code, 2) << fixing.err;
  json fixed = DoctorCheck(fixing, "daemon_running");
  EXPECT_EQ(fixed["status"], "error");
  EXPECT_THAT(fixed.value("message", ""), HasSubstr("it cannot start: daemon log "));
  EXPECT_THAT(fixed.value("fix_error", ""), HasSubstr("the Pellmor daemon exited at its start"));
  EXPECT_THAT(fixed.value("fix_error", ""), HasSubstr(kCause));
  ExpectNoLoop();

  // A wrong word first: refused, nothing stopped or changed.
  ProgramOutcome wrong = Run({"bus", "stop", "now"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_THAT(wrong.err, HasSubstr("bus stop does not accept positional arguments"));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run));
    ProgramOutcome stopped = Run({"bus", "stop"});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(stopped.Out()["loaded"], false) << stopped.out;
    EXPECT_FALSE(Drain().Draining) << "the drain the install left was not retired";
    ExpectNoLoop();
  }
  ProgramOutcome removed = Run({"bus", "uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.Out()["installed"], false) << removed.out;
  ExpectNoLoop();

  ASSERT_NO_FATAL_FAILURE(MendTheDaemonsLog());
  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err << ReadFileOrEmpty(errLog);
  EXPECT_EQ(installed.Out()["installed"], true) << installed.out;
  EXPECT_TRUE(daemonSocketLive(HomePaths())) << "success before the daemon answered";
  EXPECT_TRUE(WaitUntil([&] { return !Drain().Draining; }, kUnstartableWait)) << "admission stays closed";
  ProgramOutcome ready = Run({"status", "--no-color"});
  EXPECT_THAT(ready.out, HasSubstr("CLI installed & this computer paired")) << ready.out;
  // The second account was never touched.
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
}

// After a failed install the unit stays disabled until an install succeeds:
// with the cause mended, `bus install` enables and starts it, and from then
// on every login starts it; the second account's home is left alone.
TEST_F(UnstartableDaemonProgramTest, AnInstallAfterTheCauseIsMendedEnablesTheUnitAgain) {
  StartManager();
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(BreakTheDaemonsLog());
  ProgramOutcome failed = Run({"bus", "install"});
  ASSERT_EQ(failed.code, 1) << failed.out;
  ASSERT_FALSE(manager_->Enabled(unit_));
  json status = Run({"bus", "status"}).Out();
  EXPECT_EQ(status["installed"], true) << status.dump();
  EXPECT_EQ(status["unit_path"], UnitPath());

  ASSERT_NO_FATAL_FAILURE(MendTheDaemonsLog());
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome installed = Run({"bus", "install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_TRUE(manager_->Enabled(unit_));
    EXPECT_TRUE(daemonSocketLive(HomePaths()));
  }
  const pid_t before = manager_->MainPID(unit_);
  ASSERT_GT(before, 0);
  manager_->NextLogin();
  EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kUnstartableWait)) << "not started at login";
  EXPECT_NE(manager_->MainPID(unit_), before);
  EXPECT_EQ(IsActive(), "active");
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
}

// The error a failed install quotes is one its own daemon wrote: a line an
// earlier daemon left in the log, for a cause mended since, is never given
// as this one's. Here the daemon of the second install is killed at its
// start (as an out-of-memory kill does) and writes nothing.
TEST_F(UnstartableDaemonProgramTest, AFailedInstallQuotesOnlyWhatItsOwnDaemonWrote) {
  StartManager();
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(BreakTheDaemonsLog());
  const std::string errLog = home_ + "/logs/pellmord.err.log";
  ProgramOutcome first = Run({"bus", "install"});
  ASSERT_EQ(first.code, 1) << first.out;
  ASSERT_THAT(first.err, HasSubstr(kCause));
  ASSERT_THAT(ReadFileOrEmpty(errLog), HasSubstr(kCause));

  ASSERT_NO_FATAL_FAILURE(MendTheDaemonsLog());
  // The program it now runs answers `version` and is killed as a daemon.
  const std::string killed = user_ + "/bin/pellmor";
  ASSERT_FALSE(base::MkdirAll(user_ + "/bin", 0700));
  Put("home/pellmor-test-user/bin/pellmor",
      std::string("#!/bin/sh\nif [ \"$1\" = version ]; then exec ") + PELLMOR_SYSTEMCTL_FIXTURE_BINARY +
          " version; fi\nkill -KILL $$\n",
      0755);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome failed = Run({"bus", "install", "--bin", killed});
    EXPECT_EQ(failed.code, 1) << failed.out;
    EXPECT_THAT(failed.err, HasSubstr("the Pellmor daemon exited at its start instead of answering on " + socket_ +
                                      "; it wrote nothing to " + errLog + " (see `systemctl --user status " + unit_));
    EXPECT_THAT(failed.err, Not(HasSubstr(kCause))) << "an earlier daemon's error quoted as this one's";
    EXPECT_THAT(failed.err, HasSubstr(kDisabledText + UnitPath() + " stays installed"));
    ExpectNoLoop();
    EXPECT_FALSE(manager_->Enabled(unit_));
  }
  // A wrong --bin changes nothing: refused before the service is touched.
  const int starts = manager_->Starts(unit_);
  ProgramOutcome wrong = Run({"bus", "install", "--bin", user_ + "/bin/missing"});
  EXPECT_EQ(wrong.code, 1) << wrong.out;
  EXPECT_THAT(wrong.err, HasSubstr("pellmor binary must exist"));
  EXPECT_EQ(manager_->Starts(unit_), starts);

  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err << ReadFileOrEmpty(errLog);
  EXPECT_TRUE(manager_->Enabled(unit_));
}

// Signing out of the account whose daemon cannot start: after the failed
// install (admission closed for the repair the next install would be) the
// logout goes through, leaves the service as it was (stopped) and the
// other account alone; a second logout finds no account to sign out.
TEST_F(UnstartableDaemonProgramTest, ALogoutAfterAFailedInstallSignsTheAccountOut) {
  StartManager();
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(BreakTheDaemonsLog());
  ProgramOutcome failed = Run({"bus", "install"});
  ASSERT_EQ(failed.code, 1) << failed.out;
  ASSERT_TRUE(Drain().Draining);

  ProgramOutcome out = Run({"auth", "logout"});
  EXPECT_EQ(out.code, 0) << out.out << out.err;
  EXPECT_THAT(out.err, Not(HasSubstr("already drained")));
  ExpectNoLoop();
  auto list = pellmorbus::ListPrincipals();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->principals.size(), 1u);
  EXPECT_EQ(list->principals[0].Account, "bob");
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json")) << "the second account's home went with the first";
  EXPECT_FALSE(base::Lstat(home_ + "/bus/daemon-auth.json")) << "still paired";
  // The drain still waits for the repair; the service left behind goes
  // with its uninstall, which retires it.
  EXPECT_TRUE(Drain().Draining);
  EXPECT_TRUE(Drain().RepairTakeoverReady);
  ProgramOutcome removed = Run({"bus", "uninstall", "--home", home_});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  ExpectNoLoop();
  EXPECT_FALSE(Drain().Draining);
}

// An install killed before its daemon ever ran (held in its first call to
// the manager): native Codex admission stays closed for a replacement that
// never comes. status and doctor say that the daemon has not started since
// it was installed and what to run; that install repairs the home.
TEST_F(UnstartableDaemonProgramTest, AnInstallKilledBeforeItsDaemonRanIsNamedAndRepaired) {
  StartManager();
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  manager_->HoldNext({"--user", "daemon-reload"});
  const pid_t install = Spawn({"bus", "install"}, "install");
  ASSERT_TRUE(manager_->WaitHeld(kUnstartableWait)) << ReadFileOrEmpty(P("install.err"));
  ASSERT_EQ(::kill(install, SIGKILL), 0);
  EXPECT_EQ(Wait(install, "install").signal, SIGKILL);
  manager_->ReleaseHeld();
  ASSERT_TRUE(Drain().Draining);
  ASSERT_EQ(manager_->Starts(unit_), 0);

  const std::string next = "run: pellmor bus install --home " + home_;
  ProgramOutcome box = Run({"status", "--no-color"});
  EXPECT_EQ(box.code, 0) << box.err;
  EXPECT_THAT(box.out, HasSubstr("Paired, but the daemon has not started since it was installed — " + next));
  ProgramOutcome doctor = Run({"doctor"});
  EXPECT_THAT(DoctorCheck(doctor, "daemon_running").value("message", ""),
              HasSubstr("it has not started since it was installed and wrote nothing to " + home_ +
                        "/logs/pellmord.err.log; run `pellmor bus install --home " + home_ + "`"));

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome installed = Run({"bus", "install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_TRUE(daemonSocketLive(HomePaths()));
    EXPECT_TRUE(WaitUntil([&] { return !Drain().Draining; }, kUnstartableWait)) << "admission stays closed";
  }
  EXPECT_THAT(Run({"status", "--no-color"}).out, HasSubstr("CLI installed & this computer paired"));
}

// What an install killed while it started the daemon leaves (as every
// install before this fix left a daemon that cannot start): the unit
// started and restarted again and again, native Codex admission closed for
// a replacement that never serves. Each of the three commands ends it in
// one run, and ends it for good.
struct LoopEnding {
  const char* name;
  std::vector<std::string> args;
  bool unitRemains;
  bool homeRemains;
  friend void PrintTo(const LoopEnding& e, std::ostream* os) { *os << e.name; }
};

class UnstartableDaemonLoopTest : public UnstartableDaemonProgramTest,
                                  public ::testing::WithParamInterface<LoopEnding> {};

TEST_P(UnstartableDaemonLoopTest, EndsTheLoopAKilledInstallLeft) {
  const LoopEnding& c = GetParam();
  StartManager();
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(BreakTheDaemonsLog());
  // Killed once the unit is started, in its restart.
  manager_->HoldNext({"--user", "restart", unit_});
  const pid_t install = Spawn({"bus", "install"}, "install");
  ASSERT_TRUE(manager_->WaitHeld(kUnstartableWait)) << ReadFileOrEmpty(P("install.err"));
  ASSERT_EQ(::kill(install, SIGKILL), 0);
  EXPECT_EQ(Wait(install, "install").signal, SIGKILL);
  manager_->ReleaseHeld();
  ASSERT_TRUE(WaitUntil([&] { return manager_->Starts(unit_) >= 3; }, kUnstartableWait)) << "no restart loop";
  // The unit is enabled only once its daemon answers: the loop ends at the
  // latest with this login.
  EXPECT_FALSE(manager_->Enabled(unit_)) << "a killed install left the unit enabled for the next login";
  ASSERT_TRUE(Drain().Draining);
  ASSERT_FALSE(Drain().StartupResetVersion.empty()) << "authorized for the replacement daemon";

  ProgramOutcome ended = Run(c.args);
  EXPECT_EQ(ended.code, 0) << ended.out << ended.err;
  EXPECT_THAT(ended.err, Not(HasSubstr("already drained")));
  ExpectNoLoop();
  const int starts = manager_->Starts(unit_);
  EXPECT_EQ(base::Lstat(UnitPath()).has_value(), c.unitRemains);
  if (base::Lstat(HomePaths().History)) {
    EXPECT_FALSE(Drain().Draining) << "the drain the install left was not retired";
  }
  // Again: nothing left to end (the uninstall's home is gone: named and
  // refused), and still no start.
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--home", home_});
  ProgramOutcome again = Run(args);
  if (c.homeRemains) {
    EXPECT_EQ(again.code, 0) << again.out << again.err;
  } else {
    EXPECT_EQ(again.code, 1) << again.out;
    EXPECT_THAT(again.err, HasSubstr("pellmor home " + home_ + " does not exist and no service is installed for it"));
  }
  ExpectNoLoop();
  EXPECT_EQ(manager_->Starts(unit_), starts);
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json")) << "the second account's home went with the first";
}

INSTANTIATE_TEST_SUITE_P(Commands, UnstartableDaemonLoopTest,
                         ::testing::Values(LoopEnding{"BusStop", {"bus", "stop"}, true, true},
                                           LoopEnding{"BusUninstall", {"bus", "uninstall"}, false, true},
                                           LoopEnding{"Uninstall", {"uninstall", "--yes", "--skip-cli",
                                                                    "--skip-plugins", "--skip-docker"},
                                                      false, false}),
                         [](const ::testing::TestParamInfo<LoopEnding>& info) { return info.param.name; });

// The supervised road: the supervisor runs the daemon, which exits before
// it is ready. The install stops waiting once the daemon has exited (no
// wait of its full 150 s) and fails naming the daemon's own error, each
// time, and gives the home back: the supervisor does not keep it; with the
// cause mended the same install goes through.
TEST_F(UnstartableDaemonProgramTest, ASupervisedInstallNamesTheDaemonsError) {
  PELLMOR_RUN_UNPRIVILEGED();
  SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
  StartManager({"PELLMOR_IO_DEV_SUPERVISOR_STABILITY_MS=500"});
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(BreakTheDaemonsLog());
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ExpectSupervisedInstallFails("the home is no longer the supervisor's, so nothing starts its daemon again: fix the "
                                 "cause, then run `pellmor bus install --home " + home_ + "` again\n");
    EXPECT_FALSE(SupervisedState(home_)) << "the supervisor keeps the home";
  }
  ASSERT_NO_FATAL_FAILURE(MendTheDaemonsLog());
  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.Out()["supervised"], true) << installed.out;
  EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()) && !Drain().Draining; }, kUnstartableWait));
}

// A supervised home that ran, whose daemon then cannot start again (its log
// broken, then the daemon killed, so that the supervisor starts it again and
// again): the install that should repair it fails soon after the daemon
// exits, naming its error, and leaves the home registered but stopped, so
// that the supervisor starts it neither now nor at its own next start (a
// next login here), while the second account's supervised daemon goes on.
// With the cause mended the install starts it again.
TEST_F(UnstartableDaemonProgramTest, AFailedSupervisedInstallLeavesTheHomeStoppedWhileTheOtherHomeGoesOn) {
  PELLMOR_RUN_UNPRIVILEGED();
  SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
  StartManager({"PELLMOR_IO_DEV_SUPERVISOR_STABILITY_MS=500"});
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  auto bobPaths = ResolveCLIPaths(bobHome_);
  ASSERT_TRUE(bobPaths) << bobPaths.error().Message();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bus", "install"}, std::vector<std::string>{"bus", "install", "--home", bobHome_}}) {
    ProgramOutcome installed = Run(args);
    ASSERT_EQ(installed.code, 0) << installed.err;
  }
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()) && daemonSocketLive(*bobPaths); },
                        kUnstartableWait));
  ASSERT_NO_FATAL_FAILURE(BreakTheDaemonsLog());
  const pid_t ran = DaemonPID(home_);
  ASSERT_GT(ran, 0);
  ASSERT_EQ(::kill(ran, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] {
    auto st = SupervisedState(home_);
    return st && st->LastOutcome.starts_with("exited_before_ready");
  }, kUnstartableWait)) << "the supervisor did not start the daemon again";

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ExpectSupervisedInstallFails("the supervisor keeps the home, stopped: it starts its daemon neither now nor at its "
                                 "own next start: fix the cause, then run `pellmor bus install --home " + home_ +
                                 "` again, which starts it\n");
    auto st = SupervisedState(home_);
    ASSERT_TRUE(st) << "the home was dropped";
    EXPECT_EQ(st->Desired, "stopped") << st->LastOutcome;
    EXPECT_FALSE(daemonSocketLive(HomePaths()));
    EXPECT_TRUE(daemonSocketLive(*bobPaths)) << "the second account's daemon was stopped";
  }
  json status = Run({"bus", "status"}).Out();
  EXPECT_EQ(status["supervised"], true) << status.dump();
  EXPECT_EQ(status["desired"], "stopped");

  // The supervisor's next start: the second account's daemon is started
  // again, this home's is not.
  const std::string errLog = home_ + "/logs/pellmord.err.log";
  const std::string errorsBefore = ReadFileOrEmpty(errLog);
  const pid_t bobBefore = DaemonPID(bobHome_);
  manager_->NextLogin();
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(*bobPaths) && DaemonPID(bobHome_) != bobBefore; },
                        kUnstartableWait))
      << "the supervisor did not start the second account's daemon again";
  EXPECT_FALSE(daemonSocketLive(HomePaths()));
  EXPECT_EQ(ReadFileOrEmpty(errLog), errorsBefore) << "the supervisor started the failed home's daemon again";
  EXPECT_EQ(SupervisedState(home_)->Desired, "stopped");

  ASSERT_NO_FATAL_FAILURE(MendTheDaemonsLog());
  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.Out()["runtime"]["desired"], "running") << installed.out;
  EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()) && !Drain().Draining; }, kUnstartableWait));
  EXPECT_TRUE(daemonSocketLive(*bobPaths));
}

// ---- A store that cannot be opened ----

class DamagedStoreRoadTest : public DamagedStoreProgramTest,
                             public ::testing::WithParamInterface<DamagedStoreCase> {};

// status names the store, its error and what mends it; `bus stop` ends the
// loop without the barrier and says so, each time; once `bus start` has
// started the loop again, `bus install` refuses, naming the same, and leaves
// the service as a failed install does (nothing starts it, at the next login
// neither); `bus uninstall` removes the service. None of them changes the
// store, and the other account's home is left alone. The mend typed as
// printed, the install it names goes through.
TEST_P(DamagedStoreRoadTest, NoCommandIsLockedOutAndTheStoreStays) {
  PELLMOR_RUN_UNPRIVILEGED();
  const DamagedStoreCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallThenDamageTheStore(c));
  const std::string install = "pellmor bus install --home " + home_;

  ProgramOutcome box = Run({"status", "--no-color"});
  EXPECT_EQ(box.code, 0) << box.err;
  EXPECT_THAT(box.out, HasSubstr("Paired, but the daemon cannot start — fix the error below, then run: " + install));
  EXPECT_THAT(box.out, HasSubstr("↳ " + cause_ + "; "));
  EXPECT_THAT(DoctorCheck(Run({"doctor"}), "daemon_running").value("message", ""),
              HasSubstr("it cannot start: " + cause_ + "; "));
  if (!supervised_) {
    EXPECT_THAT(Run({"bus", "status"}).out, HasSubstr(cause_));
  }
  ProgramOutcome plan = Run({"uninstall", "--dry-run", "--skip-cli", "--skip-plugins", "--skip-docker"});
  EXPECT_EQ(plan.code, 0) << plan.out << plan.err;

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run));
    ProgramOutcome stopped = Run({"bus", "stop"});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_THAT(stopped.err, HasSubstr("pellmor: the native Codex barrier was not published: " + cause_ + "\n"));
    if (run == 1) {
      EXPECT_FALSE(StartedWithin(kNoStartWatch)) << "the daemon was started again";
    }
  }
  ExpectStoreAsItWas();

  ProgramOutcome started = Run({"bus", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(StartedWithin(kUnstartableWait)) << "bus start did not start the daemon";
  std::string refusal;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome refused = Run({"bus", "install"});
    refusal = refused.err;
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr(cause_ + "; nothing was installed"));
    EXPECT_THAT(refused.err, HasSubstr(supervised_ ? "; " + std::string(kSupervisorKeepsHomeStoppedText) + ". "
                                                   : kDisabledText + UnitPath() + " stays installed. "));
    EXPECT_THAT(refused.err, HasSubstr("The store is left as it is: "));
    EXPECT_THAT(refused.err, HasSubstr("; then run `" + install + "` again\n"));
    ExpectStoppedForGood();
  }
  manager_->NextLogin();
  EXPECT_FALSE(StartedWithin(kNoStartWatch)) << "started again, or at the next login";
  ExpectStoreAsItWas();

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("uninstall " + std::to_string(run));
    ProgramOutcome removed = Run({"bus", "uninstall"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_THAT(removed.err, HasSubstr("pellmor: the native Codex barrier was not published: " + cause_ + "\n"));
    EXPECT_FALSE(base::Lstat(UnitPath())) << "the unit stays";
  }
  EXPECT_EQ(Run({"bus", "status"}).Out()["installed"], false);
  ExpectStoreAsItWas();

  ASSERT_NO_FATAL_FAILURE(MendTheDisk());
  ASSERT_NO_FATAL_FAILURE(Type(refusal, "The store is left as it is: "));
  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kUnstartableWait));
  EXPECT_THAT(Run({"status", "--no-color"}).out, HasSubstr("CLI installed & this computer paired"));
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, DamagedStoreRoadTest,
    ::testing::Values(DamagedStoreCase{"NotADatabase", StoreDamage::kNotADatabase, false},
                      DamagedStoreCase{"Closed", StoreDamage::kClosed, false},
                      DamagedStoreCase{"SupervisedNotADatabase", StoreDamage::kNotADatabase, true},
                      DamagedStoreCase{"SupervisedClosed", StoreDamage::kClosed, true},
                      DamagedStoreCase{"IOError", StoreDamage::kIOError, false},
                      DamagedStoreCase{"Fifo", StoreDamage::kFifo, false},
                      DamagedStoreCase{"SupervisedIOError", StoreDamage::kIOError, true},
                      DamagedStoreCase{"SupervisedFifo", StoreDamage::kFifo, true},
                      DamagedStoreCase{"BadPage", StoreDamage::kBadPage, false},
                      DamagedStoreCase{"SupervisedBadPage", StoreDamage::kBadPage, true}),
    [](const ::testing::TestParamInfo<DamagedStoreCase>& info) { return info.param.name; });

// `doctor --fix` and `uninstall` while the daemon of a home whose store
// cannot be opened is started again and again: each ends the loop in one
// run. doctor's repair is the install, refused as above; the uninstall
// removes the service and keeps the home, naming what the store needs, and
// that step typed as printed, its retry removes the home.
struct DamagedStoreCommand {
  const char* name;
  DamagedStoreCase store;
  std::vector<std::string> args;
  friend void PrintTo(const DamagedStoreCommand& c, std::ostream* os) { *os << c.name; }
};

class DamagedStoreCommandTest : public DamagedStoreProgramTest,
                                public ::testing::WithParamInterface<DamagedStoreCommand> {};

TEST_P(DamagedStoreCommandTest, EndsTheLoop) {
  PELLMOR_RUN_UNPRIVILEGED();
  const DamagedStoreCommand& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallThenDamageTheStore(c.store));
  ProgramOutcome ended = Run(c.args);
  if (c.args[0] == "doctor") {
    EXPECT_EQ(ended.code, 2) << ended.err;
    json check = DoctorCheck(ended, "daemon_running");
    EXPECT_EQ(check["status"], "error");
    EXPECT_THAT(check.value("message", ""), HasSubstr("it cannot start: " + cause_ + "; "));
    EXPECT_THAT(check.value("fix_error", ""), HasSubstr(cause_ + "; nothing was installed"));
    ExpectStoppedForGood();
    EXPECT_FALSE(StartedWithin(kNoStartWatch)) << "the daemon was started again";
    ExpectStoreAsItWas();
    return;
  }
  EXPECT_EQ(ended.code, 1) << ended.out << ended.err;
  json result = ended.Out();
  json drain;
  for (const json& a : result.value("actions", json::array())) {
    if (a.value("name", "") == "drain_codex_listen") drain = a;
  }
  EXPECT_EQ(drain.value("status", ""), "warning") << ended.out;
  EXPECT_EQ(drain.value("message", ""), "the native Codex barrier was not published: " + cause_);
  const std::string message = result.value("message", "");
  EXPECT_THAT(message, HasSubstr("; " + cause_ + "; "));
  EXPECT_FALSE(base::Lstat(UnitPath())) << "the unit stays";
  EXPECT_EQ(Run({"bus", "status"}).Out()["installed"], false);
  EXPECT_FALSE(StartedWithin(kNoStartWatch)) << "the daemon was started again";
  ExpectStoreAsItWas();

  ASSERT_NO_FATAL_FAILURE(MendTheDisk());
  ASSERT_NO_FATAL_FAILURE(Type(message, cause_ + "; "));
  const std::string retry = message.substr(message.find("retry with: ") + 12);
  std::vector<std::string> words;
  for (std::string_view w : base::Fields(retry)) words.emplace_back(w);
  ASSERT_GT(words.size(), 1u);
  ASSERT_EQ(words[0], "pellmor");
  ProgramOutcome removed = Run(std::vector<std::string>(words.begin() + 1, words.end()));
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(base::Lstat(home_)) << "the home stays";
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json")) << "the second account's home went with the first";
}

// A folder of the user's turned into a small tmpfs that is full: the files
// it held are copied in first, then a filler takes every free byte; unmounted
// (the folder as it was) at the end. Root only.
class FullFolder {
 public:
  explicit FullFolder(std::string dir) : dir_(std::move(dir)) {}
  ~FullFolder() { Release(); }
  // "" once the folder is full; else why not.
  std::string Fill() {
    std::map<std::string, std::string> files;
    if (auto entries = base::ReadDir(dir_)) {
      for (const base::DirEntry& e : *entries) {
        if (auto text = base::ReadFile(dir_ + "/" + e.name)) files[e.name] = *text;
      }
    }
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      return "mount tmpfs on " + dir_ + ": " + std::strerror(errno);
    }
    mounted_ = true;
    for (const auto& [name, text] : files) {
      const std::string path = dir_ + "/" + name;
      if (base::WriteNewFileAndRename(path + ".copy", path, text, 0644)) return "copy " + name + " into the tmpfs";
    }
    const int fd = ::open((dir_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return "open the filler";
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int why = errno;
    ::close(fd);
    return why == ENOSPC ? "" : std::string("fill the tmpfs: ") + std::strerror(why);
  }
  void Release() {
    if (!mounted_) return;
    if (::umount(dir_.c_str()) != 0) (void)::umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Both accounts' daemons run from their own units, alice's with the bots
// alpha and beta (no session of their own), and the folder of the user's
// units is full: alice's `bus install` fails as it writes her unit.
class FailedInstallProgramTest : public UnstartableDaemonProgramTest {
 protected:
  void SetUp() override {
    UnstartableDaemonProgramTest::SetUp();
    if (HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small full tmpfs needs root";
    full_.emplace(user_ + "/.config/systemd/user");
    StartManager();
    ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
    std::vector<pellmorbus::testing::FixtureAgent> agents = {
        {.handle = "alice.alpha", .bot_name = "alpha", .bot_agent_id = "ag_alice_alpha", .base_url = svc_->BaseURL()},
        {.handle = "alice.beta", .bot_name = "beta", .bot_agent_id = "ag_alice_beta", .base_url = svc_->BaseURL()}};
    ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(HomePaths(), agents));
    for (const auto& a : agents) svc_->Notifications().AddAgent(a.handle, a.BotAgentID(), a.Secret());
    ProgramOutcome alice = Run({"bus", "install"});
    ASSERT_EQ(alice.code, 0) << alice.err;
    ProgramOutcome bob = Run({"bus", "install", "--home", bobHome_});
    ASSERT_EQ(bob.code, 0) << bob.err;
    ASSERT_TRUE(WaitUntil([&] { return !Drain().Draining && !BobDrain().Draining; }, kUnstartableWait));
    alicePID_ = DaemonPID(home_);
    bobPID_ = DaemonPID(bobHome_);
    ASSERT_GT(alicePID_, 0);
    ASSERT_GT(bobPID_, 0);
  }
  void TearDown() override {
    full_.reset();
    UnstartableDaemonProgramTest::TearDown();
  }
  pellmorbus::CodexListenDrainStatus BobDrain() {
    auto paths = ResolveCLIPaths(bobHome_);
    if (!paths) return {};
    auto st = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *paths);
    return st ? *st : pellmorbus::CodexListenDrainStatus{};
  }
  // alpha's message to beta, answered by alice's daemon.
  ProgramOutcome Send() {
    return Run({"messages", "send", "--profile", "alice.alpha", "--to", "beta", "--body", "hi"});
  }
  // bob's daemon runs on, its admission open, as before.
  void ExpectBobUntouched() {
    EXPECT_EQ(DaemonPID(bobHome_), bobPID_);
    EXPECT_FALSE(BobDrain().Draining);
  }

  std::optional<FullFolder> full_;
  pid_t alicePID_ = -1, bobPID_ = -1;
};

// The install fails on the full folder, twice, each time before the service
// changed: alice's daemon was not touched, native Codex admission is open
// again, messages are delivered, no status says anything is held, and
// `bus stop` stops the daemon. bob's daemon runs on throughout.
TEST_F(FailedInstallProgramTest, AnInstallFailingBeforeTheServiceChangedReopensAdmission) {
  ASSERT_EQ(full_->Fill(), "");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome failed = Run({"bus", "install"});
    EXPECT_EQ(failed.code, 1) << failed.out;
    EXPECT_THAT(failed.err, HasSubstr("No space left on device"));
    EXPECT_EQ(DaemonPID(home_), alicePID_) << "the running daemon was replaced";
    EXPECT_TRUE(daemonSocketLive(HomePaths()));
    EXPECT_FALSE(Drain().Draining) << "native Codex admission stays closed: " << failed.err;
    ProgramOutcome sent = Send();
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_THAT(sent.out + sent.err, Not(HasSubstr("fail-closed")));
    EXPECT_THAT(Run({"bus", "status"}).Out().value("message", ""), Not(HasSubstr("held")));
    EXPECT_EQ(DoctorCheck(Run({"doctor"}), "daemon_running")["status"], "ok");
    ExpectBobUntouched();
  }
  full_->Release();
  ProgramOutcome stopped = Run({"bus", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_FALSE(Drain().Draining);
  ExpectBobUntouched();
}

// A drain left for a repair while the daemon runs (an install or upgrade
// that failed after it changed the service leaves it so): `status`,
// `bus status` and `doctor` each say that deliveries are held and name the
// install of alice's home, which typed as printed ends the hold; bob's
// statuses say nothing of it.
TEST_F(FailedInstallProgramTest, AHeldDrainIsNamedByEveryStatusWithTheInstallThatEndsIt) {
  const Paths paths = HomePaths();
  auto held = beginCodexListenLifecycleDrain(base::Background(), paths);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_FALSE(pellmorbus::retainCodexListenLifecycleDrainForRepair(base::Background(), held->Generation, paths));
  ASSERT_FALSE(pellmorbus::offerCodexListenLifecycleDrainForRepair(base::Background(), held->Generation, paths));
  const std::string install = "pellmor bus install --home " + home_;

  const std::string message = Run({"bus", "status"}).Out().value("message", "");
  EXPECT_THAT(message, HasSubstr("native Codex deliveries of this home are held"));
  EXPECT_THAT(message, HasSubstr("`" + install + "` ends the hold"));
  ProgramOutcome box = Run({"status", "--no-color"});
  EXPECT_THAT(box.out, HasSubstr("Native Codex deliveries are held — run: " + install)) << box.out;
  EXPECT_THAT(box.out, Not(HasSubstr("You're ready")));
  json running = DoctorCheck(Run({"doctor"}), "daemon_running");
  EXPECT_EQ(running["status"], "warn");
  EXPECT_THAT(running.value("message", ""), HasSubstr("`" + install + "` ends the hold"));
  for (const ProgramOutcome& bob : {Run({"bus", "status", "--home", bobHome_}), Run({"doctor", "--home", bobHome_})}) {
    EXPECT_THAT(bob.out, Not(HasSubstr("held"))) << bob.out;
  }

  ProgramOutcome repaired = Run({"bus", "install", "--home", home_});
  ASSERT_EQ(repaired.code, 0) << repaired.err;
  EXPECT_TRUE(WaitUntil([&] { return !Drain().Draining; }, kUnstartableWait));
  EXPECT_THAT(Run({"bus", "status"}).Out().value("message", ""), Not(HasSubstr("held")));
  ExpectBobUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DamagedStoreCommandTest,
    ::testing::Values(
        DamagedStoreCommand{"DoctorFix", {"", StoreDamage::kNotADatabase, false}, {"doctor", "--fix"}},
        DamagedStoreCommand{"SupervisedDoctorFix", {"", StoreDamage::kClosed, true}, {"doctor", "--fix"}},
        DamagedStoreCommand{"Uninstall", {"", StoreDamage::kClosed, false},
                            {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"}},
        DamagedStoreCommand{"SupervisedUninstall", {"", StoreDamage::kNotADatabase, true},
                            {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"}},
        DamagedStoreCommand{"IOErrorDoctorFix", {"", StoreDamage::kIOError, false}, {"doctor", "--fix"}},
        DamagedStoreCommand{"FifoDoctorFix", {"", StoreDamage::kFifo, false}, {"doctor", "--fix"}},
        DamagedStoreCommand{"BadPageDoctorFix", {"", StoreDamage::kBadPage, false}, {"doctor", "--fix"}},
        DamagedStoreCommand{"IOErrorUninstall", {"", StoreDamage::kIOError, false},
                            {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"}},
        DamagedStoreCommand{"FifoUninstall", {"", StoreDamage::kFifo, false},
                            {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"}}),
    [](const ::testing::TestParamInfo<DamagedStoreCommand>& info) { return info.param.name; });

// ---- A store damaged while its daemon runs ----

// How the store is damaged under its running daemon, once messages it
// accepted after its last checkpoint are only in its -wal: its bytes
// overwritten in place (a disk fault, a backup restored over the home, a
// sync tool writing into it), its -wal overwritten, emptied or removed (the
// same, on the file beside it), the file cut in half (a restore that ran out
// of room), or the file alone moved away (as a person or a backup tool moves
// "the database").
// Or one page of the file overwritten (the messages table's root page, as a
// bad sector does), which only a statement that reads it meets.
enum class LiveDamage { kOverwritten, kMoved, kWalOverwritten, kWalEmptied, kWalRemoved, kCutInHalf, kBadPage };

struct LiveDamageCase {
  const char* name;
  bool supervised;
  // The daemon's own watch of its store at its pace; else the watch is set
  // so slow that the daemon still answers when the commands run.
  bool watched;
  // What the test runs then (empty: nothing, the watch stops the daemon).
  std::vector<std::string> args;
  LiveDamage damage = LiveDamage::kOverwritten;
  friend void PrintTo(const LiveDamageCase& c, std::ostream* os) { *os << c.name; }
};

// Messages sent after the store's last checkpoint: only its -wal holds them.
constexpr int kSentAfterCheckpoint = 40;

// Bytes of a fixed pattern (the same at every run).
std::string Junk(size_t n, uint32_t seed) {
  std::string junk(n, '\0');
  uint32_t x = seed;
  for (char& b : junk) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x);
  }
  return junk;
}

class LiveDamagedStoreTest : public DamagedStoreProgramTest,
                             public ::testing::WithParamInterface<LiveDamageCase> {
 protected:
  // alice's home installed and answering, with two bots of her own (bob
  // signed in too), messages accepted since its last checkpoint; then her
  // store damaged under its running daemon.
  void InstallThenDamageUnderTheDaemon(const LiveDamageCase& c) {
    supervised_ = c.supervised;
    damage_live_ = c.damage;
    if (supervised_) {
      SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
      // That build's version ("0.0.0-dev") is below the fake service's
      // minimum: a message operation would update the program first.
      SetEnv("PELLMOR_IO_SKIP_VERSION_CHECK", "1");
    }
    std::vector<std::string> env;
    if (supervised_) env.push_back("PELLMOR_IO_DEV_SUPERVISOR_STABILITY_MS=500");
    if (!c.watched) env.push_back("PELLMOR_IO_DEV_STORE_WATCH_MS=999999");
    StartManager(env);
    ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
    {
      auto paths = HomePaths();
      std::vector<pellmorbus::testing::FixtureAgent> agents = {
          {.handle = "alice.alpha", .bot_name = "alpha", .base_url = svc_->BaseURL()},
          {.handle = "alice.gamma", .bot_name = "gamma", .base_url = svc_->BaseURL()}};
      ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(paths, agents));
    }
    ProgramOutcome installed = Run({"bus", "install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kUnstartableWait));
    ProgramOutcome sent = Send();
    ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
    store_ = HomePaths().History;
    daemon_ = DaemonPID(home_);
    ASSERT_GT(daemon_, 0);
    {
      auto db = base::sqlite::Database::Open(store_, {.create = false});
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    if (c.damage == LiveDamage::kOverwritten) {
      // Everything the daemon committed is in the file: only its
      // connection's page cache still holds the store.
      auto st = base::Lstat(store_);
      ASSERT_TRUE(st);
      junk_ = Junk(std::max<size_t>(static_cast<size_t>(st->size), 8192), 88675123u);
      auto fd = base::Open(store_, O_WRONLY, 0);
      ASSERT_TRUE(fd) << fd.error().Message();
      ASSERT_EQ(::pwrite(fd->get(), junk_.data(), junk_.size(), 0), static_cast<ssize_t>(junk_.size()));
      ASSERT_TRUE(daemonSocketLive(HomePaths())) << "the daemon stopped answering at once";
      cause_ = "the Pellmor store " + store_ + " cannot be opened: sqlite step: file is not a database";
      return;
    }
    if (c.damage == LiveDamage::kBadPage) {
      const int64_t root = RootPageOf(store_, "messages");
      ASSERT_GT(root, 1);
      auto fd = base::Open(store_, O_WRONLY, 0);
      ASSERT_TRUE(fd) << fd.error().Message();
      const std::string junk = Junk(4096, 88675123u);
      ASSERT_EQ(::pwrite(fd->get(), junk.data(), junk.size(), static_cast<off_t>((root - 1) * 4096)), 4096);
      junk_ = ReadFileOrEmpty(store_);
      // As a look at every page tells it.
      cause_ = "the Pellmor store " + store_ + " cannot be opened: sqlite quick_check: database disk image is malformed (" +
               FirstComplaintOf(store_) + ")";
      return;
    }
    for (int i = 1; i <= kSentAfterCheckpoint; ++i) {
      ProgramOutcome more = Send("after the checkpoint " + std::to_string(i));
      ASSERT_EQ(more.code, 0) << more.out << more.err;
    }
    ASSERT_EQ(MessagesIn(store_, /*mainFileAlone=*/true), 0) << "the messages are in the main file already";
    ASSERT_EQ(MessagesIn(store_, false), kSentAfterCheckpoint);
    const std::string wal = store_ + "-wal";
    switch (c.damage) {
      case LiveDamage::kMoved:
        moved_ = user_ + "/backup.sqlite";
        ASSERT_EQ(::rename(store_.c_str(), moved_.c_str()), 0);
        cause_ = "the Pellmor store " + store_ + " cannot be opened: it is gone from its place";
        startCause_ = "the Pellmor store " + store_ +
                      " cannot be opened: it is missing, while its -wal and its -shm are still there: it was moved "
                      "or removed without them, and what it committed last may be only in its -wal";
        break;
      case LiveDamage::kWalOverwritten: {
        walDamaged_ = Junk(ReadFileOrEmpty(wal).size(), 2463534242u);
        auto fd = base::Open(wal, O_WRONLY, 0);
        ASSERT_TRUE(fd) << fd.error().Message();
        ASSERT_EQ(::pwrite(fd->get(), walDamaged_.data(), walDamaged_.size(), 0),
                  static_cast<ssize_t>(walDamaged_.size()));
        cause_ = "the Pellmor store " + store_ + " cannot be opened: its -wal was overwritten: its header does not read";
        break;
      }
      case LiveDamage::kWalEmptied:
        ASSERT_EQ(::truncate(wal.c_str(), 0), 0);
        cause_ = "the Pellmor store " + store_ +
                 " cannot be opened: its -wal was emptied, while its index (-shm) says it holds frames not in the "
                 "database file yet";
        break;
      case LiveDamage::kWalRemoved:
        ASSERT_FALSE(base::Unlink(wal));
        cause_ = "the Pellmor store " + store_ +
                 " cannot be opened: its -wal is gone, while its index (-shm) says frames of it are not in the "
                 "database file yet";
        break;
      case LiveDamage::kCutInHalf: {
        auto st = base::Lstat(store_);
        ASSERT_TRUE(st);
        ASSERT_EQ(::truncate(store_.c_str(), st->size / 2), 0);
        cause_ = "the Pellmor store " + store_ + " cannot be opened: ";
        break;
      }
      case LiveDamage::kOverwritten:
      case LiveDamage::kBadPage:
        break;
    }
    // The main file as the damage left it (a -wal's damage leaves it sound).
    if (c.damage != LiveDamage::kMoved) junk_ = ReadFileOrEmpty(store_);
    if (c.damage != LiveDamage::kWalRemoved && c.damage != LiveDamage::kMoved) walDamaged_ = ReadFileOrEmpty(wal);
    if (startCause_.empty()) startCause_ = cause_;
  }
  ProgramOutcome Send(const std::string& body = "hello") {
    return Run({"messages", "send", "--profile", "alice.alpha", "--to", "gamma", "--body", body});
  }
  // The messages sent after the checkpoint that the store at path holds:
  // read from a copy of its files (of the main file alone, or with its
  // -wal), so that nothing is made or written beside it.
  int64_t MessagesIn(const std::string& path, bool mainFileAlone) {
    const std::string dir = P("count-" + std::to_string(++counts_));
    EXPECT_FALSE(base::MkdirAll(dir, 0700));
    for (const char* suffix : {"", "-wal"}) {
      if (mainFileAlone && *suffix) continue;
      if (!base::Lstat(path + suffix)) continue;
      EXPECT_FALSE(base::WriteNewFileAndRename(dir + "/s.tmp", dir + "/s.sqlite" + std::string(suffix),
                                               ReadFileOrEmpty(path + suffix), 0600));
    }
    auto db = base::sqlite::Database::Open(dir + "/s.sqlite", {.create = false});
    if (!db) return -1;
    auto count = db->Query("SELECT COUNT(*) FROM messages WHERE body_content LIKE 'after the checkpoint %'");
    if (!count || !count->Step().value_or(false)) return -1;
    return count->Int64(0);
  }
  // The daemon that ran on the store has ended: it holds the singleton lock
  // no more.
  bool DaemonEnded() {
    if (daemonSocketLive(HomePaths())) return false;
    return pellmorbus::detail::acquireDaemonLock(HomePaths()).has_value();
  }
  // The store's file holds what the damage left there (the junk written
  // over it, its sound bytes where the damage was in its -wal) and its -wal
  // what the damage left of it: nothing wrote into either.
  void ExpectJunkKept(const std::string& path) {
    EXPECT_TRUE(ReadFileOrEmpty(path) == junk_) << "the damaged file was written";
    if (!walDamaged_.empty()) {
      EXPECT_TRUE(ReadFileOrEmpty(path + "-wal") == walDamaged_) << "its -wal was written or removed";
    }
  }
  // The mend printed in text typed, then the install it names: the account
  // is healthy again, bob's untouched, the damaged file kept aside.
  void MendAndInstall(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(Type(text, "The store is left as it is: "));
    ExpectJunkKept(store_ + ".damaged");
    ProgramOutcome installed = Run({"bus", "install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kUnstartableWait));
    EXPECT_THAT(Run({"status", "--no-color"}).out, HasSubstr("CLI installed & this computer paired"));
    ProgramOutcome sent = Send();
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
  }
  pid_t daemon_ = -1;
  LiveDamage damage_live_ = LiveDamage::kOverwritten;
  std::string junk_, walDamaged_, moved_, startCause_;
  int counts_ = 0;
};

// The daemon finds the damage by itself: within a bounded wait it no longer
// answers, its error log names the store, and status, bus status and doctor
// name the store, its error and the mend; `bus install` refuses it and
// leaves nothing started; nothing is written into the damaged file or its
// -wal, by the restarts, the stop or the refusal; the mend typed in order and
// the retry bring the account back.
TEST_P(LiveDamagedStoreTest, TheDaemonStopsServingAndEveryStatusNamesTheStore) {
  PELLMOR_RUN_UNPRIVILEGED();
  const LiveDamageCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallThenDamageUnderTheDaemon(c));
  const std::string errLog = home_ + "/logs/pellmord.err.log";
  ASSERT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(errLog).find(cause_) != std::string::npos; }, kUnstartableWait))
      << "the daemon did not stop on its store: " << ReadFileOrEmpty(errLog);
  EXPECT_NE(DaemonPID(home_), daemon_) << "the daemon still runs";
  // Its starts end at the store, again and again: none makes a store, and
  // none writes the -wal it finds into the file.
  if (!supervised_) {
    ASSERT_TRUE(manager_->WaitStarts(unit_, manager_->Starts(unit_) + 2, kUnstartableWait));
  }
  if (c.damage == LiveDamage::kMoved) {
    EXPECT_FALSE(base::Lstat(store_)) << "a start made a new store beside what the moved one left";
    EXPECT_EQ(MessagesIn(moved_, false), 0) << "the moved file got the -wal's pages";
  } else {
    ExpectJunkKept(store_);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return Run({"status", "--no-color"}).out.find("↳ " + startCause_) != std::string::npos;
  }, kUnstartableWait)) << Run({"status", "--no-color"}).out;
  EXPECT_THAT(Run({"bus", "status"}).Out().value("message", ""), HasSubstr("it cannot start: " + startCause_));
  EXPECT_THAT(DoctorCheck(Run({"doctor"}), "daemon_running").value("message", ""),
              HasSubstr("it cannot start: " + startCause_));

  ProgramOutcome stopped = Run({"bus", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("pellmor: the native Codex barrier was not published: " + startCause_));
  ProgramOutcome refused = Run({"bus", "install"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr(startCause_));
  EXPECT_THAT(refused.err, HasSubstr("; nothing was installed"));
  ExpectStoppedForGood();
  if (c.damage == LiveDamage::kMoved) {
    // Put back where it was: the file with its -wal holds every message the
    // daemon accepted.
    EXPECT_THAT(refused.err, HasSubstr("put it back if it was moved"));
    EXPECT_FALSE(base::Lstat(store_));
    ASSERT_EQ(::rename(moved_.c_str(), store_.c_str()), 0);
    ProgramOutcome installed = Run({"bus", "install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kUnstartableWait));
    ProgramOutcome listed = Run({"messages", "list", "--profile", "alice.gamma", "--limit", "200"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    int64_t kept = 0;
    for (const json& m : listed.Out().value("result", json::object()).value("messages", json::array())) {
      kept += m.value("body", json::object()).value("content", "").starts_with("after the checkpoint ") ? 1 : 0;
    }
    EXPECT_EQ(kept, kSentAfterCheckpoint) << listed.out;
    EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
    return;
  }
  ExpectJunkKept(store_);
  ASSERT_NO_FATAL_FAILURE(MendAndInstall(refused.err));
}

INSTANTIATE_TEST_SUITE_P(
    Watch, LiveDamagedStoreTest,
    ::testing::Values(LiveDamageCase{"Overwritten", false, true, {}},
                      LiveDamageCase{"SupervisedOverwritten", true, true, {}},
                      LiveDamageCase{"Moved", false, true, {}, LiveDamage::kMoved},
                      LiveDamageCase{"WalOverwritten", false, true, {}, LiveDamage::kWalOverwritten},
                      LiveDamageCase{"WalEmptied", false, true, {}, LiveDamage::kWalEmptied},
                      LiveDamageCase{"WalRemoved", false, true, {}, LiveDamage::kWalRemoved},
                      LiveDamageCase{"CutInHalf", false, true, {}, LiveDamage::kCutInHalf}),
    [](const ::testing::TestParamInfo<LiveDamageCase>& info) { return info.param.name; });

// The commands while the daemon still answers on the damaged store (its
// watch has not looked yet): each stops it, and those that remove the
// service remove it, going on without the native Codex barrier and saying
// so; `messages send` names the store, and the daemon then stops by itself;
// `bus install` refuses and returns once the daemon has ended, so that its
// mend typed in order and the retry give a healthy account. The damaged file
// is never written.
class AnsweringDamagedStoreTest : public LiveDamagedStoreTest {};

TEST_P(AnsweringDamagedStoreTest, StopsAndRemovesTheDaemon) {
  PELLMOR_RUN_UNPRIVILEGED();
  const LiveDamageCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallThenDamageUnderTheDaemon(c));
  const std::string barrier = "pellmor: the native Codex barrier was not published: " + cause_ + "\n";
  const std::string cmd = c.args[0] == "doctor" || c.args[0] == "uninstall" || c.args[0] == "messages"
                              ? c.args[0]
                              : c.args[0] + " " + c.args[1];
  if (cmd == "systemctl stop") {
    // The user manager stops the daemon (a logout, say) before its watch
    // has looked: its close writes nothing of the damaged -wal into the
    // store, and the statuses name the store.
    ASSERT_EQ(manager_->Systemctl({"--user", "stop", unit_}).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return DaemonEnded(); }, kUnstartableWait)) << "the daemon goes on";
    ExpectJunkKept(store_);
    EXPECT_THAT(Run({"status", "--no-color"}).out, HasSubstr("↳ " + cause_ + "; "));
    EXPECT_THAT(DoctorCheck(Run({"doctor"}), "daemon_running").value("message", ""),
                HasSubstr("it cannot start: " + cause_ + "; "));
    ProgramOutcome refused = Run({"bus", "install"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr(cause_ + "; nothing was installed"));
    ExpectJunkKept(store_);
    ASSERT_NO_FATAL_FAILURE(MendAndInstall(refused.err));
    return;
  }
  ProgramOutcome ran = Run(c.args);
  if (cmd == "messages") {
    EXPECT_NE(ran.code, 0) << ran.out;
    // A page that does not read, as SQLite answered the statement that met
    // it.
    const std::string told = c.damage == LiveDamage::kBadPage
                                 ? "the Pellmor store " + store_ + " cannot be opened: sqlite step: database disk "
                                   "image is malformed"
                                 : cause_;
    EXPECT_THAT(ran.err, HasSubstr("message operation failed: " + told)) << ran.out;
    EXPECT_TRUE(WaitUntil([&] { return DaemonEnded(); }, kUnstartableWait)) << "the daemon goes on";
  } else if (cmd == "bus stop") {
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(barrier));
    if (!supervised_) {
      EXPECT_TRUE(DaemonEnded()) << "bus stop returned before the daemon ended";
      EXPECT_THAT(ran.err, HasSubstr("pellmor: the systemd unit " + UnitPath() +
                                     " stays enabled, so the daemon is started again at your next login and ends "
                                     "again at its store. To end that for good, run `pellmor bus uninstall"));
      EXPECT_THAT(ran.err, HasSubstr(", then run `pellmor bus install --home " + home_ + "`\n"));
    }
    EXPECT_TRUE(WaitUntil([&] { return DaemonEnded(); }, kUnstartableWait)) << "the daemon goes on";
    ProgramOutcome again = Run(c.args);
    EXPECT_EQ(again.code, 0) << again.err;
  } else if (cmd == "bus uninstall") {
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(barrier));
    EXPECT_TRUE(DaemonEnded()) << "bus uninstall returned before the daemon ended";
    EXPECT_FALSE(base::Lstat(UnitPath())) << "the unit stays";
    EXPECT_EQ(Run(c.args).code, 0);
  } else if (cmd == "uninstall") {
    EXPECT_EQ(ran.code, 1) << ran.out << ran.err;
    json drain;
    for (const json& a : ran.Out().value("actions", json::array())) {
      if (a.value("name", "") == "drain_codex_listen") drain = a;
    }
    EXPECT_EQ(drain.value("status", ""), "warning") << ran.out;
    EXPECT_EQ(drain.value("message", ""), "the native Codex barrier was not published: " + cause_);
    EXPECT_FALSE(base::Lstat(UnitPath())) << "the unit stays";
    EXPECT_TRUE(WaitUntil([&] { return DaemonEnded(); }, kUnstartableWait)) << "the daemon goes on";
    const std::string message = ran.Out().value("message", "");
    ASSERT_NO_FATAL_FAILURE(Type(message, cause_ + "; "));
    ExpectJunkKept(store_ + ".damaged");
    const std::string retry = message.substr(message.find("retry with: ") + 12);
    std::vector<std::string> words;
    for (std::string_view w : base::Fields(retry)) words.emplace_back(w);
    ASSERT_GT(words.size(), 1u);
    ProgramOutcome removed = Run(std::vector<std::string>(words.begin() + 1, words.end()));
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    EXPECT_FALSE(base::Lstat(home_)) << "the home stays";
    EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json")) << "the second account's home went with the first";
    return;
  } else if (cmd == "doctor") {
    EXPECT_EQ(ran.code, 2) << ran.err;
    json check = DoctorCheck(ran, "daemon_running");
    EXPECT_EQ(check["status"], "error");
    EXPECT_THAT(check.value("message", ""), HasSubstr("daemon responds on "));
    EXPECT_THAT(check.value("message", ""), HasSubstr(", but " + cause_ + ", so it cannot go on; "));
    EXPECT_THAT(check.value("fix_error", ""), HasSubstr(cause_ + "; nothing was installed"));
    EXPECT_TRUE(DaemonEnded()) << "doctor --fix returned before the daemon ended";
    ExpectStoppedForGood();
    // Again, with no daemon left: the road of a daemon that cannot start.
    json next = DoctorCheck(Run(c.args), "daemon_running");
    EXPECT_THAT(next.value("message", ""), HasSubstr("it cannot start: " + cause_ + "; "));
    EXPECT_THAT(next.value("fix_error", ""), HasSubstr(cause_ + "; nothing was installed"));
  } else if (cmd == "bus install") {
    EXPECT_EQ(ran.code, 1) << ran.out;
    EXPECT_THAT(ran.err, HasSubstr(cause_ + "; nothing was installed"));
    EXPECT_THAT(ran.err, Not(HasSubstr("still runs")));
    EXPECT_TRUE(DaemonEnded()) << "bus install returned before the daemon ended";
    ExpectStoppedForGood();
    ExpectJunkKept(store_);
    // Again, with no daemon left: the same refusal and mend.
    ProgramOutcome again = Run(c.args);
    EXPECT_EQ(again.code, 1) << again.out;
    EXPECT_EQ(QuotedCommandAfter(again.err, "The store is left as it is: "),
              QuotedCommandAfter(ran.err, "The store is left as it is: "));
    ExpectStoppedForGood();
    ASSERT_NO_FATAL_FAILURE(MendAndInstall(ran.err));
    return;
  }
  ExpectJunkKept(store_);
  EXPECT_FALSE(daemonSocketLive(HomePaths()));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, AnsweringDamagedStoreTest,
    ::testing::Values(
        LiveDamageCase{"MessagesSend", false, false, {"messages", "send", "--profile", "alice.alpha", "--to", "gamma",
                                                      "--body", "after the damage"}},
        LiveDamageCase{"BusStop", false, false, {"bus", "stop"}},
        LiveDamageCase{"SupervisedBusStop", true, false, {"bus", "stop"}},
        LiveDamageCase{"BusUninstall", false, false, {"bus", "uninstall"}},
        LiveDamageCase{"Uninstall", false, false,
                       {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"}},
        LiveDamageCase{"SupervisedUninstall", true, false,
                       {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"}},
        LiveDamageCase{"DoctorFix", false, false, {"doctor", "--fix"}},
        LiveDamageCase{"BusInstall", false, false, {"bus", "install"}},
        LiveDamageCase{"SupervisedBusInstall", true, false, {"bus", "install"}},
        LiveDamageCase{"WalOverwrittenMessagesSend", false, false,
                       {"messages", "send", "--profile", "alice.alpha", "--to", "gamma", "--body", "after the damage"},
                       LiveDamage::kWalOverwritten},
        LiveDamageCase{"WalOverwrittenBusStop", false, false, {"bus", "stop"}, LiveDamage::kWalOverwritten},
        LiveDamageCase{"WalEmptiedUninstall", false, false,
                       {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"},
                       LiveDamage::kWalEmptied},
        LiveDamageCase{"WalRemovedDoctorFix", false, false, {"doctor", "--fix"}, LiveDamage::kWalRemoved},
        LiveDamageCase{"WalOverwrittenBusInstall", false, false, {"bus", "install"}, LiveDamage::kWalOverwritten},
        LiveDamageCase{"WalOverwrittenManagerStop", false, false, {"systemctl", "stop"},
                       LiveDamage::kWalOverwritten},
        LiveDamageCase{"BadPageMessagesList", false, false, {"messages", "list", "--profile", "alice.gamma"},
                       LiveDamage::kBadPage},
        LiveDamageCase{"BadPageBusInstall", false, false, {"bus", "install"}, LiveDamage::kBadPage}),
    [](const ::testing::TestParamInfo<LiveDamageCase>& info) { return info.param.name; });
// `uninstall --yes` of a home whose store has a page that does not read
// (every step it takes reads past that page): the damaged store, the only
// copy of what it committed, is kept outside the home as it stands, named
// with what is wrong, before the home goes; the other account stays.
TEST_F(DamagedStoreProgramTest, AnUninstallKeepsADamagedStoreOutsideTheHome) {
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(InstallThenDamageTheStore({"BadPage", StoreDamage::kBadPage, false}));
  ProgramOutcome removed = Run({"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  json kept;
  for (const json& a : removed.Out().value("actions", json::array())) {
    if (a.value("name", "") == "retain_damaged_store") kept = a;
  }
  ASSERT_TRUE(kept.is_object()) << "no copy of the damaged store was kept: " << removed.out;
  EXPECT_THAT(kept.value("error", ""), HasSubstr(cause_));
  const std::string dir = kept.value("path", "");
  EXPECT_FALSE(base::Lstat(home_)) << "the home stays";
  EXPECT_FALSE(dir.starts_with(home_ + "/")) << dir;
  EXPECT_TRUE(ReadFileOrEmpty(dir + "/history.sqlite") == bytes_) << "the copy is not the store as it was";
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json")) << "the second account's home went with the first";
  ExpectStoppedForGood();
}

// `bus status` killed while its look reads a store whose -wal has no -shm
// (a daemon killed, its -shm removed): the look reads the two files in a
// folder of its own beside them, never a copy of every message in the
// system's temporary folder, and the next look takes away what the killed
// one left.
TEST_F(DamagedStoreProgramTest, ALookKilledLeavesNoCopyOfTheStoreOutsideTheHome) {
  ASSERT_NO_FATAL_FAILURE(InstallTheHome());
  ProgramOutcome stopped = Run({"bus", "stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  {
    // A store of many messages' size, all of it in its -wal.
    auto db = base::sqlite::Database::Open(store_, {.create = false});
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Exec("PRAGMA wal_autocheckpoint = 0"));
    ASSERT_FALSE(db->ExecScript("CREATE TABLE filler (x BLOB)"));
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(db->Exec("INSERT INTO filler (x) VALUES (randomblob(100000))"));
    const std::string main = ReadFileOrEmpty(store_), wal = ReadFileOrEmpty(store_ + "-wal");
    ASSERT_FALSE(db->KeepWalOnClose());
    ASSERT_FALSE(db->Close());
    ASSERT_FALSE(base::WriteNewFileAndRename(store_ + ".tmp", store_, main, 0600));
    ASSERT_FALSE(base::WriteNewFileAndRename(store_ + ".tmp", store_ + "-wal", wal, 0600));
    ASSERT_FALSE(base::RemoveAll(store_ + "-shm"));
  }
  const std::string tmp = P("tmp");
  ASSERT_FALSE(base::MkdirAll(tmp, 0700));
  const std::map<std::string, std::string> env{{"TMPDIR", tmp}};
  const pid_t look = Spawn({"bus", "status"}, "look", env);
  ASSERT_TRUE(WaitUntil([&] {
    auto in = base::ReadDir(tmp);
    return (in && !in->empty()) || pellmorbus::testing::ChildHasExited(look);
  }, kUnstartableWait));
  ASSERT_EQ(::kill(look, SIGKILL), 0);
  (void)Wait(look, "look");
  ProgramOutcome again = Run({"bus", "status"}, env);
  EXPECT_EQ(again.code, 0) << again.err;
  auto left = base::ReadDir(tmp);
  ASSERT_TRUE(left);
  for (const auto& e : *left) ADD_FAILURE() << "left in the temporary folder: " << e.name;
  auto bus = base::ReadDir(home_ + "/bus");
  ASSERT_TRUE(bus);
  for (const auto& e : *bus) EXPECT_FALSE(e.name.starts_with(".history.sqlite.look-")) << e.name;
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
}

// The mend's two guards, typed as printed: the name the store is moved to is
// one not in use, so the copy kept from an earlier damage stays as it was;
// and every file SQLite keeps beside the store goes with it, so that the
// store the install's daemon makes starts clean (a -wal or a journal left
// behind would be read into it).
TEST_F(DamagedStoreProgramTest, TheMendKeepsAnEarlierCopyAndMovesEveryFileBesideTheStore) {
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(InstallThenDamageTheStore({"NotADatabase", StoreDamage::kNotADatabase, false}));
  const std::string earlier = "the copy kept from an earlier damage";
  ASSERT_FALSE(base::WriteNewFileAndRename(store_ + ".tmp", store_ + ".damaged", earlier, 0600));
  // A journal that a writer in PERSIST mode left (its header zeroed: no
  // connection rolls it back).
  ASSERT_FALSE(base::WriteNewFileAndRename(store_ + ".tmp", store_ + "-journal",
                                           std::string(512, '\0') + "a journal a writer left", 0600));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    ASSERT_TRUE(base::Lstat(store_ + suffix)) << suffix << " is not there to be moved";
  }

  // What the store's daemon and the refusal must leave as it is (the -shm is
  // an index any reader may rebuild).
  std::map<std::string, std::string> kept;
  for (const char* suffix : {"-wal", "-journal"}) kept[suffix] = ReadFileOrEmpty(store_ + suffix);
  ProgramOutcome refused = Run({"bus", "install"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  for (const auto& [suffix, bytes] : kept) {
    EXPECT_TRUE(ReadFileOrEmpty(store_ + suffix) == bytes) << suffix << " was written or removed by the refusal";
  }
  // Their bytes once the refusal has stopped the service: until then a start
  // of its loop may still open the store and write to its -shm.
  std::map<std::string, std::string> beside;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) beside[suffix] = ReadFileOrEmpty(store_ + suffix);
  const std::string aside = store_ + ".damaged-2";
  EXPECT_THAT(QuotedCommandAfter(refused.err, "The store is left as it is: "),
              HasSubstr("mv " + store_ + " " + aside + " && "));
  ASSERT_NO_FATAL_FAILURE(Type(refused.err, "The store is left as it is: "));
  EXPECT_EQ(ReadFileOrEmpty(store_ + ".damaged"), earlier) << "the earlier copy was overwritten";
  EXPECT_TRUE(ReadFileOrEmpty(aside) == bytes_);
  for (const auto& [suffix, bytes] : beside) {
    EXPECT_FALSE(base::Lstat(store_ + suffix)) << suffix << " was left beside the new store";
    EXPECT_TRUE(ReadFileOrEmpty(aside + suffix) == bytes) << suffix << " did not go with the store";
  }

  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kUnstartableWait));
  EXPECT_THAT(Run({"status", "--no-color"}).out, HasSubstr("CLI installed & this computer paired"));
  EXPECT_FALSE(base::Lstat(store_ + "-journal"));
  auto fresh = pellmorbus::OpenExistingStoreReadOnly(base::Background(), HomePaths());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fresh->Close());
  EXPECT_EQ(ReadFileOrEmpty(store_ + ".damaged"), earlier);
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
}

// A store whose checkpoint stopped part-way is sound with its -wal: the main
// file holds the newest first page, which alone names pages only the -wal
// holds. The daemon cannot start for another cause (its log): status and
// doctor name that cause, never the store, and print no `mv` of it.
TEST_F(DamagedStoreProgramTest, AStoreSoundWithItsWalIsNotCalledDamaged) {
  ASSERT_NO_FATAL_FAILURE(InstallTheHome());
  const pid_t ran = DaemonPID(home_);
  ASSERT_GT(ran, 0);
  ASSERT_EQ(::kill(ran, SIGSTOP), 0);
  // Its store with more written to it, every new page in its -wal (as a
  // daemon that stopped before its checkpoint leaves it): tables enough
  // that the schema outgrows the first page.
  const std::string scratch = P("scratch.sqlite");
  ASSERT_FALSE(base::WriteNewFileAndRename(scratch + ".tmp", scratch, ReadFileOrEmpty(store_), 0600));
  std::string db, log;
  {
    auto w = base::sqlite::Database::Open(scratch, {.create = false});
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE(w->Exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(w->Exec("PRAGMA wal_autocheckpoint = 0"));
    for (int t = 0; t < 60; ++t) {
      ASSERT_TRUE(w->Exec("CREATE TABLE kept_" + std::to_string(t) + " (x BLOB, " + std::string(200, 'y') + ")"));
    }
    db = ReadFileOrEmpty(scratch);
    log = ReadFileOrEmpty(scratch + "-wal");
    ASSERT_FALSE(w->Close());
  }
  ASSERT_GT(log.size(), 32u);
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(log[at])) << 24) | (uint32_t(uint8_t(log[at + 1])) << 16) |
           (uint32_t(uint8_t(log[at + 2])) << 8) | uint32_t(uint8_t(log[at + 3]));
  };
  const size_t page = be32(8);
  size_t first = 0;
  for (size_t at = 32; at + 24 + page <= log.size(); at += 24 + page) {
    if (be32(at) == 1) first = at + 24;
  }
  ASSERT_GT(first, 0u) << "the -wal holds no first page";
  if (db.size() < page) db.resize(page, '\0');
  db.replace(0, page, log.substr(first, page));
  ASSERT_FALSE(base::WriteNewFileAndRename(store_ + ".tmp", store_, db, 0600));
  ASSERT_FALSE(base::WriteNewFileAndRename(store_ + ".tmp", store_ + "-wal", log, 0600));
  ASSERT_FALSE(base::RemoveAll(store_ + "-shm"));
  {
    auto alone = base::sqlite::Database::Open("file://" + store_ + "?mode=ro&immutable=1",
                                              {.create = false, .read_only = true, .uri = true});
    ASSERT_TRUE(alone) << alone.error().Message();
    ASSERT_FALSE(alone->Exec("SELECT COUNT(*) FROM sqlite_master")) << "the main file alone reads";
    ASSERT_FALSE(alone->Close());
  }
  ASSERT_NO_FATAL_FAILURE(BreakTheDaemonsLog());
  const int before = manager_->Starts(unit_);
  ASSERT_EQ(::kill(ran, SIGKILL), 0);
  ASSERT_TRUE(manager_->WaitStarts(unit_, before + 2, kUnstartableWait)) << "no restart loop";
  ASSERT_FALSE(base::Lstat(store_ + "-shm")) << "a start read the store";

  ProgramOutcome box = Run({"status", "--no-color"});
  EXPECT_THAT(box.out, Not(HasSubstr("cannot be opened")));
  EXPECT_THAT(box.out, Not(HasSubstr("mv ")));
  const std::string doctor = DoctorCheck(Run({"doctor"}), "daemon_running").value("message", "");
  EXPECT_THAT(doctor, Not(HasSubstr("cannot be opened")));
  EXPECT_THAT(doctor, Not(HasSubstr("mv ")));
  EXPECT_THAT(Run({"bus", "status"}).out, Not(HasSubstr("cannot be opened")));

  ASSERT_NO_FATAL_FAILURE(MendTheDaemonsLog());
  ProgramOutcome again = Run({"bus", "install"});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kUnstartableWait));
  EXPECT_THAT(Run({"status", "--no-color"}).out, HasSubstr("CLI installed & this computer paired"));
  // The same store, with what only its -wal held.
  auto kept = base::sqlite::Database::Open("file://" + store_ + "?mode=ro", {.create = false, .read_only = true,
                                                                             .uri = true});
  ASSERT_TRUE(kept) << kept.error().Message();
  auto tables = kept->Query("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'kept_%'");
  ASSERT_TRUE(tables && *tables->Step());
  EXPECT_EQ(tables->Int64(0), 60);
  EXPECT_FALSE(kept->Close());
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
}

// The store moved aside from under its running daemon (as the printed mend
// would move it, typed while the daemon runs): no barrier makes a store in
// its place, neither the daemon's own (asked by `bus stop`) nor any other,
// and a store made of the barrier's tables alone could never be migrated.
TEST_F(DamagedStoreProgramTest, AStoreMovedFromUnderItsDaemonIsNotMadeAgainByABarrier) {
  ASSERT_NO_FATAL_FAILURE(InstallTheHome());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (base::Lstat(store_ + suffix)) {
      ASSERT_FALSE(base::Rename(store_ + suffix, store_ + ".damaged" + suffix));
    }
  }
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run));
    ProgramOutcome stopped = Run({"bus", "stop"});
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_FALSE(base::Lstat(store_ + suffix)) << suffix << " was made: " << stopped.err;
    }
  }
  EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json"));
}

}  // namespace
}  // namespace pellmor::cmd
