// What the layers below the command package use of the daemon's service
// installation: the installer, the home's service definitions, whether the
// per-user supervisor owns the home, the service's removal and the socket's
// reclaim. Each is declared once, here; the command package installs the
// real implementations when the program starts
// (pellmor::cmd::InstallServiceSeams), and its own code calls these same
// seams, so a test that replaces one affects every caller. Until installed,
// each has an inert default that says so.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kBusInstallUnavailable = "pellmor bus install is not available in this build yet";

// Installs or refreshes the daemon service of home (empty: the process's own
// account selection) and starts it; the installer's JSON result.
extern base::Seam<base::Result<std::string>(std::string_view home, std::string_view ferlinsHome,
                                            std::string_view binary, bool dryRun, bool chainPairing,
                                            bool allowSupervisor)>
    busInstall;

// Reads one value out of a service definition's bytes ("" when none).
using ServiceDefinitionExtractor = std::function<std::string(std::string_view bytes)>;
struct InstalledServiceValue {
  std::string Value;
  bool DefinitionRead = false;  // a definition file was read, with or without a value
};
// The first non-empty value the extractors find in the home's launch agent,
// then its systemd user unit. Never fails.
extern base::Seam<InstalledServiceValue(const ServiceDefinitionExtractor& plist,
                                        const ServiceDefinitionExtractor& systemd, const Paths& paths)>
    installedServiceBinaryConfig;

struct launchAgentConfig {
  std::string PlistPath;
};
struct systemdServiceConfig {
  std::string UnitPath;
};
extern base::Seam<base::Result<launchAgentConfig>(std::string_view home, std::string_view ferlinsHome,
                                                  std::string_view binary)>
    newLaunchAgentConfig;
extern base::Seam<base::Result<systemdServiceConfig>(std::string_view home, std::string_view ferlinsHome,
                                                     std::string_view binary)>
    newSystemdServiceConfig;

// Per-user services are launchd agents (macOS) or systemd user units (Linux).
extern base::Seam<bool()> useLaunchdServices;
extern base::Seam<bool()> useSystemdUserServices;

// Hands a service command ("start", "stop", "status", "unregister", ...) of
// a home that the per-user supervisor owns to the supervisor: true, with its
// answer object in *result, when the supervisor handled it. The default
// handles nothing.
extern base::Seam<base::Result<bool>(std::string_view operation, std::string_view home, bool repairAllowed,
                                     nlohmann::json& result)>
    ownedSupervisedHomeOperation;

inline constexpr std::string_view kBusUninstallUnavailable = "service removal is not available in this build yet";

// Removes the home's daemon service behind a native Codex drain, with the
// supervisor's own cleanup (busUninstall) or keeping what other homes share
// (busUninstallPreservingShared); the report object as JSON text.
extern base::Seam<base::Result<std::string>(std::string_view home)> busUninstall;
extern base::Seam<base::Result<std::string>(std::string_view home)> busUninstallPreservingShared;
// The removal itself for a caller that already holds the home's native
// Codex drain, so that no second drain is started.
extern base::Seam<base::Result<std::string>(std::string_view home, bool removeShared)>
    busUninstallWithExistingCodexDrainMode;

// Stops the other processes that hold the home's daemon socket and removes
// the socket file (a missing file is no error).
extern base::Seam<base::Error(const base::Context& ctx, const std::string& socketPath)> reclaimDaemonSocketContext;

}  // namespace pellmorbus
