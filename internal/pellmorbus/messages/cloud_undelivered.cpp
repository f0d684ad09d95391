// Leases that ingest does not deliver: a declined duplicate and a stale
// lease are released at once, and a lease of a quarantined message of a
// natively bound profile is acknowledged as quarantined. Each journals its
// claim operation before the call to the service, counts the attempt,
// checks the reply and then completes the entry, logging every step with
// the cloud-mutation logs. An answer in doubt keeps the entry pending for a
// replay with the same operation id.
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/messages/cloud_repair.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/stage_util.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

using detail::inStage;
using detail::internalCloudReleaseSocketRequest;

namespace {

using SteadyClock = std::chrono::steady_clock;


bool refusedQuietly(const base::Error& err) {
  const auto* http = AsNotificationHTTPError(err);
  return http && (http->Status == 404 || http->Status == 409);
}

bool alreadyAcked(const base::Error& err) {
  const auto* http = AsNotificationHTTPError(err);
  return http && http->Status == 409 && http->Code == "LEASE_ALREADY_ACKED";
}

bool replyMatches(const CloudNotificationClaimMutation& reply, const CloudNotificationClaimOperation& entry) {
  return reply.ClaimID == entry.ClaimID && reply.NotificationID == entry.NotificationID;
}

}  // namespace

bool shouldReleaseDeclinedCloudNotificationLease(bool metadata_present, Time now, const MessageEnvelope& message,
                                                 const PrivateCloudMessageMetadata& metadata,
                                                 const CloudNotificationLease& lease) {
  if (message.source != kSourceCloud) return true;
  const bool same_claim_held = message.delivery.state == kStateClaimed &&
                               !LeaseExpired(message.delivery.lease_expires_at, now) && metadata_present &&
                               metadata.ClaimID == lease.ClaimID;
  return !same_claim_held;
}

struct MessageHandlers::UndeliveredRelease {
  const char* prepare_stage;
  const char* complete_stage;
  const char* prepare_failed;
  const char* release_failed;
  const char* mismatch;
  const char* complete_failed;
};

MessageHandlers::UndeliveredReleaseRun MessageHandlers::releaseUndeliveredLease(
    const SocketRequest& req, const UndeliveredRelease& texts, std::string_view profile, std::string_view message_id,
    std::string_view claim_id, std::string_view notification_id, Time now, const AgentProfile& target) {
  using O = UndeliveredReleaseOutcome;
  auto begun = inStage<CloudNotificationClaimOperationBegun>(refs_, req, texts.prepare_stage, [&] {
    return refs_.claim_journal->BeginDeclinedDuplicateCloudNotificationReleaseOperation(profile, message_id, claim_id,
                                                                                       notification_id, now);
  });
  if (!begun) return {O::kFailed, {false, UpstreamSocketError(texts.prepare_failed)}};
  if (begun->AlreadyDone) return {O::kAlreadyDone, {}};
  const CloudNotificationClaimOperation entry = begun->Entry;
  if (refs_.claim_journal->RecordCloudNotificationClaimOperationAttempt(now, entry))
    return {O::kFailed, {false, UpstreamSocketError(texts.prepare_failed)}};

  logCloudMutationStart(logger(), req, entry);
  const auto start = SteadyClock::now();
  auto released = inStage<CloudNotificationClaimMutation>(refs_, req, "cloud.remote_release", [&] {
    return refs_.notifications->ReleaseNotification(base::Background(), target, entry.ClaimID, entry.OpID);
  });
  if (!released) {
    const base::Error& err = released.error();
    logCloudMutationRemoteEnd(logger(), req, SteadyClock::now() - start, err, entry);
    logCloudMutationFailed(logger(), req, err, entry);
    if (IsUncertainNotificationMutation(err)) {
      (void)refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(err, now, entry);
      return {O::kPending, {}};
    }
    (void)refs_.claim_journal->AbandonCloudNotificationClaimOperation(entry);
    if (refusedQuietly(err)) return {O::kRefusedQuietly, {}};
    return {O::kRefused, {false, UpstreamSocketError(texts.release_failed)}};
  }
  logCloudMutationRemoteEnd(logger(), req, SteadyClock::now() - start, base::Error(), entry);
  if (!replyMatches(*released, entry)) {
    base::Error mismatch = base::Error::New(texts.mismatch);
    (void)refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(mismatch, now, entry);
    logCloudMutationFailed(logger(), req, mismatch, entry);
    return {O::kMismatch, {false, UpstreamSocketError(texts.mismatch)}};
  }
  base::Error completed = inStage(refs_, req, texts.complete_stage, [&] {
    return refs_.claim_journal->CompleteCloudNotificationClaimOperation(now, entry);
  });
  if (completed) {
    logCloudMutationFailed(logger(), req, completed, entry);
    // The service settled the claim: the caller still counts it released.
    return {O::kReleased, {true, UpstreamSocketError(texts.complete_failed)}};
  }
  logCloudMutationLocalComplete(logger(), req, SteadyClock::now() - start, entry);
  return {O::kReleased, {true, {}}};
}

MessageHandlers::LeaseSettlement MessageHandlers::releaseDeclinedCloudNotificationLease(
    std::string_view profile, std::string_view message_id, std::string_view notification_id, Time now,
    const AgentProfile& target, const CloudNotificationLease& lease) {
  if (!refs_.notifications || !refs_.claim_journal)
    return {false, UpstreamSocketError("notification client is not configured")};
  static constexpr UndeliveredRelease kTexts{
      "cloud.declined_release_operation_prepare", "cloud.declined_release_local_complete",
      "could not prepare duplicate notification release", "could not release duplicate notification lease",
      "notification duplicate release response mismatch", "could not complete duplicate notification release"};
  const SocketRequest req = internalCloudReleaseSocketRequest("cloud.declined_duplicate_release", profile, message_id);
  return releaseUndeliveredLease(req, kTexts, profile, message_id, lease.ClaimID, notification_id, now, target)
      .settlement;
}

std::optional<SocketError> MessageHandlers::releaseStaleCloudNotificationLease(std::string_view profile,
                                                                               std::string_view notification_id,
                                                                               Time now, const AgentProfile& target,
                                                                               const CloudNotificationLease& lease) {
  if (!refs_.notifications || !refs_.claim_journal) return UpstreamSocketError("notification client is not configured");
  if (!isSafeCloudID("claim", lease.ClaimID)) return UpstreamSocketError("invalid notification lease");
  auto message_id = GenerateLocalID("msg", 0);
  if (!message_id) return UpstreamSocketError("could not allocate stale notification release");
  static constexpr UndeliveredRelease kTexts{
      "cloud.stale_notification_operation_prepare", "cloud.stale_notification_local_complete",
      "could not prepare stale notification release", "could not release stale notification lease",
      "notification stale release response mismatch", "could not complete stale notification release"};
  const SocketRequest req = internalCloudReleaseSocketRequest("cloud.stale_notification_release", profile, *message_id);
  auto run = releaseUndeliveredLease(req, kTexts, profile, *message_id, lease.ClaimID, notification_id, now, target);
  auto failed = [&](const char* reason) {
    log("warn", "notification.stale_target_release_failed", {{"profile", target.Handle}, {"reason", reason}});
  };
  switch (run.outcome) {
    case UndeliveredReleaseOutcome::kRefused: failed("release_failed"); break;
    case UndeliveredReleaseOutcome::kMismatch: failed("response_mismatch"); break;
    case UndeliveredReleaseOutcome::kReleased:
      if (!run.settlement.error)
        log("info", "notification.stale_target_released", {{"profile", target.Handle}, {"released_at", BusTime(now)}});
      break;
    default: break;
  }
  return run.settlement.error;
}

MessageHandlers::LeaseSettlement MessageHandlers::ackQuarantinedCloudNotificationLease(
    std::string_view target_profile, std::string_view message_profile, std::string_view message_id, Time now,
    const AgentProfile& target, const BotRegistryEntry& bot, const CloudNotificationLease& lease) {
  if (!refs_.notifications || !refs_.claim_journal || !refs_.cloud_metadata)
    return {false, UpstreamSocketError("notification client is not configured")};
  const SocketRequest req =
      internalCloudReleaseSocketRequest("cloud.quarantined_duplicate_ack", message_profile, message_id);
  auto built = CloudMessageFromLease(message_id, target_profile, now, bot, target, lease);
  if (!built) return {false, UpstreamSocketError("invalid quarantined notification lease")};
  PrivateCloudMessageMetadata metadata = built->metadata;
  metadata.Profile = std::string(message_profile);

  static constexpr char kPrepareFailed[] = "could not prepare quarantined notification acknowledgement";
  auto begun = inStage<CloudNotificationClaimOperationBegun>(refs_, req, "cloud.quarantined_ack_operation_prepare", [&] {
    return refs_.claim_journal->BeginQuarantinedCloudNotificationAckOperation(
        message_profile, target.Handle, message_id, metadata.ClaimID, metadata.NotificationID, now);
  });
  if (!begun || begun->AlreadyDone) return {false, UpstreamSocketError(kPrepareFailed)};
  const CloudNotificationClaimOperation entry = begun->Entry;
  auto replay_later = [&] { codex().ScheduleCodexPendingTerminalReplay(entry.OpID); };
  if (refs_.cloud_metadata->Write(metadata)) {
    replay_later();
    return {false, UpstreamSocketError("could not restore quarantined notification metadata")};
  }
  if (refs_.claim_journal->RecordCloudNotificationClaimOperationAttempt(now, entry))
    return {false, UpstreamSocketError(kPrepareFailed)};

  logCloudMutationStart(logger(), req, entry);
  const auto start = SteadyClock::now();
  // Bounded by the client's own time limit; the caller's locks stay held.
  auto acked = inStage<CloudNotificationClaimMutation>(refs_, req, "cloud.quarantined_remote_ack", [&] {
    return refs_.notifications->AckNotification(base::Background(), target, entry.ClaimID, entry.OpID);
  });
  const bool already = !acked && alreadyAcked(acked.error());
  if (!acked && !already) {
    const base::Error& err = acked.error();
    logCloudMutationRemoteEnd(logger(), req, SteadyClock::now() - start, err, entry);
    logCloudMutationFailed(logger(), req, err, entry);
    if (IsUncertainNotificationMutation(err)) {
      (void)refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(err, now, entry);
      replay_later();
      return {false, {}};
    }
    if (abandonDefinitiveCloudNotificationClaimOperation(*refs_.claim_journal, *refs_.cloud_metadata, err, now,
                                                         entry)) {
      replay_later();
      return {false, UpstreamSocketError("could not preserve quarantined notification after acknowledgement failure")};
    }
    return {false, {}};
  }
  logCloudMutationRemoteEnd(logger(), req, SteadyClock::now() - start, base::Error(), entry);
  if (acked && !replyMatches(*acked, entry)) {
    base::Error mismatch = base::Error::New("notification claim response mismatch");
    (void)refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(mismatch, now, entry);
    logCloudMutationFailed(logger(), req, mismatch, entry);
    return {false, UpstreamSocketError("notification claim response mismatch")};
  }
  auto local = inStage<MessageEnvelope>(refs_, req, "cloud.quarantined_ack_local_message", [&] {
    return refs_.store->AckQuarantinedCloudMessage(base::Background(), message_profile, message_id,
                                                   "private_metadata_unavailable", now);
  });
  if (!local) {
    (void)refs_.claim_journal->RecordCloudNotificationClaimOperationFailure(local.error(), now, entry);
    logCloudMutationFailed(logger(), req, local.error(), entry);
    return {false, classifyMessageStoreError(local.error())};
  }
  base::Error completed = inStage(refs_, req, "cloud.quarantined_ack_local_complete", [&] {
    return refs_.claim_journal->CompleteCloudNotificationClaimOperation(now, entry);
  });
  if (completed) {
    logCloudMutationFailed(logger(), req, completed, entry);
    return {false, UpstreamSocketError("could not complete quarantined notification acknowledgement")};
  }
  logCloudMutationLocalComplete(logger(), req, SteadyClock::now() - start, entry);
  syncSpool(req, *local, "ack");
  return {true, {}};
}

}  // namespace pellmorbus
