/*
 * Stores messages for their recipients and then announces each one to whatever serves the
 * recipient's bot. sendMessages checks the request, inserts under the bus lock, gives up the
 * session lock, and only then writes the spool and dispatches, since a dispatch may take the
 * session lock itself. What fails after the insert is reported in dispatch_errors beside the
 * stored messages and does not fail the send. A dispatch goes to a bound Codex listener if there
 * is one, else to the managed session, which is nudged only when it holds no active claim.
 */
#include "internal/pellmorbus/messages/handlers.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/daemon/stages.h"
#include "internal/base/base_seams.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers_answers.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::envelopeAnswerJSON;
using detail::inStage;
using detail::okAnswer;
using detail::validationError;

// ---- Dispatch ----

std::optional<SocketError> MessageHandlers::dispatchLocalBusMessage(const base::Context& ctx, bool replayed,
                                                                    const MessageEnvelope& message) {
  // Checked before any delivery path is tried. The error is retryable and concerns the
  // announcement only; the message itself is already stored.
  if (codex().ConflictBlocked(message.profile))
    return MakeSocketError("UPSTREAM_ERROR",
                           "native Codex listener is fail-closed pending durable state reconciliation", true);
  // A bound listener takes the delivery over completely: its error, if any, is the result, and no
  // session is launched or nudged.
  if (codex().BoundForDelivery(ctx, message.profile, message.bot_name))
    return codex().DispatchQueueHead(ctx, message.profile, message.bot_name).second;
  // A transient runtime of the profile is told as a managed session is
  // nudged below: its poller may be waiting for a cloud wake only.
  sessions().WakeTransientRuntimes(message.profile);
  // Traced under the request the context carries when it is a diagnostic
  // operation's (a send's), else under the dispatch's internal request;
  // either names the message.
  const SocketRequest* carried = socketRequestFromContext(ctx);
  const SocketRequest internal = carried && isDiagnosticSocketOp(carried->Op)
                                     ? detail::withParamText(*carried, "message_id", message.id)
                                     : ReadyQueueDispatchRequest(message.profile, message.id);
  // A launch holds the identity read lock; it comes before the session lock.
  ProfileIdentityReadLock identity(refs_.profile_identity_lock);
  // Either way the lock is held until the function returns, which the *Locked session calls below
  // rely on. A caller that already holds the session lock must release it first, because
  // std::mutex cannot be locked twice by one thread.
  std::unique_lock<std::mutex> session = refs_.lock_for_request
                                             ? refs_.lock_for_request("session", internal, internal.Op)
                                             : std::unique_lock<std::mutex>(*refs_.session_lock);
  auto ensured = sessions().EnsureManagedSessionLocked(ctx, message.profile, message.bot_name, message.id);
  if (!ensured) return ensured.error();
  // No record means there is no session to tell, which counts as a finished dispatch and not as an
  // error.
  if (!ensured->record) return std::nullopt;
  // Must pass before the claim query and the nudge, so that a session whose runtime fails the
  // check is never nudged from here.
  if (auto err = sessions().VerifySessionRuntimeTrustLocked(*ensured->record)) return err;
  // The session was already told while it was being ensured; going on would nudge it twice for one
  // message.
  if (ensured->nudged) return std::nullopt;
  const auto& r = *ensured->record;
  bool active = false;
  {
    // The bus lock is taken inside the session lock and kept for this one query. Code that needs
    // both must keep that order, or two threads can wait for each other.
    auto bus = lockBus(internal, internal.Op);
    auto has = inStage<bool>(refs_, internal, "nudge.has_active_claim", [&] {
      return refs_.store->HasActiveSessionClaimForBot(base::Background(), sessionClaimHolder(r.session_id, r.generation),
                                                      r.bot_name, r.bot_id, r.bot_agent_id, Time{});
    });
    if (!has) return classifyMessageStoreError(has.error());
    active = *has;
  }
  // A session busy with a claim is left alone and the message waits in the store. finishMessage
  // asks for the next nudge once a claim is acknowledged or released.
  if (active) return std::nullopt;
  return sessions().NudgeReadyQueueHeadIfIdleLocked(ctx, replayed, r);
}

std::vector<MessageDispatchError> MessageHandlers::dispatchLocalBusMessages(const base::Context& ctx,
                                                                            const std::vector<MessageEnvelope>& messages,
                                                                            bool replayed) {
  std::vector<MessageDispatchError> errors;
  for (const auto& m : messages) {
    // One failed announcement does not stop the rest: with three messages and a failure on the
    // second, the third is still dispatched and one error is returned.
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
  // Entries that are not strings are dropped, so ["beta", 7] becomes ["beta"]. A missing or
  // non-array "to" gives an empty list, which resolveRecipients has to judge.
  if (auto it = p.find("to"); it != p.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) to.push_back(v.get<std::string>());
  // Recipients are resolved together before anything is stored, so one unknown name stops the
  // whole send and the known recipients get nothing either.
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
  // Refs that are not an object are ignored, but an object that cannot be read as refs refuses the
  // send.
  if (auto it = p.find("refs"); it != p.end() && it->is_object()) {
    auto refs = RefsFromJSON(*it);
    if (!refs) return std::unexpected(validationError("invalid refs"));
    input.refs = *refs;
  }
  if (auto thread = RequestParamText(req, "thread_id"); thread && !thread->empty()) input.thread_id = *thread;
  // A caller's key makes a retry recognisable: the same key and body give back the same message
  // ids, a different body under it is a conflict. An empty key counts as none and gets a fresh id,
  // so repeating such a send stores a second message.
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
  // Must come before the dispatch below, which may lock the session again on this same thread. Not
  // every caller needed the lock, hence the ownership test.
  if (session->owns_lock()) session->unlock();
  // The messages are already stored, so a spool failure joins dispatch_errors instead of becoming
  // the answer. Spool errors stand before the dispatch errors in that list.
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


SocketResponse MessageHandlers::answerSend(const base::Context& ctx, const SocketRequest& req) {
  auto r = sendMessages(ctx, req);
  if (!r) return ErrorResponse(req.ID, r.error());
  nlohmann::ordered_json out;
  out["outbox_id"] = r->outbox_id;
  auto messages = nlohmann::ordered_json::array();
  for (const auto& m : r->messages) messages.push_back(envelopeAnswerJSON(m));
  out["messages"] = std::move(messages);
  // The key appears only when something failed, so its absence tells the sender that every
  // announcement went through without an error.
  if (!r->dispatch_errors.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : r->dispatch_errors)
      arr.push_back({{"message_id", e.message_id}, {"profile", e.profile}, {"code", e.code},
                     {"message", e.message}, {"retryable", e.retryable}});
    out["dispatch_errors"] = arr;
  }
  return okAnswer(req, out);
}

}  // namespace pellmorbus
