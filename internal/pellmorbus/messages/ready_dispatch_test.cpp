// Ready-queue head selection and dispatch over a real store: paging past
// cloud messages under an automatic-nudge block, stale agent-team tasks,
// cloud messages without private metadata, and the stages they run as.
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/messages/traced_handlers_test_fixture.h"

namespace pellmorbus::testing {
namespace {

using namespace std::chrono_literals;

using ReadyDispatchTest = TracedHandlersTest;

TEST_F(ReadyDispatchTest, AFullPageOfBlockedCloudMessagesIsPagedPastToTheLocalMessageBehind) {
  std::map<std::string, AutomaticNudgeRecord> blocked;
  for (int i = 1; i <= 50; ++i) {
    std::string id = InsertCloud();
    std::string generation = testing::kTestCloudClaimedAt;  // metadata always has a claim time
    blocked[id + "|" + generation] = Stuck(id, generation);
  }
  std::string local = SendLocal();
  nudges_.records = {BetaRecord(blocked)};
  nudges_.ensured.clear();  // the send's own dispatch
  nudges_.nudges = 0;
  stages_.clear();

  auto [id, err] = handlers_->dispatchReadyQueueHeadWithContext(base::Background(), "acme.beta", "beta");
  EXPECT_FALSE(err) << err->Message;
  EXPECT_EQ(id, local);
  EXPECT_EQ(StageCount("nudge.ready_summary"), 2);  // one store read per page of 50
  EXPECT_EQ(stages_.front(), "messages.dispatch_ready_queue nudge.ready_summary");
  EXPECT_EQ(nudges_.ensured, std::vector<std::string>{"acme.beta/beta"});
  EXPECT_EQ(nudges_.nudges, 1);

  // Without the blocks the oldest cloud message is the head again.
  nudges_.records = {BetaRecord()};
  auto head = SelectForNudge(nudges_.records);
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_NE((*head)->message_id, local);
  EXPECT_EQ((*head)->source, "pellmor");
}

TEST_F(ReadyDispatchTest, AutomaticNudgeBlocksOfACloudMessage) {
  std::string cloud = InsertCloud();  // claim generation: its metadata's claim time
  std::string local = SendLocal();
  const std::string gen = testing::kTestCloudClaimedAt;
  auto future = BusTime(base::Now() + 1h);
  auto past = BusTime(base::Now() - 1h);
  auto waiting = [&](std::optional<std::string> at, std::optional<std::string> g) {
    return AutomaticNudgeRecord{cloud, std::move(g), 1, std::move(at), false};
  };
  SessionNudgeState dead = BetaRecord({{cloud + "|" + gen, Stuck(cloud, gen)}});
  dead.state = "dead";
  SessionNudgeState other_bot = BetaRecord({{cloud + "|" + gen, Stuck(cloud, gen)}});
  other_bot.bot_id = "bot_other";
  SessionNudgeState last_nudge = BetaRecord();
  last_nudge.last_nudge = Stuck(cloud, gen);
  struct Case {
    const char* name;
    std::vector<SessionNudgeState> records;
    std::string head;
  } cases[] = {
      {"stuck for this claim", {BetaRecord({{cloud + "|" + gen, Stuck(cloud, gen)}})}, local},
      {"stuck as the last nudge", {last_nudge}, local},
      {"next eligible later", {BetaRecord({{cloud + "|" + gen, waiting(future, gen)}})}, local},
      {"next eligible passed", {BetaRecord({{cloud + "|" + gen, waiting(past, gen)}})}, cloud},
      {"unparsable eligibility", {BetaRecord({{cloud + "|" + gen, waiting("soon", gen)}})}, cloud},
      {"an earlier claim", {BetaRecord({{cloud + "|2031-05-07T05:00:00.000000000Z", Stuck(cloud, "2031-05-07T05:00:00.000000000Z")}})}, cloud},
      {"a record that is not alive", {dead}, cloud},
      {"a record of another bot", {other_bot}, cloud},
      {"no records", {}, cloud},
  };
  for (const auto& c : cases) {
    auto head = SelectForNudge(c.records);
    ASSERT_TRUE(head.has_value() && head->has_value()) << c.name;
    EXPECT_EQ((*head)->message_id, c.head) << c.name;
  }

  // The claim generation: claimed_at before the claim id; none for a local
  // message or when the metadata cannot be read.
  MessageWaitSummary s{.message_id = cloud, .profile = "acme.beta", .source = "pellmor"};
  EXPECT_EQ(handlers_->cloudMessageClaimGeneration(s), gen);
  ASSERT_FALSE(metadata_.Write(testing::CompleteCloudMetadata({.Profile = "acme.beta", .LocalMessageID = cloud, .NotificationID = "ntf_1",
                                .ClaimID = "clm_1", .ClaimedAt = "2026-01-02T03:04:05Z"})));
  EXPECT_EQ(handlers_->cloudMessageClaimGeneration(s), "2026-01-02T03:04:05Z");
  metadata_.FailNextRead(base::Error::New("unreadable"));
  EXPECT_EQ(handlers_->cloudMessageClaimGeneration(s), std::nullopt);
  s.source = "local";
  EXPECT_EQ(handlers_->cloudMessageClaimGeneration(s), std::nullopt);
}

TEST_F(ReadyDispatchTest, AStaleTaskAtTheHeadIsReleasedQuarantinedAndTheNextDispatched) {
  std::string stale = InsertCloud("ferlins.task", StaleTaskRefs());
  std::string local = SendLocal();

  auto head = SelectForNudge({});
  ASSERT_FALSE(head.has_value());
  const auto* payload = AsStaleFerlinsTaskTargetError(head.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->Profile, "acme.beta");
  EXPECT_EQ(payload->MessageID, stale);
  EXPECT_EQ(head.error().Message(), "stale ferlins task target");

  auto [id, err] = handlers_->dispatchReadyQueueHeadWithContext(base::Background(), "acme.beta", "beta");
  EXPECT_FALSE(err) << err->Message;
  EXPECT_EQ(id, local);
  EXPECT_EQ(State(stale), "released");
  ASSERT_EQ(client_.CallsOf("release").size(), 1u);
  EXPECT_EQ(journal_.DoneEntries().at(0).ReleaseReason, "ferlins_task_target_stale");

  // A release whose outcome is uncertain leaves the task as it is and the
  // dispatch answers the retryable error.
  ASSERT_FALSE(Op("messages.receive", local).contains("error"));
  ASSERT_FALSE(Op("messages.ack", local).contains("error"));
  std::string pending = InsertCloud("ferlins.task", StaleTaskRefs());
  client_.ScriptRelease(std::unexpected(ScriptedNotificationClient::EndedBeforeResponse()));
  auto [pending_id, pending_err] =
      handlers_->dispatchReadyQueueHeadWithContext(base::Background(), "acme.beta", "beta");
  EXPECT_EQ(pending_id, "");
  ASSERT_TRUE(pending_err);
  EXPECT_EQ(pending_err->Code, "UPSTREAM_ERROR");
  EXPECT_TRUE(pending_err->Retryable);
  EXPECT_EQ(State(pending), "unclaimed");
}

TEST_F(ReadyDispatchTest, CurrentReadyMessageQuarantinesACloudMessageWithoutMetadata) {
  std::string lost = InsertCloud("doc.mention", {}, /*metadata=*/false);
  std::string local = SendLocal();

  // Head selection for nudging does not judge the metadata: the message
  // has no claim generation, so a block under its plain id applies.
  auto nudge_head = SelectForNudge({BetaRecord({{lost, Stuck(lost, std::nullopt)}})});
  ASSERT_TRUE(nudge_head.has_value() && nudge_head->has_value());
  EXPECT_EQ((*nudge_head)->message_id, local);  // blocked under the generation-less key
  EXPECT_EQ(State(lost), "unclaimed");

  stages_.clear();
  auto req = MakeRequest("messages.wait_local_summary", {{"bot", "beta"}});
  auto current = handlers_->waitCurrentReadyMessageSummaryLocked(req, base::Now(), Beta());
  ASSERT_TRUE(current.has_value() && current->has_value());
  EXPECT_EQ((*current)->message_id, local);
  EXPECT_EQ(State(lost), "released");
  EXPECT_EQ(stages_, (std::vector<std::string>{
                         "messages.wait_local_summary ready.wait_summary",
                         "messages.wait_local_summary ready.metadata_read",
                         "messages.wait_local_summary cloud.missing_metadata_quarantine",
                         "messages.wait_local_summary spool.delivery_remove",
                         "messages.wait_local_summary ready.wait_summary",
                     }));

  // A stale task is answered as the stale error, not quarantined here.
  std::string stale = InsertCloud("ferlins.task", StaleTaskRefs());
  auto acked = Op("messages.receive", local);
  ASSERT_FALSE(acked.contains("error")) << acked;
  ASSERT_FALSE(Op("messages.ack", local).contains("error"));
  auto again = handlers_->waitCurrentReadyMessageSummaryLocked(req, base::Now(), Beta());
  ASSERT_FALSE(again.has_value());
  ASSERT_NE(AsStaleFerlinsTaskTargetError(again.error()), nullptr);
  EXPECT_EQ(AsStaleFerlinsTaskTargetError(again.error())->MessageID, stale);
  EXPECT_EQ(State(stale), "unclaimed");
}

// A bot that has just become launchable (its documents published) is
// handed the head of its queue whatever the case its binding's profile is
// written in, as other handle comparisons go; another bot's profile hands
// beta nothing.
TEST_F(ReadyDispatchTest, TheHeadsOfOneProfileAreDispatchedWhateverTheCaseOfItsName) {
  SendLocal();
  for (const char* profile : {"acme.beta", "Acme.Beta", "ACME.BETA"}) {
    SCOPED_TRACE(profile);
    nudges_.ensured.clear();
    nudges_.nudges = 0;
    EXPECT_TRUE(handlers_->dispatchReadyQueueHeadsOf(base::Background(), profile).empty());
    EXPECT_EQ(nudges_.ensured, std::vector<std::string>{"acme.beta/beta"});
    EXPECT_EQ(nudges_.nudges, 1);
  }
  for (const char* profile : {"acme.alpha", "acme.bet", "acme.beta2"}) {
    SCOPED_TRACE(profile);
    nudges_.ensured.clear();
    nudges_.nudges = 0;
    EXPECT_TRUE(handlers_->dispatchReadyQueueHeadsOf(base::Background(), profile).empty());
    EXPECT_TRUE(nudges_.ensured.empty());
    EXPECT_EQ(nudges_.nudges, 0);
  }
}

TEST_F(ReadyDispatchTest, ADispatchCancelledAfterHeadSelectionAnswersTheHeadAndNudgesNothing) {
  std::string local = SendLocal();
  nudges_.ensured.clear();
  nudges_.nudges = 0;
  auto cancelled = base::WithCancel(base::Background());
  on_stage_ = [&](const std::string& stage) {
    if (stage == "nudge.ready_summary") cancelled.cancel();
  };
  auto [id, err] = handlers_->dispatchReadyQueueHeadWithContext(cancelled.ctx, "acme.beta", "beta");
  EXPECT_EQ(id, local);
  EXPECT_FALSE(err);
  EXPECT_TRUE(nudges_.ensured.empty());
  EXPECT_EQ(nudges_.nudges, 0);
  EXPECT_TRUE(handlers_->dispatchReadyQueueHeads(cancelled.ctx).empty());
}

}  // namespace
}  // namespace pellmorbus::testing
