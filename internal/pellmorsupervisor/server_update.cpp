// The update loop: every interval each running home's policy is asked for;
// an approved newer target is fetched into the home's store, native Codex
// admission is closed, the activation is recorded and the home restarted.

#include <unistd.h>

#include "internal/base/path.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/registry.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/update.h"

namespace pellmorsupervisor {

namespace {

// Moves running homes to the version their update policy names. A pass copies the eligible states
// under mu and then works on each copy without the lock, since policy, metadata and download calls
// can be slow. The live state may change meanwhile, so it is compared with the copy again under mu
// before an activation is written. A check that ends early usually leaves its result through
// recordUpdateCheck. One that goes through takes a Codex lease, writes the activating state and
// restarts the home; if that state is not stored, the lease goes to
// cleanupUntransferredCodexLifecycle.
bool updateEligibleOutcome(const std::string& outcome) {
  static const char* const kCodes[] = {
      "healthy",          "update_check_failed",      "runtime_missing",        "runtime_invalid",
      "start_failed",     "exited_before_ready",      "readiness_timeout",      "exited_during_stability",
      "unhealthy_during_stability", "exited_after_healthy", "health_probe_failed", "socket_reclaim_failed",
      "termination_failed", "rolled_back",            "recovered_local_fallback",
  };
  for (const char* code : kCodes) {
    std::string c(code);
    if (outcome == c || outcome.rfind(c + ":", 0) == 0) return true;
  }
  return false;
}

// An outcome outside the list, such as "activating", keeps a home out of the pass, as does a
// pending HandoffID. Active must be set because the target is compared with it.
bool updateEligible(const HomeState& s) {
  return s.Desired == kDesiredRunning && !s.Active.empty() && s.HandoffID.empty() && updateEligibleOutcome(s.LastOutcome);
}

}  // namespace

// Decides whether a target equal to the active version is installed again. The outcome is matched
// by prefix, so "start_failed: ..." counts, and a missing Versions entry is tested before its path
// is read.
bool sameVersionRepairNeeded(const HomeState& s) {
  for (const char* prefix : {"runtime_missing", "runtime_invalid", "start_failed"}) {
    if (s.LastOutcome.rfind(prefix, 0) == 0) return true;
  }
  auto v = s.Versions.find(s.Active);
  return v == s.Versions.end() || !validateInstalledRuntimePath(s.Home, s.Active, v->second);
}

// Ends a lease that no stored state took over. A drain not retained is cancelled under this
// process's pid. When it is retained, the paths do not resolve, or the cancel fails or reports
// false, a repair is offered instead.
void Server::cleanupUntransferredCodexLifecycle(const base::Context& ctx, const std::string& home,
                                                const std::string& generation, bool retained) {
  if (generation.empty()) return;
  if (!retained) {
    if (auto paths = pathsForSupervisedHome(home)) {
      auto cancelled = pellmorbus::CancelOwnedCodexListenDrainAtPath(ctx, generation, ::getpid(), Now(), *paths);
      if (cancelled && *cancelled) return;
    }
  }
  offerCodexLifecycleRepair(ctx, home, generation);
}

void Server::recordUpdateCheck(const std::string& home, const std::string& expectedActive, const StateTime& at,
                               const base::Error& err) {
  std::unique_lock lock(mu);
  auto it = homes.find(home);
  // The check ran without mu, so its result is dropped when the home is gone or has switched
  // versions since.
  if (it == homes.end() || it->second.Active != expectedActive) return;
  HomeState next = cloneHomeState(it->second);
  next.LastCheckAt = at;
  if (err) {
    // A success turns only an earlier check failure back into "healthy"; an outcome such as
    // "rolled_back" stays as it was.
    next.LastOutcome = "update_check_failed: " + err.Message();
  } else if (next.LastOutcome == "update_check_failed" || next.LastOutcome.rfind("update_check_failed:", 0) == 0) {
    next.LastOutcome = "healthy";
  }
  next.Generation += 1;
  next.UpdatedAt = at;
  // Disk comes before memory: a failed write leaves the in-memory state and its Generation
  // unchanged.
  if (WriteHomeState(GenerationPath(home), next)) return;
  it->second = next;
  lock.unlock();
  if (err) reportLifecycle("update_check_failed", next);
}

void Server::checkHomeUpdate(const base::Context& loopCtx, const HomeState& s) {
  // One budget of 180 seconds covers the policy, the metadata, the download, the lock and the
  // lease together.
  auto [ctx, cancel] = base::WithTimeout(loopCtx, std::chrono::seconds(180));
  struct Cancel {
    base::CancelFunc c;
    ~Cancel() { c(); }
  } cancelOnReturn{cancel};
  const std::string& home = s.Home;
  auto policy = FetchUpdatePolicy(ctx, s);
  StateTime at = StateTime::FromTimePoint(Now());
  if (!policy) return recordUpdateCheck(home, s.Active, at, policy.error());
  if (!policy->Supervisor.Enabled) return recordUpdateCheck(home, s.Active, at, {});
  auto meta = ResolvePackageMetadata(ctx, policy->Supervisor.TargetVersion);
  if (!meta) return recordUpdateCheck(home, s.Active, at, meta.error());
  if (auto err = ValidatePolicyArtifact(*meta, *policy)) return recordUpdateCheck(home, s.Active, at, err);
  const std::string target = meta->Version;
  int order = CompareVersions(target, s.Active);
  // With 1.4.0 active, 1.5.0 proceeds and 1.3.0 does not. A target that compares equal proceeds if
  // its text differs or the installed runtime needs repair.
  bool proceed = order > 0 || (order == 0 && (target != s.Active || sameVersionRepairNeeded(s)));
  if (!proceed) return recordUpdateCheck(home, s.Active, at, {});
  // Quarantine for an invalid or missing runtime does not block, because the download below
  // installs that version afresh. An empty reason does not block either.
  if (auto q = s.Quarantined.find(target); q != s.Quarantined.end() && !q->second.empty() &&
                                           q->second.rfind("runtime_invalid", 0) != 0 &&
                                           q->second.rfind("runtime_missing", 0) != 0) {
    return recordUpdateCheck(home, s.Active, at, base::Errorf("target %s is quarantined: %s", target, q->second));
  }
  auto installed = DownloadAndInstallPackage(ctx, home, *meta);
  if (!installed) return recordUpdateCheck(home, s.Active, at, installed.error());

  // Taken after the download, so the home is not locked during network work, and held until
  // return, over the lease, the state write and the restart.
  auto held = lockHomeMutation(ctx, home);
  if (!held) return;
  if (HomeExplicitlyUnregistered(home)) return;
  // Reads homes, so the caller must hold mu.
  auto stillSame = [&] {
    auto it = homes.find(home);
    return it != homes.end() && it->second.Active == s.Active && updateEligible(it->second);
  };
  {
    std::lock_guard lock(mu);
    // Spares a changed home the schema read and the lease. mu is released again afterwards, so the
    // same test is repeated before the write.
    if (!stillSame()) return;
  }
  auto schema = supervisedHomeStoreSchemaVersion(ctx, home);
  if (!schema) return recordUpdateCheck(home, s.Active, at, base::Errorf("snapshot rollback schema: %w", schema.error()));
  auto lease = beginCodexLifecycle(ctx, home, target);
  if (!lease) return recordUpdateCheck(home, s.Active, at, lease.error());
  bool handedOver = false;
  {
    std::lock_guard lock(mu);
    if (stillSame()) {
      HomeState next = cloneHomeState(homes[home]);
      next.Quarantined.erase(target);
      next.Versions[target] = *installed;
      next.TargetVersion = target;
      // Must precede the assignment to Active: going from 1.4.0 to 1.5.0 leaves Previous at 1.4.0,
      // with Candidate and Active at 1.5.0.
      next.Previous = next.Active;
      next.Candidate = target;
      next.CodexDrainGeneration = lease->Generation;
      next.RollbackSchemaVersion = *schema;
      next.Active = target;
      next.LastOutcome = "activating";
      next.LastCheckAt = at;
      next.ActivatedAt.reset();
      next.Generation += 1;
      next.UpdatedAt = at;
      if (!WriteHomeState(GenerationPath(home), next)) {
        homes[home] = next;
        handedOver = true;
        // Gets loopCtx because ctx is cancelled as soon as this method returns.
        restartLocked(loopCtx, home);
      }
    }
  }
  if (!handedOver) {
    // Detached from ctx, so cleanup still runs for up to 15 seconds when the budget is spent or
    // the loop is stopping.
    auto [cleanCtx, cleanCancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(15));
    cleanupUntransferredCodexLifecycle(cleanCtx, home, lease->Generation, lease->RetainedForRepair);
    cleanCancel();
  }
}

void Server::checkUpdates(const base::Context& ctx) {
  std::vector<HomeState> due;
  {
    std::lock_guard lock(mu);
    for (const auto& [home, state] : homes) {
      if (updateEligible(state)) due.push_back(cloneHomeState(state));
    }
  }
  for (const auto& s : due) {
    if (ctx.Done()) return;
    checkHomeUpdate(ctx, s);
  }
}

void Server::runUpdateLoop(const base::Context& ctx) {
  // A negative initial delay turns the loop off; zero starts without a delay. An interval of zero
  // or less becomes six hours, counted from the end of one pass to the start of the next.
  if (UpdateInitialDelay < Duration::zero()) return;
  if (!base::SleepWithContext(ctx, UpdateInitialDelay) && ctx.Done()) return;
  Duration interval = UpdateInterval > Duration::zero() ? UpdateInterval : std::chrono::hours(6);
  while (!ctx.Done()) {
    checkUpdates(ctx);
    if (!base::SleepWithContext(ctx, interval)) return;
  }
}

}  // namespace pellmorsupervisor
