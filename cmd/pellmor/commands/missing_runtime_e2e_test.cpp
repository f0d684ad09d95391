// A managed bot whose runtime cannot start, against the real daemon whose
// notification poller passes over beta's ready queue again every few
// seconds while a dispatch fails: one message leads to a launch, and the
// passes after it pause instead of launching again. Two reasons that do not
// go away by themselves: the program is not installed, and it is there but
// exits at once.
//
// The watch lasts two more passes of the poller (about ten seconds);
// PELLMOR_IO_LAUNCH_WATCH_PASSES sets another number of passes, and
// bench/launch_pause.sh watches 75 s and more.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/cloud_program_fixture.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::WaitUntil;

enum class Unstartable { kMissing, kExitsAtOnce };
const char* UnstartableName(Unstartable u) { return u == Unstartable::kMissing ? "Missing" : "ExitsAtOnce"; }
void PrintTo(Unstartable u, std::ostream* os) { *os << UnstartableName(u); }

// The passes of the poller to watch.
int WatchPasses() {
  const char* v = std::getenv("PELLMOR_IO_LAUNCH_WATCH_PASSES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2;
}

// The launches the pause allows within elapsed of the first: the first, then
// one after each pause of 30 s, 60 s, 120 s, ... (10 min at most) has run out.
int LaunchesAllowedWithin(std::chrono::seconds elapsed) {
  int launches = 1;
  std::chrono::seconds at{0}, pause{30};
  while ((at += pause) <= elapsed) {
    ++launches;
    pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::minutes(10));
  }
  return launches;
}

class LaunchPauseProgramTest : public CloudProgramTest, public ::testing::WithParamInterface<Unstartable> {
 protected:
  LaunchPauseProgramTest() : CloudProgramTest(/*managed=*/true) {
    others_.push_back({.handle = "acme.alpha", .bot_name = "alpha"});
  }

  // The daemon log's lines of one event that name beta.
  int BetaLogLines(const std::string& event) {
    int n = 0;
    std::istringstream log(pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl"));
    for (std::string line; std::getline(log, line);) {
      n += line.find("\"msg\":\"" + event + "\"") != std::string::npos &&
           (line.find("\"acme.beta\"") != std::string::npos);
    }
    return n;
  }
  // A launch is a tmux server started for beta, and each failed one ends in
  // a session.dead line.
  int Launches() { return BetaLogLines("session.dead"); }
  size_t Records() {
    auto listed = pellmorbus::ListSessionRecords(HomePaths());
    EXPECT_TRUE(listed) << listed.error().Message();
    return listed ? listed->size() : 0;
  }
};

TEST_P(LaunchPauseProgramTest, OneMessageLaunchesOnceWhileThePollerKeepsPassing) {
  const std::string claude = runtimes_.BinDir() + "/claude";
  std::string refusal;
  if (GetParam() == Unstartable::kMissing) {
    ASSERT_EQ(::unlink(claude.c_str()), 0);
    refusal = "claude (Claude Code) is not installed: no claude in ";
  } else {
    ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(P("user"), "claude.settings", "mode=exit\n"));
    // It wrote nothing: the pane's last line, the launcher's own, is not
    // taken for its words.
    refusal = "claude (Claude Code) exited at once in the session of beta, with status 0; run claude in a terminal "
              "to see why";
  }
  StartDaemon(Env());
  const auto sentAt = std::chrono::steady_clock::now();
  pellmorbus::testing::ProgramOutcome sent =
      Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hi"}, Env());
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const json errors = sent.Out()["result"]["dispatch_errors"];
  ASSERT_EQ(errors.size(), 1u) << sent.out;
  const std::string message = errors[0]["message"];
  EXPECT_NE(message.find(refusal), std::string::npos) << message;
  if (GetParam() == Unstartable::kMissing) {
    EXPECT_NE(message.find(runtimes_.BinDir()), std::string::npos) << message;
    EXPECT_NE(message.find("install it with `npm install -g @anthropic-ai/claude-code`"), std::string::npos)
        << message;
  }
  EXPECT_NE(message.find("then run `" + DaemonCommand("sessions start --bot beta") + "`"), std::string::npos)
      << message;
  ASSERT_EQ(Launches(), 1);

  // The poller's passes over the ready message (about five seconds apart),
  // refused without a launch while the pause lasts. A poller whose pass came
  // before the message waits for a cloud wake: the service sends one (again
  // on each wake socket the poller opens) until a pass meets the message.
  const auto passedOver = [&] { return BetaLogLines("notification.poller_dispatch_failed"); };
  ASSERT_TRUE(n().SendWakeUntil(beta_.handle, 1, "", [&] { return passedOver() >= 1; }))
      << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");
  const int passes = WatchPasses();
  const auto bound = std::chrono::seconds(30) + std::chrono::seconds(8) * passes;
  ASSERT_TRUE(WaitUntil([&] { return passedOver() >= passes; }, bound))
      << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sentAt);
  const int launches = Launches();
  EXPECT_GE(launches, 1);
  EXPECT_LE(launches, LaunchesAllowedWithin(elapsed)) << elapsed.count() << " s";
  // The ended records of the failed launches stay few.
  EXPECT_LE(Records(), 3u);
  EXPECT_LE(Records(), static_cast<size_t>(launches));
  EXPECT_TRUE(pellmorbus::testing::DaemonAnswersHealth(socket_));
  std::printf("launch-pause: %s: %d launches, %zu records, %d poller passes in %lld s\n",
              UnstartableName(GetParam()), launches, Records(),
              passedOver(), static_cast<long long>(elapsed.count()));
}

INSTANTIATE_TEST_SUITE_P(Reasons, LaunchPauseProgramTest,
                         ::testing::Values(Unstartable::kMissing, Unstartable::kExitsAtOnce),
                         [](const ::testing::TestParamInfo<Unstartable>& info) {
                           return std::string(UnstartableName(info.param));
                         });

}  // namespace
}  // namespace pellmor::cmd
