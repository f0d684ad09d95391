/*
 * Decides at start-up whether a pending native Codex hand-off completes at once or is deferred,
 * and completes a deferred one later. The inspection hook fills the repair flags of the recovery
 * record, and decideControlledCodexStartup reads them to choose. A deferral lives in the
 * generation and manual-repair fields under codexListenMu_, while the blocked flag has its own
 * lock, codexConflictFenceMu_. The daemon's own call and the socket operation both end in
 * completeControlledCodexStartup, which clears that state and then dispatches the queues and
 * starts the pollers.
 */
#include "internal/pellmorbus/daemon/controlled_codex.h"

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

constexpr std::string_view kHandoffPrefix = "complete controlled native Codex admission handoff: %w";

base::Error handoffError(const base::Error& err) { return base::Errorf(kHandoffPrefix, err); }

}  // namespace

base::Error controlledCodexConflictError() { return handoffError(ErrCodexListenBindingConflict); }

base::Result<bool> AutoUpdateStateRequiresRepairCertificationAt(const Paths& paths) {
  auto read = ReadAutoUpdateStateDetailed(paths);
  // The error is passed up instead of becoming false, because the inspection counts an error as
  // certification needed.
  if (read.err) return std::unexpected(read.err);
  return AutoUpdateStateRequiresRepairCertification(read.value);
}

decltype(DaemonHooks::InspectControlledCodexRepair) InspectControlledCodexRepairFor(
    const Paths& paths, std::string version, std::function<base::Result<bool>(const Paths&)> certification,
    decltype(DaemonHooks::CodexListenDrainState) drainState) {
  // Captures copies, since the hook is kept and runs after this function has returned.
  return [paths, version, certification, drainState](Store& store, const base::Context& ctx,
                                                     CodexDrainRecovery& rec) -> base::Error {
    auto cert = certification ? certification(paths) : base::Result<bool>(false);
    // An error counts as true: an unreadable state defers the hand-off instead of letting it
    // complete unattended. With no certification function the flag is false.
    rec.RepairCertification = !cert || *cert;
    if (!drainState) return base::Errorf("native Codex admission state is not available");
    BASE_ASSIGN_OR_RETURN(CodexListenDrainView row, drainState(store, ctx));
    // Both parts must match: a mark left for an earlier generation, or for another version, does
    // not hold back this start.
    rec.RepairMarked = row.ManualRepairGeneration == rec.PendingGeneration && row.ManualRepairVersion == version;
    return {};
  };
}

// ---- Daemon ----

std::vector<MessageDispatchError> Daemon::startupDispatchErrors() const {
  std::lock_guard lock(startupDispatchMu_);
  return startupDispatchErrors_;
}

void Daemon::setStartupDispatchErrors(std::vector<MessageDispatchError> errors) {
  std::lock_guard lock(startupDispatchMu_);
  startupDispatchErrors_ = std::move(errors);
}

std::vector<MessageDispatchError> Daemon::DispatchReadyQueueHeadsOf(const base::Context& ctx,
                                                                   const std::string& profile) {
  if (!hooks_.DispatchReadyQueueHeadsOf) return {};
  return hooks_.DispatchReadyQueueHeadsOf(*this, ctx, profile);
}

// A completed deferral calls this with codexListenMu_ held, so neither hook may take that mutex on
// the same thread, for instance through ControlledCodexStartupGeneration.
void Daemon::dispatchReadyQueuesAndActivatePollers(const base::Context& ctx) {
  if (hooks_.DispatchReadyQueueHeads) setStartupDispatchErrors(hooks_.DispatchReadyQueueHeads(*this, ctx));
  if (hooks_.ActivateNotificationPollers) hooks_.ActivateNotificationPollers(*this);
}

bool Daemon::codexLifecycleBlockedAll() const {
  std::shared_lock lock(codexConflictFenceMu_);
  return codexLifecycleBlockedAll_;
}

std::string Daemon::ControlledCodexStartupGeneration() const {
  std::lock_guard lock(codexListenMu_);
  return controlledCodexStartupGeneration_;
}

bool Daemon::ControlledCodexManualRepairRequired() const {
  std::lock_guard lock(codexListenMu_);
  return controlledCodexManualRepairRequired_;
}

base::Result<bool> Daemon::decideControlledCodexStartup(const base::Context& ctx, const CodexDrainRecovery& rec,
                                                        bool deferByOption) {
  // No lock is needed for the decision itself: the daemon is not yet
  // published. The fields are still written under their locks.
  if (rec.PendingGeneration.empty()) return false;
  if (deferByOption || rec.RepairMarked || rec.RepairCertification) {
    std::lock_guard lock(codexListenMu_);
    controlledCodexStartupGeneration_ = rec.PendingGeneration;
    // A deferral by option alone leaves this false; only a repair mark or a certification request
    // sets it.
    controlledCodexManualRepairRequired_ = rec.RepairMarked || rec.RepairCertification;
    return true;
  }
  if (!hooks_.CompleteControlledCodexListenStartup) return std::unexpected(controlledCodexConflictError());
  // Two kinds of failure come back: an error from the store, and false when no row changed. Both
  // fail start-up, and the blocked flag is cleared only after true.
  auto changed = hooks_.CompleteControlledCodexListenStartup(*store_, ctx, rec.PendingGeneration, version_,
                                                             currentTime());
  if (!changed) return std::unexpected(handoffError(changed.error()));
  if (!*changed) return std::unexpected(controlledCodexConflictError());
  std::unique_lock fence(codexConflictFenceMu_);
  codexLifecycleBlockedAll_ = false;
  return false;
}

base::Error Daemon::CompleteControlledCodexStartup(const base::Context& ctx) {
  // The generation is read under codexListenMu_, which is released again before the call locks it.
  // If another completion gets in between, the call finds nothing deferred and confirms that one
  // instead.
  return completeControlledCodexStartup(ctx, ControlledCodexStartupGeneration(), version_, pid_);
}

base::Error Daemon::completeControlledCodexStartup(const base::Context& ctx, const std::string& generation,
                                                   const std::string& version, pid_t pid) {
  // Held to the end, so two completions cannot both find the deferral: the second one waits, then
  // takes the confirmation path at the bottom.
  std::lock_guard lock(codexListenMu_);
  if (version != version_ || pid != pid_) {
    return base::Errorf("complete controlled native Codex admission handoff: daemon identity changed");
  }
  if (!controlledCodexStartupGeneration_.empty()) {
    // Checked before the hook runs, so a request for another generation never reaches the store.
    if (generation != controlledCodexStartupGeneration_) return controlledCodexConflictError();
    if (!hooks_.CompleteControlledCodexListenStartup) return controlledCodexConflictError();
    auto changed = hooks_.CompleteControlledCodexListenStartup(*store_, ctx, generation, version, currentTime());
    if (!changed) return handoffError(changed.error());
    if (!*changed) return controlledCodexConflictError();
    {
      // The inner scope drops the fence lock before the dispatch below, as that lock must not be
      // held across store calls or other locks.
      std::unique_lock fence(codexConflictFenceMu_);
      codexLifecycleBlockedAll_ = false;
    }
    // Cleared only after the store has reported the change; a failure above leaves the deferral in
    // place, so the call can be repeated.
    controlledCodexStartupGeneration_.clear();
    controlledCodexManualRepairRequired_ = false;
    // Under the daemon's own context: a caller that goes away must not leave
    // the reopened daemon with its queues undispatched.
    dispatchReadyQueuesAndActivatePollers(baseCtx_);
    return {};
  }
  // Nothing deferred: only the confirmation of a completion already made.
  if (!hooks_.CodexListenDrainState) return controlledCodexConflictError();
  auto row = hooks_.CodexListenDrainState(*store_, ctx);
  // Lets a caller repeat a request whose answer it lost: the same generation and version succeed
  // without a second completion or dispatch.
  if (row && !row->Draining && row->LastCompletedGeneration == generation && row->LastCompletedVersion == version) {
    return {};
  }
  return controlledCodexConflictError();
}

void InstallControlledCodexHooks(DaemonHooks& hooks, const Paths& paths, const std::string& version) {
  // Copies hooks.CodexListenDrainState as it is now; a function set afterwards is not seen by the
  // inspection.
  hooks.InspectControlledCodexRepair = InspectControlledCodexRepairFor(
      paths, version, AutoUpdateStateRequiresRepairCertificationAt, hooks.CodexListenDrainState);
  // The socket operation: the dispatcher has checked the parameters and
  // answers a failure as GENERATION_MISMATCH with its text.
  hooks.Services.CompleteControlledCodexStartup = [](Daemon& d, const base::Context& ctx,
                                                     const std::string& generation, const std::string& version,
                                                     int64_t pid) -> base::Error {
    // Checked before the cast, which could otherwise turn a larger number into a different process
    // id: 4294967297 would become 1 in a 32-bit pid_t.
    if (pid < 1 || pid > 2147483647) return controlledCodexConflictError();
    return d.completeControlledCodexStartup(ctx, generation, version, static_cast<pid_t>(pid));
  };
}

}  // namespace pellmorbus
