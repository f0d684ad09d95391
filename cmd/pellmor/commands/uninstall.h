// `pellmor uninstall`: the flags, the confirmation at a terminal, the call of
// the workflow (cmd/pellmor/uninstall/) and the printing of its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/uninstall/records.h"

namespace pellmor::cmd {

inline constexpr std::chrono::seconds kUninstallRunTimeout{300};
// The longest confirmation line read; a longer one is no answer.
inline constexpr size_t kUninstallConfirmLineLimit = 64 * 1024;

// The parsed flags; an error for a parse error or one of the plain refusals.
// A help request is an exit with code 1 and no message.
base::Result<pellmorbus::uninstallOptions> parseUninstallOptions(const std::vector<std::string>& args);

std::string uninstallConfirmPrompt(std::string_view home, std::string_view ferlinsHome, bool includeDocker);
// The prompt on standard error, one bounded line from standard input.
bool confirmUninstall(std::string_view home, std::string_view ferlinsHome, bool includeDocker);

// Whether standard input is a terminal (StdinIsInteractive by default).
extern base::Seam<bool()> uninstallStdinIsInteractive;

base::Error RunUninstall(const std::vector<std::string>& args);

}  // namespace pellmor::cmd
