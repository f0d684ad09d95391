// Many messages to several managed bots at once, through the real program,
// daemon, tmux and the fake runtime acting as the agent: every message is
// received and settled once, each bot keeps one session, nothing hangs.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using pellmorbus::testing::FixtureAgent;
using pellmorbus::testing::ProgramOutcome;

class SessionsLoadTest : public pellmorbus::testing::RuntimeProgramHomeTest {
 protected:
  SessionsLoadTest() : RuntimeProgramHomeTest(PELLMOR_BINARY) {}

  void SetUp() override {
    RuntimeProgramHomeTest::SetUp();
    for (const char* name : {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heath"})
      senders_.push_back({.handle = std::string("acme.") + name, .bot_name = name});
    for (const char* name : {"kilo", "lima", "mike", "nova"})
      bots_.push_back({.handle = std::string("acme.") + name, .bot_name = name, .managed_session = true});
    std::vector<FixtureAgent> all = senders_;
    all.insert(all.end(), bots_.begin(), bots_.end());
    InitHomeWithRuntimes(all);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(
        P("user"), "settings", std::string("pellmor=") + PELLMOR_BINARY + "\nagent=complete\n"));
  }

  std::vector<FixtureAgent> senders_, bots_;
};

TEST_F(SessionsLoadTest, EveryMessageIsReceivedAndSettledOnceByOneSessionPerBot) {
  StartDaemon({{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "0"}});
  // 8 senders at once per round. The suite runs 2 rounds (16 messages, four
  // a bot, each bot's settled one after another: about 10 s on two loaded
  // cores); PELLMOR_SESSIONS_LOAD_ROUNDS=25 gives the 200-message run.
  const int kRounds = [] {
    const char* v = std::getenv("PELLMOR_SESSIONS_LOAD_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 2;
  }();
  std::map<std::string, std::string> botOf;  // message id -> bot
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::pair<pid_t, std::string>> running;
    for (size_t s = 0; s < senders_.size(); ++s) {
      const std::string tag = "send-" + std::to_string(round) + "-" + std::to_string(s);
      const FixtureAgent& to = bots_[(s + round) % bots_.size()];
      pid_t pid = Spawn({"messages", "send", "--profile", senders_[s].handle, "--to", to.bot_name, "--body",
                         "load " + tag},
                        tag);
      ASSERT_GT(pid, 0);
      running.emplace_back(pid, tag);
    }
    for (const auto& [pid, tag] : running) {
      ProgramOutcome o = Wait(pid, tag);
      ASSERT_EQ(o.code, 0) << tag << ": " << o.out << o.err;
      const std::string id = o.Out()["result"]["messages"][0]["id"];
      const size_t s = std::stoul(tag.substr(tag.rfind('-') + 1));
      botOf[id] = bots_[(s + round) % bots_.size()].bot_name;
    }
  }
  ASSERT_EQ(botOf.size(), senders_.size() * static_cast<size_t>(kRounds));

  // Every message of a bot is acknowledged in the end.
  auto ackedOf = [&](const FixtureAgent& bot) {
    ProgramOutcome o = Run({"messages", "list", "--profile", bot.handle, "--state", "acked", "--limit",
                            std::to_string(botOf.size())});
    std::set<std::string> ids;
    if (o.code != 0) return ids;
    const json out = o.Out();
    for (const auto& m : out["result"]["messages"]) ids.insert(m["id"].get<std::string>());
    return ids;
  };
  for (const FixtureAgent& bot : bots_) {
    size_t want = 0;
    for (const auto& [id, b] : botOf) want += b == bot.bot_name;
    std::set<std::string> acked;
    EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return (acked = ackedOf(bot)).size() == want; },
                                               std::chrono::minutes(3)))
        << bot.bot_name << ": " << acked.size() << " of " << want << " settled";
  }

  // One session per bot, and its agent settled each of the bot's messages
  // exactly once.
  ProgramOutcome status = Run({"sessions", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  std::map<std::string, std::vector<std::string>> sessionsOf;
  const json listed = status.Out();
  for (const auto& s : listed["result"]["sessions"])
    sessionsOf[s["bot_name"]].push_back(s["session_id"].get<std::string>());
  // The runtime logs a command after it returns, so a settled message can be
  // acked at the daemon a moment before its line is written.
  std::map<std::string, int> received, settled;
  auto countLines = [&] {
    received.clear();
    settled.clear();
    for (const FixtureAgent& bot : bots_) {
      const std::string session = sessionsOf[bot.bot_name][0];
      for (const std::string& line : pellmorbus::testing::FakeRuntimeLogLines(P("user"), session, "agent ")) {
        // "agent receive <id> exit=0", "agent complete <id> exit=0"
        const size_t a = line.find(' ', 6), b = line.rfind(' ');
        if (a == std::string::npos || b <= a || !line.ends_with(" exit=0")) continue;
        const std::string verb = line.substr(6, a - 6), id = line.substr(a + 1, b - a - 1);
        EXPECT_EQ(botOf[id], bot.bot_name) << line;
        if (verb == "receive") ++received[id];
        if (verb == "complete") ++settled[id];
      }
    }
    return std::all_of(botOf.begin(), botOf.end(), [&](const auto& m) { return settled[m.first] > 0; });
  };
  for (const FixtureAgent& bot : bots_) ASSERT_EQ(sessionsOf[bot.bot_name].size(), 1u) << bot.bot_name;
  EXPECT_TRUE(pellmorbus::testing::WaitUntil(countLines, std::chrono::minutes(1)));
  for (const auto& [id, bot] : botOf) {
    EXPECT_EQ(received[id], 1) << id << " of " << bot;
    EXPECT_EQ(settled[id], 1) << id << " of " << bot;
  }
}

}  // namespace
}  // namespace pellmor::cmd
