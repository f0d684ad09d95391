/*
 * Hands a message to a caller by claiming it, and shapes the receive and wait answers.
 * receiveMessage checks the session, resolves the caller's authority and reads the message under
 * the bus lock; its source then decides between the cloud path and a claim in the local store. The
 * spool and the log follow a local claim once the bus lock is released. answerReceive wakes the
 * poller and adds replay details, while answerWait turns the outcome of waitOperation into JSON.
 */
#include "internal/pellmorbus/messages/handlers.h"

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
using detail::envelopeAnswerJSON;
using detail::inStage;
using detail::okAnswer;

// ---- Receive ----

SocketResult<MessageEnvelope> MessageHandlers::readOwnedLocalMessageLocked(const SocketRequest& req,
                                                                          const messageAuthority& authority,
                                                                          const std::string& id) {
  // Looks only under the authority's own profile, unlike readInboxMessageLocked, which can also
  // find a message stored under another profile of the same identity.
  auto message = refs_.store->GetMessage(base::Background(), authority.profile, id);
  if (!message) return std::unexpected(classifyMessageStoreError(message.error()));
  if (auto err = requireMessageBotScope(req, authority, *message)) return std::unexpected(*err);
  // A cloud message is refused here with a retryable error instead of being returned.
  if (message->source == kSourceCloud)
    return std::unexpected(MakeSocketError("UPSTREAM_ERROR", "could not read notification metadata", true));
  return *message;
}

// The callers in these operations hold the bus lock across this read and the settlement that
// follows. The message found may lie under a profile other than the authority's, so later store
// calls must use message->profile. The scope check needs the stored message and therefore comes
// after the read; stage only names the traced step.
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
    // A failed verification is not answered here: control goes on to messageMutationAuthority,
    // which decides about the caller. This step only stops a verified session that is due for its
    // daily reset from taking new work.
    auto record = sessions().VerifySessionCapability(*req.Auth);
    if (record && record->daily_reset_requested)
      return std::unexpected(MakeSocketError("CONFLICT", "session is resetting"));
  }
  auto authority = messageMutationAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  std::string id = RequestParamText(req, "message_id").value_or("");
  base::Result<MessageEnvelope> claimed;
  {
    // One hold of the bus lock covers both the read and the claim, so the source and profile read
    // here still describe the message when it is claimed.
    auto bus = lockBus(req, req.Op);
    auto message = readInboxMessageLocked(req, *authority, id, "local.receive_get_message");
    if (!message) return std::unexpected(message.error());
    if (message->source == kSourceCloud) return receiveCloudMessage(req, *authority, *message, *session, bus);
    ClaimRequest claim;
    claim.profile = message->profile;
    claim.message_id = id;
    claim.claim_holder = authority->claim_holder;
    // The session fields stay empty for a caller without a session, whose claim rests on
    // claim_holder alone.
    claim.session_id = authority->session_id.value_or("");
    claim.session_scope_type = authority->scope_type.value_or("");
    claim.session_scope_id = authority->scope_id.value_or("");
    claim.session_generation = authority->session_generation.value_or("");
    claim.now = base::Now();
    claimed = inStage<MessageEnvelope>(refs_, req, "local.receive_claim_message",
                                       [&] { return refs_.store->ClaimMessage(base::Background(), claim); });
  }
  if (!claimed) return std::unexpected(classifyMessageStoreError(claimed.error()));
  // Runs after the claim is stored and the bus lock released, so spool file work does not hold up
  // other store users.
  syncSpool(req, *claimed, "receive");
  logMessageReceived(logger(), *claimed);
  return *claimed;
}


namespace {

// Two shapes leave here. A skipped replay carries the id, the delivery and the outcome but no
// message body; otherwise the whole envelope is given, with replay_protection only when there is
// some.
nlohmann::ordered_json receiveAnswerJSON(const MessageReceiveAnswer& a) {
  nlohmann::ordered_json out;
  if (a.replay_skipped) {
    out["message_id"] = a.message.id;
    out["delivery"] = deliveryAnswerJSON(a.message.delivery);
    out["replay_skipped"] = true;
    out["skip_outcome"] = a.skip_outcome;
    out["settled_locally"] = true;
    return out;
  }
  out["message"] = envelopeAnswerJSON(a.message);
  if (a.replay_protection) {
    const auto& rp = *a.replay_protection;
    out["replay_protection"] = {
        {"key", rp.key}, {"target_type", rp.target_type}, {"target_id", rp.target_id}, {"intent", rp.intent}};
  }
  return out;
}

// The kind decides which of summary and received is dereferenced, so whoever builds the answer
// must fill the one that matches. Timeout and ClaimLost carry a single flag.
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

SocketResponse MessageHandlers::answerReceive(const SocketRequest& req) {
  auto claimed = receiveMessage(req);
  if (!claimed) return ErrorResponse(req.ID, claimed.error());
  // Comes before answerForReceived, so the poller is woken for a claimed message even when
  // building the answer fails.
  codex().WakePoller(claimed->profile, claimed->bot_name);
  auto answer = answerForReceived(req, *claimed);
  if (!answer) return ErrorResponse(req.ID, answer.error());
  return okAnswer(req, receiveAnswerJSON(*answer));
}

SocketResponse MessageHandlers::answerWait(const base::Context& ctx, const SocketRequest& req) {
  auto r = waitOperation(ctx, req);
  if (!r) return ErrorResponse(req.ID, r.error());
  // Only a summary is written as a typed record in its declared field order; the other kinds get
  // their keys sorted.
  return okAnswer(req, waitAnswerJSON(*r), r->kind == MessageWaitAnswer::Kind::Summary);
}

}  // namespace pellmorbus
