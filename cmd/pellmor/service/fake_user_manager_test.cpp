// The fake systemd user manager that the service commands' tests run
// against: it runs a unit's ExecStart= as a real process group, restarts,
// stops, starts the enabled units at a login, and answers like systemctl;
// and the stand-in launchd, which runs the job of a launch agent's
// property list.
#include "internal/testing/fake_user_manager.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/managers.h"
#include "cmd/pellmor/service/service_test_fixture.h"
#include "internal/base/base_seams.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::WaitUntil;

class FakeUserManagerTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    unitDir_ = P("user/.config/systemd/user");
    ASSERT_FALSE(base::MkdirAll(unitDir_, 0700));
  }
  std::vector<std::string> BaseEnv() {
    return {"HOME=" + P("user"), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + P("user/.config")};
  }
  void Unit(const std::string& name, const std::string& service) {
    ASSERT_FALSE(writeServiceFile(base::filepath::Join(unitDir_, name), "[Service]\n" + service));
  }
  static bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
  // Whether the home's daemon answers a health request.
  bool Answers() { return pellmorbus::testing::DaemonAnswersHealth(socket_); }
  std::string unitDir_;
};

TEST_F(FakeUserManagerTest, EnableNowRunsARealDaemonThatRestartReplacesAndStopEnds) {
  testing::ScopedFakeUserManager mgr(unitDir_, BaseEnv());
  systemdServiceConfig c;
  c.Home = home_;
  c.BinaryPath = PELLMOR_BINARY;
  c.StdoutPath = home_ + "/logs/pellmord.out.log";
  c.StderrPath = home_ + "/logs/pellmord.err.log";
  c.ProgramArguments = std::vector<std::string>{PELLMOR_BINARY, "bus", "run", "--home", home_};
  ASSERT_FALSE(writeServiceFile(unitDir_ + "/d.service", buildSystemdUnit(c)));

  EXPECT_FALSE(runSystemctlUserOutputContext(base::Background(), {"daemon-reload"}).Err);
  CombinedOutput r = runSystemctlUserOutputContext(base::Background(), {"enable", "--now", "d.service"});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_TRUE(WaitUntil([&] { return Answers(); }));
  EXPECT_EQ(CallDaemon("{\"id\":\"req_1\",\"op\":\"health\",\"params\":{}}\n")["result"]["ok"], true);
  EXPECT_TRUE(*systemdServiceActive("d.service"));
  const pid_t first = mgr.fake.MainPID("d.service");

  EXPECT_FALSE(runSystemctlUserOutputContext(base::Background(), {"restart", "d.service"}).Err);
  const pid_t second = mgr.fake.MainPID("d.service");
  EXPECT_NE(second, first);
  EXPECT_FALSE(Alive(first));
  ASSERT_TRUE(WaitUntil([&] { return Answers(); }));
  EXPECT_EQ(CallDaemon("{\"id\":\"req_2\",\"op\":\"health\",\"params\":{}}\n")["result"]["pid"], second);

  EXPECT_FALSE(runSystemctlUserOutputContext(base::Background(), {"stop", "d.service"}).Err);
  EXPECT_FALSE(Alive(second));
  EXPECT_FALSE(*systemdServiceActive("d.service"));
  EXPECT_EQ(mgr.fake.Calls().front(), (std::vector<std::string>{"--user", "daemon-reload"}));

  // The next login starts the enabled unit, and no disabled one.
  EXPECT_TRUE(mgr.fake.Enabled("d.service"));
  mgr.fake.NextLogin();
  ASSERT_TRUE(WaitUntil([&] { return Answers(); }));
  EXPECT_FALSE(runSystemctlUserOutputContext(base::Background(), {"disable", "d.service"}).Err);
  EXPECT_FALSE(mgr.fake.Enabled("d.service"));
  EXPECT_TRUE(*systemdServiceActive("d.service")) << "disable alone stops nothing";
  const int starts = mgr.fake.Starts("d.service");
  mgr.fake.NextLogin();
  EXPECT_FALSE(*systemdServiceActive("d.service"));
  EXPECT_EQ(mgr.fake.Starts("d.service"), starts);
}

TEST_F(FakeUserManagerTest, StopKillsAProcessThatIgnoresSigtermAndRestartFollowsRestartSec) {
  testing::ScopedFakeUserManager mgr(unitDir_, BaseEnv());
  mgr.fake.SetStopTimeout(std::chrono::milliseconds(300));
  mgr.fake.SetRestartScale(0.01);
  Unit("stubborn.service", "ExecStart=/bin/sh -c \"trap '' TERM; while :; do sleep 1; done\"\n");
  Unit("flaky.service", "ExecStart=/bin/sh -c \"exit 3\"\nRestart=always\nRestartSec=5\n");
  Unit("once.service", "Type=oneshot\nExecStart=/bin/sh -c \"sleep 30\"\n");
  ASSERT_EQ(mgr.fake.Systemctl({"--user", "daemon-reload"}).exitCode, 0);

  ASSERT_EQ(mgr.fake.Systemctl({"--user", "start", "stubborn.service"}).exitCode, 0);
  const pid_t pid = mgr.fake.MainPID("stubborn.service");
  ASSERT_TRUE(Alive(pid));
  ASSERT_EQ(mgr.fake.Systemctl({"--user", "stop", "stubborn.service"}).exitCode, 0);
  EXPECT_FALSE(Alive(pid));

  ASSERT_EQ(mgr.fake.Systemctl({"--user", "start", "flaky.service"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return mgr.fake.Starts("flaky.service") >= 3; }));
  ASSERT_EQ(mgr.fake.Systemctl({"--user", "stop", "flaky.service"}).exitCode, 0);

  // A oneshot started without blocking returns at once.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(mgr.fake.Systemctl({"--user", "start", "--no-block", "once.service"}).exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_TRUE(Alive(mgr.fake.MainPID("once.service")));

  pellmorbus::testing::FakeManagerAnswer missing = mgr.fake.Systemctl({"--user", "stop", "gone.service"});
  EXPECT_EQ(missing.exitCode, 5);
  EXPECT_EQ(missing.output, "Unit gone.service not loaded.\n");
  EXPECT_TRUE(isSystemdMissingServiceText(missing.output));
  pellmorbus::testing::FakeManagerAnswer inactive = mgr.fake.Systemctl({"--user", "is-active", "gone.service"});
  EXPECT_EQ(inactive.exitCode, 3);
  EXPECT_EQ(inactive.output, "inactive\n");
}

TEST_F(FakeUserManagerTest, UnitWordsAreUnquotedAsSystemdDoes) {
  pellmorbus::testing::FakeUnit u = pellmorbus::testing::ParseFakeUnit(
      "ExecStart=\"/a b/p\" \"x%%y\" \"$$HOME\" \"q\\\"\\\\\"\n"
      "Environment=\"A=1 2\"\nStandardOutput=append:/l/50%%.log\nRestart=on-failure\nRestartSec=2\n");
  EXPECT_EQ(u.execStart, (std::vector<std::string>{"/a b/p", "x%y", "$HOME", "q\"\\"}));
  EXPECT_EQ(u.environment, std::vector<std::string>{"A=1 2"});
  EXPECT_EQ(u.stdoutPath, "/l/50%.log");
  EXPECT_EQ(u.restart, "on-failure");
  EXPECT_EQ(u.restartSec, std::chrono::seconds(2));
}

TEST_F(FakeUserManagerTest, FakeLaunchctlAnswersFromItsScript) {
  testing::ScopedFakeLaunchctl launchctl;
  launchctl.fake.Script({"print", "gui/"}, {"", 0});
  launchctl.fake.Script({"bootstrap"}, {"Bootstrap failed: 5: Input/output error", 5});
  EXPECT_TRUE(useLaunchdServices());
  EXPECT_FALSE(useSystemdUserServices());
  base::ScopedOverride delay(launchdBootstrapRetryDelay, [](int) { return std::chrono::nanoseconds(0); });
  base::Error err = launchdBootstrapWithRetryContext(base::Background(), "gui/1", "/p");
  EXPECT_EQ(err.Message(), "launchctl bootstrap gui/1 /p failed: exit status 5: Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(launchctl.fake.Calls().size(), 3u);
}

// The stand-in launchd reads the property list the program writes (escapes
// and all), runs its job with the job's arguments and environment, keeps it
// alive, refuses a second bootstrap as launchd does, and boots it out.
TEST_F(FakeUserManagerTest, FakeLaunchdRunsTheAgentItsPropertyListDescribes) {
  testing::ScopedFakeLaunchd launchd(BaseEnv());
  launchd.fake.SetRestartScale(0.01);
  base::ScopedOverride delay(launchdBootstrapRetryDelay, [](int) { return std::chrono::nanoseconds(0); });
  const std::string home = P("h & <home> \"q\"");
  ASSERT_FALSE(base::MkdirAll(home, 0700));
  launchAgentConfig c;
  c.Label = "pellmor.test";
  c.Home = home;
  c.PlistPath = P("user/Library/LaunchAgents/pellmor.test.plist");
  c.StdoutPath = P("job.out");
  c.StderrPath = P("job.err");
  c.ProgramArguments = std::vector<std::string>{
      "/bin/sh", "-c", "printf '%s|%s' \"$1\" \"$PELLMOR_IO_HOME\"; echo oops >&2; exec sleep 30", "sh", "a&b <c>"};
  ASSERT_FALSE(writeServiceFile(c.PlistPath, buildLaunchAgentPlist(c)));
  const std::string domain = launchdDomainTarget();
  EXPECT_EQ(domain.substr(0, 4), "gui/");

  EXPECT_FALSE(*launchdServiceLoadedContext(base::Background(), c.Label));
  ASSERT_FALSE(launchdBootstrapWithRetryContext(base::Background(), domain, c.PlistPath));
  EXPECT_TRUE(*launchdServiceLoadedContext(base::Background(), c.Label));
  ASSERT_TRUE(WaitUntil([&] { return Get("job.out") == "a&b <c>|" + home && Get("job.err") == "oops\n"; }))
      << Get("job.out") << Get("job.err");
  base::Error again = launchdBootstrapWithRetryContext(base::Background(), domain, c.PlistPath);
  EXPECT_NE(again.Message().find("Bootstrap failed: 5: Input/output error"), std::string::npos) << again.Message();

  // KeepAlive: a job that ends is started again; kickstart leaves a running
  // one be.
  const pid_t first = launchd.fake.MainPID(c.Label);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return launchd.fake.Starts(c.Label) == 2 && launchd.fake.MainPID(c.Label) > 0; }));
  const pid_t second = launchd.fake.MainPID(c.Label);
  EXPECT_FALSE(runLaunchctlOutputContext(base::Background(), {"kickstart", domain + "/" + c.Label}).Err);
  EXPECT_EQ(launchd.fake.MainPID(c.Label), second);

  ASSERT_FALSE(launchdBootoutIfLoadedContext(base::Background(), c.Label));
  EXPECT_FALSE(Alive(second));
  EXPECT_FALSE(*launchdServiceLoadedContext(base::Background(), c.Label));
  ASSERT_FALSE(launchdBootoutIfLoadedContext(base::Background(), c.Label));
  CombinedOutput kick = runLaunchctlOutputContext(base::Background(), {"kickstart", domain + "/" + c.Label});
  EXPECT_NE(kick.Output.find("Could not find service"), std::string::npos) << kick.Output;
  size_t bootouts = 0;
  for (const auto& call : launchd.fake.Calls()) bootouts += call[0] == "bootout" ? 1 : 0;
  EXPECT_EQ(bootouts, 1u);

  // A disabled service is neither bootstrapped nor loaded at login; enabled
  // again, the next login loads and runs it.
  const std::string agents = base::filepath::Dir(c.PlistPath);
  ASSERT_FALSE(runLaunchctlOutputContext(base::Background(), {"disable", domain + "/" + c.Label}).Err);
  EXPECT_TRUE(launchd.fake.Disabled(c.Label));
  base::Error disabled = launchdBootstrapWithRetryContext(base::Background(), domain, c.PlistPath);
  EXPECT_NE(disabled.Message().find("Bootstrap failed: 119: Service is disabled"), std::string::npos)
      << disabled.Message();
  launchd.fake.NextLogin(agents);
  EXPECT_FALSE(*launchdServiceLoadedContext(base::Background(), c.Label));
  ASSERT_FALSE(runLaunchctlOutputContext(base::Background(), {"enable", domain + "/" + c.Label}).Err);
  launchd.fake.NextLogin(agents);
  EXPECT_TRUE(*launchdServiceLoadedContext(base::Background(), c.Label));
  EXPECT_TRUE(WaitUntil([&] { return launchd.fake.MainPID(c.Label) > 0; }));
}

}  // namespace
}  // namespace pellmor::cmd
