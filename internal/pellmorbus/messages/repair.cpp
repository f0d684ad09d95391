#include "internal/pellmorbus/messages/repair.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

Time repairNow(Daemon& d) { return Time(std::chrono::time_point_cast<Time::duration>(d.currentTime())); }

}  // namespace

RepairOutcome RepairBus(Daemon& d, const base::Context& ctx, const RepairServices& services, bool dry_run,
                        std::string_view message_id, std::string_view op_id) {
  std::scoped_lock sessionLock(d.sessionMu());
  std::scoped_lock busLock(d.busMu());
  const Time now = repairNow(d);
  if (dry_run) {
    auto actions =
        InspectRepair(ctx, d.store(), d.paths(), *services.liveness, *services.cloud, now, message_id, op_id);
    if (!actions) return {{}, actions.error()};
    return {std::move(*actions), {}};
  }
  return ReconcileBus(ctx, d.store(), d.paths(), *services.liveness, *services.cloud, now, message_id, op_id,
                      /*strict=*/true);
}

base::Result<size_t> ReconcileStartupRepair(Daemon& d, const base::Context& ctx, const RepairServices& services) {
  std::scoped_lock sessionLock(d.sessionMu());
  std::scoped_lock busLock(d.busMu());
  RepairOutcome out = ReconcileBus(ctx, d.store(), d.paths(), *services.liveness, *services.cloud, repairNow(d), "",
                                   "", /*strict=*/false);
  if (out.error) return std::unexpected(out.error);
  return out.actions.size();
}

OperationResult HandleMessagesRepair(Daemon& d, const base::Context& ctx, const SocketRequest& req,
                                     const RepairServices& services) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& params = req.Params && req.Params->is_object() ? *req.Params : empty;
  auto dry = params.find("dry_run");
  if (dry == params.end() || !dry->is_boolean()) {
    return OperationResult::Fail("VALIDATION_ERROR", "repair requires dry_run", false);
  }
  auto text = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const bool dryRun = dry->get<bool>();
  RepairOutcome out = RepairBus(d, ctx, services, dryRun, text("message_id"), text("op_id"));
  if (out.error) return OperationResult::Fail("UPSTREAM_ERROR", "repair failed", true);
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& a : out.actions) actions.push_back(a);
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["actions"] = std::move(actions);
  result["dry_run"] = dryRun;
  return OperationResult::Ok(result);
}

void InstallRepairHooks(DaemonHooks& hooks, RepairServices services) {
  auto shared = std::make_shared<RepairServices>(std::move(services));
  hooks.ReconcileStartup = [shared](Daemon& d, const base::Context& ctx) {
    return ReconcileStartupRepair(d, ctx, *shared);
  };
  hooks.Operations["messages.repair"] = [shared](Daemon& d, const base::Context& ctx, const SocketRequest& req) {
    return HandleMessagesRepair(d, ctx, req, *shared);
  };
}

}  // namespace pellmorbus
