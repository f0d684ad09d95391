// What happens to a published runtime-slot switch: each launch on the new
// binary is an attempt, a launch that lives confirms the switch, three
// attempts left unresolved for the survival delay roll it back to the prior
// pointer (also when the new pointer became unusable), and the journal of a
// switch whose pointer was never written is discarded. All of it runs on the
// way into and out of ordinary commands: every lock is tried without
// waiting, and a busy lock or an unreadable file leaves the files as they
// are.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cmd/pellmor/runtime_slot/files.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// Appends an "attempt" line under a new id; the id and the append error.
std::pair<std::string, base::Error> newRuntimeSlotAttemptForTarget(std::string_view home, std::string_view target);
// Appends "survived" for this process's attempt id (nothing without one).
base::Error markRuntimeSlotAttemptSurvived(std::string_view home, const runtimeSlotPointer& p);
// Confirms the switch when p is still the journal's target: journal and
// attempt log removed.
void confirmRuntimeSlot(std::string_view home, const runtimeSlotPointer& p);
// The pointer to use, and true when the switch to p was rolled back.
std::pair<runtimeSlotPointer, bool> runtimeSlotRollbackIfNeeded(std::string_view home, const runtimeSlotPointer& p);
// For a missing or invalid pointer under a pending journal: records an
// attempt, or rolls back once three are unresolved.
std::pair<runtimeSlotPointer, bool> runtimeSlotRecoverInvalidPendingPointer(std::string_view home);
bool runtimeSlotSwitchWasNeverPublished(const runtimeSlotPointer& p, bool valid, const runtimeSlotJournal& j);
// The caller holds the slot lock.
base::Result<bool> discardUnpublishedRuntimeSlotJournalLocked(std::string_view home, const runtimeSlotPointer& p,
                                                              bool valid);
void discardUnpublishedRuntimeSlotJournal(std::string_view home);
// "Runtime slot unavailable; continuing with the stable launcher: <err>"
// on standard error, for a present error.
void recordRuntimeSlotDispatchFailure(const base::Error& err);

}  // namespace pellmor::cmd
