/*
 * Supplies the answers given while no runtime controller has been filled in, and a process-wide
 * count of the cleanups under way. The default stop refuses with ErrPrincipalRuntimeUnavailable
 * unless the markers, the cleanup state and, for a purge, the volume ledger show that nothing is
 * left to stop. AgentRuntimeCleanupInProgress objects raise and lower the count under one mutex,
 * and agentRuntimeCleanupInProgress looks for the key under the same mutex.
 */
#include "internal/pellmorsync/live/principal_runtime.h"

#include <map>
#include <mutex>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"

namespace pellmorsync {

const base::Error ErrPrincipalRuntimeUnavailable = base::Error::Sentinel("principal runtime controller is unavailable");

namespace {

// Without the controller a stop can only succeed where no runtime can
// exist: no "runtime-created" or "runtime-stop-required" marker, no cleanup
// pending and, for a purge, no volume ledger of the runtime key.
base::Error principalRuntimeStopWithoutController(const base::Context&, bool purge, bool,
                                                  const pellmorbus::Paths& host, const PrincipalBinding& b) {
  for (std::string_view marker : {kRuntimeCreatedMarker, kRuntimeStopRequiredMarker}) {
    auto set = agentRuntimeMarkerExists(b.Origin, b.PrincipalID, host, marker);
    // A marker that cannot be read counts like one that is set: absence has to be proved before
    // success is reported.
    if (!set || *set) return ErrPrincipalRuntimeUnavailable;
  }
  auto cleanup = agentRuntimeCleanupState(b.Origin, b.PrincipalID, host);
  if (!cleanup || cleanup->pending) return ErrPrincipalRuntimeUnavailable;
  if (purge) {
    auto key = AgentBindingStableKey(b.Origin, b.PrincipalID);
    if (!key) return ErrPrincipalRuntimeUnavailable;
    auto ledger = base::Lstat(base::filepath::Join(host.Home, "sync", "principal-runtime-volumes", *key + ".owned"));
    // Only a not-exist error lets the purge pass. A ledger that is found, or an Lstat that fails
    // in another way, for example with EACCES, refuses.
    if (ledger || !base::Is(ledger.error(), base::ErrNotExist)) return ErrPrincipalRuntimeUnavailable;
  }
  return base::Error();
}

// The principals whose runtime the daemon cleans up now, with a count each.
struct cleanupsInProgress {
  std::mutex mu;
  // An entry exists only while its count is at least 1, so presence alone answers the query.
  std::map<std::string, int> keys;
};
cleanupsInProgress& cleanupsNow() {
  // Never deleted, so a guard destroyed late in process exit still finds a live mutex and map.
  static cleanupsInProgress* c = new cleanupsInProgress();
  return *c;
}
std::string cleanupKey(std::string_view origin, std::string_view principalID, const pellmorbus::Paths& host) {
  // The NUL separators keep apart pairs that would otherwise join alike, such as "ab" with "c" and
  // "a" with "bc". The home is part of the key, so the same principal in two homes is counted
  // separately.
  return std::string(origin) + '\0' + std::string(principalID) + '\0' + host.Home;
}

}  // namespace

AgentRuntimeCleanupInProgress::AgentRuntimeCleanupInProgress(std::string_view origin, std::string_view principalID,
                                                             const pellmorbus::Paths& host)
    : key_(cleanupKey(origin, principalID, host)) {
  std::lock_guard lock(cleanupsNow().mu);
  cleanupsNow().keys[key_]++;
}

AgentRuntimeCleanupInProgress::~AgentRuntimeCleanupInProgress() {
  std::lock_guard lock(cleanupsNow().mu);
  auto it = cleanupsNow().keys.find(key_);
  // Two overlapping guards of one key take the count through 1, 2, 1, 0. The entry goes only at 0,
  // so the first guard to end does not hide the second.
  if (it != cleanupsNow().keys.end() && --it->second <= 0) cleanupsNow().keys.erase(it);
}

bool agentRuntimeCleanupInProgress(std::string_view origin, std::string_view principalID,
                                   const pellmorbus::Paths& host) {
  std::lock_guard lock(cleanupsNow().mu);
  return cleanupsNow().keys.contains(cleanupKey(origin, principalID, host));
}

base::Seam<base::Error(const base::Context&, bool, bool, const pellmorbus::Paths&, const PrincipalBinding&)>
    stopPrincipalRuntimeWithOptions(principalRuntimeStopWithoutController);

base::Seam<base::Error(const base::Context&, bool, const pellmorbus::Paths&, const PrincipalBinding&)>
    stopPrincipalRuntime([](const base::Context& ctx, bool purge, const pellmorbus::Paths& host,
                            const PrincipalBinding& binding) {
      return stopPrincipalRuntimeWithOptions(ctx, purge, false, host, binding);
    });

base::Seam<base::Error(const base::Context&, const pellmorbus::Paths&, const PrincipalBinding&)>
    requestPrincipalRuntimeRefresh([](const base::Context&, const pellmorbus::Paths&, const PrincipalBinding&) {
      return ErrPrincipalRuntimeUnavailable;
    });

}  // namespace pellmorsync
