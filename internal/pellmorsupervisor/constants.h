// Literal values the supervisor chooses for itself, kept together.
#pragma once

#include <string_view>

namespace pellmorsupervisor {

// The public npm registry that releases are fetched from.
inline constexpr std::string_view kPublicNPMRegistryOrigin = "https://registry.npmjs.org";

// The capability the supervisor announces to the service's version endpoint.
inline constexpr std::string_view kUpdateCapability = "supervisor-v1";

}  // namespace pellmorsupervisor
