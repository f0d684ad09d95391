/*
 * Exercises uninstall at three depths: option parsing and prompt text alone, plans and runs made
 * in process over a temporary home, and the real binary started as a child. In process, parsed
 * options go to newUninstallResult, which refuses bad layouts, and then to addUninstallPlanActions
 * or performUninstallRun; the tests read the outcome back from the encoded JSON by action name.
 * The run fixture derives from the plan fixture, so both use host_ and the same failing PATH
 * lookup, and it adds a call log that shows the order of the drain and socket steps.
 */
#include "cmd/pellmor/commands/uninstall.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/bindings_test_fixture.h"
#include "internal/testing/daemon_process.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
namespace pb = pellmorbus;

// The names of a printed result's actions, in order.
std::vector<std::string> ActionNames(const json& out) {
  // An action without a name is kept as an empty string, so positions still match the printed
  // list, and a result without an actions array gives an empty vector.
  std::vector<std::string> names;
  for (const auto& a : out.value("actions", json::array())) names.push_back(a.value("name", ""));
  return names;
}
// The first match wins and a missing action gives a null json. Indexing that null with ["status"]
// yields null, so a comparison fails cleanly, while value() on it throws; is_null() is the way to
// check that an action is absent.
json ActionOf(const json& out, std::string_view name) {
  for (const auto& a : out.value("actions", json::array())) {
    if (a.value("name", "") == name) return a;
  }
  return json();
}
// Goes through the encoder, so the in-process tests check the same field names and values as the
// tests that read printed output.
json ActionOf(const pb::uninstallResult& r, std::string_view name) {
  return ActionOf(json::parse(pb::encodeUninstallResult(r)), name);
}

// Every file under root with its size and modification time.
std::map<std::string, std::string> TreeSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // With an error_code the walk does not throw: a root that does not exist gives an empty map, and
  // an error during the walk ends the loop.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    struct stat st{};
    // lstat describes a symbolic link itself and not its target. An entry that is gone by now is
    // left out.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The value is size:seconds.nanoseconds:mode, with the mode in decimal; an empty regular file
    // with mode 0600 ends in ":33152". Directories are entries too, so adding or removing a file
    // also shows in its parent's time.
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
  // ASSERT and not EXPECT, because error() may only be read when the result holds an error.
  for (const Case& c : cases) {
    auto o = parseUninstallOptions(c.args);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().Message(), c.error);
  }
  // The accepted form is a dot, the home's own name .pellmor-io, then .uninstall- and 24 hex
  // digits. The plain home in the table above is refused because it lacks that suffix.
  auto resume = parseUninstallOptions({"--resume-detached", "--home", "/u/..pellmor-io.uninstall-0123456789abcdef01234567"});
  ASSERT_TRUE(resume) << resume.error().Message();
  EXPECT_TRUE(resume->ResumeDetached);
  // NPMExplicit records that the flag was given, whatever its value: it is set even for the bare
  // name npm and clear for an empty command line.
  auto npm = parseUninstallOptions({"--npm", "npm"});
  ASSERT_TRUE(npm);
  EXPECT_TRUE(npm->NPMExplicit);
  EXPECT_FALSE(parseUninstallOptions({})->NPMExplicit);
}

TEST(UninstallOptionsTest, ConfirmPrompt) {
  // The last argument selects the Docker text. With false the whole prompt is compared, which
  // proves that nothing stands between the two paths and the question.
  EXPECT_EQ(uninstallConfirmPrompt("/h", "/f", false),
            "This will remove Pellmor and Ferlins local state:\n  /h\n  /f\nType 'uninstall' to continue: ");
  EXPECT_THAT(uninstallConfirmPrompt("/h", "/f", true),
              HasSubstr("Pass --skip-docker to keep them.\nType 'uninstall' to continue: "));
}

// In-process layout checks and plans of a home in the test tree: HOME is
// user/, the account home user/.pellmor-io, and nothing on PATH answers.
class UninstallPlanTest : public pellmorsync::testing::BindingHomeTest {
 protected:
  // Makes each lookup through uninstallLookPath fail, so a plan does not depend on the tools of
  // the machine running the test; "docker not found on PATH" in the plans comes from here.
  UninstallPlanTest()
      : look_(pb::uninstallLookPath, [](std::string_view name) -> base::Result<std::string> {
          return std::unexpected(base::Errorf("exec: %q: executable file not found in $PATH", name));
        }) {}

  void SetUp() override {
    BindingHomeTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("cache"));
    // A base::Error converts to true when it holds an error, so ASSERT_FALSE around such calls
    // means that they succeeded.
    ASSERT_FALSE(pb::EnsureBaseDirs(host_));
  }

  // Writes one [principals.NAME] table for each pair of name and home; {"kid", home + "/kid"}
  // becomes [principals.kid] with that home. Values go in unescaped, so they must be plain text
  // without quotes or backslashes.
  void Registry(const std::vector<std::pair<std::string, std::string>>& accounts) {
    std::string text = "schema_version = 1\n";
    for (const auto& [name, home] : accounts) {
      text += "\n[principals." + name + "]\norigin = \"https://pellmor.example\"\naccount = \"" + name +
              "\"\nhome = \"" + home + "\"\n";
    }
    MkdirAll("user/.config/pellmor-io");
    Put("user/.config/pellmor-io/config.toml", text);
  }

  // Makes root the configured library sync root of host_. A failed ASSERT in here leaves only this
  // helper, and the calling test goes on.
  void Configure(const std::string& root) {
    ASSERT_FALSE(pellmorsync::detail::writeConfig(
        host_, pellmorsync::Config{.Version = 1, .BaseURL = "https://pellmor.example", .Root = root,
                                   .Scope = "library-sync:read:team-wiki", .HumanID = "ag_alice",
                                   .ConfigGeneration = 1}));
  }

  // Stops before any action is added, so parse and layout refusals reach the test as an error
  // value instead of failing it.
  base::Result<pb::uninstallResult> Result(const std::vector<std::string>& args) {
    BASE_ASSIGN_OR_RETURN(pb::uninstallOptions o, parseUninstallOptions(args));
    return newUninstallResult(o);
  }

  // The counterpart of Result for layouts that must pass: a refusal is reported as a test failure
  // here, and the caller then gets an empty result whose checks fail in the ordinary way.
  pb::uninstallResult Plan(const std::vector<std::string>& args) {
    auto o = parseUninstallOptions(args);
    EXPECT_TRUE(o) << o.error().Message();
    auto r = newUninstallResult(*o);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    // Set before the actions are added, so that they are added to a result already marked as a dry
    // run.
    r->DryRun = true;
    addUninstallPlanActions(*r, *o);
    return *r;
  }

  // A member, so the lookup stays replaced for the whole test, including the code that runs in
  // derived fixtures.
  base::ScopedOverride<base::Result<std::string>(std::string_view)> look_;
};

TEST_F(UninstallPlanTest, LayoutChecks) {
  const std::string home = HomeDir();
  // A Ferlins home equal to the account home passes.
  auto equal = Result({"--ferlins-home", home});
  ASSERT_TRUE(equal) << equal.error().Message();
  EXPECT_EQ(equal->FerlinsHome, home);

  // The table is built before any setup runs, so paths and expected texts are fixed first. Each
  // setup then changes the environment or the files just before its own Result call.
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
    // An empty expected text stands for a layout that passes; the cases listed here all expect a
    // refusal.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    // Puts back what a setup may have changed. Without it the registry directory of the second
    // case would stay inside the home, and later cases could meet that refusal instead of their
    // own.
    SetEnv("XDG_CONFIG_HOME", P("user/.config"));
    (void)base::RemoveAll(P("user/.config/pellmor-io"));
    (void)base::RemoveAll(host_.Home + "/sync/config.json");
  }
  // With --purge-sync-root a root inside the home is no obstacle.
  Configure(home + "/docs");
  // The same root, home + "/docs", was refused in the loop without the flag. Now it is accepted
  // and is the single entry that uninstallSyncRoots returns.
  auto purge = Result({"--purge-sync-root"});
  ASSERT_TRUE(purge) << purge.error().Message();
  EXPECT_EQ(purge->SyncRoot, home + "/docs");
  EXPECT_EQ(uninstallSyncRoots(*purge), std::vector<std::string>{home + "/docs"});
}

// The recovery archive lies under HOME; a home that is HOME itself would
// remove it.
TEST_F(UninstallPlanTest, RecoveryArchiveInsideARemovalTree) {
  SetEnv("XDG_CONFIG_HOME", P("config"));
  SetEnv("PELLMOR_IO_HOME", P("user"));
  auto r = Result({"--ferlins-home", P("ferlins")});
  ASSERT_FALSE(r);
  // Only the start and the end of the message are compared, because the archive's own name below
  // .pellmor-io-retained/ is not fixed by the test.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("uninstall recovery archive " + P("user/.pellmor-io-retained/")));
  EXPECT_THAT(r.error().Message(),
              ::testing::EndsWith(" is inside Pellmor home scheduled for removal " + P("user") +
                                  "; choose a different account or Ferlins home layout that keeps "
                                  "$HOME/.pellmor-io-retained outside every removal tree"));
}

TEST_F(UninstallPlanTest, PlanOfAnUnpairedHome) {
  UnsetEnv("CODEX_HOME");  // one Codex home: the default one
  pb::uninstallResult r = Plan({"--ferlins-home", P("ferlins")});
  // Compares the complete list, so adding, dropping or moving a step in the plan must be matched
  // here. Skipped steps are listed as well: unpair_daemon is present although nothing is paired.
  EXPECT_EQ(ActionNames(json::parse(pb::encodeUninstallResult(r))),
            (std::vector<std::string>{"stop_managed_sessions", "unpair_daemon", "remove_docker_containers",
                                      "retain_recovery_stores", "purge_sync_root", "purge_agent_sync_roots",
                                      "uninstall_daemon", "reclaim_daemon_socket",
                                      "remove_codex_generation_snapshots", "remove_docker_runtime_markers",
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
  // The follow-up command names both homes explicitly and adds --all-accounts and --yes. The
  // action carries it twice, as an argument array and rendered inside the message, and both must
  // agree.
  const std::vector<std::string> args = {"pellmor", "uninstall",    "--home", HomeDir(), "--ferlins-home",
                                         P("ferlins"), "--all-accounts", "--yes"};
  EXPECT_EQ(shared["args"], json(args));
  EXPECT_EQ(shared["message"],
            "shared machine-wide surfaces are retained; remove them explicitly with: " + RenderCommand(args));
  EXPECT_EQ(ActionOf(r, "uninstall_cli")["status"], "skipped");
  EXPECT_EQ(ActionOf(r, "uninstall_cli")["message"],
            "shared machine-wide CLI preserved: explicit --all-accounts intent was not provided");

  // Neither plan passes --all-accounts, yet here uninstall_cli gives the flag as its reason, so
  // --skip-cli takes precedence over the missing intent. Skipped plugins appear as one
  // remove_plugins action, a name the full plan above does not have.
  pb::uninstallResult skip = Plan({"--ferlins-home", P("ferlins"), "--skip-cli", "--skip-plugins"});
  EXPECT_EQ(ActionOf(skip, "uninstall_cli")["message"], "--skip-cli set");
  EXPECT_EQ(ActionOf(skip, "remove_plugins")["message"], "--skip-plugins set");
}

TEST_F(UninstallPlanTest, UnreadablePairingIsPlannedForRetention) {
  // A pairing file that exists but cannot be parsed must not be taken for an unpaired home, which
  // would give the status "skipped" as in PlanOfAnUnpairedHome.
  Put("user/.pellmor-io/bus/daemon-auth.json", "{not json");
  pb::uninstallResult r = Plan({});
  json a = ActionOf(r, "unpair_daemon");
  EXPECT_EQ(a["status"], "planned");
  EXPECT_EQ(a["path"], HomeDir() + "/bus/daemon-auth.json");
  // The parser's wording is left open; the action only has to carry some error text next to its
  // planned status.
  EXPECT_FALSE(a.value("error", "").empty());
  EXPECT_THAT(a.value("message", ""), HasSubstr("uninstall will retain the credentials and Pellmor home"));
}

// A Docker runtime marker with --skip-docker keeps the home; the Ferlins
// home outside it is still planned (with --all-accounts it would be anyway,
// so without it the marker branch plans it on its own).
TEST_F(UninstallPlanTest, SkipDockerWithAMarkerKeepsTheHome) {
  // An empty JSON object is enough: the plan goes by this file and reports its path as
  // marker_path.
  Put("user/.pellmor-io/bus/docker-agent.json", "{}");
  pb::uninstallResult r = Plan({"--skip-docker", "--ferlins-home", P("ferlins")});
  json home = ActionOf(r, "remove_pellmor_home");
  EXPECT_EQ(home["status"], "skipped");
  EXPECT_EQ(home["detail"]["marker_path"], HomeDir() + "/bus/docker-agent.json");
  EXPECT_EQ(ActionOf(r, "remove_ferlins_home")["status"], "planned");
  EXPECT_EQ(ActionOf(r, "remove_saved_account")["message"], "Pellmor home will be preserved for Docker runtime state");
  EXPECT_EQ(ActionOf(r, "remove_docker_containers")["message"], "--skip-docker set");

  // With the Ferlins home equal to the account home, removing it would take the marker along, so
  // this time its removal is skipped too.
  pb::uninstallResult inside = Plan({"--skip-docker", "--ferlins-home", HomeDir()});
  EXPECT_EQ(ActionOf(inside, "remove_ferlins_home")["status"], "skipped");
}

// The real program, with the fake service as the paired origin: the plan
// without Docker, the refusal without a terminal, the confirmation at a
// pseudo-terminal, and a --npm that cannot be pinned.
class UninstallProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  UninstallProgramTest() : ProgramHomeTest(PELLMOR_BINARY) {}

  // Builds a paired home with a configured sync root. The directories must exist before the
  // pairing and the configuration are written into them.
  void SetUp() override {
    ProgramHomeTest::SetUp();
    SetEnv("XDG_CACHE_HOME", P("user/.cache"));
    // Stays empty and is the whole PATH that Env() hands to the child, so no tool can be found by
    // name.
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    auto paths = pb::ResolvePaths(home_);
    ASSERT_TRUE(paths);
    paths_ = *paths;
    ASSERT_FALSE(pb::EnsureBaseDirs(paths_));
    // The token is a distinctive text, so the dry-run test can search the output for it.
    pb::DaemonAuth auth{.DaemonID = "dmn_1", .Token = "pmdt_secret_token", .BaseURL = "https://pellmor.example",
                        .Label = "test"};
    ASSERT_TRUE(pb::InsertDaemonAuthForOriginIfAbsent(paths_, auth));
    // Lies beside user/ and so outside the account home; a root inside the home would be refused
    // unless --purge-sync-root is given.
    ASSERT_FALSE(base::MkdirAll(P("docs"), 0700));
    ASSERT_FALSE(pellmorsync::detail::writeConfig(
        paths_, pellmorsync::Config{.Version = 1, .BaseURL = "https://pellmor.example", .Root = P("docs"),
                                    .Scope = "library-sync:read:team-wiki", .HumanID = "ag_alice",
                                    .ConfigGeneration = 1}));
  }

  // No docker, claude or npm reachable by name.
  std::map<std::string, std::string> Env() { return {{"PATH", P("bin")}}; }

  // Runs uninstall with a pseudo-terminal and with its output sent to pty.out and pty.err. The
  // input is written before the child starts and waits in the terminal's buffer, so it must be
  // short; more than the buffer holds could block the write.
  pellmorbus::testing::ProgramOutcome RunWithInput(const std::vector<std::string>& args, const std::string& input) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    if (!input.empty()) {
      EXPECT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    std::vector<std::string> all = {"uninstall"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, all, Env(), P("pty.out"), P("pty.err"), slave);
    ::close(slave);
    EXPECT_GT(pid, 0);
    // Recorded in children_ before the wait, so the fixture knows of the child even if the wait
    // goes wrong.
    children_.push_back(pid);
    // The master end stays open until the child has ended. Closing it earlier hangs up the
    // terminal, and the child could see a failed read or end of input in place of the answer.
    auto outcome = Wait(pid, "pty");
    ::close(master);
    return outcome;
  }

  pb::Paths paths_;
};

TEST_F(UninstallProgramTest, DryRunPrintsThePlanAndChangesNothing) {
  // Taken after SetUp has written the pairing and the configuration, so only changes made by the
  // program can show up as a difference.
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
  // Sizes, times and modes are compared, so even rewriting a file with the same content would fail
  // the test.
  EXPECT_EQ(TreeSnapshot(P("user")), before);
}

TEST_F(UninstallProgramTest, WithoutATerminalItRefusesWithThePlan) {
  auto o = Run({"uninstall"}, Env());
  // Exit code 2 marks a missing confirmation, here and for a canceled prompt; failures of the run
  // itself give 1.
  EXPECT_EQ(o.code, 2) << o.err;
  json out = o.Out();
  EXPECT_EQ(out["ok"], false);
  // The flag was not given, but the result is marked as a dry run because the printed actions are
  // only a plan.
  EXPECT_EQ(out["dry_run"], true);
  EXPECT_EQ(out["confirmation_required"], true);
  EXPECT_EQ(out["message"],
            "Refusing to uninstall without confirmation. Re-run with --yes, or use --dry-run to inspect the plan.");
  EXPECT_THAT(ActionNames(out), ::testing::Contains("uninstall_cli"));
  // The pairing file stands for the home as a whole: if it is still there, the unpairing step has
  // not taken place.
  EXPECT_TRUE(Exists("user/.pellmor-io/bus/daemon-auth.json"));
}

TEST_F(UninstallProgramTest, ConfirmationAtATerminal) {
  // "Uninstall" shows that the comparison respects case. "\x04" is the terminal's end-of-input
  // character, so at the start of a line the program reads nothing at all.
  for (const std::string answer : {"Uninstall\n", "no\n", "\x04"}) {
    SCOPED_TRACE(answer);
    auto o = RunWithInput({}, answer);
    EXPECT_EQ(o.code, 2) << o.err;
    json out = o.Out();
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["message"], "Uninstall canceled.");
    // A cancellation prints no actions, unlike the refusal without a terminal, which includes the
    // plan.
    EXPECT_TRUE(out.value("actions", json::array()).empty());
  }
  // "uninstall" confirms; the run is not in this build, so it fails before
  // anything is removed.
  auto o = RunWithInput({}, "  uninstall \n");
  EXPECT_EQ(o.code, 1);
  // The prompt goes to standard error, which keeps standard output free for the JSON result.
  EXPECT_THAT(o.err, HasSubstr("Type 'uninstall' to continue: "));
  EXPECT_THAT(o.err, HasSubstr(std::string(kUninstallNotAvailable)));
  EXPECT_TRUE(Exists("user/.pellmor-io/bus/daemon-auth.json"));
}

TEST_F(UninstallProgramTest, AnUnpinnableNPMStopsBeforeAnything) {
  // --yes takes the question out of the way, so exit code 1 comes from the npm step, and the empty
  // standard output shows that no result was printed before it.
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
  // The begin and end overrides record the call and then run the real drain functions, so drain
  // state is really created and ended under host_. Only the socket reclaim is cut off: it records
  // and reports success.
  UninstallRunTest()
      : begin_(beginCodexListenLifecycleDrainFunc,
               [this](const base::Context& ctx, const pb::Paths& paths) -> base::Result<CodexListenDrainLease> {
                 // Calls the function by name and not through beginCodexListenLifecycleDrainFunc,
                 // which now leads back to this lambda and would recurse without end.
                 auto lease = beginCodexListenLifecycleDrain(ctx, paths);
                 calls_.push_back(lease ? "begin " + lease->Generation : "begin failed: " + lease.error().Message());
                 // The generation is not known in advance, so it is kept for the expected call
                 // lists. It stays empty if the drain could not begin.
                 if (lease) generation_ = lease->Generation;
                 return lease;
               }),
        end_(endCodexListenLifecycleDrainFunc,
             [this](const base::Context& ctx, std::string_view generation, const pb::Paths& paths) {
               // Recorded before the real call, so this entry proves only that the end was
               // requested; whether it worked shows in the status of the resume action.
               calls_.push_back("end " + std::string(generation));
               return endCodexListenLifecycleDrain(ctx, generation, paths);
             }),
        reclaim_(pb::reclaimDaemonSocketContext, [this](const base::Context&, const std::string&) {
          calls_.push_back("reclaim");
          return base::Error();
        }) {}

  // Like Plan, but marks the result as confirmed and performs the run. performUninstallRun returns
  // nothing here, so success and failure are read from the result's actions and ok field.
  pb::uninstallResult Perform(const std::vector<std::string>& args) {
    auto o = parseUninstallOptions(args);
    EXPECT_TRUE(o) << o.error().Message();
    auto r = newUninstallResult(*o);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    r->Confirmed = true;
    performUninstallRun(base::Background(), *r, *o);
    return *r;
  }

  // Declared ahead of the overrides, whose lambdas write to these two members. Members are
  // destroyed in reverse order, so the lambdas are gone before the strings they use.
  std::vector<std::string> calls_;
  std::string generation_;
  base::ScopedOverride<base::Result<CodexListenDrainLease>(const base::Context&, const pb::Paths&)> begin_;
  base::ScopedOverride<base::Error(const base::Context&, std::string_view, const pb::Paths&)> end_;
  base::ScopedOverride<base::Error(const base::Context&, const std::string&)> reclaim_;
};

// Without the service removal the run stops there, reopens admission and
// keeps the home.
TEST_F(UninstallRunTest, AFailedServiceRemovalStopsAndReopensAdmission) {
  pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins")});
  json out = json::parse(pb::encodeUninstallResult(r));
  EXPECT_EQ(out["ok"], false);
  std::vector<std::string> names = ActionNames(out);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "drain_codex_listen");
  EXPECT_EQ(ActionOf(out, "uninstall_daemon")["status"], "error") << out.dump(1);
  EXPECT_EQ(names.back(), "resume_codex_listen");
  EXPECT_EQ(ActionOf(out, "resume_codex_listen")["status"], "ok") << ActionOf(out, "resume_codex_listen").dump();
  ASSERT_FALSE(generation_.empty());
  // There is no "end" entry: here the resume action succeeds without a call through
  // endCodexListenLifecycleDrainFunc. There is no "reclaim" either, since the run stopped before
  // the socket step.
  EXPECT_EQ(calls_, (std::vector<std::string>{"begin " + generation_}));
  EXPECT_TRUE(Exists("user/.pellmor-io/bus"));
}

// A session the run cannot stop: the pairing step still runs, then the run
// stops before any recovery data, sync root or service is touched.
TEST_F(UninstallRunTest, AFailedSessionStopStopsAfterThePairing) {
  pb::SessionRecord nameless = pb::testing::ValidSessionRecord(host_, "sess_cccccccccccccccccccc");
  // The record is valid apart from the blanked name, so the missing name is the one reason its
  // session cannot be stopped.
  nameless.SessionName = "";
  ASSERT_FALSE(pb::WriteSessionRecord(host_, nameless));
  pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins")});
  json out = json::parse(pb::encodeUninstallResult(r));
  // The full list is the proof: after unpair_daemon only the resume follows, with no retention,
  // purge or service action in between.
  EXPECT_EQ(ActionNames(out), (std::vector<std::string>{"drain_codex_listen", "stop_managed_sessions", "unpair_daemon",
                                                        "resume_codex_listen"}));
  EXPECT_EQ(ActionOf(out, "stop_managed_sessions")["error"], "sess_cccccccccccccccccccc: missing session name");
  EXPECT_EQ(ActionOf(out, "resume_codex_listen")["status"], "ok");
  EXPECT_EQ(out["ok"], false);
  // Begin and end carry the same generation, so the run ended its own drain and not some other
  // one.
  EXPECT_EQ(calls_, (std::vector<std::string>{"begin " + generation_, "end " + generation_}));
}

// A pairing written after the run first looked stops it under the lock;
// the newer pairing stays and admission is reopened.
TEST_F(UninstallRunTest, APairingWrittenBeforeTheLockStopsTheRun) {
  // The hook runs after the run has looked at the pairing state and before it takes the lifecycle
  // lock. The fixture writes no pairing, so the run has seen none and finds one under the lock.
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
  // Read again from disk, so the check does not rely on what the run reports about the pairing it
  // kept.
  auto kept = pb::LoadDaemonAuths(host_);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_EQ(out.dump().find("pmdt_newer_token"), std::string::npos);
}

// With the service removed the run goes on to the home, which this build
// keeps, and admission stays closed.
TEST_F(UninstallRunTest, AfterTheServiceTheHomeIsKept) {
  // Declared before the override that appends to it by reference, so it outlives the lambda.
  std::vector<std::string> removals;
  base::ScopedOverride drained(pb::busUninstallWithExistingCodexDrainMode,
                               [&](std::string_view home, bool removeShared) -> base::Result<std::string> {
                                 // " shared" is added only when shared removal is requested. The
                                 // expected single entry is the bare home, which proves one call
                                 // with removeShared false, as --all-accounts was not given.
                                 removals.push_back(std::string(home) + (removeShared ? " shared" : ""));
                                 return std::string(R"({"installed":false})");
                               });
  pb::uninstallResult r = Perform({"--ferlins-home", P("ferlins")});
  json out = json::parse(pb::encodeUninstallResult(r));
  EXPECT_EQ(removals, std::vector<std::string>{HomeDir()});
  EXPECT_EQ(ActionOf(out, "uninstall_daemon")["status"], "removed");
  EXPECT_EQ(ActionOf(out, "reclaim_daemon_socket")["status"], "removed");
  EXPECT_EQ(ActionOf(out, "remove_pellmor_home")["status"], "error");
  EXPECT_EQ(ActionOf(out, "uninstall_cli")["message"],
            "account-local state was retained; machine-global CLI preserved for retry");
  // A null here means that no resume action was recorded, in contrast to the tests that stop
  // earlier.
  EXPECT_TRUE(ActionOf(out, "resume_codex_listen").is_null());
  // The kept home's drain is reopened by its owner at the end.
  EXPECT_EQ(ActionOf(out, "clear_codex_listen_drain")["status"], "ok") << out.dump(1);
  EXPECT_EQ(ActionNames(out).back(), "clear_codex_listen_drain");
  EXPECT_EQ(out["ok"], false);
  EXPECT_TRUE(Exists("user/.pellmor-io/bus"));
  // The clearing of the drain does not go through the end override either: after "begin" the only
  // recorded call is the socket reclaim.
  EXPECT_EQ(calls_, (std::vector<std::string>{"begin " + generation_, "reclaim"}));
}

}  // namespace
}  // namespace pellmor::cmd
