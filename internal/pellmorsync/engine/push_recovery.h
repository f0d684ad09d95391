// The push's recovery helpers: preserve bytes at most once, find the
// pending recovery that already holds given bytes, turn leftover push
// journal entries into push_unknown recoveries, resolve the push_unknown
// recoveries a definite answer settles, and write the replay sidecar of a
// push_unknown recovery. All run under the principal's sync lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/state.h"

namespace pellmorsync::detail {

inline constexpr std::string_view kReasonPushUnknown = "push_unknown";
inline constexpr std::string_view kRecoveryResolved = "resolved";

// The newest pending recovery of the document with that reason whose
// artifact holds exactly these bytes.
base::Result<std::optional<recoveryItem>> pendingRecoveryForLocal(const base::Context& ctx, syncState& st,
                                                                  std::string_view visibleID,
                                                                  std::string_view reason, std::string_view bytes);
// preserveRecovery unless pendingRecoveryForLocal finds one; true when it
// preserved.
base::Result<bool> preserveRecoveryOnce(const base::Context& ctx, syncState& st, std::string_view visibleID,
                                        std::string_view slug, std::string_view originalPath,
                                        std::string_view reason, std::string_view bytes,
                                        const pellmorbus::Paths& paths);
// Whether a pending push_unknown recovery of the document holds the bytes.
base::Result<bool> pendingUnknownRecoveryMatchesLocal(const base::Context& ctx, syncState& st,
                                                      std::string_view visibleID, std::string_view bytes);
// Turns the entry into a push_unknown recovery (unless an identical one is
// pending) and clears it; true when it preserved.
base::Result<bool> preserveAndClearSnapshotPushJournal(const base::Context& ctx, syncState& st,
                                                       std::string_view originalPath, const pellmorbus::Paths& paths,
                                                       const snapshotPushJournalEntry& entry);
// The same for every journal entry, in listing order; the first error stops
// it, and the count so far comes with it.
struct preservedJournals {
  int64_t Count = 0;
  base::Error Err;
};
preservedJournals preserveAllSnapshotPushJournals(const base::Context& ctx, syncState& st,
                                                  const std::vector<placementMeta>& placements,
                                                  const pellmorbus::Paths& paths);
// Resolves every pending push_unknown recovery of the document that this
// entry's outcome settles, deleting its artifact and sidecar.
base::Error resolveMatchingUnknownRecovery(const base::Context& ctx, syncState& st, std::string_view visibleID,
                                           std::string_view local, const snapshotPushJournalEntry& entry);
// Replaces the sidecar of the newest matching push_unknown recovery with
// its replay sidecar.
base::Error writeUnknownPushReplay(const base::Context& ctx, syncState& st, std::string_view visibleID,
                                   std::string_view local, const snapshotPushRequest& request,
                                   std::string_view idempotencyKey);

// ---- JSON forms (records_json.cpp) ----

// What a recovery sidecar says about whose it is.
struct recoverySidecarIdentity {
  std::string ID;
  std::string VisibleID;
  std::string ArtifactPath;
  std::optional<std::string> IdempotencyKey;
};
base::Result<recoverySidecarIdentity> decodeRecoverySidecarIdentity(std::string_view text);
// The replay sidecar: the item's keys, then pushRequest, idempotencyKey and
// localSha256.
std::string marshalPushUnknownRecoverySidecar(const recoveryItem& item, const snapshotPushRequest& request,
                                              std::string_view idempotencyKey, std::string_view localSHA256);

}  // namespace pellmorsync::detail
