// `pellmor supervisor`: serve (the per-user supervisor process), bridge,
// status, migrate and restore-legacy.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

// The migration body, the migration job's installation and the restore of a
// home's own service (migrate.h, handoff.h), replaceable for tests.
extern base::Seam<base::Error(const std::string& version)> runSupervisorMigration;
extern base::Seam<base::Error(const pellmorsupervisor::Paths& paths, const std::string& program,
                              const std::string& version)>
    installSupervisorMigrationJob;
extern base::Seam<base::Error(const std::string& home)> restoreLegacyHomeServiceWithRetry;
// The supervisor's service (installation and readiness wait); the defaults
// are installSupervisorServiceContext and waitForSupervisorReadyContext
// (service.h).
extern base::Seam<base::Result<nlohmann::json>(const base::Context& ctx, const pellmorsupervisor::Paths& paths,
                                               bool dryRun)>
    ensureSupervisorServiceContext;
extern base::Seam<base::Error(const base::Context& ctx, const pellmorsupervisor::Paths& paths)>
    waitForSupervisorContext;

// The supervisor paths of a --root text: the default root when it is blank.
base::Result<pellmorsupervisor::Paths> supervisorPaths(const std::string& root);

base::Error runSupervisorBridge(const std::string& source, const std::string& expectedVersion);

// Rolls a replaced helper back when its probation lapses (15 minutes after
// the .previous copy's mtime, re-armed when it moves), then cancels serve.
void watchSupervisorHelperProbation(const base::Context& ctx, const pellmorsupervisor::Paths& paths,
                                    const base::CancelFunc& cancelServe);

}  // namespace pellmor::cmd
