// A notification's whole road through the real program: the fake service
// queues a mention for the managed bot beta, the daemon's poller leases it
// into a local message and nudges beta's agent (the fake runtime in a tmux
// server of its own), which receives and acknowledges it; the service sees
// the handling start and one ack.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/cloud_program_fixture.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeRuntimeLogLines;
using pellmorbus::testing::WaitUntil;

class CloudDeliveryProgramTest : public CloudProgramTest {
 protected:
  CloudDeliveryProgramTest() : CloudProgramTest(/*managed=*/true) {}

  // The fake runtime acts as the agent: on a nudge it receives the message
  // and settles it with how ("ack", "complete").
  void AgentSettlesWith(const std::string& how) {
    ASSERT_TRUE(pellmorbus::testing::WriteFakeRuntimeSettings(
        P("user"), "settings", std::string("pellmor=") + PELLMOR_BINARY + "\nagent=" + how + "\n"));
  }
  // The handling actions published to the fake, in order.
  std::vector<std::string> HandlingActions() {
    std::vector<std::string> out;
    for (const auto& r : n().Requests()) {
      if (!r.Path.ends_with("/activity/handling")) continue;
      json body = json::parse(r.Body, nullptr, false);
      out.push_back(body.is_object() ? body.value("action", "") : "");
    }
    return out;
  }
  std::string BetaSession() {
    json sessions = Run({"sessions", "status", "--bot", "beta"}, Env()).Out()["result"]["sessions"];
    return sessions.is_array() && sessions.size() == 1 ? sessions[0].value("session_id", "") : "";
  }
};

TEST_F(CloudDeliveryProgramTest, AMentionAtTheServiceIsNudgedIntoBetasPaneReceivedAndAckedOnce) {
  AgentSettlesWith("ack");
  StartDaemon(Env());
  ASSERT_TRUE(WaitUntil([&] { return n().WakeConnections() >= 1; }));
  ASSERT_TRUE(n().Queue(beta_.handle, Mention("ntf_road1")));
  n().SendWake(beta_.handle, 1, "ntf_road1");

  std::string session;
  ASSERT_TRUE(WaitUntil([&] { return !(session = BetaSession()).empty(); }));
  std::vector<std::string> agent;
  ASSERT_TRUE(WaitUntil([&] {
    agent = FakeRuntimeLogLines(P("user"), session, "agent ");
    return agent.size() >= 2;
  })) << pellmorbus::testing::FakeRuntimeLog(P("user"), session);

  pellmorbus::testing::ProgramOutcome acked =
      Run({"messages", "list", "--profile", beta_.handle, "--state", "acked"}, Env());
  ASSERT_EQ(acked.code, 0) << acked.out << acked.err;
  json listed = acked.Out()["result"]["messages"];
  ASSERT_EQ(listed.size(), 1u) << acked.out;
  const std::string id = listed[0]["id"];
  EXPECT_EQ(listed[0]["source"], "pellmor");
  EXPECT_EQ(agent[0], "agent receive " + id + " exit=0");
  EXPECT_EQ(agent[1], "agent ack " + id + " exit=0");

  auto claims = n().Claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].NotificationID, "ntf_road1");
  EXPECT_TRUE(claims[0].Acked);
  EXPECT_EQ(Count("/agents/me/notifications/claim/" + claims[0].ClaimID + "/ack"), 1u);
  // The nudge's report goes out on a task of its own.
  ASSERT_TRUE(WaitUntil([&] {
    auto actions = HandlingActions();
    return std::find(actions.begin(), actions.end(), "start") != actions.end();
  })) << ::testing::PrintToString(HandlingActions());
}

}  // namespace
}  // namespace pellmor::cmd
