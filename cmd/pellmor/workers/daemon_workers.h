// The daemon process's own workers and the steps of `bus run` that belong to
// subsystems built later. Each is a replaceable function value; the inert
// defaults start nothing and change nothing, so `bus run` composes today
// and those subsystems plug in by swapping the default.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {
class Daemon;
}

namespace pellmor::cmd {

using DaemonWorkerStart = void(const base::Context& ctx, const std::string& ferlinsHome, const pellmorbus::Paths& paths);

// Started in this order once the daemon runs; each returns at once.
extern base::Seam<DaemonWorkerStart> StartSyncWorker;
// Ends the sync workers and waits for them; `bus run` calls it when the
// daemon stops, before the daemon closes its files.
extern base::Seam<void()> StopSyncWorker;
extern base::Seam<DaemonWorkerStart> StartFerlinsTeamResyncWorker;
extern base::Seam<DaemonWorkerStart> StartFerlinsTeamInstallWorker;
extern base::Seam<DaemonWorkerStart> StartAgentEnrollmentWorker;
extern base::Seam<DaemonWorkerStart> StartAgentRuntimeRequestWorker;
extern base::Seam<DaemonWorkerStart> StartOwnedAgentsReconciler;
// Starts nothing when PELLMOR_IO_SUPERVISED is "1".
extern base::Seam<DaemonWorkerStart> StartAutoUpdateWorker;

// The automatic update's reconciliation before and after the daemon starts
// (not run for a supervised daemon); an error after the start closes it.
extern base::Seam<void(const base::Context&, const std::string& ferlinsHome, const pellmorbus::Paths&)>
    ReconcileAutoUpdatePreStart;
extern base::Seam<base::Error(const base::Context&, const std::string& ferlinsHome, pellmorbus::Daemon&,
                              const pellmorbus::Paths&)>
    ReconcileAutoUpdatePostStart;

// Whether local sync version 2 is on for the account's origin.
extern base::Seam<bool(const std::string& origin)> LocalSyncV2EnabledForOrigin;
// Audits the account's Docker containers left from earlier runs.
extern base::Seam<base::Error(const pellmorbus::Paths&)> AuditStalePrincipalContainers;
// Commits the explicit stop of a principal's agent runtime after clean-up.
extern base::Seam<base::Error(const std::string& origin, const std::string& principalID, const pellmorbus::Paths&)>
    CommitAgentRuntimeExplicitStopAfterCleanup;

}  // namespace pellmor::cmd
