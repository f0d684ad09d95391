// The steps of `pellmor uninstall` that act on a home's live parts: its
// managed sessions, its library and registered-agent sync roots, the
// computer's pairing, the background service and the daemon socket. Each
// step returns one action and never an error; the run decides from the
// status whether to go on. The session step also serves `auth logout`
// (InstallUninstallStepHooks fills pellmorbus::stopManagedSessionsForUninstall).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/pairing/uninstall_action.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmor::cmd {

using pellmorbus::uninstallAction;

inline constexpr std::string_view kUninstallPairingUnreadableMessage =
    "daemon credentials unreadable; could not revoke server-side. If this computer still appears under Settings -> "
    "Paired computers, revoke it there.";

// The terminal programs the home's sessions run under: the tmux and zelk
// programs its installed service definition pins (read while the definition
// is still there).
struct uninstallSessionPrograms {
  std::string tmux;  // "" for the controller's own default
  std::string zelk;
};
uninstallSessionPrograms uninstallSessionProgramsForHome(const Paths& paths);

// stop_managed_sessions
uninstallAction stopManagedSessionsForUninstall(const base::Context& ctx, bool skipDocker, const Paths& paths);
// stop_transient_runtimes: ends the terminal session of every transient
// runtime the home's store records, those the daemon tracks and those a
// `runtime stop` let go of, each by the exact name of its record and only
// once the session shows itself to be this home's; one action per session
// ended or left running, or one "skipped" action when none runs.
std::vector<uninstallAction> stopTransientRuntimesForUninstall(const base::Context& ctx,
                                                               const uninstallSessionPrograms& programs,
                                                               const Paths& paths);
// The dry run's actions of that step: "planned" for each session it would end.
std::vector<uninstallAction> planTransientRuntimesForUninstall(const base::Context& ctx, const Paths& paths);
// purge_sync_root
// The error of the home's library sync config when it is there and cannot
// be used (named with its mend); "" otherwise. Such a config names no root:
// uninstall removes nothing of one, and says so.
std::string uninstallDamagedSyncConfig(std::string_view home);
uninstallAction purgeSyncRootForUninstall(const base::Context& ctx, const Paths& paths);
// purge_agent_sync_roots
uninstallAction purgeAgentSyncRootsForUninstall(const base::Context& ctx,
                                                const std::vector<pellmorsync::PrincipalBinding>& bindings,
                                                bool stopRuntimes, const Paths& paths);
// retire_agent_runtime_artifacts
uninstallAction retireAgentRuntimeArtifactsPreservingRootsForUninstall(
    const base::Context& ctx, const std::vector<pellmorsync::PrincipalBinding>& bindings, const Paths& paths);
// unpair_daemon; the caller holds the enrollment lifecycle lock.
uninstallAction unpairDaemonForUninstallLocked(const base::Context& ctx, const Paths& paths);
// uninstall_daemon
uninstallAction uninstallDaemonForUninstall(bool skipDocker, const std::string& drainGeneration, bool allAccounts,
                                            const Paths& paths);
// reclaim_daemon_socket
uninstallAction reclaimSocketForUninstall(const Paths& paths);

// Asks the live daemon to keep its principal Docker runtimes running when it
// shuts down (the Docker controller's request by default).
extern base::Seam<base::Error(const Paths& paths)> uninstallRequestPrincipalRuntimePreserve;

// Points sign-out's session stop at stopManagedSessionsForUninstall.
void InstallUninstallStepHooks();

}  // namespace pellmor::cmd
