// The minimum-version gate that the dispatcher runs before the gated
// commands (cmd/pellmor/seams.h EnforceCLIVersion).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {

// The command word and whether the gate applies to it.
std::pair<std::string, bool> cliVersionGatedCommand(const Args& args);
// The gate itself: none to go on, or the error that ends the command.
base::Error enforceCLIVersion(const Args& args);
// Upgrades the program (or the account's slot) and re-executes the fresh
// binary; returns only when it cannot (exit status 1, its texts on stderr).
extern base::Seam<base::Error(std::string_view current, std::string_view minimum)> autoUpgradeAndReexec;
base::Error defaultAutoUpgradeAndReexec(std::string_view current, std::string_view minimum);

}  // namespace pellmor::cmd
