// The daemon's side of bus repair: start-up reconciliation and the owner's
// socket operation messages.repair, both under the session lock and then the
// bus lock for the whole pass.
#pragma once

#include <memory>

#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/messages/codex_repair.h"
#include "internal/pellmorbus/session/repair.h"
#include "internal/pellmorbus/session/repair_reasons.h"

namespace pellmorbus {

// What the repair of one daemon consults: session liveness (inert until the
// session manager is configured), the cloud claim journal (none until cloud
// intake is configured; JournalCloudClaimRepair in cloud_repair.h) and native
// Codex delivery (no bindings until native Codex listen is configured).
struct RepairServices {
  std::shared_ptr<SessionLiveness> liveness = std::make_shared<InertSessionLiveness>();
  std::shared_ptr<CloudClaimRepair> cloud = std::make_shared<NoCloudClaimRepair>();
  std::shared_ptr<CodexRepairAccess> codex = std::make_shared<InertCodexRepairAccess>();
};

// The daemon-internal request that start-up reconciliation runs under, so
// its lock waits and stages are logged.
SocketRequest startupRepairRequest();

// Both passes, changing state, not strict; the number of actions. Every
// entry point takes the session lock, then the bus lock, for the whole pass;
// a changing one marks native Codex attempts as under settlement before the
// passes and settles them after the locks are released.
base::Result<size_t> ReconcileStartupRepair(Daemon& d, const base::Context& ctx, const RepairServices& services);

// dry run: both passes as a report; otherwise changing state, strict.
RepairOutcome RepairBus(Daemon& d, const base::Context& ctx, const RepairServices& services, bool dry_run,
                        std::string_view message_id, std::string_view op_id);

// The messages.repair handler: {"actions": [...], "dry_run": flag}; a failed
// repair answers UPSTREAM_ERROR "repair failed" (retryable).
OperationResult HandleMessagesRepair(Daemon& d, const base::Context& ctx, const SocketRequest& req,
                                     const RepairServices& services);

// Sets hooks.ReconcileStartup and the "messages.repair" operation.
void InstallRepairHooks(DaemonHooks& hooks, RepairServices services = {});

}  // namespace pellmorbus
