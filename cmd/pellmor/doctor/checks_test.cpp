/*
 * Runs the whole doctor against a temporary account home and compares the checks it returns, found
 * by name or by their place from the end of the list. A fake tmux in the one directory named as
 * trusted answers `tmux -V`, and seams replaced for a scope supply the service definition, the
 * installer and the wait. A test changes these surroundings and runs the doctor again, so a check
 * reflects what is on disk and overridden at that moment.
 */
#include "cmd/pellmor/doctor/checks.h"

#include <fcntl.h>

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::doctorCheck;

class DoctorChecksTest : public pellmorbus::testing::TempDirTest {
 protected:
  // Leaves PATH with one empty directory and drops the two variables, so a tmux or a setting of
  // the machine running the tests cannot decide a result. The base SetUp comes first because P()
  // names paths in the temporary directory.
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_FALSE(base::MkdirAll(P("sysbin"), 0755));
    ASSERT_FALSE(base::MkdirAll(P("pathbin"), 0755));
    SetEnv("PATH", P("pathbin"));
    UnsetEnv("PELLMOR_IO_TMUX_BIN");
    UnsetEnv("PELLMOR_IO_DAEMON_EXTERNAL");
    paths_ = *pellmorbus::ResolvePathsForPrincipal(
        pellmorbus::Principal{.Origin = "https://pellmor.example", .Home = P("user/.pellmor-io")});
  }
  // The fake is a program and not a script, since the trusted search passes scripts over. The
  // settings file beside it chooses its behaviour: a version line is its answer, `fail` exits with
  // 1 and `hang` does not return.
  void StubTmux(const std::string& settings) {
    auto data = base::ReadFile(PELLMOR_FAKE_TMUX_VERSION);
    ASSERT_TRUE(data);
    Put("sysbin/tmux", *data, 0755);
    Put("sysbin/tmux.settings", settings, 0644);
  }
  // Runs all the checks anew on each call, and with fix their repairs too. A name that is not
  // there gives an empty doctorCheck, so the comparison fails without a crash.
  doctorCheck Named(const std::string& name, bool fix = false) {
    for (doctorCheck& c : RunDoctorChecks(fix, paths_)) {
      if (c.Name == name) return c;
    }
    return {};
  }
  nlohmann::json Detail(const doctorCheck& c) { return c.Detail ? nlohmann::json::parse(*c.Detail) : nlohmann::json(); }

  // The path is built when the search asks for it, as this member is constructed before SetUp
  // runs.
  base::ScopedOverride<std::vector<std::string>()> dirs_{pellmorbus::TrustedSystemExecutableDirs,
                                                         [this] { return std::vector<std::string>{P("sysbin")}; }};
  Paths paths_;
};

TEST_F(DoctorChecksTest, TmuxVersions) {
  struct Case {
    std::string settings, status, message;
  };
  const std::string tmux = P("sysbin/tmux");
  // The 10.0 case shows that versions are compared as numbers: as text, "10.0" would sort before
  // "3.2" and warn. A version without a number, `master`, passes.
  for (const Case& c : std::vector<Case>{
           {"tmux 3.1c", "warn", "tmux 3.1 is older than the recommended 3.2; bracketed-paste orientation may be unreliable"},
           {"tmux 3.2", "ok", "tmux 3.2 at " + tmux},
           {"tmux 10.0", "ok", "tmux 10.0 at " + tmux},
           {"tmux master", "ok", "tmux master at " + tmux},
           {"fail", "error", "tmux -V failed for " + tmux + ": exit status 1"},
       }) {
    StubTmux(c.settings);
    doctorCheck check = Named("tmux_runtime");
    EXPECT_EQ(check.Status, c.status) << c.settings;
    EXPECT_EQ(check.Message, c.message) << c.settings;
    EXPECT_EQ(Detail(check)["path"], tmux) << c.settings;
  }
  StubTmux("tmux 3.3a");
  // The detail keeps the whole answer, letter included, while the message for 3.1c names only 3.1.
  EXPECT_EQ(Detail(Named("tmux_runtime"))["version"], "tmux 3.3a");

  // A shell-script shim named tmux on PATH shadows the real one.
  Put("pathbin/tmux", "#!/bin/sh\nexec /nowhere/tmux \"$@\"\n", 0755);
  doctorCheck shadow = Named("tmux_runtime");
  EXPECT_EQ(shadow.Status, "warn");
  EXPECT_EQ(Detail(shadow)["path_shadow"], P("pathbin/tmux"));
  ASSERT_FALSE(base::Unlink(P("pathbin/tmux")));

  // A pinned tmux that is gone fails even with a good one in reach.
  {
    // The pin lasts only for this block, as the wrapper case below needs a home without it.
    base::ScopedOverride pin(pellmorbus::installedServiceBinaryConfig,
                             [this](const auto&, const auto&, const Paths&) {
                               return pellmorbus::InstalledServiceValue{.Value = P("gone/tmux"), .DefinitionRead = true};
                             });
    doctorCheck dead = Named("tmux_runtime");
    EXPECT_EQ(dead.Status, "error");
    EXPECT_TRUE(dead.Message.starts_with("installed daemon's pinned tmux is unusable (" + P("gone/tmux") + "): "))
        << dead.Message;
  }
  // A wrapper script (reached only when named by path: the trusted search
  // skips scripts) is not asked for its version.
  Put("sysbin/tmux-wrapper", "#!/bin/sh\necho tmux 3.3a\n", 0755);
  SetEnv("PELLMOR_IO_TMUX_BIN", P("sysbin/tmux-wrapper"));
  doctorCheck wrapper = Named("tmux_runtime");
  // Had the script been run, its 3.3a would have shown up as the version.
  EXPECT_EQ(wrapper.Status, "warn") << wrapper.Message;
  EXPECT_EQ(Detail(wrapper)["wrapper_script"], true);
  EXPECT_FALSE(Detail(wrapper).contains("version"));
}

TEST_F(DoctorChecksTest, TmuxThatHangsIsKilled) {
  StubTmux("hang");
  auto start = std::chrono::steady_clock::now();
  doctorCheck check = Named("tmux_runtime");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(check.Status, "error");
  EXPECT_EQ(check.Message, "tmux -V timed out for " + P("sysbin/tmux") + " (broken or hanging binary)");
}

TEST_F(DoctorChecksTest, ServiceInstallAndRepairsUseTheExaminedHome) {
  StubTmux("tmux 3.3a");
  doctorCheck interim = Named("daemon_installed");
  EXPECT_EQ(interim.Status, "error");
  EXPECT_EQ(interim.Message, "could not derive systemd config: pellmor bus install is not available in this build yet");
  base::ScopedOverride unit(pellmorbus::newSystemdServiceConfig,
                            [this](std::string_view, std::string_view, std::string_view)
                                -> base::Result<pellmorbus::systemdServiceConfig> {
                              // Nothing creates this unit file, so the service counts as not
                              // installed from here on.
                              return pellmorbus::systemdServiceConfig{.UnitPath = P("units/pellmor.service")};
                            });
  doctorCheck missing = Named("daemon_installed");
  EXPECT_EQ(missing.Status, "warn");
  EXPECT_EQ(missing.Message, "systemd user unit missing; run with --fix to invoke `pellmor bus install`");
  EXPECT_EQ(Named("daemon_paired").Message,
            "skipped: daemon is not installed; install it first (`pellmor bus install`), then run `pellmor bus pair`");

  std::vector<std::string> homes;
  base::ScopedOverride install(pellmorbus::busInstall, [&](std::string_view home, std::string_view, std::string_view, bool,
                                                           bool, bool) -> base::Result<std::string> {
    // This install reports success without starting a daemon, which is why the running check still
    // fails after its own repair.
    homes.emplace_back(home);
    return std::string("{}");
  });
  int sleeps = 0;
  base::ScopedOverride sleep(DoctorSleep, [&](std::chrono::nanoseconds) { ++sleeps; });
  // One run serves all the expectations below: another one with fix would install again and change
  // the counts of homes and sleeps.
  std::vector<doctorCheck> checks = RunDoctorChecks(true, paths_);
  ASSERT_GE(checks.size(), 4u);
  // The places are counted from the end, so checks added earlier in the list do not move them:
  // with 20 checks the three read here are indexes 16, 17 and 18. The size test above keeps the
  // subtraction from wrapping.
  const doctorCheck& installed = checks[checks.size() - 4];
  EXPECT_EQ(installed.Status, "fixed");
  EXPECT_EQ(installed.Message, "ran `pellmor bus install`");
  EXPECT_EQ(checks[checks.size() - 3].Message,
            "daemon is installed but this computer is not paired; run `pellmor bus pair` to pair it with your Pellmor "
            "account (one time)");
  const doctorCheck& running = checks[checks.size() - 2];
  EXPECT_EQ(running.Status, "error");
  EXPECT_EQ(running.Message,
            "daemon still not responding after reinstall; check `pellmor bus status` and "
            "~/.pellmor-io/logs/pellmord.err.log");
  EXPECT_EQ(sleeps, 30);
  // Both repairs install the home that was examined, not the process's own.
  EXPECT_EQ(homes, (std::vector<std::string>{paths_.Home, paths_.Home}));
}

}  // namespace
}  // namespace pellmor::cmd
