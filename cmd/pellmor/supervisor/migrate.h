// Moving homes that still run under their own service (a launch agent or a
// systemd unit per home) to the supervisor: the migration job that the
// bridge installs, the discovery of such homes, and `supervisor migrate`,
// which asks the service about the rollout, fetches the approved runtime,
// hands each home over in one transaction or gives it back, then settles
// the replaced supervisor helper and removes the job.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/pellmorsupervisor/update.h"

namespace pellmor::cmd {

inline constexpr std::string_view kMigrationDeferredText = "supervisor migration deferred until rollout eligibility changes";

// A home to move to the supervisor, and the settings its daemon is launched
// with.
struct migrationHome : pellmorsupervisor::LaunchSettings {
  std::string Home;
};

// The job's command line and its two definitions.
std::vector<std::string> supervisorMigrationCommandLine(const pellmorsupervisor::Paths& paths,
                                                        const std::string& program, const std::string& version);
std::string buildSupervisorMigrationPlist(const pellmorsupervisor::Paths& paths, const std::vector<std::string>& args);
std::string buildSupervisorMigrationUnit(const pellmorsupervisor::Paths& paths, const std::vector<std::string>& args);
base::Error installSupervisorMigrationJobNow(const pellmorsupervisor::Paths& paths, const std::string& program,
                                             const std::string& version);

base::Result<std::vector<migrationHome>> discoverMigrationHomesNow();
bool migrationHomeHasState(const std::string& home, bool hasDefinition);
void touchSupervisorHelperProbation(const pellmorsupervisor::Paths& paths);
base::Error cleanupSupervisorMigrationJobNow(const pellmorsupervisor::Paths& paths);
base::Error cleanupIdleSupervisorServiceNow();

base::Error runSupervisorMigrationNow(const std::string& version);

// The run's replaceable steps.
extern base::Seam<base::Error(const pellmorsupervisor::Paths& paths)> migrationWaitForSupervisor;
extern base::Seam<base::Error(const pellmorsupervisor::Paths& paths)> ensureSupervisorServiceForMigration;
extern base::Seam<base::Result<std::vector<migrationHome>>()> discoverMigrationHomes;
extern base::Seam<base::Result<pellmorsupervisor::UpdatePolicy>(const base::Context& ctx,
                                                                const pellmorsupervisor::HomeState& state)>
    migrationFetchUpdatePolicy;
extern base::Seam<std::chrono::system_clock::time_point()> migrationNow;
extern base::Seam<void(std::chrono::nanoseconds)> migrationSleep;
extern base::Seam<base::Error(const pellmorsupervisor::Paths& paths)> cleanupSupervisorMigrationJob;
extern base::Seam<base::Error()> cleanupSupervisorAfterMigrationFunc;
extern base::Seam<base::Error()> cleanupIdleSupervisorService;

}  // namespace pellmor::cmd
