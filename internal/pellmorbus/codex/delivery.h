// Native Codex delivery as the daemon's message handlers and pollers see it:
// the guards that keep one notification from being delivered twice, or both
// natively and through a managed session, or on a binding the daemon decided
// to stop.
//
// - The blocked test, asked first by every native delivery path: three
//   daemon-wide flags (a reconciliation with managed runtimes under way, a
//   reconciliation that could not list the bindings, and the daemon's
//   lifecycle drain flag) and per-profile in-memory fences of binding
//   generations.
// - One dispatch lock per binding generation ("binding_id:generation"),
//   which serialises all work on that binding. Whoever takes it re-reads
//   the binding and goes on only while it is still the one it locked. It
//   comes before the cloud wait lock, the session lock and the bus lock (a
//   cloud receive gives the session lock up to take it).
// - Durable fences: a binding's new state and error code, with an
//   in-memory fence that covers the write and stays when the write fails
//   (the profile then stays blocked until the daemon restarts).
// - Targeting: the profiles the notification pollers watch for native
//   delivery, the binding a delivery or a cloud ingest uses, and the lock
//   that keeps a generic receive away from a message a native attempt owns.
//
// The conflict flags and fences are guarded by the daemon's conflict fence
// lock, a leaf that is never held across a store call or another lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/codex/executable_trust.h"
#include "internal/pellmorbus/messages/services.h"
#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

class ClaimOperationJournal;
class Daemon;
class HandlersCloudIngest;
class MessageHandlers;
class PrivateCloudMetadataStore;
struct CloudNotificationLease;
struct PrivateCloudMessageMetadata;
class StockCodexAppServerClient;
struct ProfileState;

// The texts of the guards' refusals.
inline constexpr std::string_view kCodexListenFailClosed =
    "native Codex listener is fail-closed pending durable state reconciliation";
// What the fence of a binding whose pinned Codex executable changed writes.
inline constexpr std::string_view kCodexChangedFenceMessage =
    "the pinned Codex executable changed; resume this thread and re-arm $listen";

// Whether two records are the same binding generation.
inline bool sameCodexListenGeneration(const CodexListenBinding& a, const CodexListenBinding& b) {
  return a.BindingID == b.BindingID && a.Generation == b.Generation;
}

// Brings the notification pollers in line with the bindings, as a
// background task of the daemon (never on the caller's request).
void scheduleCodexListenPollerSync(Daemon& d);

class CodexListenDelivery final : public MessageNativeCodex {
 public:
  CodexListenDelivery() = default;
  CodexListenDelivery(const CodexListenDelivery&) = delete;
  CodexListenDelivery& operator=(const CodexListenDelivery&) = delete;

  // Serves d from now on (the first call wins; another daemon is ignored).
  void Bind(Daemon& d);
  // The daemon served; null before Bind.
  Daemon* daemon() const;
  // Replaceable steps of the executable checks (set before the daemon
  // starts).
  CodexExecutableTrustHooks& trustHooks() { return trust_; }

  // ---- the blocked test and the flags ----
  void beginCodexListenConflictReconciliation();
  // An empty generation asks for the whole profile.
  bool codexListenConflictBlocked(std::string_view profile, std::string_view generation) const;

  // ---- dispatch locks ----
  // The mutex of one binding generation; kept for the life of the process.
  // It comes after codexListenMu and before the profile-identity lock: a
  // thread that may hold the identity read lock takes it through
  // LockBeforeProfileIdentity (messages/identity_lock.h).
  std::mutex& codexListenDispatchLock(std::string_view binding_id, std::string_view generation);
  std::mutex& codexListenDispatchLock(const CodexListenBinding& b) {
    return codexListenDispatchLock(b.BindingID, b.Generation);
  }

  // ---- fences ----
  base::Result<bool> markCodexListenState(const base::Context& ctx, const CodexListenBinding& binding,
                                          std::string_view state, std::string_view code, std::string_view message,
                                          std::chrono::system_clock::time_point at);
  // The caller holds the binding's dispatch lock (or needs none).
  std::optional<SocketError> fenceCodexListenBinding(const base::Context& ctx, const CodexListenBinding& binding,
                                                     std::string_view state, std::string_view code,
                                                     std::string_view message);
  // Takes the dispatch lock and fences only the binding still active with
  // that id and generation.
  std::optional<SocketError> fenceCodexListenBindingSerialized(const base::Context& ctx,
                                                               const CodexListenBinding& binding,
                                                               std::string_view state, std::string_view code,
                                                               std::string_view message);
  std::optional<SocketError> fenceCodexListenBindingForIngress(const base::Context& ctx, bool lock_held,
                                                               const CodexListenBinding& binding,
                                                               std::string_view state, std::string_view code,
                                                               std::string_view message);
  SocketError failCodexListenCursorActivation(const base::Context& ctx, const CodexListenBinding& binding);
  void beginProvisionalCodexListenFence(const CodexListenBinding& binding);
  void endProvisionalCodexListenFence(const CodexListenBinding& binding);

  // ---- reconciliation with managed runtimes ----
  base::Error reconcileCodexListenManagedConflicts(const base::Context& ctx);
  bool independentlyManagedHandle(std::string_view handle);

  // ---- targeting ----
  std::map<std::string, std::string> codexListenNotificationPollerTargets(const base::Context& ctx);
  std::optional<CodexListenBinding> codexListenBindingForDelivery(const base::Context& ctx, std::string_view profile,
                                                                  std::string_view bot_name);
  std::optional<CodexListenBinding> codexListenBindingForCloudIngress(const base::Context& ctx,
                                                                      std::string_view profile);
  struct AttemptOwnership {
    std::optional<CodexListenBinding> binding;
    std::optional<CodexListenAttempt> attempt;
    bool owned = false;
  };
  base::Result<AttemptOwnership> codexListenCurrentAttemptForMessage(const base::Context& ctx,
                                                                     std::string_view profile,
                                                                     std::string_view message_id);
  SocketResult<std::function<void()>> lockGenericReceiveAgainstCodexAttempt(const base::Context& ctx,
                                                                            std::string_view profile,
                                                                            std::string_view message_id);
  PollerIngest ingestCloudNotificationForPoller(const base::Context& ctx, std::string_view profile,
                                                std::string_view bot_name, const PollerIngestFunc& ingest);
  bool codexListenIngestFenceCurrent(const base::Context& ctx);

  // ---- executables ----
  base::Error validateBoundCodexExecutable(const CodexListenBinding& binding) const;
  base::Error validateBoundPellmorExecutable(const CodexListenBinding& binding) const;
  // Fences a binding whose pinned Codex executable changed; answers
  // RESTART_REQUIRED (or the fence's own error).
  std::optional<SocketError> fenceChangedBoundCodexExecutable(const base::Context& ctx,
                                                              const CodexListenBinding& binding);
  // The snapshot of the binding's pinned Pellmor helper generation. A helper
  // that changed, or a generation that is no longer there, fences the
  // binding (restart required) and answers RESTART_REQUIRED.
  SocketResult<std::string> pinnedPellmorHelperSnapshot(const base::Context& ctx, const CodexListenBinding& binding,
                                                        const Paths& paths);

  // ---- queue-head dispatch (dispatch.cpp) ----
  // What one dispatch did: the message it worked on ("" when none was
  // chosen), the delay after which the profile should be dispatched again
  // (0: none), and the error.
  struct QueueHeadDispatch {
    std::string message_id;
    std::chrono::nanoseconds retry_delay{0};
    std::optional<SocketError> error;
  };
  // Chooses at most one message of the binding's queue and makes at most
  // one delivery attempt: nothing reaches Codex before the attempt is
  // durably "submitting", and a turn start that may have been written is
  // never retried. Holds the binding's dispatch lock throughout, then the
  // profile-identity lock for reading; never the session or bus lock.
  QueueHeadDispatch dispatchCodexListenQueueHead(const base::Context& ctx, const CodexListenBinding& binding);
  // The first eligible ready message of the binding's profile; a message
  // without private metadata is quarantined and passed over.
  base::Result<std::optional<MessageEnvelope>> nextCodexListenMessage(const base::Context& ctx,
                                                                      std::string_view stable_agent_id,
                                                                      const CodexListenBinding& binding);
  // Releases an attempt Codex never accepted and detaches it; a release
  // that cannot be made durable fences the binding.
  base::Error abandonCodexListenAttempt(const base::Context& ctx, std::string_view evidence,
                                        const CodexListenBinding& binding, const CodexListenAttempt& attempt);

  // Settings and collaborators of dispatch (set before the daemon starts).
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds turnStartLimit = std::chrono::seconds(20);
  std::chrono::nanoseconds idleSampleGap{0};  // <= 0: the Codex client's own gap
  std::shared_ptr<StockCodexAppServerClient> codexClient;  // none: Codex is unavailable
  std::shared_ptr<PrivateCloudMetadataStore> cloudMetadata;  // none: metadata is unavailable
  // The cloud ingest whose per-profile wait lock serialises a bind's
  // notification cutoff (none: bind refuses to take a cutoff).
  std::shared_ptr<HandlersCloudIngest> cloudIngest;

  // ---- content receipt and output completion (receipt.cpp) ----
  // "listen.codex.receive": the content once, after the selector is spent,
  // the message claimed for the owner, the attempt durably output_started
  // and the thread seen undisturbed twice; the answer as JSON text.
  SocketResult<std::string> receiveCodexListenContent(const base::Context& ctx, const SocketRequest& req);
  // "listen.codex.output-complete": output_complete with the turn that holds
  // the notification, or uncertain with the binding fenced.
  SocketResult<std::string> completeCodexListenOutput(const base::Context& ctx, const SocketRequest& req);

  // ---- lease keepers and pending terminal replays (lease_keeper.cpp) ----
  // One keeper per attempt; immediate: the first renewal now, else after
  // one interval.
  void startCodexListenLeaseKeeper(bool immediate, const CodexListenBinding& binding,
                                   const CodexListenAttempt& attempt);
  // One pass: (keep going, the error of the pass).
  std::pair<bool, std::optional<SocketError>> renewCodexListenAttachedLease(const CodexListenBinding& binding,
                                                                            const CodexListenAttempt& attempt);
  bool codexListenLeaseKeeperAttached(const base::Context& ctx, const CodexListenBinding& binding,
                                      const CodexListenAttempt& attempt);
  // The caller holds the binding's dispatch lock; the keeper stops after it.
  // Keeps the expiry (and claim time) of a renewal the service answered for
  // a message of a Codex attempt, in the message's private metadata and its
  // row, as messages.renew does: a later receipt or lease-keeper renewal then
  // sees the lease the service holds, not the one of the ingest.
  base::Error storeCodexRenewedLease(const base::Context& ctx, const PrivateCloudMessageMetadata& metadata,
                                     const CloudNotificationLease& renewed);
  std::optional<SocketError> reconcileCodexListenTerminalLeaseLocked(std::string_view service_code,
                                                                     const CodexListenBinding& binding,
                                                                     const CodexListenAttempt& attempt);
  base::Error restartCodexListenLeaseKeepers(const base::Context& ctx);
  void ScheduleCodexPendingTerminalReplay(std::string_view op_id) override;
  bool codexListenLeaseKeeperRunning(std::string_view attempt_id);
  bool codexPendingTerminalReplayRunning(std::string_view op_id);

  // ---- terminal settlement (settlement.cpp) ----
  std::function<void()> BeginTerminalSettlement(std::string_view profile, std::string_view message_id) override;
  bool codexListenTerminalSettlementActive(std::string_view profile, std::string_view message_id);
  // After a cloud ack or release: completes, or abandons with
  // "suppress:user_release", the attempt that owns the message, under the
  // binding's dispatch lock. The bus lock is not held.
  std::optional<SocketError> SettleTerminalMessage(std::string_view op, const MessageEnvelope& message) override;
  // The profile's current attempt, when its message ended acknowledged or
  // released, is settled with it (after a poller's ingest).
  std::optional<SocketError> settleTerminalCodexListenAttemptForProfile(const base::Context& ctx,
                                                                        std::string_view profile);

  // Settings of the keepers (set before the daemon starts): the renew
  // interval (<= 0: 200 s), the lease asked for at each renewal, the first
  // delay of a pending terminal replay (<= 0: 5 s).
  std::chrono::nanoseconds leaseRenewInterval = std::chrono::seconds(200);
  std::chrono::nanoseconds leaseTimeToLive = std::chrono::seconds(600);
  std::chrono::nanoseconds terminalReplayFirstDelay = std::chrono::seconds(5);
  // The keepers' and replays' wait: true when the time passed, false when
  // the context ended first (none: base::SleepWithContext).
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> backgroundWait;
  // The claim journal the replays read (none: no pending operations), and
  // the bus repair of one pending claim operation (none: nothing replayed).
  std::shared_ptr<ClaimOperationJournal> claimJournal;
  std::function<void(Daemon&, const base::Context&, std::string_view op_id)> replayTerminalOperation;

  // ---- the daemon's hooks (install.cpp) ----
  // A newly loaded profile state is about to be served.
  void ServedProfilesChanged(Daemon& d, const ProfileState& state);
  // After a reload: reconciliation, then the credentials; the failed steps.
  std::vector<std::pair<std::string, std::string>> AfterProfileReload(Daemon& d, const base::Context& ctx);

  // ---- MessageNativeCodex ----
  void HandlersReady(Daemon& d, MessageHandlers& handlers) override;
  bool ConflictBlocked(std::string_view profile) override;
  bool BoundForDelivery(const base::Context& ctx, std::string_view profile, std::string_view bot_name) override;
  std::pair<std::string, std::optional<SocketError>> DispatchQueueHead(const base::Context& ctx,
                                                                       std::string_view profile,
                                                                       std::string_view bot_name) override;
  std::vector<std::pair<std::string, std::string>> NotificationPollerTargets() override;
  SocketResult<std::function<void()>> LockGenericReceiveAgainstAttempt(const base::Context& ctx,
                                                                      std::string_view profile,
                                                                      std::string_view message_id) override;
  std::optional<SocketResult<bool>> ReadyForCloudIngest(const base::Context& ctx, std::string_view profile) override;
  std::optional<Binding> BindingForCloudIngress(const base::Context& ctx, std::string_view profile) override;
  std::optional<AgentProfile> ResolveBindingCredential(const base::Context& ctx, std::string_view profile,
                                                       const Binding& binding) override;
  bool IngestFenceCurrent(std::string_view profile, std::string_view generation) override;
  std::optional<SocketError> FenceBinding(const base::Context& ctx, std::string_view state, std::string_view code,
                                          std::string_view message, std::string_view profile,
                                          const Binding& binding) override;
  PollerIngest IngestForPoller(const base::Context& ctx, std::string_view profile, std::string_view bot_name,
                               const PollerIngestFunc& ingest) override;

 private:
  // The binding the store holds for the profile now; none on a store error
  // or before Bind.
  base::Result<std::optional<CodexListenBinding>> bindingForProfile(const base::Context& ctx,
                                                                    std::string_view profile);
  void addFenceLocked(const std::string& profile, const std::string& generation);
  void removeFenceLocked(const std::string& profile, const std::string& generation);

  std::atomic<Daemon*> daemon_{nullptr};
  std::atomic<MessageHandlers*> handlers_{nullptr};
  CodexExecutableTrustHooks trust_;

  // Guarded by the daemon's conflict fence lock.
  bool reconciling_ = false;
  bool reconcileBlockedAll_ = false;
  std::map<std::string, std::multiset<std::string>, std::less<>> fences_;  // profile -> fenced generations

  std::shared_mutex dispatchLocksMu_;  // a leaf over the map; the mutexes live on
  std::unordered_map<std::string, std::mutex> dispatchLocks_;

  // Leaves: attempt ids with a running keeper, claim-operation ids with a
  // running replay, and settlement key (profile NUL message id) to the
  // number of terminal settlements in progress.
  std::mutex keepersMu_;
  std::set<std::string, std::less<>> leaseKeepers_;
  std::set<std::string, std::less<>> pendingReplays_;
  std::mutex settlementsMu_;
  std::map<std::string, int, std::less<>> settlements_;
};

// The summary of a binding that the message handlers carry.
MessageNativeCodex::Binding codexListenBindingSummary(const CodexListenBinding& binding);

}  // namespace pellmorbus
