#include "internal/pellmorbus/session/repair.h"

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

template <class J>
void encodeAction(J& out, const RepairAction& a) {
  out = J::object();
  out["action"] = a.action;
  if (!a.from_state.empty()) out["from_state"] = a.from_state;
  if (!a.message_id.empty()) out["message_id"] = a.message_id;
  if (!a.op_id.empty()) out["op_id"] = a.op_id;
  out["reason"] = a.reason;
  if (!a.to_state.empty()) out["to_state"] = a.to_state;
}

constexpr std::string_view kReasonCloudReleaseAtStartup = "cloud claim needs release during startup reconciliation";
constexpr std::string_view kReasonPrivateMetadataUnavailable = "private_metadata_unavailable";

bool considered(const MessageEnvelope& m, std::string_view message_id, std::string_view op_id,
                const std::set<std::string>& held_back) {
  if (!op_id.empty()) return false;
  if (!message_id.empty() && m.id != message_id) return false;
  return !held_back.contains(m.id);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RepairAction& action) { encodeAction(out, action); }
void to_json(nlohmann::json& out, const RepairAction& action) { encodeAction(out, action); }

std::set<std::string> HeldBackMessagesOfReport(const std::vector<RepairAction>& actions) {
  std::set<std::string> held;
  for (const auto& a : actions) {
    if (a.action == kRepairReplayOp && !a.message_id.empty() && a.reason != kRepairReasonDeclinedDuplicate) {
      held.insert(a.message_id);
    }
  }
  return held;
}

base::Result<std::vector<RepairAction>> InspectClaimedMessages(const base::Context& ctx, Store& store, Time now,
                                                               std::string_view message_id, std::string_view op_id,
                                                               const std::set<std::string>& held_back,
                                                               const ClaimReasonFunc& reason, const Paths& paths,
                                                               CloudClaimRepair& cloud) {
  (void)now;
  BASE_ASSIGN_OR_RETURN(auto claimed, store.ListClaimedMessages(ctx));
  std::vector<RepairAction> out;
  for (const auto& m : claimed) {
    if (!considered(m, message_id, op_id, held_back)) continue;
    auto why = reason(m);
    if (!why) continue;
    RepairAction a{std::string(kRepairRequeueMessage), m.id, "", m.delivery.state, "", *why};
    if (m.source != kSourceCloud || IsSessionLossReason(*why)) {
      a.to_state = std::string(kStateUnclaimed);
    } else if (!cloud.PrivateMetadataReadable(m.profile, m.id, paths)) {
      a.action = std::string(kRepairReleaseMessage);
      a.to_state = std::string(kStateReleased);
      a.reason = std::string(kReasonPrivateMetadataUnavailable);
    } else {
      a.action = std::string(kRepairReplayOp);
      a.reason = std::string(kReasonCloudReleaseAtStartup);
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<std::vector<RepairAction>> BusRepairDryRunWithFilter(const base::Context& ctx, Store& store,
                                                                  std::string_view message_id,
                                                                  std::string_view op_id, const Paths& paths,
                                                                  CloudClaimRepair& cloud) {
  BASE_ASSIGN_OR_RETURN(auto version, store.SchemaVersion(ctx));
  (void)version;
  BASE_ASSIGN_OR_RETURN(auto actions, cloud.InspectPendingOperations(ctx, store, message_id, op_id, paths));
  const auto held = HeldBackMessagesOfReport(actions);
  const Time now = StoreNow();
  ClaimReasonFunc judge = [&](const MessageEnvelope& m) { return ClaimAbandonmentReason(paths, now, m); };
  BASE_ASSIGN_OR_RETURN(auto pass2, InspectClaimedMessages(ctx, store, now, message_id, op_id, held, judge, paths, cloud));
  actions.insert(actions.end(), pass2.begin(), pass2.end());
  return actions;
}

base::Result<std::vector<RepairAction>> BusRepairDryRunWithFilter(const base::Context& ctx, Store& store,
                                                                  std::string_view message_id,
                                                                  std::string_view op_id, const Paths& paths) {
  NoCloudClaimRepair none;
  return BusRepairDryRunWithFilter(ctx, store, message_id, op_id, paths, none);
}

base::Result<std::vector<RepairAction>> InspectRepair(const base::Context& ctx, Store& store, const Paths& paths,
                                                      SessionLiveness& liveness, CloudClaimRepair& cloud, Time now,
                                                      std::string_view message_id, std::string_view op_id) {
  BASE_ASSIGN_OR_RETURN(auto version, store.SchemaVersion(ctx));
  (void)version;
  BASE_ASSIGN_OR_RETURN(auto actions, cloud.InspectPendingOperations(ctx, store, message_id, op_id, paths));
  const auto held = HeldBackMessagesOfReport(actions);
  ClaimReasonFunc judge = [&](const MessageEnvelope& m) -> std::optional<std::string> {
    auto r = DaemonClaimAbandonmentReason(paths, liveness, now, /*strict=*/false, /*recovery=*/false, m);
    if (!r) return std::nullopt;
    return *r;
  };
  BASE_ASSIGN_OR_RETURN(auto pass2, InspectClaimedMessages(ctx, store, now, message_id, op_id, held, judge, paths, cloud));
  actions.insert(actions.end(), pass2.begin(), pass2.end());
  return actions;
}

RepairOutcome ReconcileClaimedMessages(const base::Context& ctx, Store& store, const Paths& paths,
                                       SessionLiveness& liveness, CloudClaimRepair& cloud, Time now,
                                       std::string_view message_id, std::string_view op_id,
                                       const std::set<std::string>& held_back, bool strict) {
  RepairOutcome out;
  auto claimed = store.ListClaimedMessages(ctx);
  if (!claimed) {
    out.error = claimed.error();
    return out;
  }
  for (const auto& m : *claimed) {
    if (!considered(m, message_id, op_id, held_back)) continue;
    auto why = DaemonClaimAbandonmentReason(paths, liveness, now, strict, /*recovery=*/true, m);
    if (!why) {
      out.error = why.error();
      return out;
    }
    if (!*why) continue;
    const std::string& reason = **why;
    const bool cloudMessage = m.source == kSourceCloud;
    if (IsSessionLossReason(reason)) {
      if (auto err = MarkDeliverySessionRecordStale(paths, liveness, reason, m)) {
        out.error = err;
        return out;
      }
    }
    if (cloudMessage && IsSessionLossReason(reason)) {
      auto after = store.RequeueCloudMessageLocally(ctx, m.profile, m.id, m.delivery.claim_holder.value_or(""),
                                                    reason, now);
      if (!after) {
        out.error = after.error();
        return out;
      }
      out.actions.push_back({std::string(kRepairRequeueMessage), m.id, "", m.delivery.state, after->delivery.state,
                             reason});
      continue;
    }
    if (cloudMessage) {
      auto action = cloud.ReleaseAbandonedCloudClaim(ctx, store, reason, now, m);
      if (!action) {
        out.error = action.error();
        return out;
      }
      out.actions.push_back(*action);
      continue;
    }
    auto after = store.RequeueClaimedMessage(ctx, m.profile, m.id, reason, now);
    if (!after) {
      out.error = after.error();
      return out;
    }
    out.actions.push_back(
        {std::string(kRepairRequeueMessage), m.id, "", m.delivery.state, after->delivery.state, reason});
  }
  return out;
}

RepairOutcome ReconcileBus(const base::Context& ctx, Store& store, const Paths& paths, SessionLiveness& liveness,
                           CloudClaimRepair& cloud, Time now, std::string_view message_id, std::string_view op_id,
                           bool strict) {
  std::set<std::string> held;
  RepairOutcome out = cloud.ReplayPendingOperations(ctx, store, now, message_id, op_id, held);
  if (out.error) return out;
  RepairOutcome pass2 = ReconcileClaimedMessages(ctx, store, paths, liveness, cloud, now, message_id, op_id, held, strict);
  out.actions.insert(out.actions.end(), pass2.actions.begin(), pass2.actions.end());
  out.error = pass2.error;
  return out;
}

}  // namespace pellmorbus
