// Finishing an interrupted acknowledgement under a new lease: the agent's
// "ack" of a cloud message was journalled but the service's answer was
// lost, and the service leased the same notification again under a new
// claim. Instead of delivering the message twice, a second "ack" entry is
// journalled for the new claim, the new claim is acknowledged, and both
// entries and the local message are completed. A lease of the entry's own
// claim (answered again under the wait's idempotency key) is finished with
// the entry alone.
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/messages/cloud_repair.h"
#include "internal/pellmorbus/messages/cloud_settle.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;
using detail::internalCloudReleaseSocketRequest;

namespace {

using SteadyClock = std::chrono::steady_clock;

bool claimedBy(const MessageEnvelope& m, std::string_view holder) {
  return m.source == kSourceCloud && m.delivery.state == kStateClaimed && m.delivery.claim_holder == holder;
}

}  // namespace

SocketResult<bool> MessageHandlers::replayPendingAckCloudOperationForDuplicateLease(
    Time now, const AgentProfile& target, const CloudNotificationClaimOperation& earlier,
    const CloudNotificationLease& lease) {
  // Phase 1: preconditions.
  const std::string lease_notification =
      lease.NotificationID.empty() ? lease.Notification.ID : lease.NotificationID;
  if (earlier.Operation != kClaimOperationAck) return false;
  if (lease.ClaimID.empty() || earlier.NotificationID != lease_notification || earlier.ClaimHolder.empty())
    return false;
  if (!cloudConfigured()) return std::unexpected(UpstreamSocketError("notification client is not configured"));
  ClaimOperationJournal& journal = *refs_.claim_journal;
  const SocketRequest req =
      internalCloudReleaseSocketRequest("cloud.pending_terminal_replay", earlier.Profile, earlier.LocalMessageID);

  // Phase 2: the earlier entry, still pending or done as the same operation,
  // and a local side that the acknowledgement may finish.
  auto pending = inStage<std::optional<CloudNotificationClaimOperation>>(
      refs_, req, "cloud.pending_terminal_replay_read",
      [&] { return journal.ReadPendingCloudNotificationClaimOperationWithRetry(earlier.OpID); });
  if (!pending) return std::unexpected(UpstreamSocketError("could not inspect pending notification operation"));
  auto readDone = [&](const char* stage) {
    return inStage<std::optional<CloudNotificationClaimOperation>>(
        refs_, req, stage, [&] { return journal.ReadDoneCloudNotificationClaimOperation(earlier.OpID); });
  };
  CloudNotificationClaimOperation entry;
  bool already_done = false;
  if (*pending && sameCloudNotificationClaimOperation(**pending, earlier)) {
    entry = **pending;
  } else {
    auto done = readDone("cloud.pending_terminal_replay_done_read");
    if (!done) return std::unexpected(UpstreamSocketError("could not inspect notification operation"));
    if (!*done || !sameCloudNotificationClaimOperation(**done, earlier)) return false;
    entry = **done;
    already_done = true;
  }
  auto metadata = inStage<PrivateCloudMessageMetadata>(refs_, req, "cloud.pending_terminal_metadata_read", [&] {
    return ReadPrivateCloudMessageMetadata(*refs_.cloud_metadata, entry.Profile, entry.LocalMessageID);
  });
  if (!metadata || metadata->ClaimID != entry.ClaimID || metadata->NotificationID != entry.NotificationID)
    return false;
  auto message = inStage<MessageEnvelope>(refs_, req, "cloud.pending_terminal_message_read", [&] {
    return refs_.store->GetMessage(base::Background(), entry.Profile, entry.LocalMessageID);
  });
  if (!message) {
    if (base::Is(message.error(), ErrMessageNotFound)) return false;
    return std::unexpected(classifyMessageStoreError(message.error()));
  }
  if (message->source == kSourceCloud && message->delivery.state == kStateAcked &&
      message->delivery.claim_holder.value_or("") != entry.ClaimHolder)
    return false;
  if (!replayedCloudOperationMatchesLocalState(*message, entry) && !claimedBy(*message, entry.ClaimHolder))
    return false;

  // Phase 3: one more attempt of a still-pending earlier entry.
  if (!already_done) {
    if (journal.RecordCloudNotificationClaimOperationAttempt(now, entry)) {
      auto done = readDone("cloud.pending_terminal_replay_attempt_done_read");
      if (!done) return std::unexpected(UpstreamSocketError("could not inspect notification operation"));
      if (!*done || !sameCloudNotificationClaimOperation(**done, entry))
        return std::unexpected(UpstreamSocketError("could not prepare notification operation"));
      entry = **done;
      already_done = true;
    }
  }

  // Phase 4: journal the new claim's acknowledgement, then send it. A lease
  // of the entry's own claim is no second lease: the wait's lease was
  // answered again under its idempotency key, the wake of this very ack
  // perhaps, while the ack finishes beside the caller, which gave up its
  // locks. The entry is that claim's acknowledgement: sent once more under
  // its own op id while it is pending, not at all once it is done, and never
  // journalled a second time (done, or with its done record written, the
  // entry is no longer found as pending, so a begin would make a new op id).
  const bool same_claim = lease.ClaimID == entry.ClaimID;
  static constexpr char kPrepareFailed[] = "could not prepare duplicate notification ack";
  CloudNotificationClaimOperation duplicate = entry;
  if (!same_claim) {
    auto prepared = inStage<CloudNotificationClaimOperation>(
        refs_, req, "cloud.pending_terminal_duplicate_ack_prepare",
        [&]() -> base::Result<CloudNotificationClaimOperation> {
          CloudNotificationClaimOperationStart start;
          start.Operation = std::string(kClaimOperationAck);
          start.Profile = entry.Profile;
          start.LocalMessageID = entry.LocalMessageID;
          start.ClaimID = lease.ClaimID;
          start.NotificationID = entry.NotificationID;
          start.ClaimHolder = entry.ClaimHolder;
          start.Now = now;
          auto begun = journal.BeginCloudNotificationClaimOperation(start);
          if (!begun) return std::unexpected(begun.error());
          if (begun->AlreadyDone)
            return std::unexpected(base::Error::New("duplicate notification ack operation unexpectedly done"));
          return journal.EnsureCloudNotificationClaimOperationCredentialProfile(begun->Entry, target.Handle, now);
        });
    if (!prepared) return std::unexpected(UpstreamSocketError(kPrepareFailed));
    duplicate = *prepared;
    if (journal.RecordCloudNotificationClaimOperationAttempt(now, duplicate))
      return std::unexpected(UpstreamSocketError(kPrepareFailed));
  }
  auto record = [&](const base::Error& err) {
    (void)journal.RecordCloudNotificationClaimOperationFailure(err, now, duplicate);
    logCloudMutationFailed(logger(), req, err, duplicate);
  };
  if (!same_claim || !already_done) {
    logCloudMutationStart(logger(), req, duplicate);
    const auto start = SteadyClock::now();
    auto acked = inStage<CloudNotificationClaimMutation>(refs_, req, "cloud.remote_ack", [&] {
      return refs_.notifications->AckNotification(base::Background(), target, duplicate.ClaimID, duplicate.OpID);
    });
    if (!acked) {
      const base::Error& err = acked.error();
      logCloudMutationRemoteEnd(logger(), req, SteadyClock::now() - start, err, duplicate);
      logCloudMutationFailed(logger(), req, err, duplicate);
      if (IsUncertainNotificationMutation(err)) {
        // Both stay pending for the next pass; the lease is not released.
        (void)journal.RecordCloudNotificationClaimOperationFailure(err, now, duplicate);
        return true;
      }
      (void)journal.AbandonCloudNotificationClaimOperation(duplicate);
      return false;
    }
    logCloudMutationRemoteEnd(logger(), req, SteadyClock::now() - start, base::Error(), duplicate);
    if (acked->ClaimID != duplicate.ClaimID || acked->NotificationID != entry.NotificationID) {
      record(base::Error::New("notification claim response mismatch"));
      return std::unexpected(UpstreamSocketError("notification claim response mismatch"));
    }
  }

  // Phase 5: local completion under the bus lock, held until return.
  auto bus = lockBus(req, req.Op);
  const auto local_start = SteadyClock::now();
  const CloudSettlementRefs settle = cloudSettlementRefs();
  auto check = recheckCloudOperationForLocalCompletion(settle, req, entry, now, "cloud.pending_terminal_completion",
                                                       &duplicate);
  if (!check) {
    logCloudMutationFailed(logger(), req, base::Error::New(check.error().Message), duplicate);
    return std::unexpected(check.error());
  }
  const char* message_stage = check->pending ? "cloud.pending_terminal_completion.message_read"
                                             : "cloud.pending_terminal_completion.replay_message_read";
  auto current = inStage<MessageEnvelope>(refs_, req, message_stage, [&] {
    return refs_.store->GetMessage(base::Background(), entry.Profile, entry.LocalMessageID);
  });
  if (!current) {
    record(current.error());
    return std::unexpected(classifyMessageStoreError(current.error()));
  }
  MessageEnvelope finished = *current;
  if (!replayedCloudOperationMatchesLocalState(*current, entry)) {
    if (!claimedBy(*current, entry.ClaimHolder)) {
      record(base::Error::New("local delivery cannot safely replay operation"));
      return std::unexpected(detail::notificationOperationIDConflict());
    }
    auto changed = inStage<MessageEnvelope>(refs_, req, "cloud.pending_terminal_completion.ack_message", [&] {
      return refs_.store->FinishCloudClaimedMessage(base::Background(), entry.Profile, entry.LocalMessageID,
                                                    entry.ClaimHolder, kStateAcked, "", now);
    });
    if (!changed) {
      record(changed.error());
      return std::unexpected(classifyMessageStoreError(changed.error()));
    }
    finished = *changed;
  }
  if (check->pending) {
    base::Error completed = inStage(refs_, req, "cloud.pending_terminal_completion.operation_complete",
                                    [&] { return journal.CompleteCloudNotificationClaimOperation(now, entry); });
    if (completed) {
      logCloudMutationFailed(logger(), req, completed, entry);
      return std::unexpected(UpstreamSocketError("could not complete notification operation"));
    }
  }
  if (!same_claim) {
    base::Error completed = inStage(refs_, req, "cloud.pending_terminal_completion.duplicate_operation_complete",
                                    [&] { return journal.CompleteCloudNotificationClaimOperation(now, duplicate); });
    if (completed) {
      logCloudMutationFailed(logger(), req, completed, duplicate);
      return std::unexpected(UpstreamSocketError("could not complete duplicate notification operation"));
    }
  }
  logCloudMutationLocalComplete(logger(), req, SteadyClock::now() - local_start, entry);
  syncSpool(req, finished, "ack");
  return true;
}

}  // namespace pellmorbus
