// The principal Docker runtime controller as the agent sync jobs reach it:
// stop (and retire) an agent principal's runtime, or ask the running daemon
// to refresh it. The controller lives with the command program and fills
// these in when the program composes itself; until then each answers
// "principal runtime controller is unavailable", except a stop of a
// principal for which no runtime can exist (no runtime markers, no cleanup
// pending, and for a purge no volume ledger), which succeeds.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmorsync {

extern const base::Error ErrPrincipalRuntimeUnavailable;  // "principal runtime controller is unavailable"

// Stops and retires the principal's runtime (with purge also its home volume
// and network); with refresh, the cleanup keeps refresh-pending semantics so
// the runtime comes back on the new generation.
extern base::Seam<base::Error(const base::Context& ctx, bool purge, bool refresh, const pellmorbus::Paths& host,
                              const PrincipalBinding& binding)>
    stopPrincipalRuntimeWithOptions;

// stopPrincipalRuntimeWithOptions with refresh off (its default calls that
// seam, so filling that one fills both).
extern base::Seam<base::Error(const base::Context& ctx, bool purge, const pellmorbus::Paths& host,
                              const PrincipalBinding& binding)>
    stopPrincipalRuntime;

// Asks the running daemon, with owner authentication, to refresh the
// principal's runtime.
extern base::Seam<base::Error(const base::Context& ctx, const pellmorbus::Paths& host,
                              const PrincipalBinding& binding)>
    requestPrincipalRuntimeRefresh;

// The daemon's own cleanup of a principal's runtime (a session it stops)
// runs in this process while one of these lives; meanwhile the agent sync's
// runtime-stop job leaves the principal alone, rather than removing the
// same container beside it (a cleanup that the daemon leaves pending is the
// next pass's).
class AgentRuntimeCleanupInProgress {
 public:
  AgentRuntimeCleanupInProgress(std::string_view origin, std::string_view principalID, const pellmorbus::Paths& host);
  ~AgentRuntimeCleanupInProgress();
  AgentRuntimeCleanupInProgress(const AgentRuntimeCleanupInProgress&) = delete;
  AgentRuntimeCleanupInProgress& operator=(const AgentRuntimeCleanupInProgress&) = delete;

 private:
  std::string key_;
};
bool agentRuntimeCleanupInProgress(std::string_view origin, std::string_view principalID,
                                   const pellmorbus::Paths& host);

}  // namespace pellmorsync
