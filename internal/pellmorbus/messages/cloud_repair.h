// Replay and abandonment of pending cloud claim operations. A renew, ack or
// release of a cloud claim is journalled before the service is called and
// archived once the local row is updated; an operation left pending (the
// daemon stopped in between, or the service's answer was uncertain) is
// decided here: already done, sent again with its own operation id as the
// idempotency key, abandoned after a definitive refusal, or left to wait.
// An abandoned cloud claim is given up by journalling a release and
// replaying it at once.
//
// Every changing call runs with the daemon's session lock and then its bus
// lock held, the service calls included.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/messages/codex_repair.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/session/repair.h"
#include "internal/pellmorbus/session/repair_reasons.h"

namespace pellmorbus {

inline constexpr std::string_view kReasonPrivateMetadataUnavailable = "private_metadata_unavailable";

// What the replay works with. journal and metadata are required; a null
// client means "notification client is not configured".
struct CloudClaimRepairRefs {
  Paths paths;
  std::shared_ptr<ClaimOperationJournal> journal;
  std::shared_ptr<PrivateCloudMetadataStore> metadata;
  std::shared_ptr<NotificationClient> client;
  // The loaded agent profile of a handle, or none.
  std::function<std::optional<AgentProfile>(std::string_view handle)> profile;
  std::shared_ptr<SessionLiveness> liveness = std::make_shared<InertSessionLiveness>();
  std::shared_ptr<CodexRepairAccess> codex = std::make_shared<InertCodexRepairAccess>();
  // A failed spool update after a replay (never fatal); may be empty.
  std::function<void(const MessageEnvelope&, const base::Error&)> spool_failed;
  // Runs a step as a named stage of the request the context carries (the
  // daemon's runSocketStageForContext); empty: the step runs bare.
  std::function<base::Error(const base::Context&, const std::string& stage, const std::function<base::Error()>&)>
      run_stage;
};

class JournalCloudClaimRepair final : public CloudClaimRepair {
 public:
  explicit JournalCloudClaimRepair(CloudClaimRepairRefs refs);

  base::Result<std::vector<RepairAction>> InspectPendingOperations(const base::Context& ctx, Store& store,
                                                                   std::string_view message_id,
                                                                   std::string_view op_id,
                                                                   const Paths& paths) override;
  RepairOutcome ReplayPendingOperations(const base::Context& ctx, Store& store, Time now,
                                        std::string_view message_id, std::string_view op_id,
                                        std::set<std::string>& held_back) override;
  bool PrivateMetadataReadable(std::string_view profile, std::string_view message_id, const Paths& paths) override;
  base::Result<RepairAction> ReleaseAbandonedCloudClaim(const base::Context& ctx, Store& store,
                                                        std::string_view reason, Time now,
                                                        const MessageEnvelope& message) override;

  // One pending operation as the repair passes replay it: with the
  // terminal-settlement mark of an ack or release, and the spool brought in
  // step afterwards.
  base::Result<RepairAction> ReplayWithCodexSettlement(const base::Context& ctx, Store& store, Time now,
                                                       const CloudNotificationClaimOperation& op);
  // The replay of one pending operation.
  base::Result<RepairAction> ReplayPendingOperation(const base::Context& ctx, Store& store, Time now,
                                                    const CloudNotificationClaimOperation& op);
  // The report of one pending operation (pass 1 of a dry run).
  base::Result<RepairAction> InspectPendingOperation(const base::Context& ctx, Store& store,
                                                     const CloudNotificationClaimOperation& op);
  // Takes an operation the service refused for good out of the pending
  // journal; a quarantined acknowledgement first loses the message's
  // private metadata. On failure the operation stays pending.
  base::Error AbandonDefinitiveOperation(const base::Error& err, Time now, const CloudNotificationClaimOperation& op);

 private:
  base::Result<RepairAction> applyClaimOperation(const base::Context& ctx, Store& store, Time now,
                                                 const CloudNotificationClaimOperation& op,
                                                 const AgentProfile& profile,
                                                 const std::optional<PrivateCloudMessageMetadata>& metadata,
                                                 const MessageEnvelope& message);
  base::Result<RepairAction> applyDeclinedDuplicateRelease(const base::Context& ctx, Time now,
                                                           const CloudNotificationClaimOperation& op,
                                                           const AgentProfile& profile);
  RepairAction actionForMutationError(const base::Error& err, Time now, const CloudNotificationClaimOperation& op);
  base::Result<bool> hasFresherPendingAck(const CloudNotificationClaimOperation& op);
  std::optional<AgentProfile> credentialProfile(const CloudNotificationClaimOperation& op);
  // The credential profile for asking the service about op, or none with
  // pending's reason saying why the service cannot be asked now.
  std::optional<AgentProfile> remoteProfile(const CloudNotificationClaimOperation& op, RepairAction& pending);

  CloudClaimRepairRefs refs_;
};

// Whether the local message already shows the operation's effect.
bool replayedCloudOperationMatchesLocalState(const MessageEnvelope& message,
                                             const CloudNotificationClaimOperation& op);
// Whether a was created after b: by created_at when both are set and
// differ, else by operation id.
bool cloudNotificationClaimOperationCreatedAfter(const CloudNotificationClaimOperation& a,
                                                 const CloudNotificationClaimOperation& b);
// Whether two records are the same operation (every identity field; the
// bookkeeping fields may differ).
bool sameCloudNotificationClaimOperationIdentity(const CloudNotificationClaimOperation& a,
                                                 const CloudNotificationClaimOperation& b);

// A definitive refusal of an operation: a quarantined acknowledgement first
// loses the message's private metadata, then the entry is deleted. On
// failure the error is recorded and the operation stays pending.
base::Error abandonDefinitiveCloudNotificationClaimOperation(ClaimOperationJournal& journal,
                                                             PrivateCloudMetadataStore& metadata,
                                                             const base::Error& err, Time now,
                                                             const CloudNotificationClaimOperation& op);

}  // namespace pellmorbus
