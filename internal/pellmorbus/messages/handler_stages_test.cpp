// The named stages that the receive, ack and stale-task paths run as, in
// order, under the request they serve: what a slow or failing step of a
// diagnostic operation shows in the daemon log.
#include <algorithm>

#include <gtest/gtest.h>

#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"
#include "internal/pellmorbus/messages/traced_handlers_test_fixture.h"

namespace pellmorbus::testing {
namespace {

using Stages = std::vector<std::string>;

Stages Prefixed(const std::string& op, std::initializer_list<const char*> stages) {
  Stages out;
  for (const char* s : stages) out.push_back(op + " " + s);
  return out;
}

// Each of the stages ran under the request op (among others, in any order).
void ExpectRanUnder(const Stages& ran, const std::string& op, std::initializer_list<const char*> stages) {
  for (const char* st : stages)
    EXPECT_NE(std::find(ran.begin(), ran.end(), op + " " + st), ran.end()) << op << " " << st;
}

TEST_F(TracedHandlersTest, LocalReceiveAndAckOfASessionRunAsNamedStages) {
  std::string id = SendLocal();
  stages_.clear();
  auto got = Op("messages.receive", id, nlohmann::json::object(), nudges_.Auth());
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(stages_, Prefixed("messages.receive",
                              {"session.verify_capability", "session.sync_liveness", "session.verify_runtime_trust",
                               "local.receive_get_message", "local.receive_claim_message", "spool.delivery_remove"}));

  stages_.clear();
  ASSERT_FALSE(Op("messages.ack", id, nlohmann::json::object(), nudges_.Auth()).contains("error"));
  EXPECT_EQ(stages_, Prefixed("messages.ack",
                              {"session.verify_capability", "session.sync_liveness", "session.verify_runtime_trust",
                               "local.preflight_get_message", "local.ack_message", "spool.delivery_remove"}));

  // A session that is no longer trusted stops at its stage.
  std::string next = SendLocal();
  nudges_.record.state = "starting";
  stages_.clear();
  EXPECT_EQ(Op("messages.receive", next, nlohmann::json::object(), nudges_.Auth())["message"],
            "invalid session capability");
  EXPECT_EQ(stages_, Prefixed("messages.receive", {"session.verify_capability", "session.sync_liveness"}));
}

TEST_F(TracedHandlersTest, CloudReceiveRunsItsRecheckMetadataClaimAndPublishStages) {
  std::string id = InsertCloud();
  stages_.clear();
  auto got = Op("messages.receive", id);
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(stages_, Prefixed("messages.receive",
                              {"local.receive_get_message", "local.receive_recheck_message",
                               "cloud.receive_metadata_read", "local.receive_claim_message", "spool.delivery_remove",
                               "notification.handling_activity.metadata_read",
                               "notification.handling_activity.remote_publish"}));

  // The journalled renew and ack: attempt, remote call and local completion.
  client_.SetRenewExpiry(BusTime(base::Now() + std::chrono::hours(1)));
  stages_.clear();
  ASSERT_FALSE(Op("messages.renew", id, {{"lease_ttl_ms", 120000}}).contains("error"));
  ExpectRanUnder(stages_, "messages.renew",
                 {"local.preflight_get_message", "cloud.pending_metadata_read", "cloud.pending_operation_read",
                  "cloud.prepare_metadata_read", "cloud.operation_prepare", "cloud.operation_attempt_record",
                  "cloud.remote_renew", "cloud.local_completion", "cloud.local_completion.get_message",
                  "cloud.local_completion.pending_operation_read", "cloud.local_completion.metadata_read",
                  "cloud.local_completion.metadata_write", "cloud.local_completion.renew_message",
                  "cloud.local_completion.operation_complete"});
  EXPECT_EQ(StageCount("cloud.local_completion incomplete"), 0);
  stages_.clear();
  ASSERT_FALSE(Op("messages.ack", id).contains("error"));
  ExpectRanUnder(stages_, "messages.ack",
                 {"local.preflight_get_message", "cloud.operation_attempt_record", "cloud.remote_ack",
                  "cloud.local_completion.get_message", "cloud.local_completion.ack_message",
                  "cloud.local_completion.operation_complete", "spool.delivery_remove"});
}

TEST_F(TracedHandlersTest, CloudAckPreparesAndCompletesLocallyAsNamedStages) {
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  stages_.clear();
  ASSERT_FALSE(Op("messages.ack", id).contains("error"));
  EXPECT_EQ(stages_, Prefixed("messages.ack",
                              {"local.preflight_get_message", "cloud.pending_metadata_read",
                               "cloud.pending_operation_read", "cloud.prepare_metadata_read",
                               "cloud.terminal_operation_preflight", "cloud.operation_prepare",
                               "cloud.operation_attempt_record", "cloud.remote_ack", "cloud.local_completion",
                               "cloud.local_completion.get_message", "cloud.local_completion.pending_operation_read",
                               "cloud.local_completion.metadata_read", "cloud.local_completion.ack_message",
                               "cloud.local_completion.operation_complete", "spool.delivery_remove"}));
}

TEST_F(TracedHandlersTest, CloudLocalCompletionChecksWhatChangedWhileTheBusLockWasGivenUp) {
  // The metadata names another claim once the service answered: nothing is
  // changed locally, the entry stays pending with the reason, and the
  // spanning stage ends incomplete.
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  on_stage_ = [&](const std::string& stage) {
    if (stage != "cloud.remote_ack") return;
    ASSERT_FALSE(metadata_.Write(testing::CompleteCloudMetadata({.Profile = "acme.beta", .LocalMessageID = id, .NotificationID = "ntf_1",
                                  .ClaimID = "clm_other"})));
  };
  stages_.clear();
  EXPECT_EQ(Op("messages.ack", id)["message"], "notification operation id conflict");
  EXPECT_EQ(State(id), "claimed");
  ASSERT_EQ(journal_.Pending().size(), 1u);
  EXPECT_EQ(journal_.Pending()[0].LastError, "notification metadata changed before local completion");
  EXPECT_EQ(StageCount("cloud.local_completion incomplete"), 1);
  EXPECT_EQ(StageCount("cloud.local_completion.ack_message"), 0);

  // Another request finished the same operation meanwhile: its done entry
  // and the acked message are replayed.
  std::string other = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", other).contains("error"));
  on_stage_ = [&](const std::string& stage) {
    if (stage != "cloud.remote_ack") return;
    for (const auto& e : journal_.Pending())
      if (e.LocalMessageID == other) {
        ASSERT_FALSE(journal_.CompleteCloudNotificationClaimOperation(base::Now(), e));
      }
    ASSERT_TRUE(store_->FinishCloudClaimedMessage(base::Background(), "acme.beta", other, "owner:acme.beta",
                                                  kStateAcked, "", base::Now()));
  };
  stages_.clear();
  auto acked = Op("messages.ack", other);
  ASSERT_FALSE(acked.contains("error")) << acked;
  EXPECT_EQ(acked["state"], "acked");
  EXPECT_EQ(StageCount("cloud.local_completion.done_operation_read"), 1);
  EXPECT_EQ(StageCount("cloud.local_completion.replay_metadata_read"), 1);
  EXPECT_EQ(StageCount("cloud.local_completion incomplete"), 0);
  EXPECT_EQ(StageCount("cloud.local_completion.ack_message"), 0);

  // Gone without a done copy: the outcome is uncertain.
  std::string lost = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", lost).contains("error"));
  on_stage_ = [&](const std::string& stage) {
    if (stage != "cloud.remote_ack") return;
    for (const auto& e : journal_.Pending())
      if (e.LocalMessageID == lost) (void)journal_.AbandonCloudNotificationClaimOperation(e);
  };
  auto uncertain = Op("messages.ack", lost);
  EXPECT_EQ(uncertain["message"], "notification operation result is uncertain");
  EXPECT_EQ(uncertain["retryable"], true);
  EXPECT_EQ(State(lost), "claimed");
}

TEST_F(TracedHandlersTest, StaleTaskReleaseStagesFollowTheCallersRequestOnlyForDiagnosticOperations) {
  auto task = [](std::string instructions) { return TaskRefs(std::move(instructions)); };
  // Received while current, then the target changes: the ack releases it
  // remotely and quarantines it, all as stages of the ack.
  std::string held = InsertCloud("ferlins.task", task(kInstructions));
  ASSERT_FALSE(Op("messages.receive", held).contains("error"));
  {
    std::unique_lock state(state_);
    profiles_.bots["beta"].agent_instructions = "New instructions.";
  }
  stages_.clear();
  EXPECT_EQ(Op("messages.ack", held)["message"], "message state conflict");
  ExpectRanUnder(stages_, "messages.ack",
                 {"cloud.stale_release_metadata_read", "cloud.stale_release_operation_prepare",
                  "cloud.operation_attempt_record", "cloud.remote_release", "cloud.stale_release_local_complete",
                  "stale.mutation_get_message", "stale.mutation_quarantine_message"});
  // The remote release's end is logged with its duration, under the ack.
  auto ends = LogData("notification.cloud_mutation.remote_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["op"], "messages.ack");
  EXPECT_EQ(ends[0]["operation"], "release");
  EXPECT_EQ(ends[0]["message_id"], held);
  EXPECT_EQ(ends[0]["ok"], true);
  EXPECT_TRUE(ends[0]["duration_ms"].is_number_integer());
  EXPECT_EQ(LogData("notification.cloud_mutation.local_complete").size(), 1u);

  // A release gives the claim back whatever the task: no stale check, one
  // release of its own.
  std::string given = InsertCloud("ferlins.task", task("Older instructions."));
  {
    std::unique_lock state(state_);
    profiles_.bots["beta"].agent_instructions = "Older instructions.";
  }
  ASSERT_FALSE(Op("messages.receive", given).contains("error"));
  {
    std::unique_lock state(state_);
    profiles_.bots["beta"].agent_instructions = "Newest instructions.";
  }
  stages_.clear();
  auto released = Op("messages.release", given);
  ASSERT_FALSE(released.contains("error")) << released;
  EXPECT_EQ(State(given), "released");
  for (const auto& stage : stages_) EXPECT_EQ(stage.find("stale"), std::string::npos) << stage;
  {
    std::unique_lock state(state_);
    profiles_.bots["beta"].agent_instructions = "New instructions.";
  }

  // A wait is not a diagnostic operation: the release it starts is traced
  // under the internal "cloud.stale_ferlins_release" request.
  std::string waiting = InsertCloud("ferlins.task", task("Old instructions."));
  stages_.clear();
  auto got = Call(MakeRequest("messages.wait", {{"bot", "beta"}, {"timeout_ms", 0}}));
  EXPECT_EQ(State(waiting), "released") << got;
  ExpectRanUnder(stages_, "cloud.stale_ferlins_release",
                 {"cloud.stale_release_metadata_read", "cloud.remote_release", "stale.quarantine_get_message",
                  "stale.quarantine_message", "spool.delivery_remove"});
}

TEST_F(TracedHandlersTest, SendAndListingsRunTheirStoreStepsAsNamedStages) {
  stages_.clear();
  SendLocal();
  ASSERT_GE(stages_.size(), 2u);
  EXPECT_EQ(Stages(stages_.begin(), stages_.begin() + 2),
            Prefixed("messages.send", {"local.send_messages", "local.send_spool_get_message"}));
  stages_.clear();
  ASSERT_FALSE(Call(MakeRequest("messages.list", {{"bot", "beta"}})).contains("error"));
  ASSERT_FALSE(Call(MakeRequest("messages.sent", {{"bot", "alpha"}})).contains("error"));
  // Listings are traced under the names of their diagnostic operations.
  EXPECT_EQ(stages_, (Stages{"messages.list_inbox local.list_inbox_messages",
                             "messages.list_sent local.list_sent_messages"}));
}

TEST_F(TracedHandlersTest, CloudActivityCompletionRereadsAndPublishesUnderItsRequest) {
  std::string id = InsertCloud();
  ASSERT_FALSE(Op("messages.receive", id).contains("error"));
  stages_.clear();
  auto done = Op("activity.complete", id);
  ASSERT_FALSE(done.contains("error")) << done;
  EXPECT_EQ(std::count(stages_.begin(), stages_.end(), "activity.complete local.preflight_get_message"), 2)
      << "the message is read again after the bus lock was given up";
  EXPECT_EQ(std::count(stages_.begin(), stages_.end(), "activity.complete notification.handling_activity.remote_publish"),
            1);
  // The publication's start and end lines name the request and the time taken.
  auto ends = LogData("notification.handling_activity.end");
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back()["op"], "activity.complete");
  EXPECT_TRUE(ends.back()["duration_ms"].is_number_integer());
  EXPECT_EQ(ends.back()["ok"], true);
}

TEST_F(TracedHandlersTest, ASendsDispatchIsTracedUnderTheSendRequestItCarries) {
  auto send = MakeRequest("messages.send", {{"from_bot", "alpha"}, {"to", {"beta"}}, {"body", {{"content", "hi"}}}});
  auto dispatched = [&](const base::Context& ctx) {
    stages_.clear();
    auto resp = handlers_->Handle(ctx, send);
    EXPECT_TRUE(resp.OK);
    Stages out;
    for (const auto& st : stages_)
      if (st.ends_with(" nudge.has_active_claim")) out.push_back(st);
    return out;
  };
  EXPECT_EQ(dispatched(contextWithDiagnosticSocketRequest(base::Background(), send)),
            Stages{"messages.send nudge.has_active_claim"});
  // Whatever context the caller had, the send's dispatch carries the send.
  EXPECT_EQ(dispatched(base::Background()), Stages{"messages.send nudge.has_active_claim"});
}

}  // namespace
}  // namespace pellmorbus::testing
