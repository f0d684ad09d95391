// The journalled settlement of a cloud message's remote claim: an ack or a
// release is written to the claim-operation journal before the service is
// called, the service is called with the bus lock released, and the local
// state and the journal entry are completed under the bus lock again.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/seams.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class Store;
class structuredLogger;

// Called before the local store change of a settlement with its stage name
// ("cloud.local_completion.ack_message",
// "cloud.local_completion.release_message"); a returned error fails that
// change as if the store had refused it. The default returns none. Tests use
// it to fail the change after the service has settled the claim.
extern base::Seam<base::Error(std::string_view stage)> CloudSettlementStoreChange;

struct CloudSettlementRefs {
  Store* store = nullptr;
  ClaimOperationJournal* journal = nullptr;
  PrivateCloudMetadataStore* metadata = nullptr;
  NotificationClient* client = nullptr;  // null: not configured
  // The loaded agent profile whose credential settles a message of the
  // authority (none: not loaded).
  std::function<std::optional<AgentProfile>(const messageAuthority&, const MessageEnvelope&)> credential_profile;
  std::function<Time()> now;  // empty: the wall clock
  // The daemon log for the cloud-mutation events (null: nothing is logged).
  const structuredLogger* logger = nullptr;
  // When set, runs a journal, service or store step as a named stage of the
  // request (as MessageDaemonRefs::run_stage); else plainly.
  std::function<base::Error(const SocketRequest& req, const std::string& stage, const std::function<base::Error()>& fn)>
      run_stage;
  // When set, opens a stage that spans several steps; the answered function
  // ends it (an empty error kind: done).
  std::function<std::function<void(std::string_view error_kind)>(const SocketRequest& req, const std::string& stage)>
      start_stage;
};

// Entered with the bus lock held (bus owns it) and the session lock
// released; returns with the bus lock released. op is "ack" or "release".
// The request's params "op_id", "reason" (release) and "activity_outcome"
// ("no_response": an activity-completion ack) are read. pending: the caller
// found a pending entry of this operation (pendingCloudMessageMutationLocked),
// which lets the settlement go on after the lease ran out.
// Whether the message (and its metadata) already show the effect of the
// journal entry for holder: an ack acked by the entry's holder (or holder),
// a release released or unclaimed again with no claim left, a renewal
// claimed with a lease. Otherwise CONFLICT "notification operation id
// conflict".
std::optional<SocketError> replayCompletedCloudMessageMutation(std::string_view holder, const MessageEnvelope& message,
                                                               const PrivateCloudMessageMetadata& metadata,
                                                               const CloudNotificationClaimOperation& entry);
// A repeated ack or release whose op id names a done entry of this
// operation, message and claim: the stored message when it still shows the
// entry's effect (nothing when there is no done entry; a done entry of other
// fields is CONFLICT "notification operation id conflict"). Bus lock held.
SocketResult<std::optional<MessageEnvelope>> replayDoneCloudMessageMutationLocked(const CloudSettlementRefs& refs,
                                                                                   const SocketRequest& req,
                                                                                   std::string_view holder,
                                                                                   const MessageEnvelope& message,
                                                                                   std::string_view op);
// A pending ack or release whose local change the store already shows (the
// journal completion was cut short): the entry is completed without calling
// the service and the message answered; nothing when the change is not
// there. Bus lock held.
SocketResult<std::optional<MessageEnvelope>> recoverLocallyCompletedCloudMutationLocked(
    const CloudSettlementRefs& refs, const SocketRequest& req, std::string_view holder, const MessageEnvelope& message,
    const CloudNotificationClaimOperation& entry);

SocketResult<MessageEnvelope> finishCloudMessageLocked(const CloudSettlementRefs& refs, const SocketRequest& req,
                                                       const messageAuthority& authority,
                                                       const MessageEnvelope& message, std::string_view op,
                                                       bool pending, std::unique_lock<std::mutex>& bus);

// A claim mutation by holder needs a cloud message claimed by holder whose
// lease has not run out (allow_expired_lease: a pending entry of the same
// operation exists, so an expired lease is accepted). Else ErrMessageConflict,
// which classifyMessageStoreError answers as CONFLICT "message state conflict".
base::Error validateCloudMessageMutation(std::string_view holder, Time now, bool allow_expired_lease,
                                         const MessageEnvelope& message);

// What a claim mutation signs and journals before its remote call.
struct PreparedCloudMessageMutation {
  AgentProfile agent;  // whose credential signs the call
  PrivateCloudMessageMetadata metadata;
  CloudNotificationClaimOperation entry;
  bool done = false;  // the same operation is already done; entry is the done entry
};

// Checks that the service can be called (a client and the loaded credential
// profile credential), reads the message's metadata, refuses a conflicting
// terminal operation, and journals op (or reuses its pending entry) for
// holder. Runs with the bus lock held and leaves it held. The request's
// "op_id", "reason" (release) and "activity_outcome" are read; ttl is the
// renewal's lease TTL (zero for ack and release).
SocketResult<PreparedCloudMessageMutation> prepareCloudMessageMutationLocked(
    const CloudSettlementRefs& refs, const SocketRequest& req, const std::optional<AgentProfile>& credential,
    std::string_view profile, std::string_view message_id, std::string_view holder, std::string_view op,
    std::chrono::nanoseconds ttl);

// The re-reads of a local completion, with the bus lock held again after
// the remote call of entry: the pending entry must be unchanged and the
// private metadata must still name its claim (pending true); an entry that
// is no longer pending must be done as the same operation, and then the
// metadata is read for its replay (pending false). Failures are recorded
// on a pending entry.
struct LocalCompletionCheck {
  bool pending = false;
  PrivateCloudMessageMetadata metadata;
};
// The stages are named stage_prefix + ".pending_operation_read" and so on;
// failures are recorded on record_on when given (another entry that waits
// on this one's completion) instead of on entry.
SocketResult<LocalCompletionCheck> recheckCloudOperationForLocalCompletion(
    const CloudSettlementRefs& refs, const SocketRequest& req, const CloudNotificationClaimOperation& entry, Time now,
    std::string_view stage_prefix = "cloud.local_completion",
    const CloudNotificationClaimOperation* record_on = nullptr);

// Refuses a terminal operation (ack, or a release other than a declined
// duplicate's) while another terminal operation of the same claim is
// pending with another selector or op id: CONFLICT "terminal notification
// operation already in progress". pending: the message's pending entries.
std::optional<SocketError> rejectConflictingTerminalCloudMutation(
    const std::vector<CloudNotificationClaimOperation>& pending, const CloudNotificationClaimOperationStart& start);

// The answer to a failed remote claim mutation: uncertain outcomes are
// retryable, refusals follow the service's status (whose error code the
// answer keeps as its upstream code).
SocketError classifyCloudMutationError(const base::Error& err);

}  // namespace pellmorbus
