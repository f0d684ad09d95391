// The claim-operation journal of cloud messages. A renew, ack or release of
// a cloud claim is written here as a pending entry before the service is
// called; once the local effect is stored the entry is completed (moved to
// done). An entry whose remote outcome is uncertain stays pending with its
// last error and is replayed later with the same operation id, which the
// service takes as its idempotency key; a definitive remote failure abandons
// (deletes) it.
//
// The rules of the journal (begin, lookups, attempts, failures, completion)
// are written once over a small set of record primitives; the daemon keeps
// the records as files (FileClaimOperationJournal, bus/ops/pending and
// bus/ops/done), tests may keep them in memory (MemoryClaimOperationJournal).
// The two behave the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/set_aside.h"

namespace pellmorbus {

inline constexpr std::string_view kClaimOperationRenew = "renew";
inline constexpr std::string_view kClaimOperationAck = "ack";
inline constexpr std::string_view kClaimOperationRelease = "release";
// The handling outcome of an activity-completion ack.
inline constexpr std::string_view kHandlingOutcomeNoResponse = "no_response";
// The handling outcome of the acknowledgement of a quarantined message.
inline constexpr std::string_view kHandlingOutcomeQuarantined = "quarantined";
// The release reason of a second lease of a notification that already has
// a local message.
inline constexpr std::string_view kReleaseReasonDuplicateDeclined = "duplicate_notification_declined";

// One claim operation, the fields in the order of its JSON keys.
struct CloudNotificationClaimOperation {
  std::string OpID;            // "op_id"
  std::string IdempotencyKey;  // "idempotency_key", always OpID
  std::string Operation;       // "renew", "ack" or "release"
  std::string Profile;
  std::string CredentialProfile;  // empty: Profile's credential authorizes the call
  std::string LocalMessageID;
  std::string MetadataRef;  // "private/<profile>/<message id>.json", relative to bus/
  std::string ClaimID;
  std::string NotificationID;
  std::string ClaimHolder;      // may be empty (daemon-internal operations)
  int64_t LeaseTTLMs = 0;       // renew only
  std::string ReleaseReason;    // release only, may be empty
  std::string HandlingOutcome;  // ack only: "no_response" or "quarantined"
  base::TimePoint CreatedAt{};
  base::TimePoint UpdatedAt{};
  bool Done = false;  // JSON "state": "pending" or "done"
  int64_t Attempts = 0;
  std::string LastError;

  bool operator==(const CloudNotificationClaimOperation&) const = default;
};

// What BeginCloudNotificationClaimOperation is asked to journal.
struct CloudNotificationClaimOperationStart {
  std::string Operation;
  std::string Profile;
  std::string LocalMessageID;
  std::string ClaimID;
  std::string NotificationID;
  std::string ClaimHolder;
  base::Duration LeaseTTL{};
  base::TimePoint Now{};  // zero: the current time
  std::string ReleaseReason;
  std::string HandlingOutcome;  // "" or "no_response"; the quarantined ack has its own begin
  // The caller's idempotency id; empty: an existing pending entry of the
  // message's operation is reused, else a new "op" id is made.
  std::string OpID;
};

struct CloudNotificationClaimOperationBegun {
  bool AlreadyDone = false;  // the same operation is already done; Entry is the done entry
  CloudNotificationClaimOperation Entry;
};

// The key of an activity-completion ack.
struct CloudNotificationActivityCompleteKey {
  std::string Profile;
  std::string LocalMessageID;
  std::string ClaimID;
  std::string NotificationID;
  std::string ClaimHolder;
};

// "notification claim operation mismatch": an operation id, or a pending
// operation of the message, names an entry that does not fit the request.
extern const base::Error ErrCloudNotificationClaimOperationConflict;
// "invalid notification claim operation".
extern const base::Error ErrInvalidCloudNotificationClaimOperation;

// Whether two entries are the same operation: every identifying field (op
// id, idempotency key, operation, profiles, message, metadata reference,
// claim, notification, holder, lease time-to-live, release reason, handling
// outcome); not the times, state, attempts or last error.
bool sameCloudNotificationClaimOperation(const CloudNotificationClaimOperation& a,
                                         const CloudNotificationClaimOperation& b);
// Whether an entry is the activity-completion ack of the key.
bool MatchesCloudNotificationActivityComplete(const CloudNotificationClaimOperation& entry,
                                              const CloudNotificationActivityCompleteKey& key);
// True when the list holds an ack, or a release other than a declined
// duplicate's.
bool HasPendingTerminalCloudNotificationClaimOperation(const std::vector<CloudNotificationClaimOperation>& ops);
// "private/<profile>/<message id>.json".
std::string privateCloudMessageRef(std::string_view profile, std::string_view message_id);
// "owner:<profile handle>" or "session:<session id>:<generation id>".
bool isLocalClaimHolder(std::string_view holder);
// Every rule of a stored record; "invalid notification claim operation".
base::Error validateCloudNotificationClaimOperation(const CloudNotificationClaimOperation& op);
// A release reason is allowed only on a release: at most 512 bytes, one
// line, nothing secret-looking.
base::Error validateCloudOperationReleaseReason(std::string_view operation, std::string_view reason);

// Spans of zero or less are 0, others truncated to whole milliseconds.
int64_t journalDurationMilliseconds(base::Duration d);

// Called before each write or removal step of the journals with the step's
// name ("claim.begin.write", "claim.complete.write_done",
// "claim.complete.remove_pending", "wait.create.write",
// "wait.complete.write_done", "wait.remove_pending", ...); a
// returned error fails that step as if the disk had refused it. The default
// returns none. Tests use it to stop an operation between two writes.
extern base::Seam<base::Error(std::string_view step)> CloudOperationJournalStep;

class ClaimOperationJournal {
 public:
  virtual ~ClaimOperationJournal() = default;

  // Writes (or finds) the pending entry of the operation. An operation id
  // that names a done entry of the same operation answers AlreadyDone; one
  // that names an entry with other fields answers the mismatch error. A
  // release reason of a declined duplicate is refused here.
  virtual base::Result<CloudNotificationClaimOperationBegun> BeginCloudNotificationClaimOperation(
      const CloudNotificationClaimOperationStart& start) = 0;
  // The release of a declined duplicate lease (no holder, a new op id unless
  // one is pending).
  virtual base::Result<CloudNotificationClaimOperationBegun> BeginDeclinedDuplicateCloudNotificationReleaseOperation(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id, base::TimePoint now) = 0;
  // The acknowledgement of a quarantined message, authorized by the
  // credential of credential_profile.
  virtual base::Result<CloudNotificationClaimOperationBegun> BeginQuarantinedCloudNotificationAckOperation(
      std::string_view profile, std::string_view credential_profile, std::string_view message_id,
      std::string_view claim_id, std::string_view notification_id, base::TimePoint now) = 0;

  virtual base::Result<std::optional<CloudNotificationClaimOperation>> ReadDoneCloudNotificationClaimOperation(
      std::string_view op_id) = 0;
  // Retried while a replacement of the entry is in progress.
  virtual base::Result<std::optional<CloudNotificationClaimOperation>>
  ReadPendingCloudNotificationClaimOperationWithRetry(std::string_view op_id) = 0;

  virtual base::Result<std::optional<CloudNotificationClaimOperation>> FindDoneCloudNotificationActivityComplete(
      const CloudNotificationActivityCompleteKey& key) = 0;
  virtual base::Result<std::optional<CloudNotificationClaimOperation>>
  FindPendingCloudNotificationActivityComplete(const CloudNotificationActivityCompleteKey& key) = 0;
  // The done release of one claim of one notification of a local message,
  // with that release reason (a repeated release without its op id).
  virtual base::Result<std::optional<CloudNotificationClaimOperation>> FindDoneCloudNotificationRelease(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id, std::string_view release_reason) = 0;

  // The pending entries of one local message in op-id order, without those
  // whose completion was interrupted after the done record was written.
  virtual base::Result<std::vector<CloudNotificationClaimOperation>>
  ListPendingCloudNotificationClaimOperationsForLocalMessage(std::string_view profile,
                                                             std::string_view message_id) = 0;
  // Of those, the ones of one claim of one notification.
  virtual base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperationsForMessage(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id) = 0;
  // Every pending entry in ascending operation-id order (the order in which
  // repair replays them).
  virtual base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperations() = 0;

  // Writes the done record, then removes the pending entry.
  virtual base::Error CompleteCloudNotificationClaimOperation(base::TimePoint now,
                                                              const CloudNotificationClaimOperation& entry) = 0;
  // Counts one more remote attempt of the pending entry and clears its last
  // error.
  virtual base::Error RecordCloudNotificationClaimOperationAttempt(
      base::TimePoint now, const CloudNotificationClaimOperation& entry) = 0;
  // Stores the last error in the pending entry, which stays for a replay.
  virtual base::Error RecordCloudNotificationClaimOperationFailure(
      const base::Error& err, base::TimePoint now, const CloudNotificationClaimOperation& entry) = 0;
  // Sets the credential profile of a pending entry that has none.
  virtual base::Result<CloudNotificationClaimOperation> EnsureCloudNotificationClaimOperationCredentialProfile(
      const CloudNotificationClaimOperation& entry, std::string_view credential_profile, base::TimePoint now) = 0;
  // Deletes the pending entry when it is still this operation.
  virtual base::Error AbandonCloudNotificationClaimOperation(const CloudNotificationClaimOperation& entry) = 0;
  // Abandons every renewal of the list, in order; stops at the first error.
  virtual base::Error AbandonPendingCloudNotificationRenewOperations(
      const std::vector<CloudNotificationClaimOperation>& ops) = 0;

  // Where the journal reports each record file it found unreadable (and
  // set aside, see FileClaimOperationJournal). A journal without files
  // reports nothing.
  using UnreadableRecordReport = std::function<void(const SetAsideFile&)>;
  virtual void ReportUnreadableRecordsTo(UnreadableRecordReport report) { (void)report; }
};

// The journal's rules over record primitives. The primitives see validated
// records only and keep no state beyond them.
class RecordClaimOperationJournal : public ClaimOperationJournal {
 public:
  base::Result<CloudNotificationClaimOperationBegun> BeginCloudNotificationClaimOperation(
      const CloudNotificationClaimOperationStart& start) final;
  base::Result<CloudNotificationClaimOperationBegun> BeginDeclinedDuplicateCloudNotificationReleaseOperation(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id, base::TimePoint now) final;
  base::Result<CloudNotificationClaimOperationBegun> BeginQuarantinedCloudNotificationAckOperation(
      std::string_view profile, std::string_view credential_profile, std::string_view message_id,
      std::string_view claim_id, std::string_view notification_id, base::TimePoint now) final;
  base::Result<std::optional<CloudNotificationClaimOperation>> ReadDoneCloudNotificationClaimOperation(
      std::string_view op_id) final;
  base::Result<std::optional<CloudNotificationClaimOperation>> ReadPendingCloudNotificationClaimOperationWithRetry(
      std::string_view op_id) final;
  base::Result<std::optional<CloudNotificationClaimOperation>> FindDoneCloudNotificationActivityComplete(
      const CloudNotificationActivityCompleteKey& key) final;
  base::Result<std::optional<CloudNotificationClaimOperation>> FindPendingCloudNotificationActivityComplete(
      const CloudNotificationActivityCompleteKey& key) final;
  base::Result<std::optional<CloudNotificationClaimOperation>> FindDoneCloudNotificationRelease(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id, std::string_view release_reason) final;
  base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperationsForLocalMessage(
      std::string_view profile, std::string_view message_id) final;
  base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperationsForMessage(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id) final;
  base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperations() final;
  base::Error CompleteCloudNotificationClaimOperation(base::TimePoint now,
                                                      const CloudNotificationClaimOperation& entry) final;
  base::Error RecordCloudNotificationClaimOperationAttempt(base::TimePoint now,
                                                           const CloudNotificationClaimOperation& entry) final;
  base::Error RecordCloudNotificationClaimOperationFailure(const base::Error& err, base::TimePoint now,
                                                           const CloudNotificationClaimOperation& entry) final;
  base::Result<CloudNotificationClaimOperation> EnsureCloudNotificationClaimOperationCredentialProfile(
      const CloudNotificationClaimOperation& entry, std::string_view credential_profile, base::TimePoint now) final;
  base::Error AbandonCloudNotificationClaimOperation(const CloudNotificationClaimOperation& entry) final;
  base::Error AbandonPendingCloudNotificationRenewOperations(
      const std::vector<CloudNotificationClaimOperation>& ops) final;

  // Every later call fails with err until cleared with an empty error
  // (tests of journal failures).
  void FailAll(base::Error err);
  // Snapshots for tests, in op-id order; records that do not read are left
  // out.
  std::vector<CloudNotificationClaimOperation> Pending();
  std::vector<CloudNotificationClaimOperation> DoneEntries();

 protected:
  enum class Area { kPending, kDone };
  // A record by op id (validated, its op id and state fitting the area), or
  // none. The pending read bridges a replacement in progress.
  virtual base::Result<std::optional<CloudNotificationClaimOperation>> readRecord(Area area,
                                                                                  std::string_view op_id) = 0;
  // Writes a pending record; without replace an existing one gives an error
  // matching base::ErrExist.
  virtual base::Error writePending(const CloudNotificationClaimOperation& op, bool replace) = 0;
  // Writes (replacing) the done record.
  virtual base::Error writeDone(const CloudNotificationClaimOperation& op) = 0;
  // Removes the pending record; a missing one is fine.
  virtual base::Error removePending(std::string_view op_id) = 0;
  // The op ids of the area in byte order.
  virtual base::Result<std::vector<std::string>> listIDs(Area area) = 0;

 private:
  base::Result<CloudNotificationClaimOperationBegun> begin(const CloudNotificationClaimOperationStart& start,
                                                           std::string_view credential_profile,
                                                           bool declined_duplicate_allowed);
  base::Result<std::optional<CloudNotificationClaimOperation>> findByMessage(
      Area area, std::string_view operation, std::string_view profile, std::string_view message_id,
      std::string_view claim_id, std::string_view notification_id, base::Duration lease_ttl,
      std::string_view release_reason, std::string_view handling_outcome);
  base::Result<std::optional<CloudNotificationClaimOperation>> findPending(
      std::string_view operation, std::string_view profile, std::string_view message_id,
      std::string_view claim_id, std::string_view notification_id, base::Duration lease_ttl,
      std::string_view release_reason);
  base::Result<std::optional<CloudNotificationClaimOperation>> findActivityComplete(
      Area area, const CloudNotificationActivityCompleteKey& key);
  base::Result<CloudNotificationClaimOperation> samePending(const CloudNotificationClaimOperation& entry);
  std::vector<CloudNotificationClaimOperation> snapshot(Area area);
  // The primitives behind the injected failure of FailAll.
  base::Error injected() const;
  base::Result<std::optional<CloudNotificationClaimOperation>> read(Area area, std::string_view op_id);
  base::Error write(const CloudNotificationClaimOperation& op, bool replace);
  base::Error writeDoneRecord(const CloudNotificationClaimOperation& op);
  base::Error remove(std::string_view op_id);
  base::Result<std::vector<std::string>> ids(Area area);

  mutable std::mutex fail_mu_;
  base::Error fail_;
};

// What a file journal does with a record file that does not read as its
// record: cut short, over the size bound, not JSON, invalid, another
// operation's, or in itself no private regular file (a FIFO or a directory
// in its place; see FileItselfUnreadable). Either way it counts as absent,
// so that one bad file never stops the lookups, listings and repairs of the
// rest, and it is reported. kSetAside moves it aside (SetFileAside) first;
// kReportOnly, for a report that must change nothing, leaves it in place
// (its report has no AsidePath).
enum class UnreadableClaimRecords { kSetAside, kReportOnly };

// The durable journal of one account home: pending records in
// Paths.OpsPending, done records in Paths.OpsDone, one file "<op id>.json"
// each (two-space JSON, mode 0600, private atomic writes).
//
// A done record set aside is an operation the journal no longer knows,
// never one answered as done from a guess: a repeat that looks for it finds
// neither record and is judged by the message's state (one it settled
// answers a conflict), and a pending twin left by an interrupted completion
// is replayed under its own op id, which the service's idempotency answers.
class FileClaimOperationJournal final : public RecordClaimOperationJournal {
 public:
  explicit FileClaimOperationJournal(Paths paths,
                                     UnreadableClaimRecords unreadable = UnreadableClaimRecords::kSetAside);
  const Paths& paths() const { return paths_; }
  void ReportUnreadableRecordsTo(UnreadableRecordReport report) override;

 protected:
  base::Result<std::optional<CloudNotificationClaimOperation>> readRecord(Area area, std::string_view op_id) override;
  base::Error writePending(const CloudNotificationClaimOperation& op, bool replace) override;
  base::Error writeDone(const CloudNotificationClaimOperation& op) override;
  base::Error removePending(std::string_view op_id) override;
  base::Result<std::vector<std::string>> listIDs(Area area) override;

 private:
  // Sets the file at path aside (or not, for a report only) and reports
  // it with why; an error only when it could not be moved.
  base::Error unreadable(const std::string& path, const base::Error& why);

  Paths paths_;
  UnreadableClaimRecords unreadable_;
  std::mutex report_mu_;
  UnreadableRecordReport report_;
};

// An in-memory journal, safe for concurrent use, for tests.
class MemoryClaimOperationJournal final : public RecordClaimOperationJournal {
 protected:
  base::Result<std::optional<CloudNotificationClaimOperation>> readRecord(Area area, std::string_view op_id) override;
  base::Error writePending(const CloudNotificationClaimOperation& op, bool replace) override;
  base::Error writeDone(const CloudNotificationClaimOperation& op) override;
  base::Error removePending(std::string_view op_id) override;
  base::Result<std::vector<std::string>> listIDs(Area area) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, CloudNotificationClaimOperation> pending_;  // by op id
  std::map<std::string, CloudNotificationClaimOperation> done_;     // by op id
};

// ---- Files of the claim journal ----

// Moves every pending claim operation file that does not read as a pending
// record (not a private regular file of the user, over the size bound, cut
// short, not JSON, invalid, another operation's) aside (SetFileAside),
// which the journal's listings skip; the claim it was about is left to
// start-up repair. Nothing is opened for a blocking read. For the daemon's
// start, under its singleton lock.
base::Result<std::vector<SetAsideFile>> SetAsideUnreadablePendingCloudClaimOperations(const Paths& paths);

std::string pendingCloudNotificationClaimOperationPath(const Paths& paths, std::string_view op_id);
std::string doneCloudNotificationClaimOperationPath(const Paths& paths, std::string_view op_id);

// ---- Retention of done records ----

// Done records (claim operations and wait operations) are kept this long
// after their completion: far beyond the longest lease (one hour) and the
// repair's replay of a pending operation, which only ever looks a done
// record up by the op id of a pending one.
inline constexpr base::Duration kDoneCloudOperationRetention = std::chrono::hours(24 * 7);

struct PrunedCloudOperations {
  int64_t claim = 0;  // done claim records removed
  int64_t wait = 0;   // done wait records removed
};

// Removes done claim and wait records whose completion (updated_at of a
// claim record, completed_at of a wait record) is older than retention
// before now. A done record that still has a pending twin (an interrupted
// completion) is kept, as are files that do not read as records; the first
// error of a removal is returned after the pass.
base::Result<PrunedCloudOperations> PruneDoneCloudOperations(const Paths& paths, base::TimePoint now,
                                                             base::Duration retention = kDoneCloudOperationRetention);

// The daemon's pruning of done records: one pass at once, then one a day,
// on a thread of its own until ctx ends. The destructor waits for the
// thread, so ctx must have ended (or end) by then. report (may be empty)
// hears of every pass.
class DoneCloudOperationPruner {
 public:
  using Report = std::function<void(const base::Result<PrunedCloudOperations>&)>;
  DoneCloudOperationPruner(base::Context ctx, Paths paths, Report report = {});
  ~DoneCloudOperationPruner();
  DoneCloudOperationPruner(const DoneCloudOperationPruner&) = delete;
  DoneCloudOperationPruner& operator=(const DoneCloudOperationPruner&) = delete;

 private:
  std::thread thread_;
};

}  // namespace pellmorbus
