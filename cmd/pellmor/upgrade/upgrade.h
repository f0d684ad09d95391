// The upgrade flow: replaces the global install with a fresh copy of the npm
// package, proves the fresh copy runs at the installed version, and
// reinstalls the account's daemon from it, all behind the home's native
// Codex admission drain. `pellmor upgrade` runs it; the version gate runs it
// without the daemon step; the runtime slots share its platform check and
// the fresh copy's health check.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/service/trusted_npm.h"

namespace pellmor::cmd {

struct UpgradeOptions {
  std::string Home;
  std::string FerlinsHome;
  std::string PackageSpec;
  std::string NPM = "npm";
  bool SkipDaemon = false;
  bool DryRun = false;
};

// A daemon-less upgrade found the drain that an earlier upgrade left
// retained for a daemon repair, which only a full upgrade or a daemon
// reinstall completes.
extern const base::Error ErrUpgradeSkipDaemonDuringRepair;

// The flow (replaceable; the version gate calls it).
extern base::Seam<base::Result<nlohmann::json>(const base::Context& ctx, const UpgradeOptions& options)>
    performUpgrade;
base::Result<nlohmann::json> defaultPerformUpgrade(const base::Context& ctx, const UpgradeOptions& options);
nlohmann::json upgradeDryRunResult(const UpgradeOptions& options);

// Whether a Codex listen binding is active in the home's store
// (replaceable), and the same question asked without changing the store.
extern base::Seam<base::Result<bool>(const base::Context& ctx, const Paths& paths)> activeCodexListenBindings;
base::Result<bool> activeCodexListenBindingsReadOnly(const base::Context& ctx, const Paths& paths);

// How long the upgrade waits for the reinstalled daemon, and how often it
// asks.
struct UpgradeDaemonHealthTimings {
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds pause{500};
};
extern base::Seam<UpgradeDaemonHealthTimings()> upgradeDaemonHealthTimings;

base::Error validateUpgradeSupportedPlatformForRuntime(std::string_view os, std::string_view arch);
// `bus health` of binary on a throw-away home, in the minimal environment.
base::Result<nlohmann::json> runUpgradeFreshCLIHealth(const base::Context& ctx, const std::string& binary,
                                                      const std::vector<std::string>& dirs);
base::Error validateUpgradeCLIHealth(const nlohmann::json& health, std::string_view packageVersion);
std::vector<std::string> upgradeDaemonInstallEnv(const UpgradeOptions& options, std::string_view npmPath,
                                                 const std::vector<std::string>& dirs);
base::Error validateUpgradeDaemonVersion(const nlohmann::json& health, std::string_view expectedVersion);
base::Result<nlohmann::json> waitForUpgradeDaemonHealth(const base::Context& ctx, const std::string& serviceBinary,
                                                        const std::string& home, std::string_view expectedVersion,
                                                        bool controlled, const std::vector<std::string>& dirs);
// The package-spec helpers live with the trusted npm
// (internal/pellmorbus/service/trusted_npm.h).
using pellmorbus::defaultUpgradePackage;
using pellmorbus::npmPackageNameFromSpec;

}  // namespace pellmor::cmd
