/*
 * Keeps the automatic-update state and journal as two small JSON files in the bus directory and
 * moves them through manual repair and rollback. A manual repair first marks the state as needing
 * repair, then records an intent naming a generation and version; a matching finalize call turns
 * the intent into evidence, which a last call clears. A rollback ends when the version named as
 * the journal's origin is active. Each step reads the files afresh and takes no lock here, and the
 * write orders let an interrupted step be repeated. Unreadable files are kept apart from absent
 * ones throughout.
 */
#include "internal/pellmorbus/service/auto_update.h"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

// The most of either file that is read; both are a few hundred bytes.
constexpr size_t kAutoUpdateFileReadLimit = 1 << 20;

// Returns an owned copy, as TrimSpace gives a view into its argument.
std::string autoUpdateTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool autoUpdateBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The intent says which generation and version may complete the repair.
// WriteManualAutoUpdateRepairIntent sets it and FinalizeManualAutoUpdateRepair consumes it.
void clearManualRepairIntent(AutoUpdateState& s) {
  s.ManualRepairGeneration.clear();
  s.ManualRepairExpectedVersion.clear();
  s.ManualRepairRequestedAt.clear();
}

// The evidence says which generation and version completed a repair. It lets a repeated finalize
// call succeed after the intent is gone.
void clearManualRepairEvidence(AutoUpdateState& s) {
  s.ManualRepairFinalizedGeneration.clear();
  s.ManualRepairFinalizedVersion.clear();
  s.ManualRepairFinalizedAt.clear();
}

// Used where a new repair or a finished rollback makes an earlier intent or evidence void.
void clearManualRepairFields(AutoUpdateState& s) {
  clearManualRepairIntent(s);
  clearManualRepairEvidence(s);
}

std::string autoUpdateTime(std::chrono::system_clock::time_point now) { return base::FormatRFC3339(now); }

// A top-level value decodes like a record: null is a zero record, anything
// but an object is refused.
base::Error autoUpdateRecordKind(const nlohmann::json& v) {
  if (v.is_null() || v.is_object()) return {};
  return base::Errorf("json: cannot unmarshal %s into object", base::JSONKind(v));
}

// The state file's keys in their order; every text is left out when empty,
// update_available is always written.
constexpr base::JSONField<AutoUpdateState> kAutoUpdateStateFields[] = {
    {"latest_version", &AutoUpdateState::LatestVersion, base::kJSONOmitEmpty},
    {"update_available", &AutoUpdateState::UpdateAvailable},
    {"last_update_at", &AutoUpdateState::LastUpdateAt, base::kJSONOmitEmpty},
    {"last_update_result", &AutoUpdateState::LastUpdateResult, base::kJSONOmitEmpty},
    {"last_rolled_back_version", &AutoUpdateState::LastRolledBackVersion, base::kJSONOmitEmpty},
    {"last_blocked_version", &AutoUpdateState::LastBlockedVersion, base::kJSONOmitEmpty},
    {"repair_required", &AutoUpdateState::RepairRequired, base::kJSONOmitEmpty},
    {"repair_message", &AutoUpdateState::RepairMessage, base::kJSONOmitEmpty},
    {"manual_repair_generation", &AutoUpdateState::ManualRepairGeneration, base::kJSONOmitEmpty},
    {"manual_repair_expected_version", &AutoUpdateState::ManualRepairExpectedVersion, base::kJSONOmitEmpty},
    {"manual_repair_requested_at", &AutoUpdateState::ManualRepairRequestedAt, base::kJSONOmitEmpty},
    {"manual_repair_finalized_generation", &AutoUpdateState::ManualRepairFinalizedGeneration,
     base::kJSONOmitEmpty},
    {"manual_repair_finalized_version", &AutoUpdateState::ManualRepairFinalizedVersion, base::kJSONOmitEmpty},
    {"manual_repair_finalized_at", &AutoUpdateState::ManualRepairFinalizedAt, base::kJSONOmitEmpty},
};

// The times in the state stay plain texts and are not parsed here, unlike the journal's
// started_at. A file holding just null gives a zero state.
base::Error decodeAutoUpdateState(std::string_view text, AutoUpdateState& s) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json v, base::ParseJSON(text));
  BASE_RETURN_IF_ERROR(autoUpdateRecordKind(v));
  return base::ReadJSONFields(v, s, kAutoUpdateStateFields);
}

// The journal's keys in their order. started_at is always written, with as
// many fraction digits as it needs; it is read by hand, as a text that must
// parse whenever it is there and not null.
constexpr base::JSONField<AutoUpdateJournal> kAutoUpdateJournalFields[] = {
    {"from_version", &AutoUpdateJournal::FromVersion},
    {"from_schema_version", &AutoUpdateJournal::FromSchemaVersion, base::kJSONOmitEmpty},
    {"to_version", &AutoUpdateJournal::ToVersion},
    {"package_name", &AutoUpdateJournal::PackageName},
    {"attempts", &AutoUpdateJournal::Attempts},
    {"started_at", &AutoUpdateJournal::StartedAt},
    {"phase", &AutoUpdateJournal::Phase, base::kJSONOmitEmpty},
};
// Splits the field table around the key that is read by hand. The assertion below stops the build
// if a field is inserted before started_at and this index is not moved with it.
constexpr size_t kAutoUpdateJournalStartedAt = 5;
static_assert(std::string_view(kAutoUpdateJournalFields[kAutoUpdateJournalStartedAt].key()) == "started_at");

base::Error decodeAutoUpdateJournal(std::string_view text, AutoUpdateJournal& j) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json v, base::ParseJSON(text));
  BASE_RETURN_IF_ERROR(autoUpdateRecordKind(v));
  const auto fields = std::span(kAutoUpdateJournalFields);
  // Reads the five fields before started_at. With the hand-read key next and the rest after it, a
  // journal with several bad values reports the first one in table order.
  BASE_RETURN_IF_ERROR(base::ReadJSONFields(v, j, fields.first(kAutoUpdateJournalStartedAt)));
  std::string started;
  // A separate flag is needed because an empty text is still a value: "" goes on to the time
  // parser, while a missing key or null leaves StartedAt at its default.
  bool startedSet = false;
  if (const nlohmann::json* m = base::JSONMember(v, "started_at"); m != nullptr && !m->is_null()) {
    BASE_RETURN_IF_ERROR(base::JSONDecodeString(v, "started_at", started));
    startedSet = true;
  }
  if (startedSet) {
    auto t = base::ParseRFC3339(started);
    if (!t) return base::Errorf("parsing time %q: %w", started, t.error());
    j.StartedAt = *t;
  }
  return base::ReadJSONFields(v, j, fields.subspan(kAutoUpdateJournalStartedAt + 1));
}

// Gives one of three outcomes: absent (present false, no error), broken (present true with an
// error), or decoded (present true with a value). Callers rely on the difference, since an absent
// file means there is nothing to do while a broken one may call for repair.
template <class T>
AutoUpdateRead<T> readAutoUpdateFile(const std::string& path, std::string_view what,
                                     base::Error (*decode)(std::string_view, T&)) {
  AutoUpdateRead<T> out;
  auto text = base::ReadRegularFileNoFollow(path, kAutoUpdateFileReadLimit);
  if (!text) {
    // No other read failure counts as absent. A permission error, for example, gives present with
    // an error, so a file that cannot be read is not taken for a missing one.
    if (base::Is(text.error(), base::ErrNotExist)) return out;
    out.present = true;
    out.err = base::Errorf("read auto-update %s: %w", what, text.error());
    return out;
  }
  out.present = true;
  // Decoding goes into a local, so a failure halfway leaves the returned value at its defaults
  // instead of partly filled.
  T decoded;
  if (base::Error err = decode(*text, decoded)) {
    out.err = base::Errorf("decode auto-update %s: %w", what, err);
    return out;
  }
  out.value = std::move(decoded);
  return out;
}

base::Error writeAutoUpdateFile(const Paths& paths, const std::string& path, std::string_view bytes) {
  // The directory must exist first, because the temporary file is created in it. The modes give
  // access to the owner alone.
  BASE_RETURN_IF_ERROR(base::MkdirAll(paths.Bus, 0700));
  return detail::writeFileAtomic(path, bytes, 0600);
}

// The digits of a temporary name: they need only be unlikely to collide, as
// the create is exclusive.
std::string autoUpdateTempDigits() {
  uint64_t n = 0;
  // A true result is an error. The fallback mixes the monotonic clock with the process id in the
  // upper 32 bits, so two processes reading the same tick still start from different numbers.
  if (RandomRead(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&n), sizeof n))) {
    n = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  }
  // Keeps at most ten digits, without padding: 12345678901 becomes "2345678901".
  return std::to_string(n % 10'000'000'000ULL);
}

// Health reports show a blank text as JSON null. A text that is not blank passes through
// untrimmed.
nlohmann::json emptyStringToNil(const std::string& s) {
  if (autoUpdateBlank(s)) return nullptr;
  return s;
}

}  // namespace

std::string autoUpdateStatePath(const Paths& paths) {
  return base::filepath::Join(paths.Bus, kAutoUpdateStateFileName);
}

std::string autoUpdateJournalPath(const Paths& paths) {
  return base::filepath::Join(paths.Bus, kAutoUpdateJournalFileName);
}

std::string EncodeAutoUpdateState(const AutoUpdateState& s) {
  // The ordered variant keeps the keys in table order, where plain nlohmann::json would sort them
  // by name.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::WriteJSONFields(o, s, kAutoUpdateStateFields);
  return base::JSONCompact(o);
}

std::string EncodeAutoUpdateJournal(const AutoUpdateJournal& j) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::WriteJSONFields(o, j, kAutoUpdateJournalFields);
  return base::JSONCompact(o);
}

AutoUpdateRead<AutoUpdateState> ReadAutoUpdateStateDetailed(const Paths& paths) {
  return readAutoUpdateFile<AutoUpdateState>(autoUpdateStatePath(paths), "state", decodeAutoUpdateState);
}

AutoUpdateRead<AutoUpdateJournal> ReadAutoUpdateJournalDetailed(const Paths& paths) {
  auto out =
      readAutoUpdateFile<AutoUpdateJournal>(autoUpdateJournalPath(paths), "journal", decodeAutoUpdateJournal);
  // A journal holding null or {} decodes without error to a zero record and is refused here, since
  // the later steps need the target version. Value and present stay set beside the error, so
  // callers must look at err first.
  if (out.present && !out.err && autoUpdateBlank(out.value.ToVersion)) {
    out.err = base::Error::New("auto-update journal is missing to_version");
  }
  return out;
}

base::Error WriteAutoUpdateState(const Paths& paths, const AutoUpdateState& state) {
  return writeAutoUpdateFile(paths, autoUpdateStatePath(paths), EncodeAutoUpdateState(state));
}

base::Error WriteAutoUpdateJournal(const Paths& paths, const AutoUpdateJournal& journal) {
  return writeAutoUpdateFile(paths, autoUpdateJournalPath(paths), EncodeAutoUpdateJournal(journal));
}

base::Error DeleteAutoUpdateJournal(const Paths& paths) {
  const std::string path = autoUpdateJournalPath(paths);
  if (base::Error err = RemoveAutoUpdateJournalFile(path)) {
    // A journal that is already gone counts as deleted, which lets the finalize functions be
    // repeated after an interruption.
    if (base::Is(err, base::ErrNotExist)) return {};
    return err;
  }
  // Without the sync, a power loss could bring the removed journal back. A sync error is returned
  // although the file is already unlinked.
  return SyncParentDirectory(path);
}

// Passing true lets a journal with a pending rollback activation lead to that outcome.
// PrepareAutoUpdateStateForManualUpgrade passes false, so the same journal leads to roll-forward
// there.
base::Result<std::string> PrepareAutoUpdateStateForManualRepair(const Paths& paths,
                                                                std::chrono::system_clock::time_point now) {
  return detail::prepareAutoUpdateStateForManualRepair(paths, now,
                                                       "manual daemon reinstall requires certified startup", true);
}

base::Result<std::string> PrepareAutoUpdateStateForManualUpgrade(const Paths& paths,
                                                                 std::chrono::system_clock::time_point now) {
  return detail::prepareAutoUpdateStateForManualRepair(
      paths, now, "manual helper upgrade requires certified daemon startup", false);
}

// Second step of a manual repair: the state must already have been prepared with the roll-forward
// outcome. After a rollback-activation outcome the call is refused, because the stored result
// differs. A new intent replaces an earlier one.
base::Error WriteManualAutoUpdateRepairIntent(const Paths& paths, std::string_view generation,
                                              std::string_view expectedVersion,
                                              std::chrono::system_clock::time_point now) {
  if (base::Error err = ValidateLocalID("gen", generation)) {
    return base::Errorf("invalid manual repair generation: %w", err);
  }
  const std::string version = autoUpdateTrimmed(expectedVersion);
  // The explicit length of 3 is needed because the set begins with a NUL; built from the bare
  // literal, the view would be empty and match nothing. The length limit applies after trimming:
  // 256 bytes pass and 257 are refused.
  if (version.empty() || version.size() > 256 || version.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return base::Error::New("invalid manual repair expected version");
  }
  auto read = ReadAutoUpdateStateDetailed(paths);
  if (read.err) return read.err;
  // An absent file reads as a zero state without an error, so it has to be told apart here.
  if (!read.present) return base::Error::New("manual repair intent requires durable auto-update state");
  AutoUpdateState s = std::move(read.value);
  if (!s.RepairRequired || s.LastUpdateResult != kAutoUpdateResultRollForwardRequired) {
    return base::Error::New("manual repair intent requires roll_forward_required state");
  }
  s.ManualRepairGeneration = std::string(generation);
  s.ManualRepairExpectedVersion = version;
  s.ManualRepairRequestedAt = autoUpdateTime(now);
  // Evidence of an earlier repair must not stand beside an intent that is still open.
  clearManualRepairEvidence(s);
  return WriteAutoUpdateState(paths, s);
}

// The stored values must be non-empty, or a blank argument would match a state without an intent.
// The arguments are trimmed while the stored texts are compared as they are, so they have to be
// stored trimmed.
bool ManualAutoUpdateRepairIntentMatches(const AutoUpdateState& s, std::string_view generation,
                                         std::string_view version) {
  return s.RepairRequired && s.LastUpdateResult == kAutoUpdateResultRollForwardRequired &&
         !s.ManualRepairGeneration.empty() && !s.ManualRepairExpectedVersion.empty() &&
         s.ManualRepairGeneration == base::TrimSpace(generation) &&
         s.ManualRepairExpectedVersion == base::TrimSpace(version);
}

// Holds for the exact state that FinalizeManualAutoUpdateRepair leaves behind: success, no repair
// required, no trace of the intent, and evidence equal to the arguments.
bool ManualAutoUpdateRepairFinalizedMatches(const AutoUpdateState& s, std::string_view generation,
                                            std::string_view version) {
  if (base::TrimSpace(s.LastUpdateResult) != kAutoUpdateResultSuccess || s.RepairRequired) return false;
  for (const std::string* t : {&s.RepairMessage, &s.LastBlockedVersion, &s.ManualRepairGeneration,
                               &s.ManualRepairExpectedVersion, &s.ManualRepairRequestedAt}) {
    // A leftover message, blocked version or intent field means that something happened after the
    // repair or that it did not finish.
    if (!autoUpdateBlank(*t)) return false;
  }
  if (s.ManualRepairFinalizedGeneration.empty() || s.ManualRepairFinalizedVersion.empty()) return false;
  if (s.ManualRepairFinalizedGeneration != base::TrimSpace(generation) ||
      s.ManualRepairFinalizedVersion != base::TrimSpace(version)) {
    return false;
  }
  std::string_view at = base::TrimSpace(s.ManualRepairFinalizedAt);
  // Evidence with a missing or malformed time does not count.
  return !at.empty() && base::ParseRFC3339(at).has_value();
}

// Errs toward certification: a single leftover repair field is enough. This includes the evidence,
// so a state just finalized with result success still gives true until
// ClearFinalizedManualAutoUpdateRepair removes it.
bool AutoUpdateStateRequiresRepairCertification(const AutoUpdateState& s) {
  if (s.RepairRequired) return true;
  std::string_view result = base::TrimSpace(s.LastUpdateResult);
  if (result == kAutoUpdateResultRollForwardRequired || result == kAutoUpdateResultRollbackActivationPending) {
    return true;
  }
  for (const std::string* t :
       {&s.RepairMessage, &s.LastBlockedVersion, &s.ManualRepairGeneration, &s.ManualRepairExpectedVersion,
        &s.ManualRepairRequestedAt, &s.ManualRepairFinalizedGeneration, &s.ManualRepairFinalizedVersion,
        &s.ManualRepairFinalizedAt}) {
    if (!autoUpdateBlank(*t)) return true;
  }
  return false;
}

// Gives true when the repair is complete, now or from an earlier call, false when no intent is
// recorded, and an error when the intent names another generation or version. An absent state file
// reads as a zero state and gives false.
base::Result<bool> FinalizeManualAutoUpdateRepair(const Paths& paths, std::string_view generation,
                                                  std::string_view version,
                                                  std::chrono::system_clock::time_point now) {
  auto read = ReadAutoUpdateStateDetailed(paths);
  if (read.err) return std::unexpected(read.err);
  AutoUpdateState s = std::move(read.value);
  // Must come before the test for a missing intent: the first successful call cleared the intent,
  // so a repeated call would otherwise report false.
  if (ManualAutoUpdateRepairFinalizedMatches(s, generation, version)) return true;
  // Both fields must be empty to mean that there is no intent. With just one filled in, the match
  // below fails and the caller gets an error.
  if (s.ManualRepairGeneration.empty() && s.ManualRepairExpectedVersion.empty()) return false;
  if (!ManualAutoUpdateRepairIntentMatches(s, generation, version)) {
    return std::unexpected(base::Error::New("manual repair startup identity does not match durable intent"));
  }
  // The journal goes first: a crash before the state is written leaves the
  // intent, and the next call completes the repair.
  if (base::Error err = DeleteAutoUpdateJournal(paths)) return std::unexpected(err);
  s.RepairRequired = false;
  s.RepairMessage.clear();
  s.LastBlockedVersion.clear();
  s.LastUpdateResult = std::string(kAutoUpdateResultSuccess);
  s.LastUpdateAt = autoUpdateTime(now);
  clearManualRepairIntent(s);
  // Stored trimmed, because ManualAutoUpdateRepairFinalizedMatches compares these texts with
  // trimmed arguments.
  s.ManualRepairFinalizedGeneration = autoUpdateTrimmed(generation);
  s.ManualRepairFinalizedVersion = autoUpdateTrimmed(version);
  s.ManualRepairFinalizedAt = autoUpdateTime(now);
  if (base::Error err = WriteAutoUpdateState(paths, s)) return std::unexpected(err);
  return true;
}

// Last step of a manual repair. It removes the evidence when it belongs to this generation and
// version, after which AutoUpdateStateRequiresRepairCertification gives false for the state. Other
// evidence, or none, leaves the file untouched and gives false.
base::Result<bool> ClearFinalizedManualAutoUpdateRepair(const Paths& paths, std::string_view generation,
                                                        std::string_view version) {
  auto read = ReadAutoUpdateStateDetailed(paths);
  if (read.err) return std::unexpected(read.err);
  if (!read.present) return false;
  AutoUpdateState s = std::move(read.value);
  if (!ManualAutoUpdateRepairFinalizedMatches(s, generation, version)) return false;
  clearManualRepairEvidence(s);
  if (base::Error err = WriteAutoUpdateState(paths, s)) return std::unexpected(err);
  return true;
}

base::Result<bool> FinalizeAutoUpdateRollbackActivation(const Paths& paths, std::string_view activeVersion,
                                                        std::chrono::system_clock::time_point now) {
  const std::string active = autoUpdateTrimmed(activeVersion);
  auto journal = ReadAutoUpdateJournalDetailed(paths);
  if (journal.err) return std::unexpected(journal.err);
  if (!journal.present) return false;
  const AutoUpdateJournal& j = journal.value;
  // The rollback is complete once the version it returned to is active. With a journal from 1.2.0
  // to 1.3.0, active version 1.2.0 goes on, while 1.3.0 gives false and leaves both files alone.
  // The empty test keeps a blank version from matching a blank from_version.
  if (base::TrimSpace(j.Phase) != kAutoUpdatePhaseRollbackActivationPending || active.empty() ||
      active != base::TrimSpace(j.FromVersion)) {
    return false;
  }
  auto read = ReadAutoUpdateStateDetailed(paths);
  // An unreadable state stops here with the journal still in place, so a later call can try again.
  if (read.err) return std::unexpected(read.err);
  AutoUpdateState s = std::move(read.value);
  // The state is written before the journal goes: the journal is the only
  // record of which version the rollback restored. A call interrupted
  // between the two finds its own record here and only removes the journal.
  if (!AutoUpdateRollbackRecorded(s, j)) {
    s.LastUpdateResult = std::string(kAutoUpdateResultRolledBack);
    // The version rolled back is the journal's target, 1.3.0 in the example above. It is stored
    // trimmed so that AutoUpdateRollbackRecorded recognizes it on a repeated call.
    s.LastRolledBackVersion = autoUpdateTrimmed(j.ToVersion);
    s.LastBlockedVersion.clear();
    s.RepairRequired = false;
    s.RepairMessage.clear();
    s.LastUpdateAt = autoUpdateTime(now);
    clearManualRepairFields(s);
    if (base::Error err = WriteAutoUpdateState(paths, s)) return std::unexpected(err);
  }
  if (base::Error err = DeleteAutoUpdateJournal(paths)) return std::unexpected(err);
  return true;
}

// Recognizes the state that FinalizeAutoUpdateRollbackActivation writes for this very journal. A
// rolled_back result from an earlier update does not match unless its target version is the same.
bool AutoUpdateRollbackRecorded(const AutoUpdateState& s, const AutoUpdateJournal& j) {
  if (base::TrimSpace(j.Phase) != kAutoUpdatePhaseRollbackActivationPending) return false;
  if (base::TrimSpace(s.LastUpdateResult) != kAutoUpdateResultRolledBack || s.RepairRequired) return false;
  const std::string to = autoUpdateTrimmed(j.ToVersion);
  return !to.empty() && s.LastRolledBackVersion == to;
}

// Two situations count as pending: the state says so itself, or it already says rolled_back while
// the matching journal is still on disk, as after an interruption between the state write and the
// journal removal. The journal is read just for the second, and an unreadable one gives false.
bool AutoUpdateRollbackActivationPending(const Paths& paths, const AutoUpdateState& state) {
  if (state.LastUpdateResult == kAutoUpdateResultRollbackActivationPending) return true;
  if (base::TrimSpace(state.LastUpdateResult) != kAutoUpdateResultRolledBack) return false;
  auto journal = ReadAutoUpdateJournalDetailed(paths);
  return journal.present && !journal.err && AutoUpdateRollbackRecorded(state, journal.value);
}

nlohmann::json AutoUpdateHealth(const Paths& paths, std::string_view currentVersion) {
  return AutoUpdateHealthOf(ReadAutoUpdateStateDetailed(paths), currentVersion);
}

nlohmann::json AutoUpdateHealthOf(const AutoUpdateRead<AutoUpdateState>& read, std::string_view currentVersion) {
  // An unreadable state is reported as needing repair, with a fixed message in place of the read
  // error. Both reports carry the same keys.
  if (read.err) {
    return nlohmann::json{{"current_version", currentVersion},
                          {"latest_version", nullptr},
                          {"update_available", false},
                          {"last_update_at", nullptr},
                          {"last_update_result", kAutoUpdateResultRollForwardRequired},
                          {"repair_required", true},
                          {"repair_message", "auto-update state is unreadable; manual repair is required"}};
  }
  const AutoUpdateState& s = read.value;
  std::string result = autoUpdateTrimmed(s.LastUpdateResult);
  // An absent file or a blank result is shown as the constant for no repair, so last_update_result
  // holds a text rather than null.
  if (result.empty()) result = std::string(kManualRepairNone);
  return nlohmann::json{{"current_version", currentVersion},
                        {"latest_version", emptyStringToNil(s.LatestVersion)},
                        {"update_available", s.UpdateAvailable},
                        {"last_update_at", emptyStringToNil(s.LastUpdateAt)},
                        {"last_update_result", result},
                        {"repair_required", s.RepairRequired},
                        {"repair_message", emptyStringToNil(s.RepairMessage)}};
}

namespace detail {

// First step of a manual repair. Read errors are not returned: a broken file is itself a reason
// for repair. The outcome tells the caller which way to go on, and the journal stays in place for
// the finalize functions to remove.
base::Result<std::string> prepareAutoUpdateStateForManualRepair(const Paths& paths,
                                                                 std::chrono::system_clock::time_point now,
                                                                 std::string_view message,
                                                                 bool allowRollbackActivation) {
  auto state = ReadAutoUpdateStateDetailed(paths);
  auto journal = ReadAutoUpdateJournalDetailed(paths);
  if (!state.present && !journal.present && !state.err && !journal.err) return std::string(kManualRepairNone);
  const bool journalOK = journal.present && !journal.err;
  // A rollback can be activated only with a known origin version, because
  // FinalizeAutoUpdateRollbackActivation compares the active version with it. A blank one leads to
  // roll-forward instead.
  const bool rollbackActivation = allowRollbackActivation && journalOK &&
                                  base::TrimSpace(journal.value.Phase) == kAutoUpdatePhaseRollbackActivationPending &&
                                  !autoUpdateBlank(journal.value.FromVersion);
  // With a readable state that asks for nothing and no journal, the file is left unwritten. A
  // journal in any phase, even an unreadable one, goes on to the repair.
  if (!state.err && !AutoUpdateStateRequiresRepairCertification(state.value) && !journal.present &&
      !journal.err) {
    return std::string(kManualRepairNone);
  }
  // A broken state is replaced by a fresh one, which gives up its other contents, such as the
  // latest known version.
  AutoUpdateState s = state.err ? AutoUpdateState{} : std::move(state.value);
  s.RepairRequired = true;
  s.RepairMessage = autoUpdateTrimmed(message);
  if (s.RepairMessage.empty()) s.RepairMessage = "manual daemon repair requires certified startup";
  s.LastUpdateAt = autoUpdateTime(now);
  // An intent from an earlier attempt must go, or its generation could still complete this new
  // repair.
  clearManualRepairFields(s);
  std::string outcome;
  if (rollbackActivation) {
    s.LastUpdateResult = std::string(kAutoUpdateResultRollbackActivationPending);
    // For a journal from 1.2.0 to 1.3.0, the blocked version is 1.3.0 and 1.2.0 is the one to be
    // activated.
    s.LastBlockedVersion = autoUpdateTrimmed(journal.value.ToVersion);
    outcome = std::string(kManualRepairRollbackActivation);
  } else {
    s.LastUpdateResult = std::string(kAutoUpdateResultRollForwardRequired);
    // Without a usable journal the blocked version already in the state is kept.
    if (journalOK && !autoUpdateBlank(journal.value.ToVersion)) s.LastBlockedVersion = autoUpdateTrimmed(journal.value.ToVersion);
    outcome = std::string(kManualRepairRollForward);
  }
  if (base::Error err = WriteAutoUpdateState(paths, s)) return std::unexpected(err);
  return outcome;
}

// Replaces the file through a rename, so a reader sees the old content or the new, not a part of
// it.
base::Error writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string tmp =
      base::filepath::Join(base::filepath::Dir(path), ".tmp-" + base::filepath::Base(path) + "-" + autoUpdateTempDigits());
  BASE_RETURN_IF_ERROR(base::WriteNewFileAndRename(tmp, path, bytes, mode));
  // The rename becomes durable once the directory is synced. An error from here arrives with the
  // new content already in place.
  return SyncParentDirectory(path);
}

}  // namespace detail
}  // namespace pellmorbus
