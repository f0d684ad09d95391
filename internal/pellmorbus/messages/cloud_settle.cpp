/*
 * Settles claims on messages whose source is the notification service, keeping three records in
 * step: the service's claim, the operation journal and the local message store. A settlement is
 * checked against the message, journalled with an op id, sent to the service with the bus lock
 * released, then applied to the message and marked done in the journal under the lock again. Since
 * the lock is given up midway, what was read before the call is read again after it. Repeated
 * requests and half-finished operations are recognised by comparing journal entry, metadata and
 * message state, so that the service isn't called a second time for them.
 */
#include "internal/pellmorbus/messages/cloud_settle.h"

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;

// Asked just before the store write in finishCloudMessageLocked, with the stage name. The default
// returns an empty error, which lets the write go on; a non-empty error is returned in place of
// the store's result and the message stays unchanged.
base::Seam<base::Error(std::string_view stage)> CloudSettlementStoreChange([](std::string_view) {
  return base::Error();
});

namespace {

// A message without an expiry counts as having no live lease. The comparison is strict: a lease
// that expires at exactly now is already over.
bool leaseLive(const MessageEnvelope& m, Time now) {
  if (!m.delivery.lease_expires_at) return false;
  return *m.delivery.lease_expires_at > BusTime(now);
}

}  // namespace

// Uncertainty is tested before the HTTP status, so an error that is both is reported as uncertain
// and the caller isn't told that the service refused.
SocketError classifyCloudMutationError(const base::Error& err) {
  if (IsUncertainNotificationMutation(err)) return UpstreamSocketError("notification operation result is uncertain");
  if (const auto* http = AsNotificationHTTPError(err)) {
    // Keeps the service's own code beside the local one, so a caller can tell apart refusals that
    // share a local code, such as 401 and 403.
    auto refused = [&](const char* code, const char* message) {
      SocketError e = MakeSocketError(code, message);
      e.upstreamCode = http->Code;
      return e;
    };
    switch (http->Status) {
      case 400: return refused("VALIDATION_ERROR", "notification operation was rejected");
      case 401:
      case 403: return refused("FORBIDDEN", "notification profile was rejected");
      case 404: return refused("NOT_FOUND", "notification claim was not found");
      case 409: return refused("CONFLICT", "notification claim conflict");
      // Other statuses, for example 500, leave the switch and get the general upstream answer
      // below, without the service's code.
      default: break;
    }
  }
  return UpstreamSocketError("notification operation failed", false);
}

// Returns nothing when the new operation may go on. Example: with an ack pending on a claim, a
// release for the same claim is a conflict, while a repeat of the identical ack passes and can
// pick up the pending entry.
std::optional<SocketError> rejectConflictingTerminalCloudMutation(
    const std::vector<CloudNotificationClaimOperation>& pending, const CloudNotificationClaimOperationStart& start) {
  // Terminal means the operation ends the claim: an ack, or a release for a reason other than a
  // declined duplicate. Renewals and duplicate-declined releases neither block nor are blocked
  // here.
  auto terminal = [](std::string_view op, std::string_view reason) {
    return op == kClaimOperationAck || (op == kClaimOperationRelease && reason != kReleaseReasonDuplicateDeclined);
  };
  if (!terminal(start.Operation, start.ReleaseReason)) return std::nullopt;
  // The metadata reference follows from profile and message id, so it is computed here to compare
  // with the one stored in each pending entry.
  const std::string ref = privateCloudMessageRef(start.Profile, start.LocalMessageID);
  for (const auto& e : pending) {
    if (e.ClaimID != start.ClaimID || e.NotificationID != start.NotificationID) continue;  // another claim
    if (!terminal(e.Operation, e.ReleaseReason)) continue;
    // An activity completion's ack ("no_response") and a plain ack are two
    // answers: the journal's lookup of a pending ack tells them apart, so a
    // plain ack let through here would be journalled under an op id of its
    // own and the claim acknowledged twice.
    const bool same = e.Operation == start.Operation && e.Profile == start.Profile &&
                      e.LocalMessageID == start.LocalMessageID && e.MetadataRef == ref &&
                      e.ClaimHolder == start.ClaimHolder && e.LeaseTTLMs == 0 && e.ReleaseReason == start.ReleaseReason &&
                      e.HandlingOutcome == start.HandlingOutcome && (start.OpID.empty() || e.OpID == start.OpID);
    // An empty op id in the request matches a pending entry with any id. With pending id "a", a
    // request without an id passes and one with id "b" is refused.
    if (!same) return ConflictSocketError("terminal notification operation already in progress");
  }
  return std::nullopt;
}

// Decides, after the lock was given up, whether the local half is still to be done. A result with
// pending set means this request must complete it; without pending, the operation is already done
// elsewhere and the caller has to check the message itself. Errors mean the entry, metadata or
// journal no longer bear out the operation.
SocketResult<LocalCompletionCheck> recheckCloudOperationForLocalCompletion(
    const CloudSettlementRefs& refs, const SocketRequest& req, const CloudNotificationClaimOperation& entry, Time now,
    std::string_view stage_prefix, const CloudNotificationClaimOperation* record_on) {
  // Failures go against record_on when the caller gives one, otherwise against the entry being
  // checked. The result of recording is dropped, so the original error is what the caller sees.
  auto record = [&](const base::Error& err) {
    (void)refs.journal->RecordCloudNotificationClaimOperationFailure(err, now, record_on ? *record_on : entry);
  };
  // Builds stage names from the caller's prefix: prefix "x" and name "metadata_read" give
  // "x.metadata_read".
  auto stage = [&](std::string_view name) { return std::string(stage_prefix) + "." + std::string(name); };
  auto pending = inStage<std::optional<CloudNotificationClaimOperation>>(
      refs, req, stage("pending_operation_read"),
      [&] { return refs.journal->ReadPendingCloudNotificationClaimOperationWithRetry(entry.OpID); });
  // Two levels are tested: the outer result says whether the read worked, the inner optional
  // (tested next) whether a pending entry exists.
  if (!pending) {
    record(pending.error());
    return std::unexpected(UpstreamSocketError("could not inspect notification operation"));
  }
  LocalCompletionCheck out;
  if (*pending) {
    // The op id alone isn't proof of identity. An entry with the same id but other contents
    // belongs to a different request, and completing it would settle the wrong operation.
    if (!sameCloudNotificationClaimOperation(**pending, entry)) {
      record(base::Error::New("notification operation changed before local completion"));
      return std::unexpected(detail::notificationOperationIDConflict());
    }
    auto metadata = inStage<PrivateCloudMessageMetadata>(refs, req, stage("metadata_read"), [&] {
      return ReadPrivateCloudMessageMetadata(*refs.metadata, entry.Profile, entry.LocalMessageID);
    });
    if (!metadata) {
      record(metadata.error());
      return std::unexpected(UpstreamSocketError("could not read notification metadata"));
    }
    // The message may have been tied to a new claim during the remote call. Completing then would
    // apply the old claim's answer to the new one.
    if (metadata->ClaimID != entry.ClaimID || metadata->NotificationID != entry.NotificationID) {
      record(base::Error::New("notification metadata changed before local completion"));
      return std::unexpected(detail::notificationOperationIDConflict());
    }
    out.pending = true;
    out.metadata = std::move(*metadata);
    return out;
  }
  // Another request or the repair finished the same operation meanwhile.
  auto done = inStage<std::optional<CloudNotificationClaimOperation>>(
      refs, req, stage("done_operation_read"),
      [&] { return refs.journal->ReadDoneCloudNotificationClaimOperation(entry.OpID); });
  if (!done) return std::unexpected(UpstreamSocketError("could not inspect notification operation"));
  // Neither pending nor done in matching form: nothing tells how the operation ended, so the
  // answer is uncertain rather than a plain failure.
  if (!*done || !sameCloudNotificationClaimOperation(**done, entry)) {
    record(base::Error::New("notification operation disappeared before local completion"));
    return std::unexpected(UpstreamSocketError("notification operation result is uncertain"));
  }
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs, req, stage("replay_metadata_read"), [&] {
    return ReadPrivateCloudMessageMetadata(*refs.metadata, entry.Profile, entry.LocalMessageID);
  });
  if (!metadata) return std::unexpected(UpstreamSocketError("could not read notification metadata"));
  // The claim ids in this metadata aren't compared here; finishCloudMessageLocked does that before
  // it accepts the result.
  out.metadata = std::move(*metadata);
  return out;
}

// Returns an empty error when the holder may change the message. allow_expired_lease waives the
// lease test alone; source, claimed state and holder must match in either case.
base::Error validateCloudMessageMutation(std::string_view holder, Time now, bool allow_expired_lease,
                                         const MessageEnvelope& message) {
  const bool claimed = message.source == kSourceCloud && message.delivery.state == kStateClaimed &&
                       message.delivery.claim_holder.value_or("") == holder;
  if (!claimed || (!allow_expired_lease && !leaseLive(message, now))) return ErrMessageConflict;
  return {};
}

// Turns a request into a journal entry before anything is sent to the service. The bus lock must
// be held, so that the look at pending operations and the new entry form one step. A result with
// done set means that the journal already has this operation as finished.
SocketResult<PreparedCloudMessageMutation> prepareCloudMessageMutationLocked(
    const CloudSettlementRefs& refs, const SocketRequest& req, const std::optional<AgentProfile>& credential,
    std::string_view profile, std::string_view message_id, std::string_view holder, std::string_view op,
    std::chrono::nanoseconds ttl) {
  if (!refs.client || !refs.journal || !refs.metadata)
    return std::unexpected(UpstreamSocketError("notification client is not configured"));
  // Tested before the journal is touched, so a request without a loaded profile leaves no pending
  // entry behind.
  if (!credential) return std::unexpected(UpstreamSocketError("notification profile is not loaded"));
  const Time now = refs.now ? refs.now() : base::Now();
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs, req, "cloud.prepare_metadata_read", [&] {
    return ReadPrivateCloudMessageMetadata(*refs.metadata, profile, message_id);
  });
  if (!metadata) return std::unexpected(UpstreamSocketError("could not read notification metadata"));

  const nlohmann::json& params = RequestParams(req);
  CloudNotificationClaimOperationStart start;
  start.Operation = std::string(op);
  start.Profile = std::string(profile);
  start.LocalMessageID = std::string(message_id);
  start.ClaimID = metadata->ClaimID;
  start.NotificationID = metadata->NotificationID;
  start.ClaimHolder = std::string(holder);
  // A settlement passes a zero length here, which agrees with the LeaseTTLMs == 0 test on pending
  // terminal operations.
  start.LeaseTTL = std::chrono::duration_cast<base::Duration>(ttl);
  start.Now = now;
  // May be empty. Later steps therefore take the op id from the entry the journal returns, not
  // from the request.
  start.OpID = ParamText(params, "op_id");
  // The reason is taken from releases only; a reason sent along with an ack is ignored instead of
  // making the ack differ from its own repeat.
  if (op == kClaimOperationRelease) start.ReleaseReason = ParamText(params, "reason");
  // Just this one outcome is carried over. Any other activity_outcome leaves HandlingOutcome
  // unset, and the request is treated as a plain ack.
  if (op == kClaimOperationAck && ParamText(params, "activity_outcome") == kHandlingOutcomeNoResponse)
    start.HandlingOutcome = std::string(kHandlingOutcomeNoResponse);

  // Has to run before the operation is begun: afterwards a conflicting settlement would already be
  // in the journal. Renewals skip it, as they don't end the claim.
  if (op == kClaimOperationAck || op == kClaimOperationRelease) {
    auto pending = inStage<std::vector<CloudNotificationClaimOperation>>(
        refs, req, "cloud.terminal_operation_preflight",
        [&] { return refs.journal->ListPendingCloudNotificationClaimOperationsForLocalMessage(profile, message_id); });
    if (!pending) return std::unexpected(UpstreamSocketError("could not inspect pending notification operations"));
    if (auto conflict = rejectConflictingTerminalCloudMutation(*pending, start)) return std::unexpected(*conflict);
  }

  auto begun = inStage<CloudNotificationClaimOperationBegun>(
      refs, req, "cloud.operation_prepare", [&] { return refs.journal->BeginCloudNotificationClaimOperation(start); });
  if (!begun) {
    // Only a clash over the op id is reported as a conflict; other journal failures are upstream
    // errors.
    if (base::Is(begun.error(), ErrCloudNotificationClaimOperationConflict))
      return std::unexpected(detail::notificationOperationIDConflict());
    return std::unexpected(UpstreamSocketError("could not prepare notification operation"));
  }
  // The journal can hand back an existing entry for the op id. One written for an earlier claim on
  // the same message must not be used for the present claim.
  if (begun->Entry.ClaimID != metadata->ClaimID || begun->Entry.NotificationID != metadata->NotificationID)
    return std::unexpected(detail::notificationOperationIDConflict());
  return PreparedCloudMessageMutation{.agent = *credential,
                                      .metadata = std::move(*metadata),
                                      .entry = std::move(begun->Entry),
                                      .done = begun->AlreadyDone};
}

// Tests whether the message looks the way the finished operation would leave it; nothing returned
// means yes. Callers read a mismatch differently: with an explicit op id it is an error, while the
// search for a release without an id and the recovery take it as "not this one".
std::optional<SocketError> replayCompletedCloudMessageMutation(std::string_view holder, const MessageEnvelope& message,
                                                               const PrivateCloudMessageMetadata& metadata,
                                                               const CloudNotificationClaimOperation& entry) {
  const SocketError conflict = detail::notificationOperationIDConflict();
  if (message.source != kSourceCloud || message.id != entry.LocalMessageID || message.profile != entry.Profile)
    return conflict;
  // Metadata must agree on claim and notification as well as on the message, since the same
  // message can be claimed more than once.
  if (metadata.Source != kSourceCloud || metadata.Profile != entry.Profile ||
      metadata.LocalMessageID != entry.LocalMessageID || metadata.ClaimID != entry.ClaimID ||
      metadata.NotificationID != entry.NotificationID)
    return conflict;
  if (!entry.ClaimHolder.empty() && entry.ClaimHolder != holder) return conflict;
  // An entry without a holder is judged by the caller's. Entry "" with caller "b" expects "b" on
  // the message; entry "a" with caller "b" was already refused above.
  const std::string want = entry.ClaimHolder.empty() ? std::string(holder) : entry.ClaimHolder;
  const MessageDelivery& d = message.delivery;
  if (entry.Operation == kClaimOperationAck) {
    if (d.state != kStateAcked || d.claim_holder.value_or("") != want) return conflict;
  } else if (entry.Operation == kClaimOperationRelease) {
    // A release must have cleared every claim field tested here. A leftover holder, session or
    // lease means that the message has been claimed again or was never fully given back.
    if ((d.state != kStateReleased && d.state != kStateUnclaimed) || d.claim_holder || d.session_id ||
        d.session_scope.type || d.session_scope.id || d.session_generation || d.lease_expires_at)
      return conflict;
  } else if (entry.Operation == kClaimOperationRenew) {
    // Only the presence of a lease is required, not that it is still running, so a late repeat of
    // a renewal still matches.
    if (d.state != kStateClaimed || !d.lease_expires_at || d.claim_holder.value_or("") != want) return conflict;
  } else {
    return conflict;
  }
  return std::nullopt;
}

// Three results: the message when the request repeats a finished operation, an empty optional when
// it should go on as a new one, and an error when the op id belongs to something else.
SocketResult<std::optional<MessageEnvelope>> replayDoneCloudMessageMutationLocked(const CloudSettlementRefs& refs,
                                                                                   const SocketRequest& req,
                                                                                   std::string_view holder,
                                                                                   const MessageEnvelope& message,
                                                                                   std::string_view op) {
  const std::string op_id = ParamText(RequestParams(req), "op_id");
  const bool release = op == kClaimOperationRelease;
  if ((op_id.empty() && !release) || !refs.journal || !refs.metadata) return std::optional<MessageEnvelope>();
  // Without an op id only a release is looked for, and only once the
  // message shows it given back (a claim still held settles as usual).
  if (op_id.empty() && (message.delivery.state != kStateReleased && message.delivery.state != kStateUnclaimed))
    return std::optional<MessageEnvelope>();
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs, req, "cloud.replay_metadata_read", [&] {
    return ReadPrivateCloudMessageMetadata(*refs.metadata, message.profile, message.id);
  });
  if (!metadata) return std::unexpected(UpstreamSocketError("could not read notification metadata"));
  if (op_id.empty()) {
    // A repeated release without its op id: the done release of this claim
    // answers it when the message is still as that release left it;
    // anything else goes on as a new request.
    auto found = inStage<std::optional<CloudNotificationClaimOperation>>(
        refs, req, "cloud.replay_done_operation_read", [&] {
          return refs.journal->FindDoneCloudNotificationRelease(message.profile, message.id, metadata->ClaimID,
                                                                metadata->NotificationID,
                                                                ParamText(RequestParams(req), "reason"));
        });
    // A failed lookup counts as no match here, because the caller named no operation that could be
    // contradicted. With an op id, a failed read is answered as a conflict.
    if (!found || !*found || replayCompletedCloudMessageMutation(holder, message, *metadata, **found))
      return std::optional<MessageEnvelope>();
    return std::optional<MessageEnvelope>(message);
  }
  auto done = inStage<std::optional<CloudNotificationClaimOperation>>(
      refs, req, "cloud.replay_done_operation_read",
      [&] { return refs.journal->ReadDoneCloudNotificationClaimOperation(op_id); });
  const SocketError conflict = detail::notificationOperationIDConflict();
  if (!done) return std::unexpected(conflict);
  // No finished entry under this id: the operation is new or still pending, and the normal path
  // deals with both.
  if (!*done) return std::optional<MessageEnvelope>();
  const CloudNotificationClaimOperation& entry = **done;
  // For operations other than a release the expected reason is empty, so an entry that carries a
  // reason can't match them.
  const std::string reason = op == kClaimOperationRelease ? ParamText(RequestParams(req), "reason") : "";
  if (entry.Operation != op || entry.Profile != message.profile || entry.LocalMessageID != message.id ||
      entry.ClaimID != metadata->ClaimID || entry.NotificationID != metadata->NotificationID ||
      entry.LeaseTTLMs != 0 || entry.ReleaseReason != reason)
    return std::unexpected(conflict);
  if (auto err = replayCompletedCloudMessageMutation(holder, message, *metadata, entry)) return std::unexpected(*err);
  return std::optional<MessageEnvelope>(message);
}

// Closes the gap left when the message was changed but the journal wasn't marked done. If the
// message already shows the operation's result, the journal entry is completed and no remote call
// is made. The pending state of the entry isn't checked here; the caller must pass one that is
// still open.
SocketResult<std::optional<MessageEnvelope>> recoverLocallyCompletedCloudMutationLocked(
    const CloudSettlementRefs& refs, const SocketRequest& req, std::string_view holder, const MessageEnvelope& message,
    const CloudNotificationClaimOperation& entry) {
  // A renewal can't be recovered this way: a claimed message with a lease and the right holder
  // looks the same before and after it, so its state proves nothing.
  if (entry.Operation == kClaimOperationRenew || !refs.journal || !refs.metadata)
    return std::optional<MessageEnvelope>();
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs, req, "cloud.recover_metadata_read", [&] {
    return ReadPrivateCloudMessageMetadata(*refs.metadata, entry.Profile, entry.LocalMessageID);
  });
  if (!metadata) return std::unexpected(UpstreamSocketError("could not read notification metadata"));
  // Not there yet: the settlement goes on as usual.
  if (replayCompletedCloudMessageMutation(holder, message, *metadata, entry)) return std::optional<MessageEnvelope>();
  const Time now = refs.now ? refs.now() : base::Now();
  // A true value is an error here. The message is left as it is, so the same recovery can be tried
  // again.
  if (inStage(refs, req, "cloud.recover_local_complete",
              [&] { return refs.journal->CompleteCloudNotificationClaimOperation(now, entry); }))
    return std::unexpected(UpstreamSocketError("could not complete notification operation"));
  return std::optional<MessageEnvelope>(message);
}

// Carries out an ack or release from start to end. The caller must hold the bus lock through bus,
// and each return leaves it unlocked. The message and authority references are read again after
// the remote call, so they must not point to data that others can change while the lock is free.
// An op other than ack is handled as a release.
SocketResult<MessageEnvelope> finishCloudMessageLocked(const CloudSettlementRefs& refs, const SocketRequest& req,
                                                       const messageAuthority& authority,
                                                       const MessageEnvelope& message, std::string_view op,
                                                       bool pending, std::unique_lock<std::mutex>& bus) {
  // Error exits come from both sides of the remote call, so ownership is tested first; unlocking a
  // unique_lock that doesn't own its mutex throws.
  auto fail = [&](SocketError err) -> SocketResult<MessageEnvelope> {
    if (bus.owns_lock()) bus.unlock();
    return std::unexpected(std::move(err));
  };
  // Taken once and used for the lease check as well as for the journal and store writes after the
  // remote call, however long that call takes.
  Time now = refs.now ? refs.now() : base::Now();
  const std::string_view target = op == kClaimOperationAck ? kStateAcked : kStateReleased;
  if (!refs.client || !refs.journal || !refs.metadata)
    return fail(UpstreamSocketError("notification client is not configured"));

  // A done operation is replayed without calling the service again.
  if (message.delivery.state == target && message.delivery.claim_holder == authority.claim_holder) {
    // The message is already in its target state. Without an op id that is answer enough; with
    // one, the journal must know the operation as done, or the request is refused as a conflict.
    const std::string op_id = ParamText(RequestParams(req), "op_id");
    if (!op_id.empty()) {
      auto done = inStage<std::optional<CloudNotificationClaimOperation>>(
          refs, req, "cloud.replay_done_operation_read",
          [&] { return refs.journal->ReadDoneCloudNotificationClaimOperation(op_id); });
      if (!done) return fail(UpstreamSocketError("could not inspect notification operation"));
      if (!done->has_value()) return fail(ConflictSocketError("message state conflict"));
    }
    bus.unlock();
    return message;
  }
  // A pending operation of this message lets a settlement go on after the
  // lease ran out: the service may already have applied it.
  if (validateCloudMessageMutation(authority.claim_holder, now, pending, message))
    return fail(classifyMessageStoreError(ErrMessageConflict));

  // Stays empty when no lookup is configured, and the preparation then refuses the request before
  // writing to the journal.
  std::optional<AgentProfile> credential;
  if (refs.credential_profile) credential = refs.credential_profile(authority, message);
  auto prepared = prepareCloudMessageMutationLocked(refs, req, credential, message.profile, message.id,
                                                    authority.claim_holder, op, {});
  if (!prepared) return fail(prepared.error());
  const CloudNotificationClaimOperation entry = prepared->entry;
  // When the journal says done but the message is still claimed, the remote call and the journal
  // updates are skipped and just the local message is settled.
  const bool already_done = prepared->done;
  if (!already_done) {
    const AgentProfile* profile = &prepared->agent;
    // Journalled before the call goes out, so that a stop during the call leaves a trace that the
    // service may have been reached.
    if (inStage(refs, req, "cloud.operation_attempt_record",
               [&] { return refs.journal->RecordCloudNotificationClaimOperationAttempt(now, entry); })) {
      return fail(UpstreamSocketError("could not prepare notification operation"));
    }
    // The remote call, with the bus lock released.
    bus.unlock();
    if (refs.logger) logCloudMutationStart(*refs.logger, req, entry);
    // A steady clock keeps the logged duration right when the wall clock is changed during the
    // call.
    const auto remote_start = std::chrono::steady_clock::now();
    auto reply = inStage<CloudNotificationClaimMutation>(refs, req, "cloud.remote_" + std::string(op), [&] {
      return op == kClaimOperationAck
                 ? refs.client->AckNotification(base::Background(), *profile, entry.ClaimID, entry.OpID)
                 : refs.client->ReleaseNotification(base::Background(), *profile, entry.ClaimID, entry.OpID);
    });
    if (refs.logger) {
      const base::Error remote_err = reply ? base::Error() : reply.error();
      logCloudMutationRemoteEnd(*refs.logger, req, std::chrono::steady_clock::now() - remote_start, remote_err, entry);
      if (remote_err) logCloudMutationFailed(*refs.logger, req, remote_err, entry);
    }
    if (!reply) {
      // The service may have applied an uncertain operation, so its entry is kept with the failure
      // noted. After a definite refusal the entry is abandoned, which keeps it from blocking a
      // later settlement of the claim.
      if (IsUncertainNotificationMutation(reply.error())) {
        refs.journal->RecordCloudNotificationClaimOperationFailure(reply.error(), now, entry);
      } else {
        refs.journal->AbandonCloudNotificationClaimOperation(entry);
      }
      return fail(classifyCloudMutationError(reply.error()));
    }
    // A successful reply that names another claim is no proof for this one. It is recorded as a
    // failure rather than abandoned, because the service did act on something.
    if (!reply->OK || reply->ClaimID != entry.ClaimID || reply->NotificationID != entry.NotificationID) {
      refs.journal->RecordCloudNotificationClaimOperationFailure(
          base::Error::New("notification claim response mismatch"), now, entry);
      return fail(UpstreamSocketError("notification claim response mismatch"));
    }
    // From here on the earlier message and journal state may be out of date, hence the new read
    // and the recheck below.
    bus.lock();
  }
  // Local completion under the bus lock: the message first, then the journal.
  detail::OpenStage completion(refs, req, "cloud.local_completion");
  // An operation the journal already holds as done isn't marked as failed because of a local
  // problem.
  auto record = [&](const base::Error& err) {
    if (!already_done) (void)refs.journal->RecordCloudNotificationClaimOperationFailure(err, now, entry);
  };
  auto current = inStage<MessageEnvelope>(refs, req, "cloud.local_completion.get_message", [&] {
    return refs.store->GetMessage(base::Background(), message.profile, message.id);
  });
  if (!current) {
    record(current.error());
    return fail(classifyMessageStoreError(current.error()));
  }
  // Judged on the freshly read message, since another request may have settled it during the
  // remote call.
  const bool settled = current->delivery.state == target && current->delivery.claim_holder == authority.claim_holder;
  if (!already_done) {
    // The bus lock was given up for the remote call.
    auto check = recheckCloudOperationForLocalCompletion(refs, req, entry, now);
    // The recheck does its own failure recording, so the error is passed on without a second
    // record.
    if (!check) return fail(check.error());
    // Someone else finished the operation. That counts as success only if the message really is in
    // the target state and the metadata still names this claim; nothing more is written.
    if (!check->pending) {
      if (!settled || check->metadata.ClaimID != entry.ClaimID ||
          check->metadata.NotificationID != entry.NotificationID)
        return fail(detail::notificationOperationIDConflict());
      completion.done();
      bus.unlock();
      return *current;
    }
  }
  MessageEnvelope finished = *current;
  // If the message is already settled while the operation is still pending, the store write is
  // skipped and only the journal entry remains to be closed.
  if (!settled) {
    const std::string stage = "cloud.local_completion." + std::string(op) + "_message";
    auto changed = inStage<MessageEnvelope>(refs, req, stage, [&]() -> base::Result<MessageEnvelope> {
      if (base::Error refused = CloudSettlementStoreChange(stage)) return std::unexpected(refused);
      return refs.store->FinishCloudClaimedMessage(base::Background(), message.profile, message.id,
                                                   authority.claim_holder, target, entry.ReleaseReason, now);
    });
    if (!changed) {
      record(changed.error());
      return fail(classifyMessageStoreError(changed.error()));
    }
    finished = *changed;
  }
  if (!already_done) {
    // Done last on purpose. If this fails, the message is settled and the entry still open, a
    // state recoverLocallyCompletedCloudMutationLocked can detect for an ack or release. In the
    // reverse order the journal could claim a result that the message doesn't show.
    if (base::Error err = inStage(refs, req, "cloud.local_completion.operation_complete",
                                  [&] { return refs.journal->CompleteCloudNotificationClaimOperation(now, entry); })) {
      if (refs.logger) logCloudMutationFailed(*refs.logger, req, err, entry);
      return fail(UpstreamSocketError("could not complete notification operation"));
    }
    if (refs.logger) logCloudMutationLocalComplete(*refs.logger, req, std::chrono::nanoseconds(0), entry);
  }
  completion.done();
  bus.unlock();
  return finished;
}

}  // namespace pellmorbus
