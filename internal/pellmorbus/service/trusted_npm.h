// The npm and node the program may run to update itself, the fixed minimal
// environment in which they (and freshly installed copies of the program)
// run, the process-group runner with its time limit, and the checks of what
// a global install of the package left behind.
//
// npm is trusted only from a known installation root (system folders and
// the usual per-user version managers) with a canonical `#!/usr/bin/env
// node` launcher and a trusted node beside it; the program never runs npm
// with the user's environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

inline constexpr std::string_view kCLIPackageName = "@pellmor-io/cli";
inline constexpr std::string_view kNpmBinEnv = "PELLMOR_IO_NPM_BIN";
inline constexpr std::string_view kSkipSupervisorBridgeEnv = "PELLMOR_IO_SKIP_SUPERVISOR_BRIDGE";
inline constexpr std::string_view kMinimalExecPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The command side's npm: the npm path as given or found (absolute, cleaned,
// links kept), its trusted real path, the trusted node beside it and the
// launcher directory (links resolved).
struct UpgradeNpmInstallation {
  std::string NpmPath;
  std::string NpmExecutable;
  std::string NodeExecutable;
  std::string LauncherDir;
};

// The daemon's npm.
struct AutoUpdateNpmInstallation {
  std::string NpmExecutable;
  std::string NodeExecutable;
  std::string LauncherDir;
};

// Where a fresh global install landed (printed in that key order; the three
// optional members are left out when empty).
struct UpgradeInstalledPaths {
  std::string NpmPrefix;
  std::string NpmRoot;
  std::string PackageRoot;
  std::string PackageVersion;
  std::string PellmorBin;
  std::string PathBin;
  std::string PathWarning;
  std::string NativeBin;
  std::string ServiceBin;
};
nlohmann::ordered_json UpgradeInstalledPathsJSON(const UpgradeInstalledPaths& p);

base::Result<UpgradeNpmInstallation> resolveUpgradeNpmInstallation(std::string_view reference);
base::Result<AutoUpdateNpmInstallation> resolveAutoUpdateNpmInstallation();
base::Result<AutoUpdateNpmInstallation> resolveAutoUpdateNpmInstallationAtReference(std::string_view path);

// The known installation roots and the version-manager roots, in order.
std::vector<std::string> knownNpmInstallationRoots();
std::vector<std::string> versionManagerNpmRoots();
bool upgradeNpmFromKnownInstallation(std::string_view path);
bool trustedNpmManagerShim(std::string_view npmPath, std::string_view launcherDir);
base::Error validateCanonicalNpmLauncher(const std::string& npmExecutable, bool waived);
// Lexical containment: inside, not the root itself, never above it.
bool pathInsideRoot(std::string_view root, std::string_view path);
std::vector<std::string> defaultAutoUpdateNpmFallbackPaths();

// HOME, the fixed PATH (with dirs[0] in front when not blank), LANG and the
// two npm configuration files.
std::vector<std::string> upgradeMinimalExecEnv(const std::vector<std::string>& dirs = {});
// The same and PELLMOR_IO_SKIP_SUPERVISOR_BRIDGE=1.
std::vector<std::string> upgradeNpmInstallEnv(const std::vector<std::string>& dirs = {});
// The minimal environment with the launcher directory first on PATH; a blank
// or "." directory gives none (the child inherits the daemon's).
std::optional<std::vector<std::string>> autoUpdateNpmCommandEnv(std::string_view launcherDir);
std::vector<std::string> envWithValue(const std::vector<std::string>& env, std::string_view key,
                                      std::string_view value);
std::vector<std::string> envWithPrependedPath(const std::vector<std::string>& env, std::string_view dir);

base::Error validateUpgradeExecutable(const std::string& path, std::string_view label);

// The default runner: a new process group that gets SIGKILL as a whole when
// ctx ends; at most 5 s more for the pipes.
UpgradeProcessOutput defaultUpgradeProcessRunner(const base::Context& ctx,
                                                 const std::optional<std::vector<std::string>>& env,
                                                 const std::string& program, const std::vector<std::string>& args);

base::Result<std::string> runUpgradeCommandWithEnv(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                                   const std::optional<std::vector<std::string>>& env,
                                                   const std::string& program, const std::vector<std::string>& args);
base::Result<std::string> runUpgradeOutputStringWithEnv(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                                        const std::optional<std::vector<std::string>>& env,
                                                        const std::string& program,
                                                        const std::vector<std::string>& args);
// The output decoded as one JSON object.
base::Result<nlohmann::json> runUpgradeJSONCommandWithEnv(const base::Context& ctx, std::chrono::nanoseconds timeout,
                                                          const std::optional<std::vector<std::string>>& env,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args);

base::Result<UpgradeInstalledPaths> resolveNpmInstalledPellmorPaths(const base::Context& ctx,
                                                                   const std::string& npmExecutable,
                                                                   const std::vector<std::string>& dirs);
base::Result<std::string> readUpgradePackageVersion(const std::string& packageRoot);
base::Result<std::string> resolveUpgradePellmorBin(const std::string& npmPrefix, const std::string& packageRoot);
base::Result<std::string> resolveUpgradeNativeBin(const std::string& nativePath, const std::string& packageRoot);
base::Error validateUpgradeBinBelongsToPackage(const std::string& bin, const std::string& packageRoot);
struct UpgradePathCommand {
  std::string PathBin;
  std::string Warning;
};
UpgradePathCommand inspectUpgradePathCommand(const std::string& globalBin, const std::vector<std::string>& others);
std::vector<std::string> uniqueUpgradeAcceptedBins(const std::vector<std::string>& bins);
base::Result<bool> sameResolvedExecutable(const std::string& a, const std::string& b);

// PELLMOR_IO_CLI_PACKAGE trimmed, else "@pellmor-io/cli@staging" when
// PELLMOR_IO_ENV says staging, else "@pellmor-io/cli@latest".
std::string defaultUpgradePackage();
// "@scope/name@tag" -> "@scope/name"; "@scope/name" stays whole.
std::string npmPackageNameFromSpec(std::string_view spec);

// "linux" or "darwin", and "amd64" or "arm64", of this program's build.
std::string upgradePlatformOS();
std::string upgradePlatformArch();

}  // namespace pellmorbus
