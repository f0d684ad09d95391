// Cloud messages in the store: insertion from a leased notification, lease
// refresh with the redelivery cap, and quarantine.
#include "internal/base/text.h"
#include "internal/pellmorbus/store/claim_rules.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using base::sqlite::Database;
using base::sqlite::Transaction;

namespace detail {

// Defined in claims.cpp: quarantine (ack=false) and the acknowledgement of a
// quarantined message (ack=true) through the claim rules.
Result<MessageEnvelope> RunQuarantineChange(Database& db, bool ack, std::string_view profile,
                                            std::string_view message_id, std::string_view reason, Time now);

// Input rules of a cloud message (validate.cpp).
bool IsMessageID(std::string_view s);
bool IsProfileHandle(std::string_view s);
bool IsBotName(std::string_view s);
bool IsSafeRegistryIdentity(std::string_view s);
bool IsCloudMessageKind(std::string_view s);
bool IsSafeRefsValue(const Refs& refs);
bool IsNotificationID(std::string_view s);
bool ContainsSecretValue(std::string_view s);

}  // namespace detail

namespace {

// Every rule of CloudMessageInput, in the order of the checks.
bool CloudInputValid(const CloudMessageInput& in, Time& created, Time& lease) {
  // created and lease are filled only as their own checks pass, so after a false result either may
  // still hold the caller's zero value. Read them only when this returns true.
  if (!detail::IsMessageID(in.id) || !detail::IsProfileHandle(in.profile) || !detail::IsBotName(in.bot_name)) {
    return false;
  }
  // An empty bot_id or bot_agent_id counts as not given and is stored as it came. The identity
  // rule applies only to a non-empty value.
  if (!in.bot_id.empty() && !detail::IsSafeRegistryIdentity(in.bot_id)) return false;
  if (!in.bot_agent_id.empty() && !detail::IsSafeRegistryIdentity(in.bot_agent_id)) return false;
  if (!detail::IsCloudMessageKind(in.kind)) return false;
  if (!in.body_format.empty() && in.body_format != "markdown") return false;
  // The limit counts bytes, not characters, and is inclusive. An embedded NUL is searched for
  // because std::string can carry one past the point where C string handling would stop.
  if (in.body_content.size() > kMaxCloudBodyBytes || in.body_content.find('\0') != std::string::npos) return false;
  if (detail::ContainsSecretValue(in.body_content)) return false;
  if (in.refs && !detail::IsSafeRefsValue(*in.refs)) return false;
  if (!in.notification_id.empty() && !detail::IsNotificationID(in.notification_id)) return false;
  if (in.lease_expires_at.empty()) return false;
  auto parsed_lease = ParseStoreTime(in.lease_expires_at);
  if (!parsed_lease) return false;
  lease = *parsed_lease;
  if (in.sender.empty() || in.sender.size() > 256 || base::HasLineBreakOrNUL(in.sender) ||
      detail::ContainsSecretValue(in.sender)) {
    return false;
  }
  // A thread id that is present but empty passes all three checks. The insertion turns it into
  // NULL later, so "no thread" has one stored form.
  if (in.thread_id) {
    const std::string& t = *in.thread_id;
    if (t.size() > 256 || base::HasLineBreakOrNUL(t) || detail::ContainsSecretValue(t)) return false;
  }
  // The ingest time takes the place of an empty creation time as text, so both cases go through
  // the same parse below.
  const std::string created_text = in.created_at.empty() ? BusTime(StoreNow(in.ingested_at)) : in.created_at;
  auto parsed_created = ParseStoreTime(created_text);
  if (!parsed_created) return false;
  created = *parsed_created;
  return true;
}

// ApplyCloudRedeliveryGuard writes this event type and CountCloudRequeues counts it. Both must use
// the same name, or the count stays at zero and the cap is never reached.
const std::string_view kRequeueEvent = "message.requeued";

// countCloudRequeues.
Result<int64_t> CountCloudRequeues(Database& db, std::string_view message_id, std::string_view profile) {
  // The redelivery count has no column of its own: it is the number of requeue events logged for
  // this message and profile. Removing such events from the table lowers the count and allows
  // further redeliveries.
  BASE_ASSIGN_OR_RETURN(auto st, db.Query("SELECT COUNT(*) FROM events WHERE message_id = ? AND profile = ? "
                                          "AND event_type = ?",
                                          {message_id, profile, kRequeueEvent}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Int64(0) : 0;
}

// applyCloudRedeliveryGuard: requeue with the new lease below the cap,
// otherwise acknowledge and warn. True when it acknowledged.
Result<bool> ApplyCloudRedeliveryGuard(Database& db, std::string_view message_id, std::string_view profile,
                                       const std::string& lease, Time now) {
  // The count is read before this call appends its own event, so n is the number of earlier
  // requeues. With a cap of 8, calls that see 0 to 7 requeue the message and the ninth, seeing 8,
  // acknowledges it.
  BASE_ASSIGN_OR_RETURN(int64_t n, CountCloudRequeues(db, message_id, profile));
  detail::EventData data = {{"message_id", std::string(message_id)},
                            {"profile", std::string(profile)},
                            {"source", std::string(kSourceCloud)}};
  // Both outcomes drop the holder, the session fields and the read time, so nothing of the old
  // claim stays on the row. Only the state and the lease differ between the two updates.
  constexpr std::string_view kClearSession =
      "claim_holder = NULL, session_id = NULL, session_scope_type = NULL, session_scope_id = NULL, "
      "session_generation = NULL, read_at = NULL";
  if (n < kCloudRedeliveryCap) {
    // The update does not test the current delivery state. The caller has to have read the state
    // in the same transaction and decided that the claim is gone.
    BASE_RETURN_IF_ERROR(base::ErrorOf(
        db.Exec(fmt::format("UPDATE message_recipients SET delivery_state = 'unclaimed', lease_expires_at = ?, {} "
                            "WHERE message_id = ? AND profile = ?",
                            kClearSession),
                {lease, message_id, profile})));
    data["reason"] = std::string("cloud_lease_refreshed");
    // This event is what the next count sees. It must go into the same transaction as the row
    // update, or state and count could drift apart.
    BASE_RETURN_IF_ERROR(detail::AppendMessageEvent(db, message_id, profile, kRequeueEvent, data, now));
    return false;
  }
  // No branch of RefreshCloudNotificationLease handles 'acked', so once this is written later
  // refreshes leave the row alone.
  BASE_RETURN_IF_ERROR(base::ErrorOf(
      db.Exec(fmt::format("UPDATE message_recipients SET delivery_state = 'acked', lease_expires_at = NULL, {} "
                          "WHERE message_id = ? AND profile = ?",
                          kClearSession),
              {message_id, profile})));
  // n leaves out the present call, so with a cap of 8 the warning reports 8 redeliveries.
  data["redeliveries"] = n;
  data["cap"] = kCloudRedeliveryCap;
  data["action"] = std::string("quarantined");
  data["reason"] = std::string("redelivery_cap_exceeded");
  BASE_RETURN_IF_ERROR(detail::AppendMessageEvent(db, message_id, profile, "message.redelivery_warning", data, now));
  return true;
}

}  // namespace

// Validation runs before the lock and the transaction, so refused input touches no table. A
// repeated id passes validation and fails in the first INSERT, which gives the SQLite constraint
// error and not ErrMessageConflict.
Result<MessageEnvelope> Store::InsertCloudNotificationMessage(const base::Context& ctx, const CloudMessageInput& input) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  Time created{};
  Time lease{};
  if (!CloudInputValid(input, created, lease)) return std::unexpected(ErrMessageConflict);
  const Time ingested = StoreNow(input.ingested_at);
  // Times are stored in one UTC form whatever offset came in: "2031-05-07T07:00:00.5+02:00"
  // becomes "2031-05-07T05:00:00.500000000Z".
  const std::string c = BusTime(created);
  const std::string l = BusTime(lease);
  const std::string refs = EncodeRefs(input.refs ? *input.refs : Refs{});
  const std::optional<std::string> thread =
      input.thread_id && !input.thread_id->empty() ? input.thread_id : std::nullopt;
  const std::string format = input.body_format.empty() ? std::string("markdown") : input.body_format;

  // The mutex covers the whole transaction, since a SQLite transaction belongs to the connection
  // and another thread's statements on it would join in. The lock is declared before tx and so is
  // released after tx is destroyed.
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db));
  // The literal 'pellmor' has to equal kSourceCloud, because the lease refresh compares the stored
  // source with that constant and refuses other messages.
  BASE_RETURN_IF_ERROR(base::ErrorOf(db.Exec(
      "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, bot_id, bot_agent_id, "
      "body_format, body_content, refs_json, created_at, retention_bucket) "
      "VALUES (?, 'pellmor', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'default')",
      {input.id, input.kind, thread, input.sender, input.profile, input.bot_name, input.bot_id, input.bot_agent_id,
       format, input.body_content, refs, c})));
  BASE_RETURN_IF_ERROR(base::ErrorOf(
      db.Exec("INSERT INTO message_recipients (message_id, profile, handle, bot_id, bot_agent_id, delivery_state, "
              "lease_expires_at) VALUES (?, ?, ?, ?, ?, 'unclaimed', ?)",
              {input.id, input.profile, input.profile, input.bot_id, input.bot_agent_id, l})));
  BASE_RETURN_IF_ERROR(detail::AppendMessageEvent(db, input.id, input.profile, "message.ingested",
                                                  {{"message_id", input.id},
                                                   {"profile", input.profile},
                                                   {"source", std::string(kSourceCloud)},
                                                   {"kind", input.kind}},
                                                  ingested));
  // The envelope is read back before the commit, so a failed read returns an error without
  // committing the new rows.
  BASE_ASSIGN_OR_RETURN(MessageEnvelope e, detail::QueryMessageEnvelope(db, input.id, input.profile));
  BASE_RETURN_IF_ERROR(tx.Commit());
  return e;
}

// True means that this call hit the cap and acknowledged the message. False covers a moved lease,
// a requeue and a state that needs no change.
Result<bool> Store::RefreshCloudNotificationLease(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                  std::string_view lease_expires_at, Time now_in, bool adopt) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  auto expiry = ParseStoreTime(lease_expires_at);
  if (!expiry) return std::unexpected(ErrMessageConflict);
  const std::string lease = BusTime(*expiry);
  const Time now = StoreNow(now_in);
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db));
  BASE_ASSIGN_OR_RETURN(MessageEnvelope e, detail::QueryMessageEnvelope(db, message_id, profile));
  // A local message can be found under the same profile, so the source is checked before its lease
  // is touched.
  if (e.source != kSourceCloud) return std::unexpected(ErrMessageConflict);
  bool quarantined = false;
  // Writes the lease column only; state, holder and read time stay as they are, and no event is
  // logged.
  auto set_lease = [&] {
    return base::ErrorOf(db.Exec("UPDATE message_recipients SET lease_expires_at = ? WHERE message_id = ? AND "
                                 "profile = ?",
                                 {lease, message_id, profile}));
  };
  const std::string& state = e.delivery.state;
  if (state == kStateUnclaimed) {
    BASE_RETURN_IF_ERROR(set_lease());
  } else if (state == kStateClaimed) {
    // adopt treats a claim as gone even while its lease is live. Without it, the claim must have
    // expired by now before it is taken from its holder.
    if (adopt || LeaseExpired(e.delivery.lease_expires_at, now)) {
      BASE_ASSIGN_OR_RETURN(quarantined, ApplyCloudRedeliveryGuard(db, message_id, profile, lease, now));
    } else {
      // The local claim stays with its holder and now runs to the new cloud
      // expiry.
      BASE_RETURN_IF_ERROR(set_lease());
    }
  } else if (state == kStateReleased) {
    // A released message goes through the guard whatever adopt says, so each release followed by a
    // new lease counts towards the cap.
    BASE_ASSIGN_OR_RETURN(quarantined, ApplyCloudRedeliveryGuard(db, message_id, profile, lease, now));
  }
  BASE_RETURN_IF_ERROR(tx.Commit());
  return quarantined;
}

Result<MessageEnvelope> Store::QuarantineCloudMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                      std::string_view reason, Time now) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  // The helper gets the bare database and not the store, so the mutex has to be taken here. The
  // false selects quarantine, and AckQuarantinedCloudMessage passes true for the second step.
  return detail::RunQuarantineChange(state_->db, false, profile, message_id, reason, now);
}

Result<MessageEnvelope> Store::AckQuarantinedCloudMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                          std::string_view reason, Time now) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return detail::RunQuarantineChange(state_->db, true, profile, message_id, reason, now);
}

}  // namespace pellmorbus
