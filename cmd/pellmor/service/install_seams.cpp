/*
 * Hands the bus callable replacements for its service hooks, so that bus code reaches this
 * package's functions through swapped-in values. The definition reader goes in as it is, while the
 * others are wrapped in lambdas that convert between the two sides' types: configs shrink to a
 * path, and removal reports become JSON text. Whatever calls a hook before the swap gets the value
 * that was there before.
 */
#include "cmd/pellmor/service/install_seams.h"

#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/uninstall.h"
#include "internal/base/path.h"
#include "internal/base/json.h"
#include "internal/base/sys.h"
#include "internal/base/user_named_file.h"

namespace pellmor::cmd {

namespace {

// The report of a removal as JSON text; the error when it failed.
base::Result<std::string> serviceRemovalReport(base::Error err, const nlohmann::json& report) {
  if (err) return std::unexpected(err);
  // A removal that succeeds without filling in its report leaves it null; that becomes {}, so the
  // text is not a bare null.
  return base::JSONCompact(report.is_null() ? nlohmann::json::object() : report);
}

}  // namespace

pellmorbus::InstalledServiceValue readInstalledServiceBinaryConfig(const pellmorbus::ServiceDefinitionExtractor& plist,
                                                                   const pellmorbus::ServiceDefinitionExtractor& systemd,
                                                                   const Paths& paths) {
  pellmorbus::InstalledServiceValue out;
  const std::string label = launchdLabelForHome(paths.Home);
  // Returns true only when a value was found, which ends the search; a missing directory, an
  // unreadable file and an empty value all let the next place be tried.
  auto readWith = [&](base::Result<std::string> dir, std::string_view suffix,
                      const pellmorbus::ServiceDefinitionExtractor& extract) {
    if (!dir) return false;
    auto bytes = base::ReadUserNamedFile(base::filepath::Join(*dir, label + std::string(suffix)));
    if (!bytes) return false;
    // Set before extracting and never cleared: a plist that yields no value, followed by no
    // readable unit, gives DefinitionRead true with an empty Value.
    out.DefinitionRead = true;
    if (extract) out.Value = extract(*bytes);
    return !out.Value.empty();
  };
  if (readWith(userLaunchAgentsDir(), ".plist", plist)) return out;
  // The result can be ignored, since out already holds whatever was found.
  readWith(userSystemdUnitDir(), ".service", systemd);
  return out;
}

void InstallServiceSeams() {
  pellmorbus::installedServiceBinaryConfig.Swap(readInstalledServiceBinaryConfig);
  // Only the path crosses over; a failure to build the config is returned as the error.
  pellmorbus::newLaunchAgentConfig.Swap(
      [](std::string_view home, std::string_view ferlinsHome,
         std::string_view binary) -> base::Result<pellmorbus::launchAgentConfig> {
        BASE_ASSIGN_OR_RETURN(launchAgentConfig c, newLaunchAgentConfig(home, ferlinsHome, binary));
        return pellmorbus::launchAgentConfig{.PlistPath = c.PlistPath};
      });
  pellmorbus::newSystemdServiceConfig.Swap(
      [](std::string_view home, std::string_view ferlinsHome,
         std::string_view binary) -> base::Result<pellmorbus::systemdServiceConfig> {
        BASE_ASSIGN_OR_RETURN(systemdServiceConfig c, newSystemdServiceConfig(home, ferlinsHome, binary));
        return pellmorbus::systemdServiceConfig{.UnitPath = c.UnitPath};
      });
  pellmorbus::busUninstall.Swap([](std::string_view home) {
    nlohmann::json report;
    base::Error err = busUninstall(home, report);
    return serviceRemovalReport(std::move(err), report);
  });
  pellmorbus::busUninstallPreservingShared.Swap([](std::string_view home) {
    nlohmann::json report;
    base::Error err = busUninstallPreservingShared(home, report);
    return serviceRemovalReport(std::move(err), report);
  });
  pellmorbus::busUninstallWithExistingCodexDrainMode.Swap([](std::string_view home, bool removeShared) {
    nlohmann::json report;
    base::Error err = busUninstallWithExistingCodexDrainMode(home, removeShared, report);
    return serviceRemovalReport(std::move(err), report);
  });
  pellmorbus::reclaimDaemonSocketContext.Swap(
      [](const base::Context& ctx, const std::string& socketPath) { return reclaimDaemonSocketContext(ctx, socketPath); });
}

}  // namespace pellmor::cmd
