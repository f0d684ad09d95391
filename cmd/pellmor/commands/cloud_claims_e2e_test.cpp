// Settling the claims of cloud messages through the real program and daemon
// (`pellmor bus run`) against the fake service: an owner's wait leases a
// notification into a local message, and receive, renew, ack and release
// change the service's claim.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/cloud_program_fixture.h"
#include "internal/base/dir.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using Outcome = pellmorbus::testing::ProgramOutcome;

class CloudClaimsProgramTest : public CloudProgramTest {
 protected:
  CloudClaimsProgramTest() : CloudProgramTest(/*managed=*/false) {}

  Outcome Messages(std::vector<std::string> args) {
    args.insert(args.begin(), "messages");
    args.insert(args.end(), {"--profile", beta_.handle});
    return Run(args, Env());
  }
  json Ok(const std::vector<std::string>& args) {
    Outcome o = Messages(args);
    EXPECT_EQ(o.code, 0) << ::testing::PrintToString(args) << "\n" << o.out << o.err;
    return o.Out()["result"];
  }

  // Queues a mention at the fake and has an owner's wait lease it; the local
  // message id.
  std::string Lease(const std::string& notificationID) {
    EXPECT_TRUE(n().Queue(beta_.handle, Mention(notificationID)));
    json waited = Ok({"wait", "--timeout", "10s"});
    return waited.value("message_id", "");
  }
  // The claim the fake holds for a notification.
  std::optional<pellmorbus::testing::FakeNotificationClaim> Claim(const std::string& notificationID) {
    std::optional<pellmorbus::testing::FakeNotificationClaim> last;
    for (const auto& c : n().Claims())
      if (c.NotificationID == notificationID) last = c;
    return last;
  }
  // The Idempotency-Key headers of the requests to a path.
  std::vector<std::string> Keys(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : n().Requests())
      if (r.Path == path) out.push_back(r.Header("Idempotency-Key").value_or(""));
    return out;
  }
  // The claim operations journalled as pending.
  size_t PendingOps() {
    size_t count = 0;
    if (auto entries = base::ReadDir(HomePaths().OpsPending))
      for (const auto& e : *entries) count += e.name.ends_with(".json");
    return count;
  }
};

// An ack whose answer the service drops after applying it stays pending;
// after the daemon is killed, start-up repair sends it again with the same
// operation id, and the message is acked with one effect at the service.
TEST_F(CloudClaimsProgramTest, ADroppedAckIsReplayedByStartupRepairAfterAKill) {
  StartDaemon(Env());
  const std::string id = Lease("ntf_ack1");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Claim("ntf_ack1"));
  const std::string ackPath = "/agents/me/notifications/claim/" + Claim("ntf_ack1")->ClaimID + "/ack";
  Ok({"receive", id});

  // Twice: the HTTP library sends a request again, once, when a reused
  // connection dies before any answer.
  svc_->InjectFault(ackPath, pellmorbus::testing::FakeFault::kDropAfterEffect, 2);
  Outcome dropped = Messages({"ack", id});
  EXPECT_NE(dropped.code, 0);
  EXPECT_EQ(dropped.Out()["error"]["code"], "UPSTREAM_ERROR") << dropped.out;
  EXPECT_EQ(dropped.Out()["error"]["retryable"], true) << dropped.out;
  EXPECT_TRUE(Claim("ntf_ack1")->Acked);
  EXPECT_EQ(PendingOps(), 1u);

  StopDaemon(SIGKILL);
  StartDaemon(Env());
  std::vector<std::string> keys = Keys(ackPath);
  ASSERT_GE(keys.size(), 2u);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_FALSE(keys[0].empty());
  EXPECT_EQ(PendingOps(), 0u);
  json acked = Ok({"list", "--state", "acked"});
  ASSERT_EQ(acked["messages"].size(), 1u) << acked;
  EXPECT_EQ(acked["messages"][0]["id"], id);
}

}  // namespace
}  // namespace pellmor::cmd
