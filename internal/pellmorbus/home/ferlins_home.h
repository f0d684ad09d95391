// Where the agent-team (ferlins) files of a home live.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The agent-team home: an explicit text, else FERLINS_HOME, else
// home/ferlins; "~" expanded, the result absolute and clean.
base::Result<std::string> ResolveFerlinsHome(std::string_view text);
base::Result<std::string> ResolveFerlinsHomeForPaths(std::string_view text, const Paths& paths);
std::string DefaultFerlinsHomeForPaths(const Paths& paths);

}  // namespace pellmorbus
