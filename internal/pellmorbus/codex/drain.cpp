/*
 * Closes and reopens native Codex admission on behalf of a lifecycle command. A drain takes the
 * Codex-listen mutex and the bindings' dispatch locks, records a lease in the store and then sets
 * the daemon's lifecycle block; resume and cancel change the same stored row and clear the block
 * through one shared helper. The stored row changes first and the in-memory block follows, so a
 * refused or failed transition leaves the block as it was. While a controlled startup generation
 * is pending, all three operations are refused before they touch the store.
 */
#include "internal/pellmorbus/codex/drain.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/disk_state.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

OperationResult startupPending() {
  return OperationResult::Fail("CONTROLLED_STARTUP_PENDING",
                               "native Codex admission requires replacement-daemon health certification", false);
}

// Only the upstream failures are marked retryable. Work in flight and a competing drain are not,
// since repeating the same request does not resolve them.
OperationResult drainErrorResult(const base::Error& err) {
  if (base::Is(err, ErrCodexNotificationWorkInFlight)) {
    return OperationResult::Fail(
        "IN_FLIGHT",
        "native Codex notification work is in flight; finish or release claimed content, or for accepted "
        "pre-content work run a fresh `pellmor listen codex status` followed by exact `pellmor listen codex abandon "
        "--generation ... --attempt ...`, then retry",
        false);
  }
  // Tested after the in-flight case and before the disk check, so the two refusals made by the
  // store keep their own codes and only the remaining errors become UPSTREAM_ERROR.
  if (base::Is(err, ErrCodexAdmissionDrained)) {
    return OperationResult::Fail("CONFLICT", "another native Codex lifecycle drain is already active", false);
  }
  // A full or read-only disk is named with the store's path.
  if (auto disk = base::DiskRefusalSentenceOf(err)) {
    return OperationResult::Fail("UPSTREAM_ERROR", "could not publish native Codex admission barrier: " + *disk, true);
  }
  return OperationResult::Fail("UPSTREAM_ERROR", "could not publish native Codex admission barrier", true);
}

// The dispatch locks of every binding generation, taken in ascending order
// of binding id followed by generation, each mutex once; released in the
// reverse order by the destructor.
class DispatchLocks {
 public:
  DispatchLocks(CodexListenDelivery& delivery, const std::vector<CodexListenBinding>& bindings) {
    std::vector<const CodexListenBinding*> sorted;
    sorted.reserve(bindings.size());
    for (const CodexListenBinding& b : bindings) sorted.push_back(&b);
    // A fixed order keeps two threads that both take several of these locks from each waiting for
    // a lock the other holds.
    std::sort(sorted.begin(), sorted.end(), [](const CodexListenBinding* a, const CodexListenBinding* b) {
      return a->BindingID + a->Generation < b->BindingID + b->Generation;
    });
    for (const CodexListenBinding* b : sorted) {
      std::mutex* mu = &delivery.codexListenDispatchLock(*b);
      // Two bindings may share one mutex, and locking a std::mutex twice on the same thread is
      // undefined behaviour.
      if (std::find(held_.begin(), held_.end(), mu) != held_.end()) continue;
      mu->lock();
      held_.push_back(mu);
    }
  }
  ~DispatchLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
  }
  // A copy would unlock the same mutexes a second time.
  DispatchLocks(const DispatchLocks&) = delete;
  DispatchLocks& operator=(const DispatchLocks&) = delete;

 private:
  // Not owned: the mutexes belong to the delivery, which must outlive this object. Holds only
  // mutexes already locked, in the order they were taken.
  std::vector<std::mutex*> held_;
};

}  // namespace

OperationResult drainCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx, int peerPID) {
  // Declared first and so released last: the dispatch locks go before it on return, and no other
  // drain, resume or cancel runs in between.
  std::lock_guard listen(d.codexListenMu());
  if (!d.controlledCodexStartupGenerationLocked().empty()) return startupPending();
  auto bindings = d.store().ListCodexListenBindings(ctx);
  if (!bindings) return OperationResult::Fail("UPSTREAM_ERROR", "could not inspect native Codex bindings", true);
  // Waits for whoever holds a dispatch lock to let go before the lease is begun, and holds the
  // locks until the function returns.
  DispatchLocks locks(delivery, *bindings);
  // On the daemon's own store: one moved from under it is not made again.
  auto lease = BeginCodexListenDrainOnStoreAtPath(ctx, peerPID, d.currentTime(), d.paths());
  if (!lease) return drainErrorResult(lease.error());
  // Set while the dispatch locks are still held, so the next thread to take one finds the block
  // already in place.
  d.setCodexLifecycleBlockedAll(true);
  return OperationResult::Ok(nlohmann::json{
      {"draining", true}, {"generation", lease->Generation}, {"retained_for_repair", lease->RetainedForRepair}});
}

namespace {

// The answer of a reopening: a store failure, nothing changed, or the row
// reopened, which clears the block and brings the pollers back in line.
OperationResult reopenedOrRefused(Daemon& d, const base::Result<bool>& changed, std::string_view failure,
                                  std::string_view mismatch) {
  // The outer result tells whether the store could be changed at all, the inner bool whether a row
  // matched. Either refusal returns before the block is cleared.
  if (!changed) return OperationResult::Fail("UPSTREAM_ERROR", std::string(failure), true);
  if (!*changed) return OperationResult::Fail("GENERATION_MISMATCH", std::string(mismatch), false);
  // Cleared before the sync is scheduled, so pollers brought back by it do not meet the old block.
  d.setCodexLifecycleBlockedAll(false);
  // The pollers come back in line with the bindings they may serve again.
  scheduleCodexListenPollerSync(d);
  return OperationResult::Ok(nlohmann::json{{"draining", false}});
}

}  // namespace

// Matches on the generation alone, so a process other than the drain's owner may resume it.
OperationResult resumeCodexListenAdmission(Daemon& d, const base::Context& ctx, const std::string& generation) {
  std::lock_guard listen(d.codexListenMu());
  if (!d.controlledCodexStartupGenerationLocked().empty()) return startupPending();
  auto db = StoreCodexListenDrainResetter(d.store());
  return reopenedOrRefused(d, resumeCodexListenDrain(ctx, *db, generation, d.currentTime()),
                           "could not reopen native Codex admission",
                           "native Codex lifecycle drain changed; refusing to reopen another generation");
}

// Passes the caller's pid along with the generation, so a matching generation is not enough when
// another process owns the drain.
OperationResult cancelOwnedCodexListenAdmission(Daemon& d, const base::Context& ctx, const std::string& generation,
                                                int peerPID) {
  std::lock_guard listen(d.codexListenMu());
  if (!d.controlledCodexStartupGenerationLocked().empty()) return startupPending();
  auto db = StoreCodexListenDrainResetter(d.store());
  return reopenedOrRefused(d, cancelOwnedCodexListenDrain(ctx, *db, generation, peerPID, d.currentTime()),
                           "could not cancel owned native Codex drain",
                           "native Codex lifecycle drain owner changed; refusing to reopen it");
}

void InstallCodexDrainHooks(DaemonHooks& hooks, std::shared_ptr<CodexListenDelivery> delivery) {
  // The captured shared_ptr keeps the delivery and its mutexes alive as long as the hook. Bind
  // runs first so that the delivery works with the daemon being drained; the other two handlers
  // need no delivery.
  hooks.Services.DrainCodexListen = [delivery](Daemon& d, const base::Context& ctx, int peerPID) {
    delivery->Bind(d);
    return drainCodexListen(d, *delivery, ctx, peerPID);
  };
  hooks.Services.ResumeCodexListenAdmission = [](Daemon& d, const base::Context& ctx, const std::string& generation) {
    return resumeCodexListenAdmission(d, ctx, generation);
  };
  hooks.Services.CancelOwnedCodexListenDrain = [](Daemon& d, const base::Context& ctx, const std::string& generation,
                                                  int peerPID) {
    return cancelOwnedCodexListenAdmission(d, ctx, generation, peerPID);
  };
}

}  // namespace pellmorbus
