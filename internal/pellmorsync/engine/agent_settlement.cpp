#include "internal/pellmorsync/engine/agent_settlement.h"

namespace pellmorsync {

base::Seam<base::Error(const pellmorbus::Paths&, const PrincipalBinding&)> reconcilePendingAgentGenerationForLogout(
    [](const pellmorbus::Paths&, const PrincipalBinding&) { return base::Error(); });

base::Seam<base::Error(const base::Context&, detail::syncState&, bool, const pellmorbus::Paths&,
                       const PrincipalBinding&, const pellmorbus::Paths&)>
    reconcileRetiredAgentGenerations([](const base::Context&, detail::syncState&, bool, const pellmorbus::Paths&,
                                        const PrincipalBinding&, const pellmorbus::Paths&) { return base::Error(); });

}  // namespace pellmorsync
