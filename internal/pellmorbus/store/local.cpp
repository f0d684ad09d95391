// Local message insertion, send idempotency through the outbox, and the
// stable bot identity comparisons.
#include <algorithm>

#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using base::sqlite::Database;
using base::sqlite::Transaction;

bool StableBotIdentityConflict(std::string_view bot_id_a, std::string_view agent_id_a, std::string_view bot_id_b,
                               std::string_view agent_id_b) {
  if (!bot_id_a.empty() && !bot_id_b.empty() && bot_id_a != bot_id_b) return true;
  if (!agent_id_a.empty() && !agent_id_b.empty() && agent_id_a != agent_id_b) return true;
  const bool a_has = !bot_id_a.empty() || !agent_id_a.empty();
  const bool b_has = !bot_id_b.empty() || !agent_id_b.empty();
  if (a_has && b_has) {
    const bool bot_pair = !bot_id_a.empty() && bot_id_a == bot_id_b;
    const bool agent_pair = !agent_id_a.empty() && agent_id_a == agent_id_b;
    if (!bot_pair && !agent_pair) return true;
  }
  return false;
}

bool StableBotIdentityOrLegacyLabelMatch(bool label_match, std::string_view bot_id_a, std::string_view agent_id_a,
                                         std::string_view bot_id_b, std::string_view agent_id_b) {
  if (StableBotIdentityConflict(bot_id_a, agent_id_a, bot_id_b, agent_id_b)) return false;
  if (!bot_id_a.empty() && bot_id_a == bot_id_b) return true;
  if (!agent_id_a.empty() && agent_id_a == agent_id_b) return true;
  const bool a_has = !bot_id_a.empty() || !agent_id_a.empty();
  const bool b_has = !bot_id_b.empty() || !agent_id_b.empty();
  return label_match && (!a_has || !b_has);
}

std::string BotIdentityKey(std::string_view bot_id, std::string_view agent_id, std::string_view profile) {
  if (!bot_id.empty()) return "bot:" + std::string(bot_id);
  if (!agent_id.empty()) return "bot-agent:" + std::string(agent_id);
  return "profile:" + std::string(profile);
}

std::vector<std::string> RecipientFingerprintKeys(const std::vector<LocalMessageRecipient>& recipients) {
  std::vector<std::string> keys;
  keys.reserve(recipients.size());
  for (const auto& r : recipients) keys.push_back(BotIdentityKey(r.bot_id, r.bot_agent_id, r.profile));
  std::sort(keys.begin(), keys.end());
  return keys;
}

namespace {

// The input with the defaults of a send applied.
LocalMessageInput WithDefaults(const LocalMessageInput& in) {
  LocalMessageInput out = in;
  if (out.created_at == Time{}) out.created_at = StoreNow();
  if (out.body_format.empty()) out.body_format = "markdown";
  if (!out.refs) out.refs = Refs{};
  return out;
}

bool SameThread(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const std::string empty;
  return (a ? *a : empty) == (b ? *b : empty);
}

// outboxMessagesMatchInput: whether the stored messages are the same send.
Result<bool> OutboxMessagesMatchInput(Database& db, const std::vector<std::string>& ids,
                                      const LocalMessageInput& input) {
  if (ids.empty() || ids.size() != input.recipients.size()) return false;
  const std::vector<std::string> want = RecipientFingerprintKeys(input.recipients);
  std::vector<std::string> got;
  for (const auto& id : ids) {
    BASE_ASSIGN_OR_RETURN(MessageEnvelope e, detail::QueryMessageEnvelopeAnyProfile(db, id));
    if (e.body.format != input.body_format || e.body.content != input.body_content) return false;
    if (!SameThread(e.thread_id, input.thread_id)) return false;
    if (!detail::RefsJSONEqual(e.refs, *input.refs)) return false;
    got.push_back(BotIdentityKey(e.bot_id, e.bot_agent_id, e.profile));
  }
  std::sort(got.begin(), got.end());
  return got == want;
}

// Store.replayOutbox: the messages of an earlier send under the key, or none.
Result<std::optional<std::vector<MessageEnvelope>>> ReplayOutbox(Database& db, const std::string& key,
                                                                 const std::string& fingerprint,
                                                                 const LocalMessageInput& input) {
  using Replay = std::optional<std::vector<MessageEnvelope>>;
  BASE_ASSIGN_OR_RETURN(auto st, db.Query("SELECT sender_profile, sender_bot_id, sender_bot_agent_id, "
                                          "recipient_profiles_json FROM outbox WHERE idempotency_key = ?",
                                          {key}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Replay();
  const std::string sender_profile = st.Text(0);
  const std::string sender_bot_id = st.Text(1);
  const std::string sender_bot_agent_id = st.Text(2);
  const std::string payload_text = st.Text(3);
  if (StableBotIdentityConflict(sender_bot_id, sender_bot_agent_id, input.from_bot_id, input.from_bot_agent_id)) {
    return std::unexpected(ErrMessageConflict);
  }
  if (sender_profile != input.from_profile) {
    const bool same_bot = !sender_bot_id.empty() && sender_bot_id == input.from_bot_id;
    const bool same_agent = !sender_bot_agent_id.empty() && sender_bot_agent_id == input.from_bot_agent_id;
    if (!same_bot && !same_agent) return std::unexpected(ErrMessageConflict);
  }
  BASE_ASSIGN_OR_RETURN(detail::OutboxPayload payload, detail::DecodeOutboxPayload(payload_text));
  if (payload.fingerprint != fingerprint) {
    BASE_ASSIGN_OR_RETURN(bool same, OutboxMessagesMatchInput(db, payload.message_ids, input));
    if (!same) return std::unexpected(ErrMessageConflict);
  }
  std::vector<MessageEnvelope> out;
  for (const auto& id : payload.message_ids) {
    BASE_ASSIGN_OR_RETURN(MessageEnvelope e, detail::QueryMessageEnvelopeAnyProfile(db, id));
    e.delivery = detail::SentDelivery();
    out.push_back(std::move(e));
  }
  return Replay(std::move(out));
}

}  // namespace

namespace detail {

// isSafeRegistryIdentity: non-empty after trimming, at most 128 bytes, no CR,
// LF or NUL and nothing that looks like a secret.
bool IsSafeRegistryIdentity(std::string_view value);

}  // namespace detail

Result<LocalMessageSendResult> Store::InsertLocalMessages(const base::Context& ctx, const LocalMessageInput& raw_input) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const LocalMessageInput input = WithDefaults(raw_input);
  for (const auto* id : {&input.from_bot_id, &input.from_bot_agent_id}) {
    if (!id->empty() && !detail::IsSafeRegistryIdentity(*id)) return std::unexpected(ErrMessageConflict);
  }
  if (input.recipients.empty()) return std::unexpected(ErrMessageNotFound);
  for (const auto& r : input.recipients) {
    for (const auto* id : {&r.bot_id, &r.bot_agent_id}) {
      if (!id->empty() && !detail::IsSafeRegistryIdentity(*id)) return std::unexpected(ErrMessageConflict);
    }
  }
  BASE_ASSIGN_OR_RETURN(const std::string fingerprint, LocalSendFingerprint(input));

  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db));
  LocalMessageSendResult result;
  if (!input.idempotency_key.empty()) {
    BASE_ASSIGN_OR_RETURN(auto replay, ReplayOutbox(db, input.idempotency_key, fingerprint, input));
    if (replay) {
      BASE_RETURN_IF_ERROR(tx.Commit());
      result.outbox_id = input.idempotency_key;
      result.messages = std::move(*replay);
      result.replayed = true;
      return result;
    }
  }
  const std::string t = BusTime(input.created_at);
  const std::string refs = EncodeRefs(*input.refs);
  BASE_ASSIGN_OR_RETURN(const Refs stored_refs, DecodeRefs(refs));
  const std::optional<std::string> thread =
      input.thread_id && !input.thread_id->empty() ? input.thread_id : std::nullopt;
  const std::string sender = "@" + input.from_profile;
  std::vector<std::string> ids;
  for (const auto& r : input.recipients) {
    BASE_ASSIGN_OR_RETURN(std::string id, detail::NewLocalID("msg"));
    BASE_RETURN_IF_ERROR(base::ErrorOf(db.Exec(
        "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, bot_id, bot_agent_id, "
        "body_format, body_content, refs_json, created_at, retention_bucket) "
        "VALUES (?, 'local', 'message', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'default')",
        {id, thread, sender, r.profile, r.bot_name, r.bot_id, r.bot_agent_id, input.body_format, input.body_content,
         refs, t})));
    BASE_RETURN_IF_ERROR(base::ErrorOf(
        db.Exec("INSERT INTO message_recipients (message_id, profile, handle, bot_id, bot_agent_id, delivery_state) "
                "VALUES (?, ?, ?, ?, ?, 'unclaimed')",
                {id, r.profile, r.profile, r.bot_id, r.bot_agent_id})));
    BASE_RETURN_IF_ERROR(detail::AppendMessageEvent(
        db, id, r.profile, "message.sent",
        {{"message_id", id}, {"profile", r.profile}, {"source", std::string(kSourceLocal)}, {"kind", "message"}},
        input.created_at));
    // The envelope is the row as just written (read back it is the same),
    // its refs decoded from the stored text.
    MessageEnvelope e;
    e.id = id;
    e.source = std::string(kSourceLocal);
    e.kind = "message";
    e.thread_id = thread;
    e.from = sender;
    e.profile = r.profile;
    e.bot_name = r.bot_name;
    e.bot_id = r.bot_id;
    e.bot_agent_id = r.bot_agent_id;
    e.body.format = input.body_format;
    e.body.content = input.body_content;
    e.refs = stored_refs;
    e.created_at = t;
    e.to = {"@" + r.profile};
    e.delivery = detail::SentDelivery();
    result.messages.push_back(std::move(e));
    ids.push_back(std::move(id));
  }
  if (!input.idempotency_key.empty()) {
    detail::OutboxPayload payload{RecipientFingerprintKeys(input.recipients), ids, fingerprint};
    BASE_RETURN_IF_ERROR(base::ErrorOf(
        db.Exec("INSERT INTO outbox (idempotency_key, sender_profile, sender_bot_id, sender_bot_agent_id, "
                "recipient_profiles_json, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'done', ?, ?)",
                {input.idempotency_key, input.from_profile, input.from_bot_id, input.from_bot_agent_id,
                 detail::EncodeOutboxPayload(payload), t, t})));
  }
  BASE_RETURN_IF_ERROR(tx.Commit());
  result.outbox_id = input.idempotency_key;
  return result;
}

}  // namespace pellmorbus
