// The automatic-update state and journal of a home: two small JSON files in
// the home's bus directory that the daemon, its update worker, `bus install`,
// `upgrade` and the supervisor share.
//
// "auto-update-state.json" (AutoUpdateState) keeps the lasting outcome: the
// newest version seen, the result of the last update, the version rolled back
// or blocked, whether a manual repair is required, and the intent and
// evidence of a manual repair. "pending-update.json" (AutoUpdateJournal) is
// the journal of the one update in flight; it exists only while that update
// is unresolved.
//
// Nothing here locks: the update worker writes from inside the daemon, `bus
// install` and `upgrade` only while they hold the home's native Codex drain,
// and the supervisor from its child monitoring. Every write publishes a whole
// file by rename, so a reader sees the old or the new content.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// Values of AutoUpdateState::LastUpdateResult.
inline constexpr std::string_view kAutoUpdateResultSuccess = "success";
inline constexpr std::string_view kAutoUpdateResultRollForwardRequired = "roll_forward_required";
inline constexpr std::string_view kAutoUpdateResultRollbackActivationPending = "rollback_activation_pending";
inline constexpr std::string_view kAutoUpdateResultRolledBack = "rolled_back";
// AutoUpdateJournal::Phase once the prior version was restored.
inline constexpr std::string_view kAutoUpdatePhaseRollbackActivationPending = "rollback_activation_pending";

inline constexpr std::string_view kAutoUpdateStateFileName = "auto-update-state.json";
inline constexpr std::string_view kAutoUpdateJournalFileName = "pending-update.json";

// Outcomes of the manual-repair preparation.
inline constexpr std::string_view kManualRepairNone = "none";
inline constexpr std::string_view kManualRepairRollForward = "roll_forward";
inline constexpr std::string_view kManualRepairRollbackActivation = "rollback_activation";

// The lasting outcome. Written with its keys in this order; empty texts and
// a false RepairRequired are left out, UpdateAvailable never is. Times are
// UTC RFC 3339 with whole seconds ("2026-03-01T09:30:00Z").
struct AutoUpdateState {
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string LastUpdateAt;
  std::string LastUpdateResult;
  std::string LastRolledBackVersion;
  std::string LastBlockedVersion;
  bool RepairRequired = false;
  std::string RepairMessage;
  // The intent of a manual repair: the native Codex drain generation under
  // which it is installed, the version the repaired daemon must run, and
  // when the intent was written.
  std::string ManualRepairGeneration;
  std::string ManualRepairExpectedVersion;
  std::string ManualRepairRequestedAt;
  // The evidence of a finalized manual repair.
  std::string ManualRepairFinalizedGeneration;
  std::string ManualRepairFinalizedVersion;
  std::string ManualRepairFinalizedAt;

  bool operator==(const AutoUpdateState&) const = default;
};

// The update in flight. FromSchemaVersion and an empty Phase are left out of
// the file; the other members never are.
struct AutoUpdateJournal {
  std::string FromVersion;
  int64_t FromSchemaVersion = 0;
  std::string ToVersion;
  std::string PackageName;
  int64_t Attempts = 0;
  // Written in RFC 3339 with as many fraction digits as it needs.
  std::chrono::system_clock::time_point StartedAt{};
  std::string Phase;

  bool operator==(const AutoUpdateJournal&) const = default;
};

// A read's answer: the record (zero when absent or unreadable), whether the
// file is there, and the read's error.
template <class T>
struct AutoUpdateRead {
  T value;
  bool present = false;
  base::Error err;
};

std::string autoUpdateStatePath(const Paths& paths);
std::string autoUpdateJournalPath(const Paths& paths);

// The file texts: compact JSON, no final line feed.
std::string EncodeAutoUpdateState(const AutoUpdateState& state);
std::string EncodeAutoUpdateJournal(const AutoUpdateJournal& journal);

// A missing file reads as a zero record, not present, without error. An
// unreadable file is present with "read auto-update state: %w", undecodable
// JSON present with "decode auto-update state: %w" (the record zero). Nothing
// is trimmed.
AutoUpdateRead<AutoUpdateState> ReadAutoUpdateStateDetailed(const Paths& paths);
// The same rules ("read auto-update journal: %w", "decode auto-update
// journal: %w"), and a journal whose to_version is blank is present with
// "auto-update journal is missing to_version" (and returned as decoded).
AutoUpdateRead<AutoUpdateJournal> ReadAutoUpdateJournalDetailed(const Paths& paths);

// Create the bus directory (0700) when missing and write the file (0600).
base::Error WriteAutoUpdateState(const Paths& paths, const AutoUpdateState& state);
base::Error WriteAutoUpdateJournal(const Paths& paths, const AutoUpdateJournal& journal);
// Removes the journal and syncs the bus directory; a journal that is already
// gone is no error (and nothing is synced).
base::Error DeleteAutoUpdateJournal(const Paths& paths);

// The preparation that `bus install` and `upgrade` run before they replace
// the daemon's program: marks the state for a certified start when an
// update is unresolved or a repair is due. Outcomes: "none" (nothing
// changed), "roll_forward" or "rollback_activation" (only the reinstall
// form restores a rollback activation).
base::Result<std::string> PrepareAutoUpdateStateForManualRepair(const Paths& paths,
                                                                std::chrono::system_clock::time_point now);
base::Result<std::string> PrepareAutoUpdateStateForManualUpgrade(const Paths& paths,
                                                                 std::chrono::system_clock::time_point now);

// Records the intent of a manual roll-forward repair installed under drain
// generation `generation` for a daemon of `expectedVersion`.
base::Error WriteManualAutoUpdateRepairIntent(const Paths& paths, std::string_view generation,
                                              std::string_view expectedVersion,
                                              std::chrono::system_clock::time_point now);

bool ManualAutoUpdateRepairIntentMatches(const AutoUpdateState& state, std::string_view generation,
                                         std::string_view version);
bool ManualAutoUpdateRepairFinalizedMatches(const AutoUpdateState& state, std::string_view generation,
                                            std::string_view version);
// Whether a daemon start must be certified before native Codex admission
// reopens: a repair flag, a pending result, or any repair text left.
bool AutoUpdateStateRequiresRepairCertification(const AutoUpdateState& state);

// After a certified start of the daemon that runs `version` for drain
// generation `generation`: turns the intent into evidence (deleting the
// journal first). Repeating it after success answers finalized again and
// writes nothing.
base::Result<bool> FinalizeManualAutoUpdateRepair(const Paths& paths, std::string_view generation,
                                                  std::string_view version,
                                                  std::chrono::system_clock::time_point now);
// Clears the evidence of that generation and version, once the supervisor
// has persisted the home's state.
base::Result<bool> ClearFinalizedManualAutoUpdateRepair(const Paths& paths, std::string_view generation,
                                                        std::string_view version);
// After a certified start of the restored version `activeVersion`: records
// the rollback and deletes the journal. Repeating a call that stopped after
// the record was written only deletes the journal.
base::Result<bool> FinalizeAutoUpdateRollbackActivation(const Paths& paths, std::string_view activeVersion,
                                                        std::chrono::system_clock::time_point now);
// The state already records the rollback of the journal's target (result
// "rolled_back", no repair) while the journal still awaits its activation.
bool AutoUpdateRollbackRecorded(const AutoUpdateState& state, const AutoUpdateJournal& journal);
// Whether a certified start finalizes a rollback activation: the state
// awaits one, or it recorded one whose journal is still there (a
// finalization interrupted between its two steps).
bool AutoUpdateRollbackActivationPending(const Paths& paths, const AutoUpdateState& state);

// The `auto_update` object of a full health answer and of `bus health`:
// current_version, latest_version, update_available, last_update_at,
// last_update_result, repair_required, repair_message (keys sorted).
nlohmann::json AutoUpdateHealth(const Paths& paths, std::string_view currentVersion);
// The same object made from a read of the state file already taken.
nlohmann::json AutoUpdateHealthOf(const AutoUpdateRead<AutoUpdateState>& read, std::string_view currentVersion);

namespace detail {

base::Result<std::string> prepareAutoUpdateStateForManualRepair(const Paths& paths,
                                                                 std::chrono::system_clock::time_point now,
                                                                 std::string_view message,
                                                                 bool allowRollbackActivation);

// Publishes bytes at path: a temporary ".tmp-<base>-<digits>" beside it,
// created exclusively (0600), written, set to mode, synced and closed, then
// renamed over the target and the directory synced. Any failure before the
// rename removes the temporary; a failed directory sync after it returns its
// error with the new content in place.
base::Error writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace detail
}  // namespace pellmorbus
