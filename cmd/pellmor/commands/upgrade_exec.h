// Running a candidate pellmor executable the way the upgrade and install
// paths do: a minimal, fixed environment (no settings of the caller leak
// into the candidate) and trimmed standard output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// HOME, a fixed PATH (with pathFirst[0], when given and not blank, in
// front), LANG=C.UTF-8 and npm's configuration pointed away from the user's.
std::vector<std::string> upgradeMinimalExecEnv(const std::vector<std::string>& pathFirst = {});

// Runs program with args and exactly env under the time limit; its standard
// output trimmed, or the run's error (with its trimmed standard error).
base::Result<std::string> runUpgradeOutputStringWithEnv(const base::Context& ctx, std::chrono::nanoseconds limit,
                                                        const std::vector<std::string>& env,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args);

}  // namespace pellmor::cmd
