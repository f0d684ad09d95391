// Native Codex admission: the single row of codex_listen_control that says
// whether the daemon may start new delivery attempts into bound Codex
// threads. Every operation that replaces, stops or removes the daemon closes
// admission first (a drain) and reopens it afterwards; the row outlives both
// the daemon and the process that opened the drain.
//
// Every change is one conditional update of the row (id 1 plus the state the
// writer expects) and counts as done only when exactly one row changed.
// Opening a drain and the two adoptions take the store's write lock first,
// then read, decide and write in one transaction, so two processes never
// both see the drain free.
//
// The functions ending in AtPath work on the store file paths.History with a
// handle of their own (busy timeout 5 s), closed on every path; a caller that
// has nothing else may pass Paths with only History set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

class Store;

// The result of closing admission.
struct CodexListenDrainLease {
  // The id under which admission is closed; the holder passes it to every
  // later transition.
  std::string Generation;
  // retain_for_repair of the row when the lease was taken.
  bool RetainedForRepair = false;

  bool operator==(const CodexListenDrainLease&) const = default;
};

// The row as readers see it, with the derived fields.
struct CodexListenDrainStatus {
  std::string AdmissionGeneration;
  bool Draining = false;
  bool RetainedForRepair = false;
  // RepairTakeoverReady and RetainedForRepair.
  bool RepairRequired = false;
  // Draining, and either the owner offered the drain or the owner is gone.
  bool RepairTakeoverReady = false;
  std::string LastCompletedGeneration;
  std::string LastCompletedVersion;
  std::string ManualRepairGeneration;
  std::string ManualRepairVersion;
  // startup_reset_version while the startup markers name the current
  // generation, else empty.
  std::string StartupResetVersion;

  bool operator==(const CodexListenDrainStatus&) const = default;
};

// What a starting daemon learns from the row.
struct CodexListenDrainRecovery {
  bool Blocked = false;
  // The drain generation of an authorized controlled start-up of this
  // daemon's version; empty otherwise.
  std::string ControlledGeneration;
};

// "no rows in result set": the retention check found no row draining under
// the generation.
extern const base::Error ErrCodexListenDrainNoRow;

// The handle that the reopening and authorizing transitions run over: the
// daemon's own store, or a handle an offline form opened itself.
class codexListenDrainResetter {
 public:
  virtual ~codexListenDrainResetter() = default;
  // Runs one statement; gives the number of rows it changed.
  virtual base::Result<int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                                            std::span<const base::sqlite::Arg> args) = 0;
};

// The resetter of an open store (each statement under the store's mutex).
// The store must outlive it.
std::unique_ptr<codexListenDrainResetter> StoreCodexListenDrainResetter(Store& store);

using DrainTime = std::chrono::system_clock::time_point;

// ---- Opening and reading ----

// Closes admission for the owner process (a live pid above 0), creating the
// store when it is missing. ErrCodexAdmissionDrained while another live
// owner or a controlled hand-over holds it; ErrCodexNotificationWorkInFlight
// while a binding holds an attempt past "pre_accept".
base::Result<CodexListenDrainLease> BeginCodexListenDrainAtPathWithOwnerState(const base::Context& ctx,
                                                                              pid_t owner_pid, DrainTime now,
                                                                              const Paths& paths);
// The same on the store a daemon has open, which is never created here: a
// store file that is missing (moved or removed from under its daemon) or
// holds no native Codex tables is ErrStoreNotInitialized, and a store made
// of the barrier's tables alone could never be migrated.
base::Result<CodexListenDrainLease> BeginCodexListenDrainOnStoreAtPath(const base::Context& ctx, pid_t owner_pid,
                                                                       DrainTime now, const Paths& paths);
// Creates only the native Codex tables and the open row in the store file
// (mode 0600), stamping no schema version.
base::Error initializeCodexListenControlAtPath(const base::Context& ctx, const Paths& paths);
// The zero status without a store. Read as the store's look reads it
// (detail::OpenForLook): with its -wal, making no file beside it.
base::Result<CodexListenDrainStatus> CodexListenDrainStateAtPath(const base::Context& ctx, const Paths& paths);
// Whether the row is draining under the generation; false without a store.
base::Result<bool> CodexListenDrainGenerationMatchesAtPath(const base::Context& ctx, std::string_view generation,
                                                           const Paths& paths);
// retain_for_repair of the row draining under the generation;
// ErrCodexListenDrainNoRow when the row is in another state.
base::Result<bool> CodexListenDrainRetainedAtPath(const base::Context& ctx, std::string_view generation,
                                                  const Paths& paths);

// ---- Hand-overs between processes ----

// A lifecycle command hands its drain to its child: gives retain_for_repair.
// expected_version empty: a plain drain; otherwise an authorized controlled
// hand-over of that version.
base::Result<bool> adoptCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation,
                                               pid_t previous_owner_pid, pid_t new_owner_pid,
                                               std::string_view expected_version, DrainTime now, const Paths& paths);
// The same with the expected version required.
base::Result<bool> AdoptControlledCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation,
                                                         pid_t previous_owner_pid, pid_t new_owner_pid,
                                                         std::string_view expected_version, DrainTime now,
                                                         const Paths& paths);
struct CodexListenDrainAdoption {
  CodexListenDrainLease Lease;
  bool Adopted = false;
};
// Takes over an authorized drain whose replacement daemon of that version
// exited before completing its start-up; the markers stay.
base::Result<CodexListenDrainAdoption> AdoptOrphanedControlledCodexListenDrainAtPath(const base::Context& ctx,
                                                                                     std::string_view expected_version,
                                                                                     pid_t owner_pid, DrainTime now,
                                                                                     const Paths& paths);

// ---- Transitions: true when the row changed ----

base::Result<bool> authorizeCodexListenStartupReset(const base::Context& ctx, codexListenDrainResetter& db,
                                                    std::string_view generation, std::string_view version,
                                                    bool manual_repair, DrainTime now);
base::Result<bool> authorizeCodexListenStartupResetAtPath(const base::Context& ctx, std::string_view generation,
                                                          std::string_view version, bool manual_repair,
                                                          DrainTime now, const Paths& paths);
base::Result<bool> RetainCodexListenDrainForRepairAtPath(const base::Context& ctx, std::string_view generation,
                                                         DrainTime now, const Paths& paths);
base::Result<bool> OfferCodexListenDrainForRepairAtPath(const base::Context& ctx, std::string_view generation,
                                                        DrainTime now, const Paths& paths);
// Reopenings: each writes the whole open state under a fresh generation.
base::Result<bool> resumeCodexListenDrain(const base::Context& ctx, codexListenDrainResetter& db,
                                          std::string_view generation, DrainTime now);
base::Result<bool> ResumeCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation,
                                                DrainTime now, const Paths& paths);
base::Result<bool> cancelOwnedCodexListenDrain(const base::Context& ctx, codexListenDrainResetter& db,
                                               std::string_view generation, pid_t owner_pid, DrainTime now);
base::Result<bool> CancelOwnedCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation,
                                                     pid_t owner_pid, DrainTime now, const Paths& paths);
base::Result<bool> resetCodexListenDrainGeneration(const base::Context& ctx, codexListenDrainResetter& db,
                                                   std::string_view generation, DrainTime now);

}  // namespace pellmorbus
