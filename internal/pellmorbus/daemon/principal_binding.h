// The two answers the daemon's composition gives about registered-agent
// principals when local sync v2 is on: a profile's binding, and the state of
// a binding claim against the binding registry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

// Why a session of a retired principal binding was retired.
inline constexpr std::string_view kPrincipalBindingRetiredReason = "principal_binding_retired";

// The profile's binding claim (none for a profile that is no registered
// agent), whether the profile is bound to (or belongs to) a registered-agent
// principal, and an error while that cannot be decided.
struct PrincipalSyncBindingAnswer {
  std::optional<PrincipalBindingClaim> Claim;
  bool Bound = false;
  base::Error Err;
};
// Arguments: the profile handle and the daemon's loaded profile of it (none
// when not loaded or without an agent id).
using PrincipalSyncBindingFunc =
    std::function<PrincipalSyncBindingAnswer(const std::string& handle, const std::optional<AgentProfile>& profile)>;

// "current" (with the registry's copy of the claim), "transitioning",
// "superseded" (with the registry's claim) or "retired".
struct PrincipalSessionClaimStateAnswer {
  std::string Status;
  std::optional<PrincipalBindingClaim> Claim;
  base::Error Err;
};
using PrincipalSessionClaimStateFunc = std::function<PrincipalSessionClaimStateAnswer(const PrincipalBindingClaim&)>;

}  // namespace pellmorbus
