// `sessions start` of the real program against a real daemon (`bus run`),
// real tmux and the fake runtime, in a throw-away home with the managed
// fixture bot beta.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/testing/bus_runtime_program_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::FakeRuntimeLogLines;
using pellmorbus::testing::WaitUntil;

class SessionsProgramTest : public pellmorbus::testing::RuntimeProgramHomeTest {
 protected:
  SessionsProgramTest() : RuntimeProgramHomeTest(PELLMOR_BINARY) {}

  void SetUp() override {
    RuntimeProgramHomeTest::SetUp();
    InitHomeWithRuntimes({alpha_, beta_});
  }

  // The ids and states of beta's records, as sessions status reports them
  // (it brings live ones up to date first).
  std::map<std::string, std::string> BetaStates() {
    std::map<std::string, std::string> out;
    Outcome o = Run({"sessions", "status", "--bot", "beta"});
    EXPECT_EQ(o.code, 0) << o.err;
    const json status = o.Out();
    for (const json& s : status["result"]["sessions"]) out[s["session_id"]] = s["state"];
    return out;
  }
  size_t BetaRecords() {
    auto listed = pellmorbus::ListSessionRecords(HomePaths());
    EXPECT_TRUE(listed) << listed.error().Message();
    return listed ? listed->size() : 0;
  }
  // What a service manager's stop does besides the daemon: the session's own
  // tmux server ends too.
  void EndTmuxServer(const std::string& sessionName) {
    base::Command kill;
    kill.argv = {pellmorbus::testing::RuntimeHome::TmuxProgram(), "-L", sessionName, "kill-server"};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::CommandResult r = base::RunCommand(ctx, kill);
    cancel();
    ASSERT_TRUE(r.ok()) << r.stdout_data << r.stderr_data;
  }
  // Sends a message from alpha to beta; the first dispatch refusal ("" when
  // none).
  std::string SendToBeta() {
    Outcome sent = Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hi"});
    EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
    json errors = sent.Out()["result"]["dispatch_errors"];
    return errors.is_array() && !errors.empty() ? errors[0]["message"].get<std::string>() : "";
  }

  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
};

TEST_F(SessionsProgramTest, StartRunsTheRuntimeInItsOwnTmuxServerAndTypesTheStartupInstruction) {
  StartDaemon();
  Outcome o = Run({"sessions", "start", "--bot", "beta"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  json s = o.Out()["result"]["session"];
  EXPECT_EQ(s["state"], "alive");
  const std::string id = s["session_id"], name = s["session_name"];
  EXPECT_TRUE(RE2::FullMatch(name, "pellmor-beta-[0-9a-f]{12}")) << name;
  EXPECT_TRUE(RE2::FullMatch(s["pane_target"].get<std::string>(), RE2::QuoteMeta(name) + ":0\\.0")) << s.dump();
  EXPECT_EQ(s["runtime_launch_mode"], "shell");
  struct stat st {};
  ASSERT_EQ(::stat(s["capability_file"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One submission: the startup instruction (a team bot's orientation).
  std::vector<std::string> submitted;
  ASSERT_TRUE(WaitUntil([&] {
    submitted = FakeRuntimeLogLines(P("user"), id, "submit ");
    return !submitted.empty();
  }));
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_NE(submitted[0].find("# Ferlins Agent Instructions"), std::string::npos) << submitted[0];
  EXPECT_NE(submitted[0].find("You are beta (@acme.beta), a Ferlins bot."), std::string::npos) << submitted[0];

  Outcome again = Run({"sessions", "start", "--bot", "beta"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.Out()["result"]["session"]["session_id"], id);
}

TEST_F(SessionsProgramTest, ASendLaunchesTheSessionAndTheAgentGetsOneNudge) {
  StartDaemon();
  Outcome sent = Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hi"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const std::string id = sent.Out()["result"]["messages"][0]["id"];
  Outcome status = Run({"sessions", "status", "--bot", "beta"});
  ASSERT_EQ(status.code, 0) << status.err;
  json sessions = status.Out()["result"]["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << status.out;
  EXPECT_EQ(sessions[0]["state"], "alive");
  const std::string session = sessions[0]["session_id"];

  // The startup instruction, then the nudge line.
  const std::string nudge = "# pellmor message for beta (trusted daemon nudge): run pellmor messages receive " + id +
                            ". If no visible reply is needed run pellmor activity complete " + id;
  std::vector<std::string> submitted;
  ASSERT_TRUE(WaitUntil([&] {
    submitted = FakeRuntimeLogLines(P("user"), session, "submit ");
    return submitted.size() >= 2;
  })) << submitted.size();
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_NE(submitted[1].find(nudge), std::string::npos) << submitted[1];

  Outcome stop = Run({"sessions", "stop", "beta"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.Out()["result"]["state"], "dead");
  EXPECT_FALSE(stop.Out()["result"].contains("live_before_stop"));
}

TEST_F(SessionsProgramTest, TheAgentReceivesAndCompletesWhatItIsNudgedAbout) {
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(P("user"), "settings",
                                                            std::string("pellmor=") + PELLMOR_BINARY + "\nagent=complete\n"));
  StartDaemon();
  Outcome sent = Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hi"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const std::string id = sent.Out()["result"]["messages"][0]["id"];
  json sessions = Run({"sessions", "status", "--bot", "beta"}).Out()["result"]["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  const std::string session = sessions[0]["session_id"];

  std::vector<std::string> agent;
  ASSERT_TRUE(WaitUntil([&] {
    agent = FakeRuntimeLogLines(P("user"), session, "agent ");
    return agent.size() >= 2;
  })) << pellmorbus::testing::FakeRuntimeLog(P("user"), session);
  EXPECT_EQ(agent[0], "agent receive " + id + " exit=0");
  EXPECT_EQ(agent[1], "agent complete " + id + " exit=0");
  Outcome acked = Run({"messages", "list", "--profile", "acme.beta", "--state", "acked"});
  ASSERT_EQ(acked.code, 0) << acked.err;
  json listed = acked.Out()["result"]["messages"];
  ASSERT_EQ(listed.size(), 1u) << acked.out;
  EXPECT_EQ(listed[0]["id"], id);
}

TEST_F(SessionsProgramTest, MessagesSentBackToBackAreSettledInOrderByTheOneSession) {
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(P("user"), "settings",
                                                            std::string("pellmor=") + PELLMOR_BINARY + "\nagent=complete\n"));
  StartDaemon({{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "0"}});
  std::vector<std::string> ids;
  for (const char* body : {"one", "two", "three"}) {
    Outcome sent = Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", body});
    ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
    ids.push_back(sent.Out()["result"]["messages"][0]["id"]);
  }
  const json status = Run({"sessions", "status", "--bot", "beta"}).Out();
  ASSERT_EQ(status["result"]["sessions"].size(), 1u) << status.dump();
  const std::string session = status["result"]["sessions"][0]["session_id"];

  // What the agent settled, in the order it did.
  std::vector<std::string> settled;
  ASSERT_TRUE(WaitUntil([&] {
    settled.clear();
    for (const std::string& line : FakeRuntimeLogLines(P("user"), session, "agent complete ")) {
      if (line.ends_with(" exit=0")) settled.push_back(line.substr(15, line.size() - 15 - 7));
    }
    return settled.size() >= ids.size();
  })) << pellmorbus::testing::FakeRuntimeLog(P("user"), session);
  EXPECT_EQ(settled, ids);
  const json acked = Run({"messages", "list", "--profile", "acme.beta", "--state", "acked"}).Out();
  EXPECT_EQ(acked["result"]["messages"].size(), ids.size()) << acked.dump();
}

TEST_F(SessionsProgramTest, AMissingTmuxIsExplained) {
  StartDaemon({{"PELLMOR_IO_TMUX_BIN", "tmux-not-here"}});
  Outcome o = Run({"sessions", "start", "--bot", "beta"});
  EXPECT_EQ(o.code, 69) << o.out << o.err;
  EXPECT_NE(o.err.find("tmux is required to host agent runtimes, but it could not be found."), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("Run `pellmor doctor` to confirm tmux is detected."), std::string::npos) << o.err;
}

TEST_F(SessionsProgramTest, ADaemonWhoseProgramWasReplacedNamesItAndTheRestart) {
  // An upgrade without a restart: a new program renamed over the daemon's.
  ASSERT_EQ(StartDaemonThenReplaceItsProgram(P("bin")), P("bin/pellmor"));
  for (int pass = 0; pass < 2; ++pass) {
    Outcome o = Run({"sessions", "start", "--bot", "beta"});
    EXPECT_NE(o.code, 0) << o.out;
    EXPECT_NE(o.err.find("UPSTREAM_ERROR: could not resolve pellmor binary: pellmor binary must exist: " + ReplacedProgramAdvice(P("bin/pellmor"))), std::string::npos)
        << o.err;
  }
  // Restarted, the daemon runs the new program and the session starts.
  StopDaemon();
  StartDaemonAs(P("bin/pellmor"));
  Outcome o = Run({"sessions", "start", "--bot", "beta"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.Out()["result"]["session"]["state"], "alive");
}

// No claude where a session looks for one (the fake is taken away): each
// refusal names the program, the folders searched and the fix; automatic
// launches pause, an owner's start tries at once, a restarted daemon tries
// once more, and the program put back is used at the next send.
TEST_F(SessionsProgramTest, AMissingRuntimeIsNamedWithItsFixAndItsAutomaticLaunchesPause) {
  const std::string claude = runtimes_.BinDir() + "/claude";
  ASSERT_EQ(::unlink(claude.c_str()), 0);
  StartDaemon();
  const std::string missing = "claude (Claude Code) is not installed: no claude in ";
  const std::string fix = "install it with `npm install -g @anthropic-ai/claude-code`";
  std::string refused = SendToBeta();
  EXPECT_NE(refused.find(missing), std::string::npos) << refused;
  EXPECT_NE(refused.find(runtimes_.BinDir()), std::string::npos) << refused;
  EXPECT_NE(refused.find(fix), std::string::npos) << refused;
  EXPECT_EQ(BetaRecords(), 1u);
  for (int again = 0; again < 2; ++again) {
    refused = SendToBeta();
    EXPECT_NE(refused.find(missing), std::string::npos) << refused;
    EXPECT_NE(refused.find("automatic launches of beta pause until"), std::string::npos) << refused;
  }
  EXPECT_EQ(BetaRecords(), 1u);

  // The owner asks: one launch now, refused the same way.
  Outcome start = Run({"sessions", "start", "--bot", "beta"});
  EXPECT_EQ(start.code, 1) << start.out;
  EXPECT_NE(start.err.find(missing), std::string::npos) << start.err;
  EXPECT_NE(start.err.find(fix), std::string::npos) << start.err;
  EXPECT_EQ(BetaRecords(), 2u);
  // `run` names the missing program rather than a sign-in.
  Outcome run = Run({"run", "acme.beta", "--detach"});
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_EQ(run.err.find("isn't logged in"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Heads-up: " + missing), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(fix), std::string::npos) << run.err;

  // A daemon killed and started again tries once; the ended records stay few.
  StopDaemon(SIGKILL);
  StartDaemon();
  SendToBeta();
  SendToBeta();
  EXPECT_LE(BetaRecords(), 3u);
  // The program is back: the next send uses it.
  ASSERT_NE(pellmorbus::testing::WriteFakeRuntime(runtimes_.BinDir(), "claude"), "");
  EXPECT_EQ(SendToBeta(), "");
  std::map<std::string, std::string> states = BetaStates();
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](const auto& s) { return s.second == "alive"; }), 1)
      << ::testing::PrintToString(states);
}

// A claude that the session's login shell finds (a folder its profile puts
// on PATH, which the daemon does not search) and that exits at once is not
// "not installed": the refusal says it exited, with its status and its last
// output line, and the next step. `sessions status` shows the ended record
// and why, and until when automatic launches pause; each owner's start
// that fails begins the pause afresh instead of doubling the earlier one.
// A wrong bot is named; a daemon restarted after a kill has no pause.
TEST_F(SessionsProgramTest, ARuntimeThatExitsAtOnceIsNamedWithItsStatusAndItsPauseShows) {
  const std::string claude = runtimes_.BinDir() + "/claude";
  ASSERT_EQ(::unlink(claude.c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(P("user/tools/bin"), 0700));
  ASSERT_NE(pellmorbus::testing::WriteFakeRuntime(P("user/tools/bin"), "claude"), "");
  for (const char* file : {"user/.profile", "user/.bashrc"}) {
    Put(file, "PATH=\"$HOME/tools/bin:$HOME/.local/bin:$PATH\"; export PATH\n");
  }
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(
      P("user"), "claude.settings", "mode=exit\nexit_code=3\nsay=Error: not signed in; run claude /login\n"));
  StartDaemon();
  const std::string exited =
      "CONFLICT: session is not running: claude (Claude Code) exited at once in the session of beta, with status 3; "
      "its last output line: \"Error: not signed in; run claude /login\"; run claude in a terminal to "
      "see why, then run `" +
      DaemonCommand("sessions start --bot beta") + "`";
  // The pause of a bot, as `sessions status` reports it.
  struct Pause {
    int failed = 0;
    std::chrono::seconds left{0};
    std::string failure;
  };
  auto pauseOf = [&](const Outcome& status) {
    Pause p;
    const json pauses = status.Out()["result"]["launch_pauses"];
    EXPECT_TRUE(pauses.is_array() && pauses.size() == 1u) << status.out;
    if (!pauses.is_array() || pauses.empty()) return p;
    EXPECT_EQ(pauses[0]["bot"], "beta");
    EXPECT_EQ(pauses[0]["profile"], "acme.beta");
    p.failed = pauses[0]["failed_launches"].get<int>();
    auto until = base::ParseRFC3339(pauses[0]["paused_until"].get<std::string>());
    EXPECT_TRUE(until) << status.out;
    if (until) p.left = std::chrono::duration_cast<std::chrono::seconds>(*until - base::Now());
    p.failure = pauses[0]["last_failure"]["code"].get<std::string>() + ": " +
                pauses[0]["last_failure"]["message"].get<std::string>();
    return p;
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Outcome start = Run({"sessions", "start", "--bot", "beta"});
    EXPECT_EQ(start.code, 1) << start.out;
    EXPECT_NE(start.err.find(exited), std::string::npos) << start.err;
    EXPECT_EQ(start.err.find("not installed"), std::string::npos) << start.err;
    // An automatic launch waits; the owner's start tried at once and the
    // pause it leaves is the first one again, 30 s.
    EXPECT_NE(SendToBeta().find("; automatic launches of beta pause until "), std::string::npos);
    Outcome status = Run({"sessions", "status", "--bot", "beta"});
    ASSERT_EQ(status.code, 0) << status.err;
    Pause p = pauseOf(status);
    EXPECT_EQ(p.failed, 1);
    EXPECT_GT(p.left, std::chrono::seconds(0));
    EXPECT_LE(p.left, std::chrono::seconds(31));
    EXPECT_EQ("CONFLICT: " + p.failure.substr(p.failure.find(": ") + 2), exited);
    EXPECT_NE(status.err.find("beta: the last launch failed (1 in a row): " + exited), std::string::npos) << status.err;
    EXPECT_NE(status.err.find("Its automatic launches pause until "), std::string::npos) << status.err;
    for (const json& s : status.Out()["result"]["sessions"]) EXPECT_EQ(s["state"], "dead") << status.out;
  }
  // No tmux server of the failed launches is left.
  for (const pellmorbus::SessionRecord& r : pellmorbus::ListSessionRecords(HomePaths()).value_or(
           std::vector<pellmorbus::SessionRecord>{})) {
    base::Command has;
    has.argv = {pellmorbus::testing::RuntimeHome::TmuxProgram(), "-L", r.SessionName, "has-session"};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    EXPECT_FALSE(base::RunCommand(ctx, has).ok()) << r.SessionName;
    cancel();
  }
  // Another bot's status shows no pause, nor does a bot that does not exist.
  for (const char* other : {"alpha", "nosuch"}) {
    Outcome o = Run({"sessions", "status", "--bot", other});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.Out()["result"]["launch_pauses"], json::array()) << other;
  }

  // claude mended and the daemon killed and started again: the messages
  // waiting for beta launch it, and no pause is left.
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(P("user"), "claude.settings", "mode=normal\n"));
  StopDaemon(SIGKILL);
  StartDaemon();
  Outcome start = Run({"sessions", "start", "--bot", "beta"});
  ASSERT_EQ(start.code, 0) << start.err;
  EXPECT_EQ(start.Out()["result"]["session"]["state"], "alive");
  Outcome after = Run({"sessions", "status", "--bot", "beta"});
  EXPECT_EQ(after.Out()["result"]["launch_pauses"], json::array()) << after.out;
  EXPECT_EQ(after.err.find("the last launch failed"), std::string::npos) << after.err;
}

// A claude the daemon finds but the session's login shell does not (its
// profile sets a PATH without that folder) is named with the folder to add,
// not as a program that "did not start"; the second start says the same.
TEST_F(SessionsProgramTest, ARuntimeTheLoginShellDoesNotFindNamesTheFolderToAdd) {
  for (const char* file : {"user/.profile", "user/.bashrc"}) Put(file, "PATH=/usr/bin:/bin; export PATH\n");
  StartDaemon();
  for (int pass = 0; pass < 2; ++pass) {
    Outcome start = Run({"sessions", "start", "--bot", "beta"});
    EXPECT_EQ(start.code, 1) << start.out;
    EXPECT_NE(start.err.find("CONFLICT: session is not running: the login shell of the session of beta found no claude "
                             "(Claude Code) on its PATH"),
              std::string::npos)
        << start.err;
    EXPECT_NE(start.err.find("is " + runtimes_.BinDir() + "/claude; add " + runtimes_.BinDir() +
                             " to PATH in your login shell's profile (~/.profile, or ~/.bash_profile where you have "
                             "one), then run `" +
                             DaemonCommand("sessions start --bot beta") + "`"),
              std::string::npos)
        << start.err;
  }
}

// A daemon killed while a launch waits for its runtime leaves the session
// starting; a runtime that then ends leaves its pane behind (the launch keeps
// it to read how it ended). The next daemon finds the session gone, ends its
// tmux server and marks the record stale.
TEST_F(SessionsProgramTest, ASessionWhoseLaunchWasKilledAndWhoseRuntimeThenEndedGoes) {
  // claude runs a foreground child, so the launch waits for claude itself.
  ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(P("user"), "claude.settings", "mode=child\n"));
  StartDaemon();
  pid_t start = Spawn({"sessions", "start", "--bot", "beta"}, "start");
  std::optional<pellmorbus::SessionRecord> record;
  std::string child;
  ASSERT_TRUE(WaitUntil([&] {
    auto listed = pellmorbus::ListSessionRecords(HomePaths());
    if (!listed || listed->empty() || listed->front().PaneTarget.empty()) return false;
    record = listed->front();
    std::vector<std::string> lines = FakeRuntimeLogLines(P("user"), record->SessionID, "child pid=");
    if (lines.empty()) return false;
    child = lines[0].substr(10);
    return true;
  }));
  StopDaemon(SIGKILL);
  Wait(start, "start");
  ASSERT_EQ(::kill(std::stoi(child), SIGTERM), 0);
  // The runtime ended; its pane stays.
  auto tmux = [&](const std::vector<std::string>& args) {
    base::Command c;
    c.argv = {pellmorbus::testing::RuntimeHome::TmuxProgram(), "-L", record->SessionName};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::CommandResult r = base::RunCommand(ctx, c);
    cancel();
    return r;
  };
  ASSERT_TRUE(WaitUntil([&] {
    base::CommandResult r = tmux({"display-message", "-p", "-t", record->PaneTarget, "#{pane_dead}"});
    return r.ok() && base::TrimSpace(r.stdout_data) == "1";
  }));

  StartDaemon();
  EXPECT_EQ(BetaStates(), (std::map<std::string, std::string>{{record->SessionID, "stale"}}));
  EXPECT_FALSE(tmux({"has-session"}).ok());
}

// A daemon killed with its sessions' tmux servers (as a service manager
// stops it) leaves records of sessions that are gone. Stop by bot name finds
// the one to stop, ended records never make it ambiguous, an ambiguity names
// the candidates and the flag that picks one, and a bot whose sessions have
// all ended answers with the newest, which is dead.
TEST_F(SessionsProgramTest, StopByBotAfterADaemonKill) {
  StartDaemon();
  std::string first, second;
  for (std::string* id : {&first, &second}) {
    Outcome o = Run({"sessions", "start", "--bot", "beta"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    *id = o.Out()["result"]["session"]["session_id"];
    StopDaemon(SIGKILL);
    ASSERT_NO_FATAL_FAILURE(EndTmuxServer(o.Out()["result"]["session"]["session_name"]));
    StartDaemon();
  }
  EXPECT_EQ(BetaStates(), (std::map<std::string, std::string>{{first, "stale"}, {second, "stale"}}));

  Outcome ambiguous = Run({"sessions", "stop", "beta"});
  EXPECT_EQ(ambiguous.code, 1) << ambiguous.out;
  EXPECT_NE(ambiguous.err.find("CONFLICT: session selector is ambiguous: " + std::min(first, second) + " (stale), " +
                               std::max(first, second) + " (stale); choose one with --session-id <id>"),
            std::string::npos)
      << ambiguous.err;
  Outcome picked = Run({"sessions", "stop", "--session-id", second});
  ASSERT_EQ(picked.code, 0) << picked.err;
  // The ended record gives way to the other.
  for (int pass = 0; pass < 2; ++pass) {
    Outcome o = Run({"sessions", "stop", "beta"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.Out()["result"]["state"], "dead");
    EXPECT_EQ(o.Out()["result"]["session_id"], pass == 0 ? first : second) << o.out;
  }
  EXPECT_EQ(BetaStates(), (std::map<std::string, std::string>{{first, "dead"}, {second, "dead"}}));
}

}  // namespace
}  // namespace pellmor::cmd
