// A managed bot whose runtime program is not installed, against the real
// daemon whose notification poller passes over beta's ready queue again
// every few seconds while a dispatch fails: one message leads to one launch,
// not one per pass.
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/cloud_program_fixture.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::WaitUntil;

class MissingRuntimeProgramTest : public CloudProgramTest {
 protected:
  MissingRuntimeProgramTest() : CloudProgramTest(/*managed=*/true) {
    others_.push_back({.handle = "acme.alpha", .bot_name = "alpha"});
  }

  // The poller's failed dispatches of beta's queue in the daemon's log.
  int PollerDispatchFailures() {
    int n = 0;
    std::istringstream log(pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl"));
    for (std::string line; std::getline(log, line);) {
      n += line.find("\"notification.poller_dispatch_failed\"") != std::string::npos &&
           line.find("\"acme.beta\"") != std::string::npos;
    }
    return n;
  }
};

TEST_F(MissingRuntimeProgramTest, OneMessageLaunchesOnceWhileThePollerKeepsPassing) {
  ASSERT_EQ(::unlink((runtimes_.BinDir() + "/claude").c_str()), 0);
  StartDaemon(Env());
  pellmorbus::testing::ProgramOutcome sent =
      Run({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hi"}, Env());
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const json errors = sent.Out()["result"]["dispatch_errors"];
  ASSERT_EQ(errors.size(), 1u) << sent.out;
  EXPECT_NE(errors[0]["message"].get<std::string>().find(
                "claude (Claude Code) is not installed: no claude in "),
            std::string::npos)
      << errors.dump();

  // Two more passes of the poller over the ready message (about five
  // seconds apart), each refused without a launch.
  ASSERT_TRUE(WaitUntil([&] { return PollerDispatchFailures() >= 2; }))
      << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");
  auto listed = pellmorbus::ListSessionRecords(HomePaths());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(pellmorbus::testing::DaemonAnswersHealth(socket_));
}

}  // namespace
}  // namespace pellmor::cmd
