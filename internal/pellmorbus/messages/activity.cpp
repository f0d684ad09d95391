// "activity.complete": the runtime settles a message it chose not to answer
// visibly. The message is acknowledged like "messages.ack"; for a cloud
// message the acknowledgement is journalled as an activity-completion ack
// (handling outcome "no_response") and the service is told that handling
// ended with "no_response". A retry after a partial failure finds the
// journal entry and only publishes again, under the same operation id.
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/messages/cloud_settle.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;

using detail::Deferred;

SocketResult<MessageEnvelope> MessageHandlers::completeActivity(const SocketRequest& req) {
  auto session = lockSessionAuthIfNeeded(req);
  if (!session) return std::unexpected(session.error());
  if (!req.Auth || (req.Auth->Mode != "session" && req.Auth->Mode != "owner"))
    return std::unexpected(
        MakeSocketError("FORBIDDEN", "activity complete requires a managed session or runtime profile"));
  auto authority = messageMutationAuthority(req);
  if (!authority) return std::unexpected(authority.error());
  const std::string id = RequestParamText(req, "message_id").value_or("");

  auto bus = lockBus(req, req.Op);
  auto fail = [&](SocketError err) -> SocketResult<MessageEnvelope> {
    if (bus.owns_lock()) bus.unlock();
    return std::unexpected(std::move(err));
  };
  auto read = readInboxMessageLocked(req, *authority, id, "local.preflight_get_message");
  if (!read) return fail(read.error());
  const MessageEnvelope message = *read;
  const Time now = base::Now();
  auto settled = [&](const MessageEnvelope& acked) -> SocketResult<MessageEnvelope> {
    if (acked.source == kSourceCloud) {
      // A settled claim ends what the profile's declined releases suppressed,
      // as after any acknowledgement.
      if (ingest()) ingest()->ClearNotificationWakeSuppression(acked.profile);
      if (cloud_settled_) cloud_settled_(acked.profile);
    }
    syncSpool(req, acked, "ack");
    sessions().NudgeNextReadyForAuthority(*authority);
    return acked;
  };

  if (message.source != kSourceCloud) {
    if (RequestParams(req).contains("op_id"))
      return fail(MakeSocketError("VALIDATION_ERROR", "op_id is only supported for cloud-backed messages"));
    auto acked = inStage<MessageEnvelope>(refs_, req, "local.activity_ack_message", [&] {
      return refs_.store->FinishClaimedMessage(base::Background(), message.profile, id, authority->claim_holder,
                                               kStateAcked, "", now);
    });
    bus.unlock();
    if (!acked) return std::unexpected(classifyMessageStoreError(acked.error()));
    if (session->owns_lock()) session->unlock();
    log("info", "message.acked", messageLogData(*acked));
    return settled(*acked);
  }

  // ---- Cloud message: choose the operation id ----
  Deferred end_settlement(codex().BeginTerminalSettlement(message.profile, message.id));
  if (!cloudConfigured()) return fail(UpstreamSocketError("could not read notification metadata"));
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs_, req, "activity.complete.metadata_read", [&] {
    return ReadPrivateCloudMessageMetadata(*refs_.cloud_metadata, message.profile, message.id);
  });
  if (!metadata) return fail(UpstreamSocketError("could not read notification metadata"));
  const CloudNotificationActivityCompleteKey key{message.profile, message.id, metadata->ClaimID,
                                                 metadata->NotificationID, authority->claim_holder};
  const bool acked = message.delivery.state == kStateAcked;
  const bool own = message.delivery.claim_holder == authority->claim_holder;
  const auto inspect_failed = UpstreamSocketError("could not inspect activity completion recovery");
  const auto no_intent = ConflictSocketError("acknowledged message has no matching activity completion intent");
  auto& journal = *refs_.claim_journal;
  // Marks a matching pending entry done (its local ack is already stored).
  auto completePending = [&](const CloudNotificationClaimOperation& entry) {
    return journal.CompleteCloudNotificationClaimOperation(now, entry);
  };

  std::string op_id;
  const auto given = RequestParamText(req, "op_id");
  if (given && !given->empty()) {
    op_id = *given;
    if (acked && own) {
      auto done = journal.ReadDoneCloudNotificationClaimOperation(op_id);
      if (!done) return fail(inspect_failed);
      if (!*done) {
        auto pending = journal.ReadPendingCloudNotificationClaimOperationWithRetry(op_id);
        if (!pending) return fail(inspect_failed);
        if (*pending && MatchesCloudNotificationActivityComplete(**pending, key)) {
          if (completePending(**pending)) return fail(inspect_failed);
          *done = *pending;
        }
      }
      if (!*done || !MatchesCloudNotificationActivityComplete(**done, key)) return fail(no_intent);
    }
  } else if (!acked) {
    auto pending = journal.FindPendingCloudNotificationActivityComplete(key);
    if (!pending) return fail(inspect_failed);
    if (*pending) {
      op_id = (*pending)->OpID;
    } else {
      auto made = GenerateLocalID("op", 0);
      if (!made) return fail(UpstreamSocketError("could not allocate notification ack operation"));
      op_id = *made;
    }
  } else if (own) {
    auto done = journal.FindDoneCloudNotificationActivityComplete(key);
    if (!done) return fail(inspect_failed);
    if (!*done) {
      auto pending = journal.FindPendingCloudNotificationActivityComplete(key);
      if (!pending) return fail(inspect_failed);
      if (*pending) {
        if (completePending(**pending)) return fail(inspect_failed);
        *done = *pending;
      }
    }
    if (!*done) return fail(no_intent);
    op_id = (*done)->OpID;
  } else {
    auto pending = journal.FindPendingCloudNotificationActivityComplete(key);
    if (!pending) return fail(inspect_failed);
    if (!*pending) return fail(no_intent);
    op_id = (*pending)->OpID;
  }
  SocketRequest ack_req = detail::withParamText(req, "op_id", op_id);
  ack_req = detail::withParamText(ack_req, "activity_outcome", kHandlingOutcomeNoResponse);

  auto publish = [&](const MessageEnvelope& m) -> std::optional<SocketError> {
    const std::string credential = cloudMutationCredentialProfile(*authority, m);
    // A background context that carries the request, so the publication is
    // traced as its stage and a caller that goes away does not cut it short.
    auto published = publishCloudMessageHandlingActivityResultForProfiles(
        contextWithDiagnosticSocketRequest(base::Background(), req), credential, m.profile, m.id,
        kHandlingActionComplete, kHandlingOutcomeNoResponse, detail::activityCompletionReportOpID(op_id));
    if (!published) {
      nlohmann::json data = messageLogData(m);
      data["op_id"] = op_id;
      data["error"] = published.error().Message();
      log("warn", "activity.complete.publish_failed", data);
      return UpstreamSocketError("could not publish handling completion");
    }
    return std::nullopt;
  };

  // Already acknowledged by the caller: only the publication is left.
  if (acked && own) {
    bus.unlock();
    if (session->owns_lock()) session->unlock();
    if (auto err = publish(message)) return std::unexpected(*err);
    if (auto err = codex().SettleTerminalMessage(kClaimOperationAck, message)) return std::unexpected(*err);
    return settled(message);
  }

  // Acknowledge, then publish.
  auto pending = pendingCloudMessageMutationLocked(ack_req, message.profile, message.id, kClaimOperationAck, {});
  if (!pending) return fail(pending.error());
  MessageEnvelope current = message;
  if (!pending->pending) {
    auto rejection = rejectStaleCloudFerlinsTaskMutationWithoutHoldingLocks(
        ack_req, *authority, message, now,
        [&] {
          bus.unlock();
          if (session->owns_lock()) session->unlock();
        },
        [&] { bus.lock(); });
    if (rejection.rejected) return fail(*rejection.error);
    current = rejection.message;
  }
  if (validateCloudMessageMutation(authority->claim_holder, now, pending->pending, current))
    return fail(classifyMessageStoreError(ErrMessageConflict));
  bus.unlock();
  bus.lock();
  auto again = readInboxMessageLocked(req, *authority, id, "local.preflight_get_message");
  if (!again) return fail(again.error());
  if (session->owns_lock()) session->unlock();
  auto finished = finishCloudMessageLocked(cloudSettlementRefs(), ack_req, *authority, *again, kClaimOperationAck,
                                           pending->pending, bus);
  if (!finished) return std::unexpected(finished.error());
  if (auto err = publish(*finished)) return std::unexpected(*err);
  if (auto err = codex().SettleTerminalMessage(kClaimOperationAck, *finished)) return std::unexpected(*err);
  return settled(*finished);
}

}  // namespace pellmorbus
