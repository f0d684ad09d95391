#include "cmd/pellmor/uninstall/uninstall.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/pellmor/commands/uninstall.h"
#include "cmd/pellmor/uninstall/codex_skills.h"
#include "cmd/pellmor/uninstall/plugins.h"
#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/home_inventory.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorbus/uninstall/removal.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/uninstall_retention.h"
#include "internal/pellmorsync/live/principal_runtime.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_docker.h"
#include "internal/testing/fake_npm.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/bus_tmux_session.h"
#include "internal/testing/program.h"
#include "internal/testing/result.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"
#include "pellmor_systemctl_fixture.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
namespace pb = pellmorbus;

// The names of a printed result's actions, in order.
std::vector<std::string> ActionNames(const json& out) {
  std::vector<std::string> names;
  for (const auto& a : out.value("actions", json::array())) names.push_back(a.value("name", ""));
  return names;
}
json ActionOf(const json& out, std::string_view name) {
  for (const auto& a : out.value("actions", json::array())) {
    if (a.value("name", "") == name) return a;
  }
  return json();
}
json ActionOf(const pb::uninstallResult& r, std::string_view name) {
  return ActionOf(json::parse(pb::encodeUninstallResult(r)), name);
}

// Every file under root with its size and modification time.
std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
  }
  return out;
}

TEST(UninstallOptionsTest, PlainRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"extra"}, "uninstall does not accept positional arguments"},
      {{"--keep-sync-root", "--purge-sync-root"}, "--keep-sync-root and --purge-sync-root cannot be used together"},
      {{"--resume-detached", "--home", "/u/.pellmor-io"},
       "--resume-detached requires the exact detached home returned by a prior uninstall"},
      {{"--resume-detached"}, "--resume-detached requires the exact detached home returned by a prior uninstall"},
  };
  for (const Case& c : cases) {
    EXPECT_FAILS_WITH(parseUninstallOptions(c.args), c.error);
  }
  auto resume = parseUninstallOptions({"--resume-detached", "--home", "/u/..pellmor-io.uninstall-0123456789abcdef01234567"});
  ASSERT_TRUE(resume) << resume.error().Message();
  EXPECT_TRUE(resume->ResumeDetached);
  auto npm = parseUninstallOptions({"--npm", "npm"});
  ASSERT_TRUE(npm);
  EXPECT_TRUE(npm->NPMExplicit);
  EXPECT_FALSE(parseUninstallOptions({})->NPMExplicit);
}

TEST(UninstallOptionsTest, ConfirmPrompt) {
  EXPECT_EQ(uninstallConfirmPrompt("/h", "/f", false),
            "This will remove Pellmor and Ferlins local state:\n  /h\n  /f\nType 'uninstall' to continue: ");
  EXPECT_THAT(uninstallConfirmPrompt("/h", "/f", true),
              HasSubstr("Pass --skip-docker to keep them.\nType 'uninstall' to continue: "));
}

// In-process layout checks and plans of a home in the test tree: HOME is
// user/, the account home user/.pellmor-io, and nothing on PATH answers.
class UninstallPlanTest : public pellmorsync::testing::BindingHomeTest {
 protected:
  UninstallPlanTest()
      : look_(pb::uninstallLookPath, [](std::string_view name) -> base::Result<std::string> {
          return std::unexpected(base::Errorf("exec: %q: executable file not found in $PATH", name));
        }) {}

  void SetUp() override {
    BindingHomeTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("cache"));
    ASSERT_FALSE(pb::EnsureBaseDirs(host_));
  }

  // The home and its base folders (made again after a case removed them).
  void MakeHome() {
    ASSERT_FALSE(base::MkdirAll(HomeDir(), 0700));
    ASSERT_FALSE(pb::EnsureBaseDirs(host_));
  }

  void Registry(const std::vector<std::pair<std::string, std::string>>& accounts) {
    std::string text = "schema_version = 1\n";
    for (const auto& [name, home] : accounts) {
      text += "\n[principals." + name + "]\norigin = \"https://pellmor.example\"\naccount = \"" + name +
              "\"\nhome = \"" + home + "\"\n";
    }
    MkdirAll("user/.config/pellmor-io");
    Put("user/.config/pellmor-io/config.toml", text);
  }

  void Configure(const std::string& root) {
    ASSERT_FALSE(pellmorsync::detail::writeConfig(
        host_, pellmorsync::Config{.Version = 1, .BaseURL = "https://pellmor.example", .Root = root,
                                   .Scope = "library-sync:read:team-wiki", .HumanID = "ag_alice",
                                   .ConfigGeneration = 1}));
  }

  base::Result<pb::uninstallResult> Result(const std::vector<std::string>& args) {
    BASE_ASSIGN_OR_RETURN(pb::uninstallOptions o, parseUninstallOptions(args));
    return newUninstallResult(o);
  }

  // The options of args and a new result for them; nothing (the test
  // failed) when either cannot be had.
  std::optional<std::pair<pb::uninstallOptions, pb::uninstallResult>> Fresh(const std::vector<std::string>& args) {
    auto o = parseUninstallOptions(args);
    EXPECT_TRUE(o) << o.error().Message();
    if (!o) return std::nullopt;
    auto r = newUninstallResult(*o);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return std::nullopt;
    return std::make_pair(std::move(*o), std::move(*r));
  }

  pb::uninstallResult Plan(const std::vector<std::string>& args) {
    auto fresh = Fresh(args);
    if (!fresh) return {};
    auto& [o, r] = *fresh;
    r.DryRun = true;
    addUninstallPlanActions(r, o);
    return r;
  }

  base::ScopedOverride<base::Result<std::string>(std::string_view)> look_;
};

TEST_F(UninstallPlanTest, LayoutChecks) {
  const std::string home = HomeDir();
  // A Ferlins home equal to the account home passes.
  auto equal = Result({"--ferlins-home", home});
  ASSERT_TRUE(equal) << equal.error().Message();
  EXPECT_EQ(equal->FerlinsHome, home);

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"ferlins contains home", [] {}, {"--ferlins-home", P("user")},
       "Ferlins home " + P("user") + " cannot contain Pellmor home " + home},
      {"home contains registry", [&] { SetEnv("XDG_CONFIG_HOME", home + "/cfg"); }, {},
       "Pellmor home " + home + " cannot contain account registry directory " + home + "/cfg/pellmor-io"},
      {"ferlins contains registry", [&] { SetEnv("XDG_CONFIG_HOME", P("ferlins/cfg")); },
       {"--ferlins-home", P("ferlins")},
       "Ferlins home " + P("ferlins") + " cannot contain account registry directory " + P("ferlins/cfg/pellmor-io")},
      {"nested accounts", [&] { Registry({{"root", home}, {"kid", home + "/kid"}}); }, {},
       "Pellmor home " + home + " contains other saved account homes (kid); uninstall those accounts first"},
      {"accounts in ferlins", [&] { Registry({{"other", P("ferlins/acct")}}); }, {"--ferlins-home", P("ferlins")},
       "Ferlins home " + P("ferlins") + " contains saved account homes (other)"},
      {"sync root inside", [&] { Configure(home + "/docs"); }, {},
       "cannot retain sync root " + home +
           "/docs because it is inside Pellmor home " + home +
           "; move it outside the account home or explicitly use --purge-sync-root"},
      {"sync root inside ferlins", [&] { Configure(P("ferlins/docs")); },
       {"--all-accounts", "--ferlins-home", P("ferlins")},
       "cannot retain sync root " + P("ferlins/docs") + " because it is inside Ferlins home " + P("ferlins") +
           "; move it outside the Ferlins home or explicitly use --purge-sync-root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = Result(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      EXPECT_FAILS_WITH(r, c.error);
    }
    SetEnv("XDG_CONFIG_HOME", P("user/.config"));
    (void)base::RemoveAll(P("user/.config/pellmor-io"));
    (void)base::RemoveAll(host_.Home + "/sync/config.json");
  }
  // With --purge-sync-root a root inside the home is no obstacle.
  Configure(home + "/docs");
  auto purge = Result({"--purge-sync-root"});
  ASSERT_TRUE(purge) << purge.error().Message();
  EXPECT_EQ(purge->SyncRoot, home + "/docs");
  EXPECT_EQ(uninstallSyncRoots(*purge), std::vector<std::string>{home + "/docs"});
}

// The recovery archive lies under HOME; a home that holds it would remove
// it. HOME itself is no Pellmor home at all.
TEST_F(UninstallPlanTest, RecoveryArchiveInsideARemovalTree) {
  SetEnv("XDG_CONFIG_HOME", P("config"));
  const std::string retained = P("user/.pellmor-io-retained");
  ASSERT_FALSE(base::MkdirAll(retained + "/bus", 0700));
  SetEnv("PELLMOR_IO_HOME", retained);
  auto r = Result({"--ferlins-home", P("ferlins")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("uninstall recovery archive " + retained + "/"));
  EXPECT_THAT(r.error().Message(),
              ::testing::EndsWith(" is inside Pellmor home scheduled for removal " + retained +
                                  "; choose a different account or Ferlins home layout that keeps "
                                  "$HOME/.pellmor-io-retained outside every removal tree"));
  SetEnv("PELLMOR_IO_HOME", P("user"));
  r = Result({"--ferlins-home", P("ferlins")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith(P("user") + " is not a Pellmor home: it is your home directory; nothing was "
                                                "planned or removed"));
}

TEST_F(UninstallPlanTest, PlanOfAnUnpairedHome) {
  UnsetEnv("CODEX_HOME");  // one Codex home: the default one
  pb::uninstallResult r = Plan({"--ferlins-home", P("ferlins")});
  EXPECT_EQ(ActionNames(json::parse(pb::encodeUninstallResult(r))),
            (std::vector<std::string>{"stop_managed_sessions", "unpair_daemon", "remove_docker_containers",
                                      "retain_recovery_stores", "purge_sync_root", "purge_agent_sync_roots",
                                      "uninstall_daemon", "reclaim_daemon_socket",
                                      "stop_transient_runtimes", "remove_codex_generation_snapshots", "remove_docker_runtime_markers",
                                      "remove_pellmor_home", "remove_saved_account", "remove_ferlins_home",
                                      "remove_shared_surfaces", "remove_plugin_files", "remove_codex_pellmor_skill",
                                      "remove_codex_listen_skill", "uninstall_codex_plugin", "uninstall_claude_plugins",
                                      "uninstall_cli"}));
  EXPECT_EQ(ActionOf(r, "stop_managed_sessions")["message"], "would stop 0 managed session(s)");
  EXPECT_EQ(ActionOf(r, "unpair_daemon")["status"], "skipped");
  EXPECT_EQ(ActionOf(r, "unpair_daemon")["message"], "this computer is not paired");
  EXPECT_EQ(ActionOf(r, "remove_docker_containers")["message"], "docker not found on PATH");
  EXPECT_THAT(ActionOf(r, "retain_recovery_stores").value("path", ""),
              ::testing::StartsWith(P("user/.pellmor-io-retained/")));
  EXPECT_EQ(ActionOf(r, "remove_ferlins_home")["message"],
            "shared Ferlins home retained because explicit --all-accounts intent was not provided");
  json shared = ActionOf(r, "remove_shared_surfaces");
  const std::vector<std::string> args = {"pellmor", "uninstall",    "--home", HomeDir(), "--ferlins-home",
                                         P("ferlins"), "--all-accounts", "--yes"};
  EXPECT_EQ(shared["args"], json(args));
  EXPECT_EQ(shared["message"],
            "shared machine-wide surfaces are retained; remove them explicitly with: " + RenderCommand(args));
  EXPECT_EQ(ActionOf(r, "uninstall_cli")["status"], "skipped");
  EXPECT_EQ(ActionOf(r, "uninstall_cli")["message"],
            "shared machine-wide CLI preserved: explicit --all-accounts intent was not provided");

  pb::uninstallResult skip = Plan({"--ferlins-home", P("ferlins"), "--skip-cli", "--skip-plugins"});
  EXPECT_EQ(ActionOf(skip, "uninstall_cli")["message"], "--skip-cli set");
  EXPECT_EQ(ActionOf(skip, "remove_plugins")["message"], "--skip-plugins set");
}

TEST_F(UninstallPlanTest, UnreadablePairingIsPlannedForRetention) {
  Put("user/.pellmor-io/bus/daemon-auth.json", "{not json");
  pb::uninstallResult r = Plan({});
  json a = ActionOf(r, "unpair_daemon");
  EXPECT_EQ(a["status"], "planned");
  EXPECT_EQ(a["path"], HomeDir() + "/bus/daemon-auth.json");
  EXPECT_FALSE(a.value("error", "").empty());
  EXPECT_THAT(a.value("message", ""), HasSubstr("uninstall will retain the credentials and Pellmor home"));
}

// A Docker runtime marker with --skip-docker keeps the home; the Ferlins
// home outside it is still planned (with --all-accounts it would be anyway,
// so without it the marker branch plans it on its own).
TEST_F(UninstallPlanTest, SkipDockerWithAMarkerKeepsTheHome) {
  Put("user/.pellmor-io/bus/docker-agent.json", "{}");
  pb::uninstallResult r = Plan({"--skip-docker", "--ferlins-home", P("ferlins")});
  json home = ActionOf(r, "remove_pellmor_home");
  EXPECT_EQ(home["status"], "skipped");
  EXPECT_EQ(home["detail"]["marker_path"], HomeDir() + "/bus/docker-agent.json");
  EXPECT_EQ(ActionOf(r, "remove_ferlins_home")["status"], "planned");
  EXPECT_EQ(ActionOf(r, "remove_saved_account")["message"], "Pellmor home will be preserved for Docker runtime state");
  EXPECT_EQ(ActionOf(r, "remove_docker_containers")["message"], "--skip-docker set");

  pb::uninstallResult inside = Plan({"--skip-docker", "--ferlins-home", HomeDir()});
  EXPECT_EQ(ActionOf(inside, "remove_ferlins_home")["status"], "skipped");
}

// The real program, with the fake service as the paired origin: the plan
// without Docker, the refusal without a terminal, the confirmation at a
// pseudo-terminal, and a --npm that cannot be pinned.
class UninstallProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("user/.cache"));
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    auto paths = pb::ResolvePaths(home_);
    ASSERT_TRUE(paths);
    paths_ = *paths;
    ASSERT_FALSE(pb::EnsureBaseDirs(paths_));
    pb::DaemonAuth auth{.DaemonID = "dmn_1", .Token = "pmdt_secret_token", .BaseURL = "https://pellmor.example",
                        .Label = "test"};
    ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(paths_, auth));
    ASSERT_FALSE(base::MkdirAll(P("docs"), 0700));
    ASSERT_FALSE(pellmorsync::detail::writeConfig(
        paths_, pellmorsync::Config{.Version = 1, .BaseURL = "https://pellmor.example", .Root = P("docs"),
                                    .Scope = "library-sync:read:team-wiki", .HumanID = "ag_alice",
                                    .ConfigGeneration = 1}));
  }

  // No docker, claude or npm reachable by name.
  std::map<std::string, std::string> Env() { return {{"PATH", P("bin")}}; }

  pellmorbus::testing::ProgramOutcome RunWithInput(const std::vector<std::string>& args, const std::string& input) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    if (!input.empty()) {
      EXPECT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    std::vector<std::string> all = {"uninstall"};
    all.insert(all.end(), args.begin(), args.end());
    // The copy whose systemctl is the test's stand-in, here without a
    // manager behind it: no real user manager is ever asked.
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, all, Env(), P("pty.out"),
                                                  P("pty.err"), slave);
    ::close(slave);
    EXPECT_GT(pid, 0);
    children_.push_back(pid);
    auto outcome = Wait(pid, "pty");
    ::close(master);
    return outcome;
  }

  pb::Paths paths_;
};

TEST_F(UninstallProgramTest, DryRunPrintsThePlanAndChangesNothing) {
  auto before = TreeSnapshot(P("user"));
  auto o = Run({"uninstall", "--dry-run", "--ferlins-home", P("ferlins")}, Env());
  ASSERT_EQ(o.code, 0) << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["dry_run"], true);
  EXPECT_EQ(out["message"], "Dry run only. Re-run with --yes to remove Pellmor and Ferlins local state.");
  EXPECT_EQ(out["sync_root"], P("docs"));
  EXPECT_EQ(ActionNames(out).front(), "stop_managed_sessions");
  EXPECT_EQ(ActionOf(out, "unpair_daemon")["detail"]["origins"], json({"https://pellmor.example"}));
  EXPECT_EQ(ActionOf(out, "purge_sync_root")["path"], P("docs"));
  EXPECT_EQ(ActionOf(out, "purge_sync_root")["message"],
            "retained data: local library sync root is retained by default; its active configuration will be "
            "deactivated with the account home");
  EXPECT_EQ(ActionOf(out, "reclaim_daemon_socket")["path"], socket_);
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "planned");
  EXPECT_EQ(o.out.find("pmdt_secret_token"), std::string::npos);
  EXPECT_EQ(TreeSnapshot(P("user")), before);
}

TEST_F(UninstallProgramTest, WithoutATerminalItRefusesWithThePlan) {
  auto o = Run({"uninstall"}, Env());
  EXPECT_EQ(o.code, 2) << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["dry_run"], true);
  EXPECT_EQ(out["confirmation_required"], true);
  EXPECT_EQ(out["message"],
            "Refusing to uninstall without confirmation. Re-run with --yes, or use --dry-run to inspect the plan.");
  EXPECT_THAT(ActionNames(out), ::testing::Contains("uninstall_cli"));
  EXPECT_TRUE(Exists("user/.pellmor-io/bus/daemon-auth.json"));
}

TEST_F(UninstallProgramTest, ConfirmationAtATerminal) {
  for (const std::string answer : {"Uninstall\n", "no\n", "\x04"}) {
    SCOPED_TRACE(answer);
    auto o = RunWithInput({}, answer);
    EXPECT_EQ(o.code, 2) << o.err;
    json out = o.Out();
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["message"], "Uninstall canceled.");
    EXPECT_TRUE(out.value("actions", json::array()).empty());
  }
}

// "uninstall" at the terminal confirms, and the real program runs the
// teardown: the pairing revokes itself at the fake service, the service step
// finds no definition and no user manager and is skipped, and the home goes
// while the library's sync root stays.
TEST_F(UninstallProgramTest, AConfirmedRunRevokesThePairingAndRemovesTheHome) {
  auto svc = pellmorbus::testing::FakeService::StartForTest();
  ASSERT_TRUE(svc);
  svc->AddPairedDaemon("pmdt_loopback_token_0123", "dmn_2", "alice");
  ASSERT_FALSE(base::Remove(paths_.Bus + "/daemon-auth.json"));
  pb::DaemonAuth auth{.DaemonID = "dmn_2", .Token = "pmdt_loopback_token_0123", .BaseURL = svc->BaseURL(),
                      .Label = "test"};
  ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(paths_, auth));
  auto o = RunWithInput({"--ferlins-home", P("ferlins")}, "  uninstall \n");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.err, HasSubstr("Type 'uninstall' to continue: "));
  json out = o.Out();
  EXPECT_EQ(out["ok"], true) << o.out;
  EXPECT_EQ(out["confirmed"], true);
  std::vector<std::string> names = ActionNames(out);
  ASSERT_FALSE(names.empty()) << o.out;
  EXPECT_EQ(names.front(), "drain_codex_listen");
  EXPECT_EQ(ActionOf(out, "uninstall_daemon")["status"], "skipped") << o.out;
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << o.out;
  EXPECT_FALSE(Exists("user/.pellmor-io"));
  EXPECT_TRUE(Exists("docs"));
  EXPECT_EQ(o.out.find("pmdt_loopback_token_0123"), std::string::npos);
}

TEST_F(UninstallProgramTest, AnUnpinnableNPMStopsBeforeAnything) {
  auto o = Run({"uninstall", "--yes", "--npm", "relative/npm"}, Env());
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("pin npm executable for uninstall retry: "));
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(Exists("user/.pellmor-io/bus/daemon-auth.json"));
}

}  // namespace
}  // namespace pellmor::cmd

namespace pellmor::cmd {
namespace {

// The run in process, with the drain and the service removal replaced by
// recording fakes; nothing on PATH (no docker).
class UninstallRunTest : public UninstallPlanTest {
 protected:
  UninstallRunTest()
      : begin_(beginCodexListenLifecycleDrainFunc,
               [this](const base::Context& ctx, const pb::Paths& paths) -> base::Result<CodexListenDrainLease> {
                 auto lease = beginCodexListenLifecycleDrain(ctx, paths);
                 calls_.push_back(lease ? "begin " + lease->Generation : "begin failed: " + lease.error().Message());
                 if (lease) generation_ = lease->Generation;
                 return lease;
               }),
        end_(endCodexListenLifecycleDrainFunc,
             [this](const base::Context& ctx, std::string_view generation, const pb::Paths& paths) {
               calls_.push_back("end " + std::string(generation));
               return endCodexListenLifecycleDrain(ctx, generation, paths);
             }),
        reclaim_(pb::reclaimDaemonSocketContext, [this](const base::Context&, const std::string&) {
          calls_.push_back("reclaim");
          return base::Error();
        }) {}

  pb::uninstallResult Perform(const std::vector<std::string>& args,
                              const std::function<void(pb::uninstallResult&)>& edit = {}) {
    auto fresh = Fresh(args);
    if (!fresh) return {};
    auto& [o, r] = *fresh;
    r.Confirmed = true;
    if (edit) edit(r);
    performUninstallRun(base::Background(), r, o);
    return r;
  }

  std::vector<std::string> calls_;
  std::string generation_;
  base::ScopedOverride<base::Result<CodexListenDrainLease>(const base::Context&, const pb::Paths&)> begin_;
  base::ScopedOverride<base::Error(const base::Context&, std::string_view, const pb::Paths&)> end_;
  base::ScopedOverride<base::Error(const base::Context&, const std::string&)> reclaim_;
};

// Without the service removal the run stops there, reopens admission and
// keeps the home, and its message says so with the command that retries.
TEST_F(UninstallRunTest, AFailedServiceRemovalStopsAndReopensAdmission) {
  base::ScopedOverride failing(pb::busUninstallWithExistingCodexDrainMode,
                               [](std::string_view, bool) -> base::Result<std::string> {
                                 return std::unexpected(base::Error::New("systemctl --user disable failed"));
                               });
  pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins")});
  json out = json::parse(pb::encodeUninstallResult(r));
  EXPECT_EQ(out["ok"], false);
  EXPECT_THAT(out.value("message", ""), HasSubstr("Kept the Pellmor home " + HomeDir()));
  EXPECT_THAT(out.value("message", ""),
              HasSubstr("uninstall stopped at uninstall_daemon: systemctl --user disable failed. Once that is "
                        "resolved, retry with: pellmor uninstall --home " + HomeDir() + " --ferlins-home " +
                        P("ferlins") + " --yes"));
  std::vector<std::string> names = ActionNames(out);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "drain_codex_listen");
  EXPECT_EQ(ActionOf(out, "uninstall_daemon")["status"], "error") << out.dump(1);
  EXPECT_EQ(names.back(), "resume_codex_listen");
  EXPECT_EQ(ActionOf(out, "resume_codex_listen")["status"], "ok") << ActionOf(out, "resume_codex_listen").dump();
  ASSERT_FALSE(generation_.empty());
  EXPECT_EQ(calls_, (std::vector<std::string>{"begin " + generation_}));
  EXPECT_TRUE(Exists("user/.pellmor-io/bus"));
}

// A session the run cannot stop: the pairing step still runs, then the run
// stops before any recovery data, sync root or service is touched.
TEST_F(UninstallRunTest, AFailedSessionStopStopsAfterThePairing) {
  pb::SessionRecord nameless = pb::testing::ValidSessionRecord(host_, "sess_cccccccccccccccccccc");
  nameless.SessionName = "";
  ASSERT_FALSE(pb::WriteSessionRecord(host_, nameless));
  pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins")});
  json out = json::parse(pb::encodeUninstallResult(r));
  EXPECT_EQ(ActionNames(out), (std::vector<std::string>{"drain_codex_listen", "stop_managed_sessions", "unpair_daemon",
                                                        "resume_codex_listen"}));
  EXPECT_EQ(ActionOf(out, "stop_managed_sessions")["error"], "sess_cccccccccccccccccccc: missing session name");
  EXPECT_EQ(ActionOf(out, "resume_codex_listen")["status"], "ok");
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(calls_, (std::vector<std::string>{"begin " + generation_, "end " + generation_}));
}

// A pairing written after the run first looked stops it under the lock;
// the newer pairing stays and admission is reopened.
TEST_F(UninstallRunTest, APairingWrittenBeforeTheLockStopsTheRun) {
  base::ScopedOverride between(beforeUninstallLifecycleLock, [](const pb::Paths& paths) {
    pb::DaemonAuth auth{.DaemonID = "dmn_new", .Token = "pmdt_newer_token", .BaseURL = "https://pellmor.example",
                        .Label = "test"};
    ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(paths, auth));
  });
  pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins")});
  json out = json::parse(pb::encodeUninstallResult(r));
  EXPECT_EQ(ActionNames(out), (std::vector<std::string>{"drain_codex_listen", "stop_managed_sessions", "unpair_daemon",
                                                        "resume_codex_listen"}));
  json unpair = ActionOf(out, "unpair_daemon");
  EXPECT_EQ(unpair["status"], "error");
  EXPECT_EQ(unpair["message"],
            "pairing state changed while uninstall was starting; the newer pairing was preserved and uninstall "
            "stopped — review the current pairing and retry");
  EXPECT_EQ(ActionOf(out, "resume_codex_listen")["status"], "ok");
  auto kept = pb::LoadDaemonAuths(host_);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_EQ(out.dump().find("pmdt_newer_token"), std::string::npos);
}

// The run past the service: the service removal is a recording fake, the
// Codex skill removal finds nothing of ours, and a registry saves accounts.
class UninstallHomePhaseTest : public UninstallRunTest {
 protected:
  UninstallHomePhaseTest()
      : service_(pb::busUninstallWithExistingCodexDrainMode,
                 [this](std::string_view home, bool removeShared) -> base::Result<std::string> {
                   removals_.push_back(std::string(home) + (removeShared ? " shared" : ""));
                   return std::string(R"({"installed":false})");
                 }),
        skills_(removeCodexAgentSkillsForUninstall,
                [](bool preserve, std::string_view reason, const std::vector<std::string>&) {
                  pb::uninstallAction a{.Name = "remove_codex_agent_skills", .Status = "skipped"};
                  a.Message = preserve ? "marker-owned shared skill preserved: " + std::string(reason)
                                       : std::string("no marker-owned Codex skill found");
                  return std::vector<pb::uninstallAction>{a};
                }) {}
  void SetUp() override {
    UninstallRunTest::SetUp();
    MkdirAll("ferlins");
    Put("ferlins/state.json", "{}");
  }
  json Out(const pb::uninstallResult& r) { return json::parse(pb::encodeUninstallResult(r)); }
  std::string RegistryText() { return base::ReadFile(P("user/.config/pellmor-io/config.toml")).value_or(""); }
  // Agent alpha of https://pellmor.example bound for library sync in its
  // default root.
  void BindAgentAlpha() {
    auto root = pellmorsync::DefaultAgentRoot("https://pellmor.example", "ag_alpha", host_);
    ASSERT_TRUE(root) << root.error().Message();
    ASSERT_FALSE(pellmorsync::SaveBindingRegistry(
        1,
        {pellmorsync::PrincipalBinding{.Version = 1, .PrincipalID = "ag_alpha", .Kind = "agent",
                                       .Origin = "https://pellmor.example", .Root = *root, .Profile = "alpha",
                                       .CredentialID = "cred_alpha", .CredentialKind = "agent_secret",
                                       .CredentialRef = "agents/alpha.json", .DaemonID = "dmn_1",
                                       .ConfigGeneration = 2, .Enabled = true}},
        host_));
  }

  std::vector<std::string> removals_;
  std::vector<std::string> retry_;
  std::string detached_;
  base::ScopedOverride<base::Result<std::string>(std::string_view, bool)> service_;
  base::ScopedOverride<std::vector<pb::uninstallAction>(bool, std::string_view, const std::vector<std::string>&)>
      skills_;
};

// The last account with --all-accounts: sealed, detached, removed, pruned;
// the shared surfaces go after the detach and before the detached home.
TEST_F(UninstallHomePhaseTest, TheLastAccountIsDetachedRemovedAndPruned) {
  Registry({{"alice", HomeDir()}});
  std::vector<std::string> order;
  base::ScopedOverride detach(pb::beforeUninstallHomeDetach, [&](const pb::Paths&) { order.push_back("detach"); });
  base::ScopedOverride gone(pb::beforeUninstallDetachedHomeRemoval, [&](const std::string&, const std::string& d) {
    order.push_back("remove " + d);
    EXPECT_TRUE(base::Lstat(d));
  });
  pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins"), "--all-accounts", "--skip-cli"});
  json out = Out(r);
  EXPECT_EQ(out["ok"], true) << out.dump(1);
  std::vector<std::string> names = ActionNames(out);
  EXPECT_EQ(names.front(), "drain_codex_listen");
  EXPECT_EQ(names.back(), "clear_codex_listen_drain");
  EXPECT_EQ(ActionOf(out, "clear_codex_listen_drain")["status"], "removed");
  EXPECT_EQ(ActionOf(out, "retain_codex_listen_drain")["status"], "ok");
  json home = ActionOf(out, "remove_pellmor_home");
  EXPECT_EQ(home["status"], "removed") << home.dump();
  EXPECT_EQ(home["path"], HomeDir());
  const std::string detached = home["detail"].value("detached_path", "");
  EXPECT_TRUE(pb::isDetachedUninstallHome(detached)) << detached;
  EXPECT_EQ(order, (std::vector<std::string>{"detach", "remove " + detached}));
  EXPECT_EQ(ActionOf(out, "remove_saved_account")["status"], "removed");
  EXPECT_EQ(ActionOf(out, "remove_saved_account")["detail"]["accounts"], json({"alice"}));
  EXPECT_EQ(ActionOf(out, "remove_ferlins_home")["status"], "removed");
  EXPECT_EQ(ActionOf(out, "uninstall_cli")["message"], "--skip-cli set");
  // The plugin removals sit between the prepare and the home.
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("remove_plugin_files"), at("remove_pellmor_home"));
  EXPECT_LT(at("uninstall_claude_plugins"), at("remove_pellmor_home"));
  EXPECT_FALSE(Exists("user/.pellmor-io"));
  EXPECT_FALSE(base::Lstat(detached));
  EXPECT_FALSE(Exists("ferlins"));
  EXPECT_EQ(RegistryText().find("alice"), std::string::npos);
  EXPECT_EQ(removals_, (std::vector<std::string>{HomeDir() + " shared"}));
  EXPECT_TRUE(ActionOf(out, "resume_codex_listen").is_null());
}

TEST_F(UninstallHomePhaseTest, SharedSurfacesAreKeptUnlessThisIsTheLastAccountAndAskedFor) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> accounts;
    std::vector<std::string> args;
    std::string plugins, ferlinsStatus, ferlinsMessage;
    bool surfaces;
  } cases[] = {
      {"another account, all accounts", {{"alice", HomeDir()}, {"bob", P("user/.pellmor-bob")}}, {"--all-accounts"},
       "shared machine-wide plugins preserved: shared with saved Pellmor account bob", "skipped",
       "shared with another saved Pellmor account", false},
      {"another account", {{"alice", HomeDir()}, {"bob", P("user/.pellmor-bob")}}, {},
       "shared machine-wide plugins preserved: shared with saved Pellmor account bob", "skipped",
       "shared Ferlins home retained because explicit --all-accounts intent was not provided", false},
      {"last account", {{"alice", HomeDir()}}, {},
       "shared machine-wide plugins preserved: explicit --all-accounts intent was not provided", "skipped",
       "shared Ferlins home retained; remove all shared surfaces explicitly with: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeHome());
    Registry(c.accounts);
    std::vector<std::string> args = {"--ferlins-home", P("ferlins")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pb::uninstallResult r = Perform(args);
    json out = Out(r);
    EXPECT_EQ(out["ok"], true) << out.dump(1);
    EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << out.dump(1);
    EXPECT_EQ(ActionOf(out, "remove_plugins")["message"], c.plugins);
    const std::string reason = c.plugins.substr(c.plugins.find(": ") + 2);
    EXPECT_EQ(ActionOf(out, "uninstall_cli")["message"], "shared machine-wide CLI preserved: " + reason);
    EXPECT_EQ(ActionOf(out, "remove_codex_agent_skills")["message"], "marker-owned shared skill preserved: " + reason);
    EXPECT_EQ(ActionOf(out, "remove_ferlins_home")["status"], c.ferlinsStatus);
    EXPECT_THAT(ActionOf(out, "remove_ferlins_home").value("message", ""), ::testing::StartsWith(c.ferlinsMessage));
    json surfaces = ActionOf(out, "remove_shared_surfaces");
    EXPECT_EQ(!surfaces.is_null(), c.surfaces);
    if (c.surfaces) {
      std::vector<std::string> command = {"pellmor", "uninstall", "--home", HomeDir(), "--ferlins-home", P("ferlins"),
                                          "--all-accounts", "--yes"};
      EXPECT_EQ(surfaces["args"], json(command));
      const std::string text =
          "Shared machine-wide surfaces were retained. Remove them explicitly with: " + RenderCommand(command);
      EXPECT_EQ(surfaces["message"], text);
      EXPECT_EQ(out["message"], text);
    }
    EXPECT_TRUE(ActionOf(out, "remove_plugin_files").is_null());
    EXPECT_TRUE(Exists("ferlins/state.json"));
    EXPECT_FALSE(Exists("user/.pellmor-io"));
    EXPECT_EQ(RegistryText().find("alice"), std::string::npos);
  }
}

// Branches that keep the home, and the failures of the transaction. A home
// kept by an option the user gave (--skip-docker) is a success; any other
// kept home is not.
TEST_F(UninstallHomePhaseTest, TheHomeIsKeptWhenItCannotGoSafely) {
  std::function<void(const pb::Paths&)> beforeSeal = [](const pb::Paths&) {};
  std::function<void(const pb::Paths&)> beforeDetach = [](const pb::Paths&) {};
  base::ScopedOverride sealHook(pb::beforeUninstallTeardownSeal, [&](const pb::Paths& p) { beforeSeal(p); });
  base::ScopedOverride detachHook(pb::beforeUninstallHomeDetach, [&](const pb::Paths& p) { beforeDetach(p); });
  const std::string changed = "Pellmor home was retained because daemon pairing state changed during uninstall";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> expect;  // action, status
    std::string homeMessage;
    bool ok;
    std::string homeError = "";
  } cases[] = {
      {"unconfirmed revocation",
       [&] {
         pb::DaemonAuth auth{.DaemonID = "dmn_1", .Token = "pmdt_gone_0123456789", .BaseURL = "http://127.0.0.1:1",
                             .Label = "test"};
         ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(host_, auth));
       },
       {},
       {{"unpair_daemon", "warning"}, {"remove_pellmor_home", "skipped"}, {"remove_ferlins_home", "skipped"},
        {"remove_saved_account", "skipped"}, {"remove_plugins", "skipped"}, {"uninstall_cli", "skipped"}},
       "retained because one or more daemon revocations were not confirmed", false},
      {"a pairing written before the seal",
       [&] {
         beforeSeal = [](const pb::Paths& paths) {
           pb::DaemonAuth auth{.DaemonID = "dmn_late", .Token = "pmdt_late_0123456789",
                               .BaseURL = "https://pellmor.example", .Label = "test"};
           ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(paths, auth));
         };
       },
       {},
       {{"seal_daemon_auth_teardown", "warning"}, {"remove_pellmor_home", "skipped"}, {"remove_ferlins_home", "skipped"},
        {"remove_saved_account", "skipped"}, {"uninstall_cli", "skipped"}},
       changed, false},
      {"--skip-docker with agent bindings",
       [&] { BindAgentAlpha(); },
       {"--skip-docker"},
       {{"remove_pellmor_home", "skipped"}, {"remove_ferlins_home", "skipped"}, {"remove_saved_account", "skipped"}},
       "retained because --skip-docker preserved registered-agent runtime volume ownership ledgers", true},
      {"a failing detach",
       [&] {
         // The seal is gone before the move: its refresh fails.
         beforeDetach = [](const pb::Paths& paths) {
           ASSERT_FALSE(base::Remove(paths.Bus + "/daemon-auth.teardown-seal"));
         };
       },
       {},
       {{"remove_pellmor_home", "error"}, {"remove_ferlins_home", "skipped"}, {"remove_saved_account", "skipped"}},
       "", false},
      // bob signed in and out while the run went on: his home is in this
      // one, saved by no account, and the registry transaction refuses.
      {"an account home signed out into it during the run",
       [&] {
         beforeSeal = [](const pb::Paths& paths) {
           ASSERT_FALSE(base::MkdirAll(paths.Home + "/principals/bob-0123456789ab/bus", 0700));
         };
       },
       {},
       {{"remove_pellmor_home", "error"}, {"remove_ferlins_home", "skipped"}, {"remove_saved_account", "skipped"},
        {"remove_plugins", "skipped"}, {"uninstall_cli", "skipped"}},
       "", false, "contains the account home " + HomeDir() + "/principals/bob-0123456789ab, which no saved account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeHome());
    Registry({{"alice", HomeDir()}});
    c.setup();
    std::vector<std::string> args = {"--ferlins-home", P("ferlins")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pb::uninstallResult r = Perform(args);
    beforeSeal = [](const pb::Paths&) {};
    beforeDetach = [](const pb::Paths&) {};
    json out = Out(r);
    EXPECT_EQ(out["ok"], c.ok) << out.dump(1);
    EXPECT_EQ(out.value("message", "").starts_with("Kept the Pellmor home "), !c.ok) << out.dump(1);
    for (const auto& [name, status] : c.expect) EXPECT_EQ(ActionOf(out, name)["status"], status) << name;
    if (!c.homeMessage.empty()) {
      EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["message"], c.homeMessage);
    }
    EXPECT_THAT(ActionOf(out, "remove_pellmor_home").value("error", ""), HasSubstr(c.homeError));
    EXPECT_TRUE(Exists("user/.pellmor-io/bus"));
    EXPECT_TRUE(Exists("ferlins/state.json"));
    EXPECT_FALSE(Exists("user/.pellmor-io/bus/daemon-auth.teardown-seal"));
    EXPECT_NE(RegistryText().find("alice"), std::string::npos);
    // The kept home's drain is reopened by its owner at the end.
    EXPECT_EQ(ActionOf(out, "clear_codex_listen_drain")["status"], "ok") << out.dump(1);
    (void)base::RemoveAll(host_.Bus + "/daemon-auth.json");
    (void)base::RemoveAll(host_.Home + "/sync");
    (void)base::RemoveAll(host_.Home + "/principals");
  }
}

// The Docker runtime of this origin: its empty store is sealed, cleared and
// proven before its container and volumes go; a volume that stays gets its
// pairing writes back and keeps the runtime markers.
TEST_F(UninstallHomePhaseTest, DockerArtifactsGoOnlyAfterTheirStoreIsSealed) {
  pb::testing::FakeDocker docker(P("docker"));
  docker.SetTeardownProgram(PELLMOR_BINARY);
  base::ScopedOverride look(pb::uninstallLookPath, [&](std::string_view name) -> base::Result<std::string> {
    if (name == "docker") return docker.Program();
    return std::unexpected(base::Errorf("exec: %q: executable file not found in $PATH", name));
  });
  const std::string state = "pellmor-agent-state-pellmor-example";
  for (bool volumeRemovalFails : {false, true}) {
    SCOPED_TRACE(volumeRemovalFails ? "the volume stays" : "everything goes");
    ASSERT_NO_FATAL_FAILURE(MakeHome());
    Registry({{"alice", HomeDir()}});
    docker.AddImage("img:own", {});
    docker.AddContainer("pellmor-agent-pellmor-example", std::nullopt, false);
    docker.Edit([](json& st) { st["containers"]["pellmor-agent-pellmor-example"]["image"] = "img:own"; });
    docker.AddContainer("pellmor-agent-other", std::nullopt, false);
    const std::string volume = docker.VolumeDir(state);
    ASSERT_FALSE(base::MkdirAll(volume + "/agents/a", 0700));
    if (volumeRemovalFails) docker.AddFault("volume rm " + state, 1, "Error response from daemon: volume is in use");
    docker.ClearLog();

    pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins"), "--skip-cli"});
    json out = Out(r);
    EXPECT_EQ(out["ok"], true) << out.dump(1);
    EXPECT_EQ(ActionOf(out, "unpair_docker_daemon")["message"], "no daemon pairing in the Docker state volume");
    EXPECT_EQ(ActionOf(out, "remove_docker_containers")["status"], "removed") << out.dump(1);
    EXPECT_TRUE(ActionOf(out, "seal_docker_daemon_auth_teardown").is_null()) << out.dump(1);
    EXPECT_TRUE(ActionOf(out, "verify_docker_daemon_auth_teardown").is_null());
    EXPECT_FALSE(base::Lstat(volume + "/agents"));
    std::vector<std::string> steps;
    for (const auto& c : docker.Calls()) {
      const std::string line = c.Joined();
      EXPECT_EQ(line.find("rm -f pellmor-agent-other"), std::string::npos) << line;
      // One step per operation, however many images it tried.
      for (const char* op : {"seal", "verify", "unseal"}) {
        if (line.find(std::string("__daemon-auth-teardown ") + op + " ") != std::string::npos &&
            (steps.empty() || steps.back() != op)) {
          steps.push_back(op);
        }
      }
      if (line.find("-c rm -rf /state/bus/daemon-auth.json /state/bus/enroll-journal.json /state/agents "
                    "/state/ferlins") != std::string::npos) {
        steps.push_back("clear");
      }
      if (line.rfind("volume rm", 0) == 0) steps.push_back("volume rm");
    }
    if (!volumeRemovalFails) {
      EXPECT_EQ(steps, (std::vector<std::string>{"seal", "clear", "verify", "volume rm"}));
      EXPECT_EQ(ActionOf(out, "remove_docker_volumes")["status"], "removed");
      EXPECT_FALSE(docker.HasVolume(state));
      EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed");
    } else {
      EXPECT_EQ(steps, (std::vector<std::string>{"seal", "clear", "verify", "volume rm", "unseal"}));
      EXPECT_EQ(ActionOf(out, "remove_docker_volumes")["status"], "warning");
      EXPECT_TRUE(ActionOf(out, "unseal_docker_daemon_auth").is_null()) << out.dump(1);
      EXPECT_FALSE(base::Lstat(volume + "/bus/daemon-auth.teardown-seal"));
      EXPECT_EQ(ActionOf(out, "remove_docker_runtime_markers")["message"],
                "Docker artifacts were not fully removed; Docker runtime markers left in place for retry");
    }
    EXPECT_TRUE(docker.HasContainer("pellmor-agent-other"));
    docker.Edit([](json& st) { st["faults"] = json::array(); });
  }
}

// Failures that stop the run: what each records, that the home stays, and
// whether admission was reopened (only before the service was removed).
TEST_F(UninstallHomePhaseTest, StopsKeepTheHomeAndReopenAdmissionOnlyBeforeTheService) {
  using beginFunc = base::Result<CodexListenDrainLease>(const base::Context&, const pb::Paths&);
  std::function<void()> lockHook = [] {};
  base::ScopedOverride between(beforeUninstallLifecycleLock, [&](const pb::Paths&) { lockHook(); });
  // Only the row with an agent binding reaches a runtime stop.
  base::ScopedOverride stop(pellmorsync::stopPrincipalRuntimeWithOptions,
                            [](const base::Context&, bool, bool, const pb::Paths&, const pellmorsync::PrincipalBinding&) {
                              return base::Error::New("principal runtime controller is unavailable");
                            });
  auto lifecycleDir = [&] {
    auto dirs = pb::agentEnrollmentLifecycleStateDirs(host_);
    EXPECT_TRUE(dirs && !dirs->empty());
    return dirs && !dirs->empty() ? dirs->front() : std::string();
  };
  auto archiveDir = [&] {
    auto root = pellmorsync::UninstallRecoveryArchiveRoot(host_.Home);
    EXPECT_TRUE(root) << root.error().Message();
    return root ? base::filepath::Dir(base::filepath::Dir(*root)) : std::string();
  };
  std::function<void()> undo = [] {};
  // The epoch's publication fails once the lock is held.
  bool epochWriteFails = false;
  base::ScopedOverride epochWrite(pb::RenameFile, [&](const std::string& from, const std::string& to) {
    if (epochWriteFails && base::filepath::Base(to) == pb::kLifecycleEpochFileName) {
      return base::Error::New("rename " + to + ": input/output error");
    }
    return base::Rename(from, to);
  });
  struct Case {
    std::string name;
    std::function<void()> setup = [] {};
    std::string action, status = "error", error;
    std::string resumed;  // the resume_codex_listen status, empty for none
    bool homePhase = false;  // the run reached the home phase and kept the home
    std::function<beginFunc> begin = {};
    std::function<base::Error(const pb::Paths&)> after = {};
    std::function<void(pb::uninstallResult&)> edit = {};
    std::function<void()> check = [] {};  // what else the row leaves
  } cases[] = {
      {.name = "layout", .action = "resolve_paths",
       .edit =
           [&](pb::uninstallResult&) {
             // The registry breaks after the plan read it.
             const std::string saved = RegistryText();
             Put("user/.config/pellmor-io/config.toml", "schema_version = [\n");
             undo = [this, saved] { Put("user/.config/pellmor-io/config.toml", saved); };
           }},
      {.name = "drain", .action = "drain_codex_listen", .error = "drain refused",
       .begin = [](const base::Context&, const pb::Paths&) -> base::Result<CodexListenDrainLease> {
         return std::unexpected(base::Error::New("drain refused"));
       }},
      {.name = "pairing file not trusted",
       .setup = [&] { ASSERT_EQ(::symlink("/nonexistent", (host_.Bus + "/daemon-auth.json").c_str()), 0); },
       .action = "unpair_daemon", .error = "inspect pairing state before uninstall: ", .resumed = "ok"},
      {.name = "lifecycle epoch unreadable",
       .setup =
           [&] {
             const std::string epoch = base::filepath::Join(lifecycleDir(), "epoch");
             std::ofstream(epoch) << "not a number\n";
             undo = [epoch] { (void)base::RemoveAll(epoch); };
           },
       .action = "unpair_daemon", .error = "read pairing lifecycle epoch: ", .resumed = "ok"},
      {.name = "lifecycle lock not openable",
       .setup =
           [&] {
             const std::string lock = base::filepath::Join(lifecycleDir(), "agent-enrollment.lifecycle.lock");
             (void)base::RemoveAll(lock);
             ASSERT_FALSE(base::MkdirAll(lock, 0700));
             undo = [lock] { (void)base::RemoveAll(lock); };
           },
       .action = "unpair_daemon", .error = "could not quiesce pairing and enrollment before uninstall: ",
       .resumed = "ok"},
      // Everything agreed under the lock; only the advance fails. The epoch
      // keeps its value, no half-written file is left beside it, and the
      // lock is free again.
      {.name = "lifecycle epoch not advanced",
       .setup =
           [&] {
             const std::string epoch = base::filepath::Join(lifecycleDir(), "epoch");
             std::ofstream(epoch) << "7\n";
             epochWriteFails = true;
             undo = [&epochWriteFails, epoch] {
               epochWriteFails = false;
               (void)base::RemoveAll(epoch);
             };
           },
       .action = "unpair_daemon", .error = "advance pairing lifecycle epoch: rename ", .resumed = "ok",
       .check =
           [&] {
             EXPECT_EQ(pb::readAgentEnrollmentLifecycleEpoch(host_).value_or(0), 7u);
             auto entries = base::ReadDir(lifecycleDir());
             ASSERT_TRUE(entries);
             std::vector<std::string> names;
             for (const auto& e : *entries) names.push_back(e.name);
             EXPECT_THAT(names, ::testing::UnorderedElementsAre("agent-enrollment.lifecycle.lock", "epoch"));
             auto free = pb::detail::acquireLifecycleLock(host_, false);
             EXPECT_TRUE(free) << free.error().Message();
           }},
      {.name = "bindings unreadable",
       .setup =
           [&] {
             // Broken after the command's own checks read them.
             lockHook = [&] {
               MkdirAll("user/.pellmor-io/sync");
               Put("user/.pellmor-io/sync/bindings.json", "{not json");
             };
           },
       .action = "purge_agent_sync_roots", .error = "read principal sync bindings before uninstall: ",
       .resumed = "ok"},
      {.name = "recovery archive not a directory",
       .setup =
           [&] {
             const std::string dir = archiveDir();
             (void)base::RemoveAll(dir);
             ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(dir), 0700));
             std::ofstream(dir) << "in the way";
             undo = [dir] { (void)base::RemoveAll(dir); };
           },
       .action = "retain_recovery_stores", .resumed = "ok"},
      {.name = "agent runtime not retired",
       .setup =
           [&] { BindAgentAlpha(); },
       .action = "retire_agent_runtime_artifacts", .error = "alpha (", .resumed = "ok"},
      // Someone else reopened it: the run must not reopen another generation.
      {.name = "drain reopened before it was made durable",
       .action = "retain_codex_listen_drain", .error = "native Codex lifecycle drain changed before repair fencing",
       .resumed = "error",
       .begin = [](const base::Context& ctx, const pb::Paths& paths) -> base::Result<CodexListenDrainLease> {
         auto lease = beginCodexListenLifecycleDrain(ctx, paths);
         if (lease) {
           EXPECT_FALSE(endCodexListenLifecycleDrain(ctx, lease->Generation, paths));
         }
         return lease;
       }},
      {.name = "after the service", .action = "after_daemon_removal", .error = "hook refused",
       .after = [](const pb::Paths&) { return base::Error::New("hook refused"); }},
      {.name = "drain of the kept home no longer ours",
       .setup =
           [&] {
             pb::DaemonAuth auth{.DaemonID = "dmn_1", .Token = "pmdt_gone_0123456789",
                                 .BaseURL = "http://127.0.0.1:1", .Label = "test"};
             ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(host_, auth));
           },
       .action = "clear_codex_listen_drain", .status = "warning",
       .error = "owned native Codex drain changed before successful uninstall cleanup", .homePhase = true,
       .after =
           [&](const pb::Paths& paths) {
             auto cancelled = pb::CancelOwnedCodexListenDrainAtPath(base::Background(), generation_, base::Getpid(),
                                                                    std::chrono::system_clock::now(), paths);
             EXPECT_TRUE(cancelled && *cancelled);
             return base::Error();
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeHome());
    Registry({{"alice", HomeDir()}});
    c.setup();
    std::optional<base::ScopedOverride<beginFunc>> begin;
    if (c.begin) begin.emplace(beginCodexListenLifecycleDrainFunc, c.begin);
    std::optional<base::ScopedOverride<base::Error(const pb::Paths&)>> after;
    if (c.after) after.emplace(pb::afterUninstallDaemonRemoval, c.after);
    pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins")}, c.edit);
    c.check();
    undo();
    undo = [] {};
    json out = Out(r);
    // Every row keeps the home (the last for an unconfirmed revocation, with
    // only a warning of its own), so none is a success.
    EXPECT_EQ(out["ok"], false) << out.dump(1);
    json failed = ActionOf(out, c.action);
    EXPECT_EQ(failed["status"], c.status) << out.dump(1);
    EXPECT_THAT(failed.is_object() ? failed.value("error", "") : "", ::testing::StartsWith(c.error));
    json resumed = ActionOf(out, "resume_codex_listen");
    EXPECT_EQ(resumed.is_object() ? resumed.value("status", "") : "", c.resumed) << out.dump(1);
    EXPECT_EQ(ActionOf(out, "remove_pellmor_home").is_null(), !c.homePhase);
    EXPECT_TRUE(Exists("user/.pellmor-io/bus"));
    EXPECT_TRUE(Exists("ferlins/state.json"));
    EXPECT_NE(RegistryText().find("alice"), std::string::npos);
    (void)base::RemoveAll(host_.Bus + "/daemon-auth.json");
    (void)base::RemoveAll(host_.Home + "/sync");
    lockHook = [] {};
  }
}

// A drain an earlier repair retained is taken over as it is: not retained
// again, and never reopened by an early stop. A drain without a generation
// has nothing to retain or to close.
TEST_F(UninstallHomePhaseTest, RetainedAndEmptyDrainsAreLeftToTheirOwners) {
  base::ScopedOverride takeOver(
      beginCodexListenLifecycleDrainFunc,
      [this](const base::Context& ctx, const pb::Paths& paths) -> base::Result<CodexListenDrainLease> {
        BASE_ASSIGN_OR_RETURN(CodexListenDrainLease lease, beginCodexListenLifecycleDrain(ctx, paths));
        if (base::Error err = pb::retainCodexListenLifecycleDrainForRepair(ctx, lease.Generation, paths)) {
          return std::unexpected(err);
        }
        lease.RetainedForRepair = true;
        generation_ = lease.Generation;
        return lease;
      });
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "stopped at the pairing" : "stopped after the service");
    ASSERT_NO_FATAL_FAILURE(MakeHome());
    Registry({{"alice", HomeDir()}});
    if (early) {
      ASSERT_EQ(::symlink("/nonexistent", (host_.Bus + "/daemon-auth.json").c_str()), 0);
    }
    base::ScopedOverride after(pb::afterUninstallDaemonRemoval,
                               [](const pb::Paths&) { return base::Error::New("hook refused"); });
    calls_.clear();
    json out = Out(Perform({"--ferlins-home", P("ferlins")}));
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(ActionOf(out, early ? "unpair_daemon" : "after_daemon_removal")["status"], "error") << out.dump(1);
    EXPECT_TRUE(ActionOf(out, "resume_codex_listen").is_null()) << out.dump(1);
    EXPECT_EQ(calls_, std::vector<std::string>{}) << "the retained drain was reopened";
    if (!early) {
      EXPECT_EQ(ActionOf(out, "retain_codex_listen_drain")["status"], "ok") << out.dump(1);
    }
    EXPECT_TRUE(Exists("user/.pellmor-io/bus"));
    (void)base::RemoveAll(host_.Bus + "/daemon-auth.json");
    // The next round starts without the drain this one left closed.
    for (const char* suffix : {"", "-wal", "-shm"}) (void)base::RemoveAll(host_.History + suffix);
  }

  base::ScopedOverride empty(beginCodexListenLifecycleDrainFunc,
                             [](const base::Context&, const pb::Paths&) -> base::Result<CodexListenDrainLease> {
                               return CodexListenDrainLease{};
                             });
  // Without a generation the service goes the plain way.
  base::ScopedOverride plain(pb::uninstallBusPreservingShared, [this](std::string_view home) -> base::Result<std::string> {
    removals_.push_back(std::string(home) + " plain");
    return std::string(R"({"installed":false})");
  });
  ASSERT_NO_FATAL_FAILURE(MakeHome());
  Registry({{"alice", HomeDir()}});
  removals_.clear();
  json out = Out(Perform({"--ferlins-home", P("ferlins")}));
  EXPECT_EQ(out["ok"], true) << out.dump(1);
  EXPECT_EQ(ActionOf(out, "retain_codex_listen_drain")["status"], "ok");
  EXPECT_EQ(removals_, std::vector<std::string>{HomeDir() + " plain"});
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << out.dump(1);
  EXPECT_TRUE(ActionOf(out, "clear_codex_listen_drain").is_null()) << out.dump(1);
  EXPECT_TRUE(ActionOf(out, "resume_codex_listen").is_null());
}

// A Docker runtime marker inside the home keeps the home around it; the
// Ferlins home outside goes.
TEST_F(UninstallHomePhaseTest, AMarkerInTheHomeKeepsItButNotTheFerlinsHome) {
  Registry({{"alice", HomeDir()}});
  Put("user/.pellmor-io/bus/docker-agent.json", "{}");
  json out = Out(Perform({"--skip-docker", "--ferlins-home", P("ferlins")}));
  EXPECT_EQ(out["ok"], true) << out.dump(1);
  json home = ActionOf(out, "remove_pellmor_home");
  EXPECT_EQ(home["status"], "skipped") << out.dump(1);
  EXPECT_EQ(home["detail"]["marker_path"], HomeDir() + "/bus/docker-agent.json");
  EXPECT_EQ(ActionOf(out, "remove_ferlins_home")["status"], "removed") << out.dump(1);
  EXPECT_EQ(ActionOf(out, "remove_saved_account")["message"], "Pellmor home was preserved for Docker runtime state");
  EXPECT_TRUE(Exists("user/.pellmor-io/bus/docker-agent.json"));
  EXPECT_FALSE(Exists("ferlins"));
  EXPECT_NE(RegistryText().find("alice"), std::string::npos);
  EXPECT_EQ(ActionOf(out, "clear_codex_listen_drain")["status"], "ok") << out.dump(1);
}

// A failing Codex plugin step keeps the sealed detached home with its retry
// command; running that command within the seal's life finishes the job.
TEST_F(UninstallHomePhaseTest, AKeptDetachedHomeIsFinishedByItsRetryCommand) {
  std::string sealSeen;
  base::ScopedOverride detachHook(pb::beforeUninstallHomeDetach, [&](const pb::Paths& paths) {
    sealSeen = base::ReadFile(paths.Bus + "/daemon-auth.teardown-seal").value_or("");
  });
  // Within the seal's life the retry takes it over; after it, a new seal
  // replaces it.
  for (bool lapsed : {false, true}) {
    SCOPED_TRACE(lapsed ? "lapsed seal" : "fresh seal");
    ASSERT_NO_FATAL_FAILURE(MakeHome());
    MkdirAll("ferlins");
    Registry({{"alice", HomeDir()}});
    {
      base::ScopedOverride failing(removeCodexAgentSkillsForUninstall,
                                   [](bool, std::string_view, const std::vector<std::string>&) {
                                     return std::vector<pb::uninstallAction>{
                                         {.Name = "remove_codex_agent_skills", .Status = "warning"}};
                                   });
      pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins"), "--all-accounts"});
      json out = Out(r);
      EXPECT_EQ(out["ok"], false) << out.dump(1);
      json home = ActionOf(out, "remove_pellmor_home");
      ASSERT_EQ(home["status"], "skipped") << out.dump(1);
      EXPECT_EQ(ActionOf(out, "uninstall_cli")["message"],
                "Pellmor CLI preserved because Codex artifact removal could not be completed safely");
      retry_ = home["detail"]["retry_command"].get<std::vector<std::string>>();
      detached_ = home["detail"].value("detached_path", "");
      // The answer says what stayed and gives the same command.
      EXPECT_THAT(out.value("message", ""), HasSubstr("Kept the Pellmor home " + detached_ + ": "));
      EXPECT_THAT(out.value("message", ""), HasSubstr("retry with: " + RenderCommand(retry_)));
      EXPECT_EQ(ActionOf(out, "remove_saved_account")["message"],
                "exact saved account registration removed during atomic home detach; detached sealed tombstone "
                "remains for manual cleanup");
      EXPECT_FALSE(Exists("user/.pellmor-io"));
    }
    const std::string sealPath = detached_ + "/bus/daemon-auth.teardown-seal";
    const std::string firstSeal = base::ReadFile(sealPath).value_or("");
    ASSERT_FALSE(firstSeal.empty());
    if (lapsed) {
      const struct timespec old[2] = {{.tv_sec = ::time(nullptr) - 301, .tv_nsec = 0},
                                      {.tv_sec = ::time(nullptr) - 301, .tv_nsec = 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, sealPath.c_str(), old, 0), 0);
    }
    ASSERT_GE(retry_.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(retry_.begin(), retry_.begin() + 5),
              (std::vector<std::string>{"pellmor", "uninstall", "--home", detached_, "--resume-detached"}));
    // The CLI stays out of this test: its removal would run npm.
    std::vector<std::string> args(retry_.begin() + 2, retry_.end());
    args.push_back("--skip-cli");
    pb::uninstallResult again = Perform(args);
    json out = Out(again);
    EXPECT_EQ(out["ok"], true) << out.dump(1);
    EXPECT_TRUE(ActionOf(out, "seal_daemon_auth_teardown").is_null()) << out.dump(1);
    EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << out.dump(1);
    EXPECT_EQ(ActionOf(out, "remove_saved_account")["status"], "skipped");
    EXPECT_EQ(sealSeen == firstSeal, !lapsed);
    EXPECT_FALSE(base::Lstat(detached_));
    EXPECT_FALSE(Exists("ferlins"));
  }
}

// A paired home (two origins) with a live tmux session on a private
// server, a recovery in its library sync store and an open drain, through
// the command itself: every step in its order, from the drain to its close.
TEST_F(UninstallHomePhaseTest, APairedHomeWithSessionsAndSyncIsTornDownInOrder) {
  pb::testing::PrivateTmuxSession tmux("pellmor-uninst-", P("user"));
  if (tmux.Program().empty()) GTEST_SKIP() << tmux.Why();
  const std::string live = tmux.Name();
  ASSERT_TRUE(tmux.Start(host_.Home));
  pb::SessionRecord session = pb::testing::ValidSessionRecord(host_, "sess_aaaaaaaaaaaaaaaaaaaa");
  session.Host = "tmux";
  session.SessionName = live;
  pb::testing::WriteSession(host_, session);

  // One account, paired with two origins.
  std::vector<std::unique_ptr<pb::testing::FakeService>> services;
  std::vector<pb::testing::FakeDaemon> daemons;
  std::string account;
  for (int i = 0; i < 2; ++i) {
    auto svc = pb::testing::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Message();
    pb::testing::FakeAccount alice = (*svc)->Pairing().AddAccount("alice");
    if (account.empty()) account = alice.AccountID;
    daemons.push_back((*svc)->Pairing().AddDaemon(alice.AccountID, "laptop"));
    pb::DaemonAuth auth{.DaemonID = daemons.back().DaemonID, .Token = daemons.back().Token,
                        .BaseURL = (*svc)->BaseURL(), .AccountID = account, .OwnerHandle = "alice",
                        .Label = "laptop", .PairedAt = "2026-01-01T00:00:00Z"};
    ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(host_, auth).value_or(false));
    services.push_back(std::move(*svc));
  }

  MkdirAll("docs");
  ASSERT_FALSE(pellmorsync::detail::writeConfig(
      host_, pellmorsync::Config{.Version = 1, .BaseURL = services[0]->BaseURL(), .Root = P("docs"),
                                 .Scope = "library-sync:read:team-wiki", .HumanID = account,
                                 .ConfigGeneration = 1}));
  {
    auto st = pellmorsync::detail::openSyncState(base::Background(), host_);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_FALSE(pellmorsync::detail::preserveRecovery(base::Background(), **st, "vi_plan", "plan", P("docs/Plan.md"),
                                                       pellmorsync::detail::kReasonLocalDirtyBeforeOverwrite,
                                                       "edited before uninstall\n", host_));
    ASSERT_FALSE((*st)->Close());
  }
  Registry({{"alice", HomeDir()}});

  base::Error err;
  std::string printed;
  {
    pb::testing::StdoutCapture cap(P("stdout.txt"));
    err = RunUninstall({"--yes", "--ferlins-home", P("ferlins")});
    printed = cap.Finish();
  }
  EXPECT_FALSE(err) << err.Message();  // exit code 0
  json out = json::parse(printed, nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << printed;
  EXPECT_EQ(out["ok"], true) << out.dump(1);
  EXPECT_EQ(out["confirmed"], true);
  EXPECT_EQ(ActionNames(out),
            (std::vector<std::string>{
                "drain_codex_listen", "stop_managed_sessions", "unpair_daemon", "retain_recovery_stores",
                "purge_sync_root", "purge_agent_sync_roots", "retire_agent_runtime_artifacts",
                "retain_codex_listen_drain", "uninstall_daemon", "reclaim_daemon_socket",
                "stop_transient_runtimes", "remove_codex_generation_snapshots", "remove_docker_containers", "remove_docker_runtime_markers",
                "remove_plugins",
                "remove_codex_agent_skills", "uninstall_codex_plugin", "uninstall_cli", "remove_shared_surfaces",
                "remove_pellmor_home", "remove_saved_account", "remove_ferlins_home", "retain_lifecycle_state",
                "retain_shared_locks", "clear_codex_listen_drain"}))
      << out.dump(1);
  EXPECT_EQ(ActionOf(out, "drain_codex_listen")["status"], "ok");
  EXPECT_EQ(ActionOf(out, "clear_codex_listen_drain")["status"], "removed");
  EXPECT_TRUE(ActionOf(out, "resume_codex_listen").is_null());

  // The sessions.
  EXPECT_EQ(ActionOf(out, "stop_managed_sessions")["detail"]["killed_tmux"], 1) << out.dump(1);
  EXPECT_FALSE(tmux.Run({"has-session", "-t", live}));
  // Each origin saw its daemon revoke itself with its own token.
  EXPECT_EQ(ActionOf(out, "unpair_daemon")["status"], "removed");
  for (size_t i = 0; i < services.size(); ++i) {
    auto d = services[i]->Pairing().Daemon(daemons[i].DaemonID);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->State, pb::testing::FakeDaemonState::kRevoked) << i;
    int revokes = 0;
    for (const auto& req : services[i]->Requests()) {
      if (req.Method == "POST" && req.Path == "/daemon/self-revoke") {
        ++revokes;
        EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer " + daemons[i].Token);
      }
    }
    EXPECT_EQ(revokes, 1) << i;
  }
  EXPECT_EQ(printed.find(daemons[0].Token), std::string::npos);
  // The recovery lies in the archive outside the removed home.
  json retained = ActionOf(out, "retain_recovery_stores");
  EXPECT_EQ(retained["status"], "retained");
  ASSERT_EQ(retained["paths"].size(), 1u) << retained.dump();
  EXPECT_EQ(out["retained_recoveries"], retained["paths"]);
  const std::string archive = retained["paths"][0].get<std::string>();
  std::vector<std::string> archived;
  for (const auto& e : base::ReadDir(archive).value_or(std::vector<base::DirEntry>{})) {
    if (e.name.ends_with(".local.md")) archived.push_back(base::ReadFile(archive + "/" + e.name).value_or(""));
  }
  EXPECT_EQ(archived, std::vector<std::string>{"edited before uninstall\n"});
  // The home went by its detached name, the registry lost its account, the
  // library root stays.
  json home = ActionOf(out, "remove_pellmor_home");
  EXPECT_EQ(home["status"], "removed");
  EXPECT_EQ(home["path"], HomeDir());
  const std::string detached = home["detail"].value("detached_path", "");
  EXPECT_TRUE(pb::isDetachedUninstallHome(detached)) << detached;
  EXPECT_FALSE(base::Lstat(detached));
  EXPECT_FALSE(Exists("user/.pellmor-io"));
  EXPECT_EQ(ActionOf(out, "remove_saved_account")["status"], "removed");
  EXPECT_EQ(ActionOf(out, "remove_saved_account")["detail"]["accounts"], json({"alice"}));
  EXPECT_EQ(RegistryText().find("alice"), std::string::npos);
  EXPECT_TRUE(Exists("docs"));
  EXPECT_TRUE(Exists("ferlins/state.json"));
}

// The last account with --all-accounts: the Codex plugin goes through the
// Codex home's own executable and the CLI through npm, inside the registry
// transaction, and the Codex-home inventory with them. A Codex that refuses
// keeps the CLI, the inventory and the detached home for the retry.
TEST_F(UninstallHomePhaseTest, AllAccountsRemovesTheCLIAndTheCodexInventoryOnlyAfterCodexIsClean) {
  pb::testing::FakeNpm npm;
  ASSERT_EQ(npm.Install(P("user")), "");
  std::string why;
  const std::string path = npm.PathWithFakeFirst("/usr/bin:/bin", &why);
  ASSERT_FALSE(path.empty()) << why;
  SetEnv("PATH", path);
  // Only npm is reachable by name.
  base::ScopedOverride look(pb::uninstallLookPath, [](std::string_view name) -> base::Result<std::string> {
    if (name == "npm") return base::LookPath(name);
    return std::unexpected(base::Errorf("exec: %q: executable file not found in $PATH", name));
  });
  SetEnv("CODEX_HOME", P("user/.codex"));
  auto codex = pb::testing::InstallFakeCodex(P("user/.codex"), "1.0.0");
  ASSERT_TRUE(codex) << codex.error().Message();
  const std::string inventory = P("user/.config/pellmor-io/codex-homes.json");
  const std::string package = npm.StateDir() + "/global/lib/node_modules/@pellmor-io/cli";

  for (bool codexRefuses : {false, true}) {
    SCOPED_TRACE(codexRefuses ? "Codex refuses" : "Codex removes its plugin");
    ASSERT_NO_FATAL_FAILURE(MakeHome());
    MkdirAll("ferlins");
    Registry({{"alice", HomeDir()}});
    ASSERT_FALSE(base::MkdirAll(package, 0755));
    ASSERT_FALSE(pb::WritePrivateFileAtomic(package + "/package.json", R"({"name":"@pellmor-io/cli"})", 0644));
    ASSERT_FALSE(pb::WithCodexHomeInstall({P("user/.codex")}, [] { return base::Error(); }));
    ASSERT_TRUE(base::Lstat(inventory));
    npm.Clear("log");
    if (codexRefuses) Put("user/.codex/.fake-codex/plugin-remove.exit", "4\nplugin is busy\n");

    json out = Out(Perform({"--ferlins-home", P("ferlins"), "--all-accounts"}));
    std::vector<std::string> names = ActionNames(out);
    auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    json plugin = ActionOf(out, "uninstall_codex_plugin");
    EXPECT_EQ(plugin["path"], P("user/.codex")) << out.dump(1);
    EXPECT_THAT(pb::testing::FakeCodexExecLog(P("user/.codex")), HasSubstr("pellmor-codex@pellmor-io"));
    json cli = ActionOf(out, "uninstall_cli");
    json home = ActionOf(out, "remove_pellmor_home");
    EXPECT_FALSE(Exists("user/.pellmor-io"));
    EXPECT_EQ(RegistryText().find("alice"), std::string::npos);
    if (!codexRefuses) {
      EXPECT_EQ(out["ok"], true) << out.dump(1);
      EXPECT_EQ(plugin["status"], "removed");
      EXPECT_EQ(cli["status"], "removed") << cli.dump();
      EXPECT_EQ(cli["args"], json({npm.Npm(), "uninstall", "-g", "@pellmor-io/cli"}));
      std::vector<pb::testing::FakeNpmRun> runs = npm.Runs();
      ASSERT_EQ(runs.size(), 1u);
      ASSERT_GE(runs[0].argv.size(), 3u);
      EXPECT_EQ(std::vector<std::string>(runs[0].argv.end() - 3, runs[0].argv.end()),
                (std::vector<std::string>{"uninstall", "-g", "@pellmor-io/cli"}));
      EXPECT_FALSE(base::Lstat(package));
      EXPECT_FALSE(base::Lstat(inventory));
      // Codex first, then the CLI, both before the detached home goes.
      EXPECT_LT(at("uninstall_codex_plugin"), at("uninstall_cli"));
      EXPECT_LT(at("uninstall_cli"), at("remove_pellmor_home"));
      EXPECT_EQ(home["status"], "removed");
      EXPECT_FALSE(base::Lstat(home["detail"].value("detached_path", "")));
    } else {
      EXPECT_EQ(out["ok"], false) << out.dump(1);
      EXPECT_EQ(plugin["status"], "error");
      EXPECT_THAT(plugin.value("error", ""), HasSubstr("plugin is busy"));
      EXPECT_EQ(cli["status"], "skipped");
      EXPECT_EQ(cli["message"], "Pellmor CLI preserved because Codex artifact removal could not be completed safely");
      EXPECT_TRUE(npm.Runs().empty());
      EXPECT_TRUE(base::Lstat(package));
      auto kept = base::ReadFile(inventory);
      ASSERT_TRUE(kept) << kept.error().Message();
      EXPECT_THAT(*kept, HasSubstr(P("user/.codex")));
      EXPECT_EQ(home["status"], "skipped");
      const std::string detached = home["detail"].value("detached_path", "");
      EXPECT_TRUE(base::Lstat(detached + "/bus")) << detached;
      auto retry = home["detail"]["retry_command"].get<std::vector<std::string>>();
      ASSERT_GE(retry.size(), 5u);
      EXPECT_EQ(std::vector<std::string>(retry.begin(), retry.begin() + 5),
                (std::vector<std::string>{"pellmor", "uninstall", "--home", detached, "--resume-detached"}));
    }
    // The Ferlins home does not wait for Codex.
    EXPECT_EQ(ActionOf(out, "remove_ferlins_home")["status"], "removed");
    EXPECT_FALSE(Exists("ferlins"));
  }
}

}  // namespace
}  // namespace pellmor::cmd

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::FakeManagerAnswer;
using pellmorbus::testing::ProgramOutcome;

// Every path below root, without the manager relay's socket.
std::set<std::string> PathListing(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->path().filename() == ".fake-systemctl.sock") continue;
    out.insert(it->path().string());
  }
  return out;
}

// The path and paths of every action with the given status.
std::vector<std::string> ActionPathsWithStatus(const json& out, std::string_view status) {
  std::vector<std::string> paths;
  for (const auto& a : out.value("actions", json::array())) {
    if (a.value("status", "") != status) continue;
    if (a.contains("path")) paths.push_back(a["path"]);
    for (const auto& p : a.value("paths", json::array())) paths.push_back(p);
  }
  return paths;
}

// The real program (the copy whose systemctl is the fake user manager, so
// that no test can reach a real one), in a temporary HOME that also holds a
// user's own file, with XDG_CONFIG_HOME, XDG_CACHE_HOME and TMPDIR inside the
// test's folder. Docker is a program on PATH that cannot reach its engine.
class UninstallUserManagerProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  UninstallUserManagerProgramTest() : ProgramHomeTest(PELLMOR_SYSTEMCTL_FIXTURE_BINARY) {}
  void SetUp() override {
    ProgramHomeTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("user/.cache"));
    SetEnv("TMPDIR", P("tmp"));
    ASSERT_FALSE(base::MkdirAll(P("tmp"), 0700));
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    ASSERT_FALSE(base::MkdirAll(P("user/.config/systemd/user"), 0700));
    ASSERT_FALSE(base::MkdirAll(P("user/Documents/project"), 0700));
    Put("user/Documents/project/thesis.txt", "chapter one\n");
    Put("bin/docker",
        "#!/bin/sh\necho 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
        "running?' >&2\nexit 1\n",
        0700);
    manager_.emplace(P("user/.config/systemd/user"),
                     std::vector<std::string>{"HOME=" + P("user"), "PATH=/usr/bin:/bin",
                                              "XDG_CONFIG_HOME=" + P("user/.config"),
                                              "XDG_CACHE_HOME=" + P("user/.cache")});
    relay_.emplace(*manager_, P("user"));
    ASSERT_EQ(relay_->Failure(), "");
    auto unit = newSystemdUninstallConfig(home_);
    ASSERT_TRUE(unit) << unit.error().Message();
    unit_ = *unit;
  }
  void TearDown() override {
    relay_.reset();
    manager_.reset();
    ProgramHomeTest::TearDown();
  }
  std::map<std::string, std::string> Env() { return {{"PATH", P("bin")}}; }
  // No user manager at all: every systemctl --user call fails to connect.
  void NoManager() {
    manager_->Script({"--user"}, FakeManagerAnswer{"Failed to connect to bus: No medium found", 1});
  }
  void WriteUnit() {
    auto c = newSystemdServiceConfig(home_, "", PELLMOR_BINARY);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_FALSE(writeServiceFile(unit_.UnitPath, buildSystemdUnit(*c)));
  }
  std::set<std::string> Listing() {
    std::set<std::string> all = PathListing(P("user"));
    all.merge(PathListing(P("tmp")));
    return all;
  }
  // The run removed the home's whole tree and the paths in extra, nothing
  // else; what it added outside lies in (or leads to) what it lists as
  // retained.
  void ExpectOnlyPlannedChanges(const std::set<std::string>& before, const std::set<std::string>& after,
                                const json& out, const std::set<std::string>& extra = {}) {
    EXPECT_FALSE(Exists("user/.pellmor-io"));
    for (const std::string& p : before) {
      if (after.contains(p)) continue;
      EXPECT_TRUE(pb::uninstallPathContains(home_, p) || extra.contains(p)) << "removed but not planned: " << p;
    }
    const std::vector<std::string> retained = ActionPathsWithStatus(out, "retained");
    for (const std::string& p : after) {
      if (before.contains(p)) continue;
      bool listed = false;
      for (const std::string& r : retained) {
        listed = listed || pb::uninstallPathContains(r, p) || pb::uninstallPathContains(p, r);
      }
      EXPECT_TRUE(listed) << "left behind and not listed as retained: " << p << "\n" << out.dump(1);
    }
    EXPECT_EQ(*base::ReadFile(P("user/Documents/project/thesis.txt")), "chapter one\n");
  }

  std::optional<pellmorbus::testing::FakeUserManager> manager_;
  std::optional<pellmorbus::testing::FakeSystemctlRelay> relay_;
  systemdServiceConfig unit_;
};

// A folder that is not a Pellmor home, named by --home or PELLMOR_IO_HOME,
// is refused before any plan, the dry run included, and stays byte for
// byte; so are the root, HOME, a folder above HOME and a system folder
// (dry runs only: a refusal that failed must not reach a real folder).
TEST_F(UninstallUserManagerProgramTest, AFolderThatIsNoHomeIsRefusedAndKept) {
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  const std::string documents = P("user/Documents");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"--home", documents, "--dry-run"}, {}},
      {{"--home", documents, "--yes"}, {}},
      {{"--dry-run"}, {{"PELLMOR_IO_HOME", documents}}},
      {{"--yes"}, {{"PELLMOR_IO_HOME", documents}}},
      {{"--home", "/usr", "--dry-run"}, {}},
      {{"--home", "/", "--dry-run"}, {}},
      {{"--home", P("user"), "--dry-run"}, {}},
      {{"--home", dir_, "--dry-run"}, {}},
  };
  const auto before = TreeSnapshot(P("user"));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    std::vector<std::string> args = {"uninstall"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = Env();
    env.insert(c.env.begin(), c.env.end());
    ProgramOutcome o = Run(args, env);
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_THAT(o.err, HasSubstr(" is not a Pellmor home: "));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(TreeSnapshot(P("user")), before);
  }
  EXPECT_TRUE(manager_->Calls().empty());
}

// PELLMOR_IO_HOME with a line break is refused as --home is, before any
// folder is made.
TEST_F(UninstallUserManagerProgramTest, AHomeVariableWithALineBreakIsRefused) {
  const std::string bad = P("user/bad\nhome");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bus", "init"}, std::vector<std::string>{"uninstall", "--dry-run"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramOutcome o = Run(args, {{"PATH", P("bin")}, {"PELLMOR_IO_HOME", bad}});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_THAT(o.err, HasSubstr("pellmor home " + base::Quote(bad) + " holds a control character"));
    EXPECT_FALSE(Exists("user/bad\nhome"));
  }
}

// Without a user manager the confirmed uninstall finishes: with no unit file
// the service step is skipped, with one the file goes without a manager
// call. Docker cannot be asked, and the answer says so. Only the home (and
// the unit file) go; what stays outside is listed as retained. A second
// run finds nothing more to remove.
TEST_F(UninstallUserManagerProgramTest, WithoutAUserManagerAUsedHomeIsRemovedCompletely) {
  NoManager();
  for (const bool unit : {false, true}) {
    SCOPED_TRACE(unit ? "with a unit file" : "without a unit file");
    ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
    if (unit) WriteUnit();
    const auto before = Listing();
    ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    json out = o.Out();
    EXPECT_EQ(out["ok"], true) << o.out;
    json daemon = ActionOf(out, "uninstall_daemon");
    if (unit) {
      EXPECT_EQ(daemon["status"], "removed") << daemon.dump();
      EXPECT_THAT(daemon.value("message", ""), HasSubstr("the user service manager could not be asked"));
    } else {
      EXPECT_EQ(daemon["status"], "skipped") << daemon.dump();
      EXPECT_EQ(daemon["message"], "no service definition installed");
    }
    EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << o.out;
    json docker = ActionOf(out, "remove_docker_containers");
    EXPECT_EQ(docker["status"], "warning") << docker.dump();
    EXPECT_THAT(docker.value("message", ""), HasSubstr("Docker could not be asked"));
    EXPECT_THAT(docker.value("message", ""), HasSubstr("Once Docker runs, look for this account's container "
                                                       "pellmor-agent-pellmor-example and its volumes "
                                                       "pellmor-agent-state-pellmor-example, "));
    EXPECT_FALSE(base::Lstat(unit_.UnitPath));
    ExpectOnlyPlannedChanges(before, Listing(), out, {unit_.UnitPath});

    const auto gone = Listing();
    ProgramOutcome again = Run({"uninstall", "--yes"}, Env());
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(again.Out()["ok"], true) << again.out;
    EXPECT_EQ(Listing(), gone);
  }
  // A home that was never there, below a folder that is not there either,
  // is a mistyped --home: the dry run and the confirmed run, twice, name it
  // and change nothing.
  const std::string never = P("user/gone/home");
  for (const char* mode : {"--dry-run", "--yes", "--dry-run", "--yes"}) {
    SCOPED_TRACE(mode);
    const auto before = Listing();
    ProgramOutcome o = Run({"uninstall", "--home", never, mode}, Env());
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_THAT(o.err, HasSubstr("pellmor home " + never + " does not exist and no service is installed for it; "
                                 "nothing was changed"));
    EXPECT_FALSE(Exists("user/gone"));
    EXPECT_EQ(Listing(), before);
  }
  // The manager was asked only whether it is there.
  for (const auto& call : manager_->Calls()) EXPECT_EQ(call, (std::vector<std::string>{"--user", "show-environment"}));
}

// With the (fake) user manager running the home's daemon from its unit, the
// confirmed uninstall stops it through the manager, removes the unit and
// the home, and leaves only what it lists as retained.
TEST_F(UninstallUserManagerProgramTest, WithAUserManagerTheServiceStopsAndTheHomeGoes) {
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  WriteUnit();
  ASSERT_EQ(manager_->Systemctl({"--user", "daemon-reload"}).exitCode, 0);
  ASSERT_EQ(manager_->Systemctl({"--user", "enable", "--now", unit_.UnitName}).exitCode, 0);
  // The daemon answers once its start-up is done.
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return pellmorbus::testing::DaemonAnswersHealth(socket_); }));
  const pid_t daemon = manager_->MainPID(unit_.UnitName);
  ASSERT_GT(daemon, 0);
  manager_->ClearCalls();
  const auto before = Listing();
  ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], true) << o.out;
  EXPECT_EQ(ActionOf(out, "uninstall_daemon")["status"], "removed") << o.out;
  EXPECT_FALSE(ActionOf(out, "uninstall_daemon").contains("message"));
  EXPECT_THAT(manager_->Calls(), ::testing::Contains(std::vector<std::string>{"--user", "disable", "--now", unit_.UnitName}));
  EXPECT_LE(manager_->MainPID(unit_.UnitName), 0);
  EXPECT_NE(::kill(daemon, 0), 0);
  ExpectOnlyPlannedChanges(before, Listing(), out, {unit_.UnitPath});
}

// A --home that names no folder (a typo) is named and refused by the
// commands that work on an existing home, each twice in a row: nothing is
// made anywhere and the manager is not asked. The same commands on the
// real home answer as before, and a folder removed while its unit is still
// installed is a home in use, whose service the uninstall removes.
TEST_F(UninstallUserManagerProgramTest, AMistypedHomeIsNamedAndRefusedAndNothingIsMade) {
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  const std::string typo = P("user/.pellmor-oi");
  const std::vector<std::vector<std::string>> commands = {
      {"bus", "stop"},   {"bus", "uninstall"}, {"doctor", "--fix"}, {"doctor"},
      {"bus", "start"},  {"bus", "status"},    {"bus", "health"},   {"diagnose", "--no-upload"}};
  const auto before = Listing();
  for (int round = 1; round <= 2; ++round) {
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(::testing::PrintToString(args) + " #" + std::to_string(round));
      args.insert(args.end(), {"--home", typo});
      ProgramOutcome o = Run(args, Env());
      EXPECT_EQ(o.code, 1) << o.out << o.err;
      EXPECT_THAT(o.err, HasSubstr("pellmor home " + typo + " does not exist and no service is installed for it; "
                                   "nothing was changed. Check the --home path"));
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(Listing(), before);
    }
  }
  EXPECT_TRUE(manager_->Calls().empty());

  for (const auto& [args, code] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"bus", "status"}, 0}, {{"bus", "stop"}, 0}, {{"bus", "uninstall"}, 0}, {{"doctor"}, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--home", home_});
    ProgramOutcome o = Run(all, Env());
    EXPECT_EQ(o.code, code) << o.out << o.err;
    EXPECT_EQ(o.Out()["home"], home_) << o.out;
  }

  const std::string gone = P("user/.pellmor-gone");
  auto unit = newSystemdServiceConfig(gone, "", PELLMOR_BINARY);
  ASSERT_TRUE(unit) << unit.error().Message();
  ASSERT_FALSE(writeServiceFile(unit->UnitPath, buildSystemdUnit(*unit)));
  ASSERT_FALSE(Exists("user/.pellmor-gone"));
  ProgramOutcome removed = Run({"bus", "uninstall", "--home", gone}, Env());
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.Out()["definition_found"], true) << removed.out;
  EXPECT_FALSE(base::Lstat(unit->UnitPath));

  // So is a folder removed while a saved account still names it, and the
  // home an uninstall of the last account names when it prints how to
  // remove the shared surfaces too (--all-accounts): the plan goes on.
  const std::string saved = P("user/.pellmor-saved");
  ASSERT_FALSE(base::MkdirAll(P("user/.config/pellmor-io"), 0700));
  Put("user/.config/pellmor-io/config.toml", "schema_version = 1\n\n[principals.saved]\norigin = "
                                             "\"https://pellmor.example\"\naccount = \"saved\"\nhome = \"" +
                                                 saved + "\"\n");
  for (const auto& [home, extra] : std::vector<std::pair<std::string, std::string>>{{saved, "--dry-run"},
                                                                                   {typo, "--all-accounts"}}) {
    SCOPED_TRACE(home + " " + extra);
    ProgramOutcome plan = Run({"uninstall", "--home", home, extra, "--dry-run", "--skip-cli", "--skip-plugins",
                               "--skip-docker"},
                              Env());
    EXPECT_EQ(plan.code, 0) << plan.out << plan.err;
    EXPECT_EQ(plan.Out()["home"], home) << plan.out;
  }
}

// A paired home whose service cannot be reached stays with its credentials:
// the answer is not ok, exits 1 and says what was kept, why and the command
// that retries; a second run keeps it the same way.
TEST_F(UninstallUserManagerProgramTest, AHomeKeptForAnUnconfirmedRevocationIsNoSuccess) {
  NoManager();
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  auto paths = pb::ResolvePaths(home_);
  ASSERT_TRUE(paths);
  pb::DaemonAuth auth{.DaemonID = "dmn_1", .Token = "pmdt_unreachable_token_01", .BaseURL = "http://127.0.0.1:1",
                      .Label = "test"};
  ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(*paths, auth));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    json out = o.Out();
    EXPECT_EQ(out["ok"], false) << o.out;
    EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "skipped");
    const std::string message = out.value("message", "");
    EXPECT_THAT(message, HasSubstr("Kept the Pellmor home " + home_));
    EXPECT_THAT(message, HasSubstr("daemon revocations were not confirmed"));
    EXPECT_THAT(message, HasSubstr("retry with: pellmor uninstall --home " + home_ + " --yes"));
    EXPECT_TRUE(Exists("user/.pellmor-io/bus/daemon-auth.json"));
    EXPECT_EQ(o.out.find("pmdt_unreachable_token_01"), std::string::npos);
  }
}

}  // namespace
}  // namespace pellmor::cmd

namespace pellmor::cmd {
namespace {

// The system call a process sleeps in now (the first field of
// /proc/<pid>/syscall), or -1.
long SleepingSyscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return -1;
  return nr;
}

// An uninstall killed while it waits for the home's lifecycle lock (held
// here by another command) leaves the home in place; the next run finishes
// it, and what stays outside is listed.
TEST_F(UninstallUserManagerProgramTest, AKilledRunIsFinishedByTheNextOne) {
  NoManager();
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  auto paths = pb::ResolvePaths(home_);
  ASSERT_TRUE(paths);
  const auto before = Listing();
  {
    auto held = pb::acquireAgentEnrollmentLifecycleLock(*paths);
    ASSERT_TRUE(held) << held.error().Message();
    const pid_t pid = Spawn({"uninstall", "--yes"}, "killed", Env());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return SleepingSyscall(pid) == SYS_flock; }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(Wait(pid, "killed").signal, SIGKILL);
  }
  EXPECT_TRUE(Exists("user/.pellmor-io/bus"));
  ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], true) << o.out;
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << o.out;
  ExpectOnlyPlannedChanges(before, Listing(), out);
}

// An uninstall killed after it sealed the home (here while it waits for the
// saved-account registry, which another command holds) leaves the seal in
// force for a while. The next run keeps the home and says why and until when,
// not that the pairing changed; once the seal has lapsed the same command
// removes the home.
TEST_F(UninstallUserManagerProgramTest, ARunKilledAfterTheSealSaysWhenTheNextCanFinish) {
  NoManager();
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  auto paths = pb::ResolvePaths(home_);
  ASSERT_TRUE(paths);
  const std::string seal = base::filepath::Join(paths->Bus, std::string(pb::kDaemonAuthTeardownSealFileName));
  auto registry = pb::detail::principalRegistryPath();
  ASSERT_TRUE(registry) << registry.error().Message();
  const std::string lock = pb::detail::principalRegistryLockPath(*registry);
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(lock), 0700));
  const auto before = Listing();
  {
    auto held = base::Open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_EQ(::flock(held->get(), LOCK_EX), 0);
    const pid_t pid = Spawn({"uninstall", "--yes"}, "killed", Env());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pellmorbus::testing::WaitUntil(
        [&] { return SleepingSyscall(pid) == SYS_flock && base::Lstat(seal).has_value(); }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(Wait(pid, "killed").signal, SIGKILL);
  }

  ProgramOutcome kept = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(kept.code, 1) << kept.out << kept.err;
  json out = kept.Out();
  EXPECT_EQ(out["ok"], false) << kept.out;
  const std::string message = out.value("message", "");
  EXPECT_THAT(message, HasSubstr("an earlier uninstall sealed its daemon pairing state for teardown and did not "
                                 "finish"));
  EXPECT_THAT(message, HasSubstr("the seal lapses 300 s after its last renewal, at "));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("changed during uninstall"))) << message;
  EXPECT_TRUE(Exists("user/.pellmor-io/bus"));

  // The seal lapses.
  const struct timespec old[2] = {{.tv_sec = ::time(nullptr) - 301, .tv_nsec = 0},
                                  {.tv_sec = ::time(nullptr) - 301, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, seal.c_str(), old, 0), 0);
  ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  out = o.Out();
  EXPECT_EQ(out["ok"], true) << o.out;
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << o.out;
  ExpectOnlyPlannedChanges(before, Listing(), out);
}

// An uninstall killed after it moved the home aside (here while it waits for
// the Codex-home inventory, which another command holds) leaves the moved
// home behind. The next run of the same home, dry or not, names it and the
// command that finishes it, and that command removes it.
TEST_F(UninstallUserManagerProgramTest, AHomeMovedAsideByAKilledRunIsNamedByTheNext) {
  NoManager();
  ASSERT_EQ(Run({"bus", "init"}, Env()).code, 0);
  auto registry = pb::detail::principalRegistryPath();
  ASSERT_TRUE(registry) << registry.error().Message();
  const std::string lock =
      base::filepath::Join(base::filepath::Dir(*registry), std::string(pb::kCodexHomeInventoryFileName) + ".lock");
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(lock), 0700));
  const auto before = Listing();
  auto movedAside = [&] {
    auto entries = base::ReadDir(P("user"));
    if (entries) {
      for (const auto& e : *entries) {
        if (e.name.starts_with("..pellmor-io.uninstall-")) return P("user/" + e.name);
      }
    }
    return std::string();
  };
  {
    auto held = base::Open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_EQ(::flock(held->get(), LOCK_EX), 0);
    const pid_t pid = Spawn({"uninstall", "--all-accounts", "--skip-cli", "--yes"}, "killed", Env());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pellmorbus::testing::WaitUntil(
        [&] { return SleepingSyscall(pid) == SYS_flock && !movedAside().empty(); }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(Wait(pid, "killed").signal, SIGKILL);
  }
  const std::string detached = movedAside();
  ASSERT_FALSE(Exists("user/.pellmor-io"));

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"uninstall", "--dry-run"}, {"uninstall", "--yes"}}) {
    ProgramOutcome o = Run(args, Env());
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    json left = ActionOf(o.Out(), "finish_detached_home");
    EXPECT_EQ(left["status"], "warning") << o.out;
    EXPECT_EQ(left["path"], detached) << o.out;
    const auto retry = left.value("args", std::vector<std::string>{});
    ASSERT_GE(retry.size(), 5u) << o.out;
    EXPECT_EQ(std::vector<std::string>(retry.begin(), retry.begin() + 5),
              (std::vector<std::string>{"pellmor", "uninstall", "--home", detached, "--resume-detached"}));
    EXPECT_THAT(left.value("message", ""), HasSubstr(RenderCommand(retry)));
    EXPECT_TRUE(base::Lstat(detached).has_value());
  }

  // The command it names, with the killed run's options (the CLI left out:
  // its removal would run npm). What the two runs leave outside the home is
  // listed as retained.
  ProgramOutcome done =
      Run({"uninstall", "--home", detached, "--resume-detached", "--skip-cli", "--all-accounts", "--yes"}, Env());
  EXPECT_EQ(done.code, 0) << done.out << done.err;
  json out = done.Out();
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << done.out;
  EXPECT_FALSE(base::Lstat(detached).has_value());
  ExpectOnlyPlannedChanges(before, Listing(), out);
  EXPECT_TRUE(ActionOf(Run({"uninstall", "--dry-run"}, Env()).Out(), "finish_detached_home").is_null());
  EXPECT_FALSE(Exists("user/.pellmor-io"));
  EXPECT_EQ(*base::ReadFile(P("user/Documents/project/thesis.txt")), "chapter one\n");
}

// The transient runtimes of a home whose agent's origin is the fake service on
// loopback: started with `run --detach` on real tmux with the fake agent
// runtime, then the home uninstalled.
class UninstallTransientRuntimeProgramTest : public UninstallUserManagerProgramTest {
 protected:
  struct Started {
    std::string run, session;
  };

  void SetUp() override {
    UninstallUserManagerProgramTest::SetUp();
    if (HasFatalFailure()) return;
    tmux_ = pb::testing::RuntimeHome::TmuxProgram(&why_);
    if (tmux_.empty()) GTEST_SKIP() << why_;
    NoManager();
    service_ = pb::testing::FakeService::StartForTest();
    InitHome({{.handle = "acme.alpha", .bot_name = "alpha", .base_url = service_->BaseURL()}});
    ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
    Start();
  }
  // The daemon, with the short waits of a test.
  void Start() { StartDaemon({{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}, {"PELLMOR_IO_TMUX_POLL_INTERVAL", "100ms"}}); }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    for (const std::string& session : zelkSessions_) {
      (void)pb::ExecZelkController(PELLMOR_ZELK_STANDIN, HomePaths()).KillSession(base::Background(), session);
    }
    UninstallUserManagerProgramTest::TearDown();
  }

  // `run --detach` of the fake claude for acme.alpha, each list of extra
  // arguments one run, all at once (a start waits up to 5 s for the
  // runtime's first screen); the run id and session each names.
  std::vector<Started> RunDetached(const std::vector<std::vector<std::string>>& extras) {
    std::vector<pid_t> pids;
    for (size_t i = 0; i < extras.size(); ++i) {
      std::vector<std::string> args = {"run", "--runtime", runtimes_.BinDir() + "/claude", "--profile", "acme.alpha",
                                       "--detach"};
      args.insert(args.end(), extras[i].begin(), extras[i].end());
      pids.push_back(Spawn(args, "run" + std::to_string(i), Env()));
    }
    std::vector<Started> out;
    for (size_t i = 0; i < pids.size(); ++i) {
      ProgramOutcome o = Wait(pids[i], "run" + std::to_string(i));
      // A refused start: the daemon's log says why.
      EXPECT_EQ(o.code, 0) << o.out << o.err << "\ndaemon log:\n"
                           << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl")
                           << pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
      Started s;
      EXPECT_TRUE(RE2::PartialMatch(o.out, "runtime stop.* --profile acme.alpha (sess_[A-Za-z0-9_-]+)\n", &s.run))
          << o.out;
      EXPECT_TRUE(RE2::PartialMatch(o.out, "\\(tmux session \"(pellmor-run-[a-z0-9-]+)\"\\)", &s.session)) << o.out;
      runtimes_.TrackTmuxServer(s.session);
      out.push_back(s);
    }
    return out;
  }

  int Tmux(const std::string& server, std::vector<std::string> args) {
    base::Command c;
    c.argv = {tmux_, "-L", server};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::CommandResult r = base::RunCommand(ctx, c);
    cancel();
    return r.ok() ? 0 : 1;
  }
  bool Running(const std::string& session) { return Tmux(session, {"has-session", "-t", session}) == 0; }
  // A tmux server of the test's own, its one session named as the server,
  // started for the Pellmor home accountHome (none when empty).
  void StartServer(const std::string& name, const std::string& accountHome) {
    runtimes_.TrackTmuxServer(name);
    std::vector<std::string> args = {"-f", "/dev/null", "new-session", "-d", "-s", name};
    if (!accountHome.empty()) args.insert(args.end(), {"-e", "PELLMOR_IO_HOME=" + accountHome});
    args.push_back("sleep 1000");
    ASSERT_EQ(Tmux(name, args), 0);
  }
  // A row as `runtime stop` leaves one.
  void InsertReleased(const std::string& run, const std::string& session) {
    auto db = base::sqlite::Database::Open(HomePaths().History, {.create = false});
    ASSERT_TRUE(db) << db.error().Message();
    auto r = db->Exec("INSERT INTO released_transient_runtimes (run_id, profile, bot_name, session_name, pane_target, "
                      "started_at, released_at) VALUES (?, 'acme.alpha', 'alpha', ?, ?, '2026', '2026')",
                      {run, session, session + ":0.0"});
    ASSERT_TRUE(r) << r.error().Message();
  }

  void Exec(const std::string& sql) {
    auto db = base::sqlite::Database::Open(HomePaths().History, {.create = false});
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE(db->ExecScript(sql)) << sql;
  }
  // The run ids `runtime list` names, sorted.
  std::vector<std::string> Listed() {
    ProgramOutcome o = Run({"runtime", "list", "--profile", "acme.alpha"}, Env());
    EXPECT_EQ(o.code, 0) << o.err;
    std::vector<std::string> out;
    for (const auto& r : o.Out().value("runtimes", json::array())) out.push_back(r["runtime"]["run_id"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The step's actions of an uninstall answer, each as status and message.
  static std::vector<std::string> TransientActions(const json& out) {
    std::vector<std::string> got;
    for (const auto& a : out.value("actions", json::array())) {
      if (a.value("name", "") == "stop_transient_runtimes") got.push_back(a["status"].get<std::string>() + " " + a.value("message", ""));
    }
    std::sort(got.begin(), got.end());
    return got;
  }

  std::unique_ptr<pb::testing::FakeService> service_;
  pb::testing::RuntimeHome runtimes_;
  std::string tmux_, why_;
  std::vector<std::string> zelkSessions_;  // started by the test, ended at tear-down
};

// A running runtime and one that `runtime stop` let go of: the dry run says
// it would end both sessions and changes nothing. Then a session of another
// home appears under a name this home's records hold, and a record names a
// server that is not its run's own: the confirmed run ends exactly the two
// runtimes' sessions, each by its name, and leaves those two running; a
// second run finds nothing left.
TEST_F(UninstallTransientRuntimeProgramTest, TheSessionsOfItsTransientRuntimesEndWithIt) {
  std::vector<Started> started = RunDetached({{}, {"--role", "task"}});
  ASSERT_EQ(started.size(), 2u);
  const Started main = started[0], task = started[1];
  ProgramOutcome stopped = Run({"runtime", "stop", "--profile", "acme.alpha", task.run}, Env());
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  ASSERT_TRUE(Running(task.session));

  ProgramOutcome dry = Run({"uninstall", "--dry-run"}, Env());
  EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
  std::vector<std::string> planned = {"planned would end tmux session " + main.session,
                                       "planned would end tmux session " + task.session};
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(TransientActions(dry.Out()), planned) << dry.out;
  EXPECT_TRUE(Running(main.session));
  EXPECT_TRUE(Running(task.session));

  const std::string otherRun = "sess_otherHomeRunAAAAAAAAAAAA", forgedRun = "sess_forgedRecordRunAAAAAAAAA";
  auto other = pb::detail::transientRuntimeSessionName("acme.alpha", otherRun);
  ASSERT_TRUE(other) << other.error().Message();
  const std::string notItsOwn = "pellmor-run-alpha-000000000000";
  ASSERT_NO_FATAL_FAILURE(StartServer(*other, P("other/.pellmor-io")));
  ASSERT_NO_FATAL_FAILURE(StartServer(notItsOwn, home_));
  ASSERT_NO_FATAL_FAILURE(InsertReleased(otherRun, *other));
  ASSERT_NO_FATAL_FAILURE(InsertReleased(forgedRun, notItsOwn));
  std::vector<std::string> want = {
      "removed ended tmux session " + main.session, "removed ended tmux session " + task.session,
      "warning left tmux session " + *other + " running: it belongs to the Pellmor home " + P("other/.pellmor-io"),
      "warning left tmux session " + notItsOwn + " running: its record does not name the session of its own run"};
  std::sort(want.begin(), want.end());

  ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], true) << o.out;
  EXPECT_EQ(TransientActions(out), want) << o.out;
  for (const auto& a : out["actions"]) {
    if (a["name"] != "stop_transient_runtimes" || a["status"] != "removed") continue;
    const bool isMain = a["detail"]["session_name"] == main.session;
    EXPECT_EQ(a["detail"]["run_id"], isMain ? main.run : task.run) << a;
    EXPECT_EQ(a["detail"]["tracked"], isMain) << a;
  }
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << o.out;
  EXPECT_FALSE(Running(main.session));
  EXPECT_FALSE(Running(task.session));
  EXPECT_TRUE(Running(*other));
  EXPECT_TRUE(Running(notItsOwn));

  ProgramOutcome again = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.Out()["ok"], true) << again.out;
  EXPECT_EQ(TransientActions(again.Out()), std::vector<std::string>{"skipped no transient runtimes recorded"})
      << again.out;
}

// Zelk sessions of two transient runtimes of this home, whose rows (one let
// go of by `runtime stop`, one tracked) were written over to name another
// zelk program, one that leaves a mark when it runs. Neither the listings
// nor a dry run nor the confirmed run runs it: the home's own zelk (its
// settings choose it) asks and ends the sessions, and each row that names
// the other program is reported. A second run finds nothing left.
TEST_F(UninstallTransientRuntimeProgramTest, AProgramAStoreRowNamesIsNeverRun) {
  const std::string marker = P("ran-the-recorded-program");
  ASSERT_FALSE(base::MkdirAll(P("elsewhere"), 0700));
  const std::string recorded = P("elsewhere/zelk");
  std::ofstream(recorded) << "#!/bin/sh\necho \"$@\" >> " << marker << "\nexit 1\n";
  ASSERT_EQ(::chmod(recorded.c_str(), 0755), 0);
  std::map<std::string, std::string> env = Env();
  env["PELLMOR_IO_ZELK_BIN"] = PELLMOR_ZELK_STANDIN;

  // The two sessions, as the home's daemon starts them.
  const Paths paths = HomePaths();
  pb::ExecZelkController zelk(PELLMOR_ZELK_STANDIN, paths);
  struct zelkRun {
    std::string id, session, socket;
  };
  std::vector<zelkRun> runs;
  for (const std::string id : {"sess_releasedZelkRunAAAAAAAAAAA", "sess_trackedZelkRunAAAAAAAAAAAA"}) {
    auto session = pb::detail::transientRuntimeSessionName("acme.alpha", id);
    ASSERT_TRUE(session) << session.error().Message();
    auto socket = pb::ZelkSocketPathForSession(*session, paths);
    ASSERT_TRUE(socket) << socket.error().Message();
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(*socket), 0700));
    pb::TmuxNewSessionOptions opts;
    opts.SessionName = *session;
    opts.WorkingDir = P("user");
    opts.PellmorHome = home_;
    opts.FerlinsHome = P("user/.ferlins");
    opts.Command = "sleep 1000";
    ASSERT_FALSE(base::MkdirAll(opts.FerlinsHome, 0700));
    base::Error started = zelk.NewSession(base::Background(), opts);
    ASSERT_EQ(started.Message(), "");
    zelkSessions_.push_back(*session);
    runs.push_back({id, *session, *socket});
  }
  auto running = [&](const zelkRun& r) { return zelk.HasSession(base::Background(), r.session).value_or(false); };
  const zelkRun &released = runs[0], &tracked = runs[1];
  {
    auto db = base::sqlite::Database::Open(HomePaths().History, {.create = false});
    ASSERT_TRUE(db) << db.error().Message();
    auto r = db->Exec("INSERT INTO released_transient_runtimes (run_id, host, zelk_binary, profile, bot_name, "
                      "session_name, pane_target, started_at, released_at) VALUES (?, 'zelk', ?, 'acme.alpha', "
                      "'alpha', ?, ?, '2026', '2026')",
                      {released.id, recorded, released.session, released.socket});
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The listings and a stop of the released runtime, the daemon serving.
  const std::string reported =
      "Runtime " + released.id + "'s record names the zelk program " + base::Quote(recorded) + ", not this home's; it was not run.\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"runtime", "list", "--profile", "acme.alpha"},
           {"runtime", "status", "--profile", "acme.alpha"},
           {"runtime", "stop", "--profile", "acme.alpha", released.id},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramOutcome o = Run(args, env);
    EXPECT_FALSE(base::Lstat(marker).has_value()) << pellmorbus::testing::ReadFileOrEmpty(marker);
    EXPECT_EQ(o.code, args[1] == "stop" ? 1 : 0) << o.out << o.err;
    EXPECT_TRUE(o.err.find(reported) != std::string::npos) << o.err;
    // The session is this home's (its own zelk says so) and ends with it.
    const std::string keeps = "The runtime's zelk session \"" + released.session + "\" keeps running; end it with: ";
    const size_t at = o.err.find(keeps);
    ASSERT_NE(at, std::string::npos) << o.err;
    const std::string end = o.err.substr(at + keeps.size(), o.err.find('\n', at) - at - keeps.size());
    EXPECT_NE(end.find(std::string(PELLMOR_ZELK_STANDIN) + " kill -S "), std::string::npos) << end;
    EXPECT_EQ(end.find(recorded), std::string::npos) << end;
  }
  ASSERT_EQ(StopDaemon().code, 0);
  ASSERT_NO_FATAL_FAILURE(Exec(
      "INSERT INTO transient_runtimes (run_id, host, zelk_binary, profile, role, bot_name, session_name, pane_target, "
      "runtime, runtime_command_json, runtime_command_path, pellmor_command_path, output_log_path, runtime_path, cwd, "
      "state, started_at) VALUES ('" + tracked.id + "', 'zelk', '" + recorded + "', 'acme.alpha', 'main', 'alpha', '" +
      tracked.session + "', '" + tracked.socket + "', 'sleep', '[\"sleep\"]', '/usr/bin/sleep', '/usr/bin/sleep', '" +
      P("user/tail.log") + "', '/usr/bin/sleep', '" + P("user") + "', 'alive', '2026-01-01T00:00:00.000000000Z')"));

  // A daemon of the home's own zelk adopts the tracked one again and
  // answers with that zelk, not the row's.
  daemon_ = Spawn({"bus", "run", "--zelk-bin", PELLMOR_ZELK_STANDIN}, "daemon",
                  {{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}, {"PELLMOR_IO_TMUX_POLL_INTERVAL", "100ms"}});
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return pellmorbus::testing::DaemonAnswersHealth(socket_); }))
      << pellmorbus::testing::ReadFileOrEmpty(P("daemon.err"));
  ProgramOutcome adopted = Run({"runtime", "status", "--profile", "acme.alpha"}, env);
  EXPECT_EQ(adopted.code, 0) << adopted.out << adopted.err;
  EXPECT_EQ(adopted.Out()["runtime"]["run_id"], tracked.id) << adopted.out;
  EXPECT_EQ(adopted.Out()["runtime"]["zelk_binary"], PELLMOR_ZELK_STANDIN) << adopted.out;
  EXPECT_FALSE(base::Lstat(marker).has_value());
  ASSERT_EQ(StopDaemon().code, 0);

  const std::string note =
      " (its record names the zelk program " + base::Quote(recorded) + ", which is not this home's and was not run)";
  auto wantOf = [&](const std::string& status, const std::string& verb) {
    std::vector<std::string> want;
    for (const zelkRun& r : runs) want.push_back(status + " " + verb + " zelk session " + r.session + note);
    std::sort(want.begin(), want.end());
    return want;
  };
  ProgramOutcome dry = Run({"uninstall", "--dry-run"}, env);
  EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_EQ(TransientActions(dry.Out()), wantOf("planned", "would end")) << dry.out;
  EXPECT_TRUE(running(released) && running(tracked));
  EXPECT_FALSE(base::Lstat(marker).has_value());

  ProgramOutcome o = Run({"uninstall", "--yes"}, env);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.Out()["ok"], true) << o.out;
  EXPECT_EQ(TransientActions(o.Out()), wantOf("removed", "ended")) << o.out;
  for (const auto& a : o.Out()["actions"]) {
    if (a["name"] == "stop_transient_runtimes") {
      EXPECT_EQ(a["detail"]["recorded_zelk_binary"], recorded) << a;
    }
  }
  EXPECT_FALSE(running(released));
  EXPECT_FALSE(running(tracked));
  EXPECT_FALSE(base::Lstat(marker).has_value()) << pellmorbus::testing::ReadFileOrEmpty(marker);

  ProgramOutcome again = Run({"uninstall", "--yes"}, env);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(TransientActions(again.Out()), std::vector<std::string>{"skipped no transient runtimes recorded"})
      << again.out;
  EXPECT_FALSE(base::Lstat(marker).has_value());
}

// A second main runtime of the same agent, with a session of its own, found
// when the daemon starts (here a task runtime's row turned into one while
// the daemon was down): the daemon adopts only the first, and the second's
// session, which keeps running, is still this home's to end. It is not
// adopted by the next daemon either, and uninstall ends both sessions.
TEST_F(UninstallTransientRuntimeProgramTest, ADuplicateMainRuntimeLeftAtStartUpEndsWithIt) {
  std::vector<Started> started = RunDetached({{}, {"--role", "task"}});
  ASSERT_EQ(started.size(), 2u);
  const Started main = started[0], second = started[1];
  ASSERT_EQ(StopDaemon().code, 0);
  ASSERT_NO_FATAL_FAILURE(Exec("UPDATE transient_runtimes SET role = 'main', started_at = "
                               "'9999-01-01T00:00:00.000000000Z' WHERE run_id = '" + second.run + "'"));

  for (int restart = 0; restart < 2; ++restart) {
    Start();
    EXPECT_EQ(Listed(), std::vector<std::string>{main.run}) << restart;
    EXPECT_TRUE(Running(second.session)) << restart;
    ASSERT_EQ(StopDaemon().code, 0);
  }

  std::vector<std::string> want = {"removed ended tmux session " + main.session,
                                   "removed ended tmux session " + second.session};
  std::sort(want.begin(), want.end());
  ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.Out()["ok"], true) << o.out;
  EXPECT_EQ(TransientActions(o.Out()), want) << o.out;
  EXPECT_FALSE(Running(main.session));
  EXPECT_FALSE(Running(second.session));
}

// With the daemon down, uninstall kills the managed sessions its records
// name itself, but only those that show themselves this home's: a server of
// another home, or of none, under a recorded name is left running with a
// warning that names it, and is not counted as stopped. A second run finds
// nothing left.
TEST_F(UninstallTransientRuntimeProgramTest, AManagedSessionNameHeldByAnotherHomeIsLeftRunning) {
  ASSERT_EQ(StopDaemon().code, 0);
  const std::string ours = "pellmor-alpha-0123456789ab", others = "pellmor-alpha-111111111111",
                    nobodys = "pellmor-alpha-222222222222";
  ASSERT_NO_FATAL_FAILURE(StartServer(ours, home_));
  ASSERT_NO_FATAL_FAILURE(StartServer(others, P("other/.pellmor-io")));
  ASSERT_NO_FATAL_FAILURE(StartServer(nobodys, ""));
  const std::vector<std::pair<std::string, std::string>> records = {
      {"sess_aaaaaaaaaaaaaaaaaaaa", ours}, {"sess_bbbbbbbbbbbbbbbbbbbb", others}, {"sess_cccccccccccccccccccc", nobodys}};
  for (const auto& [id, name] : records) {
    pb::SessionRecord r = pb::testing::ValidSessionRecord(HomePaths(), id);
    r.SessionName = name;
    pb::testing::WriteSession(HomePaths(), r);
  }

  ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], true) << o.out;
  json stop = ActionOf(out, "stop_managed_sessions");
  EXPECT_EQ(stop["status"], "warning") << o.out;
  EXPECT_EQ(stop["message"], "left tmux session " + others + " running: it belongs to the Pellmor home " +
                                 P("other/.pellmor-io") + "; left tmux session " + nobodys +
                                 " running: it names no Pellmor home")
      << o.out;
  EXPECT_EQ(stop["detail"]["killed_tmux"], 1) << o.out;
  EXPECT_EQ(stop["detail"]["fallback_stopped_sessions"], json({"sess_aaaaaaaaaaaaaaaaaaaa"})) << o.out;
  EXPECT_EQ(stop["detail"]["left_running_sessions"], json({others, nobodys})) << o.out;
  EXPECT_FALSE(Running(ours));
  EXPECT_TRUE(Running(others));
  EXPECT_TRUE(Running(nobodys));
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "removed") << o.out;

  ProgramOutcome again = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(ActionOf(again.Out(), "stop_managed_sessions")["status"], "skipped") << again.out;
  EXPECT_TRUE(Running(others));
  EXPECT_TRUE(Running(nobodys));
}

// A daemon killed while its runtime runs keeps the runtime's row; with no
// daemon left, uninstall still ends the session.
TEST_F(UninstallTransientRuntimeProgramTest, ARuntimeOfAKilledDaemonEndsWithIt) {
  std::vector<Started> started = RunDetached({{}});
  ASSERT_EQ(started.size(), 1u);
  StopDaemon(SIGKILL);
  ASSERT_TRUE(Running(started[0].session));
  ProgramOutcome o = Run({"uninstall", "--yes"}, Env());
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.Out()["ok"], true) << o.out;
  EXPECT_EQ(TransientActions(o.Out()), std::vector<std::string>{"removed ended tmux session " + started[0].session})
      << o.out;
  EXPECT_FALSE(Running(started[0].session));
  EXPECT_FALSE(Exists("user/.pellmor-io"));
}

}  // namespace
}  // namespace pellmor::cmd
