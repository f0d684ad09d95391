#include "cmd/pellmor/workers/daemon_workers.h"

#include "cmd/pellmor/commands/local_sync_v2_gate.h"
#include "cmd/pellmor/workers/runtime_request_worker.h"

namespace pellmor::cmd {

namespace {
void noWorker(const base::Context&, const std::string&, const pellmorbus::Paths&) {}
}  // namespace

base::Seam<DaemonWorkerStart> StartSyncWorker(noWorker);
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
// Without the sync engine no principal runtime can have been started, so a
// Docker record that needs this is a state this build cannot settle.
base::Seam<base::Error(const std::string&, const std::string&, const pellmorbus::Paths&)>
    CommitAgentRuntimeExplicitStopAfterCleanup([](const std::string&, const std::string&, const pellmorbus::Paths&) {
      return base::Errorf("principal agent runtime bookkeeping is not available in this build");
    });

}  // namespace pellmor::cmd
