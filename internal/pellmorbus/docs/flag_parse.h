// The flag parsing of the docs and MCP commands.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace pellmorbus {

// Parses args with fs (flags among the positionals too when interspersed).
// Parse complaints stay quiet (fs writes to the caller's discarded output),
// but a help request prints the flag list to standard error.
base::Error parseDocsCommandFlags(base::FlagSet& fs, const std::vector<std::string>& args, bool interspersed);

}  // namespace pellmorbus
