// Text rules that agent profiles, the agent-team registry and the socket
// parameters share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellmorbus::detail {

// A model name: trimmed of white space; empty is accepted as empty.
// Otherwise accepted (trimmed) only when it has at most 120 UTF-16 code
// units, no character below code 32 and no secret-looking value; nullopt
// when refused.
std::optional<std::string> normalizeAgentModel(std::string_view model);

// Safe path text: 1 to 4,096 bytes, no CR, LF or NUL, no secret-looking
// value.
bool isSafePathString(std::string_view path);

// A safe path text that begins with "/", or is "~", or begins with "~/".
bool isSafeHomeOrAbsolutePath(std::string_view path);

}  // namespace pellmorbus::detail
