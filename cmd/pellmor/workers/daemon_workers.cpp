#include "cmd/pellmor/workers/daemon_workers.h"

#include "cmd/pellmor/shell/local_sync_v2_gate.h"
#include "cmd/pellmor/workers/runtime_request_worker.h"
#include "cmd/pellmor/workers/sync_worker.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"

namespace pellmor::cmd {

namespace {
void noWorker(const base::Context&, const std::string&, const pellmorbus::Paths&) {}
}  // namespace

base::Seam<DaemonWorkerStart> StartSyncWorker(startSyncWorker);
base::Seam<void()> StopSyncWorker(stopSyncWorker);
base::Seam<DaemonWorkerStart> StartFerlinsTeamResyncWorker(noWorker);
base::Seam<DaemonWorkerStart> StartFerlinsTeamInstallWorker(noWorker);
base::Seam<DaemonWorkerStart> StartAgentEnrollmentWorker(noWorker);
base::Seam<DaemonWorkerStart> StartAgentRuntimeRequestWorker(StartAgentRuntimeRequestWorkerTask);
base::Seam<DaemonWorkerStart> StartOwnedAgentsReconciler(noWorker);
base::Seam<DaemonWorkerStart> StartAutoUpdateWorker(noWorker);

base::Seam<void(const base::Context&, const std::string&, const pellmorbus::Paths&)> ReconcileAutoUpdatePreStart(
    [](const base::Context&, const std::string&, const pellmorbus::Paths&) {});
base::Seam<base::Error(const base::Context&, const std::string&, pellmorbus::Daemon&, const pellmorbus::Paths&)>
    ReconcileAutoUpdatePostStart(
        [](const base::Context&, const std::string&, pellmorbus::Daemon&, const pellmorbus::Paths&) { return base::Error(); });

base::Seam<bool(const std::string&)> LocalSyncV2EnabledForOrigin([](const std::string& origin) {
  return localSyncV2EnabledForOrigin(origin);
});
base::Seam<base::Error(const pellmorbus::Paths&)> AuditStalePrincipalContainers(
    [](const pellmorbus::Paths&) { return base::Error(); });
base::Seam<base::Error(const std::string&, const std::string&, const pellmorbus::Paths&)>
    CommitAgentRuntimeExplicitStopAfterCleanup(
        [](const std::string& origin, const std::string& principalID, const pellmorbus::Paths& paths) {
          return pellmorsync::CommitAgentRuntimeExplicitStopAfterCleanup(origin, principalID, paths);
        });

}  // namespace pellmor::cmd
