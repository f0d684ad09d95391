// When an agent's runtime must stop, and how that stop is proven.
//
// The stop barrier stops the runtime through the pass's stop callback and
// then proves from the principal's runtime markers that it is retired
// ("runtime-created" gone) and its container absent ("runtime-stop-required"
// gone); it arms the runtime's restart only while nobody stopped it
// explicitly meanwhile (the explicit-stop epoch). One variant runs before a
// generation is published, the other after the runtime was blocked because
// the service's authority over the agent's documents is in doubt.
//
// The block marks the binding's generation authority pending (later passes
// ignore cached validators until a generation is published) and stops the
// runtime on a context that keeps the caller's values but not its
// cancellation, for at most 60 s.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/library_client.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/generation/agent_pass.h"

namespace pellmorsync::detail {

inline constexpr std::chrono::seconds kAgentAuthorityStopLimit{60};

// The fixed error of a projection fetch the service answered 401: an
// AgentManifestHTTPError {401, 0, "AGENT_CREDENTIAL_REVOKED"}, so that the
// credential retirement, which looks for manifest errors, sees it.
const base::Error& agentCredentialRevokedError();

// Before the directory exchange of a publication. restartWanted is read
// once, at the start: a restart is armed only when refreshTracking is on
// and it is true. stop may be empty (then a runtime that exists is an
// error).
base::Error stopAgentRuntimeBeforePublication(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                              const bool& restartWanted, bool refreshTracking,
                                              const pellmorbus::Paths& host, const PrincipalBinding& binding);
// After an authority block: unreadable markers do not stop the stop, they
// join its result.
base::Error stopAgentRuntimeAfterAuthorityBlock(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                                const pellmorbus::Paths& host, const PrincipalBinding& binding);

// 401, 403, 404 and 423; 503 only with the code "AGENT_VERIFICATION_UNAVAILABLE".
bool projectionAuthorityRequiresRuntimeBlock(const projectionFetchError* err);
// An AgentManifestHTTPError anywhere in the chain: 401, 403; 404 with
// "LOCAL_SYNC_V2_DISABLED"; 503 with "MANIFEST_CREDENTIAL_UNAVAILABLE".
bool agentManifestDenialRequiresRuntimeBlock(const base::Error& err);

// The mark the block writes (SetAgentGenerationAuthorityPending with true);
// replaceable so that a failing store can be tested.
extern base::Seam<base::Error(std::string_view origin, std::string_view principalID, const pellmorbus::Paths& host)>
    markAgentGenerationAuthorityPending;

// Marks authority pending (once more after the stop when the first mark
// failed) and stops the runtime behind the barrier.
base::Error blockAgentRuntimeForUntrustedAuthority(const base::Context& ctx, const AgentRuntimeCallback& stop,
                                                   const pellmorbus::Paths& host, const PrincipalBinding& binding);

// A section cut at "manifest_limit", or a stored placement of a section the
// manifest does not vouch for that no row names any more.
bool agentManifestRequiresRuntimeRetirement(const AgentManifest* manifest,
                                            const std::vector<placementMeta>& placements);

// A "direct-docs" section that is only a migration baseline is proven by
// probing every retained document the manifest no longer lists (once per
// slug, with the direct-mirror repair): all lost makes the section
// authoritative; one still served by another source asks for a fresh
// manifest (true). denial (may be empty) runs at most once, on the first
// lost document.
base::Result<bool> reconcileMigrationBaselineAuthority(const base::Context& ctx, base::HTTPClient& client,
                                                       AgentManifest* manifest,
                                                       const std::vector<placementMeta>& placements,
                                                       const std::function<base::Error()>& denial,
                                                       const PrincipalBinding& binding,
                                                       const pellmorbus::AgentProfile& profile);

}  // namespace pellmorsync::detail
