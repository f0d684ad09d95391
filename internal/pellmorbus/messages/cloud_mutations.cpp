// The cloud branches of renew, ack and release: the pending-operation check,
// the stale agent-team task refusal, and the journalled remote call made
// with the bus lock released.
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/messages/cloud_settle.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;

using detail::Deferred;


// Carries a renew, ack or release of a cloud message through the claim journal, the notification
// service and the store. Ack and release share one path: the replay of a finished operation, then
// the recovery of a pending one, then for a fresh ack the stale-task check, and last the
// settlement. Renewal does its own steps here: prepare the journal entry, record the attempt, call
// the service, reread, write the metadata, renew the message, complete the entry. It is entered
// with the bus lock held, and each return leaves the lock released.
CloudSettlementRefs MessageHandlers::cloudSettlementRefs() {
  CloudSettlementRefs r;
  r.store = refs_.store;
  r.journal = refs_.claim_journal;
  r.metadata = refs_.cloud_metadata;
  r.client = refs_.notifications;
  // This callback captures the handler and the bundle holds a pointer to its logger, so the refs
  // must not outlive the handler.
  r.credential_profile = [this](const messageAuthority& a, const MessageEnvelope& m) {
    return cloudNotificationProfile(cloudMutationCredentialProfile(a, m));
  };
  r.now = [] { return base::Now(); };
  r.logger = &logger();
  r.run_stage = refs_.run_stage;
  r.start_stage = refs_.start_stage;
  return r;
}

// Tells whether the journal already holds this operation unfinished. With an op_id, the entry of
// that ID decides: equal means a retry, different means a conflict, absent means a new operation.
// Without one, the message's pending entries are searched. The metadata must be readable either
// way, as the claim and notification IDs are compared with it.
SocketResult<MessageHandlers::PendingMutation> MessageHandlers::pendingCloudMessageMutationLocked(
    const SocketRequest& req, std::string_view profile, std::string_view message_id, std::string_view op,
    std::chrono::nanoseconds ttl) {
  if (!cloudConfigured()) return std::unexpected(UpstreamSocketError("notification client is not configured"));
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs_, req, "cloud.pending_metadata_read", [&] {
    return ReadPrivateCloudMessageMetadata(*refs_.cloud_metadata, profile, message_id);
  });
  if (!metadata) return std::unexpected(UpstreamSocketError("could not read notification metadata"));
  // A missing op_id and an empty one count the same: both lead to the search by message.
  const std::string op_id = RequestParamText(req, "op_id").value_or("");
  // Read for a release only, so a stray reason on a renew or ack has no effect on the match.
  const std::string reason = op == kClaimOperationRelease ? RequestParamText(req, "reason").value_or("") : "";
  // Cut to whole milliseconds, the journal's unit: 1.2 ms and 1.9 ms both become 1 and count as
  // the same TTL.
  const int64_t ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  // An op_id stands for one exact operation. If it was used for a renewal of 30000 ms and comes
  // back with 60000 ms, the entry is found but not the same, and the request ends in a conflict.
  // TTL and reason are compared only for the operation that uses them.
  auto same = [&](const CloudNotificationClaimOperation& e) {
    return e.Operation == op && e.Profile == profile && e.LocalMessageID == message_id &&
           e.ClaimID == metadata->ClaimID && e.NotificationID == metadata->NotificationID &&
           (op != kClaimOperationRenew || e.LeaseTTLMs == ttl_ms) && (op != kClaimOperationRelease || e.ReleaseReason == reason);
  };
  PendingMutation out;
  if (!op_id.empty()) {
    auto entry = inStage<std::optional<CloudNotificationClaimOperation>>(refs_, req, "cloud.pending_operation_read", [&] {
      return refs_.claim_journal->ReadPendingCloudNotificationClaimOperationWithRetry(op_id);
    });
    if (!entry) return std::unexpected(UpstreamSocketError("could not inspect notification operation"));
    // Two layers: the result says whether the journal could be read, the optional inside it
    // whether there is an entry.
    if (*entry) {
      if (!same(**entry)) return std::unexpected(detail::notificationOperationIDConflict());
      out.pending = true;
      out.entry = **entry;
    }
    // An op_id without an entry stops here rather than going on to the search, so a caller who
    // names an ID is not joined to a pending operation of another ID.
    return out;
  }
  auto pending = inStage<std::vector<CloudNotificationClaimOperation>>(refs_, req, "cloud.pending_operation_read", [&] {
    return refs_.claim_journal->ListPendingCloudNotificationClaimOperationsForLocalMessage(profile, message_id);
  });
  if (!pending) return std::unexpected(UpstreamSocketError("could not inspect notification operation"));
  // The lookup of the journal's own search: a renewal of another TTL is
  // another operation.
  for (const auto& e : *pending)
    if (e.Operation == op && e.ClaimID == metadata->ClaimID && e.NotificationID == metadata->NotificationID &&
        (op != kClaimOperationRenew || e.LeaseTTLMs == ttl_ms)) {
      // The first match wins. The release reason is not compared here, so a release repeated
      // without an op_id joins the pending one even if its reason differs.
      out.pending = true;
      out.entry = e;
      break;
    }
  return out;
}

SocketResult<MessageEnvelope> MessageHandlers::finishCloudMessageLockedWithOptions(
    const SocketRequest& req, const messageAuthority& authority, const MessageEnvelope& message, std::string_view op,
    bool settle_codex, std::unique_lock<std::mutex>& bus) {
  // The ownership check is needed because unlocking a unique_lock that does not own its mutex
  // throws.
  auto fail = [&](SocketError err) -> SocketResult<MessageEnvelope> {
    if (bus.owns_lock()) bus.unlock();
    return std::unexpected(std::move(err));
  };
  Deferred end_settlement;
  // Begun before the replay lookup, so that replayed and recovered operations fall under the
  // settlement too, not only those that call the service.
  if (settle_codex) end_settlement.reset(codex().BeginTerminalSettlement(message.profile, message.id));
  const CloudSettlementRefs refs = cloudSettlementRefs();
  std::optional<MessageEnvelope> finished;
  // A repeated request whose operation is done answers the stored message.
  auto replayed = replayDoneCloudMessageMutationLocked(refs, req, authority.claim_holder, message, op);
  if (!replayed) return fail(replayed.error());
  finished = std::move(*replayed);
  std::optional<PendingMutation> pending;
  if (!finished) {
    // The TTL is left at zero, as it is compared for renewals only.
    auto found = pendingCloudMessageMutationLocked(req, message.profile, message.id, op, {});
    if (!found) return fail(found.error());
    pending = std::move(*found);
    // A pending entry whose local change the store already shows is
    // completed without calling the service.
    if (pending->pending) {
      // An empty result means that nothing was completed here: the operation then goes on below
      // with its pending flag set.
      auto recovered = recoverLocallyCompletedCloudMutationLocked(refs, req, authority.claim_holder, message,
                                                                  *pending->entry);
      if (!recovered) return fail(recovered.error());
      finished = std::move(*recovered);
    }
  }
  if (finished) {
    // The settlement's last steps call into codex, ingest and a callback; on this path they run
    // without the bus lock.
    bus.unlock();
    return endCloudMessageSettlement(op, settle_codex, *finished);
  }
  MessageEnvelope current = message;
  // Only an acknowledgement is checked against a stale agent-team task; a
  // release gives the claim back whatever the task.
  if (!pending->pending && op == kClaimOperationAck) {
    // A pending ack skips this check, since an earlier attempt may already have reached the
    // service. The check gives up the bus lock while it releases a stale claim and takes it again
    // before it returns.
    auto rejection = rejectStaleCloudFerlinsTaskMutationWithoutHoldingLocks(
        req, authority, message, base::Now(), [&] { bus.unlock(); }, [&] { bus.lock(); });
    if (rejection.rejected) return fail(*rejection.error);
    // The check may have reread the message after the lock was given up, so its copy replaces the
    // one passed in.
    current = rejection.message;
  }
  auto settled = finishCloudMessageLocked(refs, req, authority, current, op, pending->pending, bus);
  if (!settled) return settled;
  return endCloudMessageSettlement(op, settle_codex, *settled);
}

SocketResult<MessageEnvelope> MessageHandlers::endCloudMessageSettlement(std::string_view op, bool settle_codex,
                                                                         const MessageEnvelope& finished) {
  // An error here returns before the suppression is cleared and the callback runs, although the
  // message itself is already finished. A repeated request that is answered by the replay comes
  // through this step again.
  if (settle_codex)
    if (auto err = codex().SettleTerminalMessage(op, finished)) return std::unexpected(*err);
  // A settled claim ends what the profile's declined releases suppressed.
  if (ingest()) ingest()->ClearNotificationWakeSuppression(finished.profile);
  if (cloud_settled_) cloud_settled_(finished.profile);
  return finished;
}

SocketResult<MessageEnvelope> MessageHandlers::renewCloudMessageLocked(const SocketRequest& req,
                                                                       const messageAuthority& authority,
                                                                       const MessageEnvelope& message,
                                                                       std::chrono::nanoseconds ttl,
                                                                       std::unique_lock<std::mutex>& bus) {
  auto fail = [&](SocketError err) -> SocketResult<MessageEnvelope> {
    if (bus.owns_lock()) bus.unlock();
    return std::unexpected(std::move(err));
  };
  // Taken once and used throughout, even after the remote call: validation, journal records and
  // the stored renewal all carry the time at which the request began.
  const Time now = base::Now();
  auto pending = pendingCloudMessageMutationLocked(req, message.profile, message.id, kClaimOperationRenew, ttl);
  if (!pending) return fail(pending.error());
  MessageEnvelope current = message;
  if (!pending->pending) {
    auto rejection = rejectStaleCloudFerlinsTaskMutationWithoutHoldingLocks(
        req, authority, message, now, [&] { bus.unlock(); }, [&] { bus.lock(); });
    if (rejection.rejected) return fail(*rejection.error);
    current = rejection.message;
  }
  // Checked against the reread copy and before the journal is prepared, so a refused renewal
  // leaves no new entry. Whatever the check objects to, the caller sees a conflict.
  if (validateCloudMessageMutation(authority.claim_holder, now, pending->pending, current))
    return fail(classifyMessageStoreError(ErrMessageConflict));
  auto prepared = prepareCloudMessageMutationLocked(cloudSettlementRefs(), req,
                                                    cloudNotificationProfile(cloudMutationCredentialProfile(authority, current)),
                                                    current.profile, current.id, authority.claim_holder,
                                                    kClaimOperationRenew, ttl);
  if (!prepared) return fail(prepared.error());
  const CloudNotificationClaimOperation entry = prepared->entry;
  if (prepared->done) {  // replayed from the journal
    bus.unlock();
    return current;
  }
  const AgentProfile* agent = &prepared->agent;
  // Recorded before the call, so that if the process stops in between, the journal shows that the
  // service may have been reached.
  if (inStage(refs_, req, "cloud.operation_attempt_record",
              [&] { return refs_.claim_journal->RecordCloudNotificationClaimOperationAttempt(now, entry); }))
    return fail(UpstreamSocketError("could not prepare notification operation"));
  // From here until the lock is taken again, other requests may change the message, its metadata
  // and the journal entry.
  bus.unlock();
  logCloudMutationStart(logger(), req, entry);
  const auto remote_start = std::chrono::steady_clock::now();
  auto lease = inStage<CloudNotificationLease>(refs_, req, "cloud.remote_renew", [&] {
    return refs_.notifications->RenewNotification(base::Background(), *agent, entry.ClaimID, ttl, entry.OpID);
  });
  {
    const base::Error remote_err = lease ? base::Error() : lease.error();
    logCloudMutationRemoteEnd(logger(), req, std::chrono::steady_clock::now() - remote_start, remote_err, entry);
    if (remote_err) logCloudMutationFailed(logger(), req, remote_err, entry);
  }
  if (!lease) {
    // Only a definite refusal abandons the entry. An uncertain error may hide a renewal that the
    // service did carry out, so it is recorded as a failure instead.
    if (IsUncertainNotificationMutation(lease.error()))
      refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(lease.error(), now, entry);
    else
      refs_.claim_journal->AbandonCloudNotificationClaimOperation(entry);
    return std::unexpected(classifyCloudMutationError(lease.error()));
  }
  // The answer must name the claim and carry an expiry, but may leave out the notification ID. For
  // clm_1 and ntf_1, an answer with clm_1 and no notification passes; one with clm_2 or ntf_2 does
  // not.
  if (lease->LeaseExpiresAt.empty() || lease->ClaimID != entry.ClaimID ||
      (!lease->NotificationID.empty() && lease->NotificationID != entry.NotificationID)) {
    refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(
        base::Error::New(lease->LeaseExpiresAt.empty() ? "empty notification renew response"
                                                       : "notification renew response mismatch"),
        now, entry);
    return std::unexpected(UpstreamSocketError("notification renew response mismatch"));
  }
  bus.lock();
  // Local completion: the message, the pending entry and the metadata are
  // read again, as the bus lock was given up for the remote call.
  detail::OpenStage completion(refs_, req, "cloud.local_completion");
  // By now the service has renewed the lease, so a local failure is recorded on the entry and
  // never abandons it.
  auto record = [&](const base::Error& err) {
    (void)refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(err, now, entry);
  };
  auto reread = inStage<MessageEnvelope>(refs_, req, "cloud.local_completion.get_message", [&] {
    return refs_.store->GetMessage(base::Background(), current.profile, current.id);
  });
  if (!reread) {
    record(reread.error());
    return fail(classifyMessageStoreError(reread.error()));
  }
  // Checked again because the message may have changed hands during the remote call.
  if (auto err = requireMessageBotScope(req, authority, *reread)) {
    record(base::Error::New(err->Message));
    return fail(*err);
  }
  auto check = recheckCloudOperationForLocalCompletion(cloudSettlementRefs(), req, entry, now);
  if (!check) return fail(check.error());
  if (!check->pending) {  // finished meanwhile by a request of the same operation
    // The other request's result is answered only if it left the message claimed, with a lease, by
    // this same holder.
    if (reread->delivery.state != kStateClaimed || !reread->delivery.lease_expires_at ||
        reread->delivery.claim_holder != authority.claim_holder)
      return fail(detail::notificationOperationIDConflict());
    completion.done();
    bus.unlock();
    return *reread;
  }
  // Built on the metadata just reread, so changes made during the call are not overwritten from an
  // older copy.
  PrivateCloudMessageMetadata updated = check->metadata;
  updated.LeaseExpiresAt = lease->LeaseExpiresAt;
  if (!lease->ClaimedAt.empty()) updated.ClaimedAt = lease->ClaimedAt;
  // Metadata first, then the message, and the journal entry last: a failure on the way returns
  // before the operation is marked complete.
  if (auto err = inStage(refs_, req, "cloud.local_completion.metadata_write",
                         [&] { return refs_.cloud_metadata->Write(updated); })) {
    record(err);
    return fail(UpstreamSocketError("could not write notification metadata"));
  }
  auto renewed = inStage<MessageEnvelope>(refs_, req, "cloud.local_completion.renew_message", [&] {
    return refs_.store->RenewCloudMessage(base::Background(), current.profile, current.id, authority.claim_holder,
                                          lease->LeaseExpiresAt, now);
  });
  if (!renewed) {
    record(renewed.error());
    return fail(classifyMessageStoreError(renewed.error()));
  }
  // A failure here is reported even though the message is already renewed, because the journal
  // does not yet show the operation as done.
  if (base::Error err = inStage(refs_, req, "cloud.local_completion.operation_complete", [&] {
        return refs_.claim_journal->CompleteCloudNotificationClaimOperation(now, entry);
      })) {
    logCloudMutationFailed(logger(), req, err, entry);
    return fail(UpstreamSocketError("could not complete notification operation"));
  }
  completion.done();
  bus.unlock();
  // Measured from the start of the remote call, so the logged time covers the service as well as
  // the local work.
  logCloudMutationLocalComplete(logger(), req, std::chrono::steady_clock::now() - remote_start, entry);
  logLeaseRenewed(logger(), *renewed);
  return *renewed;
}

}  // namespace pellmorbus
