// The agent-team transactions of the bus library reach the sync engine's
// binding update and the local sync version 2 gate through values this
// program fills in when it starts.
#include "cmd/pellmor/commands/ferlins.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/pellmorbus/teams/profile_files.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"

namespace pellmor::cmd {

void InstallFerlinsTeamHooks() {
  pellmorbus::FerlinsUpsertAgentBinding.Swap(
      [](const base::Context& ctx, const Paths& paths, const pellmorbus::AgentProfile& profile) {
        return base::ErrorOf(pellmorsync::UpsertAgentBindingWithLifecycle(ctx, nullptr, paths, profile));
      });
  pellmorbus::FerlinsLocalSyncV2Enabled.Swap(
      [](const Paths& paths) { return LocalSyncV2EnabledForOrigin(paths.Principal.Origin); });
}

}  // namespace pellmor::cmd
