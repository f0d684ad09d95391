// The supervisor's own service end to end: the unit against its golden, the
// fake user manager running the written unit's launcher and a real
// `supervisor serve` from the current generation, a helper update, the
// probation rollback through the service's restart, a request made while the
// service restarts, and the launchd branch (its reloads with the stand-in
// launchd running the agent).
#include "cmd/pellmor/supervisor/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/supervisor/supervisor.h"
#include "cmd/pellmor/service/service_test_fixture.h"
#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/source_path.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsupervisor;
using json = nlohmann::json;
using pellmorbus::testing::ReadFileOrEmpty;

std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class SupervisorServiceUnitTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto p = ps::ResolvePaths(P("user/.pellmor-io-supervisor"));
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
    unitDir_ = P("user/.config/systemd/user");
  }
  // A copy of the real program as the supervisor executable, with bytes
  // appended to make another generation of it.
  void PlaceBin(const std::string& tail = "") {
    auto bytes = base::ReadFile(PELLMOR_BINARY);
    ASSERT_TRUE(bytes);
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(paths_.Bin), 0700));
    ASSERT_FALSE(ps::AtomicWriteFile(paths_.Bin, *bytes + tail, 0700));
  }
  std::string Pointer(const std::string& path) {
    return ps::readSupervisorGenerationPointer(path).value_or("");
  }
  // The previous helper's access and modification times become t (to the
  // second), as if it had been kept at t.
  bool SetPreviousHelperTime(std::chrono::system_clock::time_point t) {
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(t), 0}, {std::chrono::system_clock::to_time_t(t), 0}};
    return ::utimensat(AT_FDCWD, ps::supervisorPreviousHelperPath(paths_).c_str(), times, 0) == 0;
  }
  // The executable the supervisor runs: the one child of the launcher
  // (pid); "" while there is none.
  static std::string RunningExecutable(pid_t launcher) {
    if (launcher <= 0) return "";
    const std::string l = std::to_string(launcher);
    const std::string child(base::TrimSpace(ReadFileOrEmpty("/proc/" + l + "/task/" + l + "/children")));
    if (child.empty() || child.find(' ') != std::string::npos) return "";
    return base::Readlink("/proc/" + child + "/exe").value_or("");
  }
  std::string Golden(const std::string& name) {
    std::ifstream in(pellmorbus::testing::SourcePath("cmd/pellmor/supervisor/testdata/" + name, __FILE__,
                                                     "testdata/" + name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ps::Paths paths_;
  std::string unitDir_;
};

TEST_F(SupervisorServiceUnitTest, DryRunRendersTheUnitAndWritesNothing) {
  testing::ScopedFakeUserManager mgr(unitDir_, {});
  SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
  base::ScopedOverride version(ps::ProgramVersion, [] { return std::string("dev"); });
  auto dry = installSupervisorServiceContext(base::Background(), paths_, true);
  ASSERT_TRUE(dry) << dry.error().Message();
  json j = *dry;
  EXPECT_EQ(j["service_manager"], "systemd");
  EXPECT_EQ(j["unit_name"], "pellmor-supervisor.service");
  EXPECT_EQ(j["service_file"], unitDir_ + "/pellmor-supervisor.service");
  EXPECT_EQ(j["dry_run"], true);
  EXPECT_FALSE(j.contains("installed") || j.contains("label") || j.contains("plist"));
  auto checksum = ps::resolveSupervisorChecksumCommand();
  ASSERT_TRUE(checksum);
  std::vector<std::string> args = j["program_arguments"];
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args.back(), "--force-development");
  EXPECT_EQ(args[0], paths_.Bin + ".launcher");
  // The unit, with the temp root and the checksum program put back.
  std::string golden = Golden("supervisor.service");
  ASSERT_FALSE(golden.empty());
  golden = ReplacedAll(golden, "@ROOT@", paths_.Root);
  golden = ReplacedAll(golden, "@CHECKSUM@", checksum->path);
  EXPECT_EQ(j["unit"], golden);
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor"));
  EXPECT_FALSE(Exists("user/.config/systemd"));
  EXPECT_TRUE(mgr.fake.Calls().empty());

  // A release build has no --force-development.
  base::ScopedOverride release(ps::ProgramVersion, [] { return std::string("1.2.0"); });
  auto rel = installSupervisorServiceContext(base::Background(), paths_, true);
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)["program_arguments"].size(), 11u);
  EXPECT_EQ((*rel)["program_arguments"].back(), paths_.Root);

  // Without sha256sum and shasum even a dry run fails.
  base::ScopedOverride none(base::LookPath, [](std::string_view name) -> base::Result<std::string> {
    return std::unexpected(base::Errorf("exec: %q: executable file not found in $PATH", std::string(name)));
  });
  EXPECT_EQ(base::ErrorOf(installSupervisorServiceContext(base::Background(), paths_, true)).Message(),
            "install supervisor requires sha256sum or shasum on PATH");
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor"));
}

TEST_F(SupervisorServiceUnitTest, ALogThatIsNotARegularFileStopsTheInstallBeforeTheLauncher) {
  testing::ScopedFakeUserManager mgr(unitDir_, {});
  PlaceBin();
  ASSERT_FALSE(base::MkdirAll(paths_.Logs, 0700));
  Put("elsewhere", "");
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), (paths_.Logs + "/supervisor.out.log").c_str()), 0);
  auto linked = installSupervisorServiceContext(base::Background(), paths_, false);
  EXPECT_EQ(base::ErrorOf(linked).Message(),
            "supervisor service log " + paths_.Logs + "/supervisor.out.log is not a regular non-symlink file");
  ASSERT_FALSE(base::Unlink(paths_.Logs + "/supervisor.out.log"));
  ASSERT_FALSE(base::MkdirAll(paths_.Logs + "/supervisor.err.log", 0700));
  auto dir = installSupervisorServiceContext(base::Background(), paths_, false);
  EXPECT_EQ(base::ErrorOf(dir).Message(),
            "supervisor service log " + paths_.Logs + "/supervisor.err.log is not a regular non-symlink file");
  EXPECT_FALSE(base::Lstat(ps::supervisorLauncherPath(paths_)));
  EXPECT_FALSE(base::Lstat(ps::supervisorCurrentPointerPath(paths_)));
  EXPECT_TRUE(mgr.fake.Calls().empty());
}

// The whole road: the fake user manager runs the written unit's launcher,
// which runs the current generation as `supervisor serve`.
TEST_F(SupervisorServiceUnitTest, TheUnitRunsTheLauncherAndAHelperUpdateKeepsThePreviousGeneration) {
  PELLMOR_RUN_UNPRIVILEGED();
  SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
  base::ScopedOverride version(ps::ProgramVersion, [] { return std::string("dev"); });
  testing::ScopedFakeUserManager mgr(unitDir_, {"HOME=" + P("user"), "PATH=/usr/bin:/bin",
                                                "PELLMOR_IO_FORCE_SUPERVISOR=1"});
  PlaceBin();
  auto first = installSupervisorServiceContext(base::Background(), paths_, false);
  ASSERT_TRUE(first) << first.error().Message();
  json j = *first;
  EXPECT_EQ(j["installed"], true);
  EXPECT_EQ(j["loaded"], true);
  EXPECT_FALSE(j.contains("dry_run") || j.contains("unit"));
  const std::vector<std::vector<std::string>> want = {{"--user", "daemon-reload"},
                                                      {"--user", "enable", "--now", "pellmor-supervisor.service"},
                                                      {"--user", "restart", "pellmor-supervisor.service"}};
  EXPECT_EQ(mgr.fake.Calls(), want);
  EXPECT_EQ(Perm("user/.pellmor-io-supervisor/bin/pellmor-supervisor.launcher"), 0700u);
  ASSERT_FALSE(waitForSupervisorReadyContext(base::Background(), paths_))
      << ReadFileOrEmpty(paths_.Logs + "/supervisor.err.log");
  const std::string generation = Pointer(ps::supervisorCurrentPointerPath(paths_));
  ASSERT_FALSE(generation.empty());
  EXPECT_EQ(base::filepath::Base(base::filepath::Dir(generation)), base::SHA256Hex(*base::ReadFile(paths_.Bin)));

  // Again with the same Bin: the pointers stay, nothing is pruned, and the
  // running supervisor (with every home's daemon) is left running.
  const pid_t running = mgr.fake.MainPID("pellmor-supervisor.service");
  ASSERT_GT(running, 0);
  mgr.fake.ClearCalls();
  ASSERT_TRUE(installSupervisorServiceContext(base::Background(), paths_, false));
  EXPECT_EQ(mgr.fake.Calls(),
            (std::vector<std::vector<std::string>>{{"--user", "enable", "--now", "pellmor-supervisor.service"}}));
  EXPECT_EQ(mgr.fake.MainPID("pellmor-supervisor.service"), running);
  EXPECT_EQ(Pointer(ps::supervisorCurrentPointerPath(paths_)), generation);
  EXPECT_FALSE(base::Lstat(ps::supervisorPreviousPointerPath(paths_)));
  EXPECT_EQ(List("user/.pellmor-io-supervisor/bin/generations").size(), 1u);

  // A helper update: the old current generation becomes the previous one,
  // and the restarted service runs the new one.
  PlaceBin(std::string(64, '\0'));
  ASSERT_TRUE(installSupervisorServiceContext(base::Background(), paths_, false));
  const std::string updated = Pointer(ps::supervisorCurrentPointerPath(paths_));
  EXPECT_NE(updated, generation);
  EXPECT_EQ(Pointer(ps::supervisorPreviousPointerPath(paths_)), generation);
  EXPECT_EQ(List("user/.pellmor-io-supervisor/bin/generations").size(), 2u);
  ASSERT_FALSE(waitForSupervisorReadyContext(base::Background(), paths_))
      << ReadFileOrEmpty(paths_.Logs + "/supervisor.err.log");
  pid_t main = mgr.fake.MainPID("pellmor-supervisor.service");
  ASSERT_GT(main, 0);
  // The launcher runs the generation as its child.
  std::string children = ReadFileOrEmpty("/proc/" + std::to_string(main) + "/task/" + std::to_string(main) + "/children");
  ASSERT_FALSE(base::TrimSpace(children).empty());
  auto exe = base::Readlink("/proc/" + std::string(base::TrimSpace(children)) + "/exe");
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, updated);

  // A request made while the service is down and coming back: the dial is
  // retried until the supervisor listens again. (One that reaches the old
  // process as it shuts down fails at once, as it should; so the request
  // starts after the stop.)
  ASSERT_EQ(mgr.fake.Systemctl({"--user", "stop", "pellmor-supervisor.service"}).exitCode, 0);
  // The stop returns once the launcher is told; wait until the old process
  // no longer accepts, so the request cannot reach it as it shuts down.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", paths_.Socket.c_str());
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return !accepted;
  }));
  ps::CallResult r;
  std::thread request([&] {
    r = callSupervisorWithDialRetryContext(base::Background(), paths_.Socket, kSupervisorRequestTimeout,
                                           ps::Request{.ID = "during-restart", .Op = "status-all"});
  });
  EXPECT_EQ(mgr.fake.Systemctl({"--user", "start", "pellmor-supervisor.service"}).exitCode, 0);
  request.join();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.response.ID, "during-restart");
}

// A replaced helper whose probation has lapsed (its .previous copy 16
// minutes old): the serve the install restarted rolls it back and exits, and
// the service manager's restart brings up the restored generation.
TEST_F(SupervisorServiceUnitTest, AHelperPastItsProbationIsRolledBackAndTheRestartRunsTheRestoredOne) {
  PELLMOR_RUN_UNPRIVILEGED();
  SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
  base::ScopedOverride version(ps::ProgramVersion, [] { return std::string("dev"); });
  testing::ScopedFakeUserManager mgr(unitDir_, {"HOME=" + P("user"), "PATH=/usr/bin:/bin",
                                                "PELLMOR_IO_FORCE_SUPERVISOR=1"});
  mgr.fake.SetRestartScale(0.02);
  PlaceBin();
  ASSERT_TRUE(installSupervisorServiceContext(base::Background(), paths_, false));
  ASSERT_FALSE(waitForSupervisorReadyContext(base::Background(), paths_));
  const std::string restored = Pointer(ps::supervisorCurrentPointerPath(paths_));
  const int starts = mgr.fake.Starts("pellmor-supervisor.service");

  // The update: the old bytes kept as .previous, long ago.
  auto old = base::ReadFile(paths_.Bin);
  ASSERT_TRUE(old);
  ASSERT_FALSE(ps::AtomicWriteFile(ps::supervisorPreviousHelperPath(paths_), *old, 0700));
  ASSERT_TRUE(SetPreviousHelperTime(std::chrono::system_clock::now() - std::chrono::minutes(16)));
  PlaceBin(std::string(64, '\0'));
  ASSERT_TRUE(installSupervisorServiceContext(base::Background(), paths_, false));
  EXPECT_EQ(Pointer(ps::supervisorPreviousPointerPath(paths_)), restored);

  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    return !base::Lstat(ps::supervisorPreviousHelperPath(paths_)) &&
           Pointer(ps::supervisorCurrentPointerPath(paths_)) == restored &&
           mgr.fake.Starts("pellmor-supervisor.service") > starts + 1;
  })) << ReadFileOrEmpty(paths_.Logs + "/supervisor.err.log");
  EXPECT_EQ(*base::ReadFile(paths_.Bin), *old);
  ASSERT_FALSE(waitForSupervisorReadyContext(base::Background(), paths_))
      << ReadFileOrEmpty(paths_.Logs + "/supervisor.err.log");
}

// A .previous copy touched again during the probation re-arms the watcher:
// it waits for the new probation's end and rolls nothing back meanwhile. The
// clock is the test's; the watcher's first look at it is where the copy is
// touched, just as its first probation ends.
TEST_F(SupervisorServiceUnitTest, ATouchedPreviousHelperReArmsTheProbationWatcher) {
  ASSERT_FALSE(ps::EnsurePaths(paths_));
  const std::string previous = ps::supervisorPreviousHelperPath(paths_);
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(previous), 0700));
  ASSERT_FALSE(ps::AtomicWriteFile(previous, "older helper", 0700));
  const auto first = std::chrono::system_clock::now() - std::chrono::minutes(14);
  const auto touched = first + std::chrono::minutes(5);
  ASSERT_TRUE(SetPreviousHelperTime(first));
  std::atomic<int> looks{0};
  base::ScopedOverride clock(base::Now, [&]() -> std::chrono::system_clock::time_point {
    int n = ++looks;
    if (n == 1) {
      EXPECT_TRUE(SetPreviousHelperTime(touched));
      return std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(first)) +
             std::chrono::minutes(15) - std::chrono::milliseconds(1);
    }
    // Well inside the new probation.
    return std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(touched)) +
           std::chrono::minutes(1);
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> rolledBack{false}, ended{false};
  std::thread watcher([&, ctx = ctx] {
    watchSupervisorHelperProbation(ctx, paths_, [&] { rolledBack = true; });
    ended = true;
  });
  // The second look at the clock is the re-armed wait.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return looks.load() >= 2; }));
  EXPECT_FALSE(ended.load());
  cancel();
  watcher.join();
  EXPECT_FALSE(rolledBack.load());
  EXPECT_EQ(looks.load(), 2);
  EXPECT_TRUE(base::Lstat(previous).has_value());
  EXPECT_EQ(ReadFileOrEmpty(previous), "older helper");
}

TEST_F(SupervisorServiceUnitTest, LaunchdUnloadsALoadedSupervisorThenBootstrapsAndKickstarts) {
  testing::ScopedFakeLaunchctl mgr;
  PlaceBin();
  const std::string domain = launchdDomainTarget();
  auto r = installSupervisorServiceContext(base::Background(), paths_, false);
  ASSERT_TRUE(r) << r.error().Message();
  json j = *r;
  EXPECT_EQ(j["service_manager"], "launchd");
  EXPECT_EQ(j["label"], "pellmor.supervisor");
  EXPECT_FALSE(j.contains("unit_name"));
  const std::string plist = P("user/Library/LaunchAgents/pellmor.supervisor.plist");
  EXPECT_EQ(j["service_file"], plist);
  // A loaded supervisor (the fake's print succeeds) is booted out first.
  auto calls = mgr.fake.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0][0], "print");
  std::vector<std::string> verbs;
  for (const auto& call : calls) {
    if (!call.empty() && call[0] != "print") verbs.push_back(call[0]);
  }
  EXPECT_EQ(verbs, (std::vector<std::string>{"bootout", "bootstrap", "kickstart"}));
  EXPECT_EQ(mgr.fake.Calls().back(), (std::vector<std::string>{"kickstart", domain + "/pellmor.supervisor"}));
  const std::string text = Get("user/Library/LaunchAgents/pellmor.supervisor.plist");
  EXPECT_NE(text.find("<string>" + paths_.Bin + ".launcher</string>"), std::string::npos) << text;
  EXPECT_NE(text.find("<key>PELLMOR_IO_HOME</key>\n\t\t<string>" + paths_.Root + "</string>"), std::string::npos)
      << text;
  EXPECT_NE(text.find(paths_.Logs + "/supervisor.err.log"), std::string::npos);
  // The dry run gives the property list instead.
  auto dry = installSupervisorServiceContext(base::Background(), paths_, true);
  ASSERT_TRUE(dry);
  EXPECT_EQ((*dry)["plist"], text);
}

// The launch agent's road with jobs that run: the stand-in launchd runs the
// written agent's launcher, which runs the current generation as
// `supervisor serve`.
class SupervisorLaunchAgentTest : public SupervisorServiceUnitTest {
 protected:
  // After PELLMOR_RUN_UNPRIVILEGED, so that the agent runs as the test user.
  void StartLaunchd() {
    SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
    version_.emplace(ps::ProgramVersion, [] { return std::string("dev"); });
    launchd_.emplace(std::vector<std::string>{"HOME=" + P("user"), "PATH=/usr/bin:/bin", "PELLMOR_IO_FORCE_SUPERVISOR=1"});
  }
  void TearDown() override {
    launchd_.reset();
    SupervisorServiceUnitTest::TearDown();
  }
  pid_t Running() { return launchd_->fake.MainPID(std::string(kSupervisorServiceLabel)); }
  // Installs the service (the supervisor's own, not a dry run).
  bool Install() {
    auto r = installSupervisorServiceContext(base::Background(), paths_, false);
    EXPECT_TRUE(r) << r.error().Message();
    return r.has_value();
  }
  // The supervisor answers, run from the generation executable.
  ::testing::AssertionResult Runs(const std::string& generation) {
    if (base::Error err = waitForSupervisorReadyContext(base::Background(), paths_)) {
      return ::testing::AssertionFailure() << err.Message() << ReadFileOrEmpty(paths_.Logs + "/supervisor.err.log");
    }
    if (pellmorbus::testing::WaitUntil([&] { return RunningExecutable(Running()) == generation; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << RunningExecutable(Running()) << " runs, not " << generation;
  }
  std::string Current() { return Pointer(ps::supervisorCurrentPointerPath(paths_)); }

  std::optional<base::ScopedOverride<std::string()>> version_;
  std::optional<testing::ScopedFakeLaunchd> launchd_;
};

// A repeated install leaves the answering supervisor running; an install
// after a helper update reloads the agent, so that the supervisor runs the
// new generation.
TEST_F(SupervisorLaunchAgentTest, AnInstallAfterAHelperUpdateReloadsTheAgent) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartLaunchd();
  PlaceBin();
  ASSERT_TRUE(Install());
  const std::string generation = Current();
  ASSERT_TRUE(Runs(generation));
  const pid_t running = Running();

  launchd_->fake.ClearCalls();
  ASSERT_TRUE(Install());
  for (const auto& call : launchd_->fake.Calls()) {
    EXPECT_TRUE(call[0] == "print" || call[0] == "kickstart") << ::testing::PrintToString(call);
  }
  EXPECT_EQ(Running(), running);

  PlaceBin(std::string(64, '\0'));
  ASSERT_TRUE(Install());
  const std::string updated = Current();
  ASSERT_NE(updated, generation);
  ASSERT_NE(Running(), running) << "the agent was not reloaded";
  EXPECT_TRUE(Runs(updated));
}

// A rollback leaves the current pointer where it was before the update,
// so the pointers alone show no move: the install after it still reloads
// the agent, and the supervisor runs the restored generation rather than
// the one rolled back (whose folder the rollback removed). Once reloaded,
// a further install leaves it running.
TEST_F(SupervisorLaunchAgentTest, AnInstallAfterARollbackReloadsTheAgent) {
  PELLMOR_RUN_UNPRIVILEGED();
  StartLaunchd();
  // An update on probation: the bytes it replaced kept as .previous.
  PlaceBin();
  auto old = base::ReadFile(paths_.Bin);
  ASSERT_TRUE(old);
  ASSERT_FALSE(ps::AtomicWriteFile(ps::supervisorPreviousHelperPath(paths_), *old, 0700));
  PlaceBin(std::string(64, '\0'));
  ASSERT_TRUE(Install());
  const std::string updated = Current();
  ASSERT_TRUE(Runs(updated));
  const pid_t running = Running();

  ASSERT_FALSE(rollBackSupervisorHelper(paths_));
  const std::string restored = Current();
  ASSERT_NE(restored, updated);
  EXPECT_EQ(*base::ReadFile(paths_.Bin), *old);
  ASSERT_TRUE(Install());
  EXPECT_EQ(Current(), restored);
  ASSERT_NE(Running(), running) << "the agent was not reloaded";
  EXPECT_TRUE(Runs(restored));

  const pid_t reloaded = Running();
  ASSERT_TRUE(Install());
  EXPECT_EQ(Running(), reloaded);
}

// The real `systemd-analyze verify --user` (it needs no running manager,
// only a runtime folder) reads every unit the program writes, for homes and
// pins whose paths hold what systemd treats specially, without a word of
// complaint; a unit with a lone "%" shows that it does complain.
class SystemdAnalyzeVerifyTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* v : {"PELLMOR_IO_TMUX_BIN", "PELLMOR_IO_ZELK_BIN", "PELLMOR_IO_LOCAL_SYNC_V2"}) UnsetEnv(v);
    SetEnv("PELLMOR_IO_NPM_BIN", "npm");  // no npm pin, and no lookup
  }
  // What systemd-analyze printed for the unit text, written under name; the
  // exit status is part of the text when it is not 0.
  std::string Verify(const std::string& name, const std::string& text) {
    EXPECT_FALSE(base::MkdirAll(P("verify/units"), 0700));
    EXPECT_FALSE(base::MkdirAll(P("verify/runtime"), 0700));
    const std::string path = P("verify/units/" + name);
    Put("verify/units/" + name, text);
    base::Command cmd;
    cmd.argv = {"systemd-analyze", "verify", "--user", path};
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + P("user"),
                                       "XDG_RUNTIME_DIR=" + P("verify/runtime"), "SYSTEMD_LOG_COLOR=0"};
    base::CommandResult r = base::RunCommandReal(base::Background(), cmd);
    std::string out = r.stdout_data + r.stderr_data;
    if (r.exit_code != 0) out += "[exit " + std::to_string(r.exit_code) + (r.err ? ": " + r.err.Message() : "") + "]";
    return out;
  }
};

TEST_F(SystemdAnalyzeVerifyTest, EveryGeneratedUnitIsCleanForSystemd) {
  ASSERT_TRUE(base::LookPath("systemd-analyze")) << "systemd-analyze is missing: run scripts/bootstrap";
  // A program path with a space, a percent sign and a dollar sign, as the
  // units' ExecStart= runs it.
  ASSERT_FALSE(base::MkdirAll(P("opt/50% $off"), 0755));
  const std::string program = P("opt/50% $off/pellmor");
  Put("opt/50% $off/pellmor", "#!/bin/sh\n", 0755);
  const std::vector<std::string> homes = {"plain", "with space", "50%h%%", "$HOME${x}", "quote\"and'apostrophe",
                                          "back\\slash", "semi;colon#hash", "-leading-dash", "caf\xc3\xa9 \xe2\x9c\x93",
                                          "trailing\\"};
  for (const std::string& name : homes) {
    SCOPED_TRACE(name);
    const std::string home = P("homes/" + name);
    ASSERT_FALSE(base::MkdirAll(home, 0700));
    SetEnv("PELLMOR_IO_TMUX_BIN", P("tools/" + name + "/tmux"));
    SetEnv("PELLMOR_IO_ZELK_BIN", P("tools/" + name + "/zelk"));
    auto unit = newSystemdServiceConfig(home, P("ferlins/" + name), program);
    ASSERT_TRUE(unit) << unit.error().Message();
    ASSERT_FALSE(validateSystemdServiceConfig(*unit));
    EXPECT_EQ(Verify(unit->UnitName, buildSystemdUnit(*unit)), "");
  }
  UnsetEnv("PELLMOR_IO_TMUX_BIN");
  UnsetEnv("PELLMOR_IO_ZELK_BIN");

  // The supervisor's unit, its root (and so its launcher and logs) below a
  // user home with the same characters. systemd refuses quotes and
  // backslashes in the name of the program a unit runs, however they are
  // escaped, and the supervisor's program is the launcher below the user's
  // home: such a unit is not written but refused, naming the launcher.
  for (const std::string& name : homes) {
    SCOPED_TRACE("supervisor " + name);
    auto paths = ps::ResolvePaths(P("users/" + name + "/.pellmor-io-supervisor"));
    ASSERT_TRUE(paths) << paths.error().Message();
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(paths->Bin), 0700));
    const std::string launcher = ps::supervisorLauncherPath(*paths);
    ASSERT_FALSE(ps::AtomicWriteFile(launcher, "#!/bin/sh\n", 0700));
    testing::ScopedFakeUserManager systemd(P("verify/units"), {});
    auto dry = installSupervisorServiceContext(base::Background(), *paths, true);
    if (name.find_first_of("\"'\\") != std::string::npos) {
      ASSERT_FALSE(dry) << (*dry)["unit"].get<std::string>();
      EXPECT_NE(dry.error().Message().find("cannot run from " + launcher + ": systemd refuses"), std::string::npos)
          << dry.error().Message();
      continue;
    }
    ASSERT_TRUE(dry) << dry.error().Message();
    EXPECT_EQ(Verify(std::string(kSupervisorUnitName), (*dry)["unit"].get<std::string>()), "");
  }
  // The refusal stands on systemd's own: a unit running such a launcher,
  // quoted as the units quote, does not pass.
  for (const std::string name : {"quote\"and'apostrophe", "back\\slash"}) {
    SCOPED_TRACE("refused by systemd " + name);
    auto paths = ps::ResolvePaths(P("users/" + name + "/.pellmor-io-supervisor"));
    ASSERT_TRUE(paths);
    systemdServiceConfig c;
    c.UnitName = std::string(kSupervisorUnitName);
    c.BinaryPath = ps::supervisorLauncherPath(*paths);
    c.ProgramArguments = std::vector<std::string>{c.BinaryPath, "supervisor", "serve"};
    c.StdoutPath = c.StderrPath = P("verify/supervisor.log");
    EXPECT_NE(Verify(c.UnitName, buildSystemdUnit(c)).find("special characters"), std::string::npos);
  }

  // The checker is not blind: "%z" is no specifier systemd knows.
  const std::string broken = Verify("pellmor.pellmord.000000000000.service",
                                    "[Service]\nType=simple\nExecStart=\"" + program + "\" \"50%z\"\n");
  EXPECT_NE(broken, "");
}

}  // namespace
}  // namespace pellmor::cmd
