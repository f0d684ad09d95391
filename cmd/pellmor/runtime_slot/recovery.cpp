/*
 * Settles a switch to a new slot binary from three files in the home: the pointer, the journal and
 * the attempt log. Attempts are appended to the log, a confirmation deletes the journal and the
 * log, and enough unresolved attempts put the prior pointer back. Confirming, rolling back and
 * discarding first read without the lock so that they can leave early, then take it and read
 * again, since another process may have changed the files in between. updateRuntimeSlot calls the
 * Locked form of the discard under a lock it already holds.
 */
#include "cmd/pellmor/runtime_slot/recovery.h"

#include <cstdio>

#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"

namespace pellmor::cmd {

namespace {

base::Result<pellmorbus::AdvisoryFileLock> trySlotLock(std::string_view home) {
  // true asks for the lock without waiting, so a busy lock comes back as an error and the callers
  // skip their work.
  return pellmorbus::AcquireAdvisoryFileLock(runtimeSlotLockPath(home), true);
}

bool slotCountReached(std::string_view home, std::string_view target) {
  auto n = unresolvedRuntimeSlotAttempts(home, target, runtimeSlotNow());
  // A log that cannot be counted is treated as below the threshold, so a damaged log does not
  // cause a rollback.
  return n && *n >= kRuntimeSlotRollbackThreshold;
}

// Steps 6 to 10 of a rollback, under the lock: the pointer first, then the
// journal.
std::pair<runtimeSlotPointer, bool> rollBackSlotLocked(std::string_view home, runtimeSlotJournal j,
                                                       const std::string& rolledBackVersion) {
  j.Phase = std::string(kRuntimeSlotPhaseRolledBack);
  j.RolledBackAt = runtimeSlotNow();
  j.LastRolledBackVersion = rolledBackVersion;
  // If the journal write fails after this, a pending journal beside the prior pointer remains,
  // which the next reader discards. The other order could leave a journal that says rolled_back
  // while the pointer still names the new binary.
  if (j.Prior) {
    if (writeRuntimeSlotPointer(home, *j.Prior)) return {{}, false};
  } else if (removeRuntimeSlotStateFile(runtimeSlotPointerPath(home))) {
    return {{}, false};
  }
  if (writeRuntimeSlotJournal(home, j)) return {{}, false};
  (void)removeRuntimeSlotStateFile(runtimeSlotAttemptsPath(home));
  // An empty pointer with true means that the switch was undone and no slot binary is left, unlike
  // an empty pointer with false, where the rollback did not complete.
  return {j.Prior ? *j.Prior : runtimeSlotPointer{}, true};
}

bool slotSamePointer(const runtimeSlotPointer& a, const runtimeSlotPointer& b) {
  // The inode and mtime are left out, because validation may have refreshed them in one copy while
  // the binary is still the same.
  return a.Version == b.Version && base::ToLowerASCII(a.SHA256) == base::ToLowerASCII(b.SHA256);
}

}  // namespace

void recordRuntimeSlotDispatchFailure(const base::Error& err) {
  if (!err) return;
  // Flushing standard output first keeps this message after the output already printed when both
  // streams go to one terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "Runtime slot unavailable; continuing with the stable launcher: %s\n", err.Message().c_str());
  std::fflush(stderr);
}

std::pair<std::string, base::Error> newRuntimeSlotAttemptForTarget(std::string_view home, std::string_view target) {
  auto id = newRuntimeSlotKey();
  if (!id) return {"", id.error()};
  runtimeSlotAttemptEvent e{"attempt", *id, std::string(target), runtimeSlotPID(), runtimeSlotNow()};
  // The id is returned even when the append failed, so callers have to look at the error and not
  // at whether the id is empty.
  return {*id, appendRuntimeSlotAttemptEvent(home, e)};
}

base::Error markRuntimeSlotAttemptSurvived(std::string_view home, const runtimeSlotPointer& p) {
  const std::string id = runtimeSlotAttemptID();
  if (id.empty()) return {};
  return appendRuntimeSlotAttemptEvent(home, {"survived", id, p.SHA256, runtimeSlotPID(), runtimeSlotNow()});
}

void confirmRuntimeSlot(std::string_view home, const runtimeSlotPointer& p) {
  auto [journal, ok] = readRuntimeSlotJournal(home);
  // With neither a pending switch nor an attempt id there is nothing to settle, and the lock is
  // not touched.
  if (!(ok && journal.Phase == kRuntimeSlotPhasePending) && runtimeSlotAttemptID().empty()) return;
  (void)markRuntimeSlotAttemptSurvived(home, p);
  // The survived line is appended before the lock is tried, so a launch that finds the lock busy
  // has still tried to mark its attempt as resolved.
  auto lock = trySlotLock(home);
  if (!lock) return;
  auto [pointer, pointerOK] = readRuntimeSlotPointer(home);
  auto [j, journalOK] = readRuntimeSlotJournal(home);
  // If a newer switch was published after p was launched, the identities differ, and its pending
  // journal and log must stay for its own launches. With no pending journal at all, the log has no
  // switch left to count for and is removed.
  if (pointerOK && journalOK && runtimeSlotIdentity(home, pointer) == runtimeSlotIdentity(home, p) &&
      runtimeSlotPointerIsJournalTarget(pointer, j)) {
    (void)removeRuntimeSlotStateFile(runtimeSlotJournalPath(home));
    (void)removeRuntimeSlotStateFile(runtimeSlotAttemptsPath(home));
  } else if (!journalOK || j.Phase != kRuntimeSlotPhasePending) {
    (void)removeRuntimeSlotStateFile(runtimeSlotAttemptsPath(home));
  }
  (void)lock->Close();
}

std::pair<runtimeSlotPointer, bool> runtimeSlotRollbackIfNeeded(std::string_view home, const runtimeSlotPointer& p) {
  auto [journal, ok] = readRuntimeSlotJournal(home);
  if (!ok || !runtimeSlotPointerIsJournalTarget(p, journal)) return {p, false};
  if (!slotCountReached(home, p.SHA256)) return {p, false};
  auto lock = trySlotLock(home);
  if (!lock) return {p, false};
  auto [q, qOK] = readRuntimeSlotPointer(home);
  auto [j, jOK] = readRuntimeSlotJournal(home);
  // The same conditions again on fresh reads. The pointer may have changed since p was read, so
  // the digest and version of q decide.
  if (!qOK || !jOK || !runtimeSlotPointerIsJournalTarget(q, j) || !slotCountReached(home, q.SHA256)) {
    (void)lock->Close();
    return {p, false};
  }
  auto out = rollBackSlotLocked(home, j, q.Version);
  (void)lock->Close();
  if (!out.second) return {p, false};
  return out;
}

std::pair<runtimeSlotPointer, bool> runtimeSlotRecoverInvalidPendingPointer(std::string_view home) {
  auto [journal, ok] = readRuntimeSlotJournal(home);
  if (!ok || journal.Phase != kRuntimeSlotPhasePending) return {{}, false};
  // Below the threshold this call logs the failed try itself. Tries spaced further apart than the
  // survival delay thus add up: after three of them, the next call rolls back.
  if (!slotCountReached(home, journal.TargetSHA256)) {
    auto [id, err] = newRuntimeSlotAttemptForTarget(home, journal.TargetSHA256);
    if (err) recordRuntimeSlotDispatchFailure(err);
    return {{}, false};
  }
  auto lock = trySlotLock(home);
  if (!lock) return {{}, false};
  auto [j, jOK] = readRuntimeSlotJournal(home);
  if (!jOK || j.Phase != kRuntimeSlotPhasePending || !slotCountReached(home, j.TargetSHA256)) {
    (void)lock->Close();
    return {{}, false};
  }
  auto out = rollBackSlotLocked(home, j, j.TargetVersion);
  (void)lock->Close();
  return out;
}

// Publication writes the journal before the pointer, so the pointer tells how far it got. For a
// journal from 1.1.0 to 1.2.0, a pointer to 1.1.0 gives true, while 1.2.0 or any third version
// gives false. An invalid pointer with a recorded prior also gives false and is left to
// runtimeSlotRecoverInvalidPendingPointer.
bool runtimeSlotSwitchWasNeverPublished(const runtimeSlotPointer& p, bool valid, const runtimeSlotJournal& j) {
  if (j.Phase != kRuntimeSlotPhasePending) return false;
  if (valid && runtimeSlotPointerIsJournalTarget(p, j)) return false;
  if (j.Prior) return valid && slotSamePointer(p, *j.Prior);
  return !valid;
}

base::Result<bool> discardUnpublishedRuntimeSlotJournalLocked(std::string_view home, const runtimeSlotPointer& p,
                                                              bool valid) {
  auto [j, ok] = readRuntimeSlotJournal(home);
  if (!ok || !runtimeSlotSwitchWasNeverPublished(p, valid, j)) return false;
  // The remembered version has to outlive the discarded switch, because updateRuntimeSlot compares
  // it with the next candidate. The journal is then rewritten without prior or target instead of
  // being deleted.
  if (!j.LastRolledBackVersion.empty()) {
    runtimeSlotJournal kept;
    kept.AttemptKey = j.AttemptKey;
    kept.StartedAt = j.StartedAt;
    kept.Phase = std::string(kRuntimeSlotPhaseRolledBack);
    kept.RolledBackAt = runtimeSlotNow();
    kept.LastRolledBackVersion = j.LastRolledBackVersion;
    BASE_RETURN_IF_ERROR(writeRuntimeSlotJournal(home, kept));
  } else {
    BASE_RETURN_IF_ERROR(removeRuntimeSlotStateFile(runtimeSlotJournalPath(home)));
  }
  base::Error err = removeRuntimeSlotStateFile(runtimeSlotAttemptsPath(home));
  if (err) return std::unexpected(err);
  return true;
}

void discardUnpublishedRuntimeSlotJournal(std::string_view home) {
  auto [p, valid] = readRuntimeSlotPointer(home);
  auto [j, ok] = readRuntimeSlotJournal(home);
  if (!ok || !runtimeSlotSwitchWasNeverPublished(p, valid, j)) return;
  auto lock = trySlotLock(home);
  if (!lock) return;
  // The pointer is read again under the lock; the journal is read again by the call below.
  auto [again, againValid] = readRuntimeSlotPointer(home);
  (void)discardUnpublishedRuntimeSlotJournalLocked(home, again, againValid);
  (void)lock->Close();
}

}  // namespace pellmor::cmd
