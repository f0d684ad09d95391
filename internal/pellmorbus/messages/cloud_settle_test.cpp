/*
 * Takes one claimed cloud message through ack and release against an opened store, a test journal,
 * in-memory metadata and a scripted notification client, then checks what the journal still holds,
 * what the store shows and which remote calls were made. The fixture's Settle enters with the bus
 * lock held and tells the settlement whether the journal has a pending entry, so calling it twice
 * plays a retry. Two tests look at a single step instead: the claim validation on hand-made
 * envelopes, and the preparation that journals an operation ahead of its remote call.
 */
#include "internal/pellmorbus/messages/cloud_settle.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/notify/journal_test_fixture.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/fake_notification_client.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::ScriptedNotificationClient;

constexpr char kID[] = "msg_cloudsettlecloudsettle01";
constexpr char kSettleProfile[] = "alpha.bot";
constexpr char kSettleHolder[] = "owner:alpha.bot";

class CloudSettleTest : public testing::StoreTest {
 protected:
  // The message must be stored before it can be claimed, and it is claimed for kSettleHolder, the
  // holder the settlements act for. Store, metadata and client then describe the same claim from
  // three sides.
  void SetUp() override {
    StoreTest::SetUp();
    auto paths = AccountHomePaths();
    ASSERT_TRUE(paths);
    journal_.Open(*paths);
    store_.emplace(OpenOrDie());
    ASSERT_TRUE(store_->InsertCloudNotificationMessage(ctx_, testing::AlphaMention(kID, 1, At(600))));
    ClaimRequest claim;
    claim.profile = kSettleProfile;
    claim.message_id = kID;
    claim.claim_holder = kSettleHolder;
    claim.now = At(1);
    ASSERT_TRUE(store_->ClaimMessage(ctx_, claim));
    // Write answers an error, so ASSERT_FALSE means it succeeded. The ids must be the pair given
    // to the client below, since a reply that names another notification is refused as a mismatch.
    ASSERT_FALSE(metadata_.Write(testing::CompleteCloudMetadata({.Profile = kSettleProfile, .LocalMessageID = kID, .NotificationID = "ntf_1",
                                  .ClaimID = "clm_1"})));
    client_.AddClaim("clm_1", "ntf_1");
    // The refs hold plain pointers into the fixture, which outlives the calls made through them.
    // The clock stands still at At(10), after the claim at At(1), so lease checks do not depend on
    // the wall clock.
    refs_ = {.store = &*store_, .journal = &journal_, .metadata = &metadata_, .client = &client_,
             .credential_profile = [](const messageAuthority&, const MessageEnvelope&) {
               return std::optional(AgentProfile{.Handle = kSettleProfile});
             },
             .now = [] { return At(10); }};
    authority_.profile = kSettleProfile;
    authority_.claim_holder = kSettleHolder;
  }

  // The message is read again under the lock on each call, so a repeated settlement sees the state
  // the last one left. message_id is set last and overrides one given in params.
  SocketResult<MessageEnvelope> Settle(std::string_view op, nlohmann::json params = nlohmann::json::object()) {
    SocketRequest req;
    req.Op = std::string("messages.") + std::string(op);
    params["message_id"] = kID;
    req.Params = std::make_shared<const nlohmann::json>(params);
    std::unique_lock bus(bus_);
    auto message = store_->GetMessage(ctx_, kSettleProfile, kID);
    EXPECT_TRUE(message);
    // pending comes from the journal as a whole, which is enough with one message under test:
    // false on a first attempt, true once an uncertain call has left its entry behind.
    auto r = finishCloudMessageLocked(refs_, req, authority_, *message, op, !journal_.Pending().empty(), bus);
    // Checked for failed settlements as well as successful ones, because a path that returned with
    // the lock held would block the next caller.
    EXPECT_FALSE(bus.owns_lock());
    return r;
  }

  std::optional<Store> store_;
  std::mutex bus_;
  testing::TestClaimJournal journal_;
  MemoryPrivateCloudMetadataStore metadata_;
  ScriptedNotificationClient client_;
  CloudSettlementRefs refs_;
  messageAuthority authority_;
};

TEST_F(CloudSettleTest, UncertainAckKeepsPendingEntryAndRetrySettlesOnce) {
  // The bus lock is free while the service is called.
  client_.OnCall([&](const auto&) { EXPECT_TRUE(bus_.try_lock()); bus_.unlock(); });
  // One uncertain reply is scripted; the second ack finds none and gets the client's normal
  // success.
  client_.ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
  auto first = Settle("ack");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(first.error().Message, "notification operation result is uncertain");
  EXPECT_TRUE(first.error().Retryable);
  ASSERT_EQ(journal_.Pending().size(), 1u);
  EXPECT_FALSE(journal_.Pending()[0].LastError.empty());
  // The local change waits for a definite answer. The message stays claimed by its holder, which
  // is what lets the retry pass the claim validation.
  EXPECT_EQ(store_->GetMessage(ctx_, kSettleProfile, kID)->delivery.state, "claimed");

  auto second = Settle("ack");
  ASSERT_TRUE(second) << second.error().Message;
  EXPECT_EQ(second->delivery.state, "acked");
  auto acks = client_.CallsOf("ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].OpID, acks[1].OpID);  // the replay reuses the idempotency key
  EXPECT_TRUE(journal_.Pending().empty());
  // The retry finished the first attempt's entry instead of adding one: two remote calls, one done
  // entry.
  EXPECT_EQ(journal_.DoneEntries().size(), 1u);

  // Acked already: answered from the local state, no third remote call.
  ASSERT_TRUE(Settle("ack"));
  EXPECT_EQ(client_.CallsOf("ack").size(), 2u);
}

// An activity completion's ack ("no_response") in doubt and a plain ack of
// the same claim are two terminal answers: the plain one waits for the
// first rather than send the claim's ack under an op id of its own, and the
// completion retried with its op id settles the claim under that id.
TEST_F(CloudSettleTest, APlainAckWaitsForAnActivityCompletionAckOfTheSameClaim) {
  // The explicit op id makes the retry recognisable as the same operation; the outcome sets this
  // ack apart from a plain one.
  const nlohmann::json completion = {{"op_id", "op_aaaaaaaaaaaaaaaaaaaaaaaa"}, {"activity_outcome", "no_response"}};
  client_.ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
  ASSERT_FALSE(Settle("ack", completion));
  ASSERT_EQ(journal_.Pending().size(), 1u);

  // Carries neither op id nor outcome, so it cannot take over the pending entry, although both are
  // acks of clm_1.
  auto plain = Settle("ack");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Code, "CONFLICT");
  EXPECT_EQ(plain.error().Message, "terminal notification operation already in progress");
  EXPECT_EQ(journal_.Pending().size(), 1u);

  auto retried = Settle("ack", completion);
  ASSERT_TRUE(retried) << retried.error().Message;
  EXPECT_EQ(retried->delivery.state, "acked");
  for (const auto& call : client_.CallsOf("ack")) EXPECT_EQ(call.OpID, "op_aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_TRUE(journal_.Pending().empty());
}

// Unlike an uncertain result, a refusal is a definite answer, so its entry is dropped and the next
// round starts with an empty journal.
TEST_F(CloudSettleTest, DefinitiveRefusalsDropTheEntryAndMapTheStatus) {
  struct Case {
    int status;
    std::string code, message;
  } cases[] = {{400, "VALIDATION_ERROR", "notification operation was rejected"},
               {403, "FORBIDDEN", "notification profile was rejected"},
               {404, "NOT_FOUND", "notification claim was not found"},
               {409, "CONFLICT", "notification claim conflict"},
               {502, "UPSTREAM_ERROR", "notification operation failed"}};
  for (const auto& c : cases) {
    // The scripted upstream code "X" must not surface as the answer's Code, which follows the HTTP
    // status.
    client_.ScriptRelease(std::unexpected(ScriptedNotificationClient::Refused(c.status, "X")));
    auto r = Settle("release", {{"reason", "done"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code) << c.status;
    EXPECT_EQ(r.error().Message, c.message);
    // Holds for 502 too: UPSTREAM_ERROR alone does not mean retryable, since the uncertain ack
    // above has the same code and is.
    EXPECT_FALSE(r.error().Retryable);
    EXPECT_TRUE(journal_.Pending().empty());
  }
  // Five refusals left the message claimed locally, so a release the service accepts still goes
  // through.
  auto ok = Settle("release", {{"reason", "done"}});
  ASSERT_TRUE(ok) << ok.error().Message;
  EXPECT_EQ(ok->delivery.state, "released");
}

TEST_F(CloudSettleTest, MissingMetadataAndMismatchedReplies) {
  // The reply says OK and names the right claim, but the notification differs from the metadata's
  // ntf_1, so it is not taken as proof of settlement.
  client_.ScriptAck(CloudNotificationClaimMutation{.OK = true, .ClaimID = "clm_1", .NotificationID = "ntf_other"});
  auto mismatch = Settle("ack");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message, "notification claim response mismatch");
  EXPECT_EQ(journal_.Pending().size(), 1u);  // kept for a replay

  // The pending entry does not stand in for the metadata: without it the retry stops with a
  // retryable error.
  ASSERT_FALSE(metadata_.Remove(kSettleProfile, kID, "ntf_1"));
  auto missing = Settle("ack");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "could not read notification metadata");
  EXPECT_TRUE(missing.error().Retryable);
}

TEST_F(CloudSettleTest, OtherHolderIsAConflictBeforeAnythingIsJournalled) {
  authority_.claim_holder = "owner:beta.bot";
  auto r = Settle("ack");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, "CONFLICT");
  EXPECT_TRUE(journal_.Pending().empty());
  EXPECT_TRUE(client_.Calls().empty());
}


TEST(CloudMutationValidationTest, OnlyTheHolderOfALiveCloudClaimMayMutate) {
  MessageEnvelope m;
  m.source = "pellmor";
  m.delivery.state = "claimed";
  m.delivery.claim_holder = kSettleHolder;
  m.delivery.lease_expires_at = BusTime(At(600));
  // Copies the valid claim and changes one field, so a failing row points at one rule.
  auto with = [&](auto change) {
    MessageEnvelope c = m;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    MessageEnvelope message;
    bool allow_expired;
    bool ok;
  } cases[] = {
      {"live claim", m, false, true},
      {"local message", with([](auto& c) { c.source = "local"; }), false, false},
      {"unclaimed", with([](auto& c) { c.delivery.state = "unclaimed"; }), false, false},
      {"other holder", with([](auto& c) { c.delivery.claim_holder = "owner:beta.bot"; }), false, false},
      {"no holder", with([](auto& c) { c.delivery.claim_holder.reset(); }), false, false},
      {"expired", with([](auto& c) { c.delivery.lease_expires_at = BusTime(At(5)); }), false, false},
      {"no expiry", with([](auto& c) { c.delivery.lease_expires_at.reset(); }), false, false},
      {"expired, pending entry", with([](auto& c) { c.delivery.lease_expires_at = BusTime(At(5)); }), true, true},
      {"other holder, pending entry", with([](auto& c) { c.delivery.claim_holder = "x"; }), true, false},
  };
  // With now at At(10), a lease to At(600) is running and one to At(5) is over. A missing expiry
  // counts as run out. A pending entry excuses the expired lease but not a foreign holder.
  for (const auto& c : cases) {
    base::Error err = validateCloudMessageMutation(kSettleHolder, At(10), c.allow_expired, c.message);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      EXPECT_EQ(classifyMessageStoreError(err).Message, "message state conflict") << c.name;
    }
  }
}

TEST_F(CloudSettleTest, PreparationChecksBeforeItJournalsAndReusesThePendingEntry) {
  // Calls the preparation without the remote call or local completion that would follow, so the
  // entries it journals stay pending for the next steps. The empty last argument is the zero TTL
  // of ack and release.
  auto prepare = [&](std::string_view op, nlohmann::json params, std::optional<AgentProfile> credential) {
    SocketRequest req;
    req.Op = "messages." + std::string(op);
    req.Params = std::make_shared<const nlohmann::json>(params);
    return prepareCloudMessageMutationLocked(refs_, req, credential, kSettleProfile, kID, kSettleHolder, op, {});
  };
  const AgentProfile credential{.Handle = kSettleProfile};

  // A credential profile that is not loaded is retried later: nothing is
  // journalled for it.
  auto unloaded = prepare("ack", nlohmann::json::object(), std::nullopt);
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error().Code, "UPSTREAM_ERROR");
  EXPECT_EQ(unloaded.error().Message, "notification profile is not loaded");
  EXPECT_TRUE(unloaded.error().Retryable);
  EXPECT_TRUE(journal_.Pending().empty());

  auto first = prepare("release", {{"reason", "busy"}}, credential);
  ASSERT_TRUE(first) << first.error().Message;
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->agent.Handle, kSettleProfile);
  EXPECT_EQ(first->entry.ClaimID, "clm_1");
  EXPECT_EQ(first->entry.ReleaseReason, "busy");
  EXPECT_EQ(first->metadata.NotificationID, "ntf_1");
  // Same operation and reason with no op id given: the pending entry is found again and its op id
  // kept, so a later call would repeat the same key.
  auto again = prepare("release", {{"reason", "busy"}}, credential);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entry.OpID, first->entry.OpID);
  EXPECT_EQ(journal_.Pending().size(), 1u);

  // Another terminal answer for the same claim waits for the first.
  for (auto [op, params] : {std::pair<std::string, nlohmann::json>{"ack", nlohmann::json::object()},
                            {"release", {{"reason", "other"}}}}) {
    // The ack differs in operation, the release in its reason; either difference is enough to
    // conflict with the pending "busy" release.
    auto conflict = prepare(op, params, credential);
    ASSERT_FALSE(conflict) << op;
    EXPECT_EQ(conflict.error().Code, "CONFLICT");
    EXPECT_EQ(conflict.error().Message, "terminal notification operation already in progress");
    EXPECT_FALSE(conflict.error().Retryable);
  }
  EXPECT_EQ(journal_.Pending().size(), 1u);

  // A renewal is no terminal answer and is journalled beside it.
  SocketRequest renew;
  renew.Op = "messages.renew";
  renew.Params = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  auto renewal =
      prepareCloudMessageMutationLocked(refs_, renew, credential, kSettleProfile, kID, kSettleHolder, "renew", std::chrono::minutes(2));
  ASSERT_TRUE(renewal) << renewal.error().Message;
  // The TTL is journalled in milliseconds: 2 minutes * 60 * 1000 = 120000.
  EXPECT_EQ(renewal->entry.LeaseTTLMs, 120000);
  EXPECT_EQ(journal_.Pending().size(), 2u);

  // An ack would conflict with the pending release here, so this answer also shows that the client
  // is checked before the journal.
  refs_.client = nullptr;
  auto unconfigured = prepare("ack", nlohmann::json::object(), credential);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().Message, "notification client is not configured");
  EXPECT_TRUE(unconfigured.error().Retryable);
}

}  // namespace
}  // namespace pellmorbus
