// The claim-operation journal of cloud messages. A renew, ack or release of
// a cloud claim is written here as a pending entry before the service is
// called; once the local effect is stored the entry is completed (moved to
// done). An entry whose remote outcome is uncertain stays pending with its
// last error and is replayed later with the same operation id, which the
// service takes as its idempotency key; a definitive remote failure abandons
// (deletes) it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace pellmorbus {

inline constexpr std::string_view kClaimOperationRenew = "renew";
inline constexpr std::string_view kClaimOperationAck = "ack";
inline constexpr std::string_view kClaimOperationRelease = "release";
// The handling outcome of an activity-completion ack.
inline constexpr std::string_view kHandlingOutcomeNoResponse = "no_response";

struct CloudNotificationClaimOperation {
  std::string OpID;
  std::string Operation;  // "renew", "ack" or "release"
  std::string Profile;
  std::string LocalMessageID;
  std::string MetadataRef;  // which private metadata record the entry was made from
  int64_t LeaseTTLMs = 0;   // renew only
  std::string ClaimID;
  std::string NotificationID;
  std::string ClaimHolder;      // may be empty (daemon-internal releases)
  std::string ReleaseReason;    // release only, may be empty
  std::string HandlingOutcome;  // "no_response" for an activity-completion ack
  int64_t Attempts = 0;
  std::string LastError;
  base::TimePoint CreatedAt{};
  base::TimePoint UpdatedAt{};
  bool Done = false;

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
  base::TimePoint Now{};
  std::string ReleaseReason;
  std::string HandlingOutcome;
  std::string MetadataRef;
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

// "notification operation id conflict": an operation id already names an
// entry with other fields.
extern const base::Error ErrCloudNotificationClaimOperationConflict;

// Whether two entries describe the same operation: operation, profile,
// message, metadata reference, lease time-to-live, claim id, notification id
// and release reason.
bool sameCloudNotificationClaimOperation(const CloudNotificationClaimOperation& a,
                                         const CloudNotificationClaimOperation& b);
// Whether an entry is the activity-completion ack of the key.
bool MatchesCloudNotificationActivityComplete(const CloudNotificationClaimOperation& entry,
                                              const CloudNotificationActivityCompleteKey& key);

class ClaimOperationJournal {
 public:
  virtual ~ClaimOperationJournal() = default;

  // Writes (or finds) the pending entry of the operation. An operation id
  // that names a done entry of the same operation answers AlreadyDone; one
  // that names an entry with other fields answers the conflict error.
  virtual base::Result<CloudNotificationClaimOperationBegun> BeginCloudNotificationClaimOperation(
      const CloudNotificationClaimOperationStart& start) = 0;

  virtual base::Result<std::optional<CloudNotificationClaimOperation>> ReadDoneCloudNotificationClaimOperation(
      std::string_view op_id) = 0;
  // Retried while a replacement of the entry is in progress.
  virtual base::Result<std::optional<CloudNotificationClaimOperation>>
  ReadPendingCloudNotificationClaimOperationWithRetry(std::string_view op_id) = 0;

  virtual base::Result<std::optional<CloudNotificationClaimOperation>> FindDoneCloudNotificationActivityComplete(
      const CloudNotificationActivityCompleteKey& key) = 0;
  virtual base::Result<std::optional<CloudNotificationClaimOperation>>
  FindPendingCloudNotificationActivityComplete(const CloudNotificationActivityCompleteKey& key) = 0;

  // The pending entries of one local message, oldest first.
  virtual base::Result<std::vector<CloudNotificationClaimOperation>>
  ListPendingCloudNotificationClaimOperationsForLocalMessage(std::string_view profile,
                                                             std::string_view message_id) = 0;
  // Every pending entry in ascending operation-id order (the order in which
  // repair replays them).
  virtual base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperations() = 0;

  // Moves the pending entry to done.
  virtual base::Error CompleteCloudNotificationClaimOperation(base::TimePoint now,
                                                              const CloudNotificationClaimOperation& entry) = 0;
  // Counts one more remote attempt of the pending entry.
  virtual base::Error RecordCloudNotificationClaimOperationAttempt(
      base::TimePoint now, const CloudNotificationClaimOperation& entry) = 0;
  // Stores the last error in the pending entry, which stays for a replay.
  virtual base::Error RecordCloudNotificationClaimOperationFailure(
      const base::Error& err, base::TimePoint now, const CloudNotificationClaimOperation& entry) = 0;
  // Deletes the pending entry.
  virtual base::Error AbandonCloudNotificationClaimOperation(const CloudNotificationClaimOperation& entry) = 0;
};

// An in-memory journal, safe for concurrent use. The daemon uses it until a
// durable journal is composed in; tests use it directly.
class MemoryClaimOperationJournal final : public ClaimOperationJournal {
 public:
  base::Result<CloudNotificationClaimOperationBegun> BeginCloudNotificationClaimOperation(
      const CloudNotificationClaimOperationStart& start) override;
  base::Result<std::optional<CloudNotificationClaimOperation>> ReadDoneCloudNotificationClaimOperation(
      std::string_view op_id) override;
  base::Result<std::optional<CloudNotificationClaimOperation>> ReadPendingCloudNotificationClaimOperationWithRetry(
      std::string_view op_id) override;
  base::Result<std::optional<CloudNotificationClaimOperation>> FindDoneCloudNotificationActivityComplete(
      const CloudNotificationActivityCompleteKey& key) override;
  base::Result<std::optional<CloudNotificationClaimOperation>> FindPendingCloudNotificationActivityComplete(
      const CloudNotificationActivityCompleteKey& key) override;
  base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperationsForLocalMessage(
      std::string_view profile, std::string_view message_id) override;
  base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperations() override;
  base::Error CompleteCloudNotificationClaimOperation(base::TimePoint now,
                                                      const CloudNotificationClaimOperation& entry) override;
  base::Error RecordCloudNotificationClaimOperationAttempt(base::TimePoint now,
                                                           const CloudNotificationClaimOperation& entry) override;
  base::Error RecordCloudNotificationClaimOperationFailure(const base::Error& err, base::TimePoint now,
                                                           const CloudNotificationClaimOperation& entry) override;
  base::Error AbandonCloudNotificationClaimOperation(const CloudNotificationClaimOperation& entry) override;

  // Every later call fails with err until cleared with an empty error
  // (tests of journal failures).
  void FailAll(base::Error err);
  // Snapshots for tests.
  std::vector<CloudNotificationClaimOperation> Pending() const;
  std::vector<CloudNotificationClaimOperation> DoneEntries() const;

 private:
  base::Error failure() const;
  mutable std::mutex mu_;
  std::map<std::string, CloudNotificationClaimOperation> pending_;  // by op id
  std::map<std::string, CloudNotificationClaimOperation> done_;     // by op id
  int64_t sequence_ = 0;
  std::map<std::string, int64_t> order_;  // op id → insertion order
  base::Error fail_;
};

}  // namespace pellmorbus
