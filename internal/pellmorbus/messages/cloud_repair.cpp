/*
 * Brings journalled cloud notification operations (renew, ack and release) back into agreement
 * with the notification service, the private metadata and the local store. Inspection only reports
 * what stands in the way of an entry, while replay runs similar checks and then acts. For a replay
 * the remote call comes first, the local write second and the journal completion last, so a stop
 * in between leaves the entry pending for another try. Results travel as RepairAction values: a
 * replay action means still pending, a complete action means closed or ready to close. An
 * abandoned claim with readable metadata takes the same path, after a release for it has been
 * journalled.
 */
#include "internal/pellmorbus/messages/cloud_repair.h"

#include <chrono>

#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

// Starting reason of a pending action; it survives in the report when no check finds an obstacle.
constexpr std::string_view kReasonRequiresReplay = "pending notification operation requires replay";
constexpr std::string_view kReasonDoneArchive = "done operation archive exists for pending operation";
constexpr std::string_view kReasonRenewWithoutMetadata = "pending renew cannot replay without private metadata";
constexpr std::string_view kReasonMessageMissing = "local message is missing";
constexpr std::string_view kReasonHolderMismatch = "local delivery claim holder does not match pending operation";
constexpr std::string_view kReasonAlreadyReflected = "local delivery already reflects operation";
constexpr std::string_view kReasonUnsafeLocalState = "local delivery cannot safely replay operation";
constexpr std::string_view kReasonReplayFromJournal = "terminal notification operation can replay from journal";
constexpr std::string_view kReasonMetadataUnreadable = "private cloud metadata cannot be read";
constexpr std::string_view kReasonMetadataMismatch = "private cloud metadata no longer matches pending operation";
constexpr std::string_view kReasonFresherAck = "newer duplicate notification ack is pending";
constexpr std::string_view kReasonNoClient = "notification client is not configured";
constexpr std::string_view kReasonProfileNotLoaded = "notification profile is not loaded";
// ReleaseAbandonedCloudClaim compares a result's reason with this text to recognise a successful
// replay, so the success path must keep using it.
constexpr std::string_view kReasonReplayed = "pending notification operation replayed";
constexpr std::string_view kReasonMetadataUpdateFailed = "private cloud metadata could not be updated";
constexpr std::string_view kReasonLocalUpdateFailed = "local delivery could not be updated";
constexpr std::string_view kReasonResponseMismatch = "notification operation response mismatch";
constexpr std::string_view kReasonDuplicateReleased = "declined duplicate notification lease released";
constexpr std::string_view kReasonUncertain = "notification operation result remains uncertain";
constexpr std::string_view kReasonDefinitive = "notification operation failed definitively";
constexpr std::string_view kReasonQuarantineNotPreserved =
    "notification operation failed definitively but durable quarantine could not be preserved";
constexpr std::string_view kReasonTerminalReleased =
    "terminal notification operation failed; expired local claim cleared";
constexpr std::string_view kReasonTerminalRequeued = "terminal notification operation failed; local claim requeued";
// The two recorded texts go into the journal as the failure of the entry, while the action
// returned to the caller carries kReasonResponseMismatch.
constexpr std::string_view kRecordedRenewMismatch = "notification renew response mismatch";
constexpr std::string_view kRecordedClaimMismatch = "notification claim response mismatch";
// States of a journal entry. An action that repairs the message itself carries delivery states in
// the same two fields instead.
constexpr std::string_view kStatePending = "pending";
constexpr std::string_view kToDone = "done";
constexpr std::string_view kToRemoved = "removed";

std::string opState(const CloudNotificationClaimOperation& op) {
  return std::string(op.Done ? kToDone : kStatePending);
}

// The target state stays empty because the entry does not move.
RepairAction pendingAction(const CloudNotificationClaimOperation& op, std::string_view reason) {
  return {std::string(kRepairReplayOp), op.LocalMessageID, op.OpID, opState(op), "", std::string(reason)};
}

// Only builds the report and leaves the journal alone. During a replay the entry is settled
// separately: completed for kToDone, abandoned for kToRemoved.
RepairAction completeAction(const CloudNotificationClaimOperation& op, std::string_view to, std::string_view reason) {
  return {std::string(kRepairCompleteOp), op.LocalMessageID, op.OpID, std::string(kStatePending), std::string(to),
          std::string(reason)};
}

// Such a release skips the metadata, local message and holder checks, and it does not hold its
// message back from other repairs.
bool isDeclinedDuplicate(const CloudNotificationClaimOperation& op) {
  return op.Operation == kClaimOperationRelease && op.ReleaseReason == kReleaseReasonDuplicateDeclined;
}

// This ack belongs to a message already released locally, so replay expects kStateReleased where
// other operations need a live claim.
bool isQuarantinedAck(const CloudNotificationClaimOperation& op) {
  return op.Operation == kClaimOperationAck && op.HandlingOutcome == kHandlingOutcomeQuarantined;
}

// A missing holder and an empty one both read as "", so comparisons with an operation's holder
// first check that the operation names one.
std::string holderOf(const MessageEnvelope& m) { return m.delivery.claim_holder.value_or(""); }

// An ack that names a holder, of a message acknowledged by another holder.
bool holderConflict(const CloudNotificationClaimOperation& op, const MessageEnvelope& m) {
  // With op holder "a" and a message acked by "b" this is a conflict; with an empty op holder it
  // is not. The source, id and profile checks tie the verdict to the very message that the
  // operation names.
  return op.Operation == kClaimOperationAck && !op.ClaimHolder.empty() && m.source == kSourceCloud &&
         m.id == op.LocalMessageID && m.profile == op.Profile && m.delivery.state == kStateAcked &&
         holderOf(m) != op.ClaimHolder;
}

// An empty holder counts as no claim, because finishing or renewing the message later passes the
// holder to the store.
bool claimedWithHolder(const MessageEnvelope& m) {
  return m.source == kSourceCloud && m.delivery.state == kStateClaimed && m.delivery.claim_holder.has_value() &&
         !m.delivery.claim_holder->empty();
}

// An operation without a holder accepts whoever holds the message. One that names a holder also
// rejects a message that has none.
bool namesOtherHolder(const CloudNotificationClaimOperation& op, const MessageEnvelope& m) {
  return !op.ClaimHolder.empty() && holderOf(m) != op.ClaimHolder;
}

// Whether the metadata allows the operation to be sent.
bool metadataMatches(const CloudNotificationClaimOperation& op, const PrivateCloudMessageMetadata& md) {
  // The normal case is the same claim of the same notification. If the journal has claim c1 for n1
  // and the metadata now has c2 for n1, an ack still passes below, but a renew or release does
  // not.
  if (md.ClaimID == op.ClaimID && md.NotificationID == op.NotificationID) return true;
  // The notification was leased again after the acknowledgement was
  // journalled: the acknowledgement still settles it.
  return op.Operation == kClaimOperationAck && md.Profile == op.Profile && md.LocalMessageID == op.LocalMessageID &&
         md.NotificationID == op.NotificationID && md.ClaimID != op.ClaimID;
}

// A missing message is an ordinary answer here, an empty optional; any other store error is passed
// on and ends the work on the operation.
base::Result<std::optional<MessageEnvelope>> readMessage(const base::Context& ctx, Store& store,
                                                         const CloudNotificationClaimOperation& op) {
  auto m = store.GetMessage(ctx, op.Profile, op.LocalMessageID);
  if (m) return std::optional<MessageEnvelope>(std::move(*m));
  if (base::Is(m.error(), ErrMessageNotFound)) return std::optional<MessageEnvelope>();
  return std::unexpected(m.error());
}

// The local message op would replay against: nullopt, with a's reason
// saying why, when it is missing or another holder has acknowledged it.
base::Result<std::optional<MessageEnvelope>> replayTarget(const base::Context& ctx, Store& store,
                                                          const CloudNotificationClaimOperation& op, RepairAction& a) {
  BASE_ASSIGN_OR_RETURN(auto message, readMessage(ctx, store, op));
  if (!message) {
    a.reason = std::string(kReasonMessageMissing);
  } else if (holderConflict(op, *message)) {
    a.reason = std::string(kReasonHolderMismatch);
    // Emptying the result makes both obstacles look alike to callers, which then return the
    // pending action with the reason already set.
    message.reset();
  }
  return message;
}

// An empty filter matches every operation; when both are given, both must match.
bool matchesFilters(const CloudNotificationClaimOperation& op, std::string_view message_id, std::string_view op_id) {
  return (message_id.empty() || op.LocalMessageID == message_id) && (op_id.empty() || op.OpID == op_id);
}

}  // namespace

bool sameCloudNotificationClaimOperationIdentity(const CloudNotificationClaimOperation& a,
                                                 const CloudNotificationClaimOperation& b) {
  return sameCloudNotificationClaimOperation(a, b);
}

// Creation time decides when both times are set and differ; otherwise the larger OpID counts as
// later. With equal times, "op_b" comes after "op_a". No operation comes after itself, so two
// entries cannot both yield to each other.
bool cloudNotificationClaimOperationCreatedAfter(const CloudNotificationClaimOperation& a,
                                                 const CloudNotificationClaimOperation& b) {
  const base::TimePoint zero{};
  if (a.CreatedAt != zero && b.CreatedAt != zero && a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
  return a.OpID > b.OpID;
}

// Tells whether the local message already shows the effect of the operation, which lets an entry
// be closed without another request.
bool replayedCloudOperationMatchesLocalState(const MessageEnvelope& m, const CloudNotificationClaimOperation& op) {
  if (m.source != kSourceCloud || m.id != op.LocalMessageID || m.profile != op.Profile) return false;
  const auto& d = m.delivery;
  if (op.Operation == kClaimOperationRelease) {
    // A release counts only when no trace of the claim is left: a remaining holder, session,
    // generation or lease means the local side is not settled yet.
    return (d.state == kStateReleased || d.state == kStateUnclaimed) && !d.claim_holder && !d.session_id &&
           !d.session_scope.type && !d.session_scope.id && !d.session_generation && !d.lease_expires_at;
  }
  if (op.Operation == kClaimOperationAck) {
    // An ack that names no holder is satisfied by any acknowledged state; otherwise the recorded
    // holder has to be the same.
    return d.state == kStateAcked && (op.ClaimHolder.empty() || holderOf(m) == op.ClaimHolder);
  }
  // A renew is not judged from local state, so it has to be sent again.
  return false;
}

JournalCloudClaimRepair::JournalCloudClaimRepair(CloudClaimRepairRefs refs) : refs_(std::move(refs)) {
  if (!refs_.liveness) refs_.liveness = std::make_shared<InertSessionLiveness>();
  if (!refs_.codex) refs_.codex = std::make_shared<InertCodexRepairAccess>();
}

// Finds the credentials for a request. On failure it writes the reason into the caller's pending
// action, which the caller then returns. It runs before an attempt is recorded, so a missing
// client or profile does not count as one.
std::optional<AgentProfile> JournalCloudClaimRepair::remoteProfile(const CloudNotificationClaimOperation& op,
                                                                   RepairAction& pending) {
  if (!refs_.client) {
    pending.reason = std::string(kReasonNoClient);
    return std::nullopt;
  }
  auto profile = credentialProfile(op);
  if (!profile) pending.reason = std::string(kReasonProfileNotLoaded);
  return profile;
}

std::optional<AgentProfile> JournalCloudClaimRepair::credentialProfile(const CloudNotificationClaimOperation& op) {
  if (!refs_.profile) return std::nullopt;
  return refs_.profile(op.Profile);
}

// The path argument is not used; the configured metadata store answers. Any failed read, including
// a missing entry, gives false.
bool JournalCloudClaimRepair::PrivateMetadataReadable(std::string_view profile, std::string_view message_id,
                                                      const Paths&) {
  return ReadPrivateCloudMessageMetadata(*refs_.metadata, profile, message_id).has_value();
}

// Makes the older of two acks for one notification yield to the later one. With op1 created at
// 10:00 and op2 at 10:05 for the same notification, the answer is true for op1 and false for op2.
base::Result<bool> JournalCloudClaimRepair::hasFresherPendingAck(const CloudNotificationClaimOperation& op) {
  if (op.Operation != kClaimOperationAck) return false;
  BASE_ASSIGN_OR_RETURN(auto pending,
                        refs_.journal->ListPendingCloudNotificationClaimOperationsForLocalMessage(op.Profile,
                                                                                                  op.LocalMessageID));
  for (const auto& other : pending) {
    if (other.OpID == op.OpID || other.Operation != kClaimOperationAck || other.NotificationID != op.NotificationID) {
      continue;
    }
    // One whose done archive has the same identity is no longer pending.
    BASE_ASSIGN_OR_RETURN(auto done, refs_.journal->ReadDoneCloudNotificationClaimOperation(other.OpID));
    if (done && sameCloudNotificationClaimOperationIdentity(*done, other)) continue;
    if (cloudNotificationClaimOperationCreatedAfter(other, op)) return true;
  }
  return false;
}

// ---- the report ----

base::Result<RepairAction> JournalCloudClaimRepair::InspectPendingOperation(const base::Context& ctx, Store& store,
                                                                           const CloudNotificationClaimOperation& op) {
  RepairAction a = pendingAction(op, kReasonRequiresReplay);
  BASE_ASSIGN_OR_RETURN(auto done, refs_.journal->ReadDoneCloudNotificationClaimOperation(op.OpID));
  // The op id alone is not enough: an archive that describes a different operation must not close
  // this entry.
  if (done && sameCloudNotificationClaimOperationIdentity(*done, op)) {
    return completeAction(op, kToDone, kReasonDoneArchive);
  }
  if (isDeclinedDuplicate(op)) {
    a.reason = std::string(kRepairReasonDeclinedDuplicate);
    return a;
  }
  auto metadata = ReadPrivateCloudMessageMetadata(*refs_.metadata, op.Profile, op.LocalMessageID);
  if (!metadata) {
    // A renew has to store the new lease in the metadata, so without it there is nothing to replay
    // against. Ack and release carry their claim id and holder in the journal entry and can go on.
    if (op.Operation == kClaimOperationRenew) return completeAction(op, kToRemoved, kReasonRenewWithoutMetadata);
    if (op.Operation != kClaimOperationAck && op.Operation != kClaimOperationRelease) {
      a.reason = std::string(kReasonMetadataUnreadable);
      return a;
    }
    BASE_ASSIGN_OR_RETURN(auto message, replayTarget(ctx, store, op, a));
    if (!message) return a;
    if (replayedCloudOperationMatchesLocalState(*message, op)) return completeAction(op, kToDone, kReasonAlreadyReflected);
    // What remains after these two tests is a claim held by the expected holder, for which the ids
    // in the journal entry are enough to send the request.
    if (!claimedWithHolder(*message)) a.reason = std::string(kReasonUnsafeLocalState);
    else if (namesOtherHolder(op, *message)) a.reason = std::string(kReasonHolderMismatch);
    else a.reason = std::string(kReasonReplayFromJournal);
    return a;
  }
  if (!metadataMatches(op, *metadata)) {
    a.reason = std::string(kReasonMetadataMismatch);
    return a;
  }
  BASE_ASSIGN_OR_RETURN(auto message, replayTarget(ctx, store, op, a));
  if (!message) return a;
  if (replayedCloudOperationMatchesLocalState(*message, op)) return completeAction(op, kToDone, kReasonAlreadyReflected);
  BASE_ASSIGN_OR_RETURN(bool fresher, hasFresherPendingAck(op));
  // The first match wins, so a later ack hides problems with the claim itself. If none applies,
  // the starting reason stays and only the replay is outstanding.
  if (fresher) a.reason = std::string(kReasonFresherAck);
  else if (!claimedWithHolder(*message)) a.reason = std::string(kReasonUnsafeLocalState);
  else if (namesOtherHolder(op, *message)) a.reason = std::string(kReasonHolderMismatch);
  return a;
}

// The first error discards the actions gathered so far, which loses nothing, since inspection
// changes no state.
base::Result<std::vector<RepairAction>> JournalCloudClaimRepair::InspectPendingOperations(
    const base::Context& ctx, Store& store, std::string_view message_id, std::string_view op_id, const Paths&) {
  BASE_ASSIGN_OR_RETURN(auto pending, refs_.journal->ListPendingCloudNotificationClaimOperations());
  std::vector<RepairAction> out;
  for (const auto& op : pending) {
    if (!matchesFilters(op, message_id, op_id)) continue;
    BASE_ASSIGN_OR_RETURN(auto a, InspectPendingOperation(ctx, store, op));
    out.push_back(std::move(a));
  }
  return out;
}

// ---- the replay ----

RepairOutcome JournalCloudClaimRepair::ReplayPendingOperations(const base::Context& ctx, Store& store, Time now,
                                                               std::string_view message_id, std::string_view op_id,
                                                               std::set<std::string>& held_back) {
  // Errors are returned inside the outcome, next to the actions already gathered, because those
  // replays have taken effect and must still be reported.
  RepairOutcome out;
  auto pending = refs_.journal->ListPendingCloudNotificationClaimOperations();
  if (!pending) {
    out.error = pending.error();
    return out;
  }
  for (const auto& op : *pending) {
    if (!matchesFilters(op, message_id, op_id)) continue;
    auto a = ReplayWithCodexSettlement(ctx, store, now, op);
    if (!a) {
      out.error = a.error();
      return out;
    }
    // Collects messages whose operation is still unresolved. A declined duplicate is left out
    // because its release concerns the service alone and says nothing about the local claim.
    if (a->action == kRepairReplayOp && !a->message_id.empty() && !isDeclinedDuplicate(op)) {
      held_back.insert(a->message_id);
    }
    out.actions.push_back(std::move(*a));
  }
  return out;
}

base::Result<RepairAction> JournalCloudClaimRepair::ReplayWithCodexSettlement(const base::Context& ctx, Store& store,
                                                                             Time now,
                                                                             const CloudNotificationClaimOperation& op) {
  // The empty function lets the guard below call it in every case, also for a renew, which opens
  // no settlement.
  SettlementEnd end = [] {};
  if (op.Operation == kClaimOperationAck || op.Operation == kClaimOperationRelease) {
    end = refs_.codex->BeginTerminalSettlement(op.Profile, op.LocalMessageID);
  }
  // Ends the settlement on every way out, early error returns included, and only after the spool
  // file has been handled. It refers to end, which is declared first and therefore outlives it.
  struct endOnReturn {
    SettlementEnd& fn;
    ~endOnReturn() { fn(); }
  } guard{end};
  auto a = ReplayPendingOperation(ctx, store, now, op);
  if (!a || op.Operation == kClaimOperationRenew) return a;
  // Reads the message again because the replay may have changed it. The stored state decides about
  // the spool file, not the returned action, so a message that is still claimed keeps its file.
  BASE_ASSIGN_OR_RETURN(auto message, readMessage(ctx, store, op));
  if (message && (message->delivery.state == kStateAcked || message->delivery.state == kStateReleased)) {
    // The spool file of a settled message goes; a failure here is only
    // reported, the settlement stands.
    if (base::Error err = RemoveMessageSpool(refs_.paths, message->profile, message->id)) {
      if (refs_.spool_failed) refs_.spool_failed(*message, err);
    }
  }
  return a;
}

base::Result<RepairAction> JournalCloudClaimRepair::ReplayPendingOperation(const base::Context& ctx, Store& store,
                                                                          Time now,
                                                                          const CloudNotificationClaimOperation& op) {
  RepairAction a = pendingAction(op, kReasonRequiresReplay);
  // 1. The done archive.
  BASE_ASSIGN_OR_RETURN(auto done, refs_.journal->ReadDoneCloudNotificationClaimOperation(op.OpID));
  if (done && sameCloudNotificationClaimOperationIdentity(*done, op)) {
    // Closes the leftover pending entry without another request to the service.
    BASE_RETURN_IF_ERROR(refs_.journal->CompleteCloudNotificationClaimOperation(now, op));
    return completeAction(op, kToDone, kReasonDoneArchive);
  }
  // 2. and 3.
  const bool declined = isDeclinedDuplicate(op);
  // Any read failure counts as no metadata. An ack or release can still go on from the journal
  // entry; only a renew gives up here.
  std::optional<PrivateCloudMessageMetadata> metadata;
  if (auto md = ReadPrivateCloudMessageMetadata(*refs_.metadata, op.Profile, op.LocalMessageID)) metadata = *md;
  if (!metadata && op.Operation == kClaimOperationRenew) {
    // Abandoned and not completed, because nothing confirms that the renewal took place.
    BASE_RETURN_IF_ERROR(refs_.journal->AbandonCloudNotificationClaimOperation(op));
    return completeAction(op, kToRemoved, kReasonRenewWithoutMetadata);
  }
  // 4.
  if (metadata && !declined && !metadataMatches(op, *metadata)) {
    // The entry stays pending, since the metadata describes another claim or notification. A
    // declined duplicate is exempt because its release does not use the metadata.
    a.reason = std::string(kReasonMetadataMismatch);
    return a;
  }
  // 5. A declined duplicate touches only the service.
  if (declined) {
    auto profile = remoteProfile(op, a);
    if (!profile) return a;
    // The attempt is recorded before the request goes out, so an interrupted call still counts; if
    // recording fails, nothing is sent.
    BASE_RETURN_IF_ERROR(refs_.journal->RecordCloudNotificationClaimOperationAttempt(now, op));
    return applyDeclinedDuplicateRelease(ctx, now, op, *profile);
  }
  // 6.
  BASE_ASSIGN_OR_RETURN(auto message, replayTarget(ctx, store, op, a));
  if (!message) return a;
  if (replayedCloudOperationMatchesLocalState(*message, op)) {
    // Covers a run that stopped between the local write and the journal completion. If the message
    // is already acked by the holder of the ack, the entry is closed and no second request is
    // sent.
    BASE_RETURN_IF_ERROR(refs_.journal->CompleteCloudNotificationClaimOperation(now, op));
    return completeAction(op, kToDone, kReasonAlreadyReflected);
  }
  BASE_ASSIGN_OR_RETURN(bool fresher, hasFresherPendingAck(op));
  if (fresher) {
    a.reason = std::string(kReasonFresherAck);
    return a;
  }
  // The state is checked before anything is sent, so the service is not told of an outcome that
  // the local message could not follow.
  const bool eligible = message->source == kSourceCloud &&
                        (isQuarantinedAck(op) ? message->delivery.state == kStateReleased : claimedWithHolder(*message));
  if (!eligible) {
    a.reason = std::string(kReasonUnsafeLocalState);
    return a;
  }
  if (namesOtherHolder(op, *message)) {
    a.reason = std::string(kReasonHolderMismatch);
    return a;
  }
  auto profile = remoteProfile(op, a);
  if (!profile) return a;
  BASE_RETURN_IF_ERROR(refs_.journal->RecordCloudNotificationClaimOperationAttempt(now, op));
  // The copy carries the attempt just recorded: an entry read with Attempts 2 goes on as 3 into
  // the journal calls that follow.
  CloudNotificationClaimOperation counted = op;
  counted.Attempts++;
  BASE_ASSIGN_OR_RETURN(RepairAction result, applyClaimOperation(ctx, store, now, counted, *profile, metadata, *message));

  // 10. A definitive refusal of an ack or release: the claim is judged, and
  // taken back when its holder is gone.
  const bool definitive = result.action == kRepairCompleteOp && result.to_state == kToRemoved;
  if (definitive && (op.Operation == kClaimOperationAck || op.Operation == kClaimOperationRelease) &&
      claimedWithHolder(*message)) {
    BASE_ASSIGN_OR_RETURN(auto why, DaemonClaimAbandonmentReason(refs_.paths, *refs_.liveness, now, /*strict=*/true,
                                                                 /*recovery=*/true, *message));
    // Without a reason the holder is not judged to be gone, so the claim stays and the result
    // remains the plain removal of the entry.
    if (why) {
      // Comes before the store change, so an error here leaves the message claimed as it was.
      BASE_RETURN_IF_ERROR(MarkDeliverySessionRecordStale(refs_.paths, *refs_.liveness, *why, *message));
      MessageEnvelope after;
      // With a lease until 12:00, at 12:05 the message is released, while at 11:55 it is requeued
      // locally. Both calls pass the holder read earlier.
      if (LeaseExpired(message->delivery.lease_expires_at, now)) {
        BASE_ASSIGN_OR_RETURN(after, store.FinishCloudClaimedMessage(ctx, message->profile, message->id,
                                                                     holderOf(*message), kStateReleased, *why, now));
        result.action = std::string(kRepairReleaseMessage);
        result.reason = std::string(kReasonTerminalReleased);
      } else {
        BASE_ASSIGN_OR_RETURN(after, store.RequeueCloudMessageLocally(ctx, message->profile, message->id,
                                                                      holderOf(*message), *why, now));
        result.action = std::string(kRepairRequeueMessage);
        result.reason = std::string(kReasonTerminalRequeued);
      }
      // The action now describes a repair of the message, so the journal states give way to the
      // delivery states before and after.
      result.from_state = message->delivery.state;
      result.to_state = after.delivery.state;
    }
  }
  return result;
}

base::Result<RepairAction> JournalCloudClaimRepair::applyClaimOperation(
    const base::Context& ctx, Store& store, Time now, const CloudNotificationClaimOperation& op,
    const AgentProfile& profile, const std::optional<PrivateCloudMessageMetadata>& metadata,
    const MessageEnvelope& message) {
  // Prepared in advance, but returned only once the journal entry has been completed.
  const RepairAction success = completeAction(op, kToDone, kReasonReplayed);
  const std::string holder = holderOf(message);
  // Nothing may be sent for a claim that someone else holds, whatever the caller has checked
  // before.
  if (!op.ClaimHolder.empty() && op.ClaimHolder != holder) return pendingAction(op, kReasonHolderMismatch);
  // A failure to write the note is ignored: the entry is still pending, and the caller needs the
  // original outcome more.
  auto recordFailure = [&](std::string_view text) {
    (void)refs_.journal->RecordCloudNotificationClaimOperationFailure(base::Error::New(std::string(text)), now, op);
  };
  auto recordError = [&](const base::Error& err) {
    (void)refs_.journal->RecordCloudNotificationClaimOperationFailure(err, now, op);
  };
  // The request does not follow cancellation of ctx, which could cut it off with its result
  // unknown. The store calls below still use ctx.
  const base::Context call = base::Background();

  if (op.Operation == kClaimOperationRenew) {
    auto lease = refs_.client->RenewNotification(call, profile, op.ClaimID, std::chrono::milliseconds(op.LeaseTTLMs),
                                                 op.OpID);
    if (!lease) return actionForMutationError(lease.error(), now, op);
    // A reply for another claim or notification must not change local data, so the entry stays
    // pending.
    if (lease->ClaimID != op.ClaimID || lease->NotificationID != op.NotificationID) {
      recordFailure(kRecordedRenewMismatch);
      return pendingAction(op, kReasonResponseMismatch);
    }
    // Starts from the metadata already read so that its other fields survive; only the expiry and,
    // if the reply has one, the claim time change. For a renew the metadata is present, as the
    // caller gives up without it.
    PrivateCloudMessageMetadata updated = metadata.value_or(PrivateCloudMessageMetadata{});
    updated.LeaseExpiresAt = lease->LeaseExpiresAt;
    if (!lease->ClaimedAt.empty()) updated.ClaimedAt = lease->ClaimedAt;
    if (base::Error err = refs_.metadata->Write(updated)) {
      recordError(err);
      return pendingAction(op, kReasonMetadataUpdateFailed);
    }
    // The metadata is written before the store. If either write fails the entry stays pending, and
    // a later replay renews again with the same OpID.
    auto renewed = store.RenewCloudMessage(ctx, op.Profile, op.LocalMessageID, holder, lease->LeaseExpiresAt, now);
    if (!renewed) {
      recordError(renewed.error());
      return pendingAction(op, kReasonLocalUpdateFailed);
    }
    BASE_RETURN_IF_ERROR(refs_.journal->CompleteCloudNotificationClaimOperation(now, op));
    return success;
  }
  if (op.Operation == kClaimOperationAck || op.Operation == kClaimOperationRelease) {
    const bool ack = op.Operation == kClaimOperationAck;
    auto reply = ack ? refs_.client->AckNotification(call, profile, op.ClaimID, op.OpID)
                     : refs_.client->ReleaseNotification(call, profile, op.ClaimID, op.OpID);
    if (!reply) return actionForMutationError(reply.error(), now, op);
    // All three must agree before the local message is touched: an affirmative reply, the same
    // claim and the same notification.
    if (!reply->OK || reply->ClaimID != op.ClaimID || reply->NotificationID != op.NotificationID) {
      recordFailure(kRecordedClaimMismatch);
      return pendingAction(op, kReasonResponseMismatch);
    }
    // A quarantined message has no claim left to finish, so its ack needs a store call that takes
    // no holder. The release reason is passed on only for a release; an ack passes an empty text.
    base::Result<MessageEnvelope> changed =
        isQuarantinedAck(op)
            ? store.AckQuarantinedCloudMessage(ctx, op.Profile, op.LocalMessageID, kReasonPrivateMetadataUnavailable,
                                               now)
            : store.FinishCloudClaimedMessage(ctx, op.Profile, op.LocalMessageID, holder,
                                              ack ? kStateAcked : kStateReleased, ack ? "" : op.ReleaseReason, now);
    // The service has already accepted the operation at this point. The entry stays pending so
    // that a later replay can bring the local message up to date.
    if (!changed) {
      recordError(changed.error());
      return pendingAction(op, kReasonLocalUpdateFailed);
    }
    BASE_RETURN_IF_ERROR(refs_.journal->CompleteCloudNotificationClaimOperation(now, op));
    return success;
  }
  // An unknown operation sends nothing, but the error also ends the loop in
  // ReplayPendingOperations, so the entries after it are not reached in that run.
  return std::unexpected(base::Errorf("invalid notification claim operation"));
}

// Reads and writes neither the store nor the metadata, so the local message keeps whatever state
// it has. Only the service and the journal entry are involved.
base::Result<RepairAction> JournalCloudClaimRepair::applyDeclinedDuplicateRelease(
    const base::Context&, Time now, const CloudNotificationClaimOperation& op, const AgentProfile& profile) {
  auto reply = refs_.client->ReleaseNotification(base::Background(), profile, op.ClaimID, op.OpID);
  if (!reply) return actionForMutationError(reply.error(), now, op);
  if (reply->OK && reply->ClaimID == op.ClaimID && reply->NotificationID == op.NotificationID) {
    BASE_RETURN_IF_ERROR(refs_.journal->CompleteCloudNotificationClaimOperation(now, op));
    return completeAction(op, kToDone, kReasonDuplicateReleased);
  }
  (void)refs_.journal->RecordCloudNotificationClaimOperationFailure(
      base::Error::New(std::string(kRecordedClaimMismatch)), now, op);
  return pendingAction(op, kReasonResponseMismatch);
}

// Decides whether a failed request may be forgotten. An uncertain failure keeps the entry, because
// the service may have applied the operation; a definitive one drops it.
RepairAction JournalCloudClaimRepair::actionForMutationError(const base::Error& err, Time now,
                                                             const CloudNotificationClaimOperation& op) {
  if (IsUncertainNotificationMutation(err)) {
    (void)refs_.journal->RecordCloudNotificationClaimOperationFailure(err, now, op);
    return pendingAction(op, kReasonUncertain);
  }
  // A returned error means that the entry could not be dropped cleanly, so it is still reported as
  // pending.
  if (AbandonDefinitiveOperation(err, now, op)) return pendingAction(op, kReasonQuarantineNotPreserved);
  return completeAction(op, kToRemoved, kReasonDefinitive);
}

base::Error JournalCloudClaimRepair::AbandonDefinitiveOperation(const base::Error& err, Time now,
                                                       const CloudNotificationClaimOperation& op) {
  return abandonDefinitiveCloudNotificationClaimOperation(*refs_.journal, *refs_.metadata, err, now, op);
}

// Drops an entry that the service has finally refused. An error from either step is noted in the
// journal and returned, and an empty error means the entry is gone.
base::Error abandonDefinitiveCloudNotificationClaimOperation(ClaimOperationJournal& journal,
                                                             PrivateCloudMetadataStore& metadata,
                                                             const base::Error& err, Time now,
                                                             const CloudNotificationClaimOperation& op) {
  if (isQuarantinedAck(op)) {
    // The quarantine must outlive the journal entry: without its metadata
    // the message can never be leased into a second local copy.
    if (base::Error removeErr = metadata.Remove(op.Profile, op.LocalMessageID, op.NotificationID)) {
      (void)journal.RecordCloudNotificationClaimOperationFailure(removeErr, now, op);
      // Returns before the entry is abandoned, so the quarantine step can be tried again.
      return removeErr;
    }
  }
  if (base::Error abandonErr = journal.AbandonCloudNotificationClaimOperation(op)) {
    (void)journal.RecordCloudNotificationClaimOperationFailure(err, now, op);
    // The journal keeps the refusal by the service, while the caller learns why the entry could
    // not be dropped.
    return abandonErr;
  }
  return {};
}

// Gives up a claim whose holder is gone. With readable metadata a release is journalled and
// replayed at once; without it the message is handled only locally.
base::Result<RepairAction> JournalCloudClaimRepair::ReleaseAbandonedCloudClaim(const base::Context& ctx, Store& store,
                                                                             std::string_view reason, Time now,
                                                                             const MessageEnvelope& message) {
  auto metadata = ReadPrivateCloudMessageMetadata(*refs_.metadata, message.profile, message.id);
  if (!metadata) {
    // No claim id to release at the service: the message is quarantined
    // locally instead, and its spool entry follows ("quarantine": a
    // released message is never deliverable, so the entry goes).
    auto stage = [&](const std::string& name, const std::function<base::Error()>& fn) {
      return refs_.run_stage ? refs_.run_stage(ctx, name, fn) : fn();
    };
    // Starts as an error so that a stage runner that does not call the function cannot pass for a
    // successful quarantine.
    base::Result<MessageEnvelope> quarantined = std::unexpected(base::Error::New("quarantine did not run"));
    (void)stage("cloud.missing_metadata_quarantine", [&] {
      quarantined = store.QuarantineCloudMessage(ctx, message.profile, message.id, kReasonPrivateMetadataUnavailable,
                                                 now);
      return quarantined ? base::Error() : quarantined.error();
    });
    if (!quarantined) return std::unexpected(quarantined.error());
    const MessageEnvelope& after = *quarantined;
    // A failure here is only reported, because the quarantine is already stored.
    if (base::Error err = stage("spool.delivery_remove",
                                [&] { return RemoveMessageSpool(refs_.paths, message.profile, message.id); })) {
      if (refs_.spool_failed) refs_.spool_failed(after, err);
    }
    // The operation id is empty, as no journal entry was made for this release.
    return RepairAction{std::string(kRepairReleaseMessage), message.id, "", message.delivery.state,
                        after.delivery.state, std::string(kReasonPrivateMetadataUnavailable)};
  }
  CloudNotificationClaimOperationStart start;
  start.Operation = std::string(kClaimOperationRelease);
  start.Profile = message.profile;
  start.LocalMessageID = message.id;
  // The claim and notification ids come from the metadata, while the holder comes from the
  // message, against which the replay compares it.
  start.ClaimID = metadata->ClaimID;
  start.NotificationID = metadata->NotificationID;
  start.ClaimHolder = holderOf(message);
  start.ReleaseReason = std::string(reason);
  start.Now = now;
  // Journalling before sending means that an interrupted release is found again as a pending
  // operation.
  BASE_ASSIGN_OR_RETURN(auto begun, refs_.journal->BeginCloudNotificationClaimOperation(start));
  // Replays the entry returned by the journal and not start, because the request needs the OpID,
  // which is not set in start.
  BASE_ASSIGN_OR_RETURN(auto a, ReplayWithCodexSettlement(ctx, store, now, begun.Entry));
  // After a success the reason for giving up the claim says more than the general text. Other
  // outcomes keep their own reason, so a release that is still pending stays recognisable.
  if (a.reason == kReasonReplayed) a.reason = std::string(reason);
  return a;
}

}  // namespace pellmorbus
