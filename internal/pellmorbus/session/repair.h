// Bus repair and start-up reconciliation over the store: the pending cloud
// claim operations of the journal first (through CloudClaimRepair), then the
// claimed messages whose holder is gone. The daemon takes the session lock
// and the bus lock around the changing forms and logs their stages; the dry
// run BusRepairDryRunWithFilter needs no daemon and changes nothing.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/records.h"
#include "internal/pellmorbus/session/repair_reasons.h"

namespace pellmorbus {

class Store;

inline constexpr std::string_view kRepairReplayOp = "replay_op";
inline constexpr std::string_view kRepairCompleteOp = "complete_op";
inline constexpr std::string_view kRepairRequeueMessage = "requeue_message";
inline constexpr std::string_view kRepairReleaseMessage = "release_message";

// The pass 1 reason of a declined duplicate release; such operations do not
// hold their message back from pass 2.
inline constexpr std::string_view kRepairReasonDeclinedDuplicate =
    "declined duplicate notification lease requires release";

// One step of a repair. message_id, op_id, from_state and to_state are left
// out of JSON when empty.
struct RepairAction {
  std::string action;
  std::string message_id;
  std::string op_id;
  std::string from_state;
  std::string to_state;
  std::string reason;
  bool operator==(const RepairAction&) const = default;
};
void to_json(nlohmann::ordered_json& out, const RepairAction& action);
void to_json(nlohmann::json& out, const RepairAction& action);

// The actions taken (or that would be taken) in order, and the error that
// ended the pass early (the actions so far are kept).
struct RepairOutcome {
  std::vector<RepairAction> actions;
  base::Error error;
};

// Pass 1: what the cloud intake's journal and notification client answer.
// The default (NoCloudClaimRepair) has no journal and no client.
class CloudClaimRepair {
 public:
  virtual ~CloudClaimRepair() = default;
  // The report of the pending operations matching the filters, journal order.
  virtual base::Result<std::vector<RepairAction>> InspectPendingOperations(const base::Context& ctx, Store& store,
                                                                           std::string_view message_id,
                                                                           std::string_view op_id,
                                                                           const Paths& paths) = 0;
  // Replays the pending operations matching the filters; held_back receives
  // the message ids whose operation stays pending (declined duplicate
  // releases left out).
  virtual RepairOutcome ReplayPendingOperations(const base::Context& ctx, Store& store, Time now,
                                                std::string_view message_id, std::string_view op_id,
                                                std::set<std::string>& held_back) = 0;
  // Whether the message's private cloud metadata reads.
  virtual bool PrivateMetadataReadable(std::string_view profile, std::string_view message_id,
                                       const Paths& paths) = 0;
  // Gives up an abandoned cloud claim: a journalled release replayed at once
  // (or a local quarantine when the metadata is unreadable).
  virtual base::Result<RepairAction> ReleaseAbandonedCloudClaim(const base::Context& ctx, Store& store,
                                                                std::string_view reason, Time now,
                                                                const MessageEnvelope& message) = 0;
};

// No journal, no client: nothing pending; an abandoned cloud claim cannot be
// released and is left alone ("notification client is not configured").
class NoCloudClaimRepair final : public CloudClaimRepair {
 public:
  base::Result<std::vector<RepairAction>> InspectPendingOperations(const base::Context&, Store&, std::string_view,
                                                                   std::string_view, const Paths&) override {
    return std::vector<RepairAction>{};
  }
  RepairOutcome ReplayPendingOperations(const base::Context&, Store&, Time, std::string_view, std::string_view,
                                        std::set<std::string>&) override {
    return {};
  }
  bool PrivateMetadataReadable(std::string_view, std::string_view, const Paths&) override { return true; }
  base::Result<RepairAction> ReleaseAbandonedCloudClaim(const base::Context&, Store&, std::string_view, Time,
                                                        const MessageEnvelope& message) override {
    return RepairAction{std::string(kRepairReplayOp), message.id, "", message.delivery.state, "",
                        "notification client is not configured"};
  }
};

// The reason function of a report: the abandonment reason of a claim, or none.
using ClaimReasonFunc = std::function<std::optional<std::string>(const MessageEnvelope&)>;

// The held-back set of a pass 1 report.
std::set<std::string> HeldBackMessagesOfReport(const std::vector<RepairAction>& actions);

// Pass 2 as a report.
base::Result<std::vector<RepairAction>> InspectClaimedMessages(const base::Context& ctx, Store& store, Time now,
                                                               std::string_view message_id, std::string_view op_id,
                                                               const std::set<std::string>& held_back,
                                                               const ClaimReasonFunc& reason, const Paths& paths,
                                                               CloudClaimRepair& cloud);

// The offline dry run of a command: both passes as a report, from the store,
// the journal and the session files; no terminal is inspected.
base::Result<std::vector<RepairAction>> BusRepairDryRunWithFilter(const base::Context& ctx, Store& store,
                                                                  std::string_view message_id,
                                                                  std::string_view op_id, const Paths& paths,
                                                                  CloudClaimRepair& cloud);
base::Result<std::vector<RepairAction>> BusRepairDryRunWithFilter(const base::Context& ctx, Store& store,
                                                                  std::string_view message_id,
                                                                  std::string_view op_id, const Paths& paths);

// The daemon's dry run (locks held by the caller): the daemon's judge with
// strict and recovery off; its errors count as no reason.
base::Result<std::vector<RepairAction>> InspectRepair(const base::Context& ctx, Store& store, const Paths& paths,
                                                      SessionLiveness& liveness, CloudClaimRepair& cloud, Time now,
                                                      std::string_view message_id, std::string_view op_id);

// Pass 2, changing state (locks held by the caller).
RepairOutcome ReconcileClaimedMessages(const base::Context& ctx, Store& store, const Paths& paths,
                                       SessionLiveness& liveness, CloudClaimRepair& cloud, Time now,
                                       std::string_view message_id, std::string_view op_id,
                                       const std::set<std::string>& held_back, bool strict);

// Both passes, changing state (locks held by the caller): strict for a
// repair, not strict for start-up reconciliation.
RepairOutcome ReconcileBus(const base::Context& ctx, Store& store, const Paths& paths, SessionLiveness& liveness,
                           CloudClaimRepair& cloud, Time now, std::string_view message_id, std::string_view op_id,
                           bool strict);

}  // namespace pellmorbus
