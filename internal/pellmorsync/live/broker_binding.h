// What the daemon asks about registered-agent principals: whether a profile
// is one (and which binding claim its sessions carry), and whether a claim
// recorded in a session is still its binding's current one. Every call reads
// profiles, the binding registry, epochs, runtime markers and the enrollment
// journal from disk; nothing is kept between calls.
//
//   auto answer = principalSyncBinding(host, "acme.alpha", daemonProfile);
//   if (answer.Err) ...            // the profile needs isolation, but not now
//   else if (answer.Bound) ...     // isolate, carry *answer.Claim
#pragma once

#include <optional>
#include <string>

#include "internal/pellmorbus/daemon/principal_binding.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmorsync {

// The five fields of the binding a session claims.
pellmorbus::PrincipalBindingClaim principalBindingClaimOf(const PrincipalBinding& binding);

// The classification; legacy lets a profile without an agent id through as
// an ordinary one. Every failure comes with Bound set.
pellmorbus::PrincipalSyncBindingAnswer principalSyncBindingWithLegacyPolicy(
    const pellmorbus::Paths& host, const std::string& handle, const std::optional<pellmorbus::AgentProfile>& loaded,
    bool legacy);

// Local sync v2 on: the classification without the legacy policy.
pellmorbus::PrincipalSyncBindingAnswer principalSyncBinding(const pellmorbus::Paths& host, const std::string& handle,
                                                            const std::optional<pellmorbus::AgentProfile>& loaded);

// Local sync v2 off: never a claim; a registered agent (or a profile an
// enrollment installed for one) is refused.
pellmorbus::PrincipalSyncBindingAnswer disabledPrincipalSyncBinding(
    const pellmorbus::Paths& host, const std::string& handle, const std::optional<pellmorbus::AgentProfile>& loaded);

// "transitioning", "retired", "current" or "superseded" (the last two with
// the binding's claim).
pellmorbus::PrincipalSessionClaimStateAnswer principalSessionClaimState(const pellmorbus::Paths& host,
                                                                        const pellmorbus::PrincipalBindingClaim& claim);

}  // namespace pellmorsync
