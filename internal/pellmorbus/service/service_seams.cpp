#include "internal/pellmorbus/service/service_seams.h"

namespace pellmorbus {

base::Seam<base::Result<std::string>(std::string_view, std::string_view, std::string_view, bool, bool, bool)> busInstall(
    [](std::string_view, std::string_view, std::string_view, bool, bool, bool) -> base::Result<std::string> {
      return std::unexpected(base::Error::New(std::string(kBusInstallUnavailable)));
    });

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

#if defined(__APPLE__)
base::Seam<bool()> useLaunchdServices([] { return true; });
base::Seam<bool()> useSystemdUserServices([] { return false; });
#else
base::Seam<bool()> useLaunchdServices([] { return false; });
base::Seam<bool()> useSystemdUserServices([] { return true; });
#endif

base::Seam<base::Result<supervisedHomeOperation>(std::string_view, std::string_view, bool)> ownedSupervisedHomeOperation(
    [](std::string_view, std::string_view, bool) -> base::Result<supervisedHomeOperation> {
      return supervisedHomeOperation{};
    });

base::Seam<base::Result<std::string>(std::string_view)> busUninstall([](std::string_view) -> base::Result<std::string> {
  return std::unexpected(base::Error::New(std::string(kBusUninstallUnavailable)));
});
base::Seam<base::Result<std::string>(std::string_view)> busUninstallPreservingShared(
    [](std::string_view) -> base::Result<std::string> {
      return std::unexpected(base::Error::New(std::string(kBusUninstallUnavailable)));
    });

}  // namespace pellmorbus
