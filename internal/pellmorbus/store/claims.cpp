// The claim lifecycle: claim, renew, acknowledge, release and requeue of local
// and cloud messages, driven by the rules of claim_rules.h.
#include <functional>

#include "internal/base/text.h"
#include "internal/pellmorbus/store/claim_rules.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using base::sqlite::Database;
using base::sqlite::Transaction;

namespace {

using E = ClaimEffect;
using H = HolderMatch;
using L = LeaseMatch;
using O = ClaimOperation;
using S = SourceMatch;

// Within one operation no two rules fit the same situation, so the order decides nothing as the
// table stands; a new rule that overlaps an earlier one would be hidden by it. Example: a local
// row is claimed by another holder and its lease ends exactly now. That lease is not live, so the
// third claim rule fails on holder and lease, the fourth matches, and the caller takes the row
// over.
constexpr ClaimTransition kTransitions[] = {
    // Claim: a cloud message only from unclaimed with a live service lease;
    // a local one from unclaimed, from the caller's own live claim, or from
    // anybody's expired claim.
    {O::kClaim, S::kCloud, kStateUnclaimed, H::kAny, L::kLive, E::kWrite, kStateClaimed, "message.received", true},
    {O::kClaim, S::kLocal, kStateUnclaimed, H::kAny, L::kAny, E::kWrite, kStateClaimed, "message.received", true},
    {O::kClaim, S::kLocal, kStateClaimed, H::kSame, L::kLive, E::kWrite, kStateClaimed, "message.received", true},
    {O::kClaim, S::kLocal, kStateClaimed, H::kAny, L::kExpired, E::kWrite, kStateClaimed, "message.received", true},
    // Renew (source not examined; cloud renewals go through kRenewCloud).
    {O::kRenew, S::kAny, kStateClaimed, H::kSame, L::kLive, E::kWrite, kStateClaimed, "message.renewed"},
    {O::kRenewCloud, S::kCloud, kStateClaimed, H::kSame, L::kAny, E::kWrite, kStateClaimed, "message.renewed"},
    // Local acknowledgement and release (source not examined).
    {O::kAck, S::kAny, kStateAcked, H::kSame, L::kAny, E::kUnchanged, kStateAcked, ""},
    {O::kAck, S::kAny, kStateClaimed, H::kSame, L::kLive, E::kWrite, kStateAcked, "message.acked"},
    {O::kRelease, S::kAny, kStateUnclaimed, H::kOwnerCaller, L::kAny, E::kUnchanged, kStateUnclaimed, ""},
    {O::kRelease, S::kAny, kStateClaimed, H::kSame, L::kLive, E::kWrite, kStateUnclaimed, "message.released"},
    // Cloud settlement that the service accepted: a repeat of the reached
    // state succeeds for anybody.
    {O::kAckCloud, S::kCloud, kStateAcked, H::kAny, L::kAny, E::kUnchanged, kStateAcked, ""},
    {O::kAckCloud, S::kCloud, kStateClaimed, H::kSame, L::kAny, E::kWrite, kStateAcked, "message.acked"},
    {O::kReleaseCloud, S::kCloud, kStateReleased, H::kAny, L::kAny, E::kUnchanged, kStateReleased, ""},
    {O::kReleaseCloud, S::kCloud, kStateClaimed, H::kSame, L::kAny, E::kWrite, kStateReleased, "message.released"},
    // Bulk release of a holder's local claims, whatever their lease.
    {O::kReleaseForHolder, S::kLocal, kStateClaimed, H::kSame, L::kAny, E::kWrite, kStateUnclaimed,
     "message.released"},
    // Requeues after a session went away.
    {O::kRequeueCloudLocally, S::kCloud, kStateClaimed, H::kSame, L::kAny, E::kWrite, kStateUnclaimed,
     "message.released"},
    {O::kRequeueClaimed, S::kLocal, kStateClaimed, H::kAny, L::kAny, E::kWrite, kStateUnclaimed, "message.requeued"},
    // Quarantine of cloud messages that cannot be handled.
    {O::kQuarantine, S::kCloud, kStateReleased, H::kAny, L::kAny, E::kUnchanged, kStateReleased, ""},
    {O::kQuarantine, S::kCloud, kStateUnclaimed, H::kAny, L::kAny, E::kWrite, kStateReleased, "message.released"},
    {O::kQuarantine, S::kCloud, kStateClaimed, H::kAny, L::kAny, E::kWrite, kStateReleased, "message.released"},
    {O::kAckQuarantined, S::kCloud, kStateAcked, H::kAny, L::kAny, E::kUnchanged, kStateAcked, ""},
    {O::kAckQuarantined, S::kCloud, kStateReleased, H::kAny, L::kAny, E::kWrite, kStateAcked, "message.acked"},
};

bool SourceMatches(SourceMatch m, std::string_view source) {
  switch (m) {
    case S::kAny:
      return true;
    case S::kLocal:
      return source != kSourceCloud;
    case S::kCloud:
      return source == kSourceCloud;
  }
  return false;
}

// kSame compares the caller with the row, while kOwnerCaller looks at the caller alone. An
// unclaimed row has no holder to compare with, so a repeated release can be granted only by who is
// asking.
bool HolderMatches(HolderMatch m, const ClaimSituation& s) {
  switch (m) {
    case H::kAny:
      return true;
    case H::kSame:
      return s.same_holder;
    case H::kOwnerCaller:
      return s.owner_caller;
  }
  return false;
}

// A row without an expiry, or with one that does not parse, arrives here as not live and therefore
// fits kExpired. A claimed local row with no lease can thus be claimed by another holder.
bool LeaseMatches(LeaseMatch m, bool live) {
  switch (m) {
    case L::kAny:
      return true;
    case L::kLive:
      return live;
    case L::kExpired:
      return !live;
  }
  return false;
}

// The claim columns cleared by a release.
constexpr std::string_view kClearClaim =
    "claim_holder = NULL, lease_expires_at = NULL, session_id = NULL, session_scope_type = NULL, "
    "session_scope_id = NULL, session_generation = NULL, read_at = NULL";

// The same on a delivery as read back.
void ClearClaim(MessageDelivery& d) {
  // These resets must name the same columns as kClearClaim. FinishClaim returns the envelope
  // changed here without reading the row again, so a column missing from either list would make
  // the returned delivery differ from the stored one.
  d.claim_holder.reset();
  d.lease_expires_at.reset();
  d.session_id.reset();
  d.session_scope.type.reset();
  d.session_scope.id.reset();
  d.session_generation.reset();
  d.read_at.reset();
}

std::optional<std::string> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Keeps the error and drops the number of changed rows, so an UPDATE that matches no row counts as
// success. RunChange has read the row in the same transaction before write runs.
Error Exec(Database& db, std::string_view sql, base::sqlite::Args args) {
  return base::ErrorOf(db.Exec(sql, args));
}

// One state change of one message: the common frame of every operation.
struct Change {
  ClaimOperation op;
  // The text members are views: the caller's strings must live until RunChange returns. The
  // methods below build the Change and run it within one call, which keeps that true.
  std::string_view profile;
  std::string_view message_id;
  std::string_view holder;
  Time now;
  // Extra refusals after the rule matched (the claim's session rule).
  std::function<Result<bool>(Database&, const MessageEnvelope&)> refuse;
  // The row update of the rule (only for kWrite).
  std::function<Error(Database&, const MessageEnvelope&)> write;
  // The event's data (only for kWrite).
  std::function<detail::EventData(const MessageEnvelope&)> event_data;
  // The row update of write made on the envelope read before it: the
  // envelope after the change, as a read would give it. Without it the
  // envelope is read again after the write.
  std::function<void(MessageEnvelope&)> apply;
};

// Reads the row, looks up the rule, writes the row and its event, and commits, all in one
// transaction. The error returns come before a successful Commit, so a row change is not kept
// without its event. It takes no lock itself, so the mutex must be held when it is called.
Result<MessageEnvelope> RunChange(Database& db, const Change& c) {
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db));
  // Read inside the transaction, so that the rule is chosen for the same row contents that write
  // then changes. A message that does not exist ends here with its own error instead of a
  // conflict.
  BASE_ASSIGN_OR_RETURN(MessageEnvelope before, detail::QueryMessageEnvelope(db, c.message_id, c.profile));
  ClaimSituation s;
  s.source = before.source;
  s.state = before.delivery.state;
  // A row without a holder is nobody's, even for an operation that passes an empty holder.
  s.same_holder = before.delivery.claim_holder && *before.delivery.claim_holder == c.holder;
  s.owner_caller = base::HasPrefix(c.holder, "owner:");
  s.lease_live = !LeaseExpired(before.delivery.lease_expires_at, c.now);
  const ClaimTransition* rule = FindClaimTransition(c.op, s);
  if (rule == nullptr) return std::unexpected(ErrMessageConflict);
  if (rule->effect == E::kUnchanged) {
    BASE_RETURN_IF_ERROR(tx.Commit());
    return before;
  }
  if (rule->session_rule && c.refuse) {
    BASE_ASSIGN_OR_RETURN(bool refused, c.refuse(db, before));
    if (refused) return std::unexpected(ErrMessageConflict);
  }
  BASE_RETURN_IF_ERROR(c.write(db, before));
  // The event's data is made from the envelope before the change, which is why the event_data
  // functions set the new state themselves instead of copying it from the envelope.
  BASE_RETURN_IF_ERROR(detail::AppendMessageEvent(db, c.message_id, c.profile, rule->event, c.event_data(before), c.now));
  // apply must come last, because write and event_data read the old envelope and apply overwrites
  // it. It also runs after Commit, so a failed commit returns the error and no changed envelope.
  if (c.apply) {
    BASE_RETURN_IF_ERROR(tx.Commit());
    c.apply(before);
    return before;
  }
  BASE_ASSIGN_OR_RETURN(MessageEnvelope after, detail::QueryMessageEnvelope(db, c.message_id, c.profile));
  BASE_RETURN_IF_ERROR(tx.Commit());
  return after;
}

detail::EventData BaseData(const MessageEnvelope& e) {
  return {{"message_id", e.id}, {"profile", e.profile}};
}

// Zero and negative lease times both mean the default. Without this, a lease time of -5 s would
// store an expiry that lies before the claim; a positive one such as 30 s is kept.
std::chrono::nanoseconds LeaseOrDefault(std::chrono::nanoseconds ttl) {
  return ttl.count() > 0 ? ttl : std::chrono::nanoseconds(kDefaultClaimLease);
}

// The finish of a claimed message of one source: acked, or given up to the
// source's release state ("unclaimed" for a local message, "released" for a
// cloud one, whose events name their source).
struct FinishKind {
  ClaimOperation ack;
  ClaimOperation release;
  std::string_view release_state;
  std::string_view name;  // in the refusal of any other target
  bool cloud;
};
constexpr FinishKind kLocalFinish{O::kAck, O::kRelease, kStateUnclaimed, "local", false};
constexpr FinishKind kCloudFinish{O::kAckCloud, O::kReleaseCloud, kStateReleased, "cloud", true};

Result<MessageEnvelope> FinishClaim(const base::Context& ctx, Store::State& state, const FinishKind& kind,
                                    std::string_view profile, std::string_view message_id, std::string_view holder,
                                    std::string_view target, std::string_view reason, Time now_in) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const bool ack = target == kStateAcked;
  // Any other target is refused before the lock and the database are touched, with an error that
  // is not a conflict: "released" is valid for a cloud message and invalid for a local one.
  if (!ack && target != kind.release_state) {
    return std::unexpected(base::Errorf("invalid %s finish state %q", kind.name, target));
  }
  Change c{ack ? kind.ack : kind.release, profile, message_id, holder, StoreNow(now_in), nullptr, nullptr, nullptr,
           nullptr};
  c.write = [ack, &kind](Database& db, const MessageEnvelope& e) {
    // Holder, session and lease stay on an acked row. The kAck rule for a repeat compares the
    // holder, so clearing it would turn a second ack by the same caller from success into a
    // conflict.
    if (ack) {
      return Exec(db, "UPDATE message_recipients SET delivery_state = 'acked' WHERE message_id = ? AND profile = ?",
                  {e.id, e.profile});
    }
    return Exec(db,
                fmt::format("UPDATE message_recipients SET delivery_state = '{}', {} "
                            "WHERE message_id = ? AND profile = ?",
                            kind.release_state, kClearClaim),
                {e.id, e.profile});
  };
  // Must make the same changes as write above, branch for branch, since its result is returned in
  // place of a fresh read.
  c.apply = [ack, &kind](MessageEnvelope& e) {
    if (ack) {
      e.delivery.state = std::string(kStateAcked);
      return;
    }
    e.delivery.state = std::string(kind.release_state);
    ClearClaim(e.delivery);
  };
  c.event_data = [ack, &kind, reason](const MessageEnvelope& e) {
    auto d = BaseData(e);
    if (kind.cloud) d["source"] = std::string(kSourceCloud);
    d["state"] = std::string(ack ? kStateAcked : kind.release_state);
    // The reason is logged for a release alone and left out when empty, so a reason passed with an
    // ack is dropped.
    if (!ack && !reason.empty()) d["reason"] = std::string(reason);
    return d;
  };
  std::lock_guard lock(state.mu);
  return RunChange(state.db, c);
}

}  // namespace

std::span<const ClaimTransition> ClaimTransitions() { return kTransitions; }

std::string_view ClaimOperationName(ClaimOperation op) {
  switch (op) {
    case O::kClaim: return "ClaimMessage";
    case O::kRenew: return "RenewMessage";
    case O::kRenewCloud: return "RenewCloudMessage";
    case O::kAck: return "FinishClaimedMessage(acked)";
    case O::kRelease: return "FinishClaimedMessage(unclaimed)";
    case O::kAckCloud: return "FinishCloudClaimedMessage(acked)";
    case O::kReleaseCloud: return "FinishCloudClaimedMessage(released)";
    case O::kReleaseForHolder: return "ReleaseClaimsForHolder";
    case O::kRequeueCloudLocally: return "RequeueCloudMessageLocally";
    case O::kRequeueClaimed: return "RequeueClaimedMessage";
    case O::kQuarantine: return "QuarantineCloudMessage";
    case O::kAckQuarantined: return "AckQuarantinedCloudMessage";
  }
  return "?";
}

// Compares operation and state first, then source, holder and lease, and returns a pointer into
// the static table, valid for the whole run. Example: kAck on a claimed row of the caller with a
// lapsed lease passes operation, state, source and holder, fails kLive, and ends as nullptr.
const ClaimTransition* FindClaimTransition(ClaimOperation op, const ClaimSituation& s) {
  for (const auto& t : kTransitions) {
    if (t.operation != op || t.from != s.state) continue;
    if (SourceMatches(t.source, s.source) && HolderMatches(t.holder, s) && LeaseMatches(t.lease, s.lease_live)) {
      return &t;
    }
  }
  return nullptr;
}

Result<MessageEnvelope> Store::ClaimMessage(const base::Context& ctx, const ClaimRequest& req) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const auto ttl = LeaseOrDefault(req.lease_ttl);
  // One clock reading serves the lease check, the session check, the new expiry, read_at and the
  // event. A local claim at 10 s with a lease time of 30 s gets the expiry 40 s and read_at 10 s.
  const Time now = StoreNow(req.now);
  Change c{O::kClaim, req.profile, req.message_id, req.claim_holder, now, nullptr, nullptr, nullptr, nullptr};
  if (!req.session_id.empty()) {
    c.refuse = [&](Database& db, const MessageEnvelope& e) {
      return detail::HasActiveSessionClaim(db, req.claim_holder, e.id, e.bot_name, e.bot_id, e.bot_agent_id, now);
    };
  }
  // A cloud message keeps the service's lease.
  auto leaseFor = [&](const MessageEnvelope& e) {
    return e.source == kSourceCloud ? e.delivery.lease_expires_at : std::optional<std::string>(BusTime(now + ttl));
  };
  c.write = [&](Database& db, const MessageEnvelope& e) {
    const std::optional<std::string> lease = leaseFor(e);
    // Every session column is overwritten, with NULL where the request has no value, so a takeover
    // leaves nothing of the former session on the row. The WHERE needs no state test, because the
    // rule was matched in this same transaction.
    return Exec(db,
                "UPDATE message_recipients SET delivery_state = 'claimed', claim_holder = ?, lease_expires_at = ?, "
                "session_id = ?, session_scope_type = ?, session_scope_id = ?, session_generation = ?, read_at = ? "
                "WHERE message_id = ? AND profile = ?",
                {req.claim_holder, lease, NullIfEmpty(req.session_id), NullIfEmpty(req.session_scope_type),
                 NullIfEmpty(req.session_scope_id), NullIfEmpty(req.session_generation), BusTime(now), e.id,
                 e.profile});
  };
  c.apply = [&](MessageEnvelope& e) {
    MessageDelivery& d = e.delivery;
    d.lease_expires_at = leaseFor(e);
    d.state = std::string(kStateClaimed);
    d.claim_holder = req.claim_holder;
    d.session_id = NullIfEmpty(req.session_id);
    d.session_scope.type = NullIfEmpty(req.session_scope_type);
    d.session_scope.id = NullIfEmpty(req.session_scope_id);
    d.session_generation = NullIfEmpty(req.session_generation);
    d.read_at = BusTime(now);
  };
  c.event_data = [](const MessageEnvelope& e) {
    auto d = BaseData(e);
    d["state"] = std::string(kStateClaimed);
    return d;
  };
  std::lock_guard lock(state_->mu);
  return RunChange(state_->db, c);
}

// The new expiry counts from now and not from the old expiry, so a renewal can shorten a lease:
// one that ends at 600 s, renewed at 10 s for 60 s, ends at 70 s. The rule requires the lease to
// be live, so a lapsed claim has to be claimed again.
Result<MessageEnvelope> Store::RenewMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                            std::string_view holder, std::chrono::nanoseconds lease_ttl, Time now_in) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const auto ttl = LeaseOrDefault(lease_ttl);
  const Time now = StoreNow(now_in);
  Change c{O::kRenew, profile, message_id, holder, now, nullptr, nullptr, nullptr, nullptr};
  c.write = [&](Database& db, const MessageEnvelope& e) {
    return Exec(db, "UPDATE message_recipients SET lease_expires_at = ? WHERE message_id = ? AND profile = ?",
                {BusTime(now + ttl), e.id, e.profile});
  };
  c.apply = [&](MessageEnvelope& e) { e.delivery.lease_expires_at = BusTime(now + ttl); };
  c.event_data = BaseData;
  std::lock_guard lock(state_->mu);
  return RunChange(state_->db, c);
}

// Stores the expiry the service gave instead of computing one. Because kRenewCloud ignores the
// stored lease, a claim whose stored expiry has passed can still be renewed.
Result<MessageEnvelope> Store::RenewCloudMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                 std::string_view holder, std::string_view lease_expires_at,
                                                 Time now_in) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  auto expiry = ParseStoreTime(lease_expires_at);
  if (!expiry) return std::unexpected(ErrMessageConflict);
  // Brings the text into the bus format in UTC: 09:00:00 at +02:00 becomes 07:00:00.000000000Z.
  const std::string lease = BusTime(*expiry);
  Change c{O::kRenewCloud, profile, message_id, holder, StoreNow(now_in), nullptr, nullptr, nullptr, nullptr};
  c.write = [&](Database& db, const MessageEnvelope& e) {
    return Exec(db, "UPDATE message_recipients SET lease_expires_at = ? WHERE message_id = ? AND profile = ?",
                {lease, e.id, e.profile});
  };
  c.apply = [&](MessageEnvelope& e) { e.delivery.lease_expires_at = lease; };
  c.event_data = [](const MessageEnvelope& e) {
    auto d = BaseData(e);
    d["source"] = std::string(kSourceCloud);
    return d;
  };
  std::lock_guard lock(state_->mu);
  return RunChange(state_->db, c);
}

Result<MessageEnvelope> Store::FinishClaimedMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                    std::string_view holder, std::string_view target,
                                                    std::string_view reason, Time now_in) {
  return FinishClaim(ctx, *state_, kLocalFinish, profile, message_id, holder, target, reason, now_in);
}

Result<MessageEnvelope> Store::FinishCloudClaimedMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                         std::string_view holder, std::string_view target,
                                                         std::string_view reason, Time now_in) {
  return FinishClaim(ctx, *state_, kCloudFinish, profile, message_id, holder, target, reason, now_in);
}

// Releases the local claims of one holder in a single transaction: an error on one row returns
// before Commit, so the releases stand or fall together. Returns the released ids in ascending
// order, or an empty list when the holder has no local claims.
Result<std::vector<std::string>> Store::ReleaseClaimsForHolder(const base::Context& ctx, std::string_view holder, std::string_view reason,
                                                               Time now_in) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const Time now = StoreNow(now_in);
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db));
  std::vector<std::pair<std::string, std::string>> rows;
  {
    BASE_ASSIGN_OR_RETURN(auto st, db.Query("SELECT r.message_id, r.profile FROM message_recipients r "
                                            "JOIN messages m ON m.id = r.message_id AND m.profile = r.profile "
                                            "WHERE r.claim_holder = ? AND r.delivery_state = 'claimed' "
                                            "AND m.source <> 'pellmor' ORDER BY r.message_id ASC",
                                            {holder}));
    // The rows are collected first and the statement ends with this block, so the UPDATEs below do
    // not change the table while a query is still stepping over it.
    for (;;) {
      BASE_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      rows.emplace_back(st.Text(0), st.Text(1));
    }
  }
  // The SELECT has already established source, state and holder, so one lookup serves all rows.
  // The lease flag is passed as false without effect, since the rule ignores the lease. The rule
  // must stay in the table: its event is used below without a null test.
  const ClaimTransition* rule =
      FindClaimTransition(O::kReleaseForHolder, {kSourceLocal, kStateClaimed, true, false, false});
  std::vector<std::string> ids;
  for (const auto& [id, profile] : rows) {
    BASE_ASSIGN_OR_RETURN(
        int64_t changed,
        db.Exec(fmt::format("UPDATE message_recipients SET delivery_state = 'unclaimed', {} WHERE message_id = ? "
                            "AND profile = ? AND claim_holder = ? AND delivery_state = 'claimed'",
                            kClearClaim),
                {id, profile, holder}));
    (void)changed;
    BASE_RETURN_IF_ERROR(detail::AppendMessageEvent(db, id, profile, rule->event,
                                                    {{"message_id", id},
                                                     {"profile", profile},
                                                     {"state", std::string(kStateUnclaimed)},
                                                     {"reason", std::string(reason)}},
                                                    now));
    ids.push_back(id);
  }
  BASE_RETURN_IF_ERROR(tx.Commit());
  return ids;
}

// The counterpart of the bulk release, which leaves cloud claims alone: they are listed here,
// oldest first with the id breaking ties, and stay claimed.
Result<std::vector<MessageEnvelope>> Store::ListCloudClaimsForHolder(const base::Context& ctx, std::string_view holder) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(auto st, state_->db.Query(fmt::format("SELECT {} {} WHERE r.claim_holder = ? AND "
                                                              "r.delivery_state = 'claimed' AND m.source = 'pellmor' "
                                                              "ORDER BY m.created_at ASC, m.id ASC",
                                                              detail::kEnvelopeColumns, detail::kEnvelopeFrom),
                                                  {holder}));
  return detail::ScanMessageEnvelopes(st);
}

// Makes a cloud claim available on this side again without touching its lease. The kClaim rule for
// cloud messages demands a live lease, so clearing it with kClearClaim would leave a row that
// cannot be claimed.
Result<MessageEnvelope> Store::RequeueCloudMessageLocally(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                          std::string_view holder, std::string_view reason,
                                                          Time now_in) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  Change c{O::kRequeueCloudLocally, profile, message_id, holder, StoreNow(now_in), nullptr, nullptr, nullptr, nullptr};
  c.write = [&](Database& db, const MessageEnvelope& e) {
    // The service's lease expiry stays: the message is ready again for the
    // rest of its cloud lease.
    return Exec(db,
                "UPDATE message_recipients SET delivery_state = 'unclaimed', claim_holder = NULL, session_id = NULL, "
                "session_scope_type = NULL, session_scope_id = NULL, session_generation = NULL, read_at = NULL "
                "WHERE message_id = ? AND profile = ? AND claim_holder = ? AND delivery_state = 'claimed'",
                {e.id, e.profile, holder});
  };
  c.event_data = [&](const MessageEnvelope& e) {
    auto d = BaseData(e);
    d["source"] = std::string(kSourceCloud);
    d["state"] = std::string(kStateUnclaimed);
    d["reason"] = std::string(reason);
    return d;
  };
  std::lock_guard lock(state_->mu);
  return RunChange(state_->db, c);
}

// Takes no holder: a local claim is given up whoever holds it and whether or not its lease is
// live. A row in any other state is a conflict, so a second call for the same message fails unless
// it was claimed again in between.
Result<MessageEnvelope> Store::RequeueClaimedMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                     std::string_view reason, Time now_in) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  Change c{O::kRequeueClaimed, profile, message_id, "", StoreNow(now_in), nullptr, nullptr, nullptr, nullptr};
  c.write = [&](Database& db, const MessageEnvelope& e) {
    return Exec(db,
                fmt::format("UPDATE message_recipients SET delivery_state = 'unclaimed', {} WHERE message_id = ? "
                            "AND profile = ? AND delivery_state = 'claimed'",
                            kClearClaim),
                {e.id, e.profile});
  };
  c.event_data = [&](const MessageEnvelope& e) {
    auto d = BaseData(e);
    d["source"] = e.source;
    d["reason"] = reason.empty() ? std::string("startup_reconciliation") : std::string(reason);
    return d;
  };
  std::lock_guard lock(state_->mu);
  return RunChange(state_->db, c);
}

namespace detail {

// Works on the database it is given and neither locks nor checks a context; both are left to the
// caller. With ack false it moves an unclaimed or claimed cloud message to released, with ack true
// a released one to acked, and a repeat of either changes nothing.
Result<MessageEnvelope> RunQuarantineChange(Database& db, bool ack, std::string_view profile,
                                            std::string_view message_id, std::string_view reason, Time now) {
  Change c{ack ? O::kAckQuarantined : O::kQuarantine, profile, message_id, "", StoreNow(now), nullptr, nullptr,
           nullptr, nullptr};
  c.write = [&](Database& d, const MessageEnvelope& e) {
    // Both steps clear the claim columns and the lease, so an acked row that came this way has no
    // holder, unlike one acked through FinishClaim.
    return Exec(d,
                fmt::format("UPDATE message_recipients SET delivery_state = ?, {} WHERE message_id = ? AND profile = ?",
                            kClearClaim),
                {ack ? kStateAcked : kStateReleased, e.id, e.profile});
  };
  c.event_data = [&](const MessageEnvelope& e) {
    auto d = BaseData(e);
    d["source"] = std::string(kSourceCloud);
    if (ack) d["state"] = std::string(kStateAcked);
    d["reason"] = std::string(reason);
    return d;
  };
  return RunChange(db, c);
}

}  // namespace detail

}  // namespace pellmorbus
