// A home's own service: the direct install through the fake user manager
// (whose unit runs a real `bus run`), bus start, stop and status on it, the
// launchd branch through the fake launchctl and the stand-in launchd, the
// socket reclaim against real holders, and the real systemctl of this
// machine as child processes.
#include "cmd/pellmor/service/direct.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/service/service_test_fixture.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/service/uninstall.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/supervisor/bus_install.h"
#include "internal/base/path.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/bus_store_home.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/held_process.h"
#include "internal/testing/program.h"
#include "internal/testing/bus_printed_json.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
using pellmorbus::testing::WaitUntil;

class DirectServiceTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    for (const char* v : {"PELLMOR_IO_TMUX_BIN", "PELLMOR_IO_ZELK_BIN", "PELLMOR_IO_LOCAL_SYNC_V2", "XDG_RUNTIME_DIR"}) {
      UnsetEnv(v);
    }
    SetEnv("PELLMOR_IO_NPM_BIN", "npm");
    unitDir_ = P("user/.config/systemd/user");
    self_.emplace(pellmorbus::SelfExecutablePath, [] { return base::Result<std::string>(PELLMOR_BINARY); });
  }
  void TearDown() override {
    self_.reset();
    PellmorProgramTest::TearDown();
  }
  std::vector<std::string> DaemonEnv() {
    return {"HOME=" + P("user"), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + P("user/.config")};
  }
  // Runs a command in process and parses what it printed.
  json Printed(const std::function<base::Error()>& fn, base::Error* errOut = nullptr) {
    return pellmorbus::testing::PrintedJson(P("stdout.txt"), fn, errOut);
  }
  bool Healthy() { return daemonSocketLive(HomePaths()); }
  pellmorbus::CodexListenDrainStatus Drain() {
    auto st = pellmorbus::CodexListenDrainStateAtPath(base::Background(), HomePaths());
    return st ? *st : pellmorbus::CodexListenDrainStatus{};
  }
  std::string unitDir_;
  std::optional<base::ScopedOverride<base::Result<std::string>()>> self_;
};

TEST_F(DirectServiceTest, SystemdInstallStatusStopAndStart) {
  testing::ScopedFakeUserManager mgr(unitDir_, DaemonEnv());
  auto dry = busInstallSystemdResultContext(base::Background(), "", "", "", true);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ((*dry)["dry_run"], true);
  EXPECT_FALSE(dry->contains("installed"));
  EXPECT_NE((*dry)["unit"].get<std::string>().find("ExecStart="), std::string::npos);
  EXPECT_FALSE(base::Lstat(home_ + "/bus/config.json"));
  EXPECT_FALSE(base::Lstat(home_ + "/bus/capabilities/owner.cap"));
  EXPECT_FALSE(base::Lstat((*dry)["unit_path"].get<std::string>()));
  EXPECT_TRUE(mgr.fake.Calls().empty());

  auto first = busInstallSystemdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(first) << first.error().Message();
  // It answered before the install did.
  EXPECT_TRUE(Healthy());
  const std::string unit = (*first)["unit_name"];
  // Then only asked for the unit's state while it waited, and enabled the
  // unit once its daemon answered.
  auto calls = mgr.fake.Calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 4),
            (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"},
                                                    {"--user", "stop", unit},
                                                    {"--user", "disable", unit},
                                                    {"--user", "restart", unit}}));
  for (size_t i = 4; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i], (std::vector<std::string>{"--user", "is-active", unit}));
  }
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"--user", "enable", unit}));
  const std::string real = *base::Realpath(PELLMOR_BINARY);
  EXPECT_EQ((*first)["program_arguments"], json::array({real, "bus", "run", "--home", home_}));
  EXPECT_EQ((*first)["service_manager"], "systemd");
  EXPECT_EQ((*first)["installed"], true);
  EXPECT_EQ((*first)["loaded"], true);
  EXPECT_EQ((*first)["owner_capability_new"], true);
  EXPECT_EQ((*first)["socket_path"], socket_);
  EXPECT_TRUE(base::Lstat(home_ + "/bus/config.json"));
  ASSERT_TRUE(WaitUntil([&] { return Healthy(); }));

  auto second = busInstallSystemdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)["owner_capability_new"], false);
  EXPECT_EQ((*second)["owner_capability_path"], (*first)["owner_capability_path"]);
  ASSERT_TRUE(WaitUntil([&] { return Healthy(); }));

  json status = Printed([] { return runBusStatus({}); });
  for (const char* key : {"supported", "installed", "loaded", "socket_live", "running"}) {
    EXPECT_EQ(status[key], true) << key;
  }
  EXPECT_EQ(status["message"], "");

  mgr.fake.ClearCalls();
  json stopped = Printed([] { return runBusStop({}); });
  EXPECT_EQ(stopped["installed"], true);
  EXPECT_EQ(stopped["loaded"], false);
  EXPECT_EQ(mgr.fake.Calls(),
            (std::vector<std::vector<std::string>>{{"--user", "is-active", unit}, {"--user", "stop", unit}}));
  EXPECT_FALSE(Drain().Draining);
  EXPECT_FALSE(Healthy());

  // Inactive: nothing to stop.
  mgr.fake.ClearCalls();
  json again = Printed([] { return runBusStop({}); });
  EXPECT_EQ(again["loaded"], false);
  EXPECT_EQ(mgr.fake.Calls(), (std::vector<std::vector<std::string>>{{"--user", "is-active", unit}}));

  // A daemon that answers while the unit is not active.
  StartDaemon();
  json reachable = Printed([] { return runBusStatus({}); });
  EXPECT_EQ(reachable["running"], true);
  EXPECT_EQ(reachable["loaded"], false);
  EXPECT_EQ(reachable["message"], std::string(kDaemonLivenessText));
  EXPECT_EQ(StopDaemon().code, 0);

  mgr.fake.ClearCalls();
  json started = Printed([] { return runBusStart({}); });
  EXPECT_EQ(started["loaded"], true);
  EXPECT_EQ(mgr.fake.Calls(),
            (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"}, {"--user", "start", unit}}));
  ASSERT_TRUE(WaitUntil([&] { return Healthy(); }));
}

TEST_F(DirectServiceTest, UninstallRemovesTheUnitAndRecordsTheExplicitUninstall) {
  testing::ScopedFakeUserManager mgr(unitDir_, DaemonEnv());
  // A home with no definition at all.
  json empty;
  ASSERT_FALSE(busUninstall("", empty)) << "uninstall of a bare home";
  EXPECT_EQ(empty["installed"], false);
  EXPECT_FALSE(empty.contains("supervisor_unregistered"));

  auto installed = busInstallSystemdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(installed) << installed.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return Healthy(); }));
  const std::string unit = (*installed)["unit_name"];
  const std::string runtime = home_ + "/runtime";
  {
    auto fd = base::Open(runtime + "/" + std::string(pellmorsupervisor::kAutomaticRemovalMarker),
                         O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
  }
  mgr.fake.ClearCalls();
  json removed = Printed([] { return runBusUninstall({}); });
  EXPECT_EQ(mgr.fake.Calls(), (std::vector<std::vector<std::string>>{{"--user", "disable", "--now", unit},
                                                                      {"--user", "daemon-reload"}}));
  EXPECT_EQ(removed["installed"], false);
  EXPECT_EQ(removed["loaded"], false);
  EXPECT_EQ(removed["program_arguments"], nullptr);
  EXPECT_EQ(removed["supervisor_unregistered"], true);
  EXPECT_FALSE(base::Lstat((*installed)["unit_path"].get<std::string>()));
  EXPECT_FALSE(Healthy());
  EXPECT_TRUE(base::Lstat(runtime + "/" + std::string(pellmorsupervisor::kUnregisteredMarker)));
  EXPECT_TRUE(base::Lstat(runtime + "/" + std::string(pellmorsupervisor::kExplicitIntentOriginMarker)));
  EXPECT_FALSE(base::Lstat(runtime + "/" + std::string(pellmorsupervisor::kAutomaticRemovalMarker)));
  EXPECT_FALSE(Drain().Draining);
  EXPECT_EQ(runBusUninstall({"x"}).Message(), "bus uninstall does not accept positional arguments");

  // A retained repair drain stays closed, and the result says so.
  base::ScopedOverride retained(beginCodexListenLifecycleDrainFunc, [](const base::Context&, const Paths&) {
    return base::Result<CodexListenDrainLease>(CodexListenDrainLease{"gen_retainedretained01", true});
  });
  int offers = 0, reopens = 0;
  base::ScopedOverride offer(offerCodexListenLifecycleDrainForRepairFunc,
                             [&](const base::Context&, std::string_view, const Paths&) {
                               ++offers;
                               return base::Error();
                             });
  base::ScopedOverride reopen(endCodexListenLifecycleDrainFunc, [&](const base::Context&, std::string_view, const Paths&) {
    ++reopens;
    return base::Error();
  });
  json repair;
  ASSERT_FALSE(busUninstall("", repair));
  EXPECT_EQ(repair["native_codex_repair_required"], true);
  EXPECT_EQ(offers, 1);
  EXPECT_EQ(reopens, 0);
}

// A supervised `bus stop` whose daemon has not exited when the wait ends (a
// stand-in: a process the pid file names, while the process lock is held)
// fails and says which process still runs, what it may hold open and what
// to do; once it is gone, the stop has nothing to wait for.
TEST_F(DirectServiceTest, ASupervisedStopSaysWhenItsDaemonHasNotExited) {
  const Paths paths = HomePaths();
  ASSERT_FALSE(pellmorbus::EnsureBaseDirs(paths));
  base::ScopedOverride supervised(pellmorbus::ownedSupervisedHomeOperation,
                                  [](std::string_view, std::string_view home, bool, json& result) {
                                    result = {{"ok", true}, {"supervised", true}, {"home", home}};
                                    return base::Result<bool>(true);
                                  });
  base::ScopedOverride open(beginCodexListenLifecycleDrainFunc, [](const base::Context&, const Paths&) {
    return base::Result<CodexListenDrainLease>(CodexListenDrainLease{});
  });
  base::ScopedOverride wait(stoppedDaemonExitWait, [] { return std::chrono::nanoseconds(std::chrono::milliseconds(300)); });
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_FALSE(base::WriteNewFileAndRename(paths.PID + ".tmp", paths.PID, std::to_string(daemon) + "\n", 0600));
  auto lock = pellmorbus::detail::acquireDaemonLock(paths);
  ASSERT_TRUE(lock) << lock.error().Message();
  // The stand-in's identity is readable once it has started.
  ASSERT_TRUE(WaitUntil([&] { return pellmorbus::ProcessBirthIdentity(daemon).has_value(); }));

  base::Error err;
  (void)Printed([] { return runBusStop({}); }, &err);
  EXPECT_NE(err.Message().find("its daemon (process " + std::to_string(daemon) + ") was still running"),
            std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("may still hold its store " + paths.History + " open"), std::string::npos);
  EXPECT_NE(err.Message().find("bus stop`"), std::string::npos) << err.Message();

  ::kill(daemon, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  (void)lock->Close();
  base::Error again;
  json stopped = Printed([] { return runBusStop({}); }, &again);
  EXPECT_FALSE(again) << again.Message();
  EXPECT_EQ(stopped["supervised"], true) << stopped.dump();
}

TEST_F(DirectServiceTest, StatusReportsAnUnknownIsActiveFailure) {
  testing::ScopedFakeUserManager mgr(unitDir_, DaemonEnv());
  base::ScopedOverride failing(systemctlCombinedOutput, [](const base::Context&, const std::vector<std::string>&) {
    return CombinedOutput{"Failed to connect to bus: No medium found\n", base::Error::New("exit status 1")};
  });
  json status = Printed([] { return runBusStatus({}); });
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["loaded"], false);
  EXPECT_TRUE(status["message"].get<std::string>().starts_with(
      "systemctl --user is-active pellmor.pellmord.")) << status["message"];
  EXPECT_NE(status["message"].get<std::string>().find("Failed to connect to bus: No medium found"), std::string::npos);

  base::Error err;
  Printed([] { return runBusStart({}); }, &err);
  EXPECT_EQ(err.Message(), "systemd user service is not installed; run `pellmor bus install` first");
  EXPECT_EQ(runBusStart({"extra"}).Message(), "bus start does not accept positional arguments");
}

TEST_F(DirectServiceTest, StopBarriers) {
  testing::ScopedFakeUserManager mgr(unitDir_, DaemonEnv());
  // A home whose daemon has run: it has a store to publish the barrier in.
  ASSERT_NO_FATAL_FAILURE(pellmorbus::testing::CreateHomeWithStore(HomePaths()));
  {
    base::ScopedOverride busy(beginCodexListenLifecycleDrainFunc, [](const base::Context&, const Paths&) {
      return base::Result<CodexListenDrainLease>(std::unexpected(pellmorbus::ErrCodexNotificationWorkInFlight));
    });
    EXPECT_TRUE(runBusStop({}).Message().starts_with(
        "cannot stop the Pellmor daemon while a native Codex notification is in flight; "));
    EXPECT_TRUE(mgr.fake.Calls().empty());
  }
  {
    int offers = 0;
    base::ScopedOverride retained(beginCodexListenLifecycleDrainFunc, [](const base::Context&, const Paths&) {
      return base::Result<CodexListenDrainLease>(CodexListenDrainLease{"gen_retainedretained01", true});
    });
    base::ScopedOverride offer(offerCodexListenLifecycleDrainForRepairFunc,
                               [&](const base::Context&, std::string_view, const Paths&) {
                                 ++offers;
                                 return base::Error();
                               });
    const std::string spaced = P("user/my home");
    SetEnv("PELLMOR_IO_HOME", spaced);
    auto spacedPaths = ResolveCLIPaths("");
    ASSERT_TRUE(spacedPaths) << spacedPaths.error().Message();
    ASSERT_NO_FATAL_FAILURE(pellmorbus::testing::CreateHomeWithStore(*spacedPaths));
    EXPECT_EQ(runBusStop({}).Message(), "native Codex daemon repair is pending; run `pellmor bus install --home '" +
                                            spaced + "'` or `pellmor upgrade --home '" + spaced +
                                            "'` before stopping the service");
    EXPECT_EQ(offers, 1);
    EXPECT_TRUE(mgr.fake.Calls().empty());
    SetEnv("PELLMOR_IO_HOME", home_);
  }
  base::ScopedOverride reopenFails(endCodexListenLifecycleDrainFunc,
                                   [](const base::Context&, std::string_view, const Paths&) {
                                     return base::Error::New("store locked");
                                   });
  base::Error err;
  json printed = Printed([] { return runBusStop({}); }, &err);
  EXPECT_EQ(printed["loaded"], false);  // printed before the reopen
  EXPECT_EQ(err.Message(), "service stopped but native Codex admission could not be reopened: store locked");
}

// Overwrites the store file in place with bytes that are no database.
void OverwriteStore(const std::string& path) {
  auto fd = base::Open(path, O_WRONLY | O_TRUNC, 0);
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_FALSE(base::WriteAll(fd->get(), std::string(8192, 'z')));
}

// The stop goes on without the barrier only where no daemon can admit Codex
// work: none answers, and the store's file cannot be opened or read. A store
// of a newer schema, or a damaged one whose daemon still answers, refuses
// the stop as before, and nothing is stopped.
TEST_F(DirectServiceTest, StopGoesWithoutTheBarrierOnlyWhereNoDaemonCanAdmitWork) {
  testing::ScopedFakeUserManager mgr(unitDir_, DaemonEnv());
  std::vector<std::string> notes;
  base::ScopedOverride noted(codexLifecycleDrainProgress, [&](const std::string& line) { notes.push_back(line); });
  const Paths paths = HomePaths();
  ASSERT_FALSE(pellmorbus::EnsureBaseDirs(paths));
  {
    auto db = base::sqlite::Database::Open(paths.History, {.create = true});
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE(db->SetPragma("user_version", 99));
  }
  EXPECT_EQ(runBusStop({}).Message(),
            "publish native Codex stop barrier: offline native Codex drain schema 99 is newer than supported schema 9");
  ASSERT_FALSE(base::Unlink(paths.History));

  // The error of a store that is no database.
  Put("junk.sqlite", std::string(8192, 'z'));
  auto junk = base::sqlite::Database::Open(P("junk.sqlite"), {.create = false});
  ASSERT_TRUE(junk) << junk.error().Message();
  const base::Error notADatabase = base::ErrorOf(junk->PragmaInt("user_version"));
  ASSERT_TRUE(notADatabase);
  {
    // A daemon that answers serves, whatever the store's file tells this
    // process (a daemon's own connection rewrites the file's pages).
    StartDaemon();
    base::ScopedOverride failing(beginCodexListenLifecycleDrainFunc, [&](const base::Context&, const Paths&) {
      return base::Result<CodexListenDrainLease>(std::unexpected(notADatabase));
    });
    EXPECT_EQ(runBusStop({}).Message(), "publish native Codex stop barrier: sqlite step: file is not a database");
    EXPECT_TRUE(mgr.fake.Calls().empty());
    EXPECT_TRUE(notes.empty());
    StopDaemon();
  }

  ASSERT_NO_FATAL_FAILURE(OverwriteStore(paths.History));
  const std::string before = *base::ReadFile(paths.History);
  json printed = Printed([] { return runBusStop({}); });
  EXPECT_EQ(printed["loaded"], false) << printed.dump();
  EXPECT_EQ(notes, std::vector<std::string>{"the native Codex barrier was not published: the Pellmor store " +
                                            paths.History + " cannot be opened: sqlite step: file is not a database"});
  EXPECT_TRUE(*base::ReadFile(paths.History) == before) << "the store was written";
}

TEST_F(DirectServiceTest, LaunchdBranch) {
  testing::ScopedFakeLaunchctl launchctl;
  // No daemon runs behind this script: the install does not wait for one.
  base::ScopedOverride answered(awaitDirectInstalledDaemon,
                                [](const base::Context&, const DirectDaemonStart&) { return base::Error(); });
  const std::string uid = std::to_string(::getuid());
  launchctl.fake.Script({"print", "gui/" + uid + "/"}, {"state = running\n", 0});
  auto installed = busInstallLaunchdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(installed) << installed.error().Message();
  const std::string label = (*installed)["label"];
  const std::string target = "gui/" + uid + "/" + label;
  auto calls = launchctl.fake.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"kickstart", target}));
  EXPECT_TRUE(std::find(calls.begin(), calls.end(), std::vector<std::string>{"bootout", target}) != calls.end());
  EXPECT_TRUE(base::Lstat((*installed)["plist_path"].get<std::string>()));

  // Loaded already: start skips the bootstrap and kickstarts.
  json started = Printed([] { return runBusStart({}); });
  EXPECT_EQ(started["service_manager"], "launchd");
  calls = launchctl.fake.Calls();
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"kickstart", target}));
  EXPECT_NE(calls[calls.size() - 2][0], "bootstrap");
  json status = Printed([] { return runBusStatus({}); });
  EXPECT_EQ(status["supported"], true);
  EXPECT_EQ(status["loaded"], true);
}

// A launch agent's property list is loaded at every login, whatever was
// booted out: an install whose daemon exits at its start (its structured
// log a symbolic link) disables the service as well, so that the next
// login loads nothing, and keeps the property list; with the cause mended
// the next install enables it again, and logins start it from then on.
TEST_F(DirectServiceTest, LaunchdInstallWhoseDaemonCannotStartDisablesTheServiceUntilTheNextInstall) {
  testing::ScopedFakeLaunchd launchd(DaemonEnv());
  launchd.fake.SetRestartScale(0.01);
  auto c = newLaunchAgentConfig("", "", "");
  ASSERT_TRUE(c) << c.error().Message();
  const std::string agents = base::filepath::Dir(c->PlistPath);
  ASSERT_FALSE(base::MkdirAll(home_ + "/logs", 0700));
  Put("elsewhere.log", "");
  ASSERT_FALSE(base::Symlink(P("elsewhere.log"), home_ + "/logs/pellmord.jsonl"));

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    auto failed = busInstallLaunchdResultContext(base::Background(), "", "", "", false);
    ASSERT_FALSE(failed);
    const std::string text = failed.error().Message();
    EXPECT_NE(text.find("the Pellmor daemon exited at its start"), std::string::npos) << text;
    EXPECT_NE(text.find("must not be a symlink"), std::string::npos) << text;
    EXPECT_NE(text.find("The service was stopped and disabled, so that nothing starts the daemon again, neither now "
                        "nor at your next login; its property list " + c->PlistPath + " stays installed"),
              std::string::npos)
        << text;
    EXPECT_TRUE(launchd.fake.Disabled(c->Label));
    EXPECT_FALSE(*launchdServiceLoadedContext(base::Background(), c->Label));
    EXPECT_TRUE(base::Lstat(c->PlistPath));
  }
  const int starts = launchd.fake.Starts(c->Label);
  launchd.fake.NextLogin(agents);
  EXPECT_FALSE(*launchdServiceLoadedContext(base::Background(), c->Label)) << "the next login loads it again";
  EXPECT_EQ(launchd.fake.Starts(c->Label), starts);
  // Its status says so, with the install that enables it.
  const std::string disabled = "the launch agent " + c->PlistPath +
                               " is disabled, so your next login will not start the daemon; `pellmor bus install";
  json status = Printed([] { return runBusStatus({}); });
  EXPECT_NE(status.value("message", "").find(disabled), std::string::npos) << status.dump();

  ASSERT_FALSE(base::Unlink(home_ + "/logs/pellmord.jsonl"));
  auto installed = busInstallLaunchdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_FALSE(launchd.fake.Disabled(c->Label));
  EXPECT_TRUE(Healthy());
  status = Printed([] { return runBusStatus({}); });
  EXPECT_EQ(status.value("message", "").find("is disabled"), std::string::npos) << status.dump();
  const pid_t before = launchd.fake.MainPID(c->Label);
  launchd.fake.NextLogin(agents);
  EXPECT_TRUE(WaitUntil([&] { return Healthy(); })) << "not started at login";
  EXPECT_NE(launchd.fake.MainPID(c->Label), before);
}

// launchd: the agent of a home whose store cannot be opened, its daemon
// started again and again. `bus stop` boots it out without the barrier; the
// install refuses and disables the service as a failed install does, so that
// the next login loads nothing; the uninstall removes the property list. The
// store stays as it was.
TEST_F(DirectServiceTest, LaunchdAgentOfAStoreThatCannotBeOpened) {
  testing::ScopedFakeLaunchd launchd(DaemonEnv());
  launchd.fake.SetRestartScale(0.01);
  std::vector<std::string> notes;
  base::ScopedOverride noted(codexLifecycleDrainProgress, [&](const std::string& line) { notes.push_back(line); });
  auto installed = busInstallLaunchdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(installed) << installed.error().Message();
  const std::string label = (*installed)["label"], plist = (*installed)["plist_path"];
  const Paths paths = HomePaths();
  const pid_t ran = launchd.fake.MainPID(label);
  ASSERT_GT(ran, 0);
  // Held while the file is damaged: its connection writes no page back.
  ASSERT_EQ(::kill(ran, SIGSTOP), 0);
  ASSERT_NO_FATAL_FAILURE(OverwriteStore(paths.History));
  ASSERT_EQ(::kill(ran, SIGKILL), 0);
  ASSERT_TRUE(launchd.fake.WaitStarts(label, 3, std::chrono::seconds(15))) << "no restart loop";
  const std::string before = *base::ReadFile(paths.History);
  const std::string cause = "the Pellmor store " + paths.History + " cannot be opened: sqlite step: file is not a database";

  json stopped = Printed([] { return runBusStop({}); });
  EXPECT_EQ(stopped["loaded"], false) << stopped.dump();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "the native Codex barrier was not published: " + cause);
  // The agent stays enabled: the next login loads it again.
  EXPECT_TRUE(notes[1].starts_with("the launch agent " + plist + " stays enabled")) << notes[1];
  EXPECT_FALSE(launchd.fake.WaitStarts(label, launchd.fake.Starts(label) + 1, std::chrono::seconds(1)));

  (void)Printed([] { return runBusStart({}); });
  ASSERT_TRUE(launchd.fake.WaitStarts(label, launchd.fake.Starts(label) + 1, std::chrono::seconds(15)));
  auto refused = busInstall("", "", "", false, false, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      cause + "; nothing was installed. The service was stopped and disabled, so that nothing starts the daemon "
              "again, neither now nor at your next login; its property list " + plist +
      " stays installed. The store is left as it is: move it aside"))
      << refused.error().Message();
  EXPECT_TRUE(launchd.fake.Disabled(label));
  launchd.fake.NextLogin(base::filepath::Dir(plist));
  EXPECT_FALSE(launchd.fake.WaitStarts(label, launchd.fake.Starts(label) + 1, std::chrono::seconds(1)));

  json removed = Printed([] { return runBusUninstall({}); });
  EXPECT_EQ(removed["installed"], false) << removed.dump();
  EXPECT_FALSE(base::Lstat(plist));
  EXPECT_TRUE(*base::ReadFile(paths.History) == before) << "the store was written";
}

// Writes what the store's connections committed into its file, then
// overwrites the file's bytes in place while its daemon runs on it: the
// daemon's page cache alone still holds the store. Answers the junk written.
std::string DamageUnderTheDaemon(const std::string& path) {
  {
    auto db = base::sqlite::Database::Open(path, {.create = false});
    EXPECT_TRUE(db) << db.error().Message();
    if (db) {
      EXPECT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
  }
  auto st = base::Lstat(path);
  EXPECT_TRUE(st);
  std::string junk(std::max<size_t>(st ? static_cast<size_t>(st->size) : 0, 8192), 'z');
  auto fd = base::Open(path, O_WRONLY, 0);
  EXPECT_TRUE(fd) << fd.error().Message();
  if (fd) {
    EXPECT_EQ(::pwrite(fd->get(), junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  }
  return junk;
}

// launchd: the agent's daemon still answers on a store damaged under it
// (its watch set too slow to have looked). `bus stop` boots it out without
// the barrier, says so and that the agent stays enabled; the damaged file is
// not written. Once mended and installed again and then damaged again, the
// install refuses, stopping the daemon first and disabling the agent; the
// uninstall removes it.
TEST_F(DirectServiceTest, LaunchdAgentWhoseStoreIsDamagedWhileItsDaemonAnswers) {
  std::vector<std::string> env = DaemonEnv();
  env.push_back("PELLMOR_IO_DEV_STORE_WATCH_MS=999999");
  testing::ScopedFakeLaunchd launchd(env);
  launchd.fake.SetRestartScale(0.01);
  std::vector<std::string> notes;
  base::ScopedOverride noted(codexLifecycleDrainProgress, [&](const std::string& line) { notes.push_back(line); });
  auto installed = busInstallLaunchdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(installed) << installed.error().Message();
  const std::string label = (*installed)["label"], plist = (*installed)["plist_path"];
  const Paths paths = HomePaths();
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(paths); }, std::chrono::seconds(15)));
  std::string junk = DamageUnderTheDaemon(paths.History);
  ASSERT_TRUE(daemonSocketLive(paths));
  const std::string cause = "the Pellmor store " + paths.History + " cannot be opened: sqlite step: file is not a database";

  json stopped = Printed([] { return runBusStop({}); });
  EXPECT_EQ(stopped["loaded"], false) << stopped.dump();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "the native Codex barrier was not published: " + cause);
  EXPECT_TRUE(notes[1].starts_with("the launch agent " + plist + " stays enabled, so the daemon is started again at "
                                   "your next login and ends again at its store. To end that for good, run `pellmor "
                                   "bus uninstall --home " + paths.Home + "`, or move it aside"))
      << notes[1];
  EXPECT_TRUE(WaitUntil([&] { return !daemonSocketLive(paths) && launchd.fake.MainPID(label) <= 0; },
                        std::chrono::seconds(15)));
  EXPECT_TRUE(*base::ReadFile(paths.History) == junk) << "the damaged file was written";

  // Mended as the refusal says, installed again, damaged again.
  auto refused = busInstall("", "", "", false, false, true);
  ASSERT_FALSE(refused);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (base::Lstat(paths.History + suffix)) {
      ASSERT_EQ(::rename((paths.History + suffix).c_str(), (paths.History + ".damaged" + suffix).c_str()), 0);
    }
  }
  auto again = busInstallLaunchdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(again) << again.error().Message() << "\n" << [&] {
    std::string out;
    for (const auto& n : notes) out += n + "\n";
    return out;
  }();
  ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(paths); }, std::chrono::seconds(15)));
  junk = DamageUnderTheDaemon(paths.History);
  ASSERT_TRUE(daemonSocketLive(paths));

  refused = busInstall("", "", "", false, false, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      cause + "; nothing was installed. The service was stopped and disabled, so that nothing starts the daemon "
              "again, neither now nor at your next login; its property list " + plist +
      " stays installed. The store is left as it is: move it aside"))
      << refused.error().Message();
  EXPECT_FALSE(daemonSocketLive(paths)) << "the daemon still answers";
  EXPECT_TRUE(pellmorbus::detail::acquireDaemonLock(paths).has_value()) << "the daemon still runs";
  EXPECT_TRUE(launchd.fake.Disabled(label));
  EXPECT_TRUE(*base::ReadFile(paths.History) == junk) << "the damaged file was written";

  json removed = Printed([] { return runBusUninstall({}); });
  EXPECT_EQ(removed["installed"], false) << removed.dump();
  EXPECT_FALSE(base::Lstat(plist));
}

// Where launchd serves no domain for the session, uninstall removes the
// definition without a bootout (nothing could have loaded it) and says the
// manager could not be asked; a second time there is no definition.
TEST_F(DirectServiceTest, LaunchdUninstallWithoutAServedDomain) {
  std::string plist;
  {
    testing::ScopedFakeLaunchctl launchctl;
    base::ScopedOverride answered(awaitDirectInstalledDaemon,
                                  [](const base::Context&, const DirectDaemonStart&) { return base::Error(); });
    launchctl.fake.Script({"print", "gui/" + std::to_string(::getuid()) + "/"}, {"state = running\n", 0});
    auto installed = busInstallLaunchdResultContext(base::Background(), "", "", "", false);
    ASSERT_TRUE(installed) << installed.error().Message();
    plist = (*installed)["plist_path"];
  }
  ASSERT_TRUE(base::Lstat(plist));
  testing::ScopedFakeLaunchctl launchctl;
  launchctl.fake.Script({"print"}, {"Could not print domain: 125\n", 125});
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    json report;
    base::Error err = busUninstallLaunchdResult("", report);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(report["definition_found"], present);
    EXPECT_EQ(report["manager_available"], false);
    EXPECT_FALSE(base::Lstat(plist));
  }
  for (const auto& call : launchctl.fake.Calls()) EXPECT_EQ(call.front(), "print");
}

TEST_F(DirectServiceTest, UnsupportedPlatform) {
  base::ScopedOverride noSystemd(useSystemdUserServices, [] { return false; });
  base::ScopedOverride noLaunchd(useLaunchdServices, [] { return false; });
  json status = Printed([] { return runBusStatus({}); });
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["message"], unsupportedPersistentServiceText("status"));
  EXPECT_FALSE(status.contains("service_manager"));
  EXPECT_EQ(runBusStart({}).Message(), unsupportedPersistentServiceText("start"));
  EXPECT_EQ(runBusStop({}).Message(), unsupportedPersistentServiceText("stop"));
  EXPECT_FALSE(Drain().Draining);  // the stop barrier was reopened
}

// Whether pid is a live process (a zombie has ended).
bool ProcessRunning(pid_t pid) {
  std::string stat = pellmorbus::testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A process that listens on the socket (with room for every probe's pending
// connection); it ignores SIGTERM when stubborn.
std::unique_ptr<pellmorbus::testing::HeldProcess> SocketHolder(const std::string& path, bool stubborn) {
  return std::make_unique<pellmorbus::testing::HeldProcess>([path, stubborn] {
    if (stubborn) ::signal(SIGTERM, SIG_IGN);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  });
}

TEST_F(DirectServiceTest, ReclaimStopsHoldersAndRemovesTheSocket) {
  const std::string sock = P("d.sock");
  ASSERT_FALSE(reclaimDaemonSocketContext(base::Background(), sock));  // nothing there
  {
    auto fd = base::Open(sock, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd);
  }
  ASSERT_FALSE(reclaimDaemonSocketContext(base::Background(), sock));
  EXPECT_FALSE(base::Lstat(sock));

  for (bool stubborn : {false, true}) {
    SCOPED_TRACE(stubborn);
    auto holder = SocketHolder(sock, stubborn);
    ASSERT_TRUE(holder->Ready());
    const pid_t pid = holder->pid();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(reclaimDaemonSocketContext(base::Background(), sock));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(base::Lstat(sock));
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(pid); }));
    if (stubborn) {
      EXPECT_GE(took, std::chrono::milliseconds(1900));
    }
  }
}

TEST_F(DirectServiceTest, RealSystemctlOfThisMachine) {
  auto status = Run({"bus", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  json s = status.Out();
  EXPECT_EQ(s["supported"], false);
  EXPECT_TRUE(s["message"].get<std::string>().starts_with("systemctl --user is-active ")) << s["message"];

  auto start = Run({"bus", "start"});
  EXPECT_EQ(start.code, 1);
  EXPECT_TRUE(start.err.ends_with("\nsystemd user service is not installed; run `pellmor bus install` first\n"))
      << start.err;
  EXPECT_TRUE(Run({"bus", "start", "extra"}).err.ends_with("\nbus start does not accept positional arguments\n"));

  auto unit = newSystemdUninstallConfig("");
  ASSERT_TRUE(unit);
  ASSERT_FALSE(writeServiceFile(unit->UnitPath, "[Service]\n"));
  auto reload = Run({"bus", "start"});
  EXPECT_EQ(reload.code, 1);
  EXPECT_NE(reload.err.find("\nsystemctl --user daemon-reload failed: "), std::string::npos) << reload.err;
  EXPECT_TRUE(reload.err.ends_with("; no systemd user manager answers in this session; log in to a session that "
                                   "runs one and retry, or run `pellmor bus run` in the foreground instead\n"))
      << reload.err;
}

}  // namespace
}  // namespace pellmor::cmd
