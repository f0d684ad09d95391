// The daemon's automatic update (a daemon outside the supervisor only): at
// start and then every 24 h it asks the service for the version policy and,
// when the running version is below the target, replaces the global install
// through npm and reinstalls its own service from the fresh copy, behind the
// home's native Codex drain and with the update journalled first. It reports
// through the daemon log (component "auto.update") and the automatic-update
// state only; it never stops the daemon.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/service/version_policy.h"

namespace pellmor::cmd {

struct AutoUpdateTimings {
  std::chrono::nanoseconds interval{std::chrono::hours(24)};
  std::chrono::nanoseconds fetchLimit{std::chrono::seconds(30)};
  std::chrono::nanoseconds npmLimit{std::chrono::seconds(600)};
  std::chrono::nanoseconds installLimit{std::chrono::seconds(300)};
};
extern base::Seam<AutoUpdateTimings()> autoUpdateTimings;
// The daemon's policy request (fetchCLIVersion, no capability).
extern base::Seam<base::Result<pellmorbus::CLIVersionPolicy>(const base::Context& ctx, std::string_view baseURL,
                                                             std::string_view current, std::string_view instanceID,
                                                             std::string_view platform)>
    autoUpdateFetchCLIVersion;
extern base::Seam<std::chrono::system_clock::time_point()> autoUpdateNow;
// `npm install -g <spec>` with the daemon's trusted npm.
extern base::Seam<base::Error(const base::Context& ctx, const std::string& spec)> autoUpdateNpmInstall;
// `bus install` of the home under the given drain for the expected version.
// The default fails: this build installs services only through the command.
extern base::Seam<base::Error(const base::Context& ctx, const std::string& ferlinsHome, const std::string& generation,
                              const std::string& expectedVersion, const Paths& paths)>
    autoUpdateServiceInstall;
// The running version (the build's).
extern base::Seam<std::string()> autoUpdateRunningVersion;

// autoUpdateNpmInstall under the npm limit and autoUpdateServiceInstall under
// the install limit of autoUpdateTimings, each in a context of its own.
base::Error autoUpdateNpmInstallWithinLimit(const base::Context& ctx, const std::string& spec);
base::Error autoUpdateServiceInstallWithinLimit(const base::Context& ctx, const std::string& ferlinsHome,
                                                const std::string& generation, const std::string& expectedVersion,
                                                const Paths& paths);

inline constexpr std::string_view kSupervisedHandoffPending = "supervised daemon handoff pending";

void startAutoUpdateWorker(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths);
// Waits for the worker tasks started so far; they end with their context.
// The daemon calls it before it returns, so no task is still inside a request
// while the process tears its statics (the crypto library's among them) down.
void joinAutoUpdateWorkers();
void runAutoUpdateWorker(const base::Context& ctx, const std::string& ferlinsHome, std::chrono::nanoseconds interval,
                         const Paths& paths);
bool runAutoUpdateWorkerOnce(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths);
std::string autoUpdateTargetVersion(std::string_view latest, std::string_view minimum);
void recordAutoUpdateLatest(std::string_view target, bool available, const Paths& paths);
void performAutoUpdate(const base::Context& ctx, const std::string& ferlinsHome, const std::string& from,
                       const std::string& to, const Paths& paths);
base::Error transitionAutoUpdateToRepair(const base::Context& ctx, std::string_view generation,
                                         std::string_view blocked, std::string_view message, bool deleteJournal,
                                         const Paths& paths);
void reopenAutoUpdateCodexAdmission(const base::Context& ctx, std::string_view generation, std::string_view reason,
                                    const Paths& paths);
void offerCurrentAutoUpdateDrainForRepair(const base::Context& ctx, const Paths& paths);
std::string autoUpdatePackageName();
std::string autoUpdateRepairInstruction(const Paths& paths);

base::Error writeAutoUpdateResult(std::string_view result, const Paths& paths);
base::Error writeAutoUpdateRollForwardRequired(std::string_view blocked, std::string_view message, const Paths& paths);
base::Error writeAutoUpdateRollbackActivationPending(std::string_view blocked, std::string_view message,
                                                     const Paths& paths);
base::Error writeAutoUpdateRolledBack(std::string_view version, const Paths& paths);

// One line of the daemon log from the update (component "auto.update").
void logAutoUpdate(std::string_view level, std::string_view event, const nlohmann::json& data, const Paths& paths);

}  // namespace pellmor::cmd
