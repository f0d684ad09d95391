/*
 * Binds the seams for the daemon's workers and start-up steps to their real functions, so that a
 * test can replace one without running what lies behind it. The worker starts share one signature;
 * the other seams wrap a call in a lambda that adapts its arguments or simply forwards them.
 */
#include "cmd/pellmor/workers/daemon_workers.h"

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/shell/local_sync_v2_gate.h"
#include "cmd/pellmor/workers/auto_update_reconcile.h"
#include "cmd/pellmor/workers/auto_update_worker.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "cmd/pellmor/workers/ferlins_team_workers.h"
#include "cmd/pellmor/workers/owned_agents_reconciler.h"
#include "cmd/pellmor/workers/runtime_request_worker.h"
#include "cmd/pellmor/workers/sync_worker.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"

namespace pellmor::cmd {

base::Seam<DaemonWorkerStart> StartSyncWorker(startSyncWorker);
// The one worker here with a stop seam of its own.
base::Seam<void()> StopSyncWorker(stopSyncWorker);
base::Seam<DaemonWorkerStart> StartFerlinsTeamResyncWorker(StartFerlinsTeamResyncWorkerTask);
base::Seam<DaemonWorkerStart> StartFerlinsTeamInstallWorker(StartFerlinsTeamInstallWorkerTask);
base::Seam<DaemonWorkerStart> StartAgentEnrollmentWorker(StartAgentEnrollmentWorkerTask);
base::Seam<DaemonWorkerStart> StartAgentRuntimeRequestWorker(StartAgentRuntimeRequestWorkerTask);
base::Seam<DaemonWorkerStart> StartOwnedAgentsReconciler(StartOwnedAgentsReconcilerTask);
// The started function checks for a supervisor itself and then starts nothing, so this seam can be
// called either way.
base::Seam<DaemonWorkerStart> StartAutoUpdateWorker(startAutoUpdateWorker);

base::Seam<void(const base::Context&, const std::string&, const pellmorbus::Paths&)> ReconcileAutoUpdatePreStart(
    [](const base::Context& ctx, const std::string& ferlinsHome, const pellmorbus::Paths& paths) {
      reconcileAutoUpdatePreStart(ctx, ferlinsHome, paths);
    });
// The seam takes the daemon by reference while the function behind it takes a pointer, so through
// here that pointer is never null.
base::Seam<base::Error(const base::Context&, const std::string&, pellmorbus::Daemon&, const pellmorbus::Paths&)>
    ReconcileAutoUpdatePostStart([](const base::Context& ctx, const std::string& ferlinsHome, pellmorbus::Daemon& daemon,
                                    const pellmorbus::Paths& paths) {
      return reconcileAutoUpdatePostStart(ctx, ferlinsHome, &daemon, paths);
    });

base::Seam<bool(const std::string&)> LocalSyncV2EnabledForOrigin([](const std::string& origin) {
  return localSyncV2EnabledForOrigin(origin);
});
// Makes a controller for each call under the background context, so cancelling the daemon's
// context does not reach the audit.
base::Seam<base::Error(const pellmorbus::Paths&)> AuditStalePrincipalContainers([](const pellmorbus::Paths& paths) {
  return newPrincipalDockerController(base::Background(), paths, false)->auditStaleContainers();
});
base::Seam<base::Error(const std::string&, const std::string&, const pellmorbus::Paths&)>
    CommitAgentRuntimeExplicitStopAfterCleanup(
        [](const std::string& origin, const std::string& principalID, const pellmorbus::Paths& paths) {
          return pellmorsync::CommitAgentRuntimeExplicitStopAfterCleanup(origin, principalID, paths);
        });

}  // namespace pellmor::cmd
