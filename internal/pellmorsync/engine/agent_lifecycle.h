// The life of an agent principal's binding: installed from an agent profile,
// re-installed when the profile changes, retired (disabled, runtime stopped,
// local projections purged, the entry kept) or purged (everything removed,
// the entry too). None of these moves is one atomic step, so each is
// resumable: the binding's epoch file records a pending retirement or purge
// before anything is destroyed, every step can be repeated, and the next call
// for the same binding finishes what an interrupted one began.
//
//   auto b = UpsertAgentBindingWithLifecycle(ctx, stop, host, profile);
//   ...
//   auto r = logoutAgentBindingWithLifecycle(ctx, false, /*purge=*/true, false, stop, host, *b);
//
// Files (<bk> is the binding key):
//   <home>/sync/principal-locks/<bk>/sync/epoch.json  the epoch
//   <home>/sync/principal-locks/<bk>/sync/lock        the lease: also the
//                                                     agent engine's sync lock
//   <home>/sync/lock                                  the host sync lock of
//                                                     every bindings.json writer
// Locks are taken in that order (the lease first), never the reverse.
// Readers (AgentBindingCurrent, AgentBindingTransitionPending, the epoch and
// registry loads) take none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/logout.h"

namespace pellmorsync {

// epoch.json. A missing file reads as version 1, next_generation 1 and all
// flags false.
struct agentBindingEpoch {
  int Version = 1;             // "version"
  int64_t NextGeneration = 1;  // "next_generation": never goes down
  bool PurgePending = false;   // "purge_pending"
  bool RetirePending = false;  // "retire_pending"
  bool RuntimeCreated = false;  // "runtime_created": carried over unchanged
  bool RefreshPending = false;  // "refresh_pending": carried over unchanged

  bool operator==(const agentBindingEpoch&) const = default;
};

// Stops the agent's runtime and releases what it holds (with purge it may
// also destroy the runtime's own storage); gets the binding being retired.
using AgentRuntimeStopFunc = std::function<base::Error(const base::Context& ctx, bool purge,
                                                       const PrincipalBinding& binding)>;

// Ends a held lease (the lock is also released when the last copy of the
// function goes away).
using AgentBindingLeaseRelease = std::function<base::Error()>;

// The bytes of epoch.json, and their reading: "agent binding epoch is
// corrupt" for a text that is not an object of the epoch's members, a
// version other than 1 or a next_generation below 1 (records_json.cpp).
std::string encodeAgentBindingEpoch(const agentBindingEpoch& e);
base::Result<agentBindingEpoch> decodeAgentBindingEpoch(std::string_view data);

base::Result<std::string> agentBindingEpochPath(std::string_view origin, std::string_view principal_id,
                                                const pellmorbus::Paths& host);
// "agent binding epoch is corrupt" for an undecodable file, a version other
// than 1 or a next_generation below 1.
base::Result<agentBindingEpoch> loadAgentBindingEpoch(std::string_view origin, std::string_view principal_id,
                                                      const pellmorbus::Paths& host);
base::Error saveAgentBindingEpoch(std::string_view origin, std::string_view principal_id,
                                  const agentBindingEpoch& epoch, const pellmorbus::Paths& host);

// retire_pending or purge_pending of the epoch.
base::Result<bool> AgentBindingTransitionPending(std::string_view origin, std::string_view principal_id,
                                                 const pellmorbus::Paths& host);

// Takes the binding's lease lock, waiting until ctx ends.
base::Result<AgentBindingLeaseRelease> AcquireAgentBindingLease(const base::Context& ctx, std::string_view origin,
                                                                std::string_view principal_id,
                                                                const pellmorbus::Paths& host);

// Whether selection (a registry entry as a caller read it) is still the
// live binding: no transition pending, and the first agent entry of its
// origin and principal is enabled with its credential id and generation.
base::Result<bool> AgentBindingCurrent(const pellmorbus::Paths& host, const PrincipalBinding& selection);

// Installs (or re-installs) the profile's binding with the lease and the
// host sync lock held throughout. With stop_runtime, an existing binding is
// first retired (epoch mark, entry disabled, runtime stopped).
base::Result<PrincipalBinding> UpsertAgentBindingWithLifecycle(const base::Context& ctx,
                                                               const AgentRuntimeStopFunc& stop_runtime,
                                                               const pellmorbus::Paths& host,
                                                               const pellmorbus::AgentProfile& profile);

// Retires (purge false) or purges the selected binding with the lease held
// throughout; an interrupted call is finished by the next one. purge_local
// adds nothing for an agent: the local projections are purged whenever the
// roots are not preserved.
base::Result<LogoutResult> logoutAgentBindingWithLifecycle(const base::Context& ctx, bool purge_local, bool purge,
                                                           bool preserve_roots,
                                                           const AgentRuntimeStopFunc& stop_runtime,
                                                           const pellmorbus::Paths& host,
                                                           const PrincipalBinding& selection);

namespace detail {

// Both locks held by the caller: finishes a pending purge, writes the new
// entry (generation at least next_generation and above the entry it
// replaces), then the epoch, then the sorted registry.
base::Result<PrincipalBinding> upsertAgentBindingLocked(const pellmorbus::Paths& host,
                                                        const pellmorbus::AgentProfile& profile);

// The registry checks, each under the host sync lock.
base::Error agentBindingSelectionCurrent(const pellmorbus::Paths& host, const PrincipalBinding& selection);
base::Error agentBindingSelectionRetirable(const pellmorbus::Paths& host, const PrincipalBinding& selection);
base::Error ensureAgentBindingDisabled(const pellmorbus::Paths& host, const PrincipalBinding& selection);
base::Error removeDisabledAgentBinding(const pellmorbus::Paths& host, const PrincipalBinding& selection);

// Empties the agent's bundle (two levels above its root) but keeps
// current/docs.
base::Error removeAgentBundleStatePreservingProjectionRoot(const PrincipalBinding& selection);

// A file's bytes and permission bits, or its absence.
struct bindingFileSnapshot {
  bool existed = false;
  std::string data;
  uint32_t perm = 0;
};
base::Result<bindingFileSnapshot> captureBindingFileSnapshot(const std::string& path);
base::Error restoreBindingFileSnapshot(const std::string& path, const bindingFileSnapshot& snapshot);

}  // namespace detail
}  // namespace pellmorsync
