/*
 * Defines the logout settlement seam; its initial function touches nothing and returns an empty
 * base::Error.
 */
#include "internal/pellmorsync/engine/agent_settlement.h"

namespace pellmorsync {

base::Seam<base::Error(const pellmorbus::Paths&, const PrincipalBinding&)> reconcilePendingAgentGenerationForLogout(
    [](const pellmorbus::Paths&, const PrincipalBinding&) { return base::Error(); });

}  // namespace pellmorsync
