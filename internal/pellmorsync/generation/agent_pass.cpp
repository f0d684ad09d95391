#include "internal/pellmorsync/generation/agent_pass.h"

namespace pellmorsync {

const base::Error ErrAgentGenerationSyncUnavailable = base::Error::Sentinel("agent generation sync is unavailable");

base::Seam<base::Result<OnceResult>(const base::Context&, std::shared_ptr<base::HTTPClient>, AgentRuntimeCallback,
                                    AgentRuntimeCallback, const pellmorbus::Paths&, const PrincipalBinding&,
                                    const pellmorbus::AgentProfile&)>
    onceAgentBinding([](const base::Context&, std::shared_ptr<base::HTTPClient>, AgentRuntimeCallback,
                        AgentRuntimeCallback, const pellmorbus::Paths&, const PrincipalBinding&,
                        const pellmorbus::AgentProfile&) -> base::Result<OnceResult> {
      return std::unexpected(ErrAgentGenerationSyncUnavailable);
    });

}  // namespace pellmorsync
