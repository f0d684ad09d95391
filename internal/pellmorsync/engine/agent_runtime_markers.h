// The small durable files through which an agent principal's runtime (its
// container) and its document generations agree on when the runtime may
// run, when it must stop and when it must be restarted on a new generation.
// They live in the binding's control directory, beside its epoch file:
// <home>/sync/principal-locks/<binding key>/sync.
//
//   the runtime cleanup request   a stop or refresh asked for and not yet
//                                 finished, the proof that the runtime is
//                                 gone, and the finishing step;
//   the explicit-stop epoch       a counter of explicit stops, so that a
//                                 publisher asks for a restart only when
//                                 nobody stopped the runtime meanwhile;
//   generation authority pending  forbids the runtime until a generation is
//                                 published and confirmed: in memory, by a
//                                 marker, or (when the marker cannot be
//                                 written) by taking generation.json out of
//                                 use under ".authority-quarantine".
//
// A boolean marker holds exactly "1\n"; anything else is corrupt and stays
// so (nothing here repairs it). Every change of the cleanup state holds the
// cleanup-state lock (an flock shared by all processes of the host) from its
// first read to its last write, and takes no other lock while holding it.
// Readers take no lock: markers are replaced by atomic renames.
//
// All operations take the origin, the principal id and the host Paths
// first; a bad origin or id fails as AgentBindingLayout does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync {

// Marker names.
inline constexpr std::string_view kRuntimeCreatedMarker = "runtime-created";
inline constexpr std::string_view kRuntimeStopRequiredMarker = "runtime-stop-required";
inline constexpr std::string_view kRuntimeRefreshPendingMarker = "runtime-refresh-pending";
inline constexpr std::string_view kRuntimeCleanupPendingMarker = "runtime-cleanup-pending";
inline constexpr std::string_view kRuntimeCleanupExplicitStopMarker = "runtime-cleanup-explicit-stop";
inline constexpr std::string_view kRuntimeCleanupAuthorityMarker = "runtime-cleanup-authority";
inline constexpr std::string_view kRuntimeCleanupAbsenceProvenMarker = "runtime-cleanup-absence-proven";
inline constexpr std::string_view kRuntimeCleanupStopEpochCommittedMarker = "runtime-cleanup-stop-epoch-committed";
inline constexpr std::string_view kRuntimeExplicitStopEpochFile = "runtime-explicit-stop-epoch";
inline constexpr std::string_view kGenerationAuthorityPendingMarker = "generation-authority-pending";
inline constexpr std::string_view kRuntimeCleanupStateLockFile = "runtime-cleanup-state.lock";
// Appended to generation.json's path to name its quarantine.
inline constexpr std::string_view kAuthorityQuarantineSuffix = ".authority-quarantine";

// The pending cleanup, read from "runtime-cleanup-pending",
// "runtime-cleanup-explicit-stop" and "runtime-cleanup-authority".
struct agentRuntimeCleanupFlags {
  bool pending = false;
  bool refresh = false;
  bool authority = false;
  bool explicitStop = false;

  bool operator==(const agentRuntimeCleanupFlags&) const = default;
};

// ---- Markers ----

// <control dir>/<name>.
base::Result<std::string> agentRuntimeMarkerPath(std::string_view origin, std::string_view principal_id,
                                                 const pellmorbus::Paths& host, std::string_view name);
// With write: content is written atomically (0600), then the file and its
// directory are flushed again. Without: the file is removed and its
// directory flushed; a missing file is no error (and no flush).
base::Error setAgentRuntimeMarkerContent(std::string_view origin, std::string_view principal_id,
                                         const pellmorbus::Paths& host, std::string_view name, bool write,
                                         std::string_view content);
// True for exactly "1\n", false when missing; "agent runtime marker is
// corrupt" otherwise (a non-regular file and other read failures included).
base::Result<bool> agentRuntimeMarkerExists(std::string_view origin, std::string_view principal_id,
                                            const pellmorbus::Paths& host, std::string_view name);
// Sets or clears "runtime-created". No lock.
base::Error SetAgentRuntimeCreated(std::string_view origin, std::string_view principal_id,
                                   const pellmorbus::Paths& host, bool created);

// ---- The cleanup request ----

// No lock.
base::Result<agentRuntimeCleanupFlags> agentRuntimeCleanupState(std::string_view origin,
                                                                std::string_view principal_id,
                                                                const pellmorbus::Paths& host);
base::Result<bool> AgentRuntimeCleanupPending(std::string_view origin, std::string_view principal_id,
                                              const pellmorbus::Paths& host);

// A request (pending) or its clearing; a stop request commits an explicit
// stop at once. A refresh asked over an explicit stop stays a stop.
base::Error SetAgentRuntimeCleanupPendingState(std::string_view origin, std::string_view principal_id,
                                               const pellmorbus::Paths& host, bool pending, bool refresh,
                                               bool authority);
// A request that is a refresh when the pending one is, or when a restart
// is already asked for ("runtime-refresh-pending"); gives whether the
// resulting request is a refresh.
base::Result<bool> SetAgentRuntimeCleanupPendingPreservingExistingRefresh(std::string_view origin,
                                                                         std::string_view principal_id,
                                                                         const pellmorbus::Paths& host,
                                                                         bool authority);
// A stop request (unless only_if_pending and none is pending), and in every
// case an explicit-stop commit. Gives the earlier pending flag with
// only_if_pending, else true.
base::Result<bool> setAgentRuntimeCleanupPendingExplicitStop(std::string_view origin, std::string_view principal_id,
                                                             const pellmorbus::Paths& host, bool only_if_pending);
// An explicit-stop commit once no cleanup is pending.
base::Error CommitAgentRuntimeExplicitStopAfterCleanup(std::string_view origin, std::string_view principal_id,
                                                       const pellmorbus::Paths& host);
// Records that the runtime is proven gone for the pending cleanup.
base::Error SetAgentRuntimeCleanupAbsenceProven(std::string_view origin, std::string_view principal_id,
                                                const pellmorbus::Paths& host);
// Ends a pending cleanup whose absence is proven: a stop raises the epoch
// (once per cleanup) and cancels a restart, a refresh asks for the restart,
// an authority cleanup makes generation authority pending. Nothing pending:
// no change.
base::Error FinalizeAgentRuntimeCleanup(std::string_view origin, std::string_view principal_id,
                                        const pellmorbus::Paths& host);

// ---- The explicit-stop epoch ----

// 0 when missing. No lock.
base::Result<uint64_t> AgentRuntimeExplicitStopEpoch(std::string_view origin, std::string_view principal_id,
                                                     const pellmorbus::Paths& host);
// Writes "runtime-refresh-pending" only while the epoch still equals
// expected (read before the runtime was stopped for a publication); gives
// whether it wrote it.
base::Result<bool> SetAgentRuntimeRefreshPendingIfExplicitStopEpoch(std::string_view origin,
                                                                   std::string_view principal_id,
                                                                   const pellmorbus::Paths& host,
                                                                   uint64_t expected);

// ---- Generation authority ----

// Setting keeps the flag in this process and writes the marker; when the
// marker cannot be written, generation.json is taken out of use instead.
// Clearing removes the marker and the quarantine (a new generation must be
// published). No file lock.
base::Error SetAgentGenerationAuthorityPending(std::string_view origin, std::string_view principal_id,
                                               const pellmorbus::Paths& host, bool pending);
// This process's flag, else the durable answer.
base::Result<bool> AgentGenerationAuthorityPending(std::string_view origin, std::string_view principal_id,
                                                   const pellmorbus::Paths& host);
// From the marker and record files alone (any process): pending when the
// marker is set, when generation.json is quarantined, or when no
// generation.json can be read.
base::Result<bool> AgentGenerationAuthorityDurablyPending(std::string_view origin, std::string_view principal_id,
                                                          const pellmorbus::Paths& host);

namespace detail {

// <home>/sync/principal-locks/<binding key>/sync.
base::Result<std::string> agentBindingControlDir(std::string_view origin, std::string_view principal_id,
                                                 const pellmorbus::Paths& host);
// The cleaned host home, 0x00, the origin trimmed and lower-cased, 0x00, the
// principal id.
std::string agentGenerationAuthorityMemoryKey(std::string_view origin, std::string_view principal_id,
                                              const pellmorbus::Paths& host);

}  // namespace detail
}  // namespace pellmorsync
