#include <set>
#include <thread>

#include "internal/pellmorbus/messages/cloud_test_fixture.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/messages/cloud_settle.h"
#include "internal/pellmorbus/messages/cloud_util.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A service whose handling reports never answer: each call waits for its
// context to end and keeps the thread it ran on and the context's error.
class HangingReportClient : public ScriptedWakeNotificationClient {
 public:
  Handling PublishNotificationHandlingActivity(const base::Context& ctx, const AgentProfile& profile,
                                               std::string_view claim_id,
                                               const CloudNotificationHandlingRequest& request,
                                               std::string_view op_id) override {
    (void)ScriptedWakeNotificationClient::PublishNotificationHandlingActivity(ctx, profile, claim_id, request, op_id);
    ctx.WaitDone();
    {
      std::lock_guard l(mu_);
      threads_.push_back(std::this_thread::get_id());
      errors_.push_back(ctx.Err());
    }
    return std::unexpected(EndedBeforeResponse());  // as the real client ends a call
  }
  std::vector<std::thread::id> threads_;
  std::vector<base::Error> errors_;
  std::mutex mu_;
};

class HandlingReportTest : public CloudHandlersTest {
 protected:
  void SetUp() override {
    notifications_ = &hanging_;
    handling_report_limit_ = 200ms;
    CloudHandlersTest::SetUp();
  }
  HangingReportClient hanging_;
};

// Best-effort reports on tasks of their own: the caller gets on at once,
// each report's call ends at the limit and its failure is logged, even with
// the handlers gone by then (a task owns what it uses).
TEST_F(HandlingReportTest, HangingBestEffortReportsEndAtTheirLimitOnTasksOfTheirOwn) {
  // One that cannot be prepared (no metadata) fails before any task.
  handlers_->publishCloudHandlingStartBestEffortAsyncForProfiles("acme.beta", "acme.beta", "msg_missingmissingmissing1");
  ASSERT_TRUE(WaitLogged("notification.handling_start_failed"));
  EXPECT_TRUE(hanging_.CallsOf("publish").empty());
  {
    std::lock_guard l(log_mu_);
    events_.clear();
    lines_.clear();
  }

  const std::string started = InsertCloud(), cleared = InsertCloud();
  handlers_->publishCloudHandlingStartBestEffortAsyncForProfiles("acme.beta", "acme.beta", started);
  handlers_->publishCloudHandlingClearBestEffortAsyncForProfiles("acme.beta", "acme.beta", cleared, "failed");
  handlers_.reset();
  struct Case {
    std::string failure, id, action, outcome;
  };
  const Case cases[] = {{"notification.handling_start_failed", started, "start", ""},
                        {"notification.handling_clear_failed", cleared, "clear", "failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(WaitLogged(c.failure));
    json failed = LogData(c.failure).back();
    EXPECT_EQ(failed["profile"], "acme.beta");
    EXPECT_EQ(failed["metadata_profile"], "acme.beta");
    EXPECT_EQ(failed["message_id"], c.id);
    EXPECT_EQ(failed.value("outcome", ""), c.outcome);
    EXPECT_NE(failed.value("error", ""), "");
  }
  auto calls = hanging_.CallsOf("publish");
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::pair<std::string, std::string>> reports;
  for (const auto& call : calls) reports.insert({call.Handling.Action, call.Handling.Outcome});
  EXPECT_EQ(reports, (std::set<std::pair<std::string, std::string>>{{"start", ""}, {"clear", "failed"}}));
  for (const json& end : LogData("notification.handling_activity.end")) {
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["error_kind"], "deadline");
  }
  std::lock_guard l(hanging_.mu_);
  ASSERT_EQ(hanging_.threads_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(hanging_.threads_[i], std::this_thread::get_id());
    EXPECT_TRUE(base::Is(hanging_.errors_[i], base::ErrContextDeadlineExceeded));
  }
}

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
    // The report's key is its own, the same on every retry: the service
    // refuses the ack's key on another path.
    EXPECT_EQ(calls.back().OpID, detail::activityCompletionReportOpID(op_id));
    EXPECT_NE(calls.back().OpID, op_id);
    EXPECT_TRUE(BusPatterns().opIDPattern.FullMatch(calls.back().OpID));
  }
  EXPECT_EQ(client_.CallsOf("ack").size(), 1u);  // never acknowledged twice
}

// The store refuses the local ack after the service has applied it: the
// answer is the store's own error, classified, and the entry stays pending
// with the failure, so a retry settles the message and reports completion.
TEST_F(CloudHandlersTest, AFailedStoreChangeAfterTheRemoteAckAnswersTheStoreError) {
  struct Case {
    std::string name;
    base::Error refused;
    std::string code, message;
    bool retryable;
  } cases[] = {
      {"conflict", ErrMessageConflict, "CONFLICT", "message state conflict", false},
      {"gone", ErrMessageNotFound, "NOT_FOUND", "message not found", false},
      {"disk", base::Error::New("disk I/O error"), "UPSTREAM_ERROR", "message operation failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = InsertCloud();
    ASSERT_FALSE(Op("messages.receive", id).contains("error"));
    const size_t acks = client_.CallsOf("ack").size();
    const size_t publishes = client_.CallsOf("publish").size();
    json failed;
    {
      base::ScopedOverride refuse(CloudSettlementStoreChange, [&](std::string_view stage) {
        return stage == "cloud.local_completion.ack_message" ? c.refused : base::Error();
      });
      failed = Op("activity.complete", id);
    }
    EXPECT_EQ(failed.value("error", ""), c.code) << failed;
    EXPECT_EQ(failed.value("message", ""), c.message);
    EXPECT_EQ(failed.value("retryable", !c.retryable), c.retryable);
    EXPECT_EQ(client_.CallsOf("ack").size(), acks + 1);
    EXPECT_EQ(client_.CallsOf("publish").size(), publishes);  // not reported before the local ack
    EXPECT_EQ(State(id), "claimed");
    auto pending = journal_.Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].LocalMessageID, id);
    EXPECT_NE(pending[0].LastError, "");

    auto retried = Op("activity.complete", id);
    ASSERT_FALSE(retried.contains("error")) << retried;
    EXPECT_EQ(retried["state"], "acked");
    EXPECT_TRUE(journal_.Pending().empty());
    auto reports = client_.CallsOf("publish");
    ASSERT_EQ(reports.size(), publishes + 1);
    EXPECT_EQ(reports.back().Handling.Action, "complete");
  }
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
  EXPECT_EQ(client_.CallsOf("publish").back().OpID, detail::activityCompletionReportOpID(begun->Entry.OpID));
  EXPECT_TRUE(journal_.Pending().empty());
}

// A release or ack repeated with its op id after it succeeded answers the
// stored message from the done journal, without a second call to the
// service (a release has cleared the claim holder by then).
TEST_F(CloudHandlersTest, ARepeatedSettlementWithItsOpIdIsReplayedFromTheDoneJournal) {
  struct Case {
    std::string op, remote, state;
  } cases[] = {{"messages.release", "release", "released"}, {"messages.ack", "ack", "acked"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    std::string id = InsertCloud();
    ASSERT_FALSE(Op("messages.receive", id).contains("error"));
    const json op_id = {{"op_id", "op_replay" + std::to_string(++n) + "aaaaaaaaaaaaaaaaaaaaaa"}};
    auto first = Op(c.op, id, op_id);
    ASSERT_FALSE(first.contains("error")) << first;
    auto again = Op(c.op, id, op_id);
    ASSERT_FALSE(again.contains("error")) << again;
    EXPECT_EQ(again["state"], c.state);
    EXPECT_EQ(client_.CallsOf(c.remote).size(), 1u);
    // Another op id names no done entry of this message: not a replay.
    EXPECT_TRUE(Op(c.op, id, {{"op_id", "op_otherotherotherotherother"}}).contains("error"));
  }
}

// A release repeated without its op id after it succeeded is found in the
// done journal by its claim and answered as done, without a second call;
// another caller's repeat is still refused.
TEST_F(CloudHandlersTest, ARepeatedReleaseWithoutItsOpIdIsAnsweredFromTheDoneJournal) {
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  auto first = Op("messages.release", id);
  ASSERT_FALSE(first.contains("error")) << first;
  auto again = Op("messages.release", id);
  ASSERT_FALSE(again.contains("error")) << again;
  EXPECT_EQ(again["state"], "released");
  EXPECT_EQ(client_.CallsOf("release").size(), 1u);
  EXPECT_TRUE(Op("messages.release", id, json::object(), sessions_.Auth()).contains("error"));
  EXPECT_EQ(client_.CallsOf("release").size(), 1u);
}

// The store shows the ack but the journal entry is still pending (the
// completion was cut short): a retry, with or without the op id, completes
// the entry and succeeds without calling the service again.
TEST_F(CloudHandlersTest, AnAckWhoseLocalChangeIsStoredCompletesItsPendingEntry) {
  for (bool with_op_id : {true, false}) {
    SCOPED_TRACE(with_op_id);
    std::string id = InsertCloud();
    ASSERT_FALSE(Op("messages.receive", id).contains("error"));
    auto meta = ReadPrivateCloudMessageMetadata(metadata_, "acme.beta", id);
    ASSERT_TRUE(meta);
    auto begun = journal_.BeginCloudNotificationClaimOperation(
        {.Operation = "ack", .Profile = "acme.beta", .LocalMessageID = id, .ClaimID = meta->ClaimID,
         .NotificationID = meta->NotificationID, .ClaimHolder = "owner:acme.beta", .Now = base::Now()});
    ASSERT_TRUE(begun);
    ASSERT_TRUE(store_->FinishCloudClaimedMessage(ctx_, "acme.beta", id, "owner:acme.beta", kStateAcked, "", base::Now()));
    const size_t acks = client_.CallsOf("ack").size();
    json extra = with_op_id ? json{{"op_id", begun->Entry.OpID}} : json::object();
    auto got = Op("messages.ack", id, extra);
    ASSERT_FALSE(got.contains("error")) << got;
    EXPECT_EQ(got["state"], "acked");
    EXPECT_EQ(client_.CallsOf("ack").size(), acks);
    EXPECT_TRUE(journal_.Pending().empty());
  }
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
