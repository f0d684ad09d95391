// Migration of older store files (schema versions 1 to 8) to the current
// version, and the entry points that lifecycle commands use when a daemon of
// the older version may still hold the file: they migrate and, in the same
// transaction, publish or re-arm the native Codex admission barrier.
//
// Every migration runs all its steps and the version stamp in one
// transaction: a store is either at its old version, untouched, or at the
// current one. Each entry point opens its own handle on the store file and
// closes it before returning.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/context.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/records.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

// Migrates a version 1 to 8 store while a live daemon's drain of that
// generation holds admission, and turns that drain into one retained for
// repair.
base::Error MigrateStoreForLiveCodexDrainAtPath(const base::Context& ctx, std::string_view drain_generation,
                                                const Paths& paths);

struct OfflineCodexDrain {
  std::string generation;
  bool retained_for_repair = false;
};

// Migrates a version 1 to 8 store and publishes a new drain owned by the
// process.
base::Result<OfflineCodexDrain> MigrateStoreForOfflineCodexDrainAtPath(const base::Context& ctx, pid_t owner_pid, Time now,
                                                                       const Paths& paths);

struct LegacyCodexDrainVersion {
  std::string version;
  bool found = false;
};

// For a version 7 or 8 store, the program version of an orphaned controlled
// drain; for any other version, or without such a drain, not found.
base::Result<LegacyCodexDrainVersion> LegacyOrphanedControlledCodexListenDrainVersionAtPath(const base::Context& ctx, 
    const Paths& paths);

// Migrates a version 7 or 8 store whose orphaned controlled drain has that
// version, then lets the owner adopt the drain for repair.
base::Result<AdoptedCodexDrain> MigrateAndAdoptOrphanedControlledCodexListenDrainAtPath(const base::Context& ctx, 
    std::string_view version, pid_t owner_pid, Time now, const Paths& paths);

// Migrates a version 7 or 8 store that holds a controlled hand-off drain of
// that generation and version, then lets the adopting process adopt it.
base::Result<bool> MigrateAndAdoptControlledCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation,
                                                                   pid_t parent_pid, pid_t owner_pid,
                                                                   std::string_view version, Time now,
                                                                   const Paths& paths);

}  // namespace pellmorbus
