// `pellmor bus uninstall`: removes the background service of one account
// home behind the home's native Codex drain. The home is first recorded as
// explicitly uninstalled in its supervisor state; then the supervisor
// unregisters it (when it owns the home) or the home's own launch agent or
// systemd unit is removed under the home mutation lock. The plain mode also
// removes the supervisor when no home is left; the preserving mode keeps it.
//
// Each call fills `result` (null when there is none) and returns the error;
// a result may come back with an error.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

base::Error runBusUninstall(const Args& args);

base::Error busUninstall(std::string_view home, nlohmann::json& result);
base::Error busUninstallPreservingShared(std::string_view home, nlohmann::json& result);
base::Error busUninstallMode(std::string_view home, bool removeShared, nlohmann::json& result);
// The removal itself, for a caller that already holds a published drain.
base::Error busUninstallWithExistingCodexDrainMode(std::string_view home, bool removeShared, nlohmann::json& result);
base::Error finishUnregisteredHomeSupervisorCleanup(nlohmann::json& result, base::Error err, bool removeShared);
base::Error busUninstallLaunchdResult(std::string_view home, nlohmann::json& result);
base::Error busUninstallSystemdResult(std::string_view home, nlohmann::json& result);

}  // namespace pellmor::cmd
