#include "internal/pellmorbus/notify/journal.h"

#include <algorithm>
#include <chrono>

#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/protocol/ids.h"

namespace pellmorbus {

const base::Error ErrCloudNotificationClaimOperationConflict =
    base::Error::Sentinel("notification operation id conflict");

bool sameCloudNotificationClaimOperation(const CloudNotificationClaimOperation& a,
                                         const CloudNotificationClaimOperation& b) {
  return a.Operation == b.Operation && a.Profile == b.Profile && a.LocalMessageID == b.LocalMessageID &&
         a.MetadataRef == b.MetadataRef && a.LeaseTTLMs == b.LeaseTTLMs && a.ClaimID == b.ClaimID &&
         a.NotificationID == b.NotificationID && a.ReleaseReason == b.ReleaseReason;
}

bool MatchesCloudNotificationActivityComplete(const CloudNotificationClaimOperation& entry,
                                              const CloudNotificationActivityCompleteKey& key) {
  return entry.HandlingOutcome == kHandlingOutcomeNoResponse && entry.Operation == kClaimOperationAck &&
         entry.Profile == key.Profile && entry.LocalMessageID == key.LocalMessageID &&
         entry.ClaimID == key.ClaimID && entry.NotificationID == key.NotificationID &&
         entry.ClaimHolder == key.ClaimHolder;
}

namespace {

base::Error validateStart(const CloudNotificationClaimOperationStart& s) {
  if (s.Operation != kClaimOperationRenew && s.Operation != kClaimOperationAck &&
      s.Operation != kClaimOperationRelease) {
    return base::Errorf("invalid notification claim operation %q", s.Operation);
  }
  if (s.Profile.empty()) return base::Errorf("notification claim operation requires a profile");
  if (s.LocalMessageID.empty()) return base::Errorf("notification claim operation requires a message id");
  if (!isSafeCloudID("claim", s.ClaimID)) return base::Errorf("notification claim operation has an invalid claim id");
  if (!isSafeCloudID("notification", s.NotificationID)) {
    return base::Errorf("notification claim operation has an invalid notification id");
  }
  if (!s.OpID.empty()) {
    if (base::Error err = ValidateLocalID("op", s.OpID)) {
      return base::Errorf("invalid notification operation id: %w", err);
    }
  }
  if (s.LeaseTTL.count() < 0) return base::Errorf("notification claim operation has a negative lease time");
  return {};
}

CloudNotificationClaimOperation entryFromStart(const CloudNotificationClaimOperationStart& s) {
  CloudNotificationClaimOperation e;
  e.OpID = s.OpID;
  e.Operation = s.Operation;
  e.Profile = s.Profile;
  e.LocalMessageID = s.LocalMessageID;
  e.MetadataRef = s.MetadataRef;
  e.LeaseTTLMs = std::chrono::duration_cast<std::chrono::milliseconds>(s.LeaseTTL).count();
  e.ClaimID = s.ClaimID;
  e.NotificationID = s.NotificationID;
  e.ClaimHolder = s.ClaimHolder;
  e.ReleaseReason = s.ReleaseReason;
  e.HandlingOutcome = s.HandlingOutcome;
  e.CreatedAt = s.Now;
  e.UpdatedAt = s.Now;
  return e;
}

bool sameMessageOperation(const CloudNotificationClaimOperation& e, const CloudNotificationClaimOperation& c) {
  return e.Operation == c.Operation && e.Profile == c.Profile && e.LocalMessageID == c.LocalMessageID;
}

}  // namespace

base::Error MemoryClaimOperationJournal::failure() const { return fail_; }

void MemoryClaimOperationJournal::FailAll(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

base::Result<CloudNotificationClaimOperationBegun> MemoryClaimOperationJournal::BeginCloudNotificationClaimOperation(
    const CloudNotificationClaimOperationStart& start) {
  BASE_RETURN_IF_ERROR(validateStart(start));
  CloudNotificationClaimOperation candidate = entryFromStart(start);
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  if (!candidate.OpID.empty()) {
    if (auto it = done_.find(candidate.OpID); it != done_.end()) {
      if (!sameCloudNotificationClaimOperation(it->second, candidate)) {
        return std::unexpected(ErrCloudNotificationClaimOperationConflict);
      }
      return CloudNotificationClaimOperationBegun{true, it->second};
    }
    if (auto it = pending_.find(candidate.OpID); it != pending_.end()) {
      if (!sameCloudNotificationClaimOperation(it->second, candidate)) {
        return std::unexpected(ErrCloudNotificationClaimOperationConflict);
      }
      return CloudNotificationClaimOperationBegun{false, it->second};
    }
  } else {
    for (const auto& [id, e] : pending_) {
      if (!sameMessageOperation(e, candidate)) continue;
      if (!sameCloudNotificationClaimOperation(e, candidate)) {
        return std::unexpected(ErrCloudNotificationClaimOperationConflict);
      }
      return CloudNotificationClaimOperationBegun{false, e};
    }
    // A renewal is repeated on purpose; an ack or release of the same claim
    // happens once.
    if (candidate.Operation != kClaimOperationRenew) {
      for (const auto& [id, e] : done_) {
        if (sameMessageOperation(e, candidate) && e.ClaimID == candidate.ClaimID &&
            e.NotificationID == candidate.NotificationID) {
          return CloudNotificationClaimOperationBegun{true, e};
        }
      }
    }
    BASE_ASSIGN_OR_RETURN(candidate.OpID, GenerateLocalID("op", 0));
  }
  order_[candidate.OpID] = ++sequence_;
  pending_[candidate.OpID] = candidate;
  return CloudNotificationClaimOperationBegun{false, candidate};
}

base::Result<std::optional<CloudNotificationClaimOperation>>
MemoryClaimOperationJournal::ReadDoneCloudNotificationClaimOperation(std::string_view op_id) {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  auto it = done_.find(std::string(op_id));
  if (it == done_.end()) return std::optional<CloudNotificationClaimOperation>();
  return std::optional(it->second);
}

base::Result<std::optional<CloudNotificationClaimOperation>>
MemoryClaimOperationJournal::ReadPendingCloudNotificationClaimOperationWithRetry(std::string_view op_id) {
  // Entries are replaced under one lock here, so there is nothing to retry.
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  auto it = pending_.find(std::string(op_id));
  if (it == pending_.end()) return std::optional<CloudNotificationClaimOperation>();
  return std::optional(it->second);
}

namespace {
// The latest entry of m that matches key.
std::optional<CloudNotificationClaimOperation> latestMatch(
    const std::map<std::string, CloudNotificationClaimOperation>& m, const std::map<std::string, int64_t>& order,
    const CloudNotificationActivityCompleteKey& key) {
  std::optional<CloudNotificationClaimOperation> best;
  int64_t best_order = -1;
  for (const auto& [id, e] : m) {
    if (!MatchesCloudNotificationActivityComplete(e, key)) continue;
    auto o = order.find(id);
    int64_t n = o == order.end() ? 0 : o->second;
    if (n > best_order) {
      best_order = n;
      best = e;
    }
  }
  return best;
}
}  // namespace

base::Result<std::optional<CloudNotificationClaimOperation>>
MemoryClaimOperationJournal::FindDoneCloudNotificationActivityComplete(const CloudNotificationActivityCompleteKey& key) {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  return latestMatch(done_, order_, key);
}

base::Result<std::optional<CloudNotificationClaimOperation>>
MemoryClaimOperationJournal::FindPendingCloudNotificationActivityComplete(
    const CloudNotificationActivityCompleteKey& key) {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  return latestMatch(pending_, order_, key);
}

base::Result<std::vector<CloudNotificationClaimOperation>>
MemoryClaimOperationJournal::ListPendingCloudNotificationClaimOperationsForLocalMessage(std::string_view profile,
                                                                                      std::string_view message_id) {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  std::vector<std::pair<int64_t, CloudNotificationClaimOperation>> found;
  for (const auto& [id, e] : pending_) {
    if (e.Profile == profile && e.LocalMessageID == message_id) found.emplace_back(order_[id], e);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CloudNotificationClaimOperation> out;
  for (auto& [n, e] : found) out.push_back(std::move(e));
  return out;
}

base::Result<std::vector<CloudNotificationClaimOperation>>
MemoryClaimOperationJournal::ListPendingCloudNotificationClaimOperations() {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  std::vector<CloudNotificationClaimOperation> out;
  for (const auto& [id, e] : pending_) out.push_back(e);  // the map is ordered by op id
  return out;
}

base::Error MemoryClaimOperationJournal::CompleteCloudNotificationClaimOperation(
    base::TimePoint now, const CloudNotificationClaimOperation& entry) {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  auto it = pending_.find(entry.OpID);
  if (it == pending_.end()) {
    if (done_.contains(entry.OpID)) return {};
    return base::Errorf("complete notification operation %q: %w", entry.OpID, base::ErrNotExist);
  }
  CloudNotificationClaimOperation done = it->second;
  done.Done = true;
  done.LastError.clear();
  done.UpdatedAt = now;
  pending_.erase(it);
  done_[done.OpID] = std::move(done);
  return {};
}

base::Error MemoryClaimOperationJournal::RecordCloudNotificationClaimOperationAttempt(
    base::TimePoint now, const CloudNotificationClaimOperation& entry) {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  auto it = pending_.find(entry.OpID);
  if (it == pending_.end()) {
    return base::Errorf("record notification operation attempt %q: %w", entry.OpID, base::ErrNotExist);
  }
  it->second.Attempts++;
  it->second.UpdatedAt = now;
  return {};
}

base::Error MemoryClaimOperationJournal::RecordCloudNotificationClaimOperationFailure(
    const base::Error& err, base::TimePoint now, const CloudNotificationClaimOperation& entry) {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  auto it = pending_.find(entry.OpID);
  if (it == pending_.end()) {
    return base::Errorf("record notification operation failure %q: %w", entry.OpID, base::ErrNotExist);
  }
  it->second.LastError = err ? err.Message() : std::string();
  it->second.UpdatedAt = now;
  return {};
}

base::Error MemoryClaimOperationJournal::AbandonCloudNotificationClaimOperation(
    const CloudNotificationClaimOperation& entry) {
  std::lock_guard lock(mu_);
  BASE_RETURN_IF_ERROR(failure());
  pending_.erase(entry.OpID);
  return {};
}

std::vector<CloudNotificationClaimOperation> MemoryClaimOperationJournal::Pending() const {
  std::lock_guard lock(mu_);
  std::vector<CloudNotificationClaimOperation> out;
  for (const auto& [id, e] : pending_) out.push_back(e);
  return out;
}

std::vector<CloudNotificationClaimOperation> MemoryClaimOperationJournal::DoneEntries() const {
  std::lock_guard lock(mu_);
  std::vector<CloudNotificationClaimOperation> out;
  for (const auto& [id, e] : done_) out.push_back(e);
  return out;
}

}  // namespace pellmorbus
