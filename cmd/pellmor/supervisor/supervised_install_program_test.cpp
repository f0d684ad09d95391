// `bus install` of a supervised home as a user runs it: the program (the
// copy whose systemctl is the test's stand-in) as a child, the supervisor
// service run by the fake user manager (the launcher, the current
// generation as `supervisor serve`, the home's real daemon as its child),
// with the manager behaving as systemd does where it matters here: a stop or
// the end of the main process ends the whole unit, and Restart=always brings
// it back after RestartSec. The development build lets the test shorten the
// supervisor's stability window; nothing else differs from a release.
#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/supervisor/service.h"
#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/testing/bus_store_home.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/program.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "pellmor_systemctl_fixture.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsupervisor;
using nlohmann::json;
using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;

const std::string kSupervisedUnit(kSupervisorUnitName);
constexpr std::chrono::seconds kProgramWait{20};

class SupervisedInstallProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  SupervisedInstallProgramTest() : ProgramHomeTest(PELLMOR_SYSTEMCTL_FIXTURE_BINARY) {}
  void SetUp() override {
    ProgramHomeTest::SetUp();
    UnsetEnv("XDG_RUNTIME_DIR");
    SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
  }
  void TearDown() override {
    if (manager_) manager_->ReleaseHeld();
    relay_.reset();
    manager_.reset();
    ProgramHomeTest::TearDown();
  }
  // After PELLMOR_RUN_UNPRIVILEGED, so that the units run as the test user.
  // user: the user's home folder in the temp dir.
  void StartManager(int stabilityMs, const std::string& user = "user") {
    manager_.emplace(P(user + "/.config/systemd/user"),
                     std::vector<std::string>{"HOME=" + P(user), "PATH=/usr/bin:/bin",
                                              "XDG_CONFIG_HOME=" + P(user + "/.config"), "PELLMOR_IO_HOME=" + home_,
                                              "PELLMOR_IO_DEV_SUPERVISOR_STABILITY_MS=" + std::to_string(stabilityMs)});
    // The supervisor's RestartSec=5 as 0.5 s.
    manager_->SetRestartScale(0.1);
    relay_.emplace(*manager_, P(user));
    ASSERT_EQ(relay_->Failure(), "");
  }
  std::string SupervisorLog() {
    return "\nsupervisor: " + ReadFileOrEmpty(P("user/.pellmor-io-supervisor/logs/supervisor.err.log")) +
           "\ndaemon: " + ReadFileOrEmpty(home_ + "/logs/pellmord.err.log");
  }
  // The supervisor itself: the child of the launcher the unit runs.
  pid_t SupervisorPID() {
    const pid_t launcher = manager_->MainPID(kSupervisedUnit);
    if (launcher <= 0) return -1;
    const std::string l = std::to_string(launcher);
    const std::string children(base::TrimSpace(ReadFileOrEmpty("/proc/" + l + "/task/" + l + "/children")));
    if (children.empty() || children.find(' ') != std::string::npos) return -1;
    return static_cast<pid_t>(std::stol(children));
  }
  pid_t DaemonPID() {
    const std::string text(base::TrimSpace(ReadFileOrEmpty(HomePaths().PID)));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  pellmorbus::CodexListenDrainStatus Drain() {
    auto st = pellmorbus::CodexListenDrainStateAtPath(base::Background(), HomePaths());
    return st ? *st : pellmorbus::CodexListenDrainStatus{};
  }
  std::optional<ps::HomeState> State() {
    auto st = ps::ReadHomeState(ps::GenerationPath(home_));
    if (!st) return std::nullopt;
    return *st;
  }
  // The home run by its own unit as it is once settled: the daemon answers,
  // its controlled start certified and native Codex admission open.
  void WaitForTheHomesOwnUnit() {
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()) && !Drain().Draining; }, kProgramWait))
        << ReadFileOrEmpty(home_ + "/logs/pellmord.err.log");
  }
  // The home as a healthy committed install leaves it: running under the
  // supervisor with no open handoff, its daemon answering, native Codex
  // admission open again.
  void ExpectHealthyAndOpen() {
    EXPECT_TRUE(WaitUntil([&] { return !Drain().Draining; }, kProgramWait)) << "admission stays closed" << SupervisorLog();
    auto st = State();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Desired, "running") << st->LastOutcome;
    EXPECT_EQ(st->HandoffID, "");
    EXPECT_EQ(st->Active, "0.0.0-dev");
    EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kProgramWait)) << SupervisorLog();
  }

  std::optional<pellmorbus::testing::FakeUserManager> manager_;
  std::optional<pellmorbus::testing::FakeSystemctlRelay> relay_;
};

// A healthy supervised home installed again changes nothing: the supervisor
// and the daemon keep their processes, admission is open after each run,
// and standard output holds only the result.
TEST_F(SupervisedInstallProgramTest, RepeatedInstallsLeaveTheDaemonRunning) {
  PELLMOR_RUN_UNPRIVILEGED();
  // Long enough that the first install's wait reports its progress.
  StartManager(2200);
  ProgramOutcome first = Run({"bus", "install"});
  ASSERT_EQ(first.code, 0) << first.err << SupervisorLog();
  json result = first.Out();
  ASSERT_TRUE(result.is_object()) << first.out;
  EXPECT_EQ(result["supervised"], true);
  EXPECT_EQ(result["runtime"]["active"], "0.0.0-dev");
  EXPECT_NE(first.err.find("pellmor: waiting for the supervised daemon of "), std::string::npos) << first.err;
  ExpectHealthyAndOpen();
  const pid_t supervisor = SupervisorPID();
  const pid_t daemon = DaemonPID();
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(daemon, 0);
  const int starts = manager_->Starts(kSupervisedUnit);

  // Four more, five in a row: a repeated install used to stop the daemon
  // every second time.
  for (int run = 2; run <= 5; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome again = Run({"bus", "install"});
    ASSERT_EQ(again.code, 0) << again.err << SupervisorLog();
    json r = again.Out();
    ASSERT_TRUE(r.is_object()) << again.out;
    EXPECT_EQ(r["runtime"]["desired"], "running");
    EXPECT_EQ(again.err.find("waiting for"), std::string::npos) << again.err;
    EXPECT_EQ(SupervisorPID(), supervisor);
    EXPECT_EQ(DaemonPID(), daemon) << SupervisorLog();
    EXPECT_EQ(manager_->Starts(kSupervisedUnit), starts);
    EXPECT_FALSE(Drain().Draining);
    EXPECT_TRUE(daemonSocketLive(HomePaths()));
  }
}

// A second install with one setting the supervisor holds changed is no
// repeat that changes nothing: native Codex admission closes, the home is
// handed over again and the supervisor (left running) replaces the daemon,
// which runs with the new setting and certifies its start under this
// install's drain, so admission stayed closed until the new daemon had
// taken over. The same install once more changes nothing.
enum class ChangedSetting { kFerlinsHome, kTmuxPin };
std::string SettingName(ChangedSetting s) { return s == ChangedSetting::kFerlinsHome ? "FerlinsHome" : "TmuxPin"; }
void PrintTo(ChangedSetting s, std::ostream* os) { *os << SettingName(s); }

class SupervisedInstallSettingTest : public SupervisedInstallProgramTest,
                                     public ::testing::WithParamInterface<ChangedSetting> {};

TEST_P(SupervisedInstallSettingTest, AnInstallWithTheSettingChangedReplacesTheDaemonWithAdmissionClosed) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  ProgramOutcome first = Run({"bus", "install"});
  ASSERT_EQ(first.code, 0) << first.err << SupervisorLog();
  ExpectHealthyAndOpen();
  const pid_t supervisor = SupervisorPID();
  const pid_t daemon = DaemonPID();
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(daemon, 0);
  const pellmorbus::CodexListenDrainStatus before = Drain();
  ASSERT_FALSE(before.LastCompletedGeneration.empty());

  std::vector<std::string> args = {"bus", "install"};
  std::map<std::string, std::string> env;
  // What the new daemon's command line or environment holds.
  std::string inForce;
  if (GetParam() == ChangedSetting::kFerlinsHome) {
    ASSERT_FALSE(base::MkdirAll(P("ferlins-b"), 0700));
    args.insert(args.end(), {"--ferlins-home", P("ferlins-b")});
    inForce = P("ferlins-b");
  } else {
    // The first install pinned no tmux.
    auto tmux = base::LookPath("tmux");
    ASSERT_TRUE(tmux) << "tmux is missing: run scripts/bootstrap";
    env["PELLMOR_IO_TMUX_BIN"] = *tmux;
    inForce = "PELLMOR_IO_TMUX_BIN=" + *tmux;
  }
  auto daemonHolds = [&](pid_t pid) {
    std::string proc = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline") +
                       ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/environ");
    std::replace(proc.begin(), proc.end(), '\0', '\n');
    return ("\n" + proc).find("\n" + inForce + "\n") != std::string::npos;
  };
  ASSERT_FALSE(daemonHolds(daemon));

  ProgramOutcome changed = Run(args, env);
  ASSERT_EQ(changed.code, 0) << changed.err << SupervisorLog();
  ExpectHealthyAndOpen();
  const pid_t replaced = DaemonPID();
  EXPECT_NE(replaced, daemon) << "the daemon was not replaced";
  EXPECT_EQ(SupervisorPID(), supervisor);
  EXPECT_TRUE(daemonHolds(replaced)) << inForce << " is not in force" << SupervisorLog();
  const pellmorbus::CodexListenDrainStatus after = Drain();
  EXPECT_NE(after.LastCompletedGeneration, before.LastCompletedGeneration)
      << "the new daemon started with native Codex admission open";

  ProgramOutcome again = Run(args, env);
  ASSERT_EQ(again.code, 0) << again.err << SupervisorLog();
  ExpectHealthyAndOpen();
  EXPECT_EQ(DaemonPID(), replaced);
  EXPECT_EQ(Drain().LastCompletedGeneration, after.LastCompletedGeneration) << "the daemon was started again";
}

INSTANTIATE_TEST_SUITE_P(Settings, SupervisedInstallSettingTest,
                         ::testing::Values(ChangedSetting::kFerlinsHome, ChangedSetting::kTmuxPin),
                         [](const ::testing::TestParamInfo<ChangedSetting>& info) { return SettingName(info.param); });

// A user home folder whose path holds an apostrophe: the supervisor's
// launcher would live below it, and systemd starts no program from such a
// path. The install is refused before it writes or stops anything, every
// time; the home's own unit and daemon go on as they were.
TEST_F(SupervisedInstallProgramTest, AHomeFolderSystemdCannotRunFromIsRefusedUpFront) {
  PELLMOR_RUN_UNPRIVILEGED();
  const std::string user = "o'brien";
  ASSERT_FALSE(base::MkdirAll(P(user), 0700));
  SetEnv("HOME", P(user));
  SetEnv("XDG_CONFIG_HOME", P(user + "/.config"));
  home_ = P(user + "/.pellmor-io");
  SetEnv("PELLMOR_IO_HOME", home_);
  StartManager(2000, user);
  ProgramOutcome direct = Run({"bus", "install"}, {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}});
  ASSERT_EQ(direct.code, 0) << direct.err;
  ASSERT_NO_FATAL_FAILURE(WaitForTheHomesOwnUnit());
  const std::string legacyUnit = launchdLabelForHome(home_) + ".service";
  const std::string unitText = ReadFileOrEmpty(P(user + "/.config/systemd/user/" + legacyUnit));
  const pid_t daemon = DaemonPID();
  ASSERT_GT(daemon, 0);
  const int starts = manager_->Starts(legacyUnit);
  auto root = ps::ResolvePaths(P(user + "/.pellmor-io-supervisor"));
  ASSERT_TRUE(root) << root.error().Message();
  const pellmorbus::CodexListenDrainStatus admission = Drain();
  ASSERT_FALSE(admission.Draining);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bus", "install"}, {"bus", "install"}, {"bus", "install", "--dry-run"}}) {
    SCOPED_TRACE(args.back());
    manager_->ClearCalls();
    ProgramOutcome refused = Run(args);
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(ps::supervisorLauncherPath(*root)), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("install as a user whose home folder path holds none of these characters"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(manager_->Calls().empty()) << manager_->Calls().size() << " calls to the manager";
    EXPECT_FALSE(base::Lstat(root->Root)) << "the supervisor's folder was made";
    EXPECT_FALSE(base::Lstat(P(user + "/.config/systemd/user/" + kSupervisedUnit)));
    EXPECT_EQ(ReadFileOrEmpty(P(user + "/.config/systemd/user/" + legacyUnit)), unitText);
    EXPECT_EQ(manager_->Starts(legacyUnit), starts);
    EXPECT_EQ(DaemonPID(), daemon);
    EXPECT_TRUE(daemonSocketLive(HomePaths()));
    EXPECT_TRUE(Drain() == admission) << "native Codex admission was touched";
  }
}

// The service commands of a supervised home in a row, each a second time:
// stop, start, uninstall, each answered by the supervisor and reflected by
// the daemon; after the uninstall nothing of the supervisor is left, a
// start says to install first, and an install brings the home back.
TEST_F(SupervisedInstallProgramTest, ServiceCommandsInARowEachTwice) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err << SupervisorLog();
  ExpectHealthyAndOpen();
  auto run = [&](const std::vector<std::string>& args) {
    ProgramOutcome r = Run(args);
    EXPECT_EQ(r.code, 0) << args[1] << ": " << r.err << SupervisorLog();
    json out = r.Out();
    EXPECT_TRUE(out.is_object()) << args[1] << ": " << r.out;
    return out.is_object() ? out : json::object();
  };
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE("stop " + std::to_string(time));
    EXPECT_EQ(run({"bus", "stop"})["runtime"]["desired"], "stopped");
    EXPECT_TRUE(WaitUntil([&] { return !daemonSocketLive(HomePaths()); }, kProgramWait));
    json status = run({"bus", "status"});
    EXPECT_EQ(status["desired"], "stopped");
    EXPECT_EQ(status["running"], false);
  }
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE("start " + std::to_string(time));
    EXPECT_EQ(run({"bus", "start"})["runtime"]["desired"], "running");
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(HomePaths()); }, kProgramWait)) << SupervisorLog();
    EXPECT_TRUE(WaitUntil([&] { return run({"bus", "status"})["ready"] == true; }, kProgramWait));
  }
  json removed = run({"bus", "uninstall"});
  EXPECT_EQ(removed["supervised"], true) << removed.dump();
  EXPECT_EQ(removed.count("supervisor_cleanup_warning"), 0u) << removed.dump();
  EXPECT_FALSE(base::Lstat(P("user/.pellmor-io-supervisor"))) << "the supervisor's folder is left";
  EXPECT_FALSE(base::Lstat(P("user/.config/systemd/user/" + kSupervisedUnit)));
  EXPECT_TRUE(WaitUntil([&] { return !daemonSocketLive(HomePaths()); }, kProgramWait));
  json again = run({"bus", "uninstall"});
  EXPECT_EQ(again["installed"], false) << again.dump();
  json status = run({"bus", "status"});
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(run({"bus", "stop"})["installed"], false);
  ProgramOutcome start = Run({"bus", "start"});
  EXPECT_EQ(start.code, 1);
  EXPECT_NE(start.err.find("is not installed; run `pellmor bus install` first"), std::string::npos) << start.err;

  ProgramOutcome back = Run({"bus", "install"});
  ASSERT_EQ(back.code, 0) << back.err << SupervisorLog();
  ExpectHealthyAndOpen();
}

// `bus stop` whose daemon, being stopped, refuses the reopening of native
// Codex admission with a refusal that may pass (its store gave way) and is
// gone a moment later: the stop reopens admission itself once the daemon is
// gone and succeeds, instead of failing with admission left closed. The
// daemon is a stand-in on the home's socket; a second stop, with no daemon,
// goes the same way.
TEST_F(SupervisedInstallProgramTest, AStopWhoseEndingDaemonRefusesTheReopenStillReopensAdmission) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  const Paths paths = HomePaths();
  ASSERT_NO_FATAL_FAILURE(pellmorbus::testing::CreateHomeWithStore(paths));
  ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(paths));
  auto held = beginCodexListenLifecycleDrain(base::Background(), paths);
  ASSERT_TRUE(held) << held.error().Message();
  std::mutex mu;
  std::vector<std::string> ops;
  pellmorbus::testing::SocketTestServer daemon(
      pellmorbus::testing::SocketTestServer::Unix(paths.Socket, [&](base::Conn& c) {
        base::LineReader reader(c);
        auto line = reader.ReadLine(1 << 20);
        if (!line) return;
        json req = json::parse(*line, nullptr, false);
        const std::string op = req.is_object() ? req.value("op", "") : "";
        {
          std::lock_guard lock(mu);
          ops.push_back(op);
        }
        json resp = {{"id", req.is_object() ? req.value("id", "") : ""}};
        if (op == "listen.codex.drain") {
          resp["ok"] = true;
          resp["result"] = {{"draining", true}, {"generation", held->Generation}, {"retained_for_repair", false}};
        } else {
          resp["ok"] = false;
          resp["error"] = {{"code", "UPSTREAM_ERROR"}, {"message", "could not reopen native Codex admission"},
                           {"retryable", true}};
          // Gone once it has answered.
          (void)::unlink(paths.Socket.c_str());
        }
        (void)c.Write(resp.dump() + "\n");
      }));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run));
    ProgramOutcome stopped = Run({"bus", "stop"}, {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(stopped.Out()["loaded"], false) << stopped.out;
    EXPECT_FALSE(Drain().Draining) << "native Codex admission was left closed";
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(ops, (std::vector<std::string>{"listen.codex.drain", "listen.codex.resume-admission"}));
}

// Whether pid holds the flock of the file at path (by /proc/locks).
bool HoldsFlock(pid_t pid, const std::string& path) {
  auto st = base::StatPath(path);
  if (!st || pid <= 0) return false;
  std::istringstream locks(ReadFileOrEmpty("/proc/locks"));
  const std::string ino = ":" + std::to_string(st->ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string n, kind, mode, access, owner, dev;
    words >> n >> kind >> mode >> access >> owner >> dev;
    if (kind == "FLOCK" && owner == std::to_string(pid) && dev.ends_with(ino)) return true;
  }
  return false;
}

// Whether the child pid has ended (and is not yet collected).
bool Ended(pid_t pid) {
  const std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// A supervised install right after a development build's own unit started
// the home's daemon, while that daemon is still starting: it holds its
// process lock, its certified start is pending and it does not answer yet
// (the development install that started it still waits for its answer).
// The install waits for it, saying so, and then hands the home to the
// supervisor; a second install changes nothing.
TEST_F(SupervisedInstallProgramTest, AnInstallWaitsForTheDaemonItsOwnUnitIsStarting) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  const std::string legacyUnit = launchdLabelForHome(home_) + ".service";
  // The daemon cannot certify its start while the test holds the store's
  // write lock; it is caught holding its process lock and held still.
  manager_->HoldNext({"--user", "restart"});
  const pid_t direct = Spawn({"bus", "install"}, "direct", {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}});
  ASSERT_TRUE(manager_->WaitHeld(kProgramWait)) << ReadFileOrEmpty(P("direct.err"));
  ASSERT_EQ(Drain().StartupResetVersion, "dev");
  auto db = base::sqlite::Database::Open(HomePaths().History, {.create = false});
  ASSERT_TRUE(db) << db.error().Message();
  std::optional<base::sqlite::Transaction> writer;
  {
    auto tx = base::sqlite::Transaction::Begin(*db);
    ASSERT_TRUE(tx) << tx.error().Message();
    writer.emplace(std::move(*tx));
  }
  manager_->ReleaseHeld();
  pid_t starting = -1;
  // The daemon the install's restart started.
  ASSERT_TRUE(WaitUntil(
      [&] {
        starting = manager_->MainPID(legacyUnit);
        return manager_->Starts(legacyUnit) >= 1 && HoldsFlock(starting, HomePaths().Home + "/daemon.lock");
      },
      kProgramWait))
      << ReadFileOrEmpty(home_ + "/logs/pellmord.err.log");
  ASSERT_EQ(::kill(starting, SIGSTOP), 0);
  ASSERT_FALSE(writer->Rollback());
  writer.reset();
  ASSERT_FALSE(db->Close());
  ASSERT_TRUE(Drain().Draining);
  ASSERT_EQ(Drain().StartupResetVersion, "dev");

  const pid_t install = Spawn({"bus", "install"}, "install");
  const std::string waiting = "pellmor: waiting for the Pellmor daemon of " + home_ + " to finish starting";
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFileOrEmpty(P("install.err")).find(waiting) != std::string::npos || Ended(install); },
      kProgramWait));
  EXPECT_NE(ReadFileOrEmpty(P("install.err")).find(waiting), std::string::npos) << ReadFileOrEmpty(P("install.err"));
  ASSERT_EQ(::kill(starting, SIGCONT), 0);
  // Answering, it ends the development install's wait too.
  ProgramOutcome installed = Wait(direct, "direct");
  ASSERT_EQ(installed.code, 0) << installed.err;
  ProgramOutcome done = Wait(install, "install");
  ASSERT_EQ(done.code, 0) << done.err << SupervisorLog();
  EXPECT_EQ(done.Out()["runtime"]["active"], "0.0.0-dev") << done.out;
  ExpectHealthyAndOpen();
  EXPECT_FALSE(base::Lstat(P("user/.config/systemd/user/" + legacyUnit))) << "the home's own unit is gone";

  ProgramOutcome again = Run({"bus", "install"});
  ASSERT_EQ(again.code, 0) << again.err << SupervisorLog();
  EXPECT_EQ(again.err.find("waiting for"), std::string::npos) << again.err;
  ExpectHealthyAndOpen();
}

// A service manager call that fails names the call, what systemctl said and
// where to look next, each time; once the manager accepts the unit, the
// same install goes through.
TEST_F(SupervisedInstallProgramTest, AFailedManagerCallSaysWhichCallAndWhereToLook) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  const std::string unit = launchdLabelForHome(home_) + ".service";
  manager_->Script({"--user", "restart"}, {"Failed to restart " + unit + ": Unit " + unit + " is masked.\n", 1});
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome failed = Run({"bus", "install"}, {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}});
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("systemctl --user restart " + unit + " failed: exit status 1: Failed to restart " +
                              unit + ": Unit " + unit + " is masked.; see `systemctl --user status " + unit +
                              "` and `journalctl --user -u " + unit + "` for the cause, then run the command again"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.err.find("supports macOS launchd"), std::string::npos) << failed.err;
  }
  manager_->ClearScript();
  ProgramOutcome installed = Run({"bus", "install"}, {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}});
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_NO_FATAL_FAILURE(WaitForTheHomesOwnUnit());
}

// A handoff the supervisor refuses at its prepare leaves it nothing to
// roll back: the home never got registered. The install says so instead of
// calling the ownership unresolved, and the next install goes through.
TEST_F(SupervisedInstallProgramTest, ARefusedPrepareLeavesNothingToRollBack) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  ProgramOutcome refused = Run({"bus", "install"}, {{"PELLMOR_IO_ROLLBACK_SCHEMA_VERSION", "99"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("rollback schema snapshot 99 is inconsistent with current schema"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("; nothing was left to roll back: the supervisor holds no registration of this home"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("unresolved"), std::string::npos) << refused.err;
  EXPECT_FALSE(State()) << "the home was registered";

  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err << SupervisorLog();
  ExpectHealthyAndOpen();
}

// A handoff committed and healthy whose removal of the home's own unit
// fails: the install says just that and what to run, not that the native
// Codex barrier the new daemon has since reopened "changed", every time; once
// the manager lets the unit go, the next install removes it.
TEST_F(SupervisedInstallProgramTest, ALegacyCleanupFailureAfterTheCommitNamesOnlyThatAndTheRetry) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  const std::string legacyUnit = launchdLabelForHome(home_) + ".service";
  ProgramOutcome direct = Run({"bus", "install"}, {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}});
  ASSERT_EQ(direct.code, 0) << direct.err;
  ASSERT_NO_FATAL_FAILURE(WaitForTheHomesOwnUnit());
  manager_->Script({"--user", "disable", "--now", legacyUnit}, {"Failed to disable unit: Access denied\n", 1});
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome failed = Run({"bus", "install"});
    EXPECT_EQ(failed.code, 1) << failed.out;
    // The first run commits the handoff, the second finds it committed.
    EXPECT_NE(failed.err.find(run == 1 ? "supervised home committed and healthy; retry legacy service cleanup: "
                                        : "supervised home is healthy; retry legacy service cleanup: "),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("Access denied"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("drain changed"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("repair takeover"), std::string::npos) << failed.err;
    ExpectHealthyAndOpen();
  }
  manager_->ClearScript();
  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err << SupervisorLog();
  ExpectHealthyAndOpen();
  EXPECT_FALSE(base::Lstat(P("user/.config/systemd/user/" + legacyUnit))) << "the home's own unit is left";
}

// The supervisor killed (SIGKILL, the whole unit going with it as systemd
// ends a unit whose main process died) at each moment of a handoff: the
// install still ends with the home running and admission open.
enum class KillPoint {
  kDuringPrepare,           // the home's runtime being installed, no answer yet
  kBetweenPrepareAndStart,  // while the install stops the home's own unit
  kAuthorizedStart,         // the daemon launched, its certified start pending
  kCertifiedStart,          // admission reopened, the commit not yet seen
};

struct SupervisorCrash {
  const char* name;
  bool legacy;  // the home first runs under a unit of its own
  KillPoint point;
  friend void PrintTo(const SupervisorCrash& c, std::ostream* os) { *os << c.name; }
};

class SupervisorCrashDuringInstallTest : public SupervisedInstallProgramTest,
                                         public ::testing::WithParamInterface<SupervisorCrash> {};

TEST_P(SupervisorCrashDuringInstallTest, TheHomeEndsHealthy) {
  PELLMOR_RUN_UNPRIVILEGED();
  const SupervisorCrash& c = GetParam();
  StartManager(2000);
  const std::string legacyUnit = launchdLabelForHome(home_) + ".service";
  if (c.legacy) {
    // A development build without the supervisor writes the home's own unit.
    ProgramOutcome direct = Run({"bus", "install"}, {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}});
    ASSERT_EQ(direct.code, 0) << direct.err;
    ASSERT_NO_FATAL_FAILURE(WaitForTheHomesOwnUnit());
  }
  if (c.point == KillPoint::kBetweenPrepareAndStart) manager_->HoldNext({"--user", "stop", legacyUnit});

  const pid_t install = Spawn({"bus", "install"}, "install");
  switch (c.point) {
    case KillPoint::kDuringPrepare: {
      ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(base::Lstat(ps::VersionsDir(home_))); }, kProgramWait))
          << SupervisorLog();
      // Held still, it cannot answer; the home's state comes only with the
      // end of the prepare.
      const pid_t held = SupervisorPID();
      ASSERT_GT(held, 0);
      ASSERT_EQ(::kill(held, SIGSTOP), 0);
      ASSERT_FALSE(base::Lstat(ps::GenerationPath(home_))) << "the prepare was done before the kill";
      break;
    }
    case KillPoint::kBetweenPrepareAndStart:
      ASSERT_TRUE(manager_->WaitHeld(kProgramWait)) << SupervisorLog();
      break;
    case KillPoint::kAuthorizedStart:
      ASSERT_TRUE(WaitUntil(
          [&] {
            auto d = Drain();
            return d.Draining && d.StartupResetVersion == "0.0.0-dev";
          },
          kProgramWait))
          << SupervisorLog();
      break;
    case KillPoint::kCertifiedStart:
      ASSERT_TRUE(WaitUntil(
          [&] {
            auto d = Drain();
            return !d.Draining && d.LastCompletedVersion == "0.0.0-dev";
          },
          kProgramWait))
          << SupervisorLog();
      break;
  }
  const pid_t supervisor = SupervisorPID();
  ASSERT_GT(supervisor, 0);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const pid_t now = SupervisorPID();
        return now > 0 && now != supervisor;
      },
      kProgramWait))
      << "the manager did not restart the supervisor" << SupervisorLog();
  manager_->ReleaseHeld();

  ProgramOutcome done = Wait(install, "install");
  ASSERT_EQ(done.code, 0) << done.err << SupervisorLog();
  EXPECT_EQ(done.Out()["runtime"]["active"], "0.0.0-dev") << done.out;
  ExpectHealthyAndOpen();
  if (c.legacy) {
    EXPECT_FALSE(base::Lstat(P("user/.config/systemd/user/" + legacyUnit))) << "the home's own unit is gone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, SupervisorCrashDuringInstallTest,
    ::testing::Values(SupervisorCrash{"FirstInstallDuringThePrepare", false, KillPoint::kDuringPrepare},
                      SupervisorCrash{"FirstInstallAfterTheAuthorizedStart", false, KillPoint::kAuthorizedStart},
                      SupervisorCrash{"FirstInstallAfterTheCertifiedStart", false, KillPoint::kCertifiedStart},
                      SupervisorCrash{"MigrationBetweenPrepareAndStart", true, KillPoint::kBetweenPrepareAndStart},
                      SupervisorCrash{"MigrationAfterTheAuthorizedStart", true, KillPoint::kAuthorizedStart}),
    [](const ::testing::TestParamInfo<SupervisorCrash>& info) { return std::string(info.param.name); });

// `bus install` itself killed (SIGKILL) at a bad moment of its handoff of a
// home that runs under its own unit: the next install finishes the move,
// and the one after it changes nothing.
enum class InstallKill {
  kDuringTheLegacyStop,  // the home's own unit being stopped
  kDuringTheHealthWait,  // the supervised daemon started, the commit not sent
};

class InstallKilledDuringHandoffTest : public SupervisedInstallProgramTest,
                                       public ::testing::WithParamInterface<InstallKill> {};

TEST_P(InstallKilledDuringHandoffTest, TheNextInstallFinishesTheMove) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(3000);
  const std::string legacyUnit = launchdLabelForHome(home_) + ".service";
  ProgramOutcome direct = Run({"bus", "install"}, {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}});
  ASSERT_EQ(direct.code, 0) << direct.err;
  ASSERT_NO_FATAL_FAILURE(WaitForTheHomesOwnUnit());
  if (GetParam() == InstallKill::kDuringTheLegacyStop) manager_->HoldNext({"--user", "stop", legacyUnit});
  const pid_t install = Spawn({"bus", "install"}, "install");
  if (GetParam() == InstallKill::kDuringTheLegacyStop) {
    ASSERT_TRUE(manager_->WaitHeld(kProgramWait)) << SupervisorLog();
  } else {
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto st = State();
          return st && !st->HandoffID.empty() && st->Desired == "running";
        },
        kProgramWait))
        << SupervisorLog();
  }
  ASSERT_EQ(::kill(install, SIGKILL), 0);
  ProgramOutcome killed = Wait(install, "install");
  EXPECT_NE(killed.code, 0);
  manager_->ReleaseHeld();

  ProgramOutcome next = Run({"bus", "install"});
  ASSERT_EQ(next.code, 0) << next.err << SupervisorLog();
  EXPECT_EQ(next.Out()["runtime"]["active"], "0.0.0-dev") << next.out;
  ExpectHealthyAndOpen();
  EXPECT_FALSE(base::Lstat(P("user/.config/systemd/user/" + legacyUnit))) << "the home's own unit is left";
  ProgramOutcome again = Run({"bus", "install"});
  ASSERT_EQ(again.code, 0) << again.err << SupervisorLog();
  EXPECT_EQ(again.err.find("waiting for"), std::string::npos) << again.err;
  ExpectHealthyAndOpen();
}

INSTANTIATE_TEST_SUITE_P(Moments, InstallKilledDuringHandoffTest,
                         ::testing::Values(InstallKill::kDuringTheLegacyStop, InstallKill::kDuringTheHealthWait),
                         [](const ::testing::TestParamInfo<InstallKill>& info) {
                           return std::string(info.param == InstallKill::kDuringTheLegacyStop ? "DuringTheLegacyStop"
                                                                                             : "DuringTheHealthWait");
                         });

// The processes that hold one of the files open (by /proc/*/fd).
std::vector<pid_t> ProcessesHolding(const std::vector<std::string>& files) {
  std::vector<pid_t> out;
  auto procs = base::ReadDir("/proc");
  if (!procs) return out;
  for (const base::DirEntry& p : *procs) {
    if (p.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fds = base::ReadDir("/proc/" + p.name + "/fd");
    if (!fds) continue;
    for (const base::DirEntry& fd : *fds) {
      auto target = base::Readlink("/proc/" + p.name + "/fd/" + fd.name);
      if (target && std::find(files.begin(), files.end(), *target) != files.end()) {
        out.push_back(static_cast<pid_t>(std::stol(p.name)));
        break;
      }
    }
  }
  return out;
}

// How a supervised home's daemon is ended, and started again.
struct SupervisedStopCase {
  const char* name;
  std::vector<std::string> end, restart;
  friend void PrintTo(const SupervisedStopCase& c, std::ostream* os) { *os << c.name; }
};

class SupervisedStopProgramTest : public SupervisedInstallProgramTest,
                                  public ::testing::WithParamInterface<SupervisedStopCase> {};

// `bus stop` (or `bus uninstall`) of a supervised home, twice after each
// start, while the supervisor goes on running a second home: it returns
// once the daemon has exited, so that nothing holds the store or its -wal
// and -shm open any more (a user may move them at once, as a mend says); the
// second finds nothing to wait for.
TEST_P(SupervisedStopProgramTest, ItReturnsOnceTheDaemonHasExited) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err << SupervisorLog();
  ExpectHealthyAndOpen();
  ProgramOutcome other = Run({"bus", "install", "--home", P("user/second-home")});
  ASSERT_EQ(other.code, 0) << other.err << SupervisorLog();
  const Paths paths = HomePaths();
  const std::vector<std::string> store = {paths.History, paths.History + "-wal", paths.History + "-shm"};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 2) {
      ProgramOutcome restarted = Run(GetParam().restart);
      ASSERT_EQ(restarted.code, 0) << restarted.err << SupervisorLog();
      ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(paths); }, kProgramWait)) << SupervisorLog();
    }
    const pid_t daemon = DaemonPID();
    ASSERT_GT(daemon, 0);
    ASSERT_FALSE(ProcessesHolding(store).empty()) << "the daemon holds no file of its store";
    for (int stop = 1; stop <= 2; ++stop) {
      SCOPED_TRACE("end " + std::to_string(stop));
      ProgramOutcome stopped = Run(GetParam().end);
      EXPECT_EQ(stopped.code, 0) << stopped.err << SupervisorLog();
      EXPECT_TRUE(::kill(daemon, 0) != 0 || Ended(daemon)) << "it returned while its daemon still runs";
      EXPECT_EQ(ProcessesHolding(store), std::vector<pid_t>{}) << "the store is still held open";
      EXPECT_FALSE(daemonSocketLive(paths));
      EXPECT_EQ(stopped.err.find("waiting for"), std::string::npos) << stopped.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SupervisedStopProgramTest,
    ::testing::Values(SupervisedStopCase{"Stop", {"bus", "stop"}, {"bus", "start"}},
                      SupervisedStopCase{"Uninstall", {"bus", "uninstall"}, {"bus", "install"}}),
    [](const ::testing::TestParamInfo<SupervisedStopCase>& info) { return std::string(info.param.name); });

// A supervised install of a running home that fails before it changed the
// home's service: the copy of the new program the supervisor would run
// cannot be written (the file size limit of the shell stands in for a full
// disk). The running daemon goes on and native Codex admission is open
// again, twice; the statuses say nothing is held.
TEST_F(SupervisedInstallProgramTest, AnInstallFailingBeforeTheServiceChangedReopensAdmission) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartManager(1000);
  ProgramOutcome installed = Run({"bus", "install"});
  ASSERT_EQ(installed.code, 0) << installed.err << SupervisorLog();
  ExpectHealthyAndOpen();
  const pid_t daemon = DaemonPID();
  ASSERT_GT(daemon, 0);
  // Other settings, so that the install has a service to change.
  const std::string install = base::Sprintf("ulimit -f 4096; trap '' XFSZ; exec %s bus install --ferlins-home %s",
                                            PELLMOR_SYSTEMCTL_FIXTURE_BINARY, P("user/other-ferlins").c_str());
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome failed = RunAs("/bin/sh", {"-c", install});
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    EXPECT_NE(failed.err.find("too large"), std::string::npos) << failed.err;
    EXPECT_EQ(DaemonPID(), daemon) << "the running daemon was replaced";
    EXPECT_TRUE(daemonSocketLive(HomePaths()));
    EXPECT_FALSE(Drain().Draining) << "native Codex admission stays closed" << SupervisorLog();
    ProgramOutcome status = Run({"bus", "status"});
    EXPECT_EQ(status.out.find("held"), std::string::npos) << status.out;
  }
  ProgramOutcome stopped = Run({"bus", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_FALSE(Drain().Draining);
}

}  // namespace
}  // namespace pellmor::cmd
