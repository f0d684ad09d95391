// Removing the supervisor once it supervises no home: its service, its
// migration job and its whole root, under the install and lifecycle locks,
// only after the supervisor itself said it is idle.
#pragma once

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

inline constexpr std::string_view kSupervisorMigrateLabel = "pellmor.supervisor.migrate";
inline constexpr std::string_view kSupervisorMigrateUnitName = "pellmor-supervisor-migrate.service";

// Asks the supervisor ("status-all", 5 s) whether it supervises a home: true
// when its answer lists one; a failed request is an error.
extern base::Seam<base::Result<bool>(const pellmorsupervisor::Paths& paths)> supervisorMigrationIdleCheck;

base::Error cleanupSupervisorIfUnusedNow();
base::Error cleanupSupervisorAfterMigration();
base::Error cleanupSupervisorIfUnusedMode(const pellmorsupervisor::Paths& paths, bool includeMigrationJob);
base::Result<bool> supervisorCleanupArtifactsPresent(const pellmorsupervisor::Paths& paths);

}  // namespace pellmor::cmd
