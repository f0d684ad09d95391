#include "internal/pellmorbus/messages/handlers.h"

#include <chrono>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/daemon/stages.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inSocketStage;
using detail::inStage;

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kSlowLockWait = std::chrono::milliseconds(250);

bool isBotName(std::string_view name) {
  return name.size() >= 3 && name.size() <= 63 && BusPatterns().botNamePattern.FullMatch(name);
}

SocketError forbidden(std::string msg) { return MakeSocketError("FORBIDDEN", std::move(msg)); }
SocketError validation(std::string msg) { return MakeSocketError("VALIDATION_ERROR", std::move(msg)); }

messageAuthority sessionAuthority(const MessageSessionRecord& r) {
  messageAuthority a;
  a.profile = r.profile;
  a.bot_name = r.bot_name;
  a.bot_id = r.bot_id;
  a.bot_agent_id = r.bot_agent_id;
  a.claim_holder = sessionClaimHolder(r.session_id, r.generation);
  a.session_holder = a.claim_holder;
  a.session_id = r.session_id;
  a.scope_type = r.scope_type;
  a.scope_id = r.scope_id;
  a.session_generation = r.generation;
  return a;
}

messageAuthority ownerAuthority(const MessageBot& bot) {
  messageAuthority a;
  a.profile = bot.handle;
  a.bot_name = bot.name;
  a.bot_id = bot.bot_id;
  a.bot_agent_id = bot.bot_agent_id;
  a.claim_holder = ownerClaimHolder(bot.handle);
  return a;
}

nlohmann::ordered_json envelopeJSON(const MessageEnvelope& m) {
  nlohmann::ordered_json j;
  to_json(j, m);
  return j;
}

nlohmann::ordered_json deliveryJSON(const MessageDelivery& d) {
  nlohmann::ordered_json j;
  to_json(j, d);
  return j;
}

nlohmann::ordered_json envelopesJSON(const std::vector<MessageEnvelope>& messages) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : messages) arr.push_back(envelopeJSON(m));
  return arr;
}

int64_t paramLimit(const SocketRequest& req) {
  const auto& p = RequestParams(req);
  auto it = p.find("limit");
  if (it == p.end()) return kDefaultListLimit;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

// The answer of a listing page, written straight from the envelopes: each
// body moves into its record and is copied once, into the answer, and is
// freed as soon as it is written, so a page of large bodies holds about one
// copy of them at a time. The keys are those SetResult would write, in the
// same order.
std::string pageResultText(const SocketRequest& req, std::vector<MessageEnvelope>& messages) {
  size_t estimate = 64;
  for (const auto& m : messages) estimate += m.body.content.size() + m.body.content.size() / 8 + 1024;
  std::string out;
  out.reserve(estimate);
  out += "{\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    std::string content = std::exchange(messages[i].body.content, std::string());
    nlohmann::ordered_json record = envelopeJSON(messages[i]);
    record["body"]["content"] = std::move(content);
    base::AppendJSONCompact(out, record);
  }
  out += "],\"next_cursor\":";
  if (!messages.empty() && static_cast<int64_t>(messages.size()) >= paramLimit(req)) {
    base::AppendJSONString(out, messages.back().id);
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

// The answer's keys in byte order (SetResult); a typed record keeps its
// declared order.
SocketResponse okResponse(const SocketRequest& req, const nlohmann::ordered_json& result, bool record = false) {
  SocketResponse resp;
  resp.ID = req.ID;
  resp.OK = true;
  if (record) {
    SetRecordResult(resp, result);
  } else {
    SetResult(resp, result);
  }
  return resp;
}

nlohmann::ordered_json receiveAnswerJSON(const MessageReceiveAnswer& a) {
  nlohmann::ordered_json out;
  if (a.replay_skipped) {
    out["message_id"] = a.message.id;
    out["delivery"] = deliveryJSON(a.message.delivery);
    out["replay_skipped"] = true;
    out["skip_outcome"] = a.skip_outcome;
    out["settled_locally"] = true;
    return out;
  }
  out["message"] = envelopeJSON(a.message);
  if (a.replay_protection) {
    const auto& rp = *a.replay_protection;
    out["replay_protection"] = {
        {"key", rp.key}, {"target_type", rp.target_type}, {"target_id", rp.target_id}, {"intent", rp.intent}};
  }
  return out;
}

nlohmann::ordered_json waitAnswerJSON(const MessageWaitAnswer& a) {
  nlohmann::ordered_json out;
  switch (a.kind) {
    case MessageWaitAnswer::Kind::Timeout: out["timeout"] = true; break;
    case MessageWaitAnswer::Kind::ClaimLost: out["claim_lost"] = true; break;
    case MessageWaitAnswer::Kind::Summary: to_json(out, *a.summary); break;
    case MessageWaitAnswer::Kind::Received: out = receiveAnswerJSON(*a.received); break;
  }
  return out;
}

}  // namespace

MessageHandlers::MessageHandlers(MessageDaemonRefs refs) : refs_(std::move(refs)) {}

MessageSessionManager& MessageHandlers::sessions() { return refs_.sessions ? *refs_.sessions : inert_sessions_; }
MessageNativeCodex& MessageHandlers::codex() { return refs_.codex ? *refs_.codex : inert_codex_; }

void MessageHandlers::log(std::string_view level, std::string_view event, const nlohmann::json& data) {
  logger().write(level == "warn" ? LogLevel::kWarn : LogLevel::kInfo, event, data);
}

const structuredLogger& MessageHandlers::logger() const {
  static const structuredLogger inert;
  return refs_.logger ? *refs_.logger : inert;
}

std::unique_lock<std::mutex> MessageHandlers::lockBus(const SocketRequest& req, std::string_view op) {
  if (refs_.lock_for_request) return refs_.lock_for_request("bus", req, op);
  auto start = SteadyClock::now();
  std::unique_lock<std::mutex> lock(*refs_.bus_lock);
  auto waited = SteadyClock::now() - start;
  if (waited > kSlowLockWait) {
    nlohmann::json data = socketRequestLogData(req);
    data["lock"] = "bus";
    data["op"] = std::string(op);
    data["wait_ms"] = durationMillis(waited);
    log("warn", "socket.lock_wait", data);
  }
  return lock;
}

// ---- Authority ----

SocketResult<std::unique_lock<std::mutex>> MessageHandlers::lockSessionAuthIfNeeded(const SocketRequest& req) {
  if (!detail::isSessionRequest(req)) return std::unique_lock<std::mutex>();
  std::unique_lock<std::mutex> lock;
  if (refs_.lock_for_request) {
    lock = refs_.lock_for_request("session", req, req.Op);
  } else {
    auto start = SteadyClock::now();
    lock = std::unique_lock<std::mutex>(*refs_.session_lock);
    auto waited = SteadyClock::now() - start;
    if (waited > kSlowLockWait) {
      nlohmann::json data = socketRequestLogData(req);
      data["lock"] = "session";
      data["wait_ms"] = durationMillis(waited);
      log("warn", "socket.lock_wait", data);
    }
  }
  auto record = inSocketStage<MessageSessionRecord>(refs_, req, "session.verify_capability", [&] {
    return sessions().VerifySessionCapability(*req.Auth);
  });
  if (!record) return std::unexpected(forbidden("invalid session capability"));
  auto synced = inSocketStage<MessageSessionRecord>(refs_, req, "session.sync_liveness", [&] {
    return sessions().SyncSessionLivenessLocked(true, *record);
  });
  if (!synced) return std::unexpected(synced.error());
  if (synced->state != "alive") return std::unexpected(forbidden("invalid session capability"));
  auto trusted = inSocketStage<bool>(refs_, req, "session.verify_runtime_trust", [&]() -> SocketResult<bool> {
    if (auto err = sessions().VerifySessionRuntimeTrustLocked(*synced)) return std::unexpected(*err);
    return true;
  });
  if (!trusted) return std::unexpected(trusted.error());
  return lock;
}

SocketResult<messageAuthority> MessageHandlers::messageMutationAuthority(const SocketRequest& req) {
  if (!detail::isSessionRequest(req)) return ownerSelectedAuthority(req);
  auto record = sessions().VerifySessionCapability(*req.Auth);
  if (!record) return std::unexpected(forbidden("invalid session capability"));
  auto bot = RequestParamText(req, "bot");
  auto profile = RequestParamText(req, "profile");
  if ((bot && *bot != record->bot_name) || (profile && *profile != record->profile))
    return std::unexpected(forbidden("session profile mismatch"));
  return sessionAuthority(*record);
}

SocketResult<messageAuthority> MessageHandlers::resolveSenderAuthority(const SocketRequest& req) {
  auto from_bot = RequestParamText(req, "from_bot");
  if (detail::isSessionRequest(req)) {
    auto record = sessions().VerifySessionCapability(*req.Auth);
    if (!record) return std::unexpected(forbidden("invalid session capability"));
    if (from_bot && *from_bot != record->bot_name)
      return std::unexpected(forbidden("sender bot does not match session"));
    return sessionAuthority(*record);
  }
  if (!from_bot) return ownerSelectedAuthority(req);
  auto entry = botByName(*from_bot);
  if (!entry) return std::unexpected(entry.error());
  if (req.Auth && req.Auth->Profile && *req.Auth->Profile != entry->handle)
    return std::unexpected(forbidden("owner profile does not match sender"));
  return ownerAuthority(*entry);
}

SocketResult<messageAuthority> MessageHandlers::ownerSelectedAuthority(const SocketRequest& req) {
  if (!req.Auth || req.Auth->Mode != "owner") return std::unexpected(forbidden("owner auth required"));
  std::optional<MessageBot> entry;
  std::string handle;
  if (auto bot = RequestParamText(req, "bot")) {
    auto found = botByName(*bot);
    if (!found) return std::unexpected(found.error());
    entry = *found;
    handle = found->handle;
  }
  if (auto profile = RequestParamText(req, "profile")) {
    if (entry && entry->handle != *profile) return std::unexpected(validation("bot and profile do not match"));
    handle = *profile;
  }
  if (handle.empty() && req.Auth->Profile) handle = *req.Auth->Profile;
  if (handle.empty()) return std::unexpected(validation("message operation requires a profile or bot"));
  if (req.Auth->Profile && *req.Auth->Profile != handle)
    return std::unexpected(forbidden("owner profile does not match operation profile"));
  if (!entry) {
    auto found = botByProfile(handle);
    if (!found) return std::unexpected(found.error());
    entry = *found;
  }
  return ownerAuthority(*entry);
}

SocketResult<InboxFilter> MessageHandlers::messageListFilter(const SocketRequest& req) {
  auto authority = messageListAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  InboxFilter f;
  f.profile = authority->profile;
  if (detail::isSessionRequest(req) || RequestParamText(req, "bot")) f.bot_name = authority->bot_name;
  if (!f.bot_name.empty() && (!authority->bot_id.empty() || !authority->bot_agent_id.empty())) {
    f.bot_name.clear();
    f.bot_id = authority->bot_id;
    f.bot_agent_id = authority->bot_agent_id;
    f.match_identity_across_profiles = true;
  }
  f.limit = paramLimit(req);
  if (auto cursor = RequestParamText(req, "cursor")) f.cursor = *cursor;
  return f;
}

std::optional<SocketError> MessageHandlers::requireMessageBotScope(const SocketRequest& req,
                                                                   const messageAuthority& a,
                                                                   const MessageEnvelope& m) {
  bool session = detail::isSessionRequest(req);
  if (!session && !RequestParamText(req, "bot")) return std::nullopt;
  bool ok = StableBotIdentityOrLegacyLabelMatch(m.bot_name == a.bot_name, m.bot_id, m.bot_agent_id, a.bot_id,
                                                a.bot_agent_id);
  if (ok) return std::nullopt;
  return forbidden(session ? "message bot does not match session" : "message bot does not match selected bot");
}

SocketResult<std::vector<LocalMessageRecipient>> MessageHandlers::resolveRecipients(const std::vector<std::string>& to) {
  std::vector<LocalMessageRecipient> out;
  for (std::string_view name : to) {
    if (name.starts_with('@')) name.remove_prefix(1);
    auto entry = isBotName(name) ? botByName(name) : botByProfile(name);
    if (!entry) return std::unexpected(entry.error());
    bool seen = false;
    for (const auto& r : out) seen = seen || r.profile == entry->handle;
    if (!seen) out.push_back({entry->handle, entry->name, entry->bot_id, entry->bot_agent_id});
  }
  return out;
}

SocketResult<MessageBot> MessageHandlers::botByName(std::string_view selector) {
  std::string_view sel = base::TrimSpace(selector);
  std::shared_lock<std::shared_mutex> lock(*refs_.profile_state_lock);
  for (const auto& [key, bot] : refs_.profiles->bots) {  // keys in byte order
    bool match = key == sel || bot.handle == sel;
    for (const auto& alias : bot.slug_aliases) match = match || alias == sel;
    for (const auto& alias : bot.handle_aliases) match = match || alias == sel;
    if (match) {
      MessageBot out = bot;
      if (out.name.empty()) out.name = key;
      return out;
    }
  }
  return std::unexpected(MakeSocketError("NOT_FOUND", "bot profile is not loaded"));
}

SocketResult<MessageBot> MessageHandlers::botByProfile(std::string_view handle) {
  std::shared_lock<std::shared_mutex> lock(*refs_.profile_state_lock);
  for (const auto& [key, bot] : refs_.profiles->bots) {
    if (bot.handle == handle) {
      MessageBot out = bot;
      if (out.name.empty()) out.name = key;
      return out;
    }
  }
  if (refs_.profiles->fingerprints.contains(std::string(handle))) {
    MessageBot out;
    out.handle = std::string(handle);
    auto dot = handle.rfind('.');
    std::string_view last = dot == std::string_view::npos ? handle : handle.substr(dot + 1);
    out.name = isBotName(last) ? std::string(last) : "agent";
    return out;
  }
  return std::unexpected(MakeSocketError("NOT_FOUND", "bot profile is not loaded"));
}

std::optional<SocketError> MessageHandlers::requireExpectedCredentialFingerprint(const SocketRequest& req) {
  auto expected = RequestParamText(req, "expected_credential_fingerprint");
  if (!expected || expected->empty()) return std::nullopt;
  auto profile = RequestParamText(req, "profile");
  if (!profile || !BusPatterns().profileHandlePattern.FullMatch(*profile))
    return validation("expected credential fingerprint requires an exact profile");
  std::shared_lock<std::shared_mutex> lock(*refs_.profile_state_lock);
  auto it = refs_.profiles->fingerprints.find(*profile);
  if (it == refs_.profiles->fingerprints.end())
    return MakeSocketError("NOT_FOUND", "notification profile is not loaded");
  if (!base::ConstantTimeEqual(it->second, *expected))
    return forbidden("notification profile credential changed; restart the client after repairing setup");
  return std::nullopt;
}

SocketResult<ProfileIdentityReadLock> MessageHandlers::lockExpectedCredentialFingerprint(const SocketRequest& req) {
  auto expected = RequestParamText(req, "expected_credential_fingerprint");
  if (!expected || expected->empty()) return ProfileIdentityReadLock();
  ProfileIdentityReadLock lock(refs_.profile_identity_lock);
  if (auto err = requireExpectedCredentialFingerprint(req)) return std::unexpected(*err);
  return lock;
}

// ---- Spool ----

void MessageHandlers::syncSpool(const SocketRequest& req, const MessageEnvelope& message, std::string_view reason) {
  const bool remove = reason == "receive" || reason == "ack" || reason == "release" || reason == "quarantine" ||
                      !shouldWriteMessageSpool(base::Now(), message);
  base::Error err = remove ? inStage(refs_, req, "spool.delivery_remove",
                                     [&] { return RemoveMessageSpool(refs_.paths, message.profile, message.id); })
                           : inStage(refs_, req, "spool.delivery_write",
                                     [&] { return WriteMessageSpool(refs_.paths, message); });
  if (err)
    log("warn", "message.spool_sync_failed",
        {{"message_id", message.id}, {"profile", message.profile}, {"reason", std::string(reason)},
         {"error", err.Message()}});
}

std::vector<MessageDispatchError> MessageHandlers::writeMessageSpoolForSendResult(
    const SocketRequest& req, const std::vector<MessageEnvelope>& messages) {
  std::vector<MessageDispatchError> errors;
  for (const auto& m : messages) {
    SocketRequest derived = detail::withParamText(req, "message_id", m.id);
    auto bus = lockBus(derived, req.Op);
    auto stored = inStage<MessageEnvelope>(refs_, derived, "local.send_spool_get_message", [&] {
      return refs_.store->GetMessage(base::Background(), m.profile, m.id);
    });
    if (!stored) {
      errors.push_back({m.id, m.profile, "SPOOL_ERROR", "could not read message for spool", true});
      continue;
    }
    base::Error err = shouldWriteMessageSpool(base::Now(), *stored)
                          ? inStage(refs_, derived, "local.send_spool_write",
                                    [&] { return WriteMessageSpool(refs_.paths, *stored); })
                          : inStage(refs_, derived, "local.send_spool_remove",
                                    [&] { return RemoveMessageSpool(refs_.paths, stored->profile, stored->id); });
    if (err) {
      log("warn", "message.spool_write_failed", {{"message_id", m.id}, {"profile", m.profile}, {"error", err.Message()}});
      errors.push_back({m.id, m.profile, "SPOOL_ERROR", "could not write message spool", true});
    }
  }
  return errors;
}

// ---- Dispatch ----

std::optional<SocketError> MessageHandlers::dispatchLocalBusMessage(const base::Context& ctx, bool replayed,
                                                                    const MessageEnvelope& message) {
  if (codex().ConflictBlocked(message.profile))
    return MakeSocketError("UPSTREAM_ERROR",
                           "native Codex listener is fail-closed pending durable state reconciliation", true);
  if (codex().BoundForDelivery(ctx, message.profile, message.bot_name))
    return codex().DispatchQueueHead(ctx, message.profile, message.bot_name).second;
  // Traced under the request the context carries when it is a diagnostic
  // operation's (a send's), else under the dispatch's internal request;
  // either names the message.
  const SocketRequest* carried = socketRequestFromContext(ctx);
  const SocketRequest internal = carried && isDiagnosticSocketOp(carried->Op)
                                     ? detail::withParamText(*carried, "message_id", message.id)
                                     : ReadyQueueDispatchRequest(message.profile, message.id);
  // A launch holds the identity read lock; it comes before the session lock.
  ProfileIdentityReadLock identity(refs_.profile_identity_lock);
  std::unique_lock<std::mutex> session = refs_.lock_for_request
                                             ? refs_.lock_for_request("session", internal, internal.Op)
                                             : std::unique_lock<std::mutex>(*refs_.session_lock);
  auto ensured = sessions().EnsureManagedSessionLocked(ctx, message.profile, message.bot_name, message.id);
  if (!ensured) return ensured.error();
  if (!ensured->record) return std::nullopt;
  if (auto err = sessions().VerifySessionRuntimeTrustLocked(*ensured->record)) return err;
  if (ensured->nudged) return std::nullopt;
  const auto& r = *ensured->record;
  bool active = false;
  {
    auto bus = lockBus(internal, internal.Op);
    auto has = inStage<bool>(refs_, internal, "nudge.has_active_claim", [&] {
      return refs_.store->HasActiveSessionClaimForBot(base::Background(), sessionClaimHolder(r.session_id, r.generation),
                                                      r.bot_name, r.bot_id, r.bot_agent_id, Time{});
    });
    if (!has) return classifyMessageStoreError(has.error());
    active = *has;
  }
  if (active) return std::nullopt;
  return sessions().NudgeReadyQueueHeadIfIdleLocked(ctx, replayed, r);
}

std::vector<MessageDispatchError> MessageHandlers::dispatchLocalBusMessages(const base::Context& ctx,
                                                                            const std::vector<MessageEnvelope>& messages,
                                                                            bool replayed) {
  std::vector<MessageDispatchError> errors;
  for (const auto& m : messages) {
    if (auto err = dispatchLocalBusMessage(ctx, replayed, m))
      errors.push_back({m.id, m.profile, err->Code, err->Message, err->Retryable});
  }
  return errors;
}

// ---- Send ----

SocketResult<LocalMessageSendResult> MessageHandlers::sendMessages(const base::Context& ctx, const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  auto sender = resolveSenderAuthority(req);
  if (!sender) return std::unexpected(sender.error());
  const auto& p = RequestParams(req);
  std::vector<std::string> to;
  if (auto it = p.find("to"); it != p.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) to.push_back(v.get<std::string>());
  auto recipients = resolveRecipients(to);
  if (!recipients) return std::unexpected(recipients.error());

  LocalMessageInput input;
  input.from_profile = sender->profile;
  input.from_bot_id = sender->bot_id;
  input.from_bot_agent_id = sender->bot_agent_id;
  input.recipients = *recipients;
  if (auto it = p.find("body"); it != p.end() && it->is_object())
    if (auto c = it->find("content"); c != it->end() && c->is_string()) input.body_content = c->get<std::string>();
  input.refs = Refs{};
  if (auto it = p.find("refs"); it != p.end() && it->is_object()) {
    auto refs = RefsFromJSON(*it);
    if (!refs) return std::unexpected(validation("invalid refs"));
    input.refs = *refs;
  }
  if (auto thread = RequestParamText(req, "thread_id"); thread && !thread->empty()) input.thread_id = *thread;
  if (auto key = RequestParamText(req, "idempotency_key"); key && !key->empty()) {
    input.idempotency_key = *key;
  } else {
    auto id = GenerateLocalID("op", 0);
    if (!id) return std::unexpected(MakeSocketError("UPSTREAM_ERROR", "could not allocate outbox id", true));
    input.idempotency_key = *id;
  }
  input.created_at = base::Now();

  base::Result<LocalMessageSendResult> inserted;
  {
    auto bus = lockBus(req, req.Op);
    inserted = inStage<LocalMessageSendResult>(refs_, req, "local.send_messages", [&] {
      return refs_.store->InsertLocalMessages(base::Background(), input);
    });
  }
  if (!inserted) return std::unexpected(classifyMessageStoreError(inserted.error()));
  LocalMessageSendResult result = std::move(*inserted);
  const localWriteSender from{sender->profile, sender->bot_name, sender->bot_id, sender->bot_agent_id};
  for (const auto& m : result.messages) logLocalBusWrite(logger(), result.outbox_id, result.replayed, m, from);
  if (session->owns_lock()) session->unlock();
  auto spool_errors = writeMessageSpoolForSendResult(req, result.messages);
  result.dispatch_errors.insert(result.dispatch_errors.end(), spool_errors.begin(), spool_errors.end());
  // The dispatch outlives the caller: a sender that hangs up once answered
  // must not cut short the launch or nudge that announces what it stored.
  // The detached context keeps the caller's values and carries the request.
  const base::Context dispatch_ctx = contextWithDiagnosticSocketRequest(base::WithoutCancel(ctx), req);
  auto dispatch_errors = dispatchLocalBusMessages(dispatch_ctx, result.messages, result.replayed);
  result.dispatch_errors.insert(result.dispatch_errors.end(), dispatch_errors.begin(), dispatch_errors.end());
  return result;
}

// ---- Receive, renew, ack, release ----

SocketResult<MessageEnvelope> MessageHandlers::readOwnedLocalMessageLocked(const SocketRequest& req,
                                                                          const messageAuthority& authority,
                                                                          const std::string& id) {
  auto message = refs_.store->GetMessage(base::Background(), authority.profile, id);
  if (!message) return std::unexpected(classifyMessageStoreError(message.error()));
  if (auto err = requireMessageBotScope(req, authority, *message)) return std::unexpected(*err);
  if (message->source == kSourceCloud)
    return std::unexpected(MakeSocketError("UPSTREAM_ERROR", "could not read notification metadata", true));
  return *message;
}

SocketResult<MessageEnvelope> MessageHandlers::readInboxMessageLocked(const SocketRequest& req,
                                                                     const messageAuthority& authority,
                                                                     const std::string& id, const char* stage) {
  // A cloud message stored under another profile of the same stable bot
  // identity is found too.
  auto message = inStage<MessageEnvelope>(
      refs_, req, stage, [&] { return readInboxMessageForAuthority(*refs_.store, req, authority, id); });
  if (!message) return std::unexpected(classifyMessageStoreError(message.error()));
  if (auto err = requireMessageBotScope(req, authority, *message)) return std::unexpected(*err);
  return *message;
}

SocketResult<MessageEnvelope> MessageHandlers::receiveMessage(const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  if (detail::isSessionRequest(req)) {
    auto record = sessions().VerifySessionCapability(*req.Auth);
    if (record && record->daily_reset_requested)
      return std::unexpected(MakeSocketError("CONFLICT", "session is resetting"));
  }
  auto authority = messageMutationAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  std::string id = RequestParamText(req, "message_id").value_or("");
  base::Result<MessageEnvelope> claimed;
  {
    auto bus = lockBus(req, req.Op);
    auto message = readInboxMessageLocked(req, *authority, id, "local.receive_get_message");
    if (!message) return std::unexpected(message.error());
    if (message->source == kSourceCloud) return receiveCloudMessage(req, *authority, *message, *session, bus);
    ClaimRequest claim;
    claim.profile = message->profile;
    claim.message_id = id;
    claim.claim_holder = authority->claim_holder;
    claim.session_id = authority->session_id.value_or("");
    claim.session_scope_type = authority->scope_type.value_or("");
    claim.session_scope_id = authority->scope_id.value_or("");
    claim.session_generation = authority->session_generation.value_or("");
    claim.now = base::Now();
    claimed = inStage<MessageEnvelope>(refs_, req, "local.receive_claim_message",
                                       [&] { return refs_.store->ClaimMessage(base::Background(), claim); });
  }
  if (!claimed) return std::unexpected(classifyMessageStoreError(claimed.error()));
  syncSpool(req, *claimed, "receive");
  logMessageReceived(logger(), *claimed);
  return *claimed;
}

SocketResult<MessageEnvelope> MessageHandlers::renewMessage(const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  auto authority = messageMutationAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  std::string id = RequestParamText(req, "message_id").value_or("");
  std::chrono::nanoseconds ttl = kDefaultClaimLease;
  const auto& p = RequestParams(req);
  if (auto it = p.find("lease_ttl_ms"); it != p.end() && it->is_number()) ttl = std::chrono::milliseconds(it->get<int64_t>());
  base::Result<MessageEnvelope> renewed;
  {
    auto bus = lockBus(req, req.Op);
    auto message = readInboxMessageLocked(req, *authority, id, "local.preflight_get_message");
    if (!message) return std::unexpected(message.error());
    if (message->source == kSourceCloud) {
      if (session->owns_lock()) session->unlock();  // a cloud settlement never holds the session lock
      return renewCloudMessageLocked(req, *authority, *message, ttl, bus);
    }
    if (p.contains("op_id"))
      return std::unexpected(validation("op_id is only supported for cloud-backed messages"));
    renewed = inStage<MessageEnvelope>(refs_, req, "local.renew_message", [&] {
      return refs_.store->RenewMessage(base::Background(), message->profile, id, authority->claim_holder, ttl,
                                       base::Now());
    });
  }
  if (!renewed) return std::unexpected(classifyMessageStoreError(renewed.error()));
  syncSpool(req, *renewed, "renew");
  logLeaseRenewed(logger(), *renewed);
  return *renewed;
}

SocketResult<MessageEnvelope> MessageHandlers::finishMessage(const SocketRequest& req, Finish how) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  auto authority = messageMutationAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  std::string id = RequestParamText(req, "message_id").value_or("");
  std::string reason = how == Finish::Release ? RequestParamText(req, "reason").value_or("") : "";
  base::Result<MessageEnvelope> finished;
  {
    auto bus = lockBus(req, req.Op);
    auto message = readInboxMessageLocked(req, *authority, id, "local.preflight_get_message");
    if (!message) return std::unexpected(message.error());
    if (message->source == kSourceCloud) {
      if (session->owns_lock()) session->unlock();  // a cloud settlement never holds the session lock
      auto settled = finishCloudMessageLockedWithOptions(
          req, *authority, *message, how == Finish::Ack ? kClaimOperationAck : kClaimOperationRelease, true, bus);
      if (!settled) return settled;
      syncSpool(req, *settled, how == Finish::Ack ? "ack" : "release");
      logMessageProxied(logger(), how == Finish::Ack ? kClaimOperationAck : kClaimOperationRelease, *settled);
      sessions().NudgeNextReadyForAuthority(*authority);
      return settled;
    }
    if (RequestParams(req).contains("op_id"))
      return std::unexpected(validation("op_id is only supported for cloud-backed messages"));
    finished = inStage<MessageEnvelope>(
        refs_, req, how == Finish::Ack ? "local.ack_message" : "local.release_message", [&] {
          return refs_.store->FinishClaimedMessage(base::Background(), message->profile, id, authority->claim_holder,
                                                   how == Finish::Ack ? kStateAcked : kStateUnclaimed, reason,
                                                   base::Now());
        });
  }
  if (!finished) return std::unexpected(classifyMessageStoreError(finished.error()));
  if (session->owns_lock()) session->unlock();
  syncSpool(req, *finished, how == Finish::Ack ? "ack" : "release");
  log("info", how == Finish::Ack ? "message.acked" : "message.released", messageLogData(*finished));
  sessions().NudgeNextReadyForAuthority(*authority);
  return *finished;
}

SocketResult<MessageEnvelope> MessageHandlers::ackMessage(const SocketRequest& req) {
  return finishMessage(req, Finish::Ack);
}
SocketResult<MessageEnvelope> MessageHandlers::releaseMessage(const SocketRequest& req) {
  return finishMessage(req, Finish::Release);
}

// ---- Listings ----

SocketResult<std::vector<MessageEnvelope>> MessageHandlers::listMessages(const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  auto filter = messageListFilter(req);
  if (!filter) return std::unexpected(filter.error());
  if (auto state = RequestParamText(req, "state")) filter->state = *state;
  if (detail::isSessionRequest(req)) {
    filter->claim_holder =
        sessionClaimHolder(req.Auth->SessionID.value_or(""), req.Auth->SessionGeneration.value_or(""));
    filter->state = std::string(kStateClaimed);
    filter->live_lease_only = true;
  }
  // Traced under the operation name "messages.list_inbox".
  const SocketRequest traced = detail::withOpAndParams(req, "messages.list_inbox", req.Params);
  base::Result<std::vector<MessageEnvelope>> out;
  {
    auto bus = lockBus(traced, traced.Op);
    out = inStage<std::vector<MessageEnvelope>>(refs_, traced, "local.list_inbox_messages", [&] {
      return refs_.store->ListInboxMessages(base::Background(), *filter);
    });
  }
  if (!out) return std::unexpected(classifyMessageStoreError(out.error()));
  return std::move(*out);
}

SocketResult<std::vector<MessageEnvelope>> MessageHandlers::sentMessages(const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  auto authority = messageListAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  int64_t limit = paramLimit(req);
  std::string cursor = RequestParamText(req, "cursor").value_or("");
  const SocketRequest traced = detail::withOpAndParams(req, "messages.list_sent", req.Params);
  base::Result<std::vector<MessageEnvelope>> out;
  {
    auto bus = lockBus(traced, traced.Op);
    out = inStage<std::vector<MessageEnvelope>>(refs_, traced, "local.list_sent_messages", [&] {
      return refs_.store->ListSentMessages(base::Background(), authority->profile, limit, cursor);
    });
  }
  if (!out) return std::unexpected(classifyMessageStoreError(out.error()));
  return std::move(*out);
}

// ---- Operation table ----

bool MessageHandlers::Handles(std::string_view op) {
  return op == "messages.send" || op == "messages.wait" || op == "messages.receive" || op == "messages.renew" ||
         op == "messages.ack" || op == "messages.release" || op == "messages.list" || op == "messages.sent" ||
         op == "activity.complete";
}

SocketResponse MessageHandlers::Handle(const base::Context& ctx, const SocketRequest& req) {
  auto fail = [&](const SocketError& err) { return ErrorResponse(req.ID, err); };
  const std::string& op = req.Op;
  if (op == "messages.send") {
    auto r = sendMessages(ctx, req);
    if (!r) return fail(r.error());
    nlohmann::ordered_json out;
    out["outbox_id"] = r->outbox_id;
    out["messages"] = envelopesJSON(r->messages);
    if (!r->dispatch_errors.empty()) {
      auto arr = nlohmann::ordered_json::array();
      for (const auto& e : r->dispatch_errors)
        arr.push_back({{"message_id", e.message_id}, {"profile", e.profile}, {"code", e.code},
                       {"message", e.message}, {"retryable", e.retryable}});
      out["dispatch_errors"] = arr;
    }
    return okResponse(req, out);
  }
  if (op == "messages.wait") {
    auto r = waitOperation(ctx, req);
    if (!r) return fail(r.error());
    return okResponse(req, waitAnswerJSON(*r), r->kind == MessageWaitAnswer::Kind::Summary);
  }
  if (op == "messages.list" || op == "messages.sent") {
    auto r = op == "messages.list" ? listMessages(req) : sentMessages(req);
    if (!r) return fail(r.error());
    SocketResponse resp;
    resp.ID = req.ID;
    resp.OK = true;
    resp.Result = pageResultText(req, *r);
    return resp;
  }
  // The mutations run under the expected-credential-fingerprint read lock.
  auto fingerprint = lockExpectedCredentialFingerprint(req);
  if (!fingerprint) return fail(fingerprint.error());
  if (op == "messages.receive") {
    auto claimed = receiveMessage(req);
    if (!claimed) return fail(claimed.error());
    codex().WakePoller(claimed->profile, claimed->bot_name);
    MessageReceiveAnswer answer;
    answer.message = *claimed;
    answer.replay_protection = cloudReplayProtectionForMessage(*claimed);
    auto skip = skipTerminalCloudReplay(req, *claimed);
    if (!skip) return fail(skip.error());
    if (skip->skipped) {
      answer.replay_skipped = true;
      answer.skip_outcome = skip->outcome;
      answer.message = *skip->acked;
    }
    return okResponse(req, receiveAnswerJSON(answer));
  }
  if (op == "messages.renew") {
    auto r = renewMessage(req);
    if (!r) return fail(r.error());
    nlohmann::ordered_json out;
    out["message_id"] = r->id;
    out["lease_expires_at"] = r->delivery.lease_expires_at ? nlohmann::ordered_json(*r->delivery.lease_expires_at)
                                                           : nlohmann::ordered_json(nullptr);
    out["delivery"] = deliveryJSON(r->delivery);
    return okResponse(req, out);
  }
  if (op == "messages.ack" || op == "messages.release" || op == "activity.complete") {
    auto r = op == "messages.ack" ? ackMessage(req) : op == "messages.release" ? releaseMessage(req) : completeActivity(req);
    if (!r) return fail(r.error());
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["message_id"] = r->id;
    out["state"] = r->delivery.state;
    out["delivery"] = deliveryJSON(r->delivery);
    return okResponse(req, out);
  }
  return fail(MakeSocketError("VALIDATION_ERROR", "unknown op"));
}

}  // namespace pellmorbus
