/*
 * Runs bus repair for a daemon, once at start-up and again whenever the messages.repair operation
 * asks for it. InstallRepairHooks places both behind daemon hooks that share one set of services.
 * Both go through runRepairPass, which holds the delivery locks around the pass, brackets a
 * changing run with Codex settlement marks and returns the pass's actions together with any error.
 * Start-up and an applied repair reach ReconcileBus, while a dry run reaches InspectRepair and
 * skips settlement.
 */
#include "internal/pellmorbus/messages/repair.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

Time repairNow(Daemon& d) { return Time(std::chrono::time_point_cast<Time::duration>(d.currentTime())); }

// Runs one pass under both delivery locks as the named stage. A changing
// pass begins the native Codex settlement marks first and settles the
// attempts after the locks are released; the marks end last.
RepairOutcome runRepairPass(Daemon& d, const base::Context& ctx, const RepairServices& services, bool changing,
                            std::string stage, const std::function<RepairOutcome(Time)>& pass) {
  std::unique_lock session = lockSessionForContext(d, ctx);
  std::unique_lock bus = lockBusForContext(d, ctx);
  std::vector<SettlementEnd> ends;
  if (changing) {
    // The marks begin while both locks are held and before the pass can change a message. If this
    // fails, the pass does not run and the unique_lock destructors release the locks.
    auto begun = BeginCodexListenRepairSettlements(ctx, *services.codex);
    if (!begun) return {{}, begun.error()};
    ends = std::move(*begun);
  }
  RepairOutcome out;
  // The stage callback can return only an error, so the pass leaves its whole outcome in out,
  // actions included.
  base::Error stageErr = runSocketStageForContext(d, ctx, std::move(stage), [&] {
    out = pass(repairNow(d));
    return out.error;
  });
  // Released by hand, because leaving it to the end of the scope would keep both locks held during
  // settlement.
  bus.unlock();
  session.unlock();
  base::Error settleErr;
  // Settlement is attempted after a failed pass too, and the marks taken above are ended whether
  // or not it succeeds.
  if (changing) settleErr = SettleTerminalCodexListenAttempts(ctx, d.store(), *services.codex);
  for (auto& end : ends) end();
  // A settlement error is reported only when the stage succeeded; out.actions then still lists
  // what the pass did.
  if (!stageErr) out.error = settleErr;
  return out;
}

}  // namespace

SocketRequest startupRepairRequest() {
  SocketRequest req;
  req.ID = "internal_repair_startup";
  req.Op = "repair.startup";
  req.Auth = SocketAuth{.Mode = "internal", .Profile = std::string()};
  req.Params = std::make_shared<const nlohmann::json>(nlohmann::json{{"message_id", ""}});
  return req;
}

RepairOutcome RepairBus(Daemon& d, const base::Context& ctx, const RepairServices& services, bool dry_run,
                        std::string_view message_id, std::string_view op_id) {
  if (dry_run) {
    return runRepairPass(d, ctx, services, false, "repair.inspect", [&](Time now) -> RepairOutcome {
      auto actions =
          InspectRepair(ctx, d.store(), d.paths(), *services.liveness, *services.cloud, now, message_id, op_id);
      if (!actions) return {{}, actions.error()};
      return {std::move(*actions), {}};
    });
  }
  return runRepairPass(d, ctx, services, true, "repair.reconcile", [&](Time now) {
    return ReconcileBus(ctx, d.store(), d.paths(), *services.liveness, *services.cloud, now, message_id, op_id,
                        /*strict=*/true);
  });
}

base::Result<size_t> ReconcileStartupRepair(Daemon& d, const base::Context& ctx, const RepairServices& services) {
  const base::Context reqCtx = contextWithDiagnosticSocketRequest(ctx, startupRepairRequest());
  RepairOutcome out = runRepairPass(d, reqCtx, services, true, "repair.startup_reconcile", [&](Time now) {
    return ReconcileBus(reqCtx, d.store(), d.paths(), *services.liveness, *services.cloud, now, "", "",
                        /*strict=*/false);
  });
  // On an error the caller gets no count, even if the outcome carries actions.
  if (out.error) return std::unexpected(out.error);
  return out.actions.size();
}

OperationResult HandleMessagesRepair(Daemon& d, const base::Context& ctx, const SocketRequest& req,
                                     const RepairServices& services) {
  static const nlohmann::json empty = nlohmann::json::object();
  // Both operands are const lvalues, so this binds without copying; params stays valid as long as
  // req does.
  const nlohmann::json& params = req.Params && req.Params->is_object() ? *req.Params : empty;
  // The flag has no default: a missing value, 0 or "false" is refused, so a caller must spell out
  // a changing repair with the boolean false.
  auto dry = params.find("dry_run");
  if (dry == params.end() || !dry->is_boolean()) {
    return OperationResult::Fail("VALIDATION_ERROR", "repair requires dry_run", false);
  }
  // A missing or non-string id becomes the empty string, the value start-up reconciliation passes
  // for both ids.
  auto text = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const bool dryRun = dry->get<bool>();
  // A caller that goes away does not stop a repair half-way.
  const base::Context repairCtx = contextWithDiagnosticSocketRequest(base::Background(), req);
  (void)ctx;
  RepairOutcome out = RepairBus(d, repairCtx, services, dryRun, text("message_id"), text("op_id"));
  if (out.error) return OperationResult::Fail("UPSTREAM_ERROR", "repair failed", true);
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& a : out.actions) actions.push_back(a);
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["actions"] = std::move(actions);
  result["dry_run"] = dryRun;
  return OperationResult::Ok(result);
}

// Null members are replaced here because the passes dereference all three services without
// checking.
void InstallRepairHooks(DaemonHooks& hooks, RepairServices services) {
  if (!services.liveness) services.liveness = std::make_shared<InertSessionLiveness>();
  if (!services.cloud) services.cloud = std::make_shared<NoCloudClaimRepair>();
  if (!services.codex) services.codex = std::make_shared<InertCodexRepairAccess>();
  // Both hooks hold this pointer, so the services live as long as either hook does.
  auto shared = std::make_shared<RepairServices>(std::move(services));
  hooks.ReconcileStartup = [shared](Daemon& d, const base::Context& ctx) {
    return ReconcileStartupRepair(d, ctx, *shared);
  };
  hooks.Operations["messages.repair"] = [shared](Daemon& d, const base::Context& ctx, const SocketRequest& req) {
    return HandleMessagesRepair(d, ctx, req, *shared);
  };
}

}  // namespace pellmorbus
