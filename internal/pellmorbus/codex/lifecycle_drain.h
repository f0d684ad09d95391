// The store side of the native Codex admission drain that lifecycle
// commands (bus install, stop and uninstall, upgrade, sign-out) hold around
// a change of the daemon: the offline opening under the daemon process lock,
// the lease made from a live daemon's drain answer (migrating the store a
// daemon of an older version left behind), retention, the offer for
// takeover, and the adoptions by a child process. The socket side lives
// with the command shell; it comes here for everything it writes.
//
// Offline writes happen only while this process holds the daemon process
// lock (the callers below say which do). Retaining and offering are single
// conditional updates of the row and need no lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/codex_admission.h"

namespace pellmorbus {

// The newest store schema these operations understand.
inline constexpr int64_t kCodexLifecycleDrainNewestSchema = 9;

// How a lifecycle command hands its drain to the child that does the work.
inline constexpr std::string_view kCodexDrainGenerationEnv = "PELLMOR_IO_CODEX_DRAIN_GENERATION";
inline constexpr std::string_view kControlledStartupExpectedVersionEnv =
    "PELLMOR_IO_CONTROLLED_STARTUP_EXPECTED_VERSION";
inline constexpr std::string_view kRollbackSchemaVersionEnv = "PELLMOR_IO_ROLLBACK_SCHEMA_VERSION";

// The refusals of a daemon that is starting (it holds the process lock but
// does not answer on its socket).
inline constexpr std::string_view kDrainDaemonStartingOpen =
    "Pellmor daemon is starting without a socket; refusing to publish a competing native Codex lifecycle drain";
inline constexpr std::string_view kDrainDaemonStartingReopen =
    "Pellmor daemon is starting without a socket; refusing to clear its native Codex admission snapshot";
inline constexpr std::string_view kDrainDaemonStartingAdoptOrphan =
    "Pellmor daemon is starting without a socket; refusing to adopt its controlled native Codex drain";
inline constexpr std::string_view kDrainAdoptLockHeld =
    "legacy native Codex drain cannot be adopted while the daemon process lock is held";

// The tries of an offer for takeover and the pause between them.
struct CodexDrainOfferRetry {
  int tries = 5;
  std::chrono::milliseconds pause{50};
};

// Opens a drain owned by owner_pid on the home's store, creating it when
// missing and migrating a store of schema 1 to 8 (whose drain is then
// retained for repair). The caller holds the daemon process lock.
base::Result<CodexListenDrainLease> offlineBeginCodexListenDrain(const base::Context& ctx, pid_t owner_pid,
                                                                 const Paths& paths);

// The lease of a live daemon's answer to listen.codex.drain (its result
// object as JSON text), for this process (owner_pid). Without a generation
// the answer is promoted (promoteLegacyCodexListenDrain); a store of an
// older schema is migrated and its drain taken over under a fresh
// generation.
base::Result<CodexListenDrainLease> codexListenSocketDrainLease(const base::Context& ctx, std::string_view result,
                                                                pid_t owner_pid, const Paths& paths);
// A daemon that drained without a generation: the store is brought to the
// current schema and this process takes the drain over.
base::Result<CodexListenDrainLease> promoteLegacyCodexListenDrain(const base::Context& ctx, std::string_view result,
                                                                  pid_t owner_pid, const Paths& paths);
// A daemon that predates the drain operation, with a store from before
// native Codex listening (schema 1 to 5): nothing can be drained.
base::Result<bool> legacyDaemonDoesNotSupportCodexListenDrain(const base::Context& ctx, const SocketError& err,
                                                              const Paths& paths);
// Opens and closes the store, which migrates it to the current schema.
base::Error prepareCodexListenLifecycleStore(const base::Context& ctx, const Paths& paths);

// Marks the drain retained for repair; nothing when generation is empty.
base::Error retainCodexListenLifecycleDrainForRepair(const base::Context& ctx, std::string_view generation,
                                                     const Paths& paths);
// Offers the drain for takeover, retrying a store error; a drain that
// changed meanwhile fails at once. Nothing when generation is empty.
base::Error offerCodexListenLifecycleDrainForRepair(const base::Context& ctx, std::string_view generation,
                                                    const Paths& paths, CodexDrainOfferRetry retry = {});

// A child takes over its parent's drain (under the process lock): gives
// whether the drain is retained. With an expected version only an
// authorized controlled hand-over of that version is adopted.
base::Result<bool> adoptCodexListenLifecycleDrain(const base::Context& ctx, std::string_view generation,
                                                  pid_t parent_pid, pid_t own_pid, std::string_view expected_version,
                                                  const Paths& paths);
// Takes over a controlled drain whose replacement daemon exited before it
// completed its start-up (under the process lock).
base::Result<CodexListenDrainAdoption> adoptOrphanedControlledCodexListenDrainWithProcessLock(
    const base::Context& ctx, std::string_view expected_version, pid_t own_pid, const Paths& paths);

}  // namespace pellmorbus
