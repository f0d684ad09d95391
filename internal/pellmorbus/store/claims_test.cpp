/*
 * Runs the claim operations against a store and checks the results against two descriptions of the
 * state machine: the hand-picked kCases table and the rules in ExpectedOutcome. MakeRow creates a
 * message and forces its row into a situation, Run calls the store method of an operation, and
 * Outcome compares row and events before and after, reducing the result to one short text. The
 * later tests cover what that text does not show: expiry times, session columns, the
 * one-claim-per-bot rule and event data. Times are passed in explicitly, so no test waits for a
 * lease to lapse.
 */
#include <fmt/format.h>

#include "internal/pellmorbus/store/claim_rules.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::StoreTest;

// kNull, kEqualNow and kUnparsable are the edges of LeaseExpired; all three must behave like
// kExpired, since a lease is live only while its expiry parses and is later than now.
enum class Lease { kNull, kLive, kExpired, kEqualNow, kUnparsable };
// kSame relates to kRowHolder, which a row carries only while claimed or acked; on an unclaimed or
// released row even kSame meets no holder.
enum class Caller { kSame, kOther, kOwner };

constexpr char kRowHolder[] = "session:sess_a:gen_1";
constexpr char kOtherHolder[] = "session:sess_b:gen_1";
constexpr char kOwnerHolder[] = "owner:alpha.bot";
constexpr char kProfile[] = "alpha.bot";
// Must not equal a default Time, because StoreNow replaces that with the real clock and the exact
// expiry texts below would no longer match.
const Time kNow = At(0);

std::optional<std::string> LeaseText(Lease l) {
  switch (l) {
    case Lease::kNull: return std::nullopt;
    case Lease::kLive: return BusTime(At(300));
    case Lease::kExpired: return BusTime(At(-300));
    case Lease::kEqualNow: return BusTime(kNow);
    case Lease::kUnparsable: return "tomorrow";
  }
  return std::nullopt;
}

std::string CallerHolder(Caller c) {
  switch (c) {
    case Caller::kSame: return kRowHolder;
    case Caller::kOther: return kOtherHolder;
    case Caller::kOwner: return kOwnerHolder;
  }
  return "";
}

// One row in a chosen situation, and an operation run on it.
class ClaimsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(OpenOrDie());
    // raw_ is a database handle beside the store: MakeRow uses it to set states directly, and
    // Events to read what was logged.
    raw_.emplace(Raw());
  }

  // A message of its own bot (so the one-claim-per-bot rule of one case
  // never sees the rows of another) in the given state.
  std::string MakeRow(bool cloud, std::string_view state, Lease lease, std::string_view holder = kRowHolder) {
    // The counter is raised before use and feeds both names, so the seventh row has bot-7 and, if
    // cloud, an id ending in 000007.
    const std::string bot = fmt::format("bot-{}", ++rows_);
    std::string id;
    if (cloud) {
      CloudMessageInput in = testing::SomeoneCloudMessage(fmt::format("msg_cloudrowcloudrowcloud{:06}", rows_),
                                                          kProfile, bot, At(-1000), At(300));
      auto e = store_->InsertCloudNotificationMessage(ctx_, in);
      EXPECT_TRUE(e.has_value()) << e.error().Message();
      id = in.id;
    } else {
      auto r = store_->InsertLocalMessages(ctx_, testing::SenderMessage(kProfile, bot, At(-1000)));
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      id = r->messages[0].id;
    }
    // Matches what the store leaves behind: an ack keeps holder and session, a release clears
    // them. Without a holder on acked rows the repeated kAck could not be recognised as the
    // caller's.
    const bool held = state == kStateClaimed || state == kStateAcked;
    // Puts the row straight into the situation, since some of them, such as an unparsable lease,
    // are not what a claim would write. The statement itself appends no event, so Outcome compares
    // what the store's own operation logs.
    auto u = raw_->Exec(
        "UPDATE message_recipients SET delivery_state = ?, claim_holder = ?, lease_expires_at = ?, session_id = ?, "
        "read_at = ? WHERE message_id = ?",
        {state, held ? std::optional<std::string>(holder) : std::nullopt, LeaseText(lease),
         held ? std::optional<std::string>("sess_a") : std::nullopt,
         held ? std::optional<std::string>(BusTime(At(-500))) : std::nullopt, id});
    EXPECT_TRUE(u.has_value()) << u.error().Message();
    return id;
  }

  // Runs the operation for the caller; the envelope after it, or the error.
  base::Result<MessageEnvelope> Run(ClaimOperation op, const std::string& id, Caller caller) {
    const std::string holder = CallerHolder(caller);
    switch (op) {
      case ClaimOperation::kClaim: {
        // The zero lease time makes the store use its default. The session fields stay empty for
        // the owner alone, so the session rule is not applied to that caller.
        ClaimRequest r{kProfile, id, holder, "", "", "", "", std::chrono::seconds(0), kNow};
        if (caller != Caller::kOwner) {
          r.session_id = caller == Caller::kSame ? "sess_a" : "sess_b";
          r.session_scope_type = "doc";
          r.session_scope_id = "doc1";
          r.session_generation = "gen_1";
        }
        return store_->ClaimMessage(ctx_, r);
      }
      case ClaimOperation::kRenew:
        return store_->RenewMessage(ctx_, kProfile, id, holder, std::chrono::seconds(60), kNow);
      case ClaimOperation::kRenewCloud:
        return store_->RenewCloudMessage(ctx_, kProfile, id, holder, "2031-05-07T09:00:00+02:00", kNow);
      case ClaimOperation::kAck:
        return store_->FinishClaimedMessage(ctx_, kProfile, id, holder, "acked", "", kNow);
      case ClaimOperation::kRelease:
        return store_->FinishClaimedMessage(ctx_, kProfile, id, holder, "unclaimed", "done", kNow);
      case ClaimOperation::kAckCloud:
        return store_->FinishCloudClaimedMessage(ctx_, kProfile, id, holder, "acked", "", kNow);
      case ClaimOperation::kReleaseCloud:
        return store_->FinishCloudClaimedMessage(ctx_, kProfile, id, holder, "released", "gave_up", kNow);
      // The bulk call does not refuse single rows, it just leaves them out of its list. A missing
      // id is therefore turned into the conflict that Outcome expects, and a listed one is read
      // back for the envelope.
      case ClaimOperation::kReleaseForHolder: {
        auto ids = store_->ReleaseClaimsForHolder(ctx_, holder, "session_stopped", kNow);
        if (!ids) return std::unexpected(ids.error());
        if (std::find(ids->begin(), ids->end(), id) == ids->end()) return std::unexpected(ErrMessageConflict);
        return store_->GetMessage(ctx_, kProfile, id);
      }
      case ClaimOperation::kRequeueCloudLocally:
        return store_->RequeueCloudMessageLocally(ctx_, kProfile, id, holder, "session_gone", kNow);
      case ClaimOperation::kRequeueClaimed:
        // The caller plays no part here, as the method takes no holder; the same goes for the two
        // quarantine operations.
        return store_->RequeueClaimedMessage(ctx_, kProfile, id, "", kNow);
      case ClaimOperation::kQuarantine:
        return store_->QuarantineCloudMessage(ctx_, kProfile, id, "private_metadata_unavailable", kNow);
      case ClaimOperation::kAckQuarantined:
        return store_->AckQuarantinedCloudMessage(ctx_, kProfile, id, "private_metadata_unavailable", kNow);
    }
    return std::unexpected(base::Error::New("unknown operation"));
  }

  std::vector<std::string> Events(const std::string& id) {
    std::vector<std::string> out;
    auto st = raw_->Query("SELECT event_type FROM events WHERE message_id = ? ORDER BY rowid", {id});
    while (*st->Step()) out.push_back(st->Text(0));
    return out;
  }

  // What happened: "conflict", "unchanged" (success, no write, no event) or
  // "<new state> <event>".
  std::string Outcome(ClaimOperation op, bool cloud, std::string_view state, Lease lease, Caller caller) {
    const std::string id = MakeRow(cloud, state, lease);
    auto before = store_->GetMessage(ctx_, kProfile, id);
    const auto events_before = Events(id);
    auto after = Run(op, id, caller);
    const auto events_after = Events(id);
    auto now = store_->GetMessage(ctx_, kProfile, id);
    // A refusal must be exactly ErrMessageConflict and must leave both row and events as they
    // were; another error fails the test even though the text says conflict.
    if (!after) {
      EXPECT_TRUE(base::Is(after.error(), ErrMessageConflict)) << after.error().Message();
      EXPECT_EQ(*now, *before) << "a refused operation changed the row";
      EXPECT_EQ(events_after, events_before) << "a refused operation wrote an event";
      return "conflict";
    }
    // Covers both ways RunChange builds its result: an envelope changed by apply has to equal what
    // a read gives, which catches an apply that has drifted from its write.
    EXPECT_EQ(*after, *now) << "the returned envelope is not the stored one";
    // The number of events tells a write from a repeat. Success with no new event must then also
    // mean an unchanged row.
    if (events_after.size() == events_before.size()) {
      EXPECT_EQ(*now, *before) << "a change without its event";
      return "unchanged";
    }
    // A change logs exactly one event, which is the one back() returns below.
    EXPECT_EQ(events_after.size(), events_before.size() + 1);
    return now->delivery.state + " " + events_after.back();
  }

  std::optional<Store> store_;
  std::optional<base::sqlite::Database> raw_;
  int rows_ = 0;
};

using O = ClaimOperation;
constexpr bool kLocal = false;
constexpr bool kCloud = true;

// One situation and the text Outcome must give for it; the lease matters on an unclaimed row too,
// because a cloud claim needs it live.
struct Case {
  O op;
  bool cloud;
  std::string_view state;
  Lease lease;
  Caller caller;
  std::string_view want;
};

// The delivery state machine, written down independently of the rule table.
const Case kCases[] = {
    // Claim.
    {O::kClaim, kLocal, "unclaimed", Lease::kNull, Caller::kOther, "claimed message.received"},
    {O::kClaim, kLocal, "claimed", Lease::kLive, Caller::kSame, "claimed message.received"},
    {O::kClaim, kLocal, "claimed", Lease::kLive, Caller::kOther, "conflict"},
    {O::kClaim, kLocal, "claimed", Lease::kLive, Caller::kOwner, "conflict"},
    {O::kClaim, kLocal, "claimed", Lease::kExpired, Caller::kOther, "claimed message.received"},
    {O::kClaim, kLocal, "claimed", Lease::kEqualNow, Caller::kOther, "claimed message.received"},
    {O::kClaim, kLocal, "claimed", Lease::kUnparsable, Caller::kOwner, "claimed message.received"},
    {O::kClaim, kLocal, "acked", Lease::kExpired, Caller::kSame, "conflict"},
    {O::kClaim, kCloud, "unclaimed", Lease::kLive, Caller::kOther, "claimed message.received"},
    {O::kClaim, kCloud, "unclaimed", Lease::kExpired, Caller::kOther, "conflict"},
    {O::kClaim, kCloud, "unclaimed", Lease::kNull, Caller::kOwner, "conflict"},
    {O::kClaim, kCloud, "claimed", Lease::kLive, Caller::kSame, "conflict"},
    {O::kClaim, kCloud, "released", Lease::kNull, Caller::kOther, "conflict"},
    // Renew.
    {O::kRenew, kLocal, "claimed", Lease::kLive, Caller::kSame, "claimed message.renewed"},
    {O::kRenew, kLocal, "claimed", Lease::kEqualNow, Caller::kSame, "conflict"},
    {O::kRenew, kLocal, "claimed", Lease::kLive, Caller::kOther, "conflict"},
    {O::kRenew, kLocal, "unclaimed", Lease::kNull, Caller::kSame, "conflict"},
    {O::kRenew, kCloud, "claimed", Lease::kLive, Caller::kSame, "claimed message.renewed"},
    {O::kRenewCloud, kCloud, "claimed", Lease::kExpired, Caller::kSame, "claimed message.renewed"},
    {O::kRenewCloud, kCloud, "claimed", Lease::kLive, Caller::kOther, "conflict"},
    {O::kRenewCloud, kLocal, "claimed", Lease::kLive, Caller::kSame, "conflict"},
    // Local acknowledgement and release.
    {O::kAck, kLocal, "claimed", Lease::kLive, Caller::kSame, "acked message.acked"},
    {O::kAck, kLocal, "claimed", Lease::kEqualNow, Caller::kSame, "conflict"},
    {O::kAck, kLocal, "claimed", Lease::kLive, Caller::kOther, "conflict"},
    {O::kAck, kLocal, "acked", Lease::kExpired, Caller::kSame, "unchanged"},
    {O::kAck, kLocal, "acked", Lease::kLive, Caller::kOther, "conflict"},
    {O::kRelease, kLocal, "claimed", Lease::kLive, Caller::kSame, "unclaimed message.released"},
    {O::kRelease, kLocal, "claimed", Lease::kExpired, Caller::kSame, "conflict"},
    {O::kRelease, kLocal, "unclaimed", Lease::kNull, Caller::kOwner, "unchanged"},
    {O::kRelease, kLocal, "unclaimed", Lease::kNull, Caller::kSame, "conflict"},
    {O::kRelease, kLocal, "acked", Lease::kLive, Caller::kSame, "conflict"},
    // Cloud settlement.
    {O::kAckCloud, kCloud, "claimed", Lease::kExpired, Caller::kSame, "acked message.acked"},
    {O::kAckCloud, kCloud, "acked", Lease::kNull, Caller::kOther, "unchanged"},
    {O::kAckCloud, kCloud, "claimed", Lease::kLive, Caller::kOther, "conflict"},
    {O::kAckCloud, kCloud, "unclaimed", Lease::kLive, Caller::kSame, "conflict"},
    {O::kAckCloud, kLocal, "claimed", Lease::kLive, Caller::kSame, "conflict"},
    {O::kReleaseCloud, kCloud, "claimed", Lease::kLive, Caller::kSame, "released message.released"},
    {O::kReleaseCloud, kCloud, "released", Lease::kNull, Caller::kOther, "unchanged"},
    {O::kReleaseCloud, kCloud, "unclaimed", Lease::kLive, Caller::kSame, "conflict"},
    // Bulk release and requeues.
    {O::kReleaseForHolder, kLocal, "claimed", Lease::kExpired, Caller::kSame, "unclaimed message.released"},
    {O::kReleaseForHolder, kCloud, "claimed", Lease::kLive, Caller::kSame, "conflict"},
    {O::kRequeueCloudLocally, kCloud, "claimed", Lease::kExpired, Caller::kSame, "unclaimed message.released"},
    {O::kRequeueCloudLocally, kCloud, "claimed", Lease::kLive, Caller::kOther, "conflict"},
    {O::kRequeueCloudLocally, kLocal, "claimed", Lease::kLive, Caller::kSame, "conflict"},
    {O::kRequeueClaimed, kLocal, "claimed", Lease::kLive, Caller::kOther, "unclaimed message.requeued"},
    {O::kRequeueClaimed, kCloud, "claimed", Lease::kLive, Caller::kSame, "conflict"},
    {O::kRequeueClaimed, kLocal, "unclaimed", Lease::kNull, Caller::kSame, "conflict"},
    // Quarantine.
    {O::kQuarantine, kCloud, "unclaimed", Lease::kLive, Caller::kOwner, "released message.released"},
    {O::kQuarantine, kCloud, "claimed", Lease::kLive, Caller::kOwner, "released message.released"},
    {O::kQuarantine, kCloud, "released", Lease::kNull, Caller::kOwner, "unchanged"},
    {O::kQuarantine, kCloud, "acked", Lease::kNull, Caller::kOwner, "conflict"},
    {O::kQuarantine, kLocal, "unclaimed", Lease::kNull, Caller::kOwner, "conflict"},
    {O::kAckQuarantined, kCloud, "released", Lease::kNull, Caller::kOwner, "acked message.acked"},
    {O::kAckQuarantined, kCloud, "acked", Lease::kNull, Caller::kOwner, "unchanged"},
    {O::kAckQuarantined, kCloud, "unclaimed", Lease::kLive, Caller::kOwner, "conflict"},
};

TEST_F(ClaimsTest, StateMachineTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {} {} lease#{} caller#{}", ClaimOperationName(c.op), c.cloud ? "cloud" : "local",
                             c.state, static_cast<int>(c.lease), static_cast<int>(c.caller)));
    EXPECT_EQ(Outcome(c.op, c.cloud, c.state, c.lease, c.caller), c.want);
  }
}

// The delivery state machine once more, as rules a reader can check
// against the store's contract, not taken from the rule table: the outcome
// ("conflict", "unchanged" or "<new state> <event>") of every situation.
std::string ExpectedOutcome(O op, bool cloud, std::string_view state, Caller caller, bool live) {
  // The same condition as in MakeRow: unclaimed and released rows have no holder, so same is false
  // there even for Caller::kSame.
  const bool held = state == kStateClaimed || state == kStateAcked;
  const bool same = held && caller == Caller::kSame;  // the row is the caller's
  const bool owner = caller == Caller::kOwner;
  const bool claimed = state == kStateClaimed;
  switch (op) {
    case O::kClaim:
      // A cloud message only while unclaimed under a live service lease; a
      // local one while unclaimed, held by the caller, or held by anybody
      // whose lease ran out. Never another holder's live claim.
      if (cloud) return state == kStateUnclaimed && live ? "claimed message.received" : "conflict";
      // The one claimed case left out is another holder's live claim. Example: claimed, kOther and
      // live gives same false and !live false, hence conflict; with a lapsed lease !live is true
      // and the claim succeeds.
      if (state == kStateUnclaimed || (claimed && (same || !live))) return "claimed message.received";
      return "conflict";
    case O::kRenew:
      return claimed && same && live ? "claimed message.renewed" : "conflict";
    case O::kRenewCloud:
      return cloud && claimed && same ? "claimed message.renewed" : "conflict";
    case O::kAck:
      // A repeated ack succeeds for the holder even after the lease has lapsed, whereas the first
      // ack needs it live.
      if (state == kStateAcked) return same ? "unchanged" : "conflict";
      return claimed && same && live ? "acked message.acked" : "conflict";
    case O::kRelease:
      // An unclaimed row names no holder, so a repeated release is accepted by the kind of caller
      // and not by comparison.
      if (state == kStateUnclaimed) return owner ? "unchanged" : "conflict";
      return claimed && same && live ? "unclaimed message.released" : "conflict";
    case O::kAckCloud:
      if (!cloud) return "conflict";
      if (state == kStateAcked) return "unchanged";
      return claimed && same ? "acked message.acked" : "conflict";
    case O::kReleaseCloud:
      if (!cloud) return "conflict";
      if (state == kStateReleased) return "unchanged";
      return claimed && same ? "released message.released" : "conflict";
    case O::kReleaseForHolder:
      return !cloud && claimed && same ? "unclaimed message.released" : "conflict";
    case O::kRequeueCloudLocally:
      return cloud && claimed && same ? "unclaimed message.released" : "conflict";
    case O::kRequeueClaimed:
      return !cloud && claimed ? "unclaimed message.requeued" : "conflict";
    case O::kQuarantine:
      if (!cloud) return "conflict";
      if (state == kStateReleased) return "unchanged";
      // Of the four states, acked is the one a cloud message cannot be quarantined from.
      return state == kStateUnclaimed || claimed ? "released message.released" : "conflict";
    case O::kAckQuarantined:
      if (!cloud) return "conflict";
      if (state == kStateAcked) return "unchanged";
      return state == kStateReleased ? "acked message.acked" : "conflict";
  }
  // Matches no text that Outcome returns, so an operation missing from the switch fails the
  // comparison.
  return "unknown operation";
}

// Every combination of operation, source, state, caller and lease has the
// outcome the state machine above gives, writes as it says (the outcome
// checks), and every rule of the store's table is reached.
TEST_F(ClaimsTest, EverySituationFollowsTheRuleTable) {
  // A new operation has to be added to this list by hand; forgetting it shows below, because its
  // rules are then never reached.
  const O ops[] = {O::kClaim,        O::kRenew,           O::kRenewCloud,          O::kAck,
                   O::kRelease,      O::kAckCloud,        O::kReleaseCloud,        O::kReleaseForHolder,
                   O::kRequeueClaimed, O::kRequeueCloudLocally, O::kQuarantine,    O::kAckQuarantined};
  // Holds addresses of table entries, which works because FindClaimTransition returns pointers
  // into the same array that ClaimTransitions spans.
  std::set<const ClaimTransition*> used;
  for (O op : ops) {
    for (bool cloud : {kLocal, kCloud}) {
      for (std::string_view state : {kStateUnclaimed, kStateClaimed, kStateAcked, kStateReleased}) {
        for (Caller caller : {Caller::kSame, Caller::kOther, Caller::kOwner}) {
          // Two leases are enough here, since the rules see just live or not; null, equal and
          // unparsable leases are in kCases. That gives 12 operations x 2 sources x 4 states x 3
          // callers x 2 leases = 576 rows.
          for (Lease lease : {Lease::kLive, Lease::kExpired}) {
            SCOPED_TRACE(fmt::format("{} {} {} lease#{} caller#{}", ClaimOperationName(op), cloud ? "cloud" : "local",
                                     state, static_cast<int>(lease), static_cast<int>(caller)));
            // Must agree with MakeRow on which rows have a holder; otherwise the rule recorded in
            // used would not be the one the store applies to the row.
            const bool held = state == kStateClaimed || state == kStateAcked;
            ClaimSituation s{cloud ? kSourceCloud : kSourceLocal, state, held && caller == Caller::kSame,
                             caller == Caller::kOwner, lease == Lease::kLive};
            if (const ClaimTransition* rule = FindClaimTransition(op, s)) used.insert(rule);
            EXPECT_EQ(Outcome(op, cloud, state, lease, caller),
                      ExpectedOutcome(op, cloud, state, caller, lease == Lease::kLive))
                << "the delivery state machine was not followed";
          }
        }
      }
    }
  }
  // Catches a rule that an earlier one hides or that no situation can match.
  for (const auto& rule : ClaimTransitions()) {
    EXPECT_TRUE(used.contains(&rule)) << "rule never reached: " << ClaimOperationName(rule.operation) << " from "
                                      << rule.from;
  }
}

TEST_F(ClaimsTest, ClaimColumnsAndLeases) {
  // A zero or negative lease time means 600 s; the session fields and
  // read_at are written.
  const std::string id = MakeRow(kLocal, "unclaimed", Lease::kNull);
  // With -5 s taken literally the claim would expire before it starts, so this shows that the
  // default takes its place.
  ClaimRequest r{kProfile, id, kRowHolder, "sess_a", "doc", "doc1", "gen_1", std::chrono::seconds(-5), kNow};
  auto e = store_->ClaimMessage(ctx_, r);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->delivery.lease_expires_at, BusTime(kNow + std::chrono::seconds(600)));
  EXPECT_EQ(e->delivery.read_at, BusTime(kNow));
  EXPECT_EQ(e->delivery.session_scope, (MessageSessionScope{"doc", "doc1"}));
  EXPECT_EQ(e->delivery.session_generation, "gen_1");
  // Claiming it again by the same session restarts the lease.
  r.now = At(10);
  r.lease_ttl = std::chrono::seconds(30);
  e = store_->ClaimMessage(ctx_, r);
  ASSERT_TRUE(e.has_value());
  // Claimed at 10 s for 30 s, so the expiry goes from 600 s to 40 s and read_at to 10 s.
  EXPECT_EQ(e->delivery.lease_expires_at, BusTime(At(40)));
  EXPECT_EQ(e->delivery.read_at, BusTime(At(10)));
  // Renewing with 0 gives 600 s from now.
  e = store_->RenewMessage(ctx_, kProfile, id, kRowHolder, std::chrono::seconds(0), At(20));
  // Renewed at 20 s with the default of 600 s: 620 s, counted from the renewal and not from the
  // old 40 s.
  EXPECT_EQ(e->delivery.lease_expires_at, BusTime(At(620)));
  // An acknowledgement keeps the claim's columns.
  e = store_->FinishClaimedMessage(ctx_, kProfile, id, kRowHolder, "acked", "", At(21));
  EXPECT_EQ(e->delivery.claim_holder, kRowHolder);
  EXPECT_EQ(e->delivery.session_id, "sess_a");
  EXPECT_EQ(e->delivery.lease_expires_at, BusTime(At(620)));

  // A cloud claim keeps the service's expiry text and ignores the lease time.
  const std::string cloud = MakeRow(kCloud, "unclaimed", Lease::kLive);
  ClaimRequest c{kProfile, cloud, kOwnerHolder, "", "", "", "", std::chrono::seconds(5), kNow};
  e = store_->ClaimMessage(ctx_, c);
  // The requested 5 s would give another text; the row keeps the 300 s expiry that came with it.
  EXPECT_EQ(e->delivery.lease_expires_at, LeaseText(Lease::kLive));
  EXPECT_EQ(e->delivery.session_id, std::nullopt);
  // A cloud renewal stores the service's expiry as bus time.
  e = store_->RenewCloudMessage(ctx_, kProfile, cloud, kOwnerHolder, "2031-05-07T09:00:00+02:00", kNow);
  // 09:00 at +02:00 is 07:00 UTC, written with nine decimals.
  EXPECT_EQ(e->delivery.lease_expires_at, "2031-05-07T07:00:00.000000000Z");
  // Fails in parsing, before the row is touched, so the expiry checked after the requeue is still
  // the one from the renewal.
  EXPECT_FAILS_AS(store_->RenewCloudMessage(ctx_, kProfile, cloud, kOwnerHolder, "later", kNow), ErrMessageConflict);
  // A local requeue of it keeps that expiry.
  e = store_->RequeueCloudMessageLocally(ctx_, kProfile, cloud, kOwnerHolder, "gone", kNow);
  EXPECT_EQ(e->delivery.state, "unclaimed");
  EXPECT_EQ(e->delivery.lease_expires_at, "2031-05-07T07:00:00.000000000Z");
  EXPECT_EQ(e->delivery.claim_holder, std::nullopt);

  EXPECT_FAILS_AS(store_->ClaimMessage(ctx_, {kProfile, "msg_nonexistentnonexistent00", kRowHolder}),
                  ErrMessageNotFound);
}

TEST_F(ClaimsTest, OneLiveClaimPerBotForASession) {
  LocalMessageInput in;
  in.from_profile = "sender.bot";
  // Two messages for one bot and a third for another, sent in one call; the steps below rely on m
  // following the order of the recipients.
  in.recipients = {testing::Recipient(kProfile, "alpha"), testing::Recipient(kProfile, "alpha"),
                   testing::Recipient(kProfile, "other")};
  in.body_content = "x";
  auto sent = store_->InsertLocalMessages(ctx_, in);
  ASSERT_TRUE(sent.has_value());
  const auto& m = sent->messages;
  // The zero lease time gives a claim until 600 s, which is the time the last step has to pass.
  ClaimRequest r{kProfile, m[0].id, kRowHolder, "sess_a", "", "", "gen_1", std::chrono::seconds(0), kNow};
  ASSERT_TRUE(store_->ClaimMessage(ctx_, r).has_value());
  r.message_id = m[1].id;
  // m[1] itself is unclaimed, so the rule table allows the claim; the refusal comes from the live
  // claim on m[0].
  EXPECT_FAILS_AS(store_->ClaimMessage(ctx_, r), ErrMessageConflict);
  r.message_id = m[2].id;  // another bot
  EXPECT_TRUE(store_->ClaimMessage(ctx_, r).has_value());
  // The owner (no session) is not limited.
  ClaimRequest owner{kProfile, m[1].id, kOwnerHolder, "", "", "", "", std::chrono::seconds(0), kNow};
  EXPECT_TRUE(store_->ClaimMessage(ctx_, owner).has_value());
  // Once the first claim has expired the session may claim another.
  r.message_id = m[1].id;
  r.claim_holder = kRowHolder;
  // The claims made at 0 s lapsed at 600 s, so at 700 s none is live. That frees the session from
  // its claim on m[0] and also opens the owner's claim on m[1] to takeover.
  r.now = At(700);
  EXPECT_TRUE(store_->ClaimMessage(ctx_, r).has_value());
}

TEST_F(ClaimsTest, BulkReleaseOfAHolder) {
  // This row has an expired lease and must still be released, because the bulk release ignores
  // leases.
  const std::string b = MakeRow(kLocal, "claimed", Lease::kExpired);
  const std::string a = MakeRow(kLocal, "claimed", Lease::kLive);
  const std::string cloud = MakeRow(kCloud, "claimed", Lease::kLive);
  MakeRow(kLocal, "claimed", Lease::kLive, kOtherHolder);
  auto ids = store_->ReleaseClaimsForHolder(ctx_, kRowHolder, "", kNow);
  ASSERT_TRUE(ids.has_value());
  std::vector<std::string> want = {a, b};
  // The store lists ids in ascending order, and the ids need not rise in the order of creation.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);
  EXPECT_EQ(One("SELECT redacted_json FROM events WHERE message_id = ? AND event_type = 'message.released'", {a}),
            "{\"message_id\":\"" + a + "\",\"profile\":\"alpha.bot\",\"reason\":\"\",\"state\":\"unclaimed\"}");
  auto clouds = store_->ListCloudClaimsForHolder(ctx_, kRowHolder);
  // Exactly one: the bulk release left the cloud claim as it was.
  ASSERT_EQ(clouds->size(), 1u);
  EXPECT_EQ(clouds->front().id, cloud);
  // A holder without claims gives an empty list, not an error.
  EXPECT_TRUE(store_->ReleaseClaimsForHolder(ctx_, "session:nobody:gen_0", "x", kNow)->empty());
  // Shows that no requeue event exists yet, so the query after the requeue can only find that one.
  EXPECT_EQ(One("SELECT redacted_json FROM events WHERE event_type = 'message.requeued'"), "<none>");
  auto requeued = store_->RequeueClaimedMessage(ctx_, kProfile, MakeRow(kLocal, "claimed", Lease::kLive), "", kNow);
  ASSERT_TRUE(requeued.has_value());
  EXPECT_EQ(One("SELECT redacted_json FROM events WHERE event_type = 'message.requeued'"),
            "{\"message_id\":\"" + requeued->id +
                "\",\"profile\":\"alpha.bot\",\"reason\":\"startup_reconciliation\",\"source\":\"local\"}");
}

}  // namespace
}  // namespace pellmorbus
