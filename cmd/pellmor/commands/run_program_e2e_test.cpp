// `pellmor run` of the real program against a real daemon (`bus run`), real
// tmux and the fake runtime, in a throw-away home with the managed fixture
// bot beta.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/exec.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/json_lines.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/terminal_program.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::WaitUntil;

constexpr char kNotRunning[] =
    "pellmor bus daemon is not running; run `pellmor bus install` or `pellmor bus start` first";

constexpr char kNoService[] = "http://127.0.0.1:9";

class RunProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    InitHome({alpha_, beta_});
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    PellmorProgramTest::TearDown();
  }

  bool InstallRuntimes() {
    std::string why;
    tmux_ = pellmorbus::testing::RuntimeHome::TmuxProgram(&why);
    if (tmux_.empty()) {
      why_ = why;
      return false;
    }
    std::string err = runtimes_.Install(P("user"), home_);
    EXPECT_EQ(err, "");
    return err.empty();
  }

  // A command line of the shell: command, with its output in <name>.out and
  // <name>.err and its exit status in <name>.rc.
  std::string Recorded(const std::string& command, const std::string& name) {
    return command + " > '" + P(name + ".out") + "' 2> '" + P(name + ".err") + "'; echo $? > '" + P(name + ".rc") +
           "'";
  }
  // The recorded command has ended, with status 0.
  void ExpectRecordedSuccess(const std::string& name) {
    ASSERT_TRUE(WaitUntil([&] { return !pellmorbus::testing::ReadFileOrEmpty(P(name + ".rc")).empty(); }))
        << pellmorbus::testing::ReadFileOrEmpty(P(name + ".err"));
    EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(P(name + ".rc")), "0\n")
        << pellmorbus::testing::ReadFileOrEmpty(P(name + ".err"));
  }
  // A terminal of the test's own: an outer tmux server (ended with the
  // test) whose session runs command in this home.
  base::CommandResult StartTerminal(const std::string& outer, const std::string& command) {
    runtimes_.TrackTmuxServer(outer);
    return Tmux(outer, {"-f", "/dev/null", "new-session", "-d", "-s", "outer", "-x", "120", "-y", "40", "-e",
                        "PELLMOR_IO_HOME=" + home_, command});
  }

  // One tmux command on a test-owned server.
  base::CommandResult Tmux(const std::string& socket, std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {tmux_, "-L", socket};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.stderr_mode = base::Stdio::ToStdout();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto r = base::RunCommand(ctx, cmd);
    cancel();
    return r;
  }
  // A client is attached to session on the session's own server.
  bool HasClient(const std::string& session) {
    auto clients = Tmux(session, {"list-clients", "-F", "#{client_session}"});
    return clients.ok() && clients.stdout_data.find(session) != std::string::npos;
  }

  // The run's best-effort telemetry goes to the profiles' service: a
  // loopback port that nobody serves.
  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha", .base_url = kNoService};
  pellmorbus::testing::FixtureAgent beta_{
      .handle = "acme.beta", .bot_name = "beta", .managed_session = true, .base_url = kNoService};
  pellmorbus::testing::RuntimeHome runtimes_;
  std::string tmux_, why_;
};

TEST_F(RunProgramTest, RefusesBeforeAnySocketCallAndWithoutADaemon) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"run", "--runtime", "/bin/true"}, "pellmor run requires --profile"},
      // The root shortcut: a leading flag list holding --runtime.
      {{"--runtime", "/bin/true"}, "pellmor run requires --profile"},
      {{"run", "acme.alpha", "acme.beta"}, "pellmor run requires --runtime"},
      {{"run", "--model=", "beta"}, "flag needs an argument: --model"},
      {{"run", "nosuchbot"}, "Ferlins bot \"nosuchbot\" is not installed on this computer"},
      {{"run", "acme.nobody"}, "agent profile \"acme.nobody\" was not found under"},
      {{"run", "beta", "--detach"}, kNotRunning},
  };
  for (const auto& c : cases) ExpectFailure(c.args, c.message);
  Outcome help = Run({"run", "--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("pellmor run\n")) << help.out;
}

TEST_F(RunProgramTest, DetachedManagedStartPrintsTheNotice) {
  if (!InstallRuntimes()) GTEST_SKIP() << why_;
  StartDaemon();
  Outcome o = Run({"run", "beta", "--detach"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // Not signed in (the temp HOME has no sign-in files): a warning only.
  EXPECT_NE(o.err.find("Heads-up: Claude Code isn't logged in yet"), std::string::npos) << o.err;
  std::string name;
  ASSERT_TRUE(RE2::PartialMatch(o.out, "\\(tmux session \"(pellmor-beta-[0-9a-f]{12})\"\\)", &name)) << o.out;
  pellmorbus::Paths paths = HomePaths();
  std::string prefix = "pellmor";
  std::string home;
  if (!paths.Principal.Origin.empty() && !paths.Principal.Name.empty()) {
    prefix += " --origin " + paths.Principal.Origin + " --account " + paths.Principal.Name;
  } else {
    home = " --home " + paths.Home;
  }
  // The program binds the home to the channel's default origin.
  std::string origin = paths.Principal.Origin.empty() ? pellmorbus::DefaultBaseURL() : paths.Principal.Origin;
  EXPECT_EQ(o.out, "Started claude runtime for @acme.beta detached (tmux session \"" + name + "\").\n" +
                       "The runtime route is armed, but @mention delivery is not verified yet.\n" +
                       "Send a fresh @mention and verify this exact runtime receives, reads/responds, and settles it "
                       "end to end: " + origin + "/llms/notifications.txt\n" +
                       "Attach from a terminal:  " + prefix + " run" + home + " --runtime claude --profile acme.beta\n" +
                       "Status:                  " + prefix + " runtime status" + home + " --profile acme.beta\n");

  // The same session again, attached from an outer tmux session of the
  // test's own: the client nests (tmux refuses to nest with TMUX set), and
  // returns once detached.
  const std::string outer = "pellmor-run-outer-" + std::to_string(::getpid());
  auto started = StartTerminal(outer, Recorded("'" + std::string(PELLMOR_BINARY) + "' run beta", "attach"));
  ASSERT_TRUE(started.ok()) << started.stdout_data;
  const std::string inner = name;
  ASSERT_TRUE(WaitUntil([&] { return HasClient(inner); })) << pellmorbus::testing::ReadFileOrEmpty(P("attach.err"));
  auto detached = Tmux(inner, {"detach-client", "-s", inner});
  ASSERT_TRUE(detached.ok()) << detached.stdout_data;
  ASSERT_NO_FATAL_FAILURE(ExpectRecordedSuccess("attach"));
  Tmux(outer, {"kill-server"});
}

TEST_F(RunProgramTest, FromAPaneOfTheSessionsOwnServerTheClientSwitches) {
  if (!InstallRuntimes()) GTEST_SKIP() << why_;
  StartDaemon();
  Outcome o = Run({"run", "beta", "--detach"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::string name;
  ASSERT_TRUE(RE2::PartialMatch(o.out, "\\(tmux session \"(pellmor-beta-[0-9a-f]{12})\"\\)", &name)) << o.out;

  // A terminal (an outer server of the test's own) with a client on the
  // session's server.
  const std::string outer = "pellmor-run-switch-" + std::to_string(::getpid());
  auto started = StartTerminal(outer, "env -u TMUX '" + tmux_ + "' -L " + name + " attach-session -t " + name);
  ASSERT_TRUE(started.ok()) << started.stdout_data;
  ASSERT_TRUE(WaitUntil([&] { return HasClient(name); }));
  // `run` from a pane of that server: attaching would refuse to nest there,
  // switching the client succeeds at once.
  std::string command = Recorded("env PELLMOR_IO_HOME='" + home_ + "' '" + PELLMOR_BINARY + "' run beta", "switch");
  auto window = Tmux(name, {"new-window", "-d", "-t", name, command});
  ASSERT_TRUE(window.ok()) << window.stdout_data;
  ASSERT_NO_FATAL_FAILURE(ExpectRecordedSuccess("switch"));
  Tmux(outer, {"kill-server"});
}

TEST_F(RunProgramTest, TransientRuntimeDetachesOrPrintsWhatItWroteLast) {
  if (!InstallRuntimes()) GTEST_SKIP() << why_;
  StartDaemon();
  const std::string runtime = runtimes_.BinDir() + "/claude";
  Outcome o = Run({"run", "--runtime", runtime, "--profile", "acme.alpha", "--detach"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::string runID;
  ASSERT_TRUE(RE2::PartialMatch(
      o.out, "\nStop: +pellmor runtime stop --home " + RE2::QuoteMeta(home_) + " --profile acme.alpha (sess_[A-Za-z0-9_-]+)\n",
      &runID))
      << o.out;
  // A stop ends the supervision, not the tmux session: the test ends that.
  std::string session;
  EXPECT_TRUE(RE2::PartialMatch(o.out, "\\(tmux session \"(pellmor-run-[a-z0-9-]+)\"\\)", &session)) << o.out;
  if (!session.empty()) runtimes_.TrackTmuxServer(session);
  Outcome stopped = Run({"runtime", "stop", "--profile", "acme.alpha", runID});
  ASSERT_EQ(stopped.code, 0) << stopped.err;

  // A runtime that prints 200 lines and ends, attached from a terminal of
  // the test's own: the last 80 pieces of its output follow, and its log
  // is gone.
  Put("user/talker.sh", "#!/bin/sh\ni=1\nwhile [ $i -le 200 ]; do echo \"line $i\"; i=$((i+1)); done\n", 0700);
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(P("user"), "settings",
                                                            "mode=child\nchild=" + P("user/talker.sh") + "\n"));
  const std::string outer = "pellmor-run-exit-" + std::to_string(::getpid());
  auto started = StartTerminal(outer, Recorded("'" + std::string(PELLMOR_BINARY) + "' run --runtime '" + runtime +
                                                   "' --profile acme.alpha --role task",
                                               "exit"));
  ASSERT_TRUE(started.ok()) << started.stdout_data;
  ASSERT_NO_FATAL_FAILURE(ExpectRecordedSuccess("exit"));
  std::string out = pellmorbus::testing::ReadFileOrEmpty(P("exit.out"));
  EXPECT_NE(out.find("line 200"), std::string::npos) << out;
  EXPECT_EQ(out.find("line 100"), std::string::npos) << out;
  const std::string logs = HomePaths().Bus + "/runtime-logs";
  ASSERT_TRUE(logs.starts_with(dir_ + "/"));
  // Only the log of the runtime stopped above is left (a stop keeps it).
  for (const std::string& name : List(logs.substr(dir_.size() + 1))) EXPECT_EQ(name, runID + ".log");
  Tmux(outer, {"kill-server"});
}

// `run` attached at a terminal and ended by a SIGTERM (a `kill`, a logout
// ending the session's programs), twice: it says what ended it and exits
// 143; the tmux client it attached goes with it (the terminal is the
// shell's again) and the session runs on.
TEST_F(RunProgramTest, ARunEndedBySigtermSaysSoAndLeavesTheSessionRunning) {
  if (!InstallRuntimes()) GTEST_SKIP() << why_;
  StartDaemon();
  Outcome o = Run({"run", "beta", "--detach"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::string name;
  ASSERT_TRUE(RE2::PartialMatch(o.out, "\\(tmux session \"(pellmor-beta-[0-9a-f]{12})\"\\)", &name)) << o.out;
  runtimes_.TrackTmuxServer(name);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    pellmorbus::testing::TerminalProgram term({PELLMOR_BINARY, "run", "beta"}, {});
    ASSERT_TRUE(term.Started()) << term.Error();
    ASSERT_TRUE(WaitUntil([&] { return HasClient(name); })) << term.Output();
    term.Signal(SIGTERM);
    EXPECT_EQ(term.Wait(), 128 + SIGTERM) << term.Output();
    EXPECT_NE(term.Output().find("the run was ended (SIGTERM)"), std::string::npos) << term.Output();
    EXPECT_TRUE(WaitUntil([&] { return !HasClient(name); })) << term.Output();
    EXPECT_TRUE(Tmux(name, {"has-session", "-t", name}).ok());
  }
}

// The notice of a detached transient runtime tells what its stop does: the
// supervision ends and the session keeps running, in the stop's own words,
// with the command that ends the session. A second run answers the same
// runtime with the same notice; after the stop the session still runs, and
// the command, typed as printed, ends it.
TEST_F(RunProgramTest, ADetachedNoticeSaysWhatAStopLeavesRunningAndHowToEndIt) {
  if (!InstallRuntimes()) GTEST_SKIP() << why_;
  StartDaemon();
  const std::vector<std::string> run = {"run", "--runtime", runtimes_.BinDir() + "/claude", "--profile",
                                        "acme.alpha", "--detach"};
  Outcome o = Run(run);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::string runID, line, session, end;
  ASSERT_TRUE(RE2::PartialMatch(o.out,
                                "\nStop: +pellmor runtime stop [^\n]* --profile acme.alpha (sess_[A-Za-z0-9_-]+)\n"
                                "A stop ends supervision only\\. (The runtime's tmux session "
                                "\"(pellmor-run-[a-z0-9-]+)\" keeps running; end it with: ([^\n]+))\n",
                                &runID, &line, &session, &end))
      << o.out;
  runtimes_.TrackTmuxServer(session);
  auto running = [&] { return Tmux(session, {"has-session", "-t", session}).ok(); };

  Outcome again = Run(run);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, o.out);

  Outcome stopped = Run({"runtime", "stop", "--profile", "acme.alpha", runID});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.err.find(line + "\n"), std::string::npos) << stopped.err << "\n" << line;
  EXPECT_TRUE(running());
  Outcome ended = RunAs("/bin/sh", {"-c", end});
  EXPECT_EQ(ended.code, 0) << end << "\n" << ended.err;
  EXPECT_FALSE(running());
}

// A tmux that refuses the runtime's session (a stand-in that fails
// new-session as a machine out of processes does): `run` says the launch
// failed, and the daemon's log keeps why in tmux's own words, each time;
// words that look like they hold a secret are withheld there.
TEST_F(RunProgramTest, ARefusedRuntimeSessionLeavesTmuxsWordsInTheDaemonLog) {
  if (!InstallRuntimes()) GTEST_SKIP() << why_;
  Put("tmux-says", "create window failed: fork failed: Resource temporarily unavailable\n");
  ASSERT_FALSE(base::MkdirAll(P("tools"), 0700));
  Put("tools/tmux",
      "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = new-session ]; then cat '" + P("tmux-says") +
          "' >&2; exit 1; fi\ndone\nexec '" + tmux_ + "' \"$@\"\n",
      0700);
  StartDaemon({{"PELLMOR_IO_TMUX_BIN", P("tools/tmux")}});
  const std::string log = home_ + "/logs/pellmord.jsonl";
  auto failures = [&] {
    std::vector<json> out;
    for (const json& line : pellmorbus::testing::ReadJsonLines(log)) {
      if (line.value("msg", "") == "runtime.launch_failed") out.push_back(line["data"]);
    }
    return out;
  };
  const std::vector<std::string> run = {"run", "--runtime", runtimes_.BinDir() + "/claude", "--profile",
                                        "acme.alpha", "--detach"};
  auto refused = [&](size_t count, const std::string& error) {
    Outcome o = Run(run);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("UPSTREAM_ERROR: could not launch runtime"), std::string::npos) << o.err;
    std::vector<json> logged = failures();
    ASSERT_EQ(logged.size(), count) << pellmorbus::testing::ReadFileOrEmpty(log);
    EXPECT_EQ(logged.back()["profile"], "acme.alpha");
    EXPECT_TRUE(RE2::FullMatch(logged.back().value("session_name", ""), "pellmor-run-alpha-[0-9a-f]{12}"))
        << logged.back();
    EXPECT_EQ(logged.back()["error"], "tmux new-session: exit status 1; tmux said " + error);
  };
  for (size_t pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    refused(pass, "\"create window failed: fork failed: Resource temporarily unavailable\"");
  }
  // Words of two lines, one that looks like a secret: withheld.
  Put("tmux-says", "duplicate session\nclm_abcdefghijklmnop\n");
  refused(3, "(withheld: it looks like it holds a secret)");
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(log).find("clm_abcdefghijklmnop"), std::string::npos);
}

TEST_F(RunProgramTest, ADaemonWhoseProgramWasReplacedNamesItAndTheRestart) {
  if (!InstallRuntimes()) GTEST_SKIP() << why_;
  // An upgrade without a restart: a new program renamed over the daemon's.
  ASSERT_EQ(StartDaemonThenReplaceItsProgram(P("bin")), P("bin/pellmor"));
  const std::vector<std::string> run = {"run", "--runtime", runtimes_.BinDir() + "/claude", "--profile",
                                        "acme.alpha", "--detach"};
  for (int pass = 0; pass < 2; ++pass) {
    Outcome o = Run(run);
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_NE(o.err.find("could not prepare pellmor command: pellmor binary must exist: " + ReplacedProgramAdvice(P("bin/pellmor"))), std::string::npos)
        << o.err;
  }
  // Restarted, the daemon runs the new program and the run starts.
  StopDaemon();
  StartDaemonAs(P("bin/pellmor"));
  Outcome o = Run(run);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  std::string session, runID;
  EXPECT_TRUE(RE2::PartialMatch(o.out, "\\(tmux session \"(pellmor-run-[a-z0-9-]+)\"\\)", &session)) << o.out;
  if (!session.empty()) runtimes_.TrackTmuxServer(session);
  ASSERT_TRUE(RE2::PartialMatch(o.out, "--profile acme.alpha (sess_[A-Za-z0-9_-]+)\n", &runID)) << o.out;
  EXPECT_EQ(Run({"runtime", "stop", "--profile", "acme.alpha", runID}).code, 0);
}

}  // namespace
}  // namespace pellmor::cmd
