// The files of an account's runtime slot: an optional per-account copy of
// the program on which that account's commands run instead of the globally
// installed launcher. Under <home>/runtime/cli:
//
//   slot.json          the pointer: which binary of versions/ the slot runs
//   pending-slot.json  the journal of the last switch
//   attempts.jsonl     the attempt log of a pending switch (append only)
//   .lock              the slot's advisory lock
//   versions/<v>/pellmor  the immutable binaries (the runtime store's layout)
//   .stage-<key>/      the scratch folder of one update
//
// A switch is published journal first, pointer second; a rollback writes the
// pointer first. Every reader treats an unsafe, oversized, unparsable or
// invalid state file as absent. Everything on the way into an ordinary
// command tries the lock without waiting and skips its change when it is
// busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "cmd/pellmor/seams.h"

namespace pellmor::cmd {

inline constexpr std::string_view kRuntimeSlotPhaseStaging = "staging";
inline constexpr std::string_view kRuntimeSlotPhasePending = "pending";
inline constexpr std::string_view kRuntimeSlotPhaseRolledBack = "rolled_back";
inline constexpr int64_t kRuntimeSlotMaxBinarySize = 268435456;
inline constexpr size_t kRuntimeSlotStateFileLimit = 65536;
inline constexpr size_t kRuntimeSlotAttemptLineLimit = 4096;
inline constexpr int64_t kRuntimeSlotAttemptLogLimit = 1048576;
inline constexpr int kRuntimeSlotRollbackThreshold = 3;
inline constexpr std::string_view kRuntimeSlotAttemptEnv = "PELLMOR_IO_RUNTIME_SLOT_ATTEMPT";

struct runtimeSlotPointer {
  std::string Version;
  std::string SHA256;
  int64_t Size = 0;
  int64_t MtimeNS = 0;
  uint64_t Inode = 0;
  std::string PackageSpec;
  std::optional<SlotTime> UpdatedAt;
  std::string PriorVersion;

  bool operator==(const runtimeSlotPointer&) const = default;
};

struct runtimeSlotJournal {
  std::string AttemptKey;
  std::string Phase;
  std::optional<runtimeSlotPointer> Prior;
  std::string TargetVersion;
  std::string TargetSHA256;
  std::string PackageSpec;
  std::optional<SlotTime> StartedAt;
  std::optional<SlotTime> RolledBackAt;
  std::string LastRolledBackVersion;

  bool operator==(const runtimeSlotJournal&) const = default;
};

struct runtimeSlotAttemptEvent {
  std::string Type;  // "attempt" or "survived"
  std::string ID;
  std::string Target;
  int64_t PID = 0;
  SlotTime CreatedAt{};
};

// The replaceable values of the slot (clock, attempt id, pid, survival
// delay, state writer, hasher) are in cmd/pellmor/seams.h.

// ---- Layout ----

std::string runtimeSlotRoot(std::string_view home);
std::string runtimeSlotPointerPath(std::string_view home);
std::string runtimeSlotJournalPath(std::string_view home);
std::string runtimeSlotAttemptsPath(std::string_view home);
std::string runtimeSlotLockPath(std::string_view home);
base::Result<std::string> runtimeSlotBinaryPath(std::string_view home, std::string_view version);
std::string runtimeSlotIdentity(std::string_view home, const runtimeSlotPointer& p);
base::Error ensureRuntimeSlotRoot(std::string_view home);

// ---- Records ----

std::string encodeRuntimeSlotPointer(const runtimeSlotPointer& p);
std::string encodeRuntimeSlotJournal(const runtimeSlotJournal& j);
std::string encodeRuntimeSlotAttemptEvent(const runtimeSlotAttemptEvent& e);
bool validRuntimeSlotPointerRecord(const runtimeSlotPointer& p);
bool validRuntimeSlotJournalRecord(const runtimeSlotJournal& j);
// The text of a safe state file (regular, no link, 1 to 64 KiB, no group or
// other permission bits, the opened file the one examined); nullopt
// otherwise.
std::optional<std::string> readRuntimeSlotStateFile(const std::string& path);
std::optional<runtimeSlotPointer> decodeRuntimeSlotPointer(std::string_view text);
std::optional<runtimeSlotJournal> decodeRuntimeSlotJournal(std::string_view text);
// The record and whether it was read and is valid.
std::pair<runtimeSlotPointer, bool> readRuntimeSlotPointer(std::string_view home);
std::pair<runtimeSlotJournal, bool> readRuntimeSlotJournal(std::string_view home);
base::Error writeRuntimeSlotPointer(std::string_view home, const runtimeSlotPointer& p);
base::Error writeRuntimeSlotJournal(std::string_view home, const runtimeSlotJournal& j);
base::Error removeRuntimeSlotStateFile(const std::string& path);
// Whether p is the target of j: a "pending" journal naming p's version and
// digest.
bool runtimeSlotPointerIsJournalTarget(const runtimeSlotPointer& p, const runtimeSlotJournal& j);

// ---- Binaries ----

base::Result<std::string> hashRuntimeSlotBinary(const std::string& path);
base::Result<std::string> newRuntimeSlotKey();
base::Result<runtimeSlotPointer> runtimeSlotPointerForBinary(const std::string& binary, std::string_view version,
                                                             std::string_view digest, std::string_view packageSpec,
                                                             const runtimeSlotPointer* prior);
// The slot binary's path when it still is the binary the pointer names (by
// fingerprint, else by digest); with refresh, a changed fingerprint is
// written back when the lock is free.
base::Result<std::string> validateRuntimeSlotPointer(std::string_view home, const runtimeSlotPointer& p, bool refresh);

// ---- Attempts ----

base::Error appendRuntimeSlotAttemptEvent(std::string_view home, const runtimeSlotAttemptEvent& e);
base::Result<int> unresolvedRuntimeSlotAttempts(std::string_view home, std::string_view target, SlotTime now);

// ---- Staging ----

base::Error gcRuntimeSlotStages(std::string_view home, std::string_view keepKey);

// ---- State ----

// "rolled_back", "pending", "invalid", "ready" or "disabled", the first that
// matches, from the files as they are.
std::string runtimeSlotState(std::string_view home);

}  // namespace pellmor::cmd
