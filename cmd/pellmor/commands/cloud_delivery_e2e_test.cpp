// A notification's whole road through the real program: the fake service
// queues a mention for the managed bot beta, the daemon's poller leases it
// into a local message and nudges beta's agent (the fake runtime in a tmux
// server of its own), which receives and acknowledges it; the service sees
// the handling start and one ack.
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/cloud_program_fixture.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/run_size.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::testing::FakeRuntimeLogLines;
using pellmorbus::testing::WaitUntil;

class CloudDeliveryProgramTest : public CloudProgramTest {
 protected:
  CloudDeliveryProgramTest() : CloudProgramTest(/*managed=*/true) {}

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
  // The agent settles with how; the daemon starts, the mention
  // notificationID is queued for beta and woken, and the agent's first two
  // log lines (in *agent) show in beta's session (*session).
  void DeliverMentionToBeta(const std::string& how, const std::string& notificationID, std::string* session,
                            std::vector<std::string>* agent) {
    AgentSettlesWith(how);
    StartDaemon(Env());
    ASSERT_TRUE(WaitUntil([&] { return n().WakeConnections() >= 1; }));
    ASSERT_TRUE(n().Queue(beta_.handle, Mention(notificationID)));
    n().SendWake(beta_.handle, 1, notificationID);

    ASSERT_TRUE(WaitUntil([&] { return !(*session = BetaSession()).empty(); }));
    ASSERT_TRUE(WaitUntil([&] {
      *agent = FakeRuntimeLogLines(P("user"), *session, "agent ");
      return agent->size() >= 2;
    })) << pellmorbus::testing::FakeRuntimeLog(P("user"), *session);
  }
  std::string BetaSession() { return SessionOf("beta"); }
  std::string SessionOf(const std::string& bot) {
    json sessions = Run({"sessions", "status", "--bot", bot}, Env()).Out()["result"]["sessions"];
    return sessions.is_array() && sessions.size() == 1 ? sessions[0].value("session_id", "") : "";
  }
  // The acked messages of a profile.
  json Acked(const std::string& profile) {
    pellmorbus::testing::ProgramOutcome o =
        Run({"messages", "list", "--profile", profile, "--state", "acked", "--limit", "200"}, Env());
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    return o.Out()["result"]["messages"];
  }
};

TEST_F(CloudDeliveryProgramTest, AMentionAtTheServiceIsNudgedIntoBetasPaneReceivedAndAckedOnce) {
  std::string session;
  std::vector<std::string> agent;
  ASSERT_NO_FATAL_FAILURE(DeliverMentionToBeta("ack", "ntf_road1", &session, &agent));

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

// The agent completes the mention without a visible reply: `activity
// complete` exits 0, and the strict fake records one ack and one "complete"
// report (under a key of its own, not the ack's).
TEST_F(CloudDeliveryProgramTest, AMentionCompletedWithoutAReplyIsAckedAndReportedOnce) {
  std::string session;
  std::vector<std::string> agent;
  ASSERT_NO_FATAL_FAILURE(DeliverMentionToBeta("complete", "ntf_done1", &session, &agent));
  json acked = Acked(beta_.handle);
  ASSERT_EQ(acked.size(), 1u);
  const std::string id = acked[0]["id"];
  EXPECT_EQ(agent[1], "agent complete " + id + " exit=0");

  auto claims = n().Claims();
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_TRUE(claims[0].Acked);
  EXPECT_EQ(Count("/agents/me/notifications/claim/" + claims[0].ClaimID + "/ack"), 1u);
  auto actions = HandlingActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "complete"), 1) << ::testing::PrintToString(actions);
}

// Four managed bots and their mentions queued at once: every notification
// is leased, nudged, received and acked exactly once, with one local message
// each and one session per bot, and the run ends (no deadlock).
class CloudDeliveryLoadTest : public CloudDeliveryProgramTest {
 protected:
  CloudDeliveryLoadTest() {
    for (const char* bot : {"gamma", "delta", "omega"})
      others_.push_back({.handle = std::string("acme.") + bot, .bot_name = bot, .managed_session = true});
  }
};

// The suite queues 3 notifications a bot (12 in all): each bot's second and
// third lease follow a settlement, while the four bots' deliveries overlap.
// With four bots at once each receive and ack waits about a second for the
// daemon, so more would only lengthen the run;
// PELLMOR_CLOUD_DELIVERY_PER_BOT=50 gives the 200-notification run.
TEST_F(CloudDeliveryLoadTest, ManyNotificationsForFourBotsAreEachAckedOnce) {
  const int kPerBot = pellmorbus::testing::RunSize("PELLMOR_CLOUD_DELIVERY_PER_BOT", 3);
  AgentSettlesWith("ack");
  // A message is leased only while none waits, so each settlement must lead
  // to the next lease: the fake announces what stays unread.
  n().WakeOnSettle(true);
  // Nudges are typed without the pause before Enter a real agent's screen needs.
  StartDaemon(Env({{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}}));
  std::vector<pellmorbus::testing::FixtureAgent> bots = {beta_};
  bots.insert(bots.end(), others_.begin(), others_.end());
  ASSERT_TRUE(WaitUntil([&] { return n().WakeConnections() >= static_cast<int>(bots.size()); }));
  for (const auto& b : bots)
    for (int i = 0; i < kPerBot; ++i)
      ASSERT_TRUE(n().Queue(b.handle, MentionOf(b, "ntf_" + b.bot_name + std::to_string(i))));
  for (const auto& b : bots) n().SendWake(b.handle, kPerBot, "ntf_" + b.bot_name + std::to_string(kPerBot - 1));

  const size_t total = bots.size() * kPerBot;
  ASSERT_TRUE(WaitUntil([&] { return AckedAtTheFake().size() == total; }, std::chrono::minutes(10)))
      << AckedAtTheFake().size() << " of " << total << " acked\n"
      << pellmorbus::testing::ReadFileOrEmpty(HomePaths().Logs + "/pellmord.jsonl");

  ExpectEachAckedOnce();
  for (const auto& b : bots) {
    SCOPED_TRACE(b.bot_name);
    json acked = Acked(b.handle);
    std::set<std::string> ids;
    for (const json& m : acked) ids.insert(m.value("id", ""));
    EXPECT_EQ(acked.size(), static_cast<size_t>(kPerBot));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kPerBot));  // no duplicate local message
    const std::string session = SessionOf(b.bot_name);
    ASSERT_FALSE(session.empty());
    size_t receives = 0, acks = 0;
    auto countRuntimeCalls = [&] {
      receives = acks = 0;
      for (const std::string& line : FakeRuntimeLogLines(P("user"), session, "agent ")) {
        receives += line.starts_with("agent receive ") && line.ends_with(" exit=0");
        acks += line.starts_with("agent ack ") && line.ends_with(" exit=0");
      }
      return acks >= static_cast<size_t>(kPerBot);
    };
    // The fake runtime logs an ack after its `pellmor` call returns, which
    // can be after the fake service has recorded that ack.
    WaitUntil(countRuntimeCalls);
    EXPECT_EQ(receives, static_cast<size_t>(kPerBot));
    EXPECT_EQ(acks, static_cast<size_t>(kPerBot));
  }
}

}  // namespace
}  // namespace pellmor::cmd
