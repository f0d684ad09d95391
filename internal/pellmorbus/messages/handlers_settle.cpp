/*
 * Extends a claim or ends it by acknowledging or releasing the message. Each operation resolves
 * the caller's authority, reads the message again under the bus lock and settles it in the store
 * in the name of the claim holder. Cloud messages branch off after that read, with the session
 * lock given up first. Ack and release share finishMessage, which also asks for a nudge about the
 * next ready message, since the bot is then free for it.
 */
#include "internal/pellmorbus/messages/handlers.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/stages.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers_answers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::deliveryAnswerJSON;
using detail::inStage;
using detail::okAnswer;
using detail::validationError;

// ---- Renew, ack, release ----

SocketResult<MessageEnvelope> MessageHandlers::renewMessage(const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  auto authority = messageMutationAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  std::string id = RequestParamText(req, "message_id").value_or("");
  std::chrono::nanoseconds ttl = kDefaultClaimLease;
  const auto& p = RequestParams(req);
  // A "lease_ttl_ms" of 1200000 asks for 20 minutes. A fraction is cut off, so 1500.7 becomes 1500
  // ms, and a value that is not a number leaves the default.
  if (auto it = p.find("lease_ttl_ms"); it != p.end() && it->is_number()) ttl = std::chrono::milliseconds(it->get<int64_t>());
  base::Result<MessageEnvelope> renewed;
  {
    auto bus = lockBus(req, req.Op);
    // The read finds the real profile, checks that the message belongs to the caller's bot and
    // tells whether it is cloud-backed, all before anything is changed.
    auto message = readInboxMessageLocked(req, *authority, id, "local.preflight_get_message");
    if (!message) return std::unexpected(message.error());
    if (message->source == kSourceCloud) {
      if (session->owns_lock()) session->unlock();  // a cloud settlement never holds the session lock
      return renewCloudMessageLocked(req, *authority, *message, ttl, bus);
    }
    // Can only be judged once the message's source is known. Presence alone is refused, so even a
    // null op_id fails for a local message.
    if (p.contains("op_id"))
      return std::unexpected(validationError("op_id is only supported for cloud-backed messages"));
    renewed = inStage<MessageEnvelope>(refs_, req, "local.renew_message", [&] {
      // The holder is handed over with the id, so the store can tell the claim's owner from
      // another caller of the same bot.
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
  // Only a release carries a reason; one sent along with an ack is ignored.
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
      // This error is already a SocketError, so it goes back as it is; only plain store errors
      // need classifying.
      if (!settled) return settled;
      syncSpool(req, *settled, how == Finish::Ack ? "ack" : "release");
      logMessageProxied(logger(), how == Finish::Ack ? kClaimOperationAck : kClaimOperationRelease, *settled);
      sessions().NudgeNextReadyForAuthority(*authority);
      return settled;
    }
    if (RequestParams(req).contains("op_id"))
      return std::unexpected(validationError("op_id is only supported for cloud-backed messages"));
    finished = inStage<MessageEnvelope>(
        refs_, req, how == Finish::Ack ? "local.ack_message" : "local.release_message", [&] {
          // Ack moves the message to the acked state. Release puts it back to unclaimed, after
          // which it can be received again, and records the reason.
          return refs_.store->FinishClaimedMessage(base::Background(), message->profile, id, authority->claim_holder,
                                                   how == Finish::Ack ? kStateAcked : kStateUnclaimed, reason,
                                                   base::Now());
        });
  }
  if (!finished) return std::unexpected(classifyMessageStoreError(finished.error()));
  // Released before the spool work and the nudge, so neither runs while this request keeps other
  // session users waiting.
  if (session->owns_lock()) session->unlock();
  syncSpool(req, *finished, how == Finish::Ack ? "ack" : "release");
  logMessageEvent(logger(), LogLevel::kInfo, how == Finish::Ack ? "message.acked" : "message.released", *finished);
  // Placed after the claim has ended in the store: a session still holding an active claim would
  // not be nudged.
  sessions().NudgeNextReadyForAuthority(*authority);
  return *finished;
}

SocketResult<MessageEnvelope> MessageHandlers::ackMessage(const SocketRequest& req) {
  return finishMessage(req, Finish::Ack);
}
SocketResult<MessageEnvelope> MessageHandlers::releaseMessage(const SocketRequest& req) {
  return finishMessage(req, Finish::Release);
}


SocketResponse MessageHandlers::answerRenew(const SocketRequest& req) {
  auto r = renewMessage(req);
  if (!r) return ErrorResponse(req.ID, r.error());
  nlohmann::ordered_json out;
  out["message_id"] = r->id;
  // A message without a lease gets an explicit null, so the key is there in every renew answer.
  // Both branches are wrapped because the conditional operator needs one common type.
  out["lease_expires_at"] = r->delivery.lease_expires_at ? nlohmann::ordered_json(*r->delivery.lease_expires_at)
                                                         : nlohmann::ordered_json(nullptr);
  out["delivery"] = deliveryAnswerJSON(r->delivery);
  return okAnswer(req, out);
}

SocketResponse MessageHandlers::answerFinish(const SocketRequest& req) {
  const std::string& op = req.Op;
  // Every operation other than ack and release ends up in completeActivity; a new finishing
  // operation needs its own branch here.
  auto r = op == "messages.ack" ? ackMessage(req) : op == "messages.release" ? releaseMessage(req) : completeActivity(req);
  if (!r) return ErrorResponse(req.ID, r.error());
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["message_id"] = r->id;
  // Repeats the state that delivery also holds, so a caller can read the outcome from the top
  // level.
  out["state"] = r->delivery.state;
  out["delivery"] = deliveryAnswerJSON(r->delivery);
  return okAnswer(req, out);
}

}  // namespace pellmorbus
