/*
 * Keeps a journal of renew, ack and release operations on notification claims, so that an
 * operation once begun can be resumed, retried or recognized as finished.
 * RecordClaimOperationJournal holds the rules and reaches storage through a few primitives (read,
 * write, remove and list records), which one class supplies over private JSON files and another
 * over in-memory maps. Beginning an operation writes a pending record, attempts and failures
 * rewrite it, and completion writes a done record before it removes the pending one. A stop
 * between those two steps leaves both, so lookups that care compare the pair and let a matching
 * done record win.
 */
#include "internal/pellmorbus/notify/journal.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal_json.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus {

// The request is well formed but disagrees with the stored record, or the pending record it means
// to update is gone.
const base::Error ErrCloudNotificationClaimOperationConflict =
    base::Error::Sentinel("notification claim operation mismatch");
// The request or record breaks a format rule, whatever the journal holds.
const base::Error ErrInvalidCloudNotificationClaimOperation =
    base::Error::Sentinel("invalid notification claim operation");

// Called with a step name just before a journal write or removal; an error returned from it keeps
// that step from running. The default lets each step go ahead.
base::Seam<base::Error(std::string_view step)> CloudOperationJournalStep([](std::string_view) {
  return base::Error();
});

namespace {

// Both bounds are inclusive: a renew lease runs from one second to one hour.
constexpr int64_t kMinRenewTTLMs = 1000;
constexpr int64_t kMaxRenewTTLMs = 3600000;
// Inclusive too. Validation runs before a write, so an attempt that would raise the count to
// 1000001 is refused and the stored record stays as it was.
constexpr int64_t kMaxAttempts = 1000000;
// Counted in bytes, for release reasons and error texts alike.
constexpr size_t kMaxJournalText = 512;
// Stored in place of an error text that is empty or may not be written to the journal.
constexpr std::string_view kFailedText = "notification operation failed";

const Patterns& journalPatterns() { return BusPatterns(); }
// This and the matchers below need the whole string to fit, so an id with anything before or after
// it is refused.
bool journalIsProfileHandle(std::string_view s) { return journalPatterns().profileHandlePattern.FullMatch(s); }
bool journalIsMessageID(std::string_view s) { return journalPatterns().messageIDPattern.FullMatch(s); }
bool isOpID(std::string_view s) { return journalPatterns().opIDPattern.FullMatch(s); }
bool isClaimOperation(std::string_view s) {
  return s == kClaimOperationRenew || s == kClaimOperationAck || s == kClaimOperationRelease;
}

using detail::safeJournalText;
base::TimePoint nowOr(base::TimePoint now) { return detail::journalNow(now); }

std::unexpected<base::Error> invalid() { return std::unexpected(ErrInvalidCloudNotificationClaimOperation); }
std::unexpected<base::Error> mismatch() { return std::unexpected(ErrCloudNotificationClaimOperationConflict); }

// Only a renew carries a lease. An ack or release with a nonzero one is invalid rather than having
// it ignored.
bool ttlFits(std::string_view operation, int64_t ttl_ms) {
  if (operation == kClaimOperationRenew) return ttl_ms >= kMinRenewTTLMs && ttl_ms <= kMaxRenewTTLMs;
  return ttl_ms == 0;
}

// For a release the reasons are equal; for the others both are empty.
bool releaseReasonMatchesExactly(std::string_view operation, std::string_view requested, std::string_view stored) {
  if (operation == kClaimOperationRelease) return requested == stored;
  return requested.empty() && stored.empty();
}

// A release asked for without a reason takes any pending release but a
// declined duplicate's.
bool releaseReasonLookupCompatible(std::string_view operation, std::string_view requested, std::string_view stored) {
  if (operation != kClaimOperationRelease) return requested.empty() && stored.empty();
  if (!requested.empty()) return requested == stored;
  return stored != kReleaseReasonDuplicateDeclined;
}

// The strict comparison behind begin: the holder counts, and a release reason must be equal, where
// findByMessage ignores the holder and takes a release without a reason more loosely. The
// credential profile is not compared at all, and the handling outcome is left to the caller.
bool sameSelector(std::string_view operation, std::string_view profile, std::string_view message_id,
                  std::string_view claim_id, std::string_view notification_id, std::string_view holder,
                  base::Duration lease_ttl, std::string_view reason, const CloudNotificationClaimOperation& op) {
  return op.Operation == operation && op.Profile == profile && op.LocalMessageID == message_id &&
         op.MetadataRef == privateCloudMessageRef(profile, message_id) && op.ClaimID == claim_id &&
         op.NotificationID == notification_id && op.ClaimHolder == holder &&
         op.LeaseTTLMs == journalDurationMilliseconds(lease_ttl) &&
         releaseReasonMatchesExactly(operation, reason, op.ReleaseReason);
}

}  // namespace

// Zero and negative durations both give 0, which means no lease. A fraction of a millisecond is
// dropped, so 1000.7 ms counts as 1000 and is a valid renew, while 999.7 ms counts as 999 and is
// not.
int64_t journalDurationMilliseconds(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Builds a relative reference of the form private/profile/message_id.json. Validation and lookups
// compute it again and compare, so a stored reference can't name the file of another profile or
// message.
std::string privateCloudMessageRef(std::string_view profile, std::string_view message_id) {
  return base::filepath::Join("private", profile, std::string(message_id) + ".json");
}

// Accepts "owner:" with a profile handle, or "session:" with a session id and a generation id
// parted by a colon. The offsets 6 and 8 are the lengths of those prefixes. "session:a" fails for
// want of a generation, and "session:a:b:c" fails because a second colon is left after the first
// split.
bool isLocalClaimHolder(std::string_view holder) {
  if (holder.starts_with("owner:")) return journalIsProfileHandle(holder.substr(6));
  if (!holder.starts_with("session:")) return false;
  std::string_view rest = holder.substr(8);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view session = rest.substr(0, colon), generation = rest.substr(colon + 1);
  if (generation.find(':') != std::string_view::npos) return false;
  return journalPatterns().sessionIDPattern.FullMatch(session) && journalPatterns().generationIDPattern.FullMatch(generation);
}

// An empty reason fits each operation; any other belongs to a release alone and must be journal
// text of at most 512 bytes. The result converts to true on error, which is why the callers below
// negate it or test it directly.
base::Error validateCloudOperationReleaseReason(std::string_view operation, std::string_view reason) {
  if (reason.empty()) return {};
  if (operation != kClaimOperationRelease || !safeJournalText(reason, kMaxJournalText)) {
    return ErrInvalidCloudNotificationClaimOperation;
  }
  return {};
}

// The gate on both sides of storage: records pass it before they are written and again after they
// are decoded from a file. The idempotency key must equal the op id, and a handling outcome is
// allowed on an ack only. Done and the two timestamps are not looked at; whether Done fits the
// directory is checked in claimRecordFromBytes.
base::Error validateCloudNotificationClaimOperation(const CloudNotificationClaimOperation& op) {
  const bool ok =
      isOpID(op.OpID) && op.IdempotencyKey == op.OpID && isClaimOperation(op.Operation) &&
      journalIsProfileHandle(op.Profile) && journalIsMessageID(op.LocalMessageID) &&
      op.MetadataRef == privateCloudMessageRef(op.Profile, op.LocalMessageID) &&
      (op.CredentialProfile.empty() || journalIsProfileHandle(op.CredentialProfile)) &&
      isSafeCloudID("claim", op.ClaimID) && isSafeCloudID("notification", op.NotificationID) &&
      (op.ClaimHolder.empty() || isLocalClaimHolder(op.ClaimHolder)) && ttlFits(op.Operation, op.LeaseTTLMs) &&
      !validateCloudOperationReleaseReason(op.Operation, op.ReleaseReason) &&
      (op.HandlingOutcome.empty() ||
       (op.Operation == kClaimOperationAck &&
        (op.HandlingOutcome == kHandlingOutcomeNoResponse || op.HandlingOutcome == kHandlingOutcomeQuarantined))) &&
      op.Attempts >= 0 && op.Attempts <= kMaxAttempts &&
      (op.LastError.empty() || safeJournalText(op.LastError, kMaxJournalText));
  return ok ? base::Error() : ErrInvalidCloudNotificationClaimOperation;
}

// Compares what an operation is and leaves out what changes while it runs: attempts, last error,
// timestamps and Done. That is what lets a done record equal the pending one it came from. The
// credential profile does count, so a copy taken before that profile was filled in no longer
// matches the stored record.
bool sameCloudNotificationClaimOperation(const CloudNotificationClaimOperation& a,
                                         const CloudNotificationClaimOperation& b) {
  return a.OpID == b.OpID && a.IdempotencyKey == b.IdempotencyKey && a.Operation == b.Operation &&
         a.Profile == b.Profile && a.CredentialProfile == b.CredentialProfile &&
         a.LocalMessageID == b.LocalMessageID && a.MetadataRef == b.MetadataRef && a.ClaimID == b.ClaimID &&
         a.NotificationID == b.NotificationID && a.ClaimHolder == b.ClaimHolder && a.LeaseTTLMs == b.LeaseTTLMs &&
         a.ReleaseReason == b.ReleaseReason && a.HandlingOutcome == b.HandlingOutcome;
}

// The key has no op id or credential profile, so a record matches whichever op id it was begun
// under. The holder is compared exactly, an empty one included.
bool MatchesCloudNotificationActivityComplete(const CloudNotificationClaimOperation& entry,
                                              const CloudNotificationActivityCompleteKey& key) {
  return entry.HandlingOutcome == kHandlingOutcomeNoResponse && entry.Operation == kClaimOperationAck &&
         entry.LeaseTTLMs == 0 && entry.ReleaseReason.empty() && entry.Profile == key.Profile &&
         entry.LocalMessageID == key.LocalMessageID && entry.ClaimID == key.ClaimID &&
         entry.NotificationID == key.NotificationID && entry.ClaimHolder == key.ClaimHolder;
}

// Terminal means an ack, or a release for some reason other than a declined duplicate; a renew
// doesn't count. Only the given list is looked at, so operations already done must have been
// filtered out by the caller.
bool HasPendingTerminalCloudNotificationClaimOperation(const std::vector<CloudNotificationClaimOperation>& ops) {
  for (const auto& op : ops) {
    if (op.Operation == kClaimOperationAck) return true;
    if (op.Operation == kClaimOperationRelease && op.ReleaseReason != kReleaseReasonDuplicateDeclined) return true;
  }
  return false;
}

// ---- The rules ----

base::Error RecordClaimOperationJournal::injected() const {
  std::lock_guard lock(fail_mu_);
  return fail_;
}

// From here on the wrappers below return err before they touch storage. Passing an empty error
// lifts this again.
void RecordClaimOperationJournal::FailAll(base::Error err) {
  std::lock_guard lock(fail_mu_);
  fail_ = std::move(err);
}

// The rules call this wrapper and its siblings rather than the storage primitives, so an injected
// error acts the same over files and memory. An empty optional means there is no such record and
// is not an error.
base::Result<std::optional<CloudNotificationClaimOperation>> RecordClaimOperationJournal::read(
    Area area, std::string_view op_id) {
  BASE_RETURN_IF_ERROR(injected());
  return readRecord(area, op_id);
}

base::Error RecordClaimOperationJournal::write(const CloudNotificationClaimOperation& op, bool replace) {
  BASE_RETURN_IF_ERROR(injected());
  return writePending(op, replace);
}

base::Error RecordClaimOperationJournal::writeDoneRecord(const CloudNotificationClaimOperation& op) {
  BASE_RETURN_IF_ERROR(injected());
  return writeDone(op);
}

base::Error RecordClaimOperationJournal::remove(std::string_view op_id) {
  BASE_RETURN_IF_ERROR(injected());
  return removePending(op_id);
}

base::Result<std::vector<std::string>> RecordClaimOperationJournal::ids(Area area) {
  BASE_RETURN_IF_ERROR(injected());
  return listIDs(area);
}

// Goes straight to the storage primitives, so it still shows the records while FailAll is in
// force. Errors are swallowed: a failed listing gives an empty vector, and a record that can't be
// read or has gone since the listing is left out.
std::vector<CloudNotificationClaimOperation> RecordClaimOperationJournal::snapshot(Area area) {
  std::vector<CloudNotificationClaimOperation> out;
  auto all = listIDs(area);
  if (!all) return out;
  for (const auto& id : *all) {
    auto op = readRecord(area, id);
    if (op && *op) out.push_back(std::move(**op));
  }
  return out;
}

std::vector<CloudNotificationClaimOperation> RecordClaimOperationJournal::Pending() { return snapshot(Area::kPending); }
std::vector<CloudNotificationClaimOperation> RecordClaimOperationJournal::DoneEntries() {
  return snapshot(Area::kDone);
}

// Guards each update of a pending record. It returns the stored copy rather than the caller's, so
// that a new attempt count or error text builds on what the journal holds and not on an older
// copy. A missing record is a mismatch too, which keeps an update from bringing back an operation
// that was completed or abandoned.
base::Result<CloudNotificationClaimOperation> RecordClaimOperationJournal::samePending(
    const CloudNotificationClaimOperation& entry) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(entry));
  BASE_ASSIGN_OR_RETURN(auto stored, read(Area::kPending, entry.OpID));
  if (!stored || !sameCloudNotificationClaimOperation(*stored, entry)) return mismatch();
  return *stored;
}

// Returns the first record in listing order that fits. A malformed query is an error, so an empty
// result does mean that nothing was found. The holder is not part of the query, and callers that
// care compare it on the result. The outcome must be equal: passing "" finds only records that
// have none.
base::Result<std::optional<CloudNotificationClaimOperation>> RecordClaimOperationJournal::findByMessage(
    Area area, std::string_view operation, std::string_view profile, std::string_view message_id,
    std::string_view claim_id, std::string_view notification_id, base::Duration lease_ttl,
    std::string_view release_reason, std::string_view handling_outcome) {
  if (!isClaimOperation(operation) || !journalIsProfileHandle(profile) || !journalIsMessageID(message_id) ||
      !isSafeCloudID("claim", claim_id) || !isSafeCloudID("notification", notification_id) ||
      validateCloudOperationReleaseReason(operation, release_reason)) {
    return invalid();
  }
  const int64_t ttl_ms = journalDurationMilliseconds(lease_ttl);
  if (!ttlFits(operation, ttl_ms)) return invalid();
  const std::string ref = privateCloudMessageRef(profile, message_id);
  BASE_ASSIGN_OR_RETURN(auto ids, ids(area));
  // There is no index, so records are read one by one until one fits. An error from any of those
  // reads ends the search, since the unread record might have been the match.
  for (const auto& id : ids) {
    BASE_ASSIGN_OR_RETURN(auto op, read(area, id));
    if (!op) continue;  // gone since the listing
    if (op->Operation == operation && op->Profile == profile && op->LocalMessageID == message_id &&
        op->MetadataRef == ref && op->ClaimID == claim_id && op->NotificationID == notification_id &&
        op->LeaseTTLMs == ttl_ms && op->HandlingOutcome == handling_outcome &&
        releaseReasonLookupCompatible(operation, release_reason, op->ReleaseReason)) {
      return op;
    }
  }
  return std::optional<CloudNotificationClaimOperation>();
}

// Passes an empty outcome, so acks with a handling outcome are passed over here.
base::Result<std::optional<CloudNotificationClaimOperation>> RecordClaimOperationJournal::findPending(
    std::string_view operation, std::string_view profile, std::string_view message_id, std::string_view claim_id,
    std::string_view notification_id, base::Duration lease_ttl, std::string_view release_reason) {
  BASE_ASSIGN_OR_RETURN(auto found, findByMessage(Area::kPending, operation, profile, message_id, claim_id,
                                                  notification_id, lease_ttl, release_reason, ""));
  if (!found) return found;
  // A completion interrupted after its done record is not pending.
  BASE_ASSIGN_OR_RETURN(auto done, read(Area::kDone, found->OpID));
  if (done && sameCloudNotificationClaimOperation(*done, *found)) return std::optional<CloudNotificationClaimOperation>();
  return found;
}

// Returns the existing operation where there is one and creates a pending record only otherwise,
// so a repeated start doesn't begin a second operation. With an op id that id alone is looked up;
// without one the search goes by message, claim and notification. The flag in the result is true
// when the work is already done and must not be sent again.
base::Result<CloudNotificationClaimOperationBegun> RecordClaimOperationJournal::begin(
    const CloudNotificationClaimOperationStart& start, std::string_view credential_profile,
    bool declined_duplicate_allowed) {
  const base::TimePoint now = nowOr(start.Now);
  const std::string& reason = start.ReleaseReason;
  BASE_RETURN_IF_ERROR(validateCloudOperationReleaseReason(start.Operation, reason));
  // The declined-duplicate reason is reserved for its own begin method, the one caller that passes
  // true.
  if ((reason == kReleaseReasonDuplicateDeclined && !declined_duplicate_allowed) ||
      (!credential_profile.empty() && !journalIsProfileHandle(credential_profile))) {
    return invalid();
  }
  // A record found under the caller's op id must agree in these fields too. Reusing the id for
  // other work is a conflict, not a resume.
  auto selected = [&](const CloudNotificationClaimOperation& op) {
    return sameSelector(start.Operation, start.Profile, start.LocalMessageID, start.ClaimID, start.NotificationID,
                        start.ClaimHolder, start.LeaseTTL, reason, op) &&
           op.HandlingOutcome == start.HandlingOutcome;
  };
  std::string op_id = start.OpID;
  if (!op_id.empty()) {
    if (!isOpID(op_id)) return invalid();
    // The done area is read first because an interrupted completion leaves the record in both.
    // Reading pending first would report finished work as still to do.
    BASE_ASSIGN_OR_RETURN(auto done, read(Area::kDone, op_id));
    if (done) {
      if (!selected(*done)) return mismatch();
      return CloudNotificationClaimOperationBegun{true, *done};
    }
    BASE_ASSIGN_OR_RETURN(auto pending, read(Area::kPending, op_id));
    if (pending) {
      if (!selected(*pending)) return mismatch();
      return CloudNotificationClaimOperationBegun{false, *pending};
    }
  } else {
    BASE_ASSIGN_OR_RETURN(auto pending, findPending(start.Operation, start.Profile, start.LocalMessageID,
                                                    start.ClaimID, start.NotificationID, start.LeaseTTL, reason));
    if (pending) {
      // The search compared neither the holder nor this start's outcome. A pending ack without an
      // outcome therefore conflicts with a start that asks for one, and so does a pending record
      // of another holder.
      if (pending->ClaimHolder != start.ClaimHolder || pending->HandlingOutcome != start.HandlingOutcome) {
        return mismatch();
      }
      return CloudNotificationClaimOperationBegun{false, *pending};
    }
    if (reason == kReleaseReasonDuplicateDeclined) {
      // A claim is declined once: a second lease of it finds the release done.
      BASE_ASSIGN_OR_RETURN(auto done, findByMessage(Area::kDone, start.Operation, start.Profile, start.LocalMessageID,
                                                     start.ClaimID, start.NotificationID, start.LeaseTTL, reason, ""));
      // A declined duplicate is begun without a holder, so only a done release that also lacks one
      // counts as the same decline.
      if (done && done->ClaimHolder.empty()) return CloudNotificationClaimOperationBegun{true, *done};
    }
    // A new id is made only once the search has found nothing to resume.
    BASE_ASSIGN_OR_RETURN(op_id, GenerateLocalID("op", 0));
  }

  CloudNotificationClaimOperation op;
  op.OpID = op_id;
  op.IdempotencyKey = op_id;
  op.Operation = start.Operation;
  op.Profile = start.Profile;
  // Not compared by the resume paths above, so the stored value may differ from the one passed in;
  // the quarantined begin checks it on its own.
  op.CredentialProfile = std::string(credential_profile);
  op.LocalMessageID = start.LocalMessageID;
  op.MetadataRef = privateCloudMessageRef(start.Profile, start.LocalMessageID);
  op.ClaimID = start.ClaimID;
  op.NotificationID = start.NotificationID;
  op.ClaimHolder = start.ClaimHolder;
  op.LeaseTTLMs = journalDurationMilliseconds(start.LeaseTTL);
  op.ReleaseReason = reason;
  op.HandlingOutcome = start.HandlingOutcome;
  op.CreatedAt = now;
  op.UpdatedAt = now;
  // Where the caller gave an op id, nothing has yet checked the profile, message, claim,
  // notification, holder or lease. This check keeps a malformed start out of storage.
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(op));
  base::Error err = CloudOperationJournalStep("claim.begin.write");
  // The write must not replace: it is what decides between two begins that both found no record
  // under this id.
  if (!err) err = write(op, false);
  if (!err) return CloudNotificationClaimOperationBegun{false, op};
  // Only an existing record can be resolved by reading it; other errors go to the caller.
  if (!base::Is(err, base::ErrExist)) return std::unexpected(err);
  // Another begin of the same op id won the race.
  BASE_ASSIGN_OR_RETURN(auto stored, read(Area::kPending, op_id));
  // Timestamps are ignored, so two begins with different times still agree, but the credential
  // profile must be equal here. A record that exists for the write yet reads as absent, such as an
  // unreadable file left in place, also ends as a mismatch.
  if (!stored || !sameCloudNotificationClaimOperation(*stored, op)) return mismatch();
  return CloudNotificationClaimOperationBegun{false, *stored};
}

base::Result<CloudNotificationClaimOperationBegun> RecordClaimOperationJournal::BeginCloudNotificationClaimOperation(
    const CloudNotificationClaimOperationStart& start) {
  // The quarantined ack has its own begin (it names a credential profile).
  if (start.HandlingOutcome == kHandlingOutcomeQuarantined) return invalid();
  return begin(start, "", false);
}

// Leaves the op id unset, so begin searches by the claim: a repeat finds the pending release or,
// after completion, the done one. No holder is set, which the lookup of the done release relies
// on.
base::Result<CloudNotificationClaimOperationBegun>
RecordClaimOperationJournal::BeginDeclinedDuplicateCloudNotificationReleaseOperation(std::string_view profile,
                                                                                    std::string_view message_id,
                                                                                    std::string_view claim_id,
                                                                                    std::string_view notification_id,
                                                                                    base::TimePoint now) {
  CloudNotificationClaimOperationStart start;
  start.Operation = std::string(kClaimOperationRelease);
  start.Profile = std::string(profile);
  start.LocalMessageID = std::string(message_id);
  start.ClaimID = std::string(claim_id);
  start.NotificationID = std::string(notification_id);
  start.ReleaseReason = std::string(kReleaseReasonDuplicateDeclined);
  start.Now = now;
  return begin(start, "", true);
}

// The search in begin passes over acks with an outcome, so pending quarantined acks are looked for
// here first. Without that, a repeat would get a new op id for the same ack.
base::Result<CloudNotificationClaimOperationBegun>
RecordClaimOperationJournal::BeginQuarantinedCloudNotificationAckOperation(std::string_view profile,
                                                                          std::string_view credential_profile,
                                                                          std::string_view message_id,
                                                                          std::string_view claim_id,
                                                                          std::string_view notification_id,
                                                                          base::TimePoint now) {
  // Required here, whereas begin accepts an empty credential profile.
  if (!journalIsProfileHandle(credential_profile)) return invalid();
  BASE_ASSIGN_OR_RETURN(auto pending,
                        ListPendingCloudNotificationClaimOperationsForMessage(profile, message_id, claim_id,
                                                                              notification_id));
  for (const auto& op : pending) {
    if (op.Operation != kClaimOperationAck || op.HandlingOutcome != kHandlingOutcomeQuarantined) continue;
    if (op.CredentialProfile == credential_profile) return CloudNotificationClaimOperationBegun{false, op};
    // A record without a credential profile may still be given one; a record with a different one
    // is never switched over.
    if (!op.CredentialProfile.empty()) return mismatch();
    BASE_ASSIGN_OR_RETURN(auto ensured,
                          EnsureCloudNotificationClaimOperationCredentialProfile(op, credential_profile, now));
    return CloudNotificationClaimOperationBegun{false, ensured};
  }
  CloudNotificationClaimOperationStart start;
  start.Operation = std::string(kClaimOperationAck);
  start.Profile = std::string(profile);
  start.LocalMessageID = std::string(message_id);
  start.ClaimID = std::string(claim_id);
  start.NotificationID = std::string(notification_id);
  start.HandlingOutcome = std::string(kHandlingOutcomeQuarantined);
  start.Now = now;
  BASE_ASSIGN_OR_RETURN(auto begun, begin(start, credential_profile, false));
  // An operation already done is accepted whatever its credential profile, since nothing is left
  // to send. A pending one must carry the profile asked for.
  if (begun.AlreadyDone || begun.Entry.CredentialProfile == credential_profile) return begun;
  return mismatch();
}

base::Result<std::optional<CloudNotificationClaimOperation>>
RecordClaimOperationJournal::ReadDoneCloudNotificationClaimOperation(std::string_view op_id) {
  if (!isOpID(op_id)) return invalid();
  return read(Area::kDone, op_id);
}

// Reads once. The retrying is done by the file storage, which repeats a refused read in the
// pending area only.
base::Result<std::optional<CloudNotificationClaimOperation>>
RecordClaimOperationJournal::ReadPendingCloudNotificationClaimOperationWithRetry(std::string_view op_id) {
  if (!isOpID(op_id)) return invalid();
  return read(Area::kPending, op_id);
}

// A record held by someone else is reported as not found, not as a conflict the way begin treats
// it.
base::Result<std::optional<CloudNotificationClaimOperation>> RecordClaimOperationJournal::findActivityComplete(
    Area area, const CloudNotificationActivityCompleteKey& key) {
  BASE_ASSIGN_OR_RETURN(auto found, findByMessage(area, kClaimOperationAck, key.Profile, key.LocalMessageID,
                                                  key.ClaimID, key.NotificationID, base::Duration::zero(), "",
                                                  kHandlingOutcomeNoResponse));
  if (found && found->ClaimHolder != key.ClaimHolder) return std::optional<CloudNotificationClaimOperation>();
  return found;
}

base::Result<std::optional<CloudNotificationClaimOperation>>
RecordClaimOperationJournal::FindDoneCloudNotificationActivityComplete(const CloudNotificationActivityCompleteKey& key) {
  return findActivityComplete(Area::kDone, key);
}

// Does not consult the done area, so a pending record left behind by an interrupted completion is
// still returned.
base::Result<std::optional<CloudNotificationClaimOperation>>
RecordClaimOperationJournal::FindPendingCloudNotificationActivityComplete(
    const CloudNotificationActivityCompleteKey& key) {
  return findActivityComplete(Area::kPending, key);
}

// With an empty reason this finds a done release with any reason except the declined duplicate's;
// to find that one, its reason must be passed.
base::Result<std::optional<CloudNotificationClaimOperation>> RecordClaimOperationJournal::FindDoneCloudNotificationRelease(
    std::string_view profile, std::string_view message_id, std::string_view claim_id,
    std::string_view notification_id, std::string_view release_reason) {
  return findByMessage(Area::kDone, kClaimOperationRelease, profile, message_id, claim_id, notification_id,
                       base::Duration::zero(), release_reason, "");
}

// Returns the pending area as it stands, including records whose done record is already written.
// The two narrower lists below drop those.
base::Result<std::vector<CloudNotificationClaimOperation>>
RecordClaimOperationJournal::ListPendingCloudNotificationClaimOperations() {
  BASE_ASSIGN_OR_RETURN(auto ids, ids(Area::kPending));
  std::vector<CloudNotificationClaimOperation> out;
  for (const auto& id : ids) {
    BASE_ASSIGN_OR_RETURN(auto op, read(Area::kPending, id));
    if (op) out.push_back(std::move(*op));
  }
  return out;
}

base::Result<std::vector<CloudNotificationClaimOperation>>
RecordClaimOperationJournal::ListPendingCloudNotificationClaimOperationsForLocalMessage(std::string_view profile,
                                                                                      std::string_view message_id) {
  BASE_ASSIGN_OR_RETURN(auto all, ListPendingCloudNotificationClaimOperations());
  std::vector<CloudNotificationClaimOperation> out;
  for (auto& op : all) {
    if (op.Profile != profile || op.LocalMessageID != message_id) continue;
    BASE_ASSIGN_OR_RETURN(auto done, read(Area::kDone, op.OpID));
    // A done record hides the pending one only if the two describe the same operation. One that
    // merely shares the op id leaves it listed.
    if (done && sameCloudNotificationClaimOperation(*done, op)) continue;
    out.push_back(std::move(op));
  }
  return out;
}

// The arguments are not validated. Stored records are, so a malformed id simply matches nothing
// and gives an empty list.
base::Result<std::vector<CloudNotificationClaimOperation>>
RecordClaimOperationJournal::ListPendingCloudNotificationClaimOperationsForMessage(std::string_view profile,
                                                                                 std::string_view message_id,
                                                                                 std::string_view claim_id,
                                                                                 std::string_view notification_id) {
  BASE_ASSIGN_OR_RETURN(auto ops, ListPendingCloudNotificationClaimOperationsForLocalMessage(profile, message_id));
  std::erase_if(ops, [&](const CloudNotificationClaimOperation& op) {
    return op.ClaimID != claim_id || op.NotificationID != notification_id;
  });
  return ops;
}

// Counts the attempt and clears the last error, so an error text found later belongs to a failure
// recorded after the latest attempt. The entry may have an outdated count: with 2 in the entry and
// 3 stored, 4 is written.
base::Error RecordClaimOperationJournal::RecordCloudNotificationClaimOperationAttempt(
    base::TimePoint now, const CloudNotificationClaimOperation& entry) {
  BASE_ASSIGN_OR_RETURN(auto stored, samePending(entry));
  stored.Attempts++;
  stored.UpdatedAt = nowOr(now);
  stored.LastError.clear();
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("claim.attempt.write"));
  return write(stored, true);
}

// Leaves the attempt count alone, as the attempt itself was already counted by the method above.
base::Error RecordClaimOperationJournal::RecordCloudNotificationClaimOperationFailure(
    const base::Error& err, base::TimePoint now, const CloudNotificationClaimOperation& entry) {
  BASE_ASSIGN_OR_RETURN(auto stored, samePending(entry));
  stored.UpdatedAt = nowOr(now);
  const std::string text = err ? err.Message() : std::string(kFailedText);
  // Validation would refuse a record with an unfit text, and the failure would go unrecorded. A
  // message of 513 bytes, or one with a line break, is therefore replaced as a whole by the fixed
  // text and not cut.
  stored.LastError = !text.empty() && safeJournalText(text, kMaxJournalText) ? text : std::string(kFailedText);
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("claim.failure.write"));
  return write(stored, true);
}

// Fills in a credential profile once. The same profile again returns the stored record without a
// write, and another one is a mismatch. Callers must go on with the returned record, because the
// entry they passed in no longer matches the stored one after the profile is set.
base::Result<CloudNotificationClaimOperation>
RecordClaimOperationJournal::EnsureCloudNotificationClaimOperationCredentialProfile(
    const CloudNotificationClaimOperation& entry, std::string_view credential_profile, base::TimePoint now) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(entry));
  // With nothing to fill in, the entry comes back without a look at the journal, so this result
  // doesn't prove that it is still pending.
  if (credential_profile.empty()) return entry;
  if (!journalIsProfileHandle(credential_profile)) return invalid();
  BASE_ASSIGN_OR_RETURN(auto stored, samePending(entry));
  if (stored.CredentialProfile == credential_profile) return stored;
  if (!stored.CredentialProfile.empty()) return mismatch();
  stored.CredentialProfile = std::string(credential_profile);
  stored.UpdatedAt = nowOr(now);
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("claim.credential_profile.write"));
  BASE_RETURN_IF_ERROR(write(stored, true));
  return stored;
}

// Drops a pending operation without writing a done record, so later lookups find no trace of it.
// If the record is gone or describes something else, nothing is removed and the call succeeds,
// which makes it repeatable.
base::Error RecordClaimOperationJournal::AbandonCloudNotificationClaimOperation(
    const CloudNotificationClaimOperation& entry) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(entry));
  BASE_ASSIGN_OR_RETURN(auto stored, read(Area::kPending, entry.OpID));
  if (!stored || !sameCloudNotificationClaimOperation(*stored, entry)) return {};
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("claim.abandon.remove_pending"));
  return remove(entry.OpID);
}

// Stops at the first error with the earlier renews already removed. Calling it again with the same
// list is fine, since those count as success.
base::Error RecordClaimOperationJournal::AbandonPendingCloudNotificationRenewOperations(
    const std::vector<CloudNotificationClaimOperation>& ops) {
  for (const auto& op : ops) {
    if (op.Operation != kClaimOperationRenew) continue;
    BASE_RETURN_IF_ERROR(AbandonCloudNotificationClaimOperation(op));
  }
  return {};
}

// Can be repeated after a failure at either step: the done record is simply written again, and
// removing a pending record that is already gone succeeds.
base::Error RecordClaimOperationJournal::CompleteCloudNotificationClaimOperation(
    base::TimePoint now, const CloudNotificationClaimOperation& entry) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(entry));
  BASE_ASSIGN_OR_RETURN(auto stored, read(Area::kPending, entry.OpID));
  // The stored copy is preferred because it has the current attempt count. When the pending record
  // is already gone, the caller's entry takes its place.
  CloudNotificationClaimOperation done = stored && sameCloudNotificationClaimOperation(*stored, entry) ? *stored : entry;
  // Needed for reading it back: the file journal refuses a record in the done directory that
  // doesn't have this set.
  done.Done = true;
  done.UpdatedAt = nowOr(now);
  done.LastError.clear();
  // The done record must be stored before the pending one goes. In the opposite order, a stop in
  // between would lose the operation, and a later begin would start it afresh.
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("claim.complete.write_done"));
  BASE_RETURN_IF_ERROR(writeDoneRecord(done));
  BASE_RETURN_IF_ERROR(CloudOperationJournalStep("claim.complete.remove_pending"));
  return remove(entry.OpID);
}

// ---- Files ----

std::string pendingCloudNotificationClaimOperationPath(const Paths& paths, std::string_view op_id) {
  return base::filepath::Join(paths.OpsPending, std::string(op_id) + ".json");
}

std::string doneCloudNotificationClaimOperationPath(const Paths& paths, std::string_view op_id) {
  return base::filepath::Join(paths.OpsDone, std::string(op_id) + ".json");
}

namespace detail {

bool safeJournalText(std::string_view s, size_t max) {
  if (s.size() > max) return false;
  // The explicit length of 3 keeps the NUL byte in the set; built from the bare literal, the view
  // would end before it.
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return !containsSecretValue(s);
}

// A default-constructed time stands for the current time, so callers may leave it unset.
base::TimePoint journalNow(base::TimePoint now) { return now == base::TimePoint{} ? base::Now() : now; }

// Gives the bytes, an empty optional if the file doesn't exist, or an error. Only with retry set,
// and only for ErrCapabilityUnsafe, does it try again: up to five reads with waits of 10, 20, 30
// and 40 ms between them, 100 ms in all, and the fifth refusal is returned.
base::Result<std::optional<std::string>> readJournalFile(const Paths& paths, const std::string& path,
                                                         std::string_view label, bool retry) {
  constexpr int kTries = 5;
  for (int failures = 0;;) {
    auto bytes = readPrivateCloudMetadataFile(paths, path, label);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (base::Is(bytes.error(), base::ErrNotExist)) return std::optional<std::string>();
    if (!retry || !base::Is(bytes.error(), ErrCapabilityUnsafe) || ++failures >= kTries) {
      // Which file was refused, beside why.
      if (base::Is(bytes.error(), ErrCapabilityUnsafe)) {
        return std::unexpected(base::Errorf("%w: %s", bytes.error(), path));
      }
      return std::unexpected(bytes.error());
    }
    base::Sleep(std::chrono::milliseconds(10) * failures);
  }
}

// A missing directory counts as an empty one, so a journal that was never written to lists
// nothing. Other names in the directory are passed over without an error.
base::Result<std::vector<std::string>> journalOpIDs(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<std::string>();
    return std::unexpected(entries.error());
  }
  std::vector<std::string> ids;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with("op_") || !name.ends_with(".json")) continue;
    // Cuts off the five characters of ".json"; the rest must be a full op id, since a fitting
    // prefix and suffix alone don't make it one.
    std::string_view stem = name.substr(0, name.size() - 5);
    if (isOpID(stem)) ids.emplace_back(stem);
  }
  return ids;
}

// A file that is already gone is no error, and the directory is synced even then. If an earlier
// call removed the file but failed to sync, a repeat still gets the removal onto disk.
base::Error removeJournalFile(const std::string& dir, const std::string& path) {
  if (base::Error err = base::Unlink(path); err && !base::Is(err, base::ErrNotExist)) return err;
  return pellmorbus::detail::syncDir(dir);
}

}  // namespace detail

namespace {

// The record of op_id in the bytes of its file in the pending or done
// directory, or why they are not it.
base::Result<CloudNotificationClaimOperation> claimRecordFromBytes(std::string_view bytes, std::string_view op_id,
                                                                   bool pending) {
  BASE_ASSIGN_OR_RETURN(CloudNotificationClaimOperation op, detail::decodeCloudNotificationClaimOperation(bytes));
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(op));
  // The file name decides which operation is expected, so a record copied under another name is
  // refused. The second test wants Done false in the pending directory and true in the done one: a
  // pending file with Done true compares true with true and is a mismatch.
  if (op.OpID != op_id || op.Done == pending) return mismatch();
  return op;
}

}  // namespace

FileClaimOperationJournal::FileClaimOperationJournal(Paths paths, UnreadableClaimRecords unreadable)
    : paths_(std::move(paths)), unreadable_(unreadable) {}

// Replaces the earlier report function; a read already under way may still call the one it copied.
void FileClaimOperationJournal::ReportUnreadableRecordsTo(UnreadableRecordReport report) {
  std::lock_guard lock(report_mu_);
  report_ = std::move(report);
}

// Turns an unreadable record into an absent one: success here makes readRecord return an empty
// optional. In set-aside mode the file is moved first, and a failure to move it or to sync becomes
// the read's error. In the other mode the file stays where it is and is reported again at each
// read that meets it.
base::Error FileClaimOperationJournal::unreadable(const std::string& path, const base::Error& why) {
  SetAsideFile file{.Path = path, .Reason = SetAsideReason(why)};
  if (unreadable_ == UnreadableClaimRecords::kSetAside) {
    BASE_ASSIGN_OR_RETURN(std::optional<SetAsideFile> aside, SetFileAside(path, file.Reason));
    if (!aside) return {};  // gone meanwhile
    // The move is synced before it is reported, so the report doesn't name a place the file might
    // not have after a crash.
    BASE_RETURN_IF_ERROR(base::FsyncDir(base::filepath::Dir(path)));
    file = std::move(*aside);
  }
  UnreadableRecordReport report;
  {
    // The function is copied under the lock and called after it is released, so a slow report
    // doesn't block others and may itself install a new one.
    std::lock_guard lock(report_mu_);
    report = report_;
  }
  if (report) report(file);
  return {};
}

// Separates three cases: a good record, no record (the file is missing or was handled as
// unreadable), and an error of the surroundings. Only a fault in the file itself goes to
// unreadable(), since a disk or directory fault says nothing about the record and treating it as
// absent would hide a pending operation.
base::Result<std::optional<CloudNotificationClaimOperation>> FileClaimOperationJournal::readRecord(
    Area area, std::string_view op_id) {
  if (!isOpID(op_id)) return invalid();
  const bool pending = area == Area::kPending;
  const std::string path = pending ? pendingCloudNotificationClaimOperationPath(paths_, op_id)
                                   : doneCloudNotificationClaimOperationPath(paths_, op_id);
  // The pending read bridges the second name of a publication in progress.
  auto bytes = detail::readJournalFile(
      paths_, path, pending ? "notification claim operation" : "done notification claim operation", pending);
  base::Error why;
  if (!bytes) {
    // A fault that is not the file's own (its directories, a second name,
    // the disk) is the reader's error, as it was.
    if (!base::Is(bytes.error(), ErrPrivateCloudMetadataTooLarge) && !FileItselfUnreadable(path)) {
      return std::unexpected(bytes.error());
    }
    why = bytes.error();
  } else if (!*bytes) {
    return std::optional<CloudNotificationClaimOperation>();
  } else if (auto op = claimRecordFromBytes(**bytes, op_id, pending)) {
    return std::optional(std::move(*op));
  } else {
    why = op.error();
  }
  BASE_RETURN_IF_ERROR(unreadable(path, why));
  return std::optional<CloudNotificationClaimOperation>();
}

// Clears the pending directory of files that don't read as their record and returns where each
// went. It is stricter than readRecord, which passes some read faults on as errors. Reads are not
// retried, so a record caught in the middle of its publication would count as unreadable; it needs
// a time when no writer is at work. On an error the files moved so far stay moved, but their list
// is not returned.
base::Result<std::vector<SetAsideFile>> SetAsideUnreadablePendingCloudClaimOperations(const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> ids, detail::journalOpIDs(paths.OpsPending));
  std::vector<SetAsideFile> out;
  for (const std::string& id : ids) {
    const std::string path = pendingCloudNotificationClaimOperationPath(paths, id);
    base::Error why;
    // Whatever keeps the file from reading as this pending record (not a
    // private regular file of the user, too large, cut short, not JSON,
    // invalid, another operation's) sets it aside.
    if (auto bytes = detail::readJournalFile(paths, path, "notification claim operation", false); !bytes) {
      why = bytes.error();
    } else if (!*bytes) {
      continue;  // removed meanwhile
    } else if (auto op = claimRecordFromBytes(**bytes, id, true); !op) {
      why = op.error();
    } else {
      continue;
    }
    BASE_ASSIGN_OR_RETURN(std::optional<SetAsideFile> aside, SetFileAside(path, SetAsideReason(why)));
    // Empty when the file vanished before it could be moved, so there is nothing to list.
    if (aside) out.push_back(std::move(*aside));
  }
  // One sync covers all the moves, and it is skipped when none was made.
  if (!out.empty()) BASE_RETURN_IF_ERROR(base::FsyncDir(paths.OpsPending));
  return out;
}

// Without replace, an existing file must make the write fail with ErrExist, which begin relies on
// to settle a race. Validation comes first, so the op id is known to be well formed before it
// becomes a path.
base::Error FileClaimOperationJournal::writePending(const CloudNotificationClaimOperation& op, bool replace) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(op));
  const std::string path = pendingCloudNotificationClaimOperationPath(paths_, op.OpID);
  const std::string data = detail::encodeCloudNotificationClaimOperation(op);
  return replace ? WritePrivateFileAtomic(path, data, 0600) : WritePrivateFileAtomicNoReplace(path, data, 0600);
}

// Replaces an existing done record, so that a completion can be repeated.
base::Error FileClaimOperationJournal::writeDone(const CloudNotificationClaimOperation& op) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(op));
  return WritePrivateFileAtomic(doneCloudNotificationClaimOperationPath(paths_, op.OpID),
                                detail::encodeCloudNotificationClaimOperation(op), 0600);
}

// Doesn't check the op id; the rules call it only for entries they have validated.
base::Error FileClaimOperationJournal::removePending(std::string_view op_id) {
  return detail::removeJournalFile(paths_.OpsPending, pendingCloudNotificationClaimOperationPath(paths_, op_id));
}

base::Result<std::vector<std::string>> FileClaimOperationJournal::listIDs(Area area) {
  return detail::journalOpIDs(area == Area::kPending ? paths_.OpsPending : paths_.OpsDone);
}

// ---- Memory ----

base::Result<std::optional<CloudNotificationClaimOperation>> MemoryClaimOperationJournal::readRecord(
    Area area, std::string_view op_id) {
  // Checks the id as the file journal does, so that a malformed one is an error in both and not
  // just a record that isn't found.
  if (!isOpID(op_id)) return invalid();
  std::lock_guard lock(mu_);
  const auto& m = area == Area::kPending ? pending_ : done_;
  auto it = m.find(std::string(op_id));
  if (it == m.end()) return std::optional<CloudNotificationClaimOperation>();
  // Returns a copy made under the lock, so later writes don't change what the caller holds.
  return std::optional(it->second);
}

// The check and the insertion share one lock, so of two begins with the same op id one gets
// ErrExist, as with files.
base::Error MemoryClaimOperationJournal::writePending(const CloudNotificationClaimOperation& op, bool replace) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(op));
  std::lock_guard lock(mu_);
  if (!replace && pending_.contains(op.OpID)) return base::ErrExist;
  pending_[op.OpID] = op;
  return {};
}

base::Error MemoryClaimOperationJournal::writeDone(const CloudNotificationClaimOperation& op) {
  BASE_RETURN_IF_ERROR(validateCloudNotificationClaimOperation(op));
  std::lock_guard lock(mu_);
  done_[op.OpID] = op;
  return {};
}

// Erasing an absent id does nothing and succeeds, in line with the file journal.
base::Error MemoryClaimOperationJournal::removePending(std::string_view op_id) {
  std::lock_guard lock(mu_);
  pending_.erase(std::string(op_id));
  return {};
}

// The ids are copied and the lock is released before the records are read. One may be gone by
// then, which is why the callers skip an empty read.
base::Result<std::vector<std::string>> MemoryClaimOperationJournal::listIDs(Area area) {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, op] : area == Area::kPending ? pending_ : done_) ids.push_back(id);
  return ids;
}

}  // namespace pellmorbus
