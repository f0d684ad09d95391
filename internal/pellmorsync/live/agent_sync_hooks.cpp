/*
 * Supplies the default behaviour behind the supervisor's hooks and the arithmetic of its two
 * delays. The job defaults unpack an AgentSyncJob into calls on the sync pass, the logout and the
 * runtime stop. Finishing a stop goes back through the lease hook and the plain stop hook, so
 * replacing either changes it too, while a stop with refresh on calls the runtime directly.
 */
#include "internal/pellmorsync/live/agent_sync_hooks.h"

#include <random>

#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/generation/agent_pass.h"
#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmorsync {

namespace {

using std::chrono::nanoseconds;

// ---- The defaults ----

base::Result<OnceResult> onceDefault(const base::Context& ctx, std::shared_ptr<base::HTTPClient> client,
                                     const AgentSyncJob& job) {
  // Captured by value, so the callbacks hold no reference to the job; the binding they act on is
  // the one the pass hands them.
  const pellmorbus::Paths host = job.Paths;
  AgentRuntimeCallback stop = [host](const base::Context& c, const PrincipalBinding& b) {
    return stopPrincipalRuntimeWithOptions(c, false, true, host, b);
  };
  AgentRuntimeCallback refresh = [host](const base::Context& c, const PrincipalBinding& b) {
    return requestPrincipalRuntimeRefresh(c, host, b);
  };
  return onceAgentBinding(ctx, std::move(client), std::move(stop), std::move(refresh), job.Paths, job.Binding,
                          job.Profile);
}

// Local files are purged, yet the logout is told not to purge the runtime; the stop callback
// passes on whatever purge flag it is given.
base::Error retireDefault(const base::Context& ctx, const AgentSyncJob& job) {
  const pellmorbus::Paths host = job.Paths;
  AgentRuntimeStopFunc stop = [host](const base::Context& c, bool purge, const PrincipalBinding& b) {
    return stopPrincipalRuntimeWithOptions(c, purge, false, host, b);
  };
  auto retired = logoutAgentBindingWithLifecycle(ctx, /*purge_local=*/true, /*purge=*/false,
                                                 /*preserve_roots=*/false, stop, job.Paths, job.Binding);
  return retired ? base::Error() : retired.error();
}

// The caller must hold the binding's lease. A binding that is no longer current, or has no cleanup
// pending, counts as success with nothing stopped. A failed read returns from this function alone,
// so the caller still gives the lease back.
base::Error finishStopUnderLease(const base::Context& ctx, const AgentSyncJob& job) {
  const PrincipalBinding& b = job.Binding;
  BASE_ASSIGN_OR_RETURN(bool current, AgentBindingCurrent(job.Paths, b));
  if (!current) return base::Error();
  BASE_ASSIGN_OR_RETURN(agentRuntimeCleanupFlags state, agentRuntimeCleanupState(b.Origin, b.PrincipalID, job.Paths));
  if (!state.pending) return base::Error();
  BASE_ASSIGN_OR_RETURN(bool refreshMarker,
                        agentRuntimeMarkerExists(b.Origin, b.PrincipalID, job.Paths, kRuntimeRefreshPendingMarker));
  // Each flag from a fresh read, in this order.
  BASE_ASSIGN_OR_RETURN(state, agentRuntimeCleanupState(b.Origin, b.PrincipalID, job.Paths));
  const bool refresh = state.refresh;
  BASE_ASSIGN_OR_RETURN(state, agentRuntimeCleanupState(b.Origin, b.PrincipalID, job.Paths));
  const bool explicitStop = state.explicitStop;
  // Tested first, so an explicit stop beats both signs of a refresh. Without it, either the marker
  // or the flag is enough to turn refresh on.
  if (explicitStop) return stopPrincipalRuntimeHook(ctx, false, job.Paths, job.Binding);
  if (refreshMarker || refresh) return stopPrincipalRuntimeWithOptions(ctx, false, true, job.Paths, job.Binding);
  return stopPrincipalRuntimeHook(ctx, false, job.Paths, job.Binding);
}

base::Error finishStopDefault(const base::Context& ctx, const AgentSyncJob& job) {
  auto daemonCleaning = [&] {
    return agentRuntimeCleanupInProgress(job.Binding.Origin, job.Binding.PrincipalID, job.Paths);
  };
  if (daemonCleaning()) return base::Error();
  BASE_ASSIGN_OR_RETURN(AgentBindingLeaseRelease release,
                        acquireAgentBindingLeaseHook(ctx, job.Binding.Origin, job.Binding.PrincipalID, job.Paths));
  // Asked again because the daemon may have begun cleaning while the lease was being acquired.
  // Both outcomes reach the release below, and an error of the stop takes precedence over one of
  // the release.
  base::Error err = daemonCleaning() ? base::Error() : finishStopUnderLease(ctx, job);
  base::Error released = release ? release() : base::Error();
  return err ? err : released;
}

}  // namespace

base::Seam<base::Result<OnceResult>(const base::Context&, std::shared_ptr<base::HTTPClient>, const AgentSyncJob&)>
    onceAgentBindingHook(onceDefault);

base::Seam<base::Error(const base::Context&, const AgentSyncJob&)> retireAgentBindingHook(retireDefault);

base::Seam<base::Error(const base::Context&, const AgentSyncJob&)> finishAgentRuntimeStopHook(finishStopDefault);

base::Seam<base::Error(const base::Context&, const AgentSyncJob&)> reconcileDisabledAgentGenerationHook(
    [](const base::Context& ctx, const AgentSyncJob& job) {
      return ReconcileDisabledAgentGeneration(ctx, job.Paths, job.Binding);
    });

base::Seam<base::Result<AgentBindingLeaseRelease>(const base::Context&, std::string_view, std::string_view,
                                                  const pellmorbus::Paths&)>
    acquireAgentBindingLeaseHook(AcquireAgentBindingLease);

base::Seam<pellmorbus::AgentProfilesLoad(const base::Context&, std::string_view, const pellmorbus::Paths&)>
    loadAgentProfilesHook([](const base::Context&, std::string_view baseURL, const pellmorbus::Paths& host) {
      return pellmorbus::LoadAgentProfiles(baseURL, host);
    });

base::Seam<base::Error(const base::Context&, bool, const pellmorbus::Paths&, const PrincipalBinding&)>
    stopPrincipalRuntimeHook([](const base::Context& ctx, bool purge, const pellmorbus::Paths& host,
                                const PrincipalBinding& binding) {
      return stopPrincipalRuntime(ctx, purge, host, binding);
    });

base::Seam<std::chrono::system_clock::time_point()> agentSyncNow([] { return std::chrono::system_clock::now(); });

base::Seam<nanoseconds(nanoseconds)> agentSyncPassJitter(
    [](nanoseconds d) { return detail::agentSyncPassJitterWith(d, detail::agentSyncPseudoRandom); });

base::Seam<nanoseconds(nanoseconds)> agentSyncBackoffJitter(
    [](nanoseconds d) { return detail::agentSyncBackoffJitterWith(d, detail::agentSyncPseudoRandom); });

namespace detail {

nanoseconds agentSyncPassJitterWith(nanoseconds d, const agentSyncDraw& draw) {
  // Whole-number division: 4 ns gives q = 0 and comes back unchanged, as does a negative d, so
  // draw never gets a bound below 2. With d = 10 ns, q is 2 and the result runs from 8 to 12 ns.
  const int64_t q = d.count() / 5;
  if (q <= 0) return d;
  return d - nanoseconds(q) + nanoseconds(draw(2 * q));
}

nanoseconds agentSyncBackoffJitterWith(nanoseconds d, const agentSyncDraw& draw) {
  // Unlike the pass delay, a negative d becomes 0 here.
  if (d.count() <= 0) return nanoseconds(0);
  const int64_t q = d.count() / 5;
  if (q == 0) return d;
  return d + nanoseconds(draw(q));
}

int64_t agentSyncPseudoRandom(int64_t n) {
  // One generator per thread, seeded on that thread's first call, so concurrent callers share no
  // state and need no lock. n must not be negative, which the guards on q in both jitter functions
  // ensure.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n)(rng);
}

}  // namespace detail
}  // namespace pellmorsync
