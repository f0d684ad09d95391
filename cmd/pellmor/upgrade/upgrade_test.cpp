// `pellmor upgrade` against the fake npm of the test's home, whose installed
// copy of the program answers `bus health`, `bus install` and `daemon
// health` from its scenario files; the drain runs on a real store (offline,
// or through a live `bus run`).
#include "cmd/pellmor/upgrade/upgrade.h"

#include <signal.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/bus_store_home.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_npm.h"
#include "internal/testing/bus_printed_json.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
using pellmorbus::testing::FakeNpm;
using pellmorbus::testing::FakeNpmRun;

// Each test starts from a new home with a store and owner capability, and an npm whose behaviour
// is chosen by named scenarios set on npm_. A test adjusts a scenario, runs the flow in this
// process or the program as its own, then checks three things: the returned report or error, the
// runs npm_ recorded, and the drain state read back from the store.
class UpgradeTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    // Values inherited from the caller's shell would change results: PELLMOR_IO_CLI_PACKAGE, for
    // one, replaces the default package that the dry-run test expects to be `@latest`.
    for (const char* v : {"PELLMOR_IO_NPM_BIN", "PELLMOR_IO_CLI_PACKAGE", "PELLMOR_IO_CODEX_DRAIN_GENERATION"}) {
      UnsetEnv(v);
    }
    ASSERT_EQ(npm_.Install(P("user")), "");
    std::string why;
    std::string path = npm_.PathWithFakeFirst(base::Getenv("PATH"), &why);
    ASSERT_FALSE(path.empty()) << why;
    SetEnv("PATH", path);
    paths_ = HomePaths();
    // A fatal assertion inside a helper only returns from that helper; the wrapper makes it end
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(pellmorbus::testing::CreateHomeWithStore(paths_));
    ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(paths_));
    // The versions in these answers must equal the one pinned in Options(). The upgrade compares
    // both the fresh copy and the daemon with the installed package, so changing just one of them
    // turns a passing test into a mismatch.
    npm_.Set("pellmor-bus-health.json", R"({"ok":true,"version":"1.4.0"})");
    npm_.Set("pellmor-bus-install.json", R"({"ok":true,"installed":true})");
    npm_.Set("pellmor-daemon-health.json", R"({"ok":true,"version":"1.4.0","auto_update":{"repair_required":false}})");
    // The default is a 30 s deadline with 500 ms pauses. With 600 ms and 100 ms about six pauses
    // fit, so a test whose daemon is never accepted ends in under a second of waiting.
    timings_.emplace(upgradeDaemonHealthTimings, [] {
      return UpgradeDaemonHealthTimings{std::chrono::milliseconds(600), std::chrono::milliseconds(100)};
    });
  }
  void TearDown() override {
    // The seam is a global, so the override has to go with the test that set it; the optional lets
    // it be installed in SetUp and removed here, before the base fixture is taken down.
    timings_.reset();
    PellmorProgramTest::TearDown();
  }
  // FerlinsHome stays empty, which is why the installer's environment is later expected to hold an
  // empty FERLINS_HOME.
  UpgradeOptions Options() {
    UpgradeOptions o;
    o.Home = home_;
    o.PackageSpec = "@pellmor-io/cli@1.4.0";
    o.NPM = npm_.Npm();
    return o;
  }
  // Reads the store again on each call, so a test sees what was persisted rather than what a lease
  // in memory says. A failed read is recorded as a test failure and yields a default status, so
  // the caller can go on without dereferencing an error.
  pellmorbus::CodexListenDrainStatus Drain() {
    auto st = pellmorbus::CodexListenDrainStateAtPath(base::Background(), paths_);
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : pellmorbus::CodexListenDrainStatus{};
  }
  // Looks at two positions because `pellmor bus install` has its verb second: asking for "install"
  // finds both npm's own install and the fresh copy's daemon install, in the order they were
  // recorded. The size checks keep shorter command lines from being read past their end.
  std::vector<FakeNpmRun> RunsWith(const std::string& argv1) {
    std::vector<FakeNpmRun> out;
    for (auto& r : npm_.Runs()) {
      if (r.argv.size() > 1 && (r.argv[1] == argv1 || (r.argv.size() > 2 && r.argv[2] == argv1))) out.push_back(r);
    }
    return out;
  }
  // The marker keeps a missing variable apart from one set to nothing, a difference the
  // full-upgrade test relies on. Matching on the name plus "=" stops PELLMOR_IO_NPM from matching
  // an entry for PELLMOR_IO_NPM_BIN.
  static std::string EnvValue(const FakeNpmRun& r, const std::string& name) {
    for (const auto& e : r.env) {
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    }
    return "<unset>";
  }
  json Printed(const std::function<base::Error()>& fn) { return pellmorbus::testing::PrintedJson(P("stdout.txt"), fn); }

  FakeNpm npm_;
  Paths paths_;
  std::optional<base::ScopedOverride<UpgradeDaemonHealthTimings()>> timings_;
};

TEST_F(UpgradeTest, CommandLineAndDryRun) {
  EXPECT_EQ(RunUpgrade({"x"}).Message(), "upgrade does not accept positional arguments");
  EXPECT_EQ(RunUpgrade({"--package", " "}).Message(), "upgrade package cannot be empty");
  EXPECT_EQ(RunUpgrade({"--npm", ""}).Message(), "npm binary cannot be empty");

  // An npm that cannot be found does not fail a dry run: the plan stays ok and carries the reason
  // in resolution_error. The binary for the daemon step is known only after a real install, so the
  // plan shows a placeholder there.
  json plan = Printed([] { return RunUpgrade({"--dry-run", "--npm", "/nowhere", "--home", "/h"}); });
  EXPECT_EQ(plan["ok"], true);
  EXPECT_EQ(plan["dry_run"], true);
  EXPECT_EQ(plan["package"], "@pellmor-io/cli@latest");
  EXPECT_EQ(plan["npm"]["bin"], "/nowhere");
  EXPECT_TRUE(plan["npm"]["resolution_error"].get<std::string>().starts_with("npm executable"));
  EXPECT_EQ(plan["npm"]["args"], json::array({"install", "-g", "--prefer-online", "@pellmor-io/cli@latest"}));
  EXPECT_EQ(plan["daemon"]["args"],
            json::array({"bus", "install", "--home", "/h", "--bin", "<resolved npm native binary>"}));

  // A home whose store was never created: nothing to inspect, nothing to
  // recover.
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::unlink((paths_.History + suffix).c_str());
  json skip = Printed([&] { return RunUpgrade({"--dry-run", "--skip-daemon", "--home", home_}); });
  EXPECT_EQ(skip["daemon"], (json{{"skipped", true}}));
  EXPECT_EQ(skip["npm"]["bin"], npm_.Npm());

  // A drained home would stay drained.
  auto store = pellmorbus::OpenStore(base::Background(), paths_);
  ASSERT_TRUE(store);
  // An Error is true when it holds a failure, while a Result is true when it holds a value; hence
  // ASSERT_FALSE for success here and ASSERT_TRUE for the calls around it.
  ASSERT_FALSE(store->Close());
  // The drain is begun directly instead of by a failed upgrade, so the check below can still
  // demand that npm was not run at all.
  auto lease = beginCodexListenLifecycleDrain(base::Background(), paths_);
  ASSERT_TRUE(lease) << lease.error().Message();
  json drained = Printed([&] { return RunUpgrade({"--dry-run", "--skip-daemon", "--home", home_}); });
  EXPECT_EQ(drained["daemon"]["native_codex_repair_required"], true);
  EXPECT_EQ(drained["daemon"]["recovery"]["command"], json::array({"pellmor", "upgrade", "--home", home_}));
  EXPECT_EQ(npm_.Runs().size(), 0u);
  // The environment name is trimmed and lower-cased before it becomes the tag: "Staging " gives
  // `@staging`. It is still set when the package variable is added below, which shows that an
  // explicit package wins.
  SetEnv("PELLMOR_IO_ENV", "Staging ");
  EXPECT_EQ(defaultUpgradePackage(), "@pellmor-io/cli@staging");
  SetEnv("PELLMOR_IO_CLI_PACKAGE", " x@1 ");
  EXPECT_EQ(defaultUpgradePackage(), "x@1");
  // The leading "@" belongs to the scope and is not a version separator, so a scoped name without
  // a version must come back whole.
  EXPECT_EQ(npmPackageNameFromSpec("@pellmor-io/cli@1.2.3"), "@pellmor-io/cli");
  EXPECT_EQ(npmPackageNameFromSpec("@pellmor-io/cli"), "@pellmor-io/cli");
  // One case fails on the system and the other on the architecture, each with the other half being
  // a common value.
  EXPECT_TRUE(validateUpgradeSupportedPlatformForRuntime("windows", "amd64"));
  EXPECT_TRUE(validateUpgradeSupportedPlatformForRuntime("linux", "386"));
}

TEST_F(UpgradeTest, FullUpgradeThroughALiveDaemon) {
  StartDaemon();
  // This scenario gives the fresh copy a native binary, which the daemon step must then choose as
  // service_bin.
  npm_.Set("native", "");
  auto r = performUpgrade(base::Background(), Options());
  ASSERT_TRUE(r) << r.error().Message();
  const json& out = *r;
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["npm"]["args"], json::array({"install", "-g", "--prefer-online", "@pellmor-io/cli@1.4.0"}));
  const json& paths = out["cli"]["paths"];
  EXPECT_EQ(paths["package_version"], "1.4.0");
  EXPECT_TRUE(paths.contains("native_bin"));
  EXPECT_EQ(paths["service_bin"], paths["native_bin"]);
  EXPECT_EQ(out["cli"]["health"]["version"], "1.4.0");
  EXPECT_EQ(out["cli"]["service_health"]["version"], "1.4.0");
  EXPECT_EQ(out["daemon"]["skipped"], false);
  // The daemon must be installed from the binary the report names, not from whichever pellmor PATH
  // would find.
  EXPECT_EQ(out["daemon"]["args"], json::array({"bus", "install", "--home", home_, "--bin", paths["service_bin"]}));
  EXPECT_EQ(out["daemon"]["result"]["installed"], true);
  EXPECT_EQ(out["daemon"]["health"]["version"], "1.4.0");
  EXPECT_EQ(out["next_actions"], json::parse(R"([{"command":["pellmor","skill","install"],)"
                                              R"("message":"refresh marker-owned Pellmor skills so upgraded Codex )"
                                              R"(installations discover $listen"}])"));
  EXPECT_TRUE(out.contains("warnings"));  // the fresh pellmor is not on PATH

  auto installs = RunsWith("install");
  ASSERT_EQ(installs.size(), 2u);  // npm install, then the fresh copy's bus install
  const FakeNpmRun& npmRun = installs[0];
  EXPECT_EQ(npmRun.name, "node");
  // The whole environment is compared, so one extra variable leaking from this process into npm
  // fails the test.
  EXPECT_EQ(npmRun.env, pellmorbus::upgradeNpmInstallEnv({npm_.BinDir()}));
  const FakeNpmRun& installer = installs[1];
  EXPECT_TRUE(installer.name.starts_with("pellmor"));
  // The generation is how the installer learns which drain it is taking over; the store must show
  // the same one afterwards.
  EXPECT_TRUE(EnvValue(installer, "PELLMOR_IO_CODEX_DRAIN_GENERATION").starts_with("gen_"));
  EXPECT_EQ(EnvValue(installer, "PELLMOR_IO_ROLLBACK_SCHEMA_VERSION"), "9");
  EXPECT_EQ(EnvValue(installer, "PELLMOR_IO_NPM_BIN"), npm_.Npm());
  EXPECT_EQ(EnvValue(installer, "FERLINS_HOME"), "");
  // This must be absent, not merely empty: a home whose state needs no repair gets an ordinary
  // start. The certified-start test covers the opposite case.
  EXPECT_EQ(EnvValue(installer, "PELLMOR_IO_CONTROLLED_STARTUP_EXPECTED_VERSION"), "<unset>");
  // A fresh home: no automatic-update state is created.
  EXPECT_FALSE(base::Lstat(pellmorbus::autoUpdateStatePath(paths_)));
  // The drain went to the new daemon's installer, retained for it.
  EXPECT_EQ(Drain().AdmissionGeneration, EnvValue(installer, "PELLMOR_IO_CODEX_DRAIN_GENERATION"));
  // Success with a daemon step does not itself end the drain; it is still held when the flow
  // returns.
  EXPECT_TRUE(Drain().RetainedForRepair);
}

TEST_F(UpgradeTest, FreshVersionMismatchLeavesTheDrainOfferedForRepair) {
  // Only the fresh copy's answer changes. npm installs 1.4.0, the copy reports 9.9.9, and the
  // comparison stops the flow before `bus install`.
  npm_.Set("pellmor-bus-health.json", R"({"version":"9.9.9"})");
  auto r = performUpgrade(base::Background(), Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fresh CLI version \"9.9.9\" does not match installed package version \"1.4.0\"");
  EXPECT_EQ(RunsWith("install").size(), 1u);  // npm ran, the daemon was not reinstalled
  auto d = Drain();
  EXPECT_TRUE(d.Draining);
  EXPECT_TRUE(d.RetainedForRepair);
  // The installed copy has already been replaced, so the drain is kept, but marked so that a later
  // upgrade or daemon install can take it over.
  EXPECT_TRUE(d.RepairTakeoverReady);
}

TEST_F(UpgradeTest, CertifiedStartIsAskedWhenTheStateNeedsRepair) {
  ASSERT_FALSE(pellmorbus::WriteAutoUpdateState(paths_, {.LastUpdateResult = "roll_forward_required",
                                                         .RepairRequired = true}));
  // The state is rewritten before npm runs: npm fails here, and the state
  // already says why.
  npm_.Set("exit", "1\nnpm ERR! offline\n");
  auto failed = performUpgrade(base::Background(), Options());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("npm install failed after replacement began; native Codex admission "
                                                   "remains drained until a successful upgrade or daemon repair: "));
  auto st = pellmorbus::ReadAutoUpdateStateDetailed(paths_);
  // The result seeded above survives the rewrite; the message, which the seed left out, is what
  // the upgrade added.
  EXPECT_EQ(st.value.LastUpdateResult, "roll_forward_required");
  EXPECT_EQ(st.value.RepairMessage, "manual helper upgrade requires certified daemon startup");
  npm_.Clear("exit");

  // Once npm works the start is controlled, and the daemon that keeps its
  // repair flag is not accepted.
  npm_.Set("pellmor-daemon-health.json", R"({"version":"1.4.0","auto_update":{"repair_required":true}})");
  // The failed run left this home drained, so this run also has to take that drain over. The
  // reported version is right, which leaves the repair flag as the one reason for refusal.
  auto r = performUpgrade(base::Background(), Options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "daemon did not become healthy after upgrade: replacement daemon has not finalized manual repair");
  auto installs = RunsWith("install");
  ASSERT_FALSE(installs.empty());
  // Both upgrades may have recorded an npm install, so the last match is taken: the fresh copy's
  // `bus install`.
  EXPECT_EQ(EnvValue(installs.back(), "PELLMOR_IO_CONTROLLED_STARTUP_EXPECTED_VERSION"), "1.4.0");
}

TEST_F(UpgradeTest, SkipDaemon) {
  UpgradeOptions o = Options();
  o.SkipDaemon = true;
  auto r = performUpgrade(base::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["daemon"], (json{{"skipped", true}}));
  // With no active Codex binding nothing depends on the old daemon, so the upgrade ends its own
  // drain even though the daemon was skipped.
  EXPECT_FALSE(Drain().Draining);

  {
    // The override lives only in this block. The takeover below therefore runs with the real
    // check, and its refusal comes from the retained drain, not from a pretended binding.
    base::ScopedOverride active(activeCodexListenBindings,
                                [](const base::Context&, const Paths&) { return base::Result<bool>(true); });
    auto kept = performUpgrade(base::Background(), o);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_EQ((*kept)["daemon"]["native_codex_repair_required"], true);
    // The home is quoted as the program quotes it, so the suggested commands can be pasted into a
    // shell. Other warnings may come first, so the last one is compared.
    const std::string q = base::ShellQuoteWord(home_);
    EXPECT_EQ((*kept)["warnings"].back(), "native Codex listening remains drained until `pellmor upgrade --home " + q +
                                              "` or `pellmor bus install --home " + q + "` refreshes the daemon");
    EXPECT_TRUE(Drain().RepairTakeoverReady);
  }
  // The drain left for repair is taken over now, and --skip-daemon cannot.
  auto takeover = performUpgrade(base::Background(), o);
  ASSERT_FALSE(takeover);
  EXPECT_EQ(takeover.error().Message(),
            "cannot use --skip-daemon while taking over a retained daemon repair; rerun pellmor upgrade without "
            "--skip-daemon or run pellmor bus install");
  // Callers can recognise the case by the error's identity without comparing its text.
  EXPECT_TRUE(base::Is(takeover.error(), ErrUpgradeSkipDaemonDuringRepair));
  EXPECT_TRUE(Drain().RepairTakeoverReady);  // given back for repair
}

TEST_F(UpgradeTest, InFlightWorkRefusesBeforeNpm) {
  base::ScopedOverride busy(beginCodexListenLifecycleDrainFunc, [](const base::Context&, const Paths&) {
    return base::Result<CodexListenDrainLease>(std::unexpected(pellmorbus::ErrCodexNotificationWorkInFlight));
  });
  auto r = performUpgrade(base::Background(), Options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "cannot replace the Pellmor helper while a native Codex notification is in flight; finish or release"));
  // Admission is settled before anything is replaced, so a refusal leaves the installed copy
  // untouched.
  EXPECT_EQ(npm_.Runs().size(), 0u);
}

// The program run without a network, in a home with no Codex binding:
// after npm's own words, what the failure left as it was (the program, the
// daemon) and what it changed (native Codex admission held), and what ends
// that; the same again on a second try, then a wrong argument, and once npm
// works the upgrade goes through.
TEST_F(UpgradeTest, AnUpgradeWithoutANetworkSaysWhatChangedAndWhatDidNot) {
  npm_.Set("exit", "1\nnpm ERR! network request failed, reason: getaddrinfo ENOTFOUND registry.npmjs.org\n");
  // The program runs here as a separate process, so the fixture's shortened timings do not reach
  // it; flags, environment and the npm scenarios steer it.
  const std::map<std::string, std::string> env = {{"PATH", base::Getenv("PATH")}};
  const std::vector<std::string> upgrade = {"upgrade", "--home", home_, "--npm", npm_.Npm()};
  // The first pass begins a new drain and the second takes over the one left behind; the user must
  // be told the same thing both times.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto out = Run(upgrade, env);
    EXPECT_EQ(out.code, 1);
    // A failure prints nothing on standard output, so a script that reads the JSON report never
    // gets half of one.
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("npm install failed after replacement began; native Codex admission remains drained "
                           "until a successful upgrade or daemon repair: "),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("ENOTFOUND registry.npmjs.org"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("\nNot changed: npm reports the install of @pellmor-io/cli@latest failed, so pellmor is "
                           "most likely still "),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("and the daemon was not reinstalled. Changed: native Codex notifications of this home are "
                           "held back (no Codex thread is bound here, so none is waiting) until `pellmor upgrade "
                           "--home " + home_ + "` succeeds or `pellmor bus install --home " + home_ +
                           "` ends the hold without upgrading. Once npm can reach its registry, run `pellmor upgrade` "
                           "again.\n"),
              std::string::npos)
        << out.err;
    EXPECT_TRUE(Drain().Draining);
  }
  ExpectFailure({"upgrade", "now"}, "upgrade does not accept positional arguments", env);
  npm_.Clear("exit");
  // The version is pinned to match the 1.4.0 health answers; the passes above used the default
  // `@latest`. This run starts on the still drained home.
  auto ok = Run({"upgrade", "--home", home_, "--npm", npm_.Npm(), "--package", "@pellmor-io/cli@1.4.0"}, env);
  EXPECT_EQ(ok.code, 0) << ok.err;
}

TEST_F(UpgradeTest, SigtermKillsASleepingNpmAndOffersTheDrain) {
  npm_.Set("linger", "");
  npm_.Set("sleep", "600000");
  pid_t pid = Spawn({"upgrade", "--home", home_, "--npm", npm_.Npm(), "--package", "@pellmor-io/cli@1.4.0"}, "up",
                    {{"PATH", base::Getenv("PATH")}});
  // The child's pid appears only once npm and its child are both running. An earlier signal could
  // arrive before npm had started, and the test would prove nothing about killing it.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return npm_.PidFile("child.pid") > 0; }));
  const int npmPid = npm_.PidFile("npm.pid"), childPid = npm_.PidFile("child.pid");
  // Only the pellmor process is signalled, so npm and its child end only if the program ends them.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto out = Wait(pid, "up");
  // An ordinary exit status shows that the program handled the signal and had the chance to give
  // the drain back, rather than dying from it.
  EXPECT_EQ(out.code, 1);
  EXPECT_NE(out.err.find("canceled"), std::string::npos) << out.err;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
  // exists until it is reaped, so this waits instead of checking once.
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return ::kill(npmPid, 0) != 0 && ::kill(childPid, 0) != 0; }));
  EXPECT_TRUE(Drain().RepairTakeoverReady);
}

}  // namespace
}  // namespace pellmor::cmd
