#include "internal/pellmorbus/messages/ready_dispatch.h"

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/messages/authority.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

MessageSessionManager& sessionsOf(const ReadyQueueRefs& refs) {
  static InertSessionManager inert;
  return refs.sessions ? *refs.sessions : inert;
}

MessageNativeCodex& codexOf(const ReadyQueueRefs& refs) {
  static InertNativeCodex inert;
  return refs.codex ? *refs.codex : inert;
}

std::unique_lock<std::mutex> lockFor(const ReadyQueueRefs& refs, std::string_view lock, const SocketRequest& req) {
  if (refs.lock_for_request) return refs.lock_for_request(lock, req);
  return std::unique_lock<std::mutex>(lock == "session" ? *refs.session_lock : *refs.bus_lock);
}

}  // namespace

SocketRequest ReadyQueueDispatchRequest(std::string_view profile, std::string_view message_id) {
  SocketRequest req;
  req.ID = "internal_messages_dispatch_ready_queue";
  req.Op = "messages.dispatch_ready_queue";
  SocketAuth auth;
  auth.Mode = "internal";
  auth.Profile = std::string(profile);
  req.Auth = auth;
  nlohmann::json params = nlohmann::json::object();
  if (!message_id.empty()) params["message_id"] = message_id;
  req.Params = std::make_shared<const nlohmann::json>(std::move(params));
  return req;
}

std::pair<std::string, std::optional<SocketError>> DispatchReadyQueueHead(const base::Context& ctx,
                                                                          const ReadyQueueRefs& refs,
                                                                          std::string_view profile,
                                                                          std::string_view bot_name) {
  if (ctx.Done()) return {"", std::nullopt};
  MessageNativeCodex& codex = codexOf(refs);
  if (codex.ConflictBlocked(profile))
    return {"", MakeSocketError("UPSTREAM_ERROR",
                                "native Codex listener is fail-closed pending durable state reconciliation", true)};
  if (codex.BoundForDelivery(ctx, profile, bot_name)) return codex.DispatchQueueHead(ctx, profile, bot_name);

  // Head selection under the bus lock alone.
  InboxFilter filter;
  filter.profile = std::string(profile);
  filter.bot_name = std::string(bot_name);
  base::Result<std::optional<MessageWaitSummary>> head;
  {
    auto bus = lockFor(refs, "bus", ReadyQueueDispatchRequest(profile, ""));
    head = refs.store->WaitMessageSummary(base::Background(), filter);
  }
  if (!head) return {"", classifyMessageStoreError(head.error())};
  if (!*head) return {"", std::nullopt};
  std::string id = (*head)->message_id;
  if (ctx.Done()) return {id, std::nullopt};

  // Then the session lock for ensure, trust and nudge; the bus lock is taken
  // under it by the session manager when it needs the store.
  auto session = lockFor(refs, "session", ReadyQueueDispatchRequest(profile, id));
  if (ctx.Done()) return {id, std::nullopt};
  MessageSessionManager& sessions = sessionsOf(refs);
  auto ensured = sessions.EnsureManagedSessionLocked(ctx, profile, bot_name, std::nullopt);
  if (!ensured) return {id, ensured.error()};
  if (!ensured->record || ensured->nudged) return {id, std::nullopt};
  if (ctx.Done()) return {id, std::nullopt};
  if (auto err = sessions.VerifySessionRuntimeTrustLocked(*ensured->record)) return {id, err};
  if (ctx.Done()) return {id, std::nullopt};
  return {id, sessions.NudgeReadyQueueHeadIfIdleLocked(ctx, /*replayed=*/false, *ensured->record)};
}

std::vector<MessageDispatchError> DispatchReadyQueueHeads(const base::Context& ctx, const ReadyQueueRefs& refs) {
  std::vector<MessageDispatchError> out;
  if (ctx.Done()) return out;
  std::vector<std::pair<std::string, std::string>> targets;
  {
    std::shared_lock lock(*refs.profile_state_lock);
    for (const auto& [key, bot] : refs.profiles->bots)
      if (bot.managed_session && !bot.handle.empty()) targets.emplace_back(bot.handle, key);
  }
  for (const auto& t : refs.codex_targets) {
    bool seen = false;
    for (const auto& have : targets) seen = seen || have.first == t.first;
    if (!seen) targets.push_back(t);
  }
  for (const auto& [profile, bot] : targets) {
    if (ctx.Done()) break;
    auto [id, err] = DispatchReadyQueueHead(ctx, refs, profile, bot);
    if (err) out.push_back({id, profile, err->Code, err->Message, err->Retryable});
  }
  return out;
}

}  // namespace pellmorbus
