#include "internal/pellmorbus/messages/handlers.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers_answers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::forbiddenError;
using detail::inSocketStage;
using detail::inStage;
using detail::isBotNameSelector;
using detail::validationError;

namespace detail {

SocketError forbiddenError(std::string msg) { return MakeSocketError("FORBIDDEN", std::move(msg)); }
SocketError validationError(std::string msg) { return MakeSocketError("VALIDATION_ERROR", std::move(msg)); }

bool isBotNameSelector(std::string_view name) {
  return name.size() >= 3 && name.size() <= 63 && BusPatterns().botNamePattern.FullMatch(name);
}

nlohmann::ordered_json envelopeAnswerJSON(const MessageEnvelope& m) {
  nlohmann::ordered_json j;
  to_json(j, m);
  return j;
}

nlohmann::ordered_json deliveryAnswerJSON(const MessageDelivery& d) {
  nlohmann::ordered_json j;
  to_json(j, d);
  return j;
}

SocketResponse okAnswer(const SocketRequest& req, const nlohmann::ordered_json& result, bool record) {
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

int64_t requestListLimit(const SocketRequest& req) {
  const auto& p = RequestParams(req);
  auto it = p.find("limit");
  if (it == p.end()) return kDefaultListLimit;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

}  // namespace detail

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kSlowLockWait = std::chrono::milliseconds(250);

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
  if (!record) return std::unexpected(forbiddenError("invalid session capability"));
  auto synced = inSocketStage<MessageSessionRecord>(refs_, req, "session.sync_liveness", [&] {
    return sessions().SyncSessionLivenessLocked(true, *record);
  });
  if (!synced) return std::unexpected(synced.error());
  if (synced->state != "alive") return std::unexpected(forbiddenError("invalid session capability"));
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
  if (!record) return std::unexpected(forbiddenError("invalid session capability"));
  auto bot = RequestParamText(req, "bot");
  auto profile = RequestParamText(req, "profile");
  if ((bot && *bot != record->bot_name) || (profile && *profile != record->profile))
    return std::unexpected(forbiddenError("session profile mismatch"));
  return sessionAuthority(*record);
}

SocketResult<messageAuthority> MessageHandlers::resolveSenderAuthority(const SocketRequest& req) {
  auto from_bot = RequestParamText(req, "from_bot");
  if (detail::isSessionRequest(req)) {
    auto record = sessions().VerifySessionCapability(*req.Auth);
    if (!record) return std::unexpected(forbiddenError("invalid session capability"));
    if (from_bot && *from_bot != record->bot_name)
      return std::unexpected(forbiddenError("sender bot does not match session"));
    return sessionAuthority(*record);
  }
  if (!from_bot) return ownerSelectedAuthority(req);
  auto entry = botByName(*from_bot);
  if (!entry) return std::unexpected(entry.error());
  if (req.Auth && req.Auth->Profile && *req.Auth->Profile != entry->handle)
    return std::unexpected(forbiddenError("owner profile does not match sender"));
  return ownerAuthority(*entry);
}

SocketResult<messageAuthority> MessageHandlers::ownerSelectedAuthority(const SocketRequest& req) {
  if (!req.Auth || req.Auth->Mode != "owner") return std::unexpected(forbiddenError("owner auth required"));
  std::optional<MessageBot> entry;
  std::string handle;
  if (auto bot = RequestParamText(req, "bot")) {
    auto found = botByName(*bot);
    if (!found) return std::unexpected(found.error());
    entry = *found;
    handle = found->handle;
  }
  if (auto profile = RequestParamText(req, "profile")) {
    if (entry && entry->handle != *profile) return std::unexpected(validationError("bot and profile do not match"));
    handle = *profile;
  }
  if (handle.empty() && req.Auth->Profile) handle = *req.Auth->Profile;
  if (handle.empty()) return std::unexpected(validationError("message operation requires a profile or bot"));
  if (req.Auth->Profile && *req.Auth->Profile != handle)
    return std::unexpected(forbiddenError("owner profile does not match operation profile"));
  if (!entry) {
    auto found = botByProfile(handle);
    if (!found) return std::unexpected(found.error());
    entry = *found;
  }
  return ownerAuthority(*entry);
}

std::optional<SocketError> MessageHandlers::requireMessageBotScope(const SocketRequest& req,
                                                                   const messageAuthority& a,
                                                                   const MessageEnvelope& m) {
  bool session = detail::isSessionRequest(req);
  if (!session && !RequestParamText(req, "bot")) return std::nullopt;
  bool ok = StableBotIdentityOrLegacyLabelMatch(m.bot_name == a.bot_name, m.bot_id, m.bot_agent_id, a.bot_id,
                                                a.bot_agent_id);
  if (ok) return std::nullopt;
  return forbiddenError(session ? "message bot does not match session" : "message bot does not match selected bot");
}

SocketResult<std::vector<LocalMessageRecipient>> MessageHandlers::resolveRecipients(const std::vector<std::string>& to) {
  std::vector<LocalMessageRecipient> out;
  for (std::string_view name : to) {
    if (name.starts_with('@')) name.remove_prefix(1);
    auto entry = isBotNameSelector(name) ? botByName(name) : botByProfile(name);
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
    out.name = isBotNameSelector(last) ? std::string(last) : "agent";
    return out;
  }
  return std::unexpected(MakeSocketError("NOT_FOUND", "bot profile is not loaded"));
}

std::optional<SocketError> MessageHandlers::requireExpectedCredentialFingerprint(const SocketRequest& req) {
  auto expected = RequestParamText(req, "expected_credential_fingerprint");
  if (!expected || expected->empty()) return std::nullopt;
  auto profile = RequestParamText(req, "profile");
  if (!profile || !BusPatterns().profileHandlePattern.FullMatch(*profile))
    return validationError("expected credential fingerprint requires an exact profile");
  std::shared_lock<std::shared_mutex> lock(*refs_.profile_state_lock);
  auto it = refs_.profiles->fingerprints.find(*profile);
  if (it == refs_.profiles->fingerprints.end())
    return MakeSocketError("NOT_FOUND", "notification profile is not loaded");
  if (!base::ConstantTimeEqual(it->second, *expected))
    return forbiddenError("notification profile credential changed; restart the client after repairing setup");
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

// ---- Operation table ----

bool MessageHandlers::Handles(std::string_view op) {
  return op == "messages.send" || op == "messages.wait" || op == "messages.receive" || op == "messages.renew" ||
         op == "messages.ack" || op == "messages.release" || op == "messages.list" || op == "messages.sent" ||
         op == "activity.complete";
}

SocketResponse MessageHandlers::Handle(const base::Context& ctx, const SocketRequest& req) {
  const std::string& op = req.Op;
  if (op == "messages.send") return answerSend(ctx, req);
  if (op == "messages.wait") return answerWait(ctx, req);
  if (op == "messages.list" || op == "messages.sent") return answerListing(req);
  // The mutations run under the expected-credential-fingerprint read lock.
  auto fingerprint = lockExpectedCredentialFingerprint(req);
  if (!fingerprint) return ErrorResponse(req.ID, fingerprint.error());
  if (op == "messages.receive") return answerReceive(req);
  if (op == "messages.renew") return answerRenew(req);
  if (op == "messages.ack" || op == "messages.release" || op == "activity.complete") return answerFinish(req);
  return ErrorResponse(req.ID, MakeSocketError("VALIDATION_ERROR", "unknown op"));
}

}  // namespace pellmorbus
