// The daemon's session manager: one object per daemon, made by the bus run
// composition and handed to the message handlers as their session manager.
// It serves the daemon whose handlers are made first (at its first profile
// load, before any request) and reads that daemon's controllers, store,
// locks, log and clock through the daemon's accessors.
//
// Lock order: profile-identity read lock, session lock, a session's nudge
// lock, bus lock. The bus lock is never held while text is typed into a
// pane, and no controller is called under it.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/manager/bookkeeping.h"
#include "internal/pellmorbus/manager/launch_backoff.h"
#include "internal/pellmorbus/manager/principal.h"
#include "internal/pellmorbus/manager/prompt.h"
#include "internal/pellmorbus/messages/cloud_repair.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/messages/record_sessions.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/session_files.h"
#include "internal/pellmorbus/store/records.h"
#include "internal/pellmorbus/session/repair_reasons.h"

namespace pellmorbus {

class Daemon;
class MessageHandlers;
class JournalCloudClaimRepair;
class TransientRuntimes;

class SessionManager : public RecordSessionManager {
 public:
  // The claim journal and metadata store of the daemon's cloud messages
  // (both may be absent: a daemon without cloud intake).
  SessionManager(Paths paths, std::shared_ptr<ClaimOperationJournal> claimJournal,
                 std::shared_ptr<PrivateCloudMetadataStore> cloudMetadata);
  ~SessionManager() override;

  void HandlersReady(Daemon& d, MessageHandlers& handlers) override;
  // Session lock held: a session-authorized message operation brings its
  // session up to date first (a lost zelk or Docker runtime is relaunched
  // in place; a tmux session that is gone is put aside, claims released).
  SocketResult<MessageSessionRecord> SyncSessionLivenessLocked(bool recover,
                                                               const MessageSessionRecord& record) override;
  // Session lock held: the session's runtime still resolves to a trusted
  // executable; an untrusted one puts the session aside.
  std::optional<SocketError> VerifySessionRuntimeTrustLocked(const MessageSessionRecord& record) override;
  // Identity read lock and session lock held: the live session of a
  // managed bot, launched when it has none.
  SocketResult<Ensured> EnsureManagedSessionLocked(const base::Context& ctx, std::string_view profile,
                                                   std::string_view botName,
                                                   std::optional<std::string> messageID) override;
  // Wakes the pollers of the profile's transient runtimes (none: nothing).
  void WakeTransientRuntimes(std::string_view profile) override;
  // The checks of a re-leased cloud message's claiming session (session
  // lock held).
  SocketResult<bool> InspectLiveSessionLocked(const SessionRecord& record) override;
  SocketResult<bool> RecoverLiveSessionLockedForClaimReopen(const SessionRecord& record) override;
  SocketResult<std::string> SessionRuntimeIssueLocked(const SessionRecord& record) override;
  std::optional<SocketError> CleanupStaleSessionLocked(const SessionRecord& record, std::string_view reason) override;
  // The daemon served, or null before its handlers are made.
  Daemon* daemon() const { return daemon_.load(std::memory_order_acquire); }
  // Its handlers (null with daemon()).
  MessageHandlers* messageHandlers() const { return daemon() ? handlers_ : nullptr; }
  // Whether cloud claims are journalled (a claim journal and a metadata
  // store were given).
  bool cloudConfigured() const { return claimJournal_ && cloudMetadata_; }
  // The private metadata of cloud messages (null without cloud intake).
  PrivateCloudMetadataStore* cloudMetadataStore() const { return cloudMetadata_.get(); }
  // What a claim replay of the served daemon works with.
  CloudClaimRepairRefs cloudClaimRepairRefs(Daemon& d, MessageHandlers& handlers) const;

  // What the manager asks about registered-agent principals (the daemon's
  // binding hooks and the record retirements; without the hooks nothing is
  // bound or isolated).
  PrincipalSessions& principals() { return *principals_; }
  void setPrincipalSessions(std::shared_ptr<PrincipalSessions> principals);
  // The daemon's transient runtimes (null until InstallTransientRuntimeHooks).
  std::shared_ptr<TransientRuntimes> transientRuntimes() const { return transientRuntimes_.lock(); }
  void setTransientRuntimes(std::weak_ptr<TransientRuntimes> runtimes) { transientRuntimes_ = std::move(runtimes); }

  // ---- launch ----
  struct EnsuredSession {
    std::optional<SessionRecord> record;
    bool managed = false;
    bool nudged = false;
  };
  // Identity read lock and session lock held. Not managed (no error): the
  // caller delivers otherwise; nudged: this call typed a nudge already.
  SocketResult<EnsuredSession> ensureManagedSessionLockedWithContext(const base::Context& ctx,
                                                                     std::string_view profile,
                                                                     std::string_view botName);
  // The sessions.start operation (owner auth; takes the locks itself).
  OperationResult startSession(const base::Context& reqCtx, const SocketRequest& req);
  // Identity read lock and session lock held. A new session of the bot,
  // launched and alive; none (no error) when the context ended first.
  SocketResult<std::optional<SessionRecord>> createAndLaunchSessionLockedWithContext(
      const base::Context& ctx, std::string_view profile, std::string_view botName, std::string_view scopeType,
      std::string_view scopeID, std::string_view ferlinsHome, bool restarted, const BotRegistryEntry& bot);
  // The pause of automatic launches after a launch whose runtime could not
  // start (launch_backoff.h).
  detail::LaunchBackoff& launchBackoff() { return launchBackoff_; }
  // Session lock held. Beyond the newest few, the bot's ended records that
  // a failed launch left (no Docker principal's, none with a daily reset)
  // are removed, oldest first.
  void pruneDeadSessionRecordsLocked(std::string_view profile, std::string_view botName);
  // Session lock held. Prepares the record's runtime fields and starts its
  // host session running session-exec; keepPaneOnExit as in
  // TmuxNewSessionOptions.
  SocketResult<SessionRecord> launchTmuxSessionLockedWithContext(const base::Context& ctx, bool allowPendingRefresh,
                                                                std::optional<bool> leaseHeld, SessionRecord record,
                                                                bool keepPaneOnExit = false);
  // ---- stop, status, liveness ----
  // Session lock held. The record brought up to date: promoted to "alive",
  // or put aside when its host session or runtime is gone (recover: a
  // zelk or Docker runtime is relaunched in place first).
  SocketResult<SessionRecord> syncSessionLivenessLockedWithOptions(SessionRecord record, bool recover);
  // Session lock held. A Docker record bound to a principal checked against
  // its binding's state: a retired binding retires the record, a superseding
  // one retires it when it is among the superseded (handled: the record was
  // re-read after its retirement); the released message ids either way.
  // May give up the session lock while the principal's lease is awaited.
  struct PreparedPrincipalRecord {
    SessionRecord record;
    bool handled = false;
    std::vector<std::string> released;
  };
  SocketResult<PreparedPrincipalRecord> preparePrincipalSessionRecordLocked(SessionRecord record);
  // Session lock held. Whether the host session exists (a zelk one only
  // while its child lives).
  SocketResult<bool> inspectLiveTmuxSessionLocked(const SessionRecord& record);
  // The socket operations (each takes the session lock itself).
  OperationResult stopSession(const base::Context& ctx, const SocketRequest& req);
  OperationResult sessionStatus(const base::Context& ctx, const SocketRequest& req);
  OperationResult nudgeSession(const base::Context& ctx, const SocketRequest& req);

  // ---- nudges ----
  // Session lock held: nudges the session's ready-queue head when it holds
  // no claim.
  std::optional<SocketError> NudgeReadyQueueHeadIfIdleLocked(const base::Context& ctx, bool replayed,
                                                             const MessageSessionRecord& record) override;
  // After start-up repair (no lock held): each live session's unsettled
  // claim is nudged once more, on a background task (claim_replay.cpp).
  void ReplayUnsettledClaimNudges(const base::Context& ctx) override;
  struct ClaimReplay {
    std::string session_id, generation, profile, message_id;
  };
  // One claim's replay nudge; a busy pane is waited for.
  void replayClaimNudge(const base::Context& ctx, const ClaimReplay& claim);
  // After a session's ack, release or completion (session lock not held):
  // the next ready message of that session.
  void NudgeNextReadyForAuthority(const messageAuthority& authority) override;
  // Session lock held. Types the nudge line of the message into the
  // session's pane and records it; the record as far as it got.
  SocketResult<SessionRecord> sendSessionNudgeLockedWithContext(const base::Context& ctx, SessionRecord record,
                                                                const MessageEnvelope& message);
  // Session lock held (the bus lock taken inside). True when the session
  // holds an unexpired claim of its bot.
  SocketResult<bool> sessionHasActiveClaimLocked(const base::Context& ctx, const SessionRecord& record);
  // The record read again, and whether it can still be nudged.
  SocketResult<std::pair<SessionRecord, bool>> refreshNudgeSessionRecordLocked(const SessionRecord& record);
  // Session lock held. Nudges the ready-queue head (true when nudged, or
  // already nudged for a replayed send).
  SocketResult<bool> nudgeReadyQueueHeadLockedWithContext(const base::Context& ctx, SessionRecord record,
                                                          bool replayed);
  // The same unless the session is busy with a claim; a busy pane is not an
  // error (a busy zelk Claude session is nudged later, see below).
  SocketResult<bool> nudgeReadyQueueHeadIfIdleLockedWithContext(const base::Context& ctx, const SessionRecord& record,
                                                                bool replayed = false);
  // The same, without the later try; refused tells whether a busy pane
  // refused the head.
  SocketResult<bool> nudgeIdleHeadLocked(const base::Context& ctx, const SessionRecord& record, bool replayed,
                                         bool& refused);
  // Session lock held. After a busy zelk Claude session refused its
  // queue-head nudge: a background task tries the head again once the
  // transcript has been quiet, and again after each further refusal, until
  // the head is nudged or none is due (one task per session).
  void scheduleBusyHeadNudgeLocked(const SessionRecord& record, bool replayed);
  void retryBusyHeadNudge(const std::string& key, SessionRecord record);
  // How long until the record's transcript has been quiet for the quiet
  // period (at least one poll interval; the whole period without a file).
  std::chrono::nanoseconds transcriptQuietRemaining(const SessionRecord& record) const;
  // The head nudge after a reconciliation released messages (none: nothing).
  SocketResult<bool> nudgeStaleReadyMessagesLockedWithContext(const base::Context& ctx, bool restarted,
                                                              const std::vector<std::string>& released,
                                                              const SessionRecord& record);

  // ---- principal refusals ----
  // The refusal of a profile whose registered-agent binding the daemon
  // cannot use now (the binding hook's cause): the fixed text, then the
  // cause and when the agent sync takes the bot up again; logged as
  // "session.principal_binding_unavailable".
  SocketError principalBindingUnavailable(std::string code, bool retryable, std::string_view profile,
                                          const base::Error& cause) const;
  // The refusal of a launch that admission blocks (cleanup or publication
  // pending): the fixed text, then what the Docker controller says it waits
  // for; logged as "session.principal_launch_waiting".
  SocketError principalLaunchWaiting(const SessionRecord& probe) const;

  // ---- bookkeeping ----
  std::shared_ptr<TmuxController> controllerForHost(std::string_view host) const;
  // True when profile is a loaded agent profile and no registry bot named
  // botName has it as its handle.
  bool profileLoadedWithoutRegistryBot(std::string_view profile, std::string_view botName) const;
  std::expected<detail::ManagedBot, SocketError> managedSessionBot(std::string_view profile,
                                                                   std::string_view botName) const;
  std::expected<detail::ManagedBot, SocketError> sessionBot(std::string_view profile, std::string_view botName) const;
  // Session lock held.
  base::Error writeSessionRecordLocked(SessionRecord record) const;
  base::Result<std::vector<SessionRecord>> listSessionRecords() const;
  base::TimePoint currentTime() const;
  // Replaces the record writer (tests); empty: WriteSessionRecord.
  void setSessionRecordWriter(detail::SessionRecordWriter writer) { writer_ = std::move(writer); }

  // ---- prompt typing ----
  SessionNudgeLocks& nudgeLocks() { return nudgeLocks_; }
  detail::PromptResult sendPrompt(const base::Context& ctx, TmuxController& controller, const std::string& paneTarget,
                                  const std::string& text) const;
  detail::PromptResult sendContentPrompt(const base::Context& ctx, TmuxController& controller,
                                         const std::string& paneTarget, const std::string& text) const;
  base::Error waitForTmuxSubmitSettle(const base::Context& ctx) const;

  // ---- nudge eligibility ----
  // The claim generation of a cloud message (none for a local one or
  // unreadable metadata).
  std::optional<std::string> claimGeneration(const MessageEnvelope& message) const;
  // Session lock held (session); takes the bus lock itself. The message as
  // it stands when it may still be nudged into the record's session. The
  // quarantine of a stale agent-team task runs with the session lock
  // released; it is held again on return, so the caller's record may be out
  // of date.
  SocketResult<MessageEnvelope> currentReceivableMessageForSessionNudge(const base::Context& ctx,
                                                                        std::string_view messageID,
                                                                        const SessionRecord& record,
                                                                        std::unique_lock<std::mutex>& session);
  // Session lock held. Brings the message's spool entry in step after a
  // nudge (best effort).
  void refreshMessageSpoolNudgeAfterSend(const base::Context& ctx, std::string_view messageID,
                                         const SessionRecord& record);

  // ---- release of a session's claims ----
  // Session lock held; takes the bus lock itself. The ids of the messages
  // that became deliverable: the local ones in id order, then the cloud
  // ones requeued, released or quarantined. Store work runs on a fresh
  // background context.
  SocketResult<std::vector<std::string>> releaseSessionClaimsLocked(std::string_view reason,
                                                                    const SessionRecord& record);

  // ---- runtime verification ----
  // Whether the pane runs the runtime, or the issue that puts the session
  // aside ("tmux_session_missing", "runtime_untrusted").
  struct RuntimeStatus {
    bool running = false;
    std::string issue;
  };
  SocketResult<RuntimeStatus> sessionRuntimeStatusLocked(const SessionRecord& record) const;
  // The name a pane shows while its launcher (this program's session-exec,
  // as the launch puts it in the pane command) has not yet handed over to
  // the runtime; "" when the program cannot be resolved.
  std::string sessionLauncherCommandName() const;
  // The issue of the record's pane, empty when none; waiting (for a
  // "starting" record) polls until the startup grace ends, then the issue is
  // "runtime_not_running".
  SocketResult<std::string> sessionRuntimeIssueLocked(bool waitForStartup, const SessionRecord& record) const;
  // Waits until the pane's foreground command is the runtime.
  std::optional<SocketError> waitForSessionRuntimeLockedWithContext(const base::Context& ctx,
                                                                    std::chrono::nanoseconds timeout,
                                                                    const SessionRecord& record) const;
  // A zelk Claude session whose transcript was written within the quiet
  // period is busy; other sessions pass.
  std::optional<SocketError> verifyRuntimeSessionFileIdle(const SessionRecord& record) const;
  base::Result<SessionFileSnapshot> claudeSessionFileSnapshot(const SessionRecord& record) const;
  // Before the daily-reset prompt: true when the session is gone.
  SocketResult<bool> verifySessionRuntimeReadyForPrompt(const base::Context& ctx, const SessionRecord& record) const;
  // Session lock held. An untrusted runtime marks the session stale
  // ("runtime_untrusted") and answers an error.
  std::optional<SocketError> verifySessionRuntimeTrustLocked(const SessionRecord& record);
  // Session lock held (session): the pane may be nudged now. A session that
  // is gone is marked stale. May release and retake the session lock
  // (Docker revalidation).
  std::optional<SocketError> verifySessionRuntimeForNudgeLocked(const SessionRecord& record,
                                                                std::unique_lock<std::mutex>& session);
  // Session lock held (session). For a Docker record: under the principal
  // lease (taken with the session lock released), whether the stored record
  // is still this session and its container session exists. Other hosts:
  // not present, the record unchanged.
  struct Revalidated {
    bool present = false;
    SessionRecord record;
  };
  SocketResult<Revalidated> revalidateMissingPrincipalDockerSessionLocked(const SessionRecord& record,
                                                                         std::unique_lock<std::mutex>& session);

  // ---- putting sessions aside ----
  // Session lock held. Writes the record "stale", stops a zelk session, and
  // with releaseClaims releases its claims (the released ids).
  SocketResult<std::vector<std::string>> markSessionStaleLockedWithOptions(std::string_view reason,
                                                                           bool releaseClaims,
                                                                           std::optional<bool> refreshRetryPending,
                                                                           SessionRecord record);
  // Session lock held. Kills the host session of a stale zelk record, or
  // of a Docker record that is its principal's current one (gone counts as
  // done); tmux sessions are left alone.
  std::optional<SocketError> cleanupStaleZelkControlSessionLockedWithPolicy(std::string_view reason,
                                                                            RefreshCleanupPolicy policy,
                                                                            const SessionRecord& record);

  // ---- the startup instruction ----
  // Types the startup instruction into the record's pane under its nudge
  // lock and proves its submission where the host allows; the record comes
  // back with the Codex session id when a rollout was correlated.
  SocketResult<SessionRecord> sendSessionStartupInstruction(const base::Context& ctx, std::string_view baseURL,
                                                            std::string_view handle, SessionRecord record,
                                                            const BotRegistryEntry& bot);
  // The same for a bare tmux pane (no proof beyond the Enter).
  std::optional<SocketError> sendTmuxStartupInstruction(const base::Context& ctx, const std::string& sessionName,
                                                        const std::string& paneTarget, std::string_view baseURL,
                                                        std::string_view handle, const BotRegistryEntry& bot);
  // Presses Enter on a Claude folder-trust screen and waits for it to go.
  void acceptClaudeFolderTrustPrompt(const base::Context& ctx, const std::string& paneTarget);
  // The one-block text for the bot (Docker-aware: a "docker" record reads
  // its documents under /docs).
  base::Result<std::string> buildStartupInstructionForBot(std::string_view baseURL, std::string_view handle,
                                                          const SessionRecord* record, bool dockerAware,
                                                          const BotRegistryEntry& bot) const;

  // ---- duplicate fencing ----
  // Session lock held. Keeps one of several live records of a scope (the
  // one Docker record, else the most preferred) and fences the others.
  struct Fenced {
    SessionRecord kept;
    std::vector<std::string> released;
  };
  SocketResult<Fenced> fenceDuplicateLiveSessionsLocked(std::vector<SessionRecord> records);
  // Session lock held. Puts one duplicate aside: stale, its session stopped,
  // its claims released (the released ids).
  SocketResult<std::vector<std::string>> fenceDuplicateLiveSessionLocked(SessionRecord record);

  // ---- reconciliation and recovery ----
  struct RecoveryOptions {
    bool releaseClaimsOnFailure = false;
    bool refreshRetryPending = false;
    bool allowPendingRefresh = false;
  };
  struct Liveness {
    SessionRecord record;
    bool live = false;
  };
  // Session lock held. Whether the record's host session exists.
  SocketResult<Liveness> liveTmuxSessionLocked(const SessionRecord& record) const;
  // Session lock held. The record's session checked on its host: a tmux
  // session is never restarted (a gone one is not live, and the caller puts
  // it aside); a zelk session whose child exited is relaunched in place.
  SocketResult<Liveness> recoverLiveTmuxSessionLockedWithOptions(const RecoveryOptions& options,
                                                                 const SessionRecord& record);
  // Session lock held. Starts the runtime of a zelk or Docker record again
  // in place (same id and generation); a bot no longer managed, or another
  // host, leaves the record as it is, not live.
  SocketResult<Liveness> relaunchManagedZelkSessionLocked(const base::Context& ctx, const RecoveryOptions& options,
                                                          std::optional<bool> leaseHeld, SessionRecord record);
  // Session lock held. Puts a record whose relaunch failed aside; the
  // relaunch error is answered only with releaseClaimsOnFailure.
  SocketResult<Liveness> failManagedZelkRelaunchLockedWithOptions(std::string_view reason,
                                                                  const SocketError& relaunchError,
                                                                  const RecoveryOptions& options,
                                                                  SessionRecord record);
  // Session lock held (released around the lease wait). Docker recovery:
  // the record checked under its principal's lease and relaunched in place,
  // or retired when a newer record of the principal has ended.
  SocketResult<Liveness> recoverLiveDockerSessionLocked(const RecoveryOptions& options, const SessionRecord& record);
  // Whether no other Docker record of the principal is newer.
  SocketResult<bool> principalDockerCleanupRecordCurrent(const SessionRecord& record);
  // Whether newer records of the principal exist and all have ended.
  SocketResult<bool> newerTerminalPrincipalDockerRecord(const SessionRecord& record);
  // Session lock held (released around the lease wait). Stops the runtime of
  // a principal whose newer records have all ended; true when it did.
  SocketResult<bool> convergeTerminalNewerPrincipalRuntimeLocked(const base::Context& ctx,
                                                                const SessionRecord& record);
  // Kills the host session, keeping the principal runtime's refresh state
  // when the policy asks and the controller can.
  static base::Error killSessionForRefreshCleanupPolicy(TmuxController& controller, const base::Context& ctx,
                                                        const std::string& sessionName, RefreshCleanupPolicy policy);
  // Stops the host session of a profile that must run isolated (gone
  // counts as done).
  std::optional<SocketError> fencePrincipalIsolatedHostSession(const SessionRecord& record);
  // Session lock held. The one live record of a bot's scope, every other
  // record of the scope put aside; restarted when one was.
  struct Reconciled {
    std::optional<SessionRecord> record;
    bool restarted = false;
    std::vector<std::string> released;
  };
  SocketResult<Reconciled> reconcileLiveSessionForScopeLocked(std::string_view profile, std::string_view botName,
                                                              std::string_view botID, std::string_view botAgentID,
                                                              std::string_view scopeType, std::string_view scopeID,
                                                              std::string_view runtime, std::string_view model,
                                                              std::string_view fingerprint);

 private:
  Daemon& d() const { return *daemon(); }

  std::atomic<Daemon*> daemon_{nullptr};
  MessageHandlers* handlers_ = nullptr;  // set with daemon_
  std::shared_ptr<ClaimOperationJournal> claimJournal_;
  std::shared_ptr<PrivateCloudMetadataStore> cloudMetadata_;
  std::unique_ptr<JournalCloudClaimRepair> cloudRepair_;  // with daemon_, when cloud is configured
  detail::SessionRecordWriter writer_;
  detail::LaunchBackoff launchBackoff_;
  SessionNudgeLocks nudgeLocks_;
  // Sessions (id and generation) whose busy-refused head has a later try
  // pending, with whether that try nudges as a replay.
  std::mutex busyNudgeMu_;
  std::map<std::string, bool, std::less<>> busyNudgeSessions_;
  std::shared_ptr<PrincipalSessions> principals_ = std::make_shared<DaemonPrincipalSessions>(*this);
  std::weak_ptr<TransientRuntimes> transientRuntimes_;
};

// Serves sessions.start, and sessions.stop, .status and .nudge, from the
// manager.
void InstallSessionStart(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager);
void InstallSessionOperations(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager);
// The principal-session hooks: the start-up sweep, the retry wait, the
// principal.sessions-retire and principal.proxy-refresh work, and the host
// retirement after a profile reload (InstallSessionManager installs them).
void InstallPrincipalSessionHooks(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager);
// The reload's sweep of superseded principal sessions, which must follow
// the native Codex reconciliation: install after the Codex listen hooks.
void InstallPrincipalReloadSweep(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager);

// What the store's repair asks of live sessions, answered by the manager of
// the daemon (inert, "live, nothing to report", until it serves one).
std::shared_ptr<SessionLiveness> SessionManagerLiveness(std::shared_ptr<SessionManager> manager);

// The store repair's replay of pending cloud claim operations
// (JournalCloudClaimRepair over the manager's claim journal and metadata
// store, judging claims by liveness); nothing is pending until the manager
// serves a daemon, or when it has no claim journal.
std::shared_ptr<CloudClaimRepair> SessionManagerCloudClaimRepair(
    std::shared_ptr<SessionManager> manager, std::shared_ptr<SessionLiveness> liveness,
    std::shared_ptr<CodexRepairAccess> codex = std::make_shared<InertCodexRepairAccess>());

// Makes the daemon's session manager from the services the message hooks
// get (its claim journal and metadata store) and sets it as their session
// manager; call before InstallMessageHooks.
std::shared_ptr<SessionManager> InstallSessionManager(DaemonHooks& hooks, const Paths& paths,
                                                      MessageServices& services);

}  // namespace pellmorbus
