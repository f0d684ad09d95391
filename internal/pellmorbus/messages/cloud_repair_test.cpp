// The replay of pending cloud claim operations against a real store file,
// the claim journal (in memory, or on disk in the file-journal run), the
// in-memory metadata, and the scripted notification client:
// one table of outcomes, each also checked against what the dry run's report
// predicts for the same state.
#include "internal/pellmorbus/messages/cloud_repair.h"
#include "internal/pellmorbus/notify/metadata_test_fixture.h"

#include <functional>

#include "internal/pellmorbus/notify/journal_test_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/fake_notification_client.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::ScriptedNotificationClient;

// The holder is the string "owner:" plus the profile. Holders are compared as text, so a journal
// entry for "owner:beta.bot" does not match a message claimed under this one.
constexpr char kProfile[] = "alpha.bot";
constexpr char kHolder[] = "owner:alpha.bot";
const std::string kSess = "sess_aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kGen = "gen_bbbbbbbbbbbbbbbbbbbb";
// Built from the same id and generation that CloudMessage puts in the claim request. If the parts
// drifted apart, the claim's holder and its session fields would name different sessions.
const std::string kSessionHolder = "session:" + kSess + ":" + kGen;
// Never inserted into the store, so State answers "missing" for it.
constexpr char kMissingID[] = "msg_nothereatallnothereatall";

// Holds the store, journal, metadata and client that a repair works on. The repairs built from
// Refs share these objects through pointers, so a test can set up state, run a repair and then
// look at the same journal entries and client calls. GoogleTest builds a new fixture for each
// TEST_F, but the cases looped over inside ReplayOutcomes share one.
class CloudRepairTest : public testing::HomeStoreTest {
 protected:
  // Fields not set here keep their defaults: session liveness and codex access are inert, and the
  // spool callback and stage runner are empty, so steps run bare. Without a client the pointer
  // stays null; without a profile the lookup function itself stays empty. A replay must turn
  // either one into a waiting operation rather than an error.
  CloudClaimRepairRefs Refs(bool with_client = true, bool with_profile = true) {
    CloudClaimRepairRefs r;
    r.paths = paths_;
    r.journal = journal_;
    r.metadata = metadata_;
    if (with_client) r.client = client_;
    if (with_profile) {
      // Answers for whatever handle is asked, with a profile that carries nothing but that handle.
      r.profile = [](std::string_view handle) { return std::optional(AgentProfile{.Handle = std::string(handle)}); };
    }
    return r;
  }

  // A cloud message of notification ntf_<n> leased as clm_<n> until
  // At(600), claimed by holder (none: left unclaimed).
  std::string CloudMessage(int n, const std::string& holder) {
    // The two-digit number keeps the ids equally long: n = 7 gives msg_cloudrepaircloudrepair07.
    // This holds up to 99 messages in one test.
    char id[64];
    std::snprintf(id, sizeof id, "msg_cloudrepaircloudrepair%02d", n);
    auto stored = store_->InsertCloudNotificationMessage(ctx_, testing::AlphaMention(id, n, At(600)));
    EXPECT_TRUE(stored) << stored.error().Message();
    if (!holder.empty()) {
      // Filled by position, so the empty strings must stay in the order of ClaimRequest's fields.
      // The claim is dated At(1), before the journal entry at At(2) and the local changes at
      // At(3).
      ClaimRequest c{kProfile, id, holder, "", "", "", "", {}, At(1)};
      // A session holder needs the session's id, generation and scope in the claim as well as in
      // the holder string; an owner claim leaves them empty.
      if (holder == kSessionHolder) {
        c.session_id = kSess;
        c.session_generation = kGen;
        c.session_scope_type = "bot";
        c.session_scope_id = kProfile;
      }
      auto claimed = store_->ClaimMessage(ctx_, c);
      EXPECT_TRUE(claimed) << claimed.error().Message();
    }
    // The client learns of the claim even when the local message stays unclaimed, because a
    // quarantined message can still have a claim to acknowledge at the service.
    client_->AddClaim("clm_" + std::to_string(n), "ntf_" + std::to_string(n));
    return id;
  }

  // Journals a pending operation for message n and returns the stored entry. The claim and
  // notification names are derived from n as in CloudMessage, so n = 3 gives clm_3 and ntf_3, and
  // both calls must use the same n. If the begin fails, the test is marked failed but goes on with
  // an empty entry.
  CloudNotificationClaimOperation Journal(const std::string& op, const std::string& id, int n,
                                          const std::string& holder, const std::string& release_reason = "",
                                          const std::string& handling = "") {
    CloudNotificationClaimOperationStart s = testing::ClaimOperationStart(
        op, kProfile, id, "clm_" + std::to_string(n), "ntf_" + std::to_string(n), holder);
    s.ReleaseReason = release_reason;
    s.HandlingOutcome = handling;
    // A renew has to carry the lease length it asks for. ReplayOutcomes later checks that these 60
    // seconds reach the client unchanged.
    if (op == "renew") s.LeaseTTL = std::chrono::seconds(60);
    s.Now = At(2);
    // The declined duplicate's release and the quarantined ack have begins
    // of their own.
    auto begun = release_reason == kReleaseReasonDuplicateDeclined
                     ? journal_->BeginDeclinedDuplicateCloudNotificationReleaseOperation(s.Profile, id, s.ClaimID,
                                                                                        s.NotificationID, s.Now)
                 : handling == kHandlingOutcomeQuarantined
                     ? journal_->BeginQuarantinedCloudNotificationAckOperation(s.Profile, kProfile, id, s.ClaimID,
                                                                              s.NotificationID, s.Now)
                     : journal_->BeginCloudNotificationClaimOperation(s);
    EXPECT_TRUE(begun) << begun.error().Message();
    return begun ? begun->Entry : CloudNotificationClaimOperation{};
  }

  // Any failed read counts as "missing", not just an absent row.
  std::string State(const std::string& id) {
    auto m = store_->GetMessage(ctx_, kProfile, id);
    return m ? m->delivery.state : "missing";
  }

  // The base fixture comes first, since the journal is opened on that fixture's paths.
  void SetUp() override {
    testing::HomeStoreTest::SetUp();
    journal_->Open(paths_);
  }

  std::shared_ptr<testing::TestClaimJournal> journal_ = std::make_shared<testing::TestClaimJournal>();
  std::shared_ptr<MemoryPrivateCloudMetadataStore> metadata_ = std::make_shared<MemoryPrivateCloudMetadataStore>();
  std::shared_ptr<ScriptedNotificationClient> client_ = std::make_shared<ScriptedNotificationClient>();
};

// Runs the table in one store. For each case it builds the local message, the metadata and the
// journal entry, asks for the report, then replays and compares the action, the local state, the
// journal and the client calls. Operations that stay pending remain in the journal for later
// cases, so each case needs a message, claim and notification of its own.
TEST_F(CloudRepairTest, ReplayOutcomes) {
  using Script = std::function<void(ScriptedNotificationClient&)>;
  // The defaults describe the plain case: an ack by the owner of a claimed message, with matching
  // metadata, a client and a profile. A row names just what differs. Designated initializers must
  // follow the order of these fields, so moving one here can break rows of the table.
  struct Case {
    std::string name;
    std::string op = "ack";
    std::string release_reason;
    std::string handling;
    std::string op_holder = kHolder;
    // Private metadata: "match", "none", "other" (another claim and
    // notification), "relet" (the same notification leased again).
    std::string meta = "match";
    // The local message: "claimed" (by kHolder), "session" (by a session
    // whose record is gone), "acked", "requeued", "quarantined", "missing".
    std::string local = "claimed";
    // Runs right before the report and the replay. When it is empty the client gives its ordinary
    // answer, which settles the operation.
    Script script;
    bool client = true;
    bool profile = true;
    // Seconds given to At() for the replay. The lease runs until At(600), so 10 falls inside it
    // and 700 after it.
    int64_t now = 10;
    // The dry run's report, then the replay.
    std::string report_action, report_reason;
    // An empty to_state goes with an operation that is still waiting. "done" means its effect was
    // carried out, "removed" that the entry was dropped without it, and a message state that the
    // local claim was changed as well.
    std::string action, to_state, reason;
    bool pending_left = false;
    // Client calls made by the replay alone; zero means the outcome was decided without asking the
    // service.
    size_t calls = 0;
    std::string state;
  };
  // Scripts an answer for acks only, as the next one does for releases, so a row must pair the
  // script with the matching op.
  const auto uncertain = [](ScriptedNotificationClient& c) { c.ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain())); };
  const auto refusedRelease = [](ScriptedNotificationClient& c) {
    c.ScriptRelease(std::unexpected(ScriptedNotificationClient::Refused(409, "LEASE_CONFLICT")));
  };
  const std::string requires_replay = "pending notification operation requires replay";
  const std::string replayed = "pending notification operation replayed";
  // The three refused releases show how one 409 answer ends in three ways. With the owner as
  // holder, the entry is removed and the message stays claimed. With a session that is gone, at
  // At(10) the lease still runs and the message becomes unclaimed; at At(700) the lease is over
  // and it becomes released. Holder and metadata mismatches make no call at all and leave the
  // entry waiting.
  const std::vector<Case> cases = {
      {.name = "ack replayed", .report_action = "replay_op", .report_reason = requires_replay,
       .action = "complete_op", .to_state = "done", .reason = replayed, .calls = 1, .state = "acked"},
      {.name = "release replayed", .op = "release", .release_reason = "done", .report_action = "replay_op",
       .report_reason = requires_replay, .action = "complete_op", .to_state = "done", .reason = replayed,
       .calls = 1, .state = "released"},
      {.name = "renew replayed", .op = "renew", .report_action = "replay_op", .report_reason = requires_replay,
       .action = "complete_op", .to_state = "done", .reason = replayed, .calls = 1, .state = "claimed"},
      {.name = "renew without metadata", .op = "renew", .meta = "none", .report_action = "complete_op",
       .report_reason = "pending renew cannot replay without private metadata", .action = "complete_op",
       .to_state = "removed", .reason = "pending renew cannot replay without private metadata", .state = "claimed"},
      {.name = "uncertain answer", .script = uncertain, .report_action = "replay_op", .report_reason = requires_replay,
       .action = "replay_op", .reason = "notification operation result remains uncertain", .pending_left = true,
       .calls = 1, .state = "claimed"},
      {.name = "ended before response",
       .script = [](ScriptedNotificationClient& c) {
         // A request cut off before the answer may still have taken effect at the service, so it
         // is treated like an uncertain answer and the entry is kept.
         c.ScriptAck(std::unexpected(ScriptedNotificationClient::EndedBeforeResponse()));
       },
       .report_action = "replay_op", .report_reason = requires_replay, .action = "replay_op",
       .reason = "notification operation result remains uncertain", .pending_left = true, .calls = 1,
       .state = "claimed"},
      {.name = "definitive refusal, holder still fine", .op = "release", .release_reason = "done",
       .script = refusedRelease, .report_action = "replay_op", .report_reason = requires_replay,
       .action = "complete_op", .to_state = "removed", .reason = "notification operation failed definitively",
       .calls = 1, .state = "claimed"},
      {.name = "definitive refusal, session gone, lease running", .op = "release", .release_reason = "done",
       .op_holder = kSessionHolder, .local = "session", .script = refusedRelease, .report_action = "replay_op",
       .report_reason = requires_replay, .action = "requeue_message", .to_state = "unclaimed",
       .reason = "terminal notification operation failed; local claim requeued", .calls = 1, .state = "unclaimed"},
      {.name = "definitive refusal, session gone, lease expired", .op = "release", .release_reason = "done",
       .op_holder = kSessionHolder, .local = "session", .script = refusedRelease, .now = 700,
       .report_action = "replay_op", .report_reason = requires_replay, .action = "release_message",
       .to_state = "released", .reason = "terminal notification operation failed; expired local claim cleared",
       .calls = 1, .state = "released"},
      {.name = "already acked locally", .local = "acked", .report_action = "complete_op",
       .report_reason = "local delivery already reflects operation", .action = "complete_op", .to_state = "done",
       .reason = "local delivery already reflects operation", .state = "acked"},
      {.name = "acked by another holder", .op_holder = kSessionHolder, .local = "acked",
       .report_action = "replay_op", .report_reason = "local delivery claim holder does not match pending operation",
       .action = "replay_op", .reason = "local delivery claim holder does not match pending operation",
       .pending_left = true, .state = "acked"},
      {.name = "claimed by another holder", .op_holder = "owner:beta.bot", .report_action = "replay_op",
       .report_reason = "local delivery claim holder does not match pending operation", .action = "replay_op",
       .reason = "local delivery claim holder does not match pending operation", .pending_left = true,
       .state = "claimed"},
      {.name = "message missing", .meta = "none", .local = "missing", .report_action = "replay_op",
       .report_reason = "local message is missing", .action = "replay_op", .reason = "local message is missing",
       .pending_left = true, .state = "missing"},
      {.name = "metadata of another lease", .op = "release", .release_reason = "done", .meta = "other",
       .report_action = "replay_op", .report_reason = "private cloud metadata no longer matches pending operation",
       .action = "replay_op", .reason = "private cloud metadata no longer matches pending operation",
       .pending_left = true, .state = "claimed"},
      {.name = "ack after the notification was leased again", .meta = "relet", .report_action = "replay_op",
       .report_reason = requires_replay, .action = "complete_op", .to_state = "done", .reason = replayed,
       .calls = 1, .state = "acked"},
      {.name = "ack without metadata replays from the journal", .meta = "none",
       .report_action = "replay_op", .report_reason = "terminal notification operation can replay from journal",
       .action = "complete_op", .to_state = "done", .reason = replayed, .calls = 1, .state = "acked"},
      {.name = "release of a locally requeued claim", .op = "release", .release_reason = "done",
       .local = "requeued", .report_action = "replay_op",
       .report_reason = "local delivery cannot safely replay operation", .action = "replay_op",
       .reason = "local delivery cannot safely replay operation", .pending_left = true, .state = "unclaimed"},
      {.name = "no client", .client = false, .report_action = "replay_op", .report_reason = requires_replay,
       .action = "replay_op", .reason = "notification client is not configured", .pending_left = true,
       .state = "claimed"},
      {.name = "profile not loaded", .profile = false, .report_action = "replay_op", .report_reason = requires_replay,
       .action = "replay_op", .reason = "notification profile is not loaded", .pending_left = true,
       .state = "claimed"},
      {.name = "declined duplicate released without metadata", .op = "release",
       .release_reason = "duplicate_notification_declined", .meta = "none", .report_action = "replay_op",
       .report_reason = "declined duplicate notification lease requires release", .action = "complete_op",
       .to_state = "done", .reason = "declined duplicate notification lease released", .calls = 1,
       .state = "claimed"},
      {.name = "answer for another notification",
       .script = [](ScriptedNotificationClient& c) {
         // The answer says OK but names another claim and notification. It must not count as
         // success: the entry stays pending and the message stays claimed.
         c.ScriptAck(CloudNotificationClaimMutation{.OK = true, .ClaimID = "clm_x", .NotificationID = "ntf_x"});
       },
       .report_action = "replay_op", .report_reason = requires_replay, .action = "replay_op",
       .reason = "notification operation response mismatch", .pending_left = true, .calls = 1, .state = "claimed"},
      {.name = "quarantined ack replayed", .handling = "quarantined", .op_holder = "", .meta = "none",
       .local = "quarantined", .report_action = "replay_op",
       .report_reason = "local delivery cannot safely replay operation", .action = "complete_op", .to_state = "done",
       .reason = replayed, .calls = 1, .state = "acked"},
  };

  // Raised before use, so the first case gets clm_1 and ntf_1.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // These two start without a local claim: quarantine is applied to an unclaimed message, and
    // the missing case never uses the inserted row.
    const bool unclaimed = c.local == "quarantined" || c.local == "missing";
    std::string id = CloudMessage(n, unclaimed ? "" : (c.local == "session" ? kSessionHolder : kHolder));
    if (c.local == "acked") {
      // Finished under kHolder, which made the claim. An operation journalled for kSessionHolder
      // therefore finds an acked message that it cannot take as its own effect.
      ASSERT_TRUE(store_->FinishCloudClaimedMessage(ctx_, kProfile, id, kHolder, "acked", "", At(3)));
    } else if (c.local == "requeued") {
      ASSERT_TRUE(store_->RequeueCloudMessageLocally(ctx_, kProfile, id, kHolder, "tmux_session_missing", At(3)));
    } else if (c.local == "quarantined") {
      ASSERT_TRUE(store_->QuarantineCloudMessage(ctx_, kProfile, id, "private_metadata_unavailable", At(3)));
    } else if (c.local == "missing") {
      // Replaced after the insert, so the metadata, journal entry and state checks below refer to
      // a message with no row.
      id = kMissingID;
    }
    const std::string ns = std::to_string(n);
    if (c.meta == "match") {
      ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_" + ns, "clm_" + ns, "", BusTime(At(600))})));
    } else if (c.meta == "other") {
      ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_other", "clm_other", "", ""})));
    } else if (c.meta == "relet") {
      // Same notification, new claim: case 15 stores ntf_15 with clm_relet15, while the journalled
      // ack names clm_15. The ack still goes out, whereas "other" differs in both names and holds
      // the operation back. For "none" no branch writes anything.
      ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_" + ns, "clm_relet" + ns, "", ""})));
    }
    const auto op = Journal(c.op, id, n, c.op_holder, c.release_reason, c.handling);
    if (c.script) c.script(*client_);
    // Calls pile up over the whole table, so the checks below work with the difference from this
    // count.
    const size_t callsBefore = client_->Calls().size();
    JournalCloudClaimRepair repair(Refs(c.client, c.profile));

    // The report has to come first, because the replay changes the state that both are meant to
    // judge. It does not depend on the client or profile: the rows without them are still reported
    // as requiring replay, and only the replay gives the missing part as its reason.
    auto report = repair.InspectPendingOperation(ctx_, *store_, op);
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_EQ(report->action, c.report_action);
    EXPECT_EQ(report->reason, c.report_reason);
    EXPECT_EQ(client_->Calls().size(), callsBefore) << "the report calls nobody";

    // Goes through the entry point of the repair passes, so the settlement mark and spool step run
    // too, not just the bare replay.
    auto got = repair.ReplayWithCodexSettlement(ctx_, *store_, At(c.now), op);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->action, c.action);
    EXPECT_EQ(got->to_state, c.to_state);
    EXPECT_EQ(got->reason, c.reason);
    EXPECT_EQ(got->message_id, id);
    EXPECT_EQ(got->op_id, op.OpID);
    EXPECT_EQ(State(id), c.state);

    // Two layers: the outer result says whether the journal could be read, the inner optional
    // whether the entry is still pending. A settled operation is a successful read with nothing in
    // it.
    auto pending = journal_->ReadPendingCloudNotificationClaimOperationWithRetry(op.OpID);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->has_value(), c.pending_left);
    const auto calls = client_->Calls();
    // Must be an ASSERT, since back() below needs at least one call. A failure here ends the whole
    // test, so later cases do not run.
    ASSERT_EQ(calls.size() - callsBefore, c.calls);
    if (c.calls) {
      EXPECT_EQ(calls.back().OpID, op.OpID) << "the operation id is the idempotency key";
      // The claim comes from the journal entry, not from the metadata. In the relet case the call
      // carries clm_15 although the metadata names clm_relet15.
      EXPECT_EQ(calls.back().ClaimID, op.ClaimID);
    }
    // An entry that was sent and still waits must show the attempt and its error.
    if (c.pending_left && c.calls) {
      EXPECT_EQ((*pending)->Attempts, 1);
      EXPECT_FALSE((*pending)->LastError.empty());
    } else if (c.pending_left) {
      EXPECT_EQ((*pending)->Attempts, 0) << "no attempt is counted before a remote call";
    }
    // A renew must move the lease in both places. The store row and the metadata started at
    // At(600) and have to end on the same new time, or later checks of the two would disagree
    // about when the lease runs out.
    if (c.name == "renew replayed") {
      auto m = store_->GetMessage(ctx_, kProfile, id);
      EXPECT_EQ(m->delivery.lease_expires_at, BusTime(*ParseStoreTime("2030-01-01T00:00:00Z")));
      EXPECT_EQ(metadata_->Read(kProfile, id)->LeaseExpiresAt, "2030-01-01T00:00:00Z");
      EXPECT_EQ(calls.back().LeaseTTL, std::chrono::seconds(60));
    }
  }
}

TEST_F(CloudRepairTest, UncertainOperationIsSentAgainWithTheSameKeyUntilItSettles) {
  const std::string id = CloudMessage(1, kHolder);
  ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_1", "clm_1", "", ""})));
  Journal("ack", id, 1, kHolder);
  // One scripted answer, used up by the first pass; the second pass gets the ordinary one.
  client_->ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
  JournalCloudClaimRepair repair(Refs());
  std::set<std::string> held;
  // Empty message and operation ids leave the pass unrestricted, so it finds the entry by itself.
  RepairOutcome first = repair.ReplayPendingOperations(ctx_, *store_, At(10), "", "", held);
  ASSERT_FALSE(first.error);
  ASSERT_EQ(first.actions.size(), 1u);
  EXPECT_EQ(first.actions[0].reason, "notification operation result remains uncertain");
  EXPECT_EQ(held, std::set<std::string>{id}) << "pass 2 must leave the claim alone";

  // Emptied so that an id left from the first pass cannot pass for one held back by the second.
  held.clear();
  RepairOutcome second = repair.ReplayPendingOperations(ctx_, *store_, At(11), "", "", held);
  ASSERT_FALSE(second.error);
  ASSERT_EQ(second.actions.size(), 1u);
  EXPECT_EQ(second.actions[0].action, "complete_op");
  EXPECT_TRUE(held.empty());
  auto acks = client_->CallsOf("ack");
  ASSERT_EQ(acks.size(), 2u);
  // The second send must reuse the key. With a new one the service could not tell a repeat from a
  // new request, and the first may already have taken effect.
  EXPECT_EQ(acks[0].OpID, acks[1].OpID);
  EXPECT_EQ(State(id), "acked");
  EXPECT_TRUE(journal_->Pending().empty());
}

// The two entries share ntf_1 but name different claims, clm_1 and clm_9, so they are duplicates
// by notification. At(2) against At(5) makes the second one newer; operation ids would decide only
// if the times were equal.
TEST_F(CloudRepairTest, OlderOfTwoAcksWaitsForTheNewer) {
  const std::string id = CloudMessage(1, kHolder);
  ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_1", "clm_1", "", ""})));
  auto older = Journal("ack", id, 1, kHolder);
  // The same notification leased again under another claim, acknowledged
  // later by another holder's journal entry.
  CloudNotificationClaimOperationStart s{.Operation = "ack", .Profile = kProfile, .LocalMessageID = id,
                                         .ClaimID = "clm_9", .NotificationID = "ntf_1", .ClaimHolder = kHolder,
                                         .Now = At(5)};
  s.OpID = "op_zzzzzzzzzzzzzzzzzzzzzzzzzzzz";
  ASSERT_TRUE(journal_->BeginCloudNotificationClaimOperation(s));
  JournalCloudClaimRepair repair(Refs());
  // Only the older entry is replayed, so an empty call list proves that it was held back before
  // reaching the service.
  auto a = repair.ReplayPendingOperation(ctx_, *store_, At(10), older);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reason, "newer duplicate notification ack is pending");
  EXPECT_TRUE(client_->Calls().empty());
}

TEST_F(CloudRepairTest, QuarantinedAckRefusedLosesItsMetadataBeforeTheEntry) {
  const std::string id = CloudMessage(1, "");
  ASSERT_TRUE(store_->QuarantineCloudMessage(ctx_, kProfile, id, "private_metadata_unavailable", At(3)));
  const auto op = Journal("ack", id, 1, "", "", "quarantined");
  ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_other", "clm_1", "", ""})));  // stale, kept until now
  // Scripted ahead of both replays. The first one stops at the metadata check and leaves this
  // refusal unused for the second.
  client_->ScriptAck(std::unexpected(ScriptedNotificationClient::Refused(404, "LEASE_NOT_FOUND")));
  JournalCloudClaimRepair repair(Refs());
  // The metadata names another notification: the entry waits.
  auto waits = repair.ReplayPendingOperation(ctx_, *store_, At(10), op);
  ASSERT_TRUE(waits);
  EXPECT_EQ(waits->reason, "private cloud metadata no longer matches pending operation");

  // Takes the place of the record for the same profile and message, now naming the operation's own
  // notification.
  ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_1", "clm_1", "", ""})));
  auto a = repair.ReplayPendingOperation(ctx_, *store_, At(10), op);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->action, "complete_op");
  EXPECT_EQ(a->to_state, "removed");
  // The metadata has to go before the entry does: a failure in between then leaves a pending entry
  // to try again, while the other order could leave metadata that nothing pending would clean up.
  EXPECT_FALSE(metadata_->Read(kProfile, id));
  EXPECT_TRUE(journal_->Pending().empty());
}

TEST_F(CloudRepairTest, AbandonedClaimIsReleasedThroughTheJournalOrQuarantined) {
  const std::string id = CloudMessage(1, kHolder);
  ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_1", "clm_1", "", ""})));
  JournalCloudClaimRepair repair(Refs());
  auto m = store_->GetMessage(ctx_, kProfile, id);
  // At(700) lies past the lease end at At(600). The release is journalled and replayed inside this
  // one call, so no second pass is needed.
  auto a = repair.ReleaseAbandonedCloudClaim(ctx_, *store_, "lease_expired", At(700), *m);
  ASSERT_TRUE(a) << a.error().Message();
  // The operation id is created inside the call, so it is copied from the result here and really
  // checked against the release call below.
  EXPECT_EQ(*a, (RepairAction{"complete_op", id, a->op_id, "pending", "done", "lease_expired"}));
  auto releases = client_->CallsOf("release");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].OpID, a->op_id);
  EXPECT_EQ(State(id), "released");
  ASSERT_EQ(journal_->DoneEntries().size(), 1u);
  // The caller's reason ends up both in the returned action and in the archived entry.
  EXPECT_EQ(journal_->DoneEntries()[0].ReleaseReason, "lease_expired");

  // Without metadata there is no claim to release at the service.
  const std::string lost = CloudMessage(2, kHolder);
  auto lm = store_->GetMessage(ctx_, kProfile, lost);
  // With no metadata the claim is cleared locally only. The action has no operation id, its reason
  // is the missing metadata instead of the one passed in, and the count of release calls stays at
  // one.
  auto q = repair.ReleaseAbandonedCloudClaim(ctx_, *store_, "lease_expired", At(700), *lm);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(*q, (RepairAction{"release_message", lost, "", "claimed", "released", "private_metadata_unavailable"}));
  EXPECT_EQ(client_->CallsOf("release").size(), 1u);
}

TEST_F(CloudRepairTest, ClaimWithAnOperationStillPendingIsLeftAloneByBothPasses) {
  // The claim's lease ran out, but its acknowledgement may have reached the
  // service: giving the claim up now could deliver the message twice.
  const std::string id = CloudMessage(1, kHolder);
  ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_1", "clm_1", "", ""})));
  const auto op = Journal("ack", id, 1, kHolder);
  client_->ScriptAck(std::unexpected(ScriptedNotificationClient::Uncertain()));
  auto repair = std::make_shared<JournalCloudClaimRepair>(Refs());
  InertSessionLiveness liveness;
  // The whole expected report. A second action for the same message would mean that the expired
  // lease was judged while the ack was still open.
  const RepairAction pending{"replay_op", id, op.OpID, "pending", "", "pending notification operation requires replay"};

  auto report = InspectRepair(ctx_, *store_, paths_, liveness, *repair, At(700), "", "");
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(*report, std::vector<RepairAction>{pending});

  // At(700) would make the claim a candidate for release, were it not held back by the uncertain
  // ack.
  RepairOutcome out = ReconcileBus(ctx_, *store_, paths_, liveness, *repair, At(700), "", "", /*strict=*/true);
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0].reason, "notification operation result remains uncertain");
  EXPECT_EQ(State(id), "claimed");
  EXPECT_TRUE(client_->CallsOf("release").empty());

  // Once it settles, nothing is left for pass 2.
  out = ReconcileBus(ctx_, *store_, paths_, liveness, *repair, At(701), "", "", /*strict=*/true);
  ASSERT_FALSE(out.error);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0].action, "complete_op");
  EXPECT_EQ(State(id), "acked");
}

TEST_F(CloudRepairTest, JournalFailuresStopThePass) {
  const std::string id = CloudMessage(1, kHolder);
  ASSERT_FALSE(metadata_->Write(testing::CompleteCloudMetadata({kProfile, id, "ntf_1", "clm_1", "", ""})));
  Journal("ack", id, 1, kHolder);
  // Set after the entry was journalled, because beginning an operation would fail as well.
  journal_->FailAll(base::Errorf("journal disk gone"));
  JournalCloudClaimRepair repair(Refs());
  std::set<std::string> held;
  RepairOutcome out = repair.ReplayPendingOperations(ctx_, *store_, At(10), "", "", held);
  // The pass has to report the error. An empty list without one would look as if nothing were
  // pending, and the claim could then be given up although its ack is still open.
  EXPECT_TRUE(out.error);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(client_->Calls().empty());
  EXPECT_EQ(State(id), "claimed");
}

}  // namespace
}  // namespace pellmorbus
