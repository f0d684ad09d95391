/*
 * Checks how `pellmor run` hands itself to a Docker agent container, first by calling the code
 * directly and then by running the program. A test writes the install marker, scripts a container
 * and its `docker exec` answers, calls maybeDelegateRuntimeToDocker, and reads both the returned
 * DockerDelegation and the recorded docker calls. An unhandled result without an error means the
 * run goes on on the host; a handled one carries the outcome, which may be an error. Smaller tests
 * feed the marker reader, the account comparison and the argument builder alone. One last test
 * repeats the handover on the real engine.
 */
#include "cmd/pellmor/docker/run_handover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/runners.h"
#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/pellmorbus/docker/slug.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_docker.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/real_docker.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

constexpr const char* kRunDockerOrigin = "https://agents.example";
// The container name that follows from the origin above when a marker names none: the host
// "agents.example" becomes "agents-example" behind the "pellmor-agent-" prefix. The two constants
// must change together.
const std::string kRunDockerContainer = "pellmor-agent-agents-example";

// The three overrides capture this fixture and read its flags when called, so a test can set
// daemonAnswers_ halfway through and the next Delegate sees it.
class RunDockerTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void SetUp() override {
    AccountHomeTest::SetUp();
    // An inherited value of either variable would change results: the first keeps every run on the
    // host, the second is passed into the container as one more `-e` pair. TERM is pinned below
    // because it too appears in the compared arguments.
    UnsetEnv("PELLMOR_IO_AGENT_SANDBOX");
    UnsetEnv("PELLMOR_IO_SKIP_ATTACH");
    SetEnv("TERM", "xterm-256color");
    docker_ = std::make_unique<pellmorbus::testing::FakeDocker>(P("docker"));
    // The seam asks whether the daemon is unavailable, hence the negation: with the default false
    // flag no daemon answers, which is the condition for a handover.
    noDaemon_.emplace(hostDaemonUnavailableForDockerRuntime, [this](const base::Context&, const Paths&) {
      return !daemonAnswers_;
    });
    // Both streams share one flag, false by default, so an attached run is refused however the
    // tests themselves were started.
    stdin_.emplace(dockerRuntimeStdinIsTerminal, [this] { return terminals_; });
    stdout_.emplace(dockerRuntimeStdoutIsTerminal, [this] { return terminals_; });
  }
  void TearDown() override {
    // The fake was built in a directory of the base fixture, so it is released before that fixture
    // is torn down.
    docker_.reset();
    AccountHomeTest::TearDown();
  }
  // Mode 0600 is part of the setup: the reader refuses a marker with mode 0644, as MarkerTable
  // shows. A failed assertion here returns from this helper only, not from the calling test.
  void Marker(const nlohmann::json& m) {
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(paths_.Bus + "/docker-agent.json", m.dump(), 0600));
  }
  // A container takes a run only if it is running and its credentials name the wanted origin, so
  // this scripts both: the running state, and the answer to the `cat` that reads the credentials.
  // Passing another origin gives a container that counts as not paired. The credentials hold no
  // account fields, so the account comparison is left to ContainerAccountMismatches.
  void RunningPaired(const std::string& container = kRunDockerContainer, const std::string& origin = kRunDockerOrigin) {
    docker_->AddContainer(container, pellmorbus::testing::DockerLabels{}, true);
    nlohmann::json auth = {{"daemon_id", "dmn_c"}, {"daemon_token", "pdt_x"}, {"base_url", origin},
                           {"label", "c"},         {"capabilities", nlohmann::json::array()},
                           {"paired_at", "2026-01-01T00:00:00Z"}};
    docker_->AddExecAnswer(container, "cat /state/bus/daemon-auth.json", 0, auth.dump());
  }
  RuntimeRunOptions Opts() {
    RuntimeRunOptions o;
    o.Runtime = "claude";
    // Detached by default, because terminals_ is false and an attached run would end in the
    // terminal message.
    o.Detach = true;
    return o;
  }
  DockerDelegation Delegate(const RuntimeRunOptions& o) {
    return maybeDelegateRuntimeToDocker(base::Background(), paths_, o);
  }

  std::unique_ptr<pellmorbus::testing::FakeDocker> docker_;
  bool daemonAnswers_ = false;
  bool terminals_ = false;
  // Optional, so that the overrides are installed in SetUp and not on construction. Members are
  // destroyed in reverse order, so the overrides end before the flags they read.
  std::optional<base::ScopedOverride<bool(const base::Context&, const Paths&)>> noDaemon_;
  std::optional<base::ScopedOverride<bool()>> stdin_, stdout_;
};

TEST_F(RunDockerTest, DelegatesIntoTheRunningPairedContainer) {
  // The trailing slash is missing from the origin in the container's credentials, so the test
  // passes only if the two are compared in a normalized form.
  Marker({{"base_url", std::string(kRunDockerOrigin) + "/"}});
  RunningPaired();
  docker_->AddExecAnswer(kRunDockerContainer, "pellmor run", 0, "");
  DockerDelegation d = Delegate(Opts());
  EXPECT_TRUE(d.Handled);
  EXPECT_FALSE(d.Err) << d.Err.Message();
  // The prefix picks out the run itself. Reading the credentials is an exec as well, but one
  // without `-e`, so it does not count here.
  auto execs = docker_->CallsStartingWith("exec -e");
  ASSERT_EQ(execs.size(), 1u);
  // The sandbox variable makes the inner `pellmor run` stay where it is; StaysOnTheHost shows that
  // it stops a further handover.
  EXPECT_EQ(execs[0].argv, (std::vector<std::string>{"exec", "-e", "PELLMOR_IO_AGENT_SANDBOX=1", "-e",
                                                     "TERM=xterm-256color", kRunDockerContainer, "pellmor", "run", "--runtime",
                                                     "claude", "--detach"}));
  // Exit 3 inside: run exits 3 and prints nothing more.
  docker_->Edit([](nlohmann::json& st) { st["exec"].erase(st["exec"].size() - 1); });
  // The erased entry was the last one scripted, the run's answer with status 0. The credentials
  // answer before it stays, so the container still counts as paired.
  docker_->AddExecAnswer(kRunDockerContainer, "pellmor run", 3, "");
  d = Delegate(Opts());
  const CliExitError* e = base::As<CliExitError>(d.Err);
  ASSERT_NE(e, nullptr) << d.Err.Message();
  EXPECT_EQ(e->Code, 3);
  EXPECT_EQ(e->Message, "");
  // Detached by PELLMOR_IO_SKIP_ATTACH instead of --detach.
  SetEnv("PELLMOR_IO_SKIP_ATTACH", "1");
  RuntimeRunOptions o = Opts();
  // Neither stream is a terminal, so without the variable this run would be refused. It goes
  // through with the variable passed on by `-e` and no `--detach` among the arguments.
  o.Detach = false;
  // The earlier runs are in the log too; clearing it lets the count below stand for this call
  // alone.
  docker_->ClearLog();
  (void)Delegate(o);
  execs = docker_->CallsStartingWith("exec -e");
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].argv, (std::vector<std::string>{"exec", "-e", "PELLMOR_IO_AGENT_SANDBOX=1", "-e",
                                                     "PELLMOR_IO_SKIP_ATTACH=1", "-e", "TERM=xterm-256color", kRunDockerContainer,
                                                     "pellmor", "run", "--runtime", "claude"}));
}

// The marker and a running, paired container are in place from the start, so a handover would
// succeed. Each case therefore stays on the host only because of the one condition it sets.
TEST_F(RunDockerTest, StaysOnTheHost) {
  Marker({{"base_url", kRunDockerOrigin}});
  RunningPaired();
  auto stays = [&](const RuntimeRunOptions& o) {
    DockerDelegation d = Delegate(o);
    return !d.Handled && !d.Err;
  };
  {
    SetEnv("PELLMOR_IO_AGENT_SANDBOX", "1");
    EXPECT_TRUE(stays(Opts()));
    UnsetEnv("PELLMOR_IO_AGENT_SANDBOX");
  }
  {
    // The second way to recognise the sandbox: home is /state and the entrypoint script exists.
    // The variable from the case before is already unset, so it cannot be what answers here.
    SetEnv("PELLMOR_IO_HOME", "/state");
    base::ScopedOverride exists(dockerRuntimeFileExists, [](const std::string& p) {
      return p == "/usr/local/bin/agent-entrypoint.sh";
    });
    EXPECT_TRUE(runningInsideDockerAgentSandbox());
    // The override still reports the script as present, so the false result comes from the home
    // alone. This also puts the home back for the cases that follow.
    SetEnv("PELLMOR_IO_HOME", paths_.Home);
    EXPECT_FALSE(runningInsideDockerAgentSandbox());
  }
  // Each change spoils one field of options that would otherwise be handed over. Home, CWD and the
  // runtimes holding a slash, a backslash or a leading tilde look like host paths, which need not
  // exist in the container. "gemini" is a plain name that stays on the host as well.
  for (auto change : std::vector<std::function<void(RuntimeRunOptions&)>>{
           [](RuntimeRunOptions& o) { o.Home = "/some/home"; }, [](RuntimeRunOptions& o) { o.CWD = "/tmp"; },
           [](RuntimeRunOptions& o) { o.Runtime = "/usr/bin/claude"; }, [](RuntimeRunOptions& o) { o.Runtime = "a\\claude"; },
           [](RuntimeRunOptions& o) { o.Runtime = "~claude"; }, [](RuntimeRunOptions& o) { o.Runtime = "gemini"; }}) {
    RuntimeRunOptions o = Opts();
    change(o);
    EXPECT_TRUE(stays(o)) << o.Home << o.CWD << o.Runtime;
  }
  daemonAnswers_ = true;
  EXPECT_TRUE(stays(Opts()));
  daemonAnswers_ = false;
  // A marker and a host profile that the manifest does not list.
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureProfile(paths_, {.handle = "acme.alpha", .bot_name = "alpha",
                                                                 .base_url = kRunDockerOrigin}));
  RuntimeRunOptions o = Opts();
  // The profile exists on the host, so the host runs it although a marker is present.
  // AProjectedProfileOfAnotherOrigin is the counterpart, where the manifest lists the profile and
  // the container gets the run.
  o.Profile = "acme.alpha";
  EXPECT_TRUE(stays(o));
  // The log is never cleared in this test, so this covers all the cases above at once.
  EXPECT_TRUE(docker_->CallsStartingWith("exec -e").empty());
}

// The cases share one fake and build on each other, so their order matters: the container is added
// stopped, then set running, then paired with another origin, then paired properly. The later
// cases break that working state, and the one that empties PATH comes last because docker cannot
// be found after it.
TEST_F(RunDockerTest, Messages) {
  Marker({{"base_url", kRunDockerOrigin}});
  const std::string m = paths_.Bus + "/docker-agent.json";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  auto nothing = [] {};
  std::vector<Case> cases = {
      {"not running", [&] { docker_->AddContainer(kRunDockerContainer, pellmorbus::testing::DockerLabels{}, false); },
       "Docker agent container \"" + kRunDockerContainer + "\" is stopped; run `docker start " + kRunDockerContainer +
           "`, then retry `pellmor run`"},
      {"not paired", [&] { docker_->Edit([&](nlohmann::json& st) { st["containers"][kRunDockerContainer]["running"] = true; }); },
       "Docker agent container \"" + kRunDockerContainer + "\" is running but not paired yet; pair it with `docker exec -it " +
           kRunDockerContainer + " pellmor bus pair --base-url " + kRunDockerOrigin + "`"},
      {"paired elsewhere", [&] { RunningPaired(kRunDockerContainer, "https://other.example"); },
       "Docker agent container \"" + kRunDockerContainer + "\" is running but not paired yet; pair it with `docker exec -it " +
           kRunDockerContainer + " pellmor bus pair --base-url " + kRunDockerOrigin + "`"},
      {"no terminal", [&] { docker_->Edit([](nlohmann::json& st) { st["exec"] = nlohmann::json::array(); });
                            // The exec list is emptied first, or the credentials for the other
                            // origin, scripted by the case before, would still be there to answer
                            // the `cat`.
                            RunningPaired(); },
       "Docker agent runtime attach needs an interactive terminal; rerun in a terminal or pass --detach"},
      {"inspect fails", [&] { docker_->AddFault("inspect -f", 1, "engine down", 0, 1); },
       "Docker agent container \"" + kRunDockerContainer + "\" could not be inspected; start Docker and try again: "},
      {"missing", [&] { docker_->Edit([](nlohmann::json& st) { st["containers"] = nlohmann::json::object(); }); },
       "Docker agent container \"" + kRunDockerContainer + "\" is configured for this Pellmor install but was not found; "
       "rerun the Docker installer or remove " + m},
      {"no docker", [&] { SetEnv("PATH", P("nothing")); },
       "Docker agent container \"" + kRunDockerContainer + "\" is configured for this Pellmor install, but the docker command "
       "is not on your PATH; install Docker or rerun the Docker installer after Docker is available"},
  };
  (void)nothing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    RuntimeRunOptions o = Opts();
    // Only this case attaches. The others stay detached, so the missing terminal cannot replace
    // the message they are after. The choice hangs on the name string, so renaming the case means
    // changing it here too.
    if (std::string(c.name) == "no terminal") o.Detach = false;
    DockerDelegation d = Delegate(o);
    EXPECT_TRUE(d.Handled);
    // Only the first want.size() characters are compared, since the inspect message continues with
    // a cause after "try again: ".
    EXPECT_EQ(d.Err.Message().substr(0, c.want.size()), c.want) << d.Err.Message();
  }
}

// The container is always ag_container, owned by acme. The first four rows each set one host-side
// field that disagrees and expect the message for that field; empty fields are not compared. The
// last row sets all four in agreement, with other letter case and with a handle as the selected
// account and an id as the other, and expects no error.
TEST(RunDockerAccounts, ContainerAccountMismatches) {
  dockerRuntimeTarget t;
  pellmorbus::DaemonAuth c;
  c.AccountID = "ag_container";
  c.OwnerHandle = "acme";
  struct Case {
    std::string accountID, ownerHandle, selected, account, want;
  };
  for (const Case& x : {Case{"ag_host", "", "", "", "paired host and container credentials belong to different accounts"},
                        Case{"", "other", "", "", "host targets account other, but the container is paired as acme"},
                        Case{"", "", "ag_else", "", "selected account does not match the container credentials"},
                        Case{"", "", "", "zeta", "selected account zeta does not match container account acme"},
                        Case{"AG_CONTAINER", "ACME", "acme", "ag_container", ""}}) {
    // All four fields are assigned in each round, so nothing from the previous row stays in the
    // shared target.
    t.accountID = x.accountID;
    t.ownerHandle = x.ownerHandle;
    t.selectedAccount = x.selected;
    t.Account = x.account;
    EXPECT_EQ(validateDockerRuntimeContainerAccount(t, c).Message(), x.want);
  }
  // An id and a handle cannot be weighed against each other, so "ag_1" with "acme" is not a known
  // mismatch. Two ids or two handles can, ignoring case, and an empty side says nothing.
  EXPECT_FALSE(knownAccountMismatch("ag_1", "acme"));
  EXPECT_FALSE(knownAccountMismatch("Acme", "acme"));
  EXPECT_TRUE(knownAccountMismatch("acme", "zeta"));
  EXPECT_TRUE(knownAccountMismatch("ag_1", "ag_2"));
  EXPECT_FALSE(knownAccountMismatch("", "acme"));
}

// Values equal to the defaults, the bot "default" and the role "main", are left out, so the first
// case shrinks to a bare `run`. A named bot follows `run` directly, and the runtime's own
// arguments come after `--` so that `run` does not take them for its flags. The model loses its
// surrounding blanks.
TEST(RunDockerArgs, DelegatedArgv) {
  RuntimeRunOptions bare;
  bare.Bot = "default";
  EXPECT_EQ(dockerRuntimeDelegatedArgv(bare), std::vector<std::string>{"run"});
  RuntimeRunOptions named;
  named.Bot = "alpha";
  named.Role = "main";
  named.Args = {"--x"};
  EXPECT_EQ(dockerRuntimeDelegatedArgv(named), (std::vector<std::string>{"run", "alpha", "--", "--x"}));
  RuntimeRunOptions task;
  task.Role = "task";
  task.Model = " opus ";
  EXPECT_EQ(dockerRuntimeDelegatedArgv(task), (std::vector<std::string>{"run", "--model", "opus", "--role", "task"}));
}

TEST_F(RunDockerTest, TheModelVariables) {
  Marker({{"base_url", kRunDockerOrigin}});
  RunningPaired();
  docker_->AddExecAnswer(kRunDockerContainer, "pellmor run", 0, "");
  RuntimeRunOptions o = Opts();
  o.Model = "opus";
  o.ModelExplicit = true;
  ASSERT_FALSE(Delegate(o).Err);
  auto execs = docker_->CallsStartingWith("exec -e");
  ASSERT_EQ(execs.size(), 1u);
  // Seven elements are `exec` and three `-e` pairs: the sandbox variable and the two model
  // variables. What follows them is covered by other tests.
  std::vector<std::string> head(execs[0].argv.begin(), execs[0].argv.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{"exec", "-e", "PELLMOR_IO_AGENT_SANDBOX=1", "-e",
                                            "PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT=1", "-e",
                                            "PELLMOR_IO_RUNTIME_REQUEST_MODEL=opus"}));
  // A TERM holding a line break is dropped.
  SetEnv("TERM", "xterm\nevil");
  EXPECT_EQ(sanitizedDockerRuntimeEnv("TERM"), "");
}

TEST_F(RunDockerTest, MarkerTable) {
  const std::string m = paths_.Bus + "/docker-agent.json";
  // An empty container name counts as absent, so the name is derived from the origin.
  Marker({{"base_url", kRunDockerOrigin}, {"container", ""}});
  auto r = readDockerRuntimeInstallMarker(paths_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->target.Container, "pellmor-agent-" + pellmorbus::dockerAgentSlug(kRunDockerOrigin));
  struct Case {
    nlohmann::json marker;
    std::string want;
  };
  // A slash makes a container name invalid, and a base_url of blanks only is treated as missing.
  for (const Case& c : {Case{{{"base_url", kRunDockerOrigin}, {"container", "pellmor-agent-a/b"}},
                             "Docker agent marker " + m + " has invalid container \"pellmor-agent-a/b\"; rerun the "
                             "Docker installer or remove this marker"},
                        Case{{{"base_url", "  "}}, "Docker agent marker " + m +
                                                        " is missing base_url; rerun the Docker installer or remove "
                                                        "this marker"}}) {
    Marker(c.marker);
    EXPECT_EQ(ErrorOf(readDockerRuntimeInstallMarker(paths_)).Message(), c.want);
  }
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(m, "{not json", 0600));
  // Finding the text at position 0 is a prefix test, which leaves the JSON parser's own wording
  // out of the comparison.
  EXPECT_EQ(ErrorOf(readDockerRuntimeInstallMarker(paths_)).Message().rfind("Docker agent marker " + m +
                                                                           " is invalid JSON: ", 0),
            0u);
  // The file still holds the broken JSON, yet the error is now about opening it: the mode is
  // checked before the content is parsed.
  ASSERT_FALSE(base::Chmod(m, 0644));
  EXPECT_EQ(ErrorOf(readDockerRuntimeInstallMarker(paths_)).Message().rfind("could not open Docker agent marker " + m, 0),
            0u);
  ASSERT_FALSE(base::Remove(m));
  // The link's target is well-formed JSON. Had it been followed and read, the error would be the
  // missing base_url and not a failure to open.
  Put("elsewhere.json", "{}");
  ASSERT_FALSE(base::Symlink(P("elsewhere.json"), m));
  EXPECT_EQ(ErrorOf(readDockerRuntimeInstallMarker(paths_)).Message().rfind("could not open Docker agent marker " + m, 0),
            0u);
}

// No marker is written here. The manifest entry "acme.beta.json" claims the profile acme.beta for
// the container, and the profile's own base_url decides which container that is.
TEST_F(RunDockerTest, AProjectedProfileOfAnotherOrigin) {
  const std::string other = "https://team.other.example";
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureProfile(paths_, {.handle = "acme.beta", .bot_name = "beta",
                                                                 .base_url = other}));
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(paths_.Home + "/agents/.pellmor-agent-projected.manifest",
                                                  R"({"files":["acme.beta.json"]})", 0600));
  const std::string container = "pellmor-agent-" + pellmorbus::dockerAgentSlug(other);
  RuntimeRunOptions o = Opts();
  o.Profile = "acme.beta";
  // Not there yet: the projected-profile message.
  EXPECT_EQ(Delegate(o).Err.Message(), "Docker agent container \"" + container +
                                           "\" is expected for projected profile \"acme.beta\" but was not found; "
                                           "rerun the Docker installer or remove the projected profile manifest");
  RunningPaired(container, other);
  docker_->AddExecAnswer(container, "pellmor run", 0, "");
  DockerDelegation d = Delegate(o);
  EXPECT_TRUE(d.Handled);
  EXPECT_FALSE(d.Err) << d.Err.Message();
  // One exec for two Delegate calls: the first ended at the missing container, before any run was
  // started.
  EXPECT_EQ(docker_->CallsStartingWith("exec -e").size(), 1u);
}

}  // namespace
}  // namespace pellmor::cmd

namespace pellmor::cmd {
namespace {

// The real program: `pellmor run` with a marker and no daemon hands the run
// to the container and ends with its status, printing nothing more, also
// when no profile is given (this profile is not one of the host's, so the
// marker's container takes it).
using RunDockerProgramTest = PellmorProgramTest;

TEST_F(RunDockerProgramTest, DelegatedExitStatusIsTheCommands) {
  InitHome({});
  Paths paths = HomePaths();
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(paths.Bus + "/docker-agent.json",
                                                  nlohmann::json{{"base_url", kRunDockerOrigin}}.dump(), 0600));
  // The program runs as a separate process, where the overrides of this process do not reach. It
  // finds the fake through the PATH and the directory variable given to each Run, so the test's
  // own PATH is left alone.
  pellmorbus::testing::FakeDocker docker(P("docker"), /*onPath=*/false);
  docker.AddContainer(kRunDockerContainer, pellmorbus::testing::DockerLabels{}, true);
  nlohmann::json auth = {{"daemon_id", "dmn_c"}, {"daemon_token", "pdt_x"}, {"base_url", kRunDockerOrigin},
                         {"label", "c"},         {"capabilities", nlohmann::json::array()},
                         {"paired_at", "2026-01-01T00:00:00Z"}};
  docker.AddExecAnswer(kRunDockerContainer, "cat /state/bus/daemon-auth.json", 0, auth.dump());
  // Status 3 cannot be confused with 1, which the program returns for its own refusals below.
  docker.AddExecAnswer(kRunDockerContainer, "pellmor run", 3, "");
  // An unset PATH gives null, which must not be appended to a string, so each Run checks it. The
  // fake's directory goes first, to be found ahead of an installed docker.
  const char* path = ::getenv("PATH");
  // Standard input is not a terminal here: without --detach the attach is refused.
  pellmorbus::testing::ProgramOutcome refused =
      Run({"run", "--profile", "acme.alpha", "--runtime", "claude"},
          {{"PATH", docker.BinDir() + ":" + (path ? path : "")}, {"PELLMOR_FAKE_DOCKER_DIR", docker.Dir()}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("Docker agent runtime attach needs an interactive terminal; rerun in a terminal or pass "
                             "--detach"),
            std::string::npos)
      << refused.err;
  pellmorbus::testing::ProgramOutcome out =
      Run({"run", "--profile", "acme.alpha", "--runtime", "claude", "--detach"},
          {{"PATH", docker.BinDir() + ":" + (path ? path : "")}, {"PELLMOR_FAKE_DOCKER_DIR", docker.Dir()},
           {"TERM", "xterm-256color"}});
  EXPECT_EQ(out.code, 3) << out.err;
  // Only the command's audit line; nothing about the exit.
  EXPECT_EQ(out.err.rfind("account=", 0), 0u) << out.err;
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  auto execs = docker.CallsStartingWith("exec -e");
  // The refused attach adds no entry, which shows that the terminal check comes before the exec.
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].argv, (std::vector<std::string>{"exec", "-e", "PELLMOR_IO_AGENT_SANDBOX=1", "-e",
                                                     "TERM=xterm-256color", kRunDockerContainer, "pellmor", "run",
                                                     "--runtime", "claude", "--profile", "acme.alpha", "--detach"}));

  // Without a profile: the container's own profiles choose, so the run goes
  // to it rather than being refused for want of --profile.
  pellmorbus::testing::ProgramOutcome bare =
      Run({"run", "--runtime", "claude", "--detach"},
          {{"PATH", docker.BinDir() + ":" + (path ? path : "")}, {"PELLMOR_FAKE_DOCKER_DIR", docker.Dir()},
           {"TERM", "xterm-256color"}});
  EXPECT_EQ(bare.code, 3) << bare.err;
  EXPECT_EQ(bare.err.find("requires --profile"), std::string::npos) << bare.err;
  execs = docker.CallsStartingWith("exec -e");
  // The log keeps growing across the runs, so this one is the second entry.
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[1].argv, (std::vector<std::string>{"exec", "-e", "PELLMOR_IO_AGENT_SANDBOX=1", "-e",
                                                     "TERM=xterm-256color", kRunDockerContainer, "pellmor", "run",
                                                     "--runtime", "claude", "--detach"}));
  // With no marker the host's refusal stands.
  ASSERT_FALSE(base::Remove(paths.Bus + "/docker-agent.json"));
  // The fake docker and its paired container are still available, so the removed marker alone
  // makes the difference.
  pellmorbus::testing::ProgramOutcome refusedHere =
      Run({"run", "--runtime", "claude", "--detach"},
          {{"PATH", docker.BinDir() + ":" + (path ? path : "")}, {"PELLMOR_FAKE_DOCKER_DIR", docker.Dir()}});
  EXPECT_EQ(refusedHere.code, 1);
  EXPECT_NE(refusedHere.err.find("pellmor run requires --profile"), std::string::npos) << refusedHere.err;
}

}  // namespace
}  // namespace pellmor::cmd

namespace pellmor::cmd {
namespace {

// On the real engine: a container of the pinned image whose `pellmor` is a
// stand-in that records its arguments and exits 3, and whose pairing file
// answers the origin.
class RunDockerRealEngineTest : public RunDockerTest {
 protected:
  void SetUp() override {
    pellmorbus::testing::RealDockerOrSkip();
    // A skip inside the called helper only returns from that helper, so it has to be asked for
    // here before the setup goes on.
    if (IsSkipped()) return;
    RunDockerTest::SetUp();
    docker_.reset();  // the real docker, not the fake
  }
  void TearDown() override {
    // The test framework calls TearDown after a skip as well. The base SetUp has not run then, so
    // its counterpart must not run either.
    if (!IsSkipped()) RunDockerTest::TearDown();
  }
};

TEST_F(RunDockerRealEngineTest, DelegatesIntoARealContainer) {
  pellmorbus::testing::RealDockerLane lane;
  const std::string container = "pellmor-agent-" + lane.RunID();
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_FALSE(base::MkdirAll(P("state/bus"), 0755));
  ASSERT_EQ(::chown(P("state").c_str(), 1001, 1001), 0);
  nlohmann::json auth = {{"daemon_id", "dmn_c"}, {"daemon_token", "pdt_x"}, {"base_url", kRunDockerOrigin},
                         {"label", "c"},         {"capabilities", nlohmann::json::array()},
                         {"paired_at", "2026-01-01T00:00:00Z"}};
  // Bound at /state, this becomes the path that the handover reads the credentials from. It is
  // readable by everyone because the file belongs to the user running the test.
  Put("state/bus/daemon-auth.json", auth.dump(), 0644);
  Put("stand-in", "#!/bin/bash\necho \"$@\" > /state/argv\nexit 3\n", 0755);
  // `sleep infinity` replaces the image's entrypoint, so the container stays up without starting
  // an agent. The root filesystem is read-only; the state mount is left writable for the recorded
  // arguments.
  auto r = lane.Docker({"create", "--name", container, "--label", lane.Label(), "--init", "--read-only",
                        "--mount", "type=bind,src=" + P("state") + ",dst=/state", "--mount",
                        "type=bind,src=" + P("stand-in") + ",dst=/usr/local/bin/pellmor,readonly", "--entrypoint",
                        "sleep", pellmorbus::testing::RealDockerPrincipalImage(), "infinity"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(lane.Docker({"start", container}).code, 0);
  // The container is named after this test run and not after the origin, so the marker has to give
  // the name.
  Marker({{"base_url", kRunDockerOrigin}, {"container", container}});
  DockerDelegation d = Delegate(Opts());
  EXPECT_TRUE(d.Handled);
  const CliExitError* e = base::As<CliExitError>(d.Err);
  ASSERT_NE(e, nullptr) << d.Err.Message();
  EXPECT_EQ(e->Code, 3);
  EXPECT_EQ(Get("state/argv"), "run --runtime claude --detach\n");
  // Stopped, it says how to start it.
  ASSERT_EQ(lane.Docker({"stop", "-t", "0", container}).code, 0);
  EXPECT_EQ(Delegate(Opts()).Err.Message(), "Docker agent container \"" + container + "\" is stopped; run `docker start " +
                                                container + "`, then retry `pellmor run`");
}

}  // namespace
}  // namespace pellmor::cmd
