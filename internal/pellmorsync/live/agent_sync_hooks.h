// The daemon's agent sync supervisor reaches the library sync engine, agent
// generation sync and the principal runtime controller only through the ten
// replaceable function values here. Each starts out as the default below and
// may be replaced whole (tests put fakes in). They are read at every call, so
// a replacement takes effect from the next call on; they are set at start or
// by a test before the supervisor runs, and only read afterwards.
//
//   AgentSyncJob job{.Paths = host, .Binding = binding, .Profile = profile};
//   auto res = onceAgentBindingHook(ctx, nullptr, job);
//   auto wait = agentSyncPassJitter(std::chrono::seconds(60));  // 48 s to 72 s
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/sync_pass.h"

namespace pellmorsync {

// What one registered-agent sync pass runs on: the home that holds the
// binding registry, one agent binding of it and the binding's agent profile
// (empty for a lone disabled binding whose profile file is gone).
struct AgentSyncSelection {
  pellmorbus::Paths Paths;
  PrincipalBinding Binding;
  pellmorbus::AgentProfile Profile;
};

// One job of the supervisor is one selection.
using AgentSyncJob = AgentSyncSelection;

// An ordinary sync pass: agent generation sync's pass of the job's binding;
// its stop callback stops the principal's runtime with refresh on, its
// refresh callback asks the daemon to refresh it (both for the job's Paths).
// client: none for the callee's default.
extern base::Seam<base::Result<OnceResult>(const base::Context& ctx, std::shared_ptr<base::HTTPClient> client,
                                           const AgentSyncJob& job)>
    onceAgentBindingHook;

// A binding whose transition is pending: retired (disabled and kept in the
// registry, its runtime stopped, its local projections purged).
extern base::Seam<base::Error(const base::Context& ctx, const AgentSyncJob& job)> retireAgentBindingHook;

// A binding whose runtime stop is pending: under the binding's lease, stops
// the runtime when the binding is still current and a cleanup is pending,
// with refresh on for a refresh cleanup, off for an explicit stop.
extern base::Seam<base::Error(const base::Context& ctx, const AgentSyncJob& job)> finishAgentRuntimeStopHook;

// The retired-generation maintenance of a disabled binding.
extern base::Seam<base::Error(const base::Context& ctx, const AgentSyncJob& job)>
    reconcileDisabledAgentGenerationHook;

// The binding's lease (the agent's own sync lock).
extern base::Seam<base::Result<AgentBindingLeaseRelease>(const base::Context& ctx, std::string_view origin,
                                                         std::string_view principalID,
                                                         const pellmorbus::Paths& host)>
    acquireAgentBindingLeaseHook;

// The agent profiles of the home, loaded at each pass (the supervisor passes
// an empty base URL: the default origin).
extern base::Seam<pellmorbus::AgentProfilesLoad(const base::Context& ctx, std::string_view baseURL,
                                                const pellmorbus::Paths& host)>
    loadAgentProfilesHook;

// Stops the principal's runtime, refresh off.
extern base::Seam<base::Error(const base::Context& ctx, bool purge, const pellmorbus::Paths& host,
                              const PrincipalBinding& binding)>
    stopPrincipalRuntimeHook;

// The time of each pass.
extern base::Seam<std::chrono::system_clock::time_point()> agentSyncNow;

// The delay before the next pass (applied to 60 s: 48 s to 72 s) and before
// retrying a failed binding (never earlier, up to 20 % later).
extern base::Seam<std::chrono::nanoseconds(std::chrono::nanoseconds d)> agentSyncPassJitter;
extern base::Seam<std::chrono::nanoseconds(std::chrono::nanoseconds d)> agentSyncBackoffJitter;

namespace detail {

// A uniformly drawn whole number from 0 to n inclusive.
using agentSyncDraw = std::function<int64_t(int64_t n)>;
// d - d/5 + draw(2 * (d/5)); d itself when d/5 is not above 0.
std::chrono::nanoseconds agentSyncPassJitterWith(std::chrono::nanoseconds d, const agentSyncDraw& draw);
// 0 for d <= 0; d + draw(d/5); d itself when d/5 is 0.
std::chrono::nanoseconds agentSyncBackoffJitterWith(std::chrono::nanoseconds d, const agentSyncDraw& draw);
// The process's general pseudo-random source (not the secure one).
int64_t agentSyncPseudoRandom(int64_t n);

}  // namespace detail
}  // namespace pellmorsync
