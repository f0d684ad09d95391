#include "internal/pellmorsync/generation/agent_manifest.h"

namespace pellmorsync {

const base::Error ErrAgentManifestUnavailable = base::Error::Sentinel("agent manifest client is unavailable");

base::Seam<base::Result<AgentManifestFetch>(const base::Context&, base::HTTPClient&, const std::string&,
                                            const std::string&, const PrincipalBinding&)>
    FetchAgentManifest([](const base::Context&, base::HTTPClient&, const std::string&, const std::string&,
                          const PrincipalBinding&) -> base::Result<AgentManifestFetch> {
      return std::unexpected(ErrAgentManifestUnavailable);
    });

}  // namespace pellmorsync
