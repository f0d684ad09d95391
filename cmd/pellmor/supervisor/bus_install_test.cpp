// `bus install` in process against a real bus store (the barrier, the
// retention, the fence and the authorization run for real) with the direct
// road through the fake user manager, the settlement of a failed install,
// the inputs read from the environment and the program, the pairing offer,
// the background-execution check, and the real program as a child.
#include "cmd/pellmor/supervisor/bus_install.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/service_test_fixture.h"
#include "cmd/pellmor/supervisor/hooks_test_fixture.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/supervisor/install.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/codex_test_records.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "cmd/pellmor/service/direct.h"
#include "internal/testing/unprivileged.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
namespace sup = pellmorsupervisor;

class BusInstallTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    for (const char* v : {"PELLMOR_IO_TMUX_BIN", "PELLMOR_IO_ZELK_BIN", "PELLMOR_IO_LOCAL_SYNC_V2", "XDG_RUNTIME_DIR",
                          "PELLMOR_IO_FORCE_SUPERVISOR", "PELLMOR_IO_CODEX_DRAIN_GENERATION",
                          "PELLMOR_IO_CONTROLLED_STARTUP_EXPECTED_VERSION", "PELLMOR_IO_ROLLBACK_SCHEMA_VERSION",
                          "FERLINS_HOME"}) {
      UnsetEnv(v);
    }
    SetEnv("PELLMOR_IO_NPM_BIN", "npm");
    self_.emplace(pellmorbus::SelfExecutablePath, [] { return base::Result<std::string>(PELLMOR_BINARY); });
    version_.emplace(sup::ProgramVersion, [] { return std::string("dev"); });
    pairs_.emplace(busInstallPairRunner, [this](const std::string& home) {
      pairedHomes_.push_back(home);
      return pairError_;
    });
    interactive_.emplace(busInstallStdinInteractive, [this] { return interactive_v_; });
    hooks_.emplace();
  }
  void TearDown() override {
    answered_.reset();
    mgr_.reset();
    hooks_.reset();
    pairs_.reset();
    interactive_.reset();
    self_.reset();
    version_.reset();
    PellmorProgramTest::TearDown();
  }
  void StartManager() {
    mgr_.emplace(P("user/.config/systemd/user"),
                 std::vector<std::string>{"HOME=" + P("user"), "PATH=/usr/bin:/bin"});
    unit_ = launchdLabelForHome(home_) + ".service";
    mgr_->fake.SetRecordOnly(unit_);
    // A record-only unit runs no daemon: the install does not wait for one.
    answered_.emplace(awaitDirectInstalledDaemon,
                      [](const base::Context&, const DirectDaemonStart&) { return base::Error(); });
  }
  // Three idle active Codex bindings in the home's store.
  void SeedBindings() {
    auto store = pellmorbus::OpenStore(base::Background(), HomePaths());
    ASSERT_TRUE(store) << store.error().Message();
    const std::vector<std::vector<std::string>> rows = {
        {"sess_a", "acme.alpha", "0190b6f8-7c1d-7a2e-9f00-00000000000a"},
        {"sess_b", "acme.beta", "0190B6F8-7C1D-7A2E-9F00-00000000000B"},
        {"sess_c", "acme.gamma", "0190b6f8-7c1d-7a2e-9f00-00000000000c"}};
    for (const auto& row : rows) {
      base::Error err = store->PutCodexListenBinding(base::Background(),
                                                     pellmorbus::testing::CodexTestBinding(row[0], row[1], row[2]));
      ASSERT_FALSE(err) << err.Message();
    }
    ASSERT_FALSE(store->Close());
  }
  pellmorbus::CodexListenDrainStatus Drain() {
    auto st = pellmorbus::CodexListenDrainStateAtPath(base::Background(), HomePaths());
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : pellmorbus::CodexListenDrainStatus{};
  }
  std::string Script(const std::string& name, const std::string& body) {
    EXPECT_FALSE(base::MkdirAll(P("bin"), 0755));
    Put("bin/" + name, "#!/bin/sh\n" + body, 0755);
    return P("bin/" + name);
  }
  base::Result<json> Install(BusInstallRequest req) {
    req.explicitInstall = true;
    return busInstallWithCodexDrainContext(base::Background(), req);
  }

  std::string unit_;
  std::optional<testing::ScopedFakeUserManager> mgr_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const DirectDaemonStart&)>> answered_;
  std::optional<testing::ScopedSupervisorHooks> hooks_;
  std::optional<base::ScopedOverride<base::Result<std::string>()>> self_;
  std::optional<base::ScopedOverride<std::string()>> version_;
  std::optional<base::ScopedOverride<base::Error(const std::string&)>> pairs_;
  std::optional<base::ScopedOverride<bool()>> interactive_;
  std::vector<std::string> pairedHomes_;
  base::Error pairError_;
  bool interactive_v_ = false;
};

TEST_F(BusInstallTest, InheritedInputsAndTheProgramVersion) {
  const Paths paths = HomePaths();
  struct Case {
    std::string value;
    std::string want;  // the error, or the version in decimal
  };
  for (const Case& c : std::vector<Case>{{"-1", "invalid inherited rollback schema version"},
                                        {"nine", "invalid inherited rollback schema version"},
                                        {" 7 ", "7"},
                                        {"", "0"}}) {
    SCOPED_TRACE(c.value);
    SetEnv("PELLMOR_IO_ROLLBACK_SCHEMA_VERSION", c.value);
    auto v = foregroundRollbackSchemaVersion(base::Background(), paths);
    EXPECT_EQ(v ? std::to_string(*v) : v.error().Message(), c.want);
  }
  SetEnv("PELLMOR_IO_ROLLBACK_SCHEMA_VERSION", "word");
  StartManager();
  auto refused = Install({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "snapshot rollback schema before install: invalid inherited rollback schema version");
  UnsetEnv("PELLMOR_IO_ROLLBACK_SCHEMA_VERSION");

  EXPECT_EQ(*pellmorBinaryVersionForRepair(base::Background(), Script("good", "echo ' 1.2.3 '\n")), "1.2.3");
  for (const std::string& body : std::vector<std::string>{"echo\n", "printf '%0300d\\n' 0\n"}) {
    SCOPED_TRACE(body);
    BusInstallRequest req;
    req.binaryPath = Script("bad", body);
    auto result = Install(req);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "identify replacement helper version: replacement helper returned an invalid version");
    // The drain this run opened is open again.
    EXPECT_FALSE(Drain().Draining);
  }
}

TEST_F(BusInstallTest, DirectRoadFencesAuthorizesAndClearsTheUninstallIntent) {
  StartManager();
  SeedBindings();
  // An uninstall intent left by an earlier `bus uninstall`.
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  ASSERT_TRUE(sup::PromoteAutomaticRemovalToExplicit(home_));
  ASSERT_TRUE(sup::HomeExplicitlyUnregistered(home_));
  BusInstallRequest paired;
  paired.pair = true;
  auto result = Install(paired);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["native_codex_rearm_required"], true);
  EXPECT_EQ((*result)["native_codex_fenced_bindings"], 3);
  EXPECT_EQ((*result)["service_manager"], "systemd");
  EXPECT_EQ((*result)["pair_followup"], std::string(kPairFollowupText));
  EXPECT_TRUE(pairedHomes_.empty());
  EXPECT_FALSE(sup::HomeExplicitlyUnregistered(home_));
  pellmorbus::CodexListenDrainStatus d = Drain();
  EXPECT_TRUE(d.Draining) << "the drain stays closed for the replacement daemon";
  EXPECT_EQ(d.StartupResetVersion, "dev");
  EXPECT_TRUE(mgr_->fake.Calls().size() >= 3u);

  // Nothing left to fence (the three wait to be re-armed): neither key.
  auto again = Install({});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->contains("native_codex_rearm_required"));
  EXPECT_FALSE(again->contains("native_codex_fenced_bindings"));
}

TEST_F(BusInstallTest, FailuresSettleTheDrain) {
  StartManager();
  const Paths paths = HomePaths();
  // The direct install fails after the drain was retained.
  bool failEnable = false;
  base::ScopedOverride systemctl(systemctlCombinedOutput, [&](const base::Context&, const std::vector<std::string>& args) {
    if (failEnable && args.size() > 1 && args[1] == "enable") {
      CombinedOutput out{"Failed to enable unit\n", base::Error::New("exit status 1")};
      return out;
    }
    return testing::FakeManagerCombinedOutput(mgr_->fake.Systemctl(args));
  });
  base::Error offerErr;
  base::ScopedOverride offer(offerCodexListenLifecycleDrainForRepairFunc,
                             [&](const base::Context& ctx, std::string_view generation, const Paths& p) {
                               if (offerErr) return offerErr;
                               return pellmorbus::offerCodexListenLifecycleDrainForRepair(ctx, generation, p);
                             });
  struct Case {
    std::string name;
    int handedDown;  // 0 none, 1 plain, 2 retained by the parent
    bool afterRetain;
    bool offerFails;
    std::string part;    // a part of the error
    bool unitBlocked;    // the unit cannot be written: the service stays as it was
    bool reopened;       // the drain is open again; else offered for repair
  };
  const std::vector<Case> cases = {
      {"fresh, before retention", 0, false, false, "replacement helper returned an invalid version", false, true},
      {"fresh, after retention", 0, true, false, "Failed to enable unit", false, false},
      {"fresh, after retention, offer fails", 0, true, true,
       "then run the command again; offer native Codex repair takeover: store is busy", false, false},
      {"fresh, after retention, before the service changed", 0, true, false, "Is a directory", true, true},
      {"inherited, before retention", 2, false, false, "replacement helper returned an invalid version", false,
       false},
      {"handed down plain, before retention", 1, false, false, "replacement helper returned an invalid version",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusInstallRequest req;
    if (c.handedDown > 0) {
      // Begun by this process's parent, as `upgrade` would before running
      // the install as its child.
      auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(base::Background(), ::getppid(),
                                                                         std::chrono::system_clock::now(), paths);
      ASSERT_TRUE(lease) << lease.error().Message();
      req.drainGeneration = lease->Generation;
      if (c.handedDown == 2) {
        ASSERT_TRUE(*pellmorbus::RetainCodexListenDrainForRepairAtPath(base::Background(), lease->Generation,
                                                                       std::chrono::system_clock::now(), paths));
      }
    }
    req.binaryPath = c.afterRetain ? std::string(PELLMOR_BINARY) : Script("empty", "echo\n");
    failEnable = c.afterRetain;
    auto unit = newSystemdServiceConfig("", "", "");
    ASSERT_TRUE(unit);
    if (c.unitBlocked) {
      ASSERT_FALSE(base::MkdirAll(unit->UnitPath, 0700));
    }
    offerErr = c.offerFails ? base::Error::New("store is busy") : base::Error();
    auto result = Install(req);
    ASSERT_FALSE(result);
    const std::string msg = result.error().Message();
    EXPECT_NE(msg.find(c.part), std::string::npos) << msg;
    EXPECT_EQ(msg.find("offer native Codex repair takeover") != std::string::npos, c.offerFails) << msg;
    pellmorbus::CodexListenDrainStatus d = Drain();
    if (c.reopened) {
      EXPECT_FALSE(d.Draining);
    } else {
      EXPECT_TRUE(d.Draining);
      // Offered for repair, except a plain drain the parent still owns.
      if (!c.offerFails) {
        EXPECT_EQ(d.RepairTakeoverReady, c.handedDown != 1);
      }
    }
    // Back to an open store for the next row.
    offerErr = {};
    ASSERT_FALSE(base::RemoveAll(home_));
    ASSERT_FALSE(base::RemoveAll(unit->UnitPath));
  }
}

TEST_F(BusInstallTest, DryRunTouchesNothing) {
  StartManager();
  SetEnv("PELLMOR_IO_TMUX_BIN", P("no/tmux"));
  BusInstallRequest req;
  req.dryRun = true;
  req.pair = true;
  auto result = Install(req);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["dry_run"], true);
  EXPECT_EQ((*result)["tmux"]["ok"], false);
  EXPECT_FALSE((*result)["tmux"]["hint"].get<std::string>().empty());
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/history.sqlite")) << "no barrier";
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor/pending-install"));
  EXPECT_TRUE(pairedHomes_.empty());
  EXPECT_TRUE(mgr_->fake.Calls().empty());
}

TEST_F(BusInstallTest, PairingOffer) {
  Paths paths = HomePaths();
  paths.Principal.Origin = "https://app.pellmor.example";
  ASSERT_FALSE(base::MkdirAll(paths.Bus, 0700));
  json r;
  // Unreadable credentials: a warning, no pairing.
  Put("user/.pellmor-io/bus/daemon-auth.json", "{not json");
  busInstallPairChain(r, true, [&] { return base::Error::New("must not run"); }, paths);
  const std::string warning = r.value("pair_warning", "");
  EXPECT_EQ(warning.rfind("daemon pairing credentials are unreadable: ", 0), 0u) << warning;
  EXPECT_NE(warning.find("; run `pellmor bus pair --force` to replace them"), std::string::npos);
  ASSERT_FALSE(base::Unlink(P("user/.pellmor-io/bus/daemon-auth.json")));

  // Not paired: the follow-up when not interactive, the pairing otherwise.
  r = json::object();
  busInstallPairChain(r, false, [&] { return base::Error::New("must not run"); }, paths);
  EXPECT_EQ(r, (json{{"pair_followup", std::string(kPairFollowupText)}}));
  r = json::object();
  int runs = 0;
  busInstallPairChain(r, true, [&] { ++runs; return base::Error::New("pairing was declined"); }, paths);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r, (json{{"pair_warning", "pairing was declined"}}));

  // Paired: nothing added.
  pellmorbus::DaemonAuth auth;
  auth.DaemonID = "dmn_1";
  auth.Token = "tok";
  auth.BaseURL = paths.Principal.Origin;
  ASSERT_TRUE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(paths, auth));
  r = json::object();
  busInstallPairChain(r, true, [&] { ++runs; return base::Error(); }, paths);
  EXPECT_EQ(r, json::object());
  EXPECT_EQ(runs, 1);
}

TEST_F(BusInstallTest, BackgroundExecutionCheck) {
  StartManager();
  const Paths paths = HomePaths();
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  EXPECT_TRUE(backgroundExecutionClearlyAbsent(paths)) << "all clear";
  sup::Paths supPaths = *sup::DefaultPaths();
  ASSERT_FALSE(sup::EnsurePaths(supPaths));
  sup::Registry reg;
  reg.Homes = {home_};
  ASSERT_FALSE(sup::WriteRegistry(supPaths.Registry, reg));
  EXPECT_FALSE(backgroundExecutionClearlyAbsent(paths)) << "in the registry";
  ASSERT_FALSE(base::RemoveAll(supPaths.Root));
  ASSERT_FALSE(sup::publishHomeRecoveryEvidence(supPaths.Registry, home_));
  EXPECT_FALSE(backgroundExecutionClearlyAbsent(paths)) << "recovery evidence without a registry";
  ASSERT_FALSE(base::RemoveAll(supPaths.Root));
  ASSERT_FALSE(base::Unlink(sup::homeRecoveryEvidencePath(home_)));
  EXPECT_TRUE(backgroundExecutionClearlyAbsent(paths));
  auto unit = newSystemdUninstallConfig("");
  ASSERT_FALSE(writeServiceFile(unit->UnitPath, "[Service]\n"));
  EXPECT_FALSE(backgroundExecutionClearlyAbsent(paths)) << "a restorable unit";
  ASSERT_FALSE(base::Unlink(unit->UnitPath));
  ASSERT_FALSE(base::MkdirAll(P("bin"), 0755));
  ASSERT_TRUE(pellmorbus::testing::WriteFakeDaemon(P("bin/fake"), "dev"));
  pid_t daemon = pellmorbus::testing::SpawnProgram(P("bin/fake"), {"bus", "run", "--home", home_}, {}, P("d.out"),
                                                   P("d.err"));
  ASSERT_GT(daemon, 0);
  children_.push_back(daemon);
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return daemonSocketLive(paths); }));
  EXPECT_FALSE(backgroundExecutionClearlyAbsent(paths)) << "a live socket";
}

TEST_F(BusInstallTest, TheRealProgram) {
  auto dry = Run({"bus", "install", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  json out = json::parse(dry.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << dry.out;
  EXPECT_EQ(out["dry_run"], true);
  EXPECT_NE(out["unit"].get<std::string>().find("ExecStart="), std::string::npos);
  auto positional = Run({"bus", "install", "extra"});
  EXPECT_NE(positional.code, 0);
  EXPECT_NE(positional.err.find("bus install does not accept positional arguments"), std::string::npos)
      << positional.err;
  // No systemd user manager answers for this test's user.
  auto real = Run({"bus", "install"}, {{"XDG_RUNTIME_DIR", P("no-runtime")}});
  EXPECT_NE(real.code, 0);
  EXPECT_NE(real.err.find("no systemd user manager answers in this session; log in to a session that runs one and "
                          "retry. pellmor bus install supports macOS launchd and Linux systemd --user; run `pellmor "
                          "bus run` under your user service manager as a foreground fallback"),
            std::string::npos)
      << real.err;
}

TEST_F(BusInstallTest, ADeliveryInFlightChangesNothing) {
  StartManager();
  {
    base::ScopedOverride busy(beginCodexListenLifecycleDrainFunc, [](const base::Context&, const Paths&) {
      return base::Result<CodexListenDrainLease>(std::unexpected(pellmorbus::ErrCodexNotificationWorkInFlight));
    });
    auto result = Install({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message().rfind(
                  "cannot update the Pellmor daemon while a native Codex notification is in flight; ", 0),
              0u)
        << result.error().Message();
    EXPECT_TRUE(mgr_->fake.Calls().empty());
    EXPECT_FALSE(Exists("user/.config/systemd/user/" + unit_));
  }
  // An expected version without a handed-down drain is ignored: the
  // restart is authorized for the program's own version.
  SetEnv("PELLMOR_IO_CONTROLLED_STARTUP_EXPECTED_VERSION", "9.9.9");
  auto installed = busInstall("", "", "", false, false, true);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(Drain().StartupResetVersion, "dev");
}

TEST_F(BusInstallTest, AReleaseInstallWaitsOnTheInstallLockAsLongAsItsContext) {
  StartManager();
  SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
  sup::Paths supPaths = *sup::DefaultPaths();
  ASSERT_FALSE(sup::EnsurePaths(supPaths));
  // Another install holds the lock.
  auto held = sup::AcquireSupervisorInstallLockContext(base::Background(), supPaths);
  ASSERT_TRUE(held) << held.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(800));
  BusInstallRequest req;
  req.explicitInstall = true;
  auto start = std::chrono::steady_clock::now();
  auto result = busInstallWithCodexDrainContext(ctx, req);
  cancel();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message().rfind("serialize supervisor install: ", 0), 0u) << result.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor/pending-install"));
  EXPECT_FALSE(Drain().Draining) << "the drain this run opened is open again";
}

// The release road through the real supervisor: its unit runs the launcher,
// the generation and `supervisor serve`, which runs the home's real daemon
// and waits out a stability window that the development build lets the
// test shorten to 1 s.
TEST_F(BusInstallTest, ReleaseRoadThroughTheRealSupervisor) {
  PELLMOR_RUN_UNPRIVILEGED();
  mgr_.emplace(P("user/.config/systemd/user"),
               std::vector<std::string>{"HOME=" + P("user"), "PATH=/usr/bin:/bin",
                                        "XDG_CONFIG_HOME=" + P("user/.config"), "PELLMOR_IO_HOME=" + home_,
                                        "PELLMOR_IO_DEV_SUPERVISOR_STABILITY_MS=1000"});
  // The home's own unit first, with its real daemon.
  auto legacy = busInstallSystemdResultContext(base::Background(), "", "", "", false);
  ASSERT_TRUE(legacy) << legacy.error().Message();
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return daemonSocketLive(HomePaths()); }, std::chrono::seconds(20)));

  SetEnv("PELLMOR_IO_FORCE_SUPERVISOR", "1");
  BusInstallRequest req;
  req.pair = true;
  auto result = Install(req);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ((*result)["supervised"], true);
  EXPECT_EQ((*result)["pair_followup"], std::string(kPairFollowupText));
  EXPECT_EQ((*result)["runtime"]["active"], "0.0.0-dev");
  EXPECT_FALSE(Exists("user/.pellmor-io-supervisor/pending-install")) << "no lease left behind";
  EXPECT_FALSE(base::Lstat((*legacy)["unit_path"].get<std::string>())) << "the home's own unit is gone";
  // The certified start reopened admission for the install's generation.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return !Drain().Draining; }, std::chrono::seconds(20)));
  EXPECT_EQ(Drain().LastCompletedVersion, "0.0.0-dev");
}

}  // namespace
}  // namespace pellmor::cmd
