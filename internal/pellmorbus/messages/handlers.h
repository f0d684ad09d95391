// The daemon's handlers of the message operations: send, wait, receive,
// renew, ack, release, activity.complete, list and sent (local and cloud
// messages). The daemon owns one MessageHandlers and routes those operations
// to Handle; the handlers reach the daemon's store, locks, loaded profiles,
// log and cloud parts through MessageDaemonRefs.
//
// Lock order: profile-identity read lock (expected credential fingerprint),
// then a Codex binding's dispatch lock, then the session lock (session
// auth), then the bus lock. The session lock is never requested while the
// bus lock is held, and a dispatch lock never while either is: the
// poller's ingest holds its binding's dispatch lock while it takes the
// session and bus locks, so a cloud receive gives both up, takes the
// dispatch lock, and takes the session lock again (checking the session's
// capability anew) before the bus lock. The profile-identity read
// lock is taken per thread (ProfileIdentityReadLock): by Handle for an
// expected fingerprint and by each dispatch that can launch a session, an
// inner taker on the same thread finding it held. Remote notification calls
// run with neither the session nor the bus lock held.
#pragma once

#include <atomic>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/messages/cloud_records.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/messages/services.h"
#include "internal/pellmorbus/messages/wait.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class Store;
class structuredLogger;
struct SessionRecord;
struct CloudSettlementRefs;
class HandlersCloudIngest;
struct CloudIngestDaemon;

// One bot of the loaded agent-team registry (keyed by its registry name).
struct MessageBot {
  std::string name;
  std::string handle;
  std::string bot_id;
  std::string bot_agent_id;
  std::vector<std::string> slug_aliases;
  std::vector<std::string> handle_aliases;
  bool managed_session = false;
  std::optional<std::string> agent_instructions;  // the registry entry's
};

// The loaded profiles as the handlers see them; guarded by the daemon's
// profile-state lock.
struct MessageProfiles {
  std::map<std::string, MessageBot> bots;
  // Loaded agent profile handle → credential fingerprint.
  std::map<std::string, std::string> fingerprints;
  // Loaded agent profile handle → the profile (the credential of its
  // notification calls).
  std::map<std::string, AgentProfile> agent_profiles;
};

struct MessageDaemonRefs {
  Paths paths;
  Store* store = nullptr;
  std::mutex* bus_lock = nullptr;
  std::mutex* session_lock = nullptr;
  std::shared_mutex* profile_identity_lock = nullptr;
  std::shared_mutex* profile_state_lock = nullptr;
  const MessageProfiles* profiles = nullptr;
  MessageSessionManager* sessions = nullptr;  // null: no managed sessions
  MessageNativeCodex* codex = nullptr;        // null: nothing bound
  // The daemon's structured log (null: nothing is logged).
  std::shared_ptr<const structuredLogger> logger;
  // Cloud messages. Without a notification client, journal and metadata
  // store no cloud message can be settled (null: no cloud).
  NotificationClient* notifications = nullptr;
  // Its shared owner (the daemon's client), held by the reports that run on
  // tasks of their own; null: notifications is kept alive by whoever set it.
  std::shared_ptr<NotificationClient> notifications_owner;
  // The limit of each best-effort handling report run on a task of its own.
  std::chrono::nanoseconds handling_report_limit = std::chrono::seconds(10);
  ClaimOperationJournal* claim_journal = nullptr;
  PrivateCloudMetadataStore* cloud_metadata = nullptr;
  CloudNotificationIngest* cloud_ingest = nullptr;  // null: an owner's wait ingests nothing
  MessageListenRegistry* listeners = nullptr;       // null: no listen claims, waiters not recorded
  // When set, takes a delivery lock ("bus" or "session") for the request
  // with the daemon's lock-wait watchdog, traced under op when that is a
  // diagnostic operation; else the handlers lock plainly.
  std::function<std::unique_lock<std::mutex>(std::string_view lock, const SocketRequest& req, std::string_view op)>
      lock_for_request;
  // When set, runs a store step as a named stage of the request (slow and
  // failed stages of diagnostic operations are logged); else plainly.
  std::function<base::Error(const SocketRequest& req, const std::string& stage, const std::function<base::Error()>& fn)>
      run_stage;
  // When set, opens a stage that spans several steps; the answered function
  // ends it (an empty error kind: done).
  std::function<std::function<void(std::string_view error_kind)>(const SocketRequest& req, const std::string& stage)>
      start_stage;
};

// A handling report ready to send: all its sending needs, owned, and
// nothing of the handlers or the store.
struct CloudHandlingReport {
  std::shared_ptr<NotificationClient> client;
  std::shared_ptr<const structuredLogger> logger;
  AgentProfile profile;  // the credential profile as loaded when prepared
  std::string credential_profile, metadata_profile, message_id, claim_id, op_id;
  CloudNotificationHandlingRequest request;
};

// True only for a well-formed session id whose record file is known not to
// exist (a malformed id answers false before any path is built).
bool sessionRecordMissing(std::string_view session_id, const Paths& paths);

// Whether ingest releases a duplicate lease of a notification whose local
// message it may not refresh: always for a message of another source; never
// while the message is claimed under a running lease and its metadata names
// the very claim the service handed out again; otherwise yes.
bool shouldReleaseDeclinedCloudNotificationLease(bool metadata_present, Time now, const MessageEnvelope& message,
                                                 const PrivateCloudMessageMetadata& metadata,
                                                 const CloudNotificationLease& lease);

// The claim generation of a cloud message: claimed_at of its private
// metadata, else "claim:" + claim id; none for another source, no metadata
// store or unreadable metadata.
std::optional<std::string> cloudClaimGeneration(PrivateCloudMetadataStore* metadata, std::string_view source,
                                                std::string_view profile, std::string_view message_id);

class MessageHandlers {
 public:
  explicit MessageHandlers(MessageDaemonRefs refs);

  // Whether Handle answers this operation.
  static bool Handles(std::string_view op);
  // Runs one gated and authorized request of a message operation and builds
  // its answer.
  SocketResponse Handle(const base::Context& ctx, const SocketRequest& req);

  // The handlers, for the daemon and for tests.
  SocketResult<LocalMessageSendResult> sendMessages(const base::Context& ctx, const SocketRequest& req);
  // The whole "messages.wait" operation (fingerprint checks, rewake, listen
  // claim), and its wait loop.
  SocketResult<MessageWaitAnswer> waitOperation(const base::Context& ctx, const SocketRequest& req);
  SocketResult<std::optional<MessageWaitSummary>> waitMessage(const base::Context& ctx, const SocketRequest& req);
  // Re-reads a message under the bus lock and checks that it is a local
  // message of the caller's bot.
  SocketResult<MessageEnvelope> readOwnedLocalMessageLocked(const SocketRequest& req,
                                                            const messageAuthority& authority,
                                                            const std::string& id);
  SocketResult<MessageEnvelope> receiveMessage(const SocketRequest& req);
  // receiveMessage, its result and the terminal-replay check, without the
  // fingerprint lock: the callers hold it (the operation table, or a rewake).
  SocketResult<MessageReceiveAnswer> receiveOperationLocked(const SocketRequest& req);
  // The answer to a message this session just received: a cloud message it
  // acked already, or a terminal cloud replay, is marked skipped.
  SocketResult<MessageReceiveAnswer> answerForReceived(const SocketRequest& req, const MessageEnvelope& claimed);
  SocketResult<MessageEnvelope> renewMessage(const SocketRequest& req);
  SocketResult<MessageEnvelope> ackMessage(const SocketRequest& req);
  SocketResult<MessageEnvelope> releaseMessage(const SocketRequest& req);
  SocketResult<MessageEnvelope> completeActivity(const SocketRequest& req);
  SocketResult<std::vector<MessageEnvelope>> listMessages(const SocketRequest& req);
  SocketResult<std::vector<MessageEnvelope>> sentMessages(const SocketRequest& req);

  // Authority and lookups.
  SocketResult<std::unique_lock<std::mutex>> lockSessionAuthIfNeeded(const SocketRequest& req);
  SocketResult<messageAuthority> messageMutationAuthority(const SocketRequest& req);
  SocketResult<messageAuthority> messageListAuthority(const SocketRequest& req) { return messageMutationAuthority(req); }
  SocketResult<messageAuthority> resolveSenderAuthority(const SocketRequest& req);
  SocketResult<messageAuthority> ownerSelectedAuthority(const SocketRequest& req);
  SocketResult<InboxFilter> messageListFilter(const SocketRequest& req);
  std::optional<SocketError> requireMessageBotScope(const SocketRequest& req, const messageAuthority& authority,
                                                    const MessageEnvelope& message);
  SocketResult<std::vector<LocalMessageRecipient>> resolveRecipients(const std::vector<std::string>& to);
  SocketResult<MessageBot> botByName(std::string_view selector);
  SocketResult<MessageBot> botByProfile(std::string_view handle);
  std::optional<SocketError> requireExpectedCredentialFingerprint(const SocketRequest& req);
  SocketResult<ProfileIdentityReadLock> lockExpectedCredentialFingerprint(const SocketRequest& req);

  // Dispatch of stored messages to their consumers.
  std::vector<MessageDispatchError> dispatchLocalBusMessages(const base::Context& ctx,
                                                             const std::vector<MessageEnvelope>& messages,
                                                             bool replayed);
  std::optional<SocketError> dispatchLocalBusMessage(const base::Context& ctx, bool replayed,
                                                     const MessageEnvelope& message);
  std::vector<MessageDispatchError> writeMessageSpoolForSendResult(const SocketRequest& req,
                                                                   const std::vector<MessageEnvelope>& messages);

  // ---- Ready-queue heads (ready_dispatch.cpp) ----
  // Every managed bot's and native Codex poller target's head; errors of one
  // target do not stop the others.
  std::vector<MessageDispatchError> dispatchReadyQueueHeads(const base::Context& ctx);
  // The same for the targets of one profile (a bot that has just become
  // launchable).
  std::vector<MessageDispatchError> dispatchReadyQueueHeadsOf(const base::Context& ctx, std::string_view profile);
  // One target's head: the message id handed on (may be empty) and an error.
  std::pair<std::string, std::optional<SocketError>> dispatchReadyQueueHeadWithContext(const base::Context& ctx,
                                                                                      std::string_view profile,
                                                                                      std::string_view bot_name);
  // Bus lock held. The current ready message of the filter; a cloud message
  // whose private metadata cannot be read is quarantined and the next one
  // looked at; a stale agent-team task is a staleFerlinsTaskTargetError.
  base::Result<std::optional<MessageWaitSummary>> waitCurrentReadyMessageSummaryLocked(const SocketRequest& req,
                                                                                      Time now,
                                                                                      const InboxFilter& filter);
  // Bus lock held. The first ready message to nudge, in pages of 50 after
  // the filter's cursor: cloud messages under an automatic-nudge block of
  // the records are skipped; a stale agent-team task is a
  // staleFerlinsTaskTargetError.
  base::Result<std::optional<MessageWaitSummary>> waitReadyMessageSummaryForDispatchLocked(
      const SocketRequest& req, Time now, const std::vector<SessionNudgeState>& records, const InboxFilter& filter);
  // The session records for the automatic-nudge check (takes the session
  // lock briefly).
  std::vector<SessionNudgeState> automaticNudgeBlockRecords();
  NudgeBlock cloudMessageAutoNudgeBlockDeadline(Time now, const std::vector<SessionNudgeState>& records,
                                                const MessageWaitSummary& summary);
  // claimed_at of the private metadata, else "claim:" + claim id; none for a
  // local message or unreadable metadata.
  std::optional<std::string> cloudMessageClaimGeneration(const MessageWaitSummary& summary);

  // ---- Readiness before a lease (cloud_ready.cpp) ----
  // Ingest leases nothing new while the profile has a ready message. With an
  // active Codex listen binding only native Codex eligibility counts. The
  // local check (ingest of a named bot) looks at every ready message of the
  // bot, quarantining stale agent-team tasks on the way; the cloud check
  // (the profile-only ingest) only at cloud messages not under an
  // automatic-nudge block.
  SocketResult<bool> hasReadyLocalMessageForCloudIngest(std::string_view profile, std::string_view bot_name);
  SocketResult<bool> hasReadyCloudNotificationMessage(std::string_view profile, std::string_view bot_name);
  // The earliest end, after now, of the automatic-nudge blocks of the ready
  // cloud messages (none when no message is blocked past now).
  SocketResult<std::optional<Time>> nextReadyCloudAutomaticNudgeDeadline(std::string_view profile,
                                                                          std::string_view bot_name, Time now);
  struct ReadyCloudScan {
    bool found = false;              // a ready cloud message not blocked now
    std::optional<Time> earliest;    // the earliest block end after now
  };
  // Pages of 50 ready summaries of the filter (stage
  // "cloud_ingest.cloud_ready_message" of req); stops at the first
  // unblocked cloud message.
  base::Result<ReadyCloudScan> scanReadyCloudNotificationMessages(const SocketRequest& req, Time now,
                                                                  const std::vector<SessionNudgeState>& records,
                                                                  const InboxFilter& filter);

  // ---- Adoption of re-leased messages (cloud_adoption.cpp) ----
  // Whether ingest may refresh an existing message with a new lease of its
  // notification, and whether the refresh takes the message back from the
  // session that claimed it. Session lock held (the bus and profile-state
  // locks too). May mark a dead or broken claiming session stale and stop
  // it; never changes the message.
  struct LeaseAdoption {
    bool adopt = false;
    bool refresh = false;
    bool operator==(const LeaseAdoption&) const = default;
  };
  SocketResult<LeaseAdoption> shouldAdoptCloudNotificationLease(Time now, const MessageEnvelope& message);
  // Whether the principal runtime of a Docker session may not be launched now.
  SocketResult<bool> principalDockerAdmissionBlockedForObservation(const SessionRecord& record);

  // ---- Leases that are not delivered (cloud_undelivered.cpp) ----
  // Each runs under its own daemon-internal request and journals its claim
  // operation before the call to the service. settled: the service released
  // (acknowledged) the claim, also when completing the entry failed and the
  // error says so; an answer in doubt keeps the entry pending, no error.
  struct LeaseSettlement {
    bool settled = false;
    std::optional<SocketError> error;
  };
  // A duplicate lease declined at once; no daemon lock held.
  LeaseSettlement releaseDeclinedCloudNotificationLease(std::string_view profile, std::string_view message_id,
                                                        std::string_view notification_id, Time now,
                                                        const AgentProfile& target,
                                                        const CloudNotificationLease& lease);
  // A lease whose target changed while it was taken; no daemon lock held.
  std::optional<SocketError> releaseStaleCloudNotificationLease(std::string_view profile,
                                                                std::string_view notification_id, Time now,
                                                                const AgentProfile& target,
                                                                const CloudNotificationLease& lease);
  // A lease of a message quarantined for lost metadata, acknowledged as
  // "quarantined" under the target's credential; run with ingest's session,
  // bus and profile-state locks held (the call is bounded by the client).
  LeaseSettlement ackQuarantinedCloudNotificationLease(std::string_view target_profile,
                                                       std::string_view message_profile,
                                                       std::string_view message_id, Time now,
                                                       const AgentProfile& target, const BotRegistryEntry& bot,
                                                       const CloudNotificationLease& lease);

  // A pending "ack" whose answer was lost, finished under the new claim of
  // a duplicate lease of its notification (only the cloud wait lock held):
  // true when the lease was consumed (acknowledged, or in doubt and left
  // pending for the next pass); false when ingest should decline it.
  SocketResult<bool> replayPendingAckCloudOperationForDuplicateLease(Time now, const AgentProfile& target,
                                                                     const CloudNotificationClaimOperation& earlier,
                                                                     const CloudNotificationLease& lease);

  // ---- Cloud notification ingest (cloud_ingest.cpp) ----
  // A notification target: the agent profile whose credential leases, and
  // the bot the message is for.
  struct CloudIngestTarget {
    AgentProfile profile;
    MessageBot bot;
  };
  SocketResult<bool> ingestCloudNotification(const base::Context& ctx, const CloudIngestRequest& request,
                                             HandlersCloudIngest& state);
  // A team bot's task that shows the bot was renamed on the service:
  // repairs the registry, reloads the profiles and answers the renamed
  // target (none: no rename). No daemon lock held.
  base::Result<std::optional<CloudIngestTarget>> repairCloudFerlinsTaskRegistryIfRenamed(
      const base::Context& ctx, const CloudIngestDaemon& daemon, const CloudIngestTarget& target,
      const CloudNotificationLease& lease);

  // ---- Waiting ----
  struct LocalWaitCheck {
    std::optional<MessageWaitSummary> summary;
    bool blocked = false;
  };
  SocketResult<LocalWaitCheck> waitLocalMessageSummary(const SocketRequest& req, const InboxFilter& filter);
  SocketResult<bool> waitForCloudNotificationWake(const base::Context& ctx, const CloudIngestRequest& request);
  std::string cloudNotificationBotNameForFilter(const InboxFilter& filter);
  bool rewakeOwnershipLost(const base::Context& ctx, const SocketRequest& req, std::string_view listen_session);
  void releaseRewakeMessage(const SocketRequest& req, const MessageEnvelope& message);
  void reDispatchAfterRewakeLoss(const SocketRequest& req);

  // ---- Cloud messages ----
  // The loaded agent profile and registry bot a notification of the profile
  // belongs to (bot selector may be empty).
  std::optional<std::pair<AgentProfile, MessageBot>> cloudNotificationTarget(std::string_view profile,
                                                                             std::string_view bot,
                                                                             bool profile_only);
  // The same with the profile-state lock held for reading by the caller.
  std::optional<std::pair<AgentProfile, MessageBot>> cloudNotificationTargetLocked(std::string_view profile,
                                                                                   std::string_view bot,
                                                                                   bool profile_only);
  std::optional<AgentProfile> cloudNotificationProfile(std::string_view handle);
  std::string cloudMutationCredentialProfile(const messageAuthority& authority, const MessageEnvelope& message);
  bool ferlinsTaskSummaryMatchesCurrentTarget(const MessageWaitSummary& summary);
  bool cloudFerlinsTaskMessageTargetStale(const MessageEnvelope& message);
  std::optional<CloudReplayProtection> cloudReplayProtectionForMessage(const MessageEnvelope& message);
  SocketResult<TerminalReplaySkip> skipTerminalCloudReplay(const SocketRequest& req, const MessageEnvelope& message);
  base::Result<CloudNotificationHandlingResult> publishCloudMessageHandlingActivityResultForProfiles(
      const base::Context& ctx, std::string_view credential_profile, std::string_view metadata_profile,
      std::string_view message_id, std::string_view action, std::string_view outcome, std::string_view op_id);
  // The same, discarding the result.
  base::Error publishCloudMessageHandlingActivityForProfiles(const base::Context& ctx,
                                                             std::string_view credential_profile,
                                                             std::string_view metadata_profile,
                                                             std::string_view message_id, std::string_view action,
                                                             std::string_view outcome, std::string_view op_id);
  // Best-effort "start" (no outcome) and "clear" reports under a new op id:
  // a failure is only logged, as "notification.handling_start_failed" or
  // "notification.handling_clear_failed".
  void publishCloudHandlingStartBestEffortForProfiles(const base::Context& ctx, std::string_view credential_profile,
                                                      std::string_view metadata_profile, std::string_view message_id);
  void publishCloudHandlingClearBestEffortForProfiles(const base::Context& ctx, std::string_view credential_profile,
                                                      std::string_view metadata_profile, std::string_view message_id,
                                                      std::string_view outcome);
  // The same on a task of their own under refs.handling_report_limit; they
  // return at once. The report is prepared here (the metadata read) and
  // sent by the task, which owns all it uses (client, credential profile,
  // log) and never touches the handlers or the store: nothing waits for it,
  // shutdown included.
  void publishCloudHandlingStartBestEffortAsyncForProfiles(std::string_view credential_profile,
                                                           std::string_view metadata_profile,
                                                           std::string_view message_id);
  void publishCloudHandlingClearBestEffortAsyncForProfiles(std::string_view credential_profile,
                                                           std::string_view metadata_profile,
                                                           std::string_view message_id, std::string_view outcome);
  // Bus lock held by bus (and the session lock by session) on entry; both
  // released on return.
  SocketResult<MessageEnvelope> receiveCloudMessage(const SocketRequest& req, const messageAuthority& authority,
                                                    const MessageEnvelope& message,
                                                    std::unique_lock<std::mutex>& session,
                                                    std::unique_lock<std::mutex>& bus);
  SocketResult<MessageEnvelope> renewCloudMessageLocked(const SocketRequest& req, const messageAuthority& authority,
                                                        const MessageEnvelope& message,
                                                        std::chrono::nanoseconds ttl,
                                                        std::unique_lock<std::mutex>& bus);
  // op "ack" or "release"; settle_codex: settle a native Codex attempt too.
  SocketResult<MessageEnvelope> finishCloudMessageLockedWithOptions(const SocketRequest& req,
                                                                    const messageAuthority& authority,
                                                                    const MessageEnvelope& message,
                                                                    std::string_view op, bool settle_codex,
                                                                    std::unique_lock<std::mutex>& bus);
  // The end of every successful ack or release, replays included (no lock
  // held): the native Codex attempt settled when asked, the wake
  // suppression cleared, the settled-poller hook told.
  SocketResult<MessageEnvelope> endCloudMessageSettlement(std::string_view op, bool settle_codex,
                                                          const MessageEnvelope& finished);
  struct PendingMutation {
    bool pending = false;
    std::optional<CloudNotificationClaimOperation> entry;
  };
  SocketResult<PendingMutation> pendingCloudMessageMutationLocked(const SocketRequest& req, std::string_view profile,
                                                                 std::string_view message_id, std::string_view op,
                                                                 std::chrono::nanoseconds ttl);
  // Bus lock held by the caller; traced under req.
  base::Result<MessageEnvelope> quarantineCloudMessageForMissingMetadata(const SocketRequest& req,
                                                                         std::string_view profile,
                                                                         std::string_view message_id, Time now);
  // Neither the bus nor the session lock held.
  base::Result<MessageEnvelope> quarantineCloudMessageForStaleFerlinsTaskTarget(const SocketRequest& req,
                                                                                std::string_view profile,
                                                                                std::string_view message_id,
                                                                                Time now);
  StaleTaskRejection rejectStaleCloudFerlinsTaskMutationWithoutHoldingLocks(const SocketRequest& req,
                                                                            const messageAuthority& authority,
                                                                            const MessageEnvelope& message, Time now,
                                                                            const std::function<void()>& unlock,
                                                                            const std::function<void()>& relock);
  // Traced under req when it is a diagnostic operation's, else under the
  // internal "cloud.stale_ferlins_release" request.
  base::Result<bool> releaseStaleFerlinsTaskCloudClaim(std::string_view profile, std::string_view message_id,
                                                       Time now, const SocketRequest* req = nullptr);
  bool cloudConfigured() const {
    return refs_.notifications && refs_.claim_journal && refs_.cloud_metadata;
  }
  CloudSettlementRefs cloudSettlementRefs();
  // Wakes the native Codex listener poller of the profile and bot (nothing
  // unless that profile is bound for the bot).
  void wakeCodexListenPoller(std::string_view profile, std::string_view bot_name) {
    codex().WakePoller(profile, bot_name);
  }
  // Called after a cloud message of the profile was acknowledged or
  // released (set once, before the handlers serve): the profile's poller
  // leases the next notification at once instead of waiting for a service
  // wake that may have gone out while its wake socket was closed.
  void setCloudSettledHook(std::function<void(std::string_view profile)> hook) { cloud_settled_ = std::move(hook); }
  // Spool entry in step with a delivery change (stages of req).
  void syncSpool(const SocketRequest& req, const MessageEnvelope& message, std::string_view reason);

 private:
  enum class Finish { Ack, Release };
  // (profile, bot) of every managed bot and native Codex poller target; and
  // the dispatch of a list of them.
  std::vector<std::pair<std::string, std::string>> readyQueueTargets();
  std::vector<MessageDispatchError> dispatchReadyQueueTargets(
      const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& targets);
  struct CloudIngestRun;
  struct UndeliveredRelease;
  enum class UndeliveredReleaseOutcome { kFailed, kAlreadyDone, kPending, kRefusedQuietly, kRefused, kMismatch, kReleased };
  struct UndeliveredReleaseRun {
    UndeliveredReleaseOutcome outcome;
    LeaseSettlement settlement;
  };
  // The steps the declined and stale releases share.
  UndeliveredReleaseRun releaseUndeliveredLease(const SocketRequest& req, const UndeliveredRelease& texts,
                                                std::string_view profile, std::string_view message_id,
                                                std::string_view claim_id, std::string_view notification_id,
                                                Time now, const AgentProfile& target);
  // A cloud claim that the calling session itself holds under a running
  // lease (same holder, session id and generation).
  bool heldBySessionCaller(const MessageEnvelope& message, const messageAuthority& authority, Time now) const;
  // Whether an ack or a release (other than a declined duplicate's) of the
  // message is journalled and still pending: its settlement is on its way.
  // A cloud message in state acked whose claim was this session caller's
  // (holder, session id and generation).
  bool ackedBySessionCaller(const MessageEnvelope& message, const messageAuthority& authority) const;
  base::Result<bool> claimSettlementJournalled(const MessageEnvelope& message);
  // Re-reads a message of any source under the bus lock with its bot scope.
  SocketResult<MessageEnvelope> readInboxMessageLocked(const SocketRequest& req, const messageAuthority& authority,
                                                       const std::string& id, const char* stage);
  SocketResult<MessageEnvelope> finishMessage(const SocketRequest& req, Finish how);
  // The answers of the operations Handle serves, each beside its operation
  // (handlers_send.cpp, handlers_receive.cpp, handlers_settle.cpp,
  // handlers_list.cpp).
  SocketResponse answerSend(const base::Context& ctx, const SocketRequest& req);
  SocketResponse answerWait(const base::Context& ctx, const SocketRequest& req);
  SocketResponse answerReceive(const SocketRequest& req);
  SocketResponse answerRenew(const SocketRequest& req);
  SocketResponse answerFinish(const SocketRequest& req);  // ack, release, activity completion
  SocketResponse answerListing(const SocketRequest& req);  // inbox and sent
  std::unique_lock<std::mutex> lockBus(const SocketRequest& req, std::string_view op);
  // One line of the daemon log; level "info" or "warn".
  void log(std::string_view level, std::string_view event, const nlohmann::json& data);
  // The daemon log for the typed event routines (an inert one without).
  const structuredLogger& logger() const;
  MessageSessionManager& sessions();
  MessageNativeCodex& codex();
  // Checks the target and reads the metadata of a handling report.
  base::Result<CloudHandlingReport> prepareCloudHandlingReport(const base::Context& ctx,
                                                               std::string_view credential_profile,
                                                               std::string_view metadata_profile,
                                                               std::string_view message_id, std::string_view action,
                                                               std::string_view outcome, std::string_view op_id);
  void publishCloudHandlingBestEffortAsync(std::string_view credential_profile, std::string_view metadata_profile,
                                           std::string_view message_id, std::string_view action,
                                           std::string_view outcome);
  CloudNotificationIngest* ingest() { return refs_.cloud_ingest; }
  MessageListenRegistry* listeners() { return refs_.listeners; }

  MessageDaemonRefs refs_;
  std::function<void(std::string_view profile)> cloud_settled_;
  std::atomic<bool> claims_replayed_{false};  // the start-up claim replay ran
  InertSessionManager inert_sessions_;
  InertNativeCodex inert_codex_;
};

}  // namespace pellmorbus
