// `pellmor mcp run`: the MCP server of one agent profile, run in the
// foreground with an allow-listed environment.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/docs/mcp.h"

namespace pellmor::cmd {

// Runs the MCP server to its end with exactly env, in the foreground (the
// caller's process group and standard streams). A non-zero exit comes back
// as a CliExitError of that code with no message; an end by a signal as
// code 255.
base::Error DefaultRunMCPChild(const pellmorbus::mcpLaunchPlan& plan, const std::vector<std::string>& env);
extern base::Seam<base::Error(const pellmorbus::mcpLaunchPlan& plan, const std::vector<std::string>& env)> RunMCPChild;

}  // namespace pellmor::cmd
