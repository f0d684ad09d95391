// The wait-operation journal: before the daemon asks the service to lease a
// notification for one target (profile, optional bot, kinds) it writes the
// wait operation whose op id goes out as the lease request's idempotency
// key, so a lease repeated after an uncertain outcome carries the same key.
// One pending operation per target lives in
// bus/ops/pending/notification-wait/<profile>[__<bot>][__k_<sha1>].json; it
// is reused by a later wait with the same parameters for up to an hour, and
// moved to bus/ops/done/notification-wait/<op id>.json when the wait is over.
//
// The functions take no lock and keep no state; the ingest calls them under
// the profile's cloud wait lock. Errors are returned as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/set_aside.h"

namespace pellmorbus {

inline constexpr std::string_view kCloudNotificationWaitKind = "notification.wait";
inline constexpr std::string_view kCloudNotificationWaitDir = "notification-wait";

struct CloudNotificationWaitOperation {
  std::string OpID;
  std::string Kind;     // "notification.wait"
  std::string Profile;
  std::string BotName;  // may be empty
  std::vector<std::string> Kinds;  // canonical: sorted, no duplicates
  int64_t TimeoutMs = 0;
  int64_t LeaseTTLMs = 0;
  std::string LeaseHolder;
  int64_t Attempts = 0;
  std::string CreatedAt;
  std::string LastAttemptAt;  // "" while Attempts is 0

  bool operator==(const CloudNotificationWaitOperation&) const = default;
};

// "invalid notification wait operation", "notification wait operation
// mismatch", "notification wait operation already completed".
extern const base::Error ErrInvalidCloudNotificationWaitOperation;
extern const base::Error ErrCloudNotificationWaitOperationMismatch;
extern const base::Error ErrCloudNotificationWaitOperationCompleted;

// The pending operation to use for this wait: the existing one when it is at
// most an hour old and serves the same request; otherwise the old one is
// completed and a new one made. A zero now is the current time.
base::Result<CloudNotificationWaitOperation> BeginCloudNotificationWaitOperationForBotAndKinds(
    const Paths& paths, std::string_view profile, std::string_view bot_name, base::Duration timeout,
    base::Duration lease_ttl, std::string_view lease_holder, const std::vector<std::string>& kinds,
    base::TimePoint now);
// Counts one lease request of the pending operation; answers the stored
// record as written.
base::Result<CloudNotificationWaitOperation> RecordCloudNotificationWaitOperationAttempt(
    const Paths& paths, const CloudNotificationWaitOperation& op, base::TimePoint now);
// Writes the done record, then removes the pending file.
base::Error CompleteCloudNotificationWaitOperation(const Paths& paths, const CloudNotificationWaitOperation& op,
                                                   base::TimePoint now);

base::Result<std::optional<CloudNotificationWaitOperation>> ReadPendingCloudNotificationWaitOperationForBotAndKinds(
    const Paths& paths, std::string_view profile, std::string_view bot_name, const std::vector<std::string>& kinds);
// The same, read again (10, 20, ... 50 ms apart) while the file fails the
// private-file trust check, as it does for a moment during a no-replace
// write (two links).
base::Result<std::optional<CloudNotificationWaitOperation>>
ReadPendingCloudNotificationWaitOperationForBotAndKindsWithRetry(const Paths& paths, std::string_view profile,
                                                                 std::string_view bot_name,
                                                                 const std::vector<std::string>& kinds);
// The wait operation of a done record (without its completion time).
base::Result<std::optional<CloudNotificationWaitOperation>> ReadDoneCloudNotificationWaitOperation(
    const Paths& paths, std::string_view op_id);

// A pending wait operation file that does not read as the operation of its
// target (not a private regular file of the user, over the size bound, cut
// short, not JSON, invalid, another target's) would fail every wait of
// that target until it is removed. These move it aside (SetFileAside), so
// the next begin makes a fresh operation; nothing is opened for a blocking
// read.
// Every such file of the pending directory: for the daemon's start, under
// its singleton lock.
base::Result<std::vector<SetAsideFile>> SetAsideUnreadablePendingCloudNotificationWaitOperations(const Paths& paths);
// The target's file, and the done record of the operation it names when
// that record does not read: for a begin that failed, under the profile's
// cloud wait lock. Nothing for a target whose file reads.
base::Result<std::vector<SetAsideFile>> SetAsideUnreadableCloudNotificationWaitOperation(
    const Paths& paths, std::string_view profile, std::string_view bot_name, const std::vector<std::string>& kinds);

base::Error removePendingCloudNotificationWaitOperation(const Paths& paths, const CloudNotificationWaitOperation& op);
base::Error writePendingCloudNotificationWaitOperation(const Paths& paths, const CloudNotificationWaitOperation& op,
                                                       bool replace);
base::Error validateCloudNotificationWaitOperation(const CloudNotificationWaitOperation& op);

bool sameCloudNotificationWaitOperationRequest(std::string_view profile, std::string_view bot_name,
                                               base::Duration timeout, base::Duration lease_ttl,
                                               std::string_view lease_holder, const std::vector<std::string>& kinds,
                                               const CloudNotificationWaitOperation& op);
bool sameCloudNotificationWaitOperation(const CloudNotificationWaitOperation& a,
                                        const CloudNotificationWaitOperation& b);
bool sameCloudNotificationKinds(const std::vector<std::string>& a, const std::vector<std::string>& b);
// True when created_at is more than an hour before now or does not parse.
bool shouldRetireCloudNotificationWaitOperation(base::TimePoint now, const CloudNotificationWaitOperation& op);
// A local message kind, "reply", "mention", "native_codex_v1" or
// "native_cursor:<delivery cursor id>".
bool isCloudNotificationLeaseKind(std::string_view kind);
// Non-empty, at most 200 bytes, one line, nothing secret-looking.
bool isSafeNotificationLeaseHolderText(std::string_view holder);
std::vector<std::string> canonicalCloudNotificationKinds(const std::vector<std::string>& kinds);
// "" for no kinds; else the lower-case hex SHA-1 of the canonical kinds
// joined by NUL bytes.
std::string cloudNotificationWaitKindsPathKey(const std::vector<std::string>& kinds);
std::string pendingCloudNotificationWaitOperationPath(const Paths& paths, std::string_view profile,
                                                      std::string_view bot_name,
                                                      const std::vector<std::string>& kinds);
std::string doneCloudNotificationWaitOperationPath(const Paths& paths, std::string_view op_id);

}  // namespace pellmorbus
