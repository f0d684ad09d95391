#include "internal/pellmorbus/messages/cloud_test_fixture.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;

TEST_F(CloudHandlersTest, LocalActivityCompletionIsAnAck) {
  std::string id = SendLocal();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  EXPECT_EQ(Op("activity.complete", id, {{"op_id", "op_aaaaaaaaaaaaaaaaaaaaaaaa"}})["message"],
            "op_id is only supported for cloud-backed messages");
  auto done = Op("activity.complete", id);
  ASSERT_FALSE(done.contains("error")) << done;
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["state"], "acked");
  EXPECT_EQ(State(id), "acked");
  // Another auth mode is refused before the message is read.
  auto internal = Call(MakeRequest("activity.complete", {{"message_id", "msg_missingmissingmissing1"}},
                                   SocketAuth{"internal", "", std::string("acme.beta"), {}, {}}));
  EXPECT_EQ(internal["message"], "activity complete requires a managed session or runtime profile");
}

TEST_F(CloudHandlersTest, CloudActivityCompletionRecoversFromEveryPartialFailure) {
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  // The publication fails after the remote ack: retryable, and the message is acked.
  client_.ScriptPublish(std::unexpected(ScriptedNotificationClient::Refused(503, "")));
  auto failed = Op("activity.complete", id);
  EXPECT_EQ(failed["message"], "could not publish handling completion");
  EXPECT_EQ(failed["retryable"], true);
  EXPECT_EQ(State(id), "acked");
  auto acks = client_.CallsOf("ack");
  ASSERT_EQ(acks.size(), 1u);
  const std::string op_id = acks[0].OpID;
  ASSERT_EQ(journal_.DoneEntries().size(), 1u);
  EXPECT_EQ(journal_.DoneEntries()[0].HandlingOutcome, "no_response");

  struct Retry {
    json extra;
    std::string error;  // empty: success
  } retries[] = {
      {json::object(), ""},                                                   // finds the done entry
      {{{"op_id", op_id}}, ""},                                               // the same id
      {{{"op_id", "op_bbbbbbbbbbbbbbbbbbbbbbbb"}}, "acknowledged message has no matching activity completion intent"},
  };
  for (auto& r : retries) {
    size_t publishes = client_.CallsOf("publish").size();
    auto got = Op("activity.complete", id, r.extra);
    if (!r.error.empty()) {
      EXPECT_EQ(got["message"], r.error);
      continue;
    }
    ASSERT_FALSE(got.contains("error")) << got;
    EXPECT_EQ(got["state"], "acked");
    auto calls = client_.CallsOf("publish");
    ASSERT_EQ(calls.size(), publishes + 1);
    EXPECT_EQ(calls.back().Handling.Action, "complete");
    EXPECT_EQ(calls.back().Handling.Outcome, "no_response");
    EXPECT_EQ(calls.back().OpID, op_id);
  }
  EXPECT_EQ(client_.CallsOf("ack").size(), 1u);  // never acknowledged twice
}

TEST_F(CloudHandlersTest, AckedWithoutIntentConflictsAndAPendingIntentIsCompleted) {
  std::string plain = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", plain).contains("error"));
  ASSERT_EQ(Op("messages.ack", plain)["state"], "acked");
  EXPECT_EQ(Op("activity.complete", plain)["message"],
            "acknowledged message has no matching activity completion intent");

  // The local ack was stored but the journal entry was not yet marked done.
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  auto begun = journal_.BeginCloudNotificationClaimOperation(
      {.Operation = "ack", .Profile = "acme.beta", .LocalMessageID = id, .ClaimID = "clm_2",
       .NotificationID = "ntf_2", .ClaimHolder = "owner:acme.beta", .Now = base::Now(),
       .HandlingOutcome = "no_response"});
  ASSERT_TRUE(begun);
  ASSERT_TRUE(store_->FinishCloudClaimedMessage(ctx_, "acme.beta", id, "owner:acme.beta", kStateAcked, "", base::Now()));
  size_t acks = client_.CallsOf("ack").size();
  auto got = Op("activity.complete", id);
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(client_.CallsOf("ack").size(), acks);
  EXPECT_EQ(client_.CallsOf("publish").back().OpID, begun->Entry.OpID);
  EXPECT_TRUE(journal_.Pending().empty());
}

TEST_F(CloudHandlersTest, SessionCompletesItsCloudMessage) {
  std::string id = InsertCloud();
  auto auth = sessions_.Auth();
  ASSERT_FALSE(Op("messages.receive", id, json::object(), auth).contains("error"));
  auto got = Op("activity.complete", id, json::object(), auth);
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["delivery"]["claim_holder"], "session:sess_aaaaaaaaaaaaaaaaaaaaaa:gen_bbbbbbbbbbbbbbbb");
  EXPECT_EQ(journal_.DoneEntries().at(0).ClaimHolder, "session:sess_aaaaaaaaaaaaaaaaaaaaaa:gen_bbbbbbbbbbbbbbbb");
  EXPECT_TRUE(session_.try_lock());  // given up on every path
  session_.unlock();
}

}  // namespace
}  // namespace pellmorbus::testing
