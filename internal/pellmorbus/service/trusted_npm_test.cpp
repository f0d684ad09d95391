// Which npm may run, the environments it runs in, the process-group runner,
// and what a fresh global install left behind, against the fake npm of the
// test's home.
#include "internal/pellmorbus/service/trusted_npm.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/fake_npm.h"
#include "internal/testing/wait.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::FakeNpm;

// Each test gets its own home with the fake npm installed in it and put first on PATH, so a bare
// `npm` resolves to the fake instead of one belonging to the machine.
class TrustedNpmTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A value inherited from the developer's shell would decide the daemon-side lookup before PATH
    // is consulted, so it has to go before any test runs.
    UnsetEnv("PELLMOR_IO_NPM_BIN");
    home_ = P("user");
    ASSERT_EQ(npm_.Install(home_), "");
    std::string why;
    std::string path = npm_.PathWithFakeFirst(base::Getenv("PATH"), &why);
    ASSERT_FALSE(path.empty()) << why;
    SetEnv("PATH", path);
  }
  // An npm launcher with the given first line and a trusted node beside it.
  std::string Launcher(const std::string& dir, const std::string& firstLine) {
    // This helper returns a string, and the fatal ASSERT_* macros compile only in functions
    // returning void, hence EXPECT here. The node beside the launcher is a copy of the fake's
    // contents, so a test can delete it without touching the fake itself.
    EXPECT_FALSE(base::MkdirAll(dir, 0700));
    WriteExec(dir + "/npm", firstLine + "\n");
    WriteExec(dir + "/node", *base::ReadFile(npm_.Node()));
    return dir + "/npm";
  }
  // The old file is unlinked first because the mode given to Open applies only when a file is
  // created, and because writing through an existing link would change its target. The unlink
  // result is dropped since the path is often new. A failed ASSERT leaves only this helper; the
  // calling test carries on.
  void WriteExec(const std::string& path, const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0700));
    (void)base::Unlink(path);
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), text));
  }
  std::string home_;
  FakeNpm npm_;
};

// A bare name has to land in a known installation root, while an explicit path is let off that
// rule but still needs an acceptable launcher line and a node beside it.
TEST_F(TrustedNpmTest, CommandSideResolution) {
  auto ok = resolveUpgradeNpmInstallation("npm");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->NpmPath, npm_.Npm());
  EXPECT_EQ(ok->NpmExecutable, npm_.Npm());
  EXPECT_EQ(ok->NodeExecutable, npm_.Node());
  EXPECT_EQ(ok->LauncherDir, npm_.BinDir());

  // A projects folder is no known root: refused by name, accepted by path.
  const std::string projects = Launcher(home_ + "/projects/tools", "#!/usr/bin/env node\r");
  // Replacing PATH completely makes the projects launcher the first npm found, ahead of any in the
  // system folders.
  SetEnv("PATH", home_ + "/projects/tools:/usr/bin:/bin");
  // The blanks around the name show that the reference is trimmed before it is looked up.
  auto byName = resolveUpgradeNpmInstallation(" npm ");
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Message(), "npm resolved through PATH to an untrusted installation root: " + projects +
                                          "; pass an explicit trusted --npm path");
  EXPECT_TRUE(resolveUpgradeNpmInstallation(projects)) << "a CR after the shebang passes";

  // An empty err means that the launcher is accepted.
  struct Case {
    std::string dir, firstLine, err;
  };
  // The same kind of first line, an absolute node path, is refused in a projects folder but
  // accepted in ~/.volta/bin. `/bin/env node` passes as well as `/usr/bin/env node`.
  const std::vector<Case> cases = {
      {home_ + "/projects/abs", "#!/usr/local/bin/node",
       "npm launcher must use the canonical `#!/usr/bin/env node` interpreter"},
      {home_ + "/.volta/bin", "#!/opt/node/bin/node", ""},
      {home_ + "/projects/bin-env", "#!/bin/env node", ""},
  };
  // Launcher puts a node beside every case, so only the directory and the first line can change
  // the outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = resolveUpgradeNpmInstallation(Launcher(c.dir, c.firstLine));
    EXPECT_EQ(r ? "" : r.error().Message(), c.err);
  }
  EXPECT_FAILS_WITH(resolveUpgradeNpmInstallation(""), "executable path cannot be empty");
  SetEnv("PATH", "/nonexistent");
  auto notFound = resolveUpgradeNpmInstallation("npm");
  ASSERT_FALSE(notFound) << "npm was found on an empty PATH";
  EXPECT_TRUE(notFound.error().Message().starts_with("npm not found on PATH: ")) << notFound.error().Message();
  // No trusted node beside the launcher.
  ASSERT_FALSE(base::Unlink(home_ + "/projects/bin-env/node"));
  // This launcher passed in the loop above, so the missing node is the only reason for the
  // refusal. An explicit path does not waive that check.
  EXPECT_TRUE(resolveUpgradeNpmInstallation(home_ + "/projects/bin-env/npm")
                  .error()
                  .Message()
                  .starts_with("npm's launcher directory does not provide a trusted adjacent node executable: "));
  // An empty launcher cannot be inspected.
  WriteExec(home_ + "/projects/bin-env/npm", "");
  // The check is called directly because the node beside this launcher is gone by now, and a full
  // resolution could fail on that instead.
  EXPECT_TRUE(validateCanonicalNpmLauncher(home_ + "/projects/bin-env/npm", false)
                  .Message()
                  .starts_with("could not inspect npm launcher: "));
}

// Containment compares whole path components after cleaning. `/usrlocal/npm` begins with the text
// `/usr` but is not inside it, `/usr/` cleans to the root itself, and `/usr/local/../bin/npm`
// folds to `/usr/bin/npm`, which is inside.
TEST_F(TrustedNpmTest, ContainmentIsLexicalAndARootIsNotInsideItself) {
  EXPECT_TRUE(pathInsideRoot("/usr", "/usr/bin/npm"));
  EXPECT_FALSE(pathInsideRoot("/usr", "/usr"));
  EXPECT_FALSE(pathInsideRoot("/usr", "/usr/"));
  EXPECT_FALSE(pathInsideRoot("/usr", "/usrlocal/npm"));
  EXPECT_FALSE(pathInsideRoot("/usr/local", "/usr/bin/npm"));
  EXPECT_TRUE(pathInsideRoot("/usr", "/usr/local/../bin/npm"));
  EXPECT_FALSE(upgradeNpmFromKnownInstallation(home_ + "/.local"));
  EXPECT_TRUE(upgradeNpmFromKnownInstallation(home_ + "/.local/share/mise/x/npm"));
  // The shim and the launcher directory must belong to the same version manager: an asdf shim
  // leading to an asdf install passes, the same shim leading to a Volta directory does not.
  EXPECT_TRUE(trustedNpmManagerShim(home_ + "/.asdf/shims/npm", home_ + "/.asdf/installs/node/bin"));
  EXPECT_FALSE(trustedNpmManagerShim(home_ + "/.asdf/shims/npm", home_ + "/.volta/bin"));
}

TEST_F(TrustedNpmTest, DaemonSideResolution) {
  // With no fallback paths, a result can come only from PELLMOR_IO_NPM_BIN or PATH, whatever npm
  // the test machine has in its usual places.
  base::ScopedOverride noFallbacks(AutoUpdateNpmFallbackPaths, [] { return std::vector<std::string>{}; });
  auto found = resolveAutoUpdateNpmInstallation();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->NpmExecutable, npm_.Npm());

  const std::string outside = Launcher(home_ + "/projects/tools", "#!/usr/bin/env node");
  // Unlike the command side, the daemon applies the root check to an explicit absolute path too.
  SetEnv("PELLMOR_IO_NPM_BIN", outside);
  EXPECT_FAILS_WITH(resolveAutoUpdateNpmInstallation(),
                    "npm resolved through an untrusted installation root: " + outside);
  // The fake is still on PATH here, so the failure shows that a configured name which cannot be
  // found is an error and does not fall back to plain `npm`.
  SetEnv("PELLMOR_IO_NPM_BIN", "no-such-npm");
  auto named = resolveAutoUpdateNpmInstallation();
  ASSERT_FALSE(named) << "a missing PELLMOR_IO_NPM_BIN was found";
  EXPECT_TRUE(named.error().Message().starts_with("PELLMOR_IO_NPM_BIN=\"no-such-npm\" not found on PATH: "))
      << named.error().Message();

  UnsetEnv("PELLMOR_IO_NPM_BIN");
  SetEnv("PATH", "/nonexistent");
  EXPECT_FAILS_WITH(resolveAutoUpdateNpmInstallation(),
                    "npm not found on PATH; reinstall the daemon from an interactive shell with npm available, or set "
                    "PELLMOR_IO_NPM_BIN to an absolute npm path");
  // Of these five candidates only the last exists. The blank, relative and missing ones leave no
  // trace in the message, which carries the reason the existing one was refused.
  base::ScopedOverride failing(AutoUpdateNpmFallbackPaths, [&] {
    return std::vector<std::string>{"", ".", "relative/npm", home_ + "/missing/npm", outside};
  });
  auto last = resolveAutoUpdateNpmInstallation();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(),
            "no complete trusted npm installation is available: npm resolved through an untrusted installation root: " +
                outside + "; reinstall the daemon from an interactive shell with npm available, or set "
                          "PELLMOR_IO_NPM_BIN to an absolute npm path");
  // A refused candidate does not end the search: `outside` fails the root check and the fake after
  // it is still taken.
  base::ScopedOverride good(AutoUpdateNpmFallbackPaths, [&] { return std::vector<std::string>{outside, npm_.Npm()}; });
  EXPECT_TRUE(resolveAutoUpdateNpmInstallation());
}

TEST_F(TrustedNpmTest, EnvironmentBuilders) {
  // The order is part of the expectation, and the checks below rely on PATH being at index 1.
  EXPECT_EQ(upgradeMinimalExecEnv(), (std::vector<std::string>{"HOME=" + home_, "PATH=" + std::string(kMinimalExecPath),
                                                               "LANG=C.UTF-8", "NPM_CONFIG_USERCONFIG=/dev/null",
                                                               "NPM_CONFIG_GLOBALCONFIG=/etc/npmrc"}));
  // Only the first directory is used, trimmed and cleaned: ` /a/b/ ` becomes `/a/b`, and
  // `/ignored` never reaches PATH.
  EXPECT_EQ(upgradeMinimalExecEnv({" /a/b/ ", "/ignored"})[1], "PATH=/a/b:" + std::string(kMinimalExecPath));
  EXPECT_EQ(upgradeNpmInstallEnv().back(), "PELLMOR_IO_SKIP_SUPERVISOR_BRIDGE=1");
  EXPECT_EQ(upgradeNpmInstallEnv().size(), 6u);
  // No value at all is different from an empty environment: it lets the child inherit the
  // daemon's.
  EXPECT_FALSE(autoUpdateNpmCommandEnv(" . "));
  EXPECT_FALSE(autoUpdateNpmCommandEnv(""));
  EXPECT_EQ((*autoUpdateNpmCommandEnv("/l"))[1], "PATH=/l:" + std::string(kMinimalExecPath));

  // The first entry for the key is replaced in place, later duplicates are dropped and a missing
  // key is appended. The whole name must match, so setting `K` leaves `KEY=1` alone.
  struct ValueCase {
    std::vector<std::string> in;
    std::string key, value;
    std::vector<std::string> out;
  };
  for (const auto& c : std::vector<ValueCase>{
           {{"A=1", "K=x", "B=2", "K=y"}, "K", "v", {"A=1", "K=v", "B=2"}},
           {{"A=1"}, "K", "", {"A=1", "K="}},
           {{"KEY=1"}, "K", "2", {"KEY=1", "K=2"}},
       }) {
    EXPECT_EQ(envWithValue(c.in, c.key, c.value), c.out);
  }
  // Duplicate PATH entries collapse into the first: `/x` and `/y` with ` /d ` give `/d:/x`. An
  // empty PATH becomes just `/d`, because a trailing colon would add the current directory to the
  // search. A `.` directory changes nothing.
  struct PathCase {
    std::vector<std::string> in;
    std::string dir;
    std::vector<std::string> out;
  };
  for (const auto& c : std::vector<PathCase>{
           {{"A=1"}, "/d", {"A=1", "PATH=/d"}},
           {{"PATH=/x", "B=1", "PATH=/y"}, " /d ", {"PATH=/d:/x", "B=1"}},
           {{"PATH="}, "/d", {"PATH=/d"}},
           {{"PATH=/x"}, ".", {"PATH=/x"}},
       }) {
    EXPECT_EQ(envWithPrependedPath(c.in, c.dir), c.out);
  }
  EXPECT_EQ(validateUpgradeExecutable(home_ + "/none", "executable").Message().rfind("executable must exist: ", 0), 0u);
  EXPECT_EQ(validateUpgradeExecutable(home_, "x").Message(), "x must be a regular file");
  WriteExec(home_ + "/plain", "x");
  // WriteExec creates files with mode 0755, so the execute bits have to be taken away for this
  // case.
  ASSERT_FALSE(base::Chmod(home_ + "/plain", 0644));
  EXPECT_EQ(validateUpgradeExecutable(home_ + "/plain", "x").Message(), "x must be executable");
}

// Killing only npm would leave the process it started running, so the test follows both pids after
// the one-second limit expires.
TEST_F(TrustedNpmTest, TimedOutRunKillsTheWholeGroup) {
  npm_.Set("linger", "");
  npm_.Set("sleep", "600000");
  const auto start = std::chrono::steady_clock::now();
  auto r = runUpgradeOutputStringWithEnv(base::Background(), std::chrono::seconds(1), upgradeMinimalExecEnv({npm_.BinDir()}),
                                         npm_.Npm(), {"root", "-g"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), npm_.Npm() + " root -g timed out after 1s");
  // The one-second limit plus the runner's allowance of up to 5 s for the pipes makes 6 s; the
  // rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  const int npmPid = npm_.PidFile("npm.pid"), childPid = npm_.PidFile("child.pid");
  // Both pids must be positive before they are used below, since kill with pid 0 addresses the
  // caller's own process group and would succeed.
  ASSERT_GT(npmPid, 0);
  ASSERT_GT(childPid, 0);
  // Signal 0 only probes whether a process exists. A killed process still counts until it is
  // reaped, so the probe is repeated instead of made once.
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(npmPid, 0) != 0 && ::kill(childPid, 0) != 0; }));

  npm_.Clear("linger");
  npm_.Clear("sleep");
  // A failing root query inside the install lookup is wrapped.
  base::ScopedOverride failingRoot(UpgradeProcessRun, [](const base::Context& ctx,
                                                         const std::optional<std::vector<std::string>>& env,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args) {
    // Only the root query is made to fail; the other queries go through the real runner, so the
    // lookup gets as far as this one.
    if (args.size() == 2 && args[0] == "root") return UpgradeProcessOutput{"", "", base::Error::New("killed")};
    return defaultUpgradeProcessRunner(ctx, env, program, args);
  });
  auto wrapped = resolveNpmInstalledPellmorPaths(base::Background(), npm_.Npm(), {npm_.BinDir()});
  ASSERT_FALSE(wrapped);
  // Each layer adds its own prefix: the lookup names the query, the command helper names the
  // program and its arguments, and the runner's error comes last.
  EXPECT_EQ(wrapped.error().Message(), "npm root failed: " + npm_.Npm() + " root -g: killed");
  auto cancelled = base::WithCancel(base::Background());
  // The context ends before the run begins, which must be reported as canceled and not as a
  // timeout, although a 30 s limit is also set.
  cancelled.cancel();
  EXPECT_FAILS_WITH(
      runUpgradeCommandWithEnv(cancelled.ctx, std::chrono::seconds(30), std::nullopt, npm_.Npm(), {"root", "-g"}),
      npm_.Npm() + " root -g canceled: context canceled");
}

TEST_F(TrustedNpmTest, FailedRunCarriesItsOutput) {
  // The first line is the exit status and the rest is what the fake prints. The expected message
  // below carries that text without its final newline.
  npm_.Set("exit", "3\nnpm ERR! code E404\n");
  auto r = runUpgradeCommandWithEnv(base::Background(), std::chrono::seconds(30), upgradeMinimalExecEnv({npm_.BinDir()}),
                                    npm_.Npm(), {"install", "-g", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), npm_.Npm() + " install -g x: exit status 3\nnpm ERR! code E404");
  npm_.Clear("exit");
  // `prefix -g` succeeds but prints a bare path, which makes it a handy non-JSON answer; the error
  // quotes the output.
  auto j = runUpgradeJSONCommandWithEnv(base::Background(), std::chrono::seconds(30),
                                        upgradeMinimalExecEnv({npm_.BinDir()}), npm_.Npm(), {"prefix", "-g"});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "npm returned non-JSON output: \"" + npm_.StateDir() + "/global\"");
  // The child saw exactly the environment it was given.
  auto runs = npm_.Runs();
  ASSERT_FALSE(runs.empty());
  // The last recorded run is the prefix query, logged as node because the launcher's first line
  // hands over to it. The exact comparison of environments would catch any variable leaking in
  // from the test process.
  EXPECT_EQ(runs.back().name, "node");
  EXPECT_EQ(runs.back().env, upgradeMinimalExecEnv({npm_.BinDir()}));
}

// The steps build on one another: each install replaces the package under the same prefix, and the
// fake's switches and the PATH changes stay in force for the steps after them.
TEST_F(TrustedNpmTest, FreshGlobalInstall) {
  const auto env = upgradeNpmInstallEnv({npm_.BinDir()});
  ASSERT_TRUE(runUpgradeCommandWithEnv(base::Background(), std::chrono::seconds(30), env, npm_.Npm(),
                                       {"install", "-g", "@pellmor-io/cli@1.4.0"}));
  const std::string prefix = npm_.StateDir() + "/global";
  // No pellmor on PATH yet: a warning, not a failure.
  auto p = resolveNpmInstalledPellmorPaths(base::Background(), npm_.Npm(), {npm_.BinDir()});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->NpmPrefix, prefix);
  EXPECT_EQ(p->PackageRoot, prefix + "/lib/node_modules/@pellmor-io/cli");
  EXPECT_EQ(p->PackageVersion, "1.4.0");
  EXPECT_EQ(p->PellmorBin, prefix + "/bin/pellmor");
  // Without a native binary the service runs the pellmor launcher; once one is installed, further
  // down, ServiceBin moves to it.
  EXPECT_EQ(p->ServiceBin, p->PellmorBin);
  EXPECT_TRUE(p->NativeBin.empty());
  EXPECT_TRUE(p->PathBin.empty());
  EXPECT_TRUE(p->PathWarning.starts_with("fresh global pellmor binary is installed at " + p->PellmorBin +
                                         ", but pellmor was not found on PATH: "))
      << p->PathWarning;
  nlohmann::ordered_json j = UpgradeInstalledPathsJSON(*p);
  EXPECT_FALSE(j.contains("native_bin"));
  EXPECT_FALSE(j.contains("path_bin"));

  // With the native binary, and a shadowing pellmor on PATH.
  npm_.Set("native", "");
  ASSERT_TRUE(runUpgradeCommandWithEnv(base::Background(), std::chrono::seconds(30), env, npm_.Npm(),
                                       {"install", "-g", "@pellmor-io/cli@1.4.1"}));
  WriteExec(home_ + "/other/pellmor", "#!/bin/sh\n");
  // Putting this directory first makes its pellmor hide any other. That yields a warning rather
  // than an error, because the fresh install itself is sound.
  SetEnv("PATH", home_ + "/other:" + base::Getenv("PATH"));
  auto n = resolveNpmInstalledPellmorPaths(base::Background(), npm_.Npm(), {npm_.BinDir()});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->NativeBin, p->PackageRoot + "/dist/pellmor-" + upgradePlatformOS() + "-" + upgradePlatformArch());
  EXPECT_EQ(n->ServiceBin, n->NativeBin);
  EXPECT_EQ(n->PathBin, home_ + "/other/pellmor");
  EXPECT_EQ(n->PathWarning, "pellmor on PATH resolves to " + home_ + "/other/pellmor, not fresh global binary " +
                                n->PellmorBin);
  // With the fresh prefix ahead of the shadowing copy, PATH leads to the new binary and the
  // warning disappears.
  SetEnv("PATH", prefix + "/bin:" + base::Getenv("PATH"));
  EXPECT_EQ(resolveNpmInstalledPellmorPaths(base::Background(), npm_.Npm(), {npm_.BinDir()})->PathWarning, "");

  // A bin link that leaves the package is refused.
  npm_.Set("bin-escape", "");
  ASSERT_TRUE(runUpgradeCommandWithEnv(base::Background(), std::chrono::seconds(30), env, npm_.Npm(),
                                       {"install", "-g", "@pellmor-io/cli@1.4.2"}));
  auto escaped = resolveNpmInstalledPellmorPaths(base::Background(), npm_.Npm(), {npm_.BinDir()});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().Message(), "fresh global pellmor binary at " + prefix +
                                           "/bin/pellmor does not resolve into installed package root " +
                                           p->PackageRoot);
  // The root query failing, wrapped.
  npm_.Set("exit", "1\nboom\n");
  // Every run of the fake fails now, and the error names the prefix query.
  auto failed = resolveNpmInstalledPellmorPaths(base::Background(), npm_.Npm(), {npm_.BinDir()});
  ASSERT_FALSE(failed) << "a failing prefix query was not reported";
  EXPECT_TRUE(failed.error().Message().starts_with("npm prefix failed: ")) << failed.error().Message();
}

}  // namespace
}  // namespace pellmorbus
