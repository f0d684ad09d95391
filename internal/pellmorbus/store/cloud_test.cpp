/*
 * Runs cloud messages through a real store and checks both the returned envelopes and the rows and
 * events behind them. Tests start from one valid input, insert it, then drive it through claims,
 * releases, lease refreshes or quarantine with explicit times from At, so expiry depends on the
 * numbers in the test. The message state carries over from step to step within a test, so the
 * order of the calls matters. Event payloads are compared as exact JSON text, which makes a
 * changed key or reason string fail here.
 */
#include <fmt/format.h>

#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::StoreTest;

// The id must satisfy the message id rule, since every test that inserts depends on it. The
// insertion test changes only the last digit to get a second valid id.
constexpr char kID[] = "msg_cloudtestcloudtestcloud01";
constexpr char kCloudProfile[] = "alpha.bot";

class CloudTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The store is opened after the base fixture has been set up, which is why the member is an
    // optional and not built with the fixture object.
    store_.emplace(OpenOrDie());
  }

  // Every field here passes validation, so a test that changes one field knows which rule caused a
  // refusal.
  CloudMessageInput Input() {
    CloudMessageInput in;
    in.id = kID;
    in.profile = kCloudProfile;
    in.bot_name = "alpha";
    in.bot_id = "bot-a";
    in.kind = "ferlins.task";
    in.sender = "writer@pellmor";
    in.body_content = "do the thing";
    in.refs = Refs{{"doc_slug", std::string("abc123")}};
    // Present but empty on purpose for the NULL mapping: the envelope must come back with no
    // thread at all.
    in.thread_id = "";
    in.notification_id = "ntf_12345";
    // The offset and the short fraction exercise normalisation; a plain UTC value would pass even
    // if the text were stored unchanged.
    in.created_at = "2031-05-07T07:00:00.5+02:00";
    in.lease_expires_at = BusTime(At(300));
    in.ingested_at = At(0);
    return in;
  }

  std::string Events() {
    std::string out;
    for (const auto& row : Rows("SELECT event_type FROM events ORDER BY rowid")) out += row + ";";
    return out;
  }

  std::optional<Store> store_;
};

TEST_F(CloudTest, InsertStoresALeasedNotification) {
  auto e = store_->InsertCloudNotificationMessage(ctx_, Input());
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->source, "pellmor");
  EXPECT_EQ(e->from, "writer@pellmor");
  // 07:00:00.5 at +02:00 is 05:00:00.5 in UTC, written with nine fraction digits.
  EXPECT_EQ(e->created_at, "2031-05-07T05:00:00.500000000Z");
  EXPECT_EQ(e->thread_id, std::nullopt);
  EXPECT_EQ(e->delivery.state, "unclaimed");
  EXPECT_EQ(e->delivery.lease_expires_at, BusTime(At(300)));
  // The event carries the ingest time At(0), not the message's creation time. The payload leaves
  // out sender and body.
  EXPECT_EQ(One("SELECT redacted_json || created_at FROM events"),
            "{\"kind\":\"ferlins.task\",\"message_id\":\"" + std::string(kID) +
                "\",\"profile\":\"alpha.bot\",\"source\":\"pellmor\"}" + BusTime(At(0)));
  // A second insertion of the same id fails on the primary key.
  auto again = store_->InsertCloudNotificationMessage(ctx_, Input());
  ASSERT_FALSE(again.has_value());
  // The input is still valid, so the error comes from the database and must stay distinct from
  // ErrMessageConflict.
  EXPECT_TRUE(base::Is(again.error(), base::sqlite::ErrConstraint));
  // An empty creation time is the ingest time; an offset lease becomes UTC.
  CloudMessageInput in = Input();
  in.id = "msg_cloudtestcloudtestcloud02";
  in.created_at = "";
  // 08:00 at -01:00 is 09:00 in UTC, and the milliseconds are padded to nine digits.
  in.lease_expires_at = "2031-05-07T08:00:00.123-01:00";
  e = store_->InsertCloudNotificationMessage(ctx_, in);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->created_at, BusTime(At(0)));
  EXPECT_EQ(e->delivery.lease_expires_at, "2031-05-07T09:00:00.123000000Z");
}

TEST_F(CloudTest, InvalidInputIsRefusedBeforeAnythingIsWritten) {
  // The token is placed in the middle of a sentence in the body case, so the check has to search
  // the text and not just compare its start.
  const std::string token = std::string(kCapabilityPrefix) + "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  struct Case {
    const char* name;
    // std::function is needed because the body secret case captures token; a plain function
    // pointer could not hold that lambda.
    std::function<void(CloudMessageInput&)> change;
  };
  // Each case breaks one rule. The lengths sit one past their limits: 1000001 bytes of body, 257
  // of sender and of thread. The NUL body passes an explicit length of 3, since without it the
  // string would end after "a" and be valid.
  const Case cases[] = {
      {"id", [](CloudMessageInput& in) { in.id = "msg_short"; }},
      {"profile", [](CloudMessageInput& in) { in.profile = "alpha"; }},
      {"bot name", [](CloudMessageInput& in) { in.bot_name = "Al"; }},
      {"bot id", [](CloudMessageInput& in) { in.bot_id = "a\rb"; }},
      {"kind", [](CloudMessageInput& in) { in.kind = "reply"; }},
      {"format", [](CloudMessageInput& in) { in.body_format = "html"; }},
      {"body NUL", [](CloudMessageInput& in) { in.body_content = std::string("a\0b", 3); }},
      {"body secret", [&](CloudMessageInput& in) { in.body_content = "token " + token + " here"; }},
      {"body too long", [](CloudMessageInput& in) { in.body_content = std::string(1000001, 'x'); }},
      {"refs key", [](CloudMessageInput& in) { in.refs = Refs{{"Bad", true}}; }},
      {"refs secret name", [](CloudMessageInput& in) { in.refs = Refs{{"my_token_id", std::string("x")}}; }},
      {"refs nested", [](CloudMessageInput& in) { in.refs = Refs{{"a", RawJSON{"{}"}}}; }},
      {"notification id", [](CloudMessageInput& in) { in.notification_id = "clm_1"; }},
      {"no lease", [](CloudMessageInput& in) { in.lease_expires_at = ""; }},
      {"bad lease", [](CloudMessageInput& in) { in.lease_expires_at = "tomorrow"; }},
      {"sender line break", [](CloudMessageInput& in) { in.sender = "a\nb"; }},
      {"empty sender", [](CloudMessageInput& in) { in.sender = ""; }},
      {"long sender", [](CloudMessageInput& in) { in.sender = std::string(257, 's'); }},
      {"thread", [](CloudMessageInput& in) { in.thread_id = std::string(257, 't'); }},
      {"created", [](CloudMessageInput& in) { in.created_at = "yesterday"; }},
  };
  for (const auto& c : cases) {
    // A fresh input for each case keeps an earlier change from causing a later refusal.
    CloudMessageInput in = Input();
    c.change(in);
    auto r = store_->InsertCloudNotificationMessage(ctx_, in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrMessageConflict)) << c.name << ": " << r.error().Message();
  }
  // Checked once after all cases, so a row written by any of them would show up here.
  EXPECT_EQ(One("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM events"), "0");

  CloudMessageInput max = Input();
  // Exactly at the body limit, which must still be accepted. The refs show that numbers, booleans
  // and a raw null pass, while the raw object in the table above is refused.
  max.body_content = std::string(1000000, 'x');
  max.refs = Refs{{"n", 1.0}, {"b", false}, {"nothing", RawJSON{"null"}}};
  EXPECT_TRUE(store_->InsertCloudNotificationMessage(ctx_, max).has_value());
}

TEST_F(CloudTest, RefreshMovesTheLeaseAndRequeuesGoneClaims) {
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, Input()).has_value());
  // Unclaimed: only the lease moves.
  EXPECT_FALSE(*store_->RefreshCloudNotificationLease(ctx_, kCloudProfile, kID, BusTime(At(400)), At(0), false));
  EXPECT_EQ(store_->GetMessage(ctx_, kCloudProfile, kID)->delivery.lease_expires_at, BusTime(At(400)));
  // Claimed with a live lease: the claim stays and runs to the new expiry.
  ClaimRequest claim{kCloudProfile, kID, "session:s:g", "s", "", "", "g", std::chrono::seconds(0), At(1)};
  // The claim is taken at At(1) while the lease runs to At(400), so the refresh at At(2) finds it
  // live and, without adopt, may only extend it.
  ASSERT_TRUE(store_->ClaimMessage(ctx_, claim).has_value());
  EXPECT_FALSE(*store_->RefreshCloudNotificationLease(ctx_, kCloudProfile, kID, BusTime(At(500)), At(2), false));
  auto e = store_->GetMessage(ctx_, kCloudProfile, kID);
  EXPECT_EQ(e->delivery.state, "claimed");
  EXPECT_EQ(e->delivery.claim_holder, "session:s:g");
  EXPECT_EQ(e->delivery.lease_expires_at, BusTime(At(500)));
  // With adopt the live claim counts as gone: requeued with the new lease.
  EXPECT_FALSE(*store_->RefreshCloudNotificationLease(ctx_, kCloudProfile, kID, BusTime(At(600)), At(3), true));
  e = store_->GetMessage(ctx_, kCloudProfile, kID);
  EXPECT_EQ(e->delivery.state, "unclaimed");
  EXPECT_EQ(e->delivery.claim_holder, std::nullopt);
  // The requeue clears the read time along with the holder, so the next claimant does not inherit
  // it.
  EXPECT_EQ(e->delivery.read_at, std::nullopt);
  EXPECT_EQ(e->delivery.lease_expires_at, BusTime(At(600)));
  // The adopted refresh is the one that goes through the redelivery guard; the two before it only
  // moved the lease and logged nothing.
  EXPECT_EQ(One("SELECT redacted_json FROM events WHERE event_type = 'message.requeued'"),
            "{\"message_id\":\"" + std::string(kID) +
                "\",\"profile\":\"alpha.bot\",\"reason\":\"cloud_lease_refreshed\",\"source\":\"pellmor\"}");

  // Refusals.
  EXPECT_FAILS_AS(store_->RefreshCloudNotificationLease(ctx_, kCloudProfile, kID, "later", At(0), false),
                  ErrMessageConflict);
  // The message exists, but beta.bot is no recipient of it, so the lookup by message and profile
  // finds nothing.
  EXPECT_FAILS_AS(store_->RefreshCloudNotificationLease(ctx_, "beta.bot", kID, BusTime(At(9)), At(0), false),
                  ErrMessageNotFound);
  // The local message is addressed to the same profile, so the lookup succeeds and the refusal has
  // to come from the source check.
  LocalMessageInput local;
  local.from_profile = "s.bot";
  local.recipients = {testing::Recipient(kCloudProfile, "alpha")};
  local.body_content = "x";
  auto sent = store_->InsertLocalMessages(ctx_, local);
  EXPECT_TRUE(base::Is(
      store_->RefreshCloudNotificationLease(ctx_, kCloudProfile, sent->messages[0].id, BusTime(At(9)), At(0), false)
          .error(),
      ErrMessageConflict));
}

TEST_F(CloudTest, RedeliveryCapAcknowledgesOnTheCappedRefresh) {
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, Input()).has_value());
  const std::string holder = "owner:alpha.bot";
  // Eight rounds use up the whole cap. Round i sees i earlier requeues, so the last one, with i =
  // 7, is still below 8 and requeues for the eighth time.
  for (int i = 0; i < 8; ++i) {
    // Claimed, then released at the service; the service leases it again.
    ClaimRequest claim{kCloudProfile, kID, holder, "", "", "", "", std::chrono::seconds(0), At(i * 10)};
    ASSERT_TRUE(store_->ClaimMessage(ctx_, claim).has_value()) << i;
    // A released message reaches the guard without its lease having expired, so the leases around
    // At(1000) do not matter in this loop.
    ASSERT_TRUE(store_->FinishCloudClaimedMessage(ctx_, kCloudProfile, kID, holder, "released", "", At(i * 10 + 1)));
    auto q = store_->RefreshCloudNotificationLease(ctx_, kCloudProfile, kID, BusTime(At(1000 + i)), At(i * 10 + 2), false);
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(*q) << i;
    EXPECT_EQ(store_->GetMessage(ctx_, kCloudProfile, kID)->delivery.state, "unclaimed");
  }
  // The ninth claim still succeeds, because the cap is applied on refresh and not when claiming.
  ClaimRequest claim{kCloudProfile, kID, holder, "", "", "", "", std::chrono::seconds(0), At(100)};
  ASSERT_TRUE(store_->ClaimMessage(ctx_, claim).has_value());
  // A claim whose cloud lease ran out counts as gone too.
  auto q = store_->RefreshCloudNotificationLease(ctx_, kCloudProfile, kID, BusTime(At(2000)), At(1500), false);
  // The last round set the lease to At(1007) and this refresh runs at At(1500), so the claim is
  // expired. The guard counts 8 requeues, which is no longer below the cap, and acknowledges.
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(*q);
  auto e = store_->GetMessage(ctx_, kCloudProfile, kID);
  // Comparing the whole struct shows that lease, holder, session and read time are back at their
  // defaults, not only that the state changed.
  EXPECT_EQ(e->delivery, (MessageDelivery{.state = "acked"}));
  EXPECT_EQ(One("SELECT redacted_json FROM events WHERE event_type = 'message.redelivery_warning'"),
            "{\"action\":\"quarantined\",\"cap\":8,\"message_id\":\"" + std::string(kID) +
                "\",\"profile\":\"alpha.bot\",\"reason\":\"redelivery_cap_exceeded\",\"redeliveries\":8,"
                "\"source\":\"pellmor\"}");
  // Acknowledged is final: a later refresh changes nothing.
  EXPECT_FALSE(*store_->RefreshCloudNotificationLease(ctx_, kCloudProfile, kID, BusTime(At(3000)), At(1600), false));
  EXPECT_EQ(store_->GetMessage(ctx_, kCloudProfile, kID)->delivery, (MessageDelivery{.state = "acked"}));
  // Neither the capped refresh nor the one after it logged a requeue, so the count stops at the
  // cap.
  EXPECT_EQ(One("SELECT COUNT(*) FROM events WHERE event_type = 'message.requeued'"), "8");
}

TEST_F(CloudTest, QuarantineAndItsAcknowledgement) {
  ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, Input()).has_value());
  // A freshly inserted message is unclaimed and not quarantined, so there is nothing to
  // acknowledge yet.
  EXPECT_FAILS_AS(store_->AckQuarantinedCloudMessage(ctx_, kCloudProfile, kID, "r", At(0)), ErrMessageConflict);
  auto q1 = store_->QuarantineCloudMessage(ctx_, kCloudProfile, kID, "private_metadata_unavailable", At(1));
  ASSERT_TRUE(q1.has_value());
  // Quarantine has no state name of its own: the delivery reads as released, with the lease from
  // the insertion cleared.
  EXPECT_EQ(q1->delivery, (MessageDelivery{.state = "released"}));
  auto q2 = store_->QuarantineCloudMessage(ctx_, kCloudProfile, kID, "private_metadata_unavailable", At(2));
  ASSERT_TRUE(q2.has_value());
  // Repeating the quarantine with the same reason succeeds and returns the same envelope. The
  // event count below shows that the repeat logged nothing.
  EXPECT_EQ(*q2, *q1);
  EXPECT_EQ(One("SELECT COUNT(*) FROM events WHERE event_type = 'message.released'"), "1");
  auto acked = store_->AckQuarantinedCloudMessage(ctx_, kCloudProfile, kID, "private_metadata_unavailable", At(3));
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(acked->delivery.state, "acked");
  EXPECT_EQ(One("SELECT redacted_json FROM events WHERE event_type = 'message.acked'"),
            "{\"message_id\":\"" + std::string(kID) +
                "\",\"profile\":\"alpha.bot\",\"reason\":\"private_metadata_unavailable\",\"source\":\"pellmor\","
                "\"state\":\"acked\"}");
  // A second acknowledgement succeeds even with another reason, so a caller may retry it.
  EXPECT_TRUE(store_->AckQuarantinedCloudMessage(ctx_, kCloudProfile, kID, "again", At(4)).has_value());
  // Going back is refused: once acknowledged, the message cannot be quarantined again.
  EXPECT_FAILS_AS(store_->QuarantineCloudMessage(ctx_, kCloudProfile, kID, "x", At(5)), ErrMessageConflict);
}

}  // namespace
}  // namespace pellmorbus
