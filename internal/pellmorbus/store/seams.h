// The store's touch points outside itself: process liveness and birth
// identity (for native Codex drain owners) and the native Codex drain
// adoption that the migration entry points hand over to. Each is a
// replaceable function value; tests swap one with base::ScopedOverride.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

// The birth identity of a process: a text that differs between two processes
// that had the same process id at different times.
extern base::Seam<base::Result<std::string>(pid_t pid)> ProcessBirthIdentity;

// Whether the process is alive and, when an identity is given, is the process
// of that identity: false when it cannot be found or a null signal to it fails
// for another reason than missing permission; otherwise true when no identity
// is given, when the process's identity cannot be read, or when it equals the
// given one.
extern base::Seam<bool(pid_t pid, const std::string& identity)> CodexLifecycleProcessAlive;

// What an adoption of a retained, ownerless controlled drain gives.
struct AdoptedCodexDrain {
  std::string generation;
  bool adopted = false;
  bool retained_for_repair = false;
};

// The native Codex adoption of an orphaned controlled drain, run by the
// migrate-and-adopt entry point after it migrated the store. Until the native
// Codex subsystem provides it, the default adopts nothing.
extern base::Seam<base::Result<AdoptedCodexDrain>(const std::string& version, pid_t owner_pid,
                                                  Time now, const std::string& store_path)>
    AdoptOrphanedControlledCodexListenDrain;

// The native Codex adoption of an inherited hand-off drain generation. The
// default adopts nothing.
extern base::Seam<base::Result<bool>(const std::string& generation, pid_t parent_pid, pid_t owner_pid,
                                     const std::string& version, Time now,
                                     const std::string& store_path)>
    AdoptControlledCodexListenDrain;

}  // namespace pellmorbus
