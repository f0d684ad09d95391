// Taking cloud messages out of delivery: the quarantine for missing private
// metadata, and the remote release and quarantine of an agent-team task
// whose target is no longer current.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;
using detail::internalCloudReleaseSocketRequest;

namespace {

// Ends the delivery of cloud messages by quarantining them in the store and then syncing the
// spool. Missing metadata leads straight to the store, with no remote call. A stale task target
// first goes through a journalled remote release made without the bus lock; the quarantine follows
// only if the release answers true and a fresh read still shows the target stale. That order is
// kept by two methods: one takes the lock itself after the release, the other is called with the
// lock held and gives it up through callbacks.
constexpr std::string_view kReasonMetadataUnavailable = "private_metadata_unavailable";
constexpr std::string_view kReasonTaskTargetStale = "ferlins_task_target_stale";
constexpr char kStaleReleaseOp[] = "cloud.stale_ferlins_release";

// The request a stale-task release is traced under: the caller's when it is
// a diagnostic operation's, else the internal release request.
SocketRequest staleFerlinsReleaseSocketRequest(std::string_view profile, std::string_view message_id,
                                               const SocketRequest* req) {
  // The request may be null, in which case the internal one is used.
  if (req && isDiagnosticSocketOp(req->Op)) return *req;
  return internalCloudReleaseSocketRequest(kStaleReleaseOp, profile, message_id);
}

}  // namespace

// The store decides: spool and log are touched only after it has accepted the quarantine, so a
// store error leaves both as they were.
base::Result<MessageEnvelope> MessageHandlers::quarantineCloudMessageForMissingMetadata(const SocketRequest& req,
                                                                                        std::string_view profile,
                                                                                        std::string_view message_id,
                                                                                        Time now) {
  auto quarantined = inStage<MessageEnvelope>(refs_, req, "cloud.missing_metadata_quarantine", [&] {
    return refs_.store->QuarantineCloudMessage(base::Background(), profile, message_id, kReasonMetadataUnavailable,
                                               now);
  });
  if (!quarantined) return std::unexpected(quarantined.error());
  syncSpool(req, *quarantined, "quarantine");
  nlohmann::json data = messageLogData(*quarantined);
  data["reason"] = std::string(kReasonMetadataUnavailable);
  log("warn", "cloud.message_quarantined", data);
  return quarantined;
}

// True means that nothing remote stands in the way of a quarantine, not that a release was made:
// it is also the answer without a client, metadata or credential profile. False means the outcome
// is uncertain. An error is a definite failure or a journal failure. Callers quarantine on true
// only.
base::Result<bool> MessageHandlers::releaseStaleFerlinsTaskCloudClaim(std::string_view profile,
                                                                      std::string_view message_id, Time now,
                                                                      const SocketRequest* req) {
  if (!cloudConfigured()) return true;
  const SocketRequest diag = staleFerlinsReleaseSocketRequest(profile, message_id, req);
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs_, diag, "cloud.stale_release_metadata_read", [&] {
    return ReadPrivateCloudMessageMetadata(*refs_.cloud_metadata, profile, message_id);
  });
  if (!metadata) return true;  // nothing remote can be released without it
  auto agent = cloudNotificationProfile(profile);
  if (!agent) return true;
  // No operation ID is set here; the remote call uses the one in the entry that the journal
  // returns.
  CloudNotificationClaimOperationStart start;
  start.Operation = std::string(kClaimOperationRelease);
  start.Profile = std::string(profile);
  start.LocalMessageID = std::string(message_id);
  start.ClaimID = metadata->ClaimID;
  start.NotificationID = metadata->NotificationID;
  start.Now = now;
  start.ReleaseReason = std::string(kReasonTaskTargetStale);
  auto begun = inStage<CloudNotificationClaimOperationBegun>(refs_, diag, "cloud.stale_release_operation_prepare", [&] {
    return refs_.claim_journal->BeginCloudNotificationClaimOperation(start);
  });
  if (!begun) return std::unexpected(begun.error());
  // An earlier release of this claim was completed, so the service is not called twice.
  if (begun->AlreadyDone) return true;
  const CloudNotificationClaimOperation entry = begun->Entry;
  // The attempt must be in the journal before the call; if it can't be recorded, the service is
  // not called.
  if (inStage(refs_, diag, "cloud.operation_attempt_record",
              [&] { return refs_.claim_journal->RecordCloudNotificationClaimOperationAttempt(now, entry); }))
    return std::unexpected(base::Error::New("could not prepare notification operation"));
  logCloudMutationStart(logger(), diag, entry);
  const auto remote_start = std::chrono::steady_clock::now();
  auto reply = inStage<CloudNotificationClaimMutation>(refs_, diag, "cloud.remote_release", [&] {
    return refs_.notifications->ReleaseNotification(base::Background(), *agent, entry.ClaimID, entry.OpID);
  });
  const auto remote_end = std::chrono::steady_clock::now();
  logCloudMutationRemoteEnd(logger(), diag, remote_end - remote_start, reply ? base::Error() : reply.error(), entry);
  if (!reply) {
    logCloudMutationFailed(logger(), diag, reply.error(), entry);
    // The service may have released the claim although no clear answer came, so the failure is
    // recorded on the entry and the caller is told to wait.
    if (IsUncertainNotificationMutation(reply.error())) {
      refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(reply.error(), now, entry);
      return false;
    }
    refs_.claim_journal->AbandonCloudNotificationClaimOperation(entry);
    // For a definite refusal the status decides. A 409 abandons the entry and still answers true,
    // so the quarantine goes ahead; a 403 would abandon it and return the error.
    if (const auto* http = AsNotificationHTTPError(reply.error()); http && (http->Status == 404 || http->Status == 409))
      return true;  // the claim is already gone
    return std::unexpected(reply.error());
  }
  // Stricter than the check of a renewal's answer: an empty notification ID counts as a mismatch
  // too.
  if (!reply->OK || reply->ClaimID != entry.ClaimID || reply->NotificationID != entry.NotificationID) {
    auto mismatch = base::Error::New("notification stale ferlins release response mismatch");
    refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(mismatch, now, entry);
    logCloudMutationFailed(logger(), diag, mismatch, entry);
    return std::unexpected(mismatch);
  }
  // The claim is released by now, but an entry that can't be completed still returns an error,
  // which holds back the quarantine.
  if (auto err = inStage(refs_, diag, "cloud.stale_release_local_complete",
                         [&] { return refs_.claim_journal->CompleteCloudNotificationClaimOperation(now, entry); })) {
    logCloudMutationFailed(logger(), diag, err, entry);
    return std::unexpected(err);
  }
  // Measured from the end of the remote call, so only the local part is counted.
  logCloudMutationLocalComplete(logger(), diag, std::chrono::steady_clock::now() - remote_end, entry);
  return true;
}

// The caller must not hold the bus lock: it is taken here, and only after the remote release has
// returned.
base::Result<MessageEnvelope> MessageHandlers::quarantineCloudMessageForStaleFerlinsTaskTarget(
    const SocketRequest& req, std::string_view profile, std::string_view message_id, Time now) {
  const SocketRequest diag = staleFerlinsReleaseSocketRequest(profile, message_id, &req);
  auto released = releaseStaleFerlinsTaskCloudClaim(profile, message_id, now, &diag);
  if (!released) return std::unexpected(released.error());
  if (!*released) return std::unexpected(base::Error::New("stale ferlins task release pending"));
  auto bus = lockBus(diag, diag.Op);
  // Read under the lock, since the message may have changed while the release ran without it.
  auto message = inStage<MessageEnvelope>(refs_, diag, "stale.quarantine_get_message", [&] {
    return refs_.store->GetMessage(base::Background(), profile, message_id);
  });
  if (!message) return std::unexpected(message.error());
  // Success does not imply a quarantine: a message whose target is current again is returned
  // unchanged.
  if (!cloudFerlinsTaskMessageTargetStale(*message)) return message;  // current again
  auto quarantined = inStage<MessageEnvelope>(refs_, diag, "stale.quarantine_message", [&] {
    return refs_.store->QuarantineCloudMessage(base::Background(), profile, message_id, kReasonTaskTargetStale, now);
  });
  if (!quarantined) return std::unexpected(quarantined.error());
  syncSpool(diag, *quarantined, "quarantine");
  return quarantined;
}

// Called with the bus lock held and returns with it held; it is given up only when the target is
// stale. A result marked as rejected carries an error on each path, which callers rely on when
// they dereference it. Otherwise the message in the result is the one to go on with.
StaleTaskRejection MessageHandlers::rejectStaleCloudFerlinsTaskMutationWithoutHoldingLocks(
    const SocketRequest& req, const messageAuthority& /*authority*/, const MessageEnvelope& message, Time now,
    const std::function<void()>& unlock, const std::function<void()>& relock) {
  if (!cloudFerlinsTaskMessageTargetStale(message)) return StaleTaskRejection{false, std::nullopt, message};
  // Released, re-read and quarantined under the message's own profile: a
  // message of the caller's bot may be stored under another profile.
  unlock();
  // The outcome is kept aside until the lock is back and the message has been reread.
  auto released = releaseStaleFerlinsTaskCloudClaim(message.profile, message.id, now, &req);
  relock();
  auto current = inStage<MessageEnvelope>(refs_, req, "stale.mutation_get_message", [&] {
    return refs_.store->GetMessage(base::Background(), message.profile, message.id);
  });
  if (!current) return StaleTaskRejection{true, classifyMessageStoreError(current.error()), message};
  // Tested before the release's outcome: if the target is current again, the mutation goes on even
  // when the release failed.
  if (!cloudFerlinsTaskMessageTargetStale(*current)) return StaleTaskRejection{false, std::nullopt, *current};
  if (!released) return StaleTaskRejection{true, classifyMessageStoreError(released.error()), *current};
  // An uncertain release refuses the mutation without a quarantine, so the message stays as it is.
  if (!*released)
    return StaleTaskRejection{true, UpstreamSocketError("message operation failed"), *current};
  auto quarantined = inStage<MessageEnvelope>(refs_, req, "stale.mutation_quarantine_message", [&] {
    return refs_.store->QuarantineCloudMessage(base::Background(), message.profile, message.id,
                                               kReasonTaskTargetStale, now);
  });
  if (!quarantined) return StaleTaskRejection{true, classifyMessageStoreError(quarantined.error()), *current};
  syncSpool(req, *quarantined, "quarantine");
  // A quarantine that succeeds still refuses the mutation: the message is out of delivery, so the
  // caller gets a conflict.
  return StaleTaskRejection{true, classifyMessageStoreError(ErrMessageConflict), *quarantined};
}

}  // namespace pellmorbus
