// One pass of the daemon's agent sync supervisor: every agent binding of the
// home's registry becomes one job of four classes ("transition" for a
// pending retirement or purge, "runtime-stop" for a pending runtime cleanup,
// "active" for an ordinary sync pass, "maintenance" for a disabled
// binding); at most 32 are picked fairly across the classes and run with at
// most 4 at once in the whole process, under a 120 s deadline; one result
// per job comes back.
//
//   auto results = runAgentSyncSupervisorPassFiltered(ctx, due, host);
//   for (const auto& r : results) ... r.Err, r.Result, r.SilentSuccess ...
//
// The collaborators are the hooks of agent_sync_hooks.h.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/live/agent_sync_hooks.h"

namespace pellmorsync {

inline constexpr std::chrono::seconds kAgentSyncPassDeadline{120};
inline constexpr size_t kAgentSyncPassMaxJobs = 32;
inline constexpr int kAgentSyncWorkerSlots = 4;

inline constexpr std::string_view kAgentSyncClassTransition = "transition";
inline constexpr std::string_view kAgentSyncClassRuntimeStop = "runtime-stop";
inline constexpr std::string_view kAgentSyncClassActive = "active";
inline constexpr std::string_view kAgentSyncClassMaintenance = "maintenance";
// The scheduler's order of the classes.
inline constexpr std::array<std::string_view, 4> kAgentSyncJobClasses = {
    kAgentSyncClassTransition, kAgentSyncClassRuntimeStop, kAgentSyncClassActive, kAgentSyncClassMaintenance};

// The outcome of one job.
struct agentSyncPassResult {
  std::string Origin;
  std::string PrincipalID;
  base::Error Err;
  OnceResult Result;           // of an "active" pass
  bool SilentSuccess = false;  // a transition, runtime stop or maintenance that succeeded
};

// One scheduled job.
struct agentSyncPassJob {
  PrincipalBinding Binding;
  pellmorbus::AgentProfile Profile;  // only for an active job without a preflight error
  bool Maintenance = false;
  bool Transition = false;
  bool RuntimeStop = false;
  base::Error PreflightErr;  // found while building the job: reported, not run
};

// The canonical origin, one NUL, the principal id.
std::string agentSyncPrincipalKey(std::string_view origin, std::string_view principalID);
// The key split at its first NUL (("", key) without one).
std::pair<std::string, std::string> splitAgentSyncPrincipalKey(std::string_view key);

// Picks at most 32 jobs: the classes take turns going first from pass to
// pass (per home), each sweep takes one job from every class that has one
// left, and inside a class the jobs beyond the limit come first next time.
std::vector<agentSyncPassJob> scheduleAgentSyncJobs(const std::string& home,
                                                    const std::map<std::string, std::vector<agentSyncPassJob>>& byClass);

// Whether a principal is due now (origin, principal id); none: all are.
using agentSyncDueFilter = std::function<bool(std::string_view origin, std::string_view principalID)>;

// One supervisor pass over the home's registry; results sorted by
// principal key. Never fails as a whole: load failures are results.
std::vector<agentSyncPassResult> runAgentSyncSupervisorPassFiltered(const base::Context& ctx,
                                                                     const agentSyncDueFilter& due,
                                                                     const pellmorbus::Paths& host);

// One agent sync pass; a 401 "AGENT_CREDENTIAL_REVOKED" or a 403
// "REGISTERED_AGENT_SYNC_NOT_ELIGIBLE" anywhere in its error retires the
// binding (disabled, clean projections purged) and joins what happened.
base::Result<OnceResult> runAgentSyncOnceWithCredentialRetirement(const base::Context& ctx,
                                                                  std::shared_ptr<base::HTTPClient> client,
                                                                  const AgentSyncSelection& selection);

// "<reason> (<code>): <message>", a blank code as "PROFILE_LOAD_FAILED",
// a blank message as "profile loader returned an error".
base::Error agentSyncProfileLoadError(std::string_view reason, std::string_view code, std::string_view message);

// Waits for every job task this process started that has not ended yet
// (a task may outlive its pass). The supervisor calls it before it returns.
void joinAgentSyncJobTasks();

namespace detail {
// The process-wide count of job tasks running now (for tests).
int agentSyncJobsRunning();
}  // namespace detail

}  // namespace pellmorsync
