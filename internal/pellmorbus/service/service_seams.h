// What the health checks use of the daemon's service installation: the
// installer, the home's service definitions, and whether the per-user
// supervisor owns the home. The service installation fills these in; until
// it does, each has an inert default that says so.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

struct supervisedHomeOperation {
  bool Handled = false;
  std::string Answer;  // the supervisor's answer object, JSON text
};
// Performs the operation through the per-user supervisor when it owns the
// home; not handled otherwise.
extern base::Seam<base::Result<supervisedHomeOperation>(std::string_view operation, std::string_view home, bool repair)>
    ownedSupervisedHomeOperation;

inline constexpr std::string_view kBusUninstallUnavailable = "service removal is not available in this build yet";

// Removes the home's daemon service behind a native Codex drain, with the
// supervisor's own cleanup (busUninstall) or keeping what other homes share
// (busUninstallPreservingShared); the report object as JSON text.
extern base::Seam<base::Result<std::string>(std::string_view home)> busUninstall;
extern base::Seam<base::Result<std::string>(std::string_view home)> busUninstallPreservingShared;

}  // namespace pellmorbus
