// `sessions start` of the real program against a real daemon (`bus run`),
// real tmux and the fake runtime, in a throw-away home with the managed
// fixture bot beta.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/exec.h"
#include "internal/base/sys.h"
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
