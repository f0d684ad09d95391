/*
 * Gives the service seams their starting bodies. The ones that would install or remove the
 * service, build its configuration or reclaim the socket return an error with one of two fixed
 * messages, while the definition lookup and the supervisor handoff succeed with an empty or
 * negative answer, so their callers can go on. The two platform tests are the exception: they
 * already give a real answer from the OS name.
 */
#include "internal/pellmorbus/service/service_seams.h"

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"

namespace pellmorbus {

base::Seam<base::Result<std::string>(std::string_view, std::string_view, std::string_view, bool, bool, bool)> busInstall(
    [](std::string_view, std::string_view, std::string_view, bool, bool, bool) -> base::Result<std::string> {
      return std::unexpected(base::Error::New(std::string(kBusInstallUnavailable)));
    });

// The value is empty and DefinitionRead stays false, which tells a caller that no definition file
// was read, as opposed to one read without a value.
base::Seam<InstalledServiceValue(const ServiceDefinitionExtractor&, const ServiceDefinitionExtractor&, const Paths&)>
    installedServiceBinaryConfig([](const ServiceDefinitionExtractor&, const ServiceDefinitionExtractor&,
                                    const Paths&) { return InstalledServiceValue{}; });

base::Seam<base::Result<launchAgentConfig>(std::string_view, std::string_view, std::string_view)> newLaunchAgentConfig(
    [](std::string_view, std::string_view, std::string_view) -> base::Result<launchAgentConfig> {
      return std::unexpected(base::Error::New(std::string(kBusInstallUnavailable)));
    });
base::Seam<base::Result<systemdServiceConfig>(std::string_view, std::string_view, std::string_view)>
    newSystemdServiceConfig([](std::string_view, std::string_view, std::string_view) -> base::Result<systemdServiceConfig> {
      return std::unexpected(base::Error::New(std::string(kBusInstallUnavailable)));
    });

// The two tests compare against different names, so at most one is true, and on another OS both
// are false.
base::Seam<bool()> useLaunchdServices([] { return base::OSName() == "darwin"; });
base::Seam<bool()> useSystemdUserServices([] { return base::OSName() == "linux"; });

// This false is a success meaning "not handled", and the result argument is left untouched, so
// only a true answer makes it worth reading.
base::Seam<base::Result<bool>(std::string_view, std::string_view, bool, nlohmann::json&)> ownedSupervisedHomeOperation(
    [](std::string_view, std::string_view, bool, nlohmann::json&) { return base::Result<bool>(false); });

base::Seam<base::Result<std::string>(std::string_view)> busUninstall([](std::string_view) -> base::Result<std::string> {
  return std::unexpected(base::Error::New(std::string(kBusUninstallUnavailable)));
});
base::Seam<base::Result<std::string>(std::string_view)> busUninstallPreservingShared(
    [](std::string_view) -> base::Result<std::string> {
      return std::unexpected(base::Error::New(std::string(kBusUninstallUnavailable)));
    });
base::Seam<base::Result<std::string>(std::string_view, bool)> busUninstallWithExistingCodexDrainMode(
    [](std::string_view, bool) -> base::Result<std::string> {
      return std::unexpected(base::Error::New(std::string(kBusUninstallUnavailable)));
    });

// Returns an error, not an empty one, so a caller can't take the socket as freed.
base::Seam<base::Error(const base::Context&, const std::string&)> reclaimDaemonSocketContext(
    [](const base::Context&, const std::string&) { return base::Error::New(std::string(kBusUninstallUnavailable)); });

}  // namespace pellmorbus
