// The two operations of agent generation sync that the daemon's agent sync
// jobs run: one sync pass of an agent binding (manifest, generation build and
// publication, dirty-projection recovery) and the retired-generation
// maintenance of a disabled binding. Replaceable function values, so the
// jobs can be tested with fakes.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/sync_pass.h"

namespace pellmorsync {

// A runtime operation a pass may ask for on the binding it names: stop the
// principal's runtime (before a new generation is published), or have it
// restarted.
using AgentRuntimeCallback = std::function<base::Error(const base::Context& ctx, const PrincipalBinding& binding)>;

// The error of the operations below while agent generation sync is missing.
extern const base::Error ErrAgentGenerationSyncUnavailable;  // "agent generation sync is unavailable"
// A local edit still waits to be written back; the pass builds nothing.
extern const base::Error errAgentDirtyWritebackDeferred;  // "agent dirty writeback deferred"

// One sync pass of an agent binding. client: none for the callee's own.
extern base::Seam<base::Result<OnceResult>(const base::Context& ctx, std::shared_ptr<base::HTTPClient> client,
                                           AgentRuntimeCallback stop, AgentRuntimeCallback refresh,
                                           const pellmorbus::Paths& host, const PrincipalBinding& binding,
                                           const pellmorbus::AgentProfile& profile)>
    onceAgentBinding;

// Retired-generation maintenance; only for a disabled agent binding
// ("retired generation maintenance requires a disabled agent binding"):
// takes the agent's sync lock, opens its state with recovery
// reconciliation, reconciles the retired generations and closes; the first
// error of those steps.
extern base::Seam<base::Error(const base::Context& ctx, const pellmorbus::Paths& host,
                              const PrincipalBinding& binding)>
    ReconcileDisabledAgentGeneration;

}  // namespace pellmorsync
