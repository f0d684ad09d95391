#include "internal/pellmorbus/daemon/stages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/notify/journal_test_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"

namespace pellmorbus {
namespace {

using nlohmann::json;

class StagesTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    d_ = Start();
    ASSERT_TRUE(d_);
  }
  static SocketRequest Req(std::string op, json params = json::object(), std::string mode = "owner") {
    SocketRequest r;
    r.ID = "req_stagestest000000000000000";
    r.Op = std::move(op);
    SocketAuth a;
    a.Mode = std::move(mode);
    a.Capability = "pcp_notlogged0000000000000000";
    r.Auth = a;
    r.Params = std::make_shared<const json>(std::move(params));
    return r;
  }
  std::string InsertLocal(const std::string& to, const std::string& botName) {
    LocalMessageInput in;
    in.from_profile = "acme.alpha";
    in.recipients = {{to, botName, "", ""}};
    in.body_content = "hi";
    in.refs = Refs{};
    in.idempotency_key = "op_stageslocal" + std::to_string(++n_) + "0000000000000000";
    auto r = d_->store().InsertLocalMessages(base::Background(), in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? r->messages[0].id : "";
  }
  std::string InsertCloud(const std::string& profile, const std::string& botName, const std::string& botID) {
    CloudMessageInput in = testing::DocMention("msg_stagescloudmessage00000" + std::to_string(++n_), profile, botName);
    in.bot_id = botID;
    in.refs = Refs{};
    in.notification_id = "ntf_" + std::to_string(n_);
    in.lease_expires_at = BusTime(base::Now() + std::chrono::hours(1));
    auto r = d_->store().InsertCloudNotificationMessage(base::Background(), in);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return in.id;
  }

  std::shared_ptr<Daemon> d_;
  int n_ = 0;
};

TEST_F(StagesTest, AuthorityReadFallsBackByIdentityOnlyWhereItMay) {
  std::string local = InsertLocal("acme.other", "beta");
  std::string matching = InsertCloud("acme.other", "beta", "bot_beta");
  std::string foreign = InsertCloud("acme.other", "gamma", "bot_gamma");
  messageAuthority beta;
  beta.profile = "acme.beta";
  beta.bot_name = "beta";
  beta.bot_id = "bot_beta";
  SocketRequest named = Req("messages.receive", {{"bot", "beta"}});
  auto stage = "local.receive_get_message";

  EXPECT_TRUE(getInboxMessageForAuthority(*d_, named, beta, matching, stage));
  EXPECT_TRUE(getInboxMessageForAuthority(*d_, named, beta, local, stage));  // scope checks come later
  auto other = getInboxMessageForAuthority(*d_, named, beta, foreign, stage);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrMessageNotFound));
  EXPECT_TRUE(getInboxMessageForAuthority(*d_, Req("messages.receive", {}, "session"), beta, matching, stage));

  // Neither a named bot nor a session, or no stable identity: the
  // authority's own profile only.
  EXPECT_FALSE(getInboxMessageForAuthority(*d_, Req("messages.receive"), beta, matching, stage));
  messageAuthority legacy = beta;
  legacy.bot_id.clear();
  EXPECT_FALSE(getInboxMessageForAuthority(*d_, named, legacy, matching, stage));
}

TEST_F(StagesTest, FailedStagesAreLoggedForDiagnosticOperationsOnly) {
  std::string missing = "msg_doesnotexist00000000000000";
  EXPECT_FALSE(getInboxMessageForSocketRequest(*d_, Req("messages.list"), "acme.beta", missing, "local.get"));
  EXPECT_TRUE(log_.WithMsg("socket.stage_slow").empty());
  EXPECT_FALSE(getInboxMessageForSocketRequest(*d_, Req("messages.ack", {{"message_id", missing}}), "acme.beta",
                                               missing, "local.ack_get_message"));
  auto lines = log_.WithMsg("socket.stage_slow");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["stage"], "local.ack_get_message");
  EXPECT_EQ(lines[0]["data"]["ok"], false);
  EXPECT_EQ(lines[0]["data"]["error_kind"], "store_error");
  EXPECT_EQ(lines[0]["data"]["message_id"], missing);
  EXPECT_EQ(lines[0].dump().find("pcp_notlogged"), std::string::npos);

  // The context form uses the request it carries, and reads bare without one.
  base::Context ctx = contextWithDiagnosticSocketRequest(base::Background(), Req("messages.release"));
  EXPECT_FALSE(getInboxMessageForContext(*d_, ctx, "acme.beta", missing, "local.release_get_message"));
  EXPECT_EQ(log_.WithMsg("socket.stage_slow").size(), 2u);
  EXPECT_FALSE(getInboxMessageForContext(*d_, base::Background(), "acme.beta", missing, "x.y"));
  EXPECT_EQ(log_.WithMsg("socket.stage_slow").size(), 2u);
}

TEST_F(StagesTest, AttemptRecordCountsOrFailsRetryably) {
  MemoryClaimOperationJournal journal;
  CloudNotificationClaimOperationStart start = testing::ClaimOperationStart(
      "ack", "acme.beta", "msg_stagescloudmessage000001", "clm_1", "ntf_1", "owner:acme.beta");
  start.Now = base::Now();
  auto begun = journal.BeginCloudNotificationClaimOperation(start);
  ASSERT_TRUE(begun) << begun.error().Message();
  SocketRequest req = Req("messages.ack");
  auto counted = recordCloudNotificationClaimOperationAttempt(*d_, journal, req, base::Now(), begun->Entry,
                                                              "could not prepare notification operation");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->Attempts, begun->Entry.Attempts + 1);
  auto pending = readPendingCloudNotificationClaimOperationForSocketRequest(*d_, journal, req, begun->Entry.OpID,
                                                                            "cloud.pending_read");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->found);
  EXPECT_EQ(pending->operation.Attempts, counted->Attempts);
  auto done = readDoneCloudNotificationClaimOperationForSocketRequest(*d_, journal, req, begun->Entry.OpID,
                                                                      "cloud.done_read");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->found);

  journal.FailAll(base::Errorf("journal disk gone"));
  auto failed = recordCloudNotificationClaimOperationAttempt(*d_, journal, req, base::Now(), begun->Entry,
                                                             "could not prepare notification operation");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(failed.error().Message, "could not prepare notification operation");
  EXPECT_TRUE(failed.error().Retryable);
  auto lines = log_.WithMsg("socket.stage_slow");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["data"]["stage"], "cloud.operation_attempt_record");
}

}  // namespace
}  // namespace pellmorbus

namespace pellmorbus {
namespace {

TEST_F(StagesTest, ResponseWriteLinesNameTheRequestAsFarAsItDecodes) {
  SocketResponse resp;
  resp.ID = "";
  struct Case {
    std::string raw;
    std::string op;
    bool diagnostic;
  };
  std::string cap = "pcp_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  for (const Case& c : std::vector<Case>{
           {R"({"id":"req_w1","op":"health","params":{}})", "health", false},
           {R"({"id":"req_w2","op":"","params":{}})", "unknown", false},
           {R"({"id":"req_w3","op":"frobnicate","params":{}})", "invalid", false},
           {"not json", "unknown", false},
           {R"({"id":"req_w4","op":"messages.ack","auth":{"mode":"owner","capability":")" + cap +
                R"("},"params":{"message_id":"msg_AAAAAAAAAAAAAAAAAAAAAAAA"}})",
            "messages.ack", true}}) {
    auto [data, diagnostic] = socketResponseWriteLogData(c.raw, resp);
    EXPECT_EQ(data["op"], c.op) << c.raw;
    EXPECT_EQ(diagnostic, c.diagnostic) << c.raw;
    EXPECT_EQ(data.dump().find(cap), std::string::npos);
  }

  // A quick successful write of a plain operation says nothing; a failed one
  // says so at warn.
  std::string health = R"({"id":"req_w1","op":"health","params":{}})";
  logSocketResponseWrite(*d_, health, resp, std::chrono::milliseconds(5), {}, false);
  EXPECT_TRUE(log_.WithMsg("socket.response.write").empty());
  logSocketResponseWrite(*d_, health, resp, std::chrono::milliseconds(5), base::Errorf("broken pipe"), false);
  auto lines = log_.WithMsg("socket.response.write");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["data"]["error_kind"], "write_failed");
  EXPECT_EQ(lines[0]["data"]["op"], "health");
  EXPECT_EQ(lines[0]["data"]["ok"], false);
}

}  // namespace
}  // namespace pellmorbus
