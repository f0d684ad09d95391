// The per-account bus daemon: start-up and shutdown, the Unix and optional
// loopback TCP listeners, one request per connection, authorization, the
// operation table, the socket watchdog and the structured log.
//
// StartDaemon turns a filled DaemonOptions into a running daemon; Close
// undoes it once, in a fixed order. The daemon is shared: every task it
// starts (accept loops, connections, the watchdog, the closer) holds it, so
// requests still running after Close find a live daemon whose store answers
// "closed" instead of touching freed memory.
//
// Work of subsystems that are built later (session manager, notification
// pollers, native Codex listen, store repair, the message handlers) reaches
// the daemon through DaemonHooks: the bus run composition fills them in; the
// defaults do nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/daemon/listen_registry.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/daemon/pairing_state.h"
#include "internal/pellmorbus/daemon/principal_binding.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_open.h"
#include "internal/pellmorbus/home/set_aside.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class Store;
enum class StoreLook;
struct SessionRecord;
struct ServedProfiles;
struct BotRegistryEntry;
struct ProfileState;
struct AgentProfile;
struct socketResponseLogRequest;
struct requestPeerWatch;

using MentionAutoStartFunc =
    std::function<base::Error(const base::Context&, const Paths&, const std::string& handle)>;

// The input of StartDaemon. Every field may be left empty; StartDaemon then
// uses the default named beside it.
struct DaemonOptions {
  pellmorbus::Paths Paths;      // the current account's when Paths.Home is empty
  std::string Version;          // "dev"
  std::string FerlinsHome;      // the bus config's, else the default agent-team home
  std::string DefaultBaseURL;   // empty
  std::optional<uint32_t> ExpectedUID;                        // the process's real user id
  pellmorbus::PeerCredentialFunc PeerCredentialFunc;          // PeerCredentialFor
  std::shared_ptr<pellmorbus::NotificationClient> NotificationClient;  // none: pollers never start
  bool EnableNotificationPollers = false;
  bool DeferControlledCodexAdmission = false;
  bool ExternallyManaged = false;  // also on when Paths.BusTCPAddr is set
  std::shared_ptr<StockCodexAppServerClient> CodexAppServerClient;
  std::shared_ptr<TmuxController> Tmux;
  std::string TmuxBinary;
  std::shared_ptr<TmuxController> Zelk;
  std::string ZelkBinary;
  std::shared_ptr<TmuxController> Docker;
  std::function<base::Error(const base::Context&)> AfterSingletonAcquired;
  std::function<base::Error()> ShutdownCleanup;
  // A done signal: Close releases the singleton lock once the returned
  // context has ended; nullopt means no barrier.
  std::function<std::optional<base::Context>()> ShutdownBarrier;
  std::chrono::nanoseconds TmuxPollInterval{0};
  std::chrono::nanoseconds TmuxSubmitDelay{0};
  std::function<base::Result<std::string>()> PellmorExecutable;
  pellmorbus::LogWriter LogWriter;  // the log file
  Clock Now;                        // the wall clock
  bool AllowNonLoopbackTCP = false;
  std::string TCPListenAddr;  // no TCP listener
  bool DisableUnixListener = false;
  MentionAutoStartFunc MentionAutoStart;
  pellmorbus::PrincipalSyncBindingFunc PrincipalSyncBinding;                // none: local sync v2 off
  pellmorbus::PrincipalSessionClaimStateFunc PrincipalSessionClaimState;    // none: local sync v2 off
  PrincipalSyncBrokerFunc PrincipalSyncBroker;
  std::chrono::nanoseconds SocketWatchdogInterval{0};  // 15 s; negative disables
  std::chrono::nanoseconds StoreWatchInterval{0};      // 2 s; negative disables
  std::chrono::nanoseconds StartupInitTimeout{0};      // 60 s (also when negative)
  std::chrono::nanoseconds SocketRebindTimeout{0};     // 15 s (also when negative)
  // The work of later subsystems (hooks.h).
  DaemonHooks Hooks;
};

inline constexpr std::chrono::seconds kDefaultSocketWatchdogInterval{15};
// How often the store watch looks at the store's file; a fault it finds is
// taken for damage once it is still there at the next look (a look may meet
// a checkpoint half-written).
inline constexpr std::chrono::seconds kDefaultStoreWatchInterval{2};
inline constexpr std::chrono::seconds kDefaultStartupInitTimeout{60};
inline constexpr std::chrono::seconds kDefaultSocketRebindTimeout{15};
// How long the process waits, after Close, for requests still being answered.
inline constexpr std::chrono::seconds kShutdownTaskWait{5};

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs shutdown once; later calls wait for the first and return its error.
  base::Error Close();

  // Waits until every task this daemon started on its threads has ended:
  // the connections still being answered, background tasks, its loops.
  // Close does not wait for requests in flight; the process calls this
  // after Close and before it exits, so that no request still runs while
  // the program's globals are torn down. False when bound passed first.
  bool WaitForTasks(std::chrono::nanoseconds bound);

  // Waits, after Close, until the shutdown barrier has fired and the
  // singleton lock is released; true at once when Close released it
  // already. The process calls this before it exits: the shutdown behind the
  // barrier (the Docker runtimes' stop) dies with the process. False when
  // bound passed first.
  bool WaitForShutdownBarrier(std::chrono::nanoseconds bound);

  // The bound TCP address ("host:port", IPv6 in brackets) or "".
  std::string TCPAddr() const;

  // The request pipeline for one request line read from conn.
  SocketResponse HandleRequest(const base::Context& reqCtx, const base::Conn& conn, std::string_view line);

  // ---- state that the daemon's Parts and the plugged-in handlers share ----

  const Paths& paths() const { return paths_; }
  const std::string& version() const { return version_; }
  pid_t pid() const { return pid_; }
  base::TimePoint startedAt() const { return startedAt_; }
  base::TimePoint currentTime() const { return now_ ? now_() : base::TimePoint::clock::now(); }
  const base::Context& baseContext() const { return baseCtx_; }
  // The store; it stays allocated while the daemon lives, and answers with
  // an error once Close has closed it.
  Store& store() const { return *store_; }
  const structuredLogger& logger() const { return *logger_; }
  std::shared_ptr<const structuredLogger> loggerPtr() const { return logger_; }
  const DaemonHooks& hooks() const { return hooks_; }
  bool externallyManaged() const { return externallyManaged_; }
  const std::string& defaultBaseURL() const { return defaultBaseURL_; }
  std::shared_ptr<NotificationClient> notificationClient() const { return notificationClient_; }
  bool notificationPollersEnabled() const { return notificationPollersEnabled_; }
  // The pause between typing into a pane and pressing Enter.
  std::chrono::nanoseconds tmuxSubmitDelay() const { return tmuxSubmitDelay_; }
  // The session hosts the daemon was given (zelk and Docker may be absent),
  // the configured zelk program, the session poll intervals and the
  // program's own executable (empty when not configured).
  const std::shared_ptr<TmuxController>& tmuxController() const { return tmux_; }
  const std::shared_ptr<TmuxController>& zelkController() const { return zelk_; }
  const std::shared_ptr<TmuxController>& dockerController() const { return docker_; }
  const std::string& zelkBinary() const { return zelkBinary_; }
  std::chrono::nanoseconds tmuxPollInterval() const { return tmuxPollInterval_; }
  std::chrono::nanoseconds tmuxPollSlowInterval() const { return tmuxPollSlowInterval_; }
  const std::function<base::Result<std::string>()>& pellmorExecutable() const { return pellmorExecutable_; }
  // The result of the last dispatch of every ready-queue head.
  std::vector<MessageDispatchError> startupDispatchErrors() const;
  // Dispatches the ready-queue heads of one profile's managed bots now (a
  // bot that could not be launched before may be now); what failed.
  std::vector<MessageDispatchError> DispatchReadyQueueHeadsOf(const base::Context& ctx, const std::string& profile);
  // The files the start moved aside because they could not be read
  // (session records, pending claim and wait operations, then what its
  // repair met), in that order. Complete once StartDaemon has returned.
  const std::vector<SetAsideFile>& filesSetAsideAtStart() const { return setAsideAtStart_; }
  // Logs a file set aside as event (at warn: its path, aside_path and
  // reason); one set aside before the start is over is also among
  // filesSetAsideAtStart.
  void reportFileSetAside(std::string_view event, const SetAsideFile& file);

  // ---- the controlled native-Codex start-up hand-off (controlled_codex.cpp) ----

  // The generation of a deferred hand-off (empty when none) and whether it
  // still needs manual repair certification.
  std::string ControlledCodexStartupGeneration() const;
  bool ControlledCodexManualRepairRequired() const;
  // Completes the deferred hand-off for this daemon's version and process.
  base::Error CompleteControlledCodexStartup(const base::Context& ctx);
  // The completion as the socket operation asks for it.
  base::Error completeControlledCodexStartup(const base::Context& ctx, const std::string& generation,
                                             const std::string& version, pid_t pid);
  // The start-up decision (before the daemon is published): true when the
  // hand-off is deferred; an error fails start-up.
  base::Result<bool> decideControlledCodexStartup(const base::Context& ctx, const CodexDrainRecovery& rec,
                                                  bool deferByOption);
  // Whether native Codex lifecycle operations are blocked for every binding.
  bool codexLifecycleBlockedAll() const;
  // The lock of native Codex's conflict flags and fences (a leaf: never held
  // across a store call or another lock), and the lifecycle flag read with it
  // held.
  std::shared_mutex& codexConflictFenceMu() const { return codexConflictFenceMu_; }
  bool codexLifecycleBlockedAllLocked() const { return codexLifecycleBlockedAll_; }
  // Sets the lifecycle flag under the conflict fence lock.
  void setCodexLifecycleBlockedAll(bool blocked) {
    std::unique_lock lock(codexConflictFenceMu_);
    codexLifecycleBlockedAll_ = blocked;
  }
  // The Codex-listen mutex: the drain, resume and cancel operations hold it
  // throughout; it comes before the dispatch locks. The deferred start-up's
  // generation, read with it held.
  std::mutex& codexListenMu() const { return codexListenMu_; }
  const std::string& controlledCodexStartupGenerationLocked() const { return controlledCodexStartupGeneration_; }

  // Delivery locks: where both are needed the session lock comes first.
  std::mutex& sessionMu() { return sessionMu_; }
  std::mutex& busMu() { return busMu_; }
  // Held for reading around a message operation that names an expected
  // credential fingerprint; profile reload holds it for writing. It comes
  // after a native Codex binding's dispatch lock and before the session
  // lock (the whole order: messages/identity_lock.h).
  std::shared_mutex& profileIdentityMu() { return profileIdentityMu_; }

  // Listen claims and pull waiters (listen_registry.h), empty at start.
  ListenerRegistry& listenerRegistry() { return listeners_; }
  // Serialises every hand-over of a handle to one consumer (a listen claim,
  // a main transient runtime, a native Codex binding); taken before the
  // profile lock. Guards the main-establish reservations.
  std::mutex& listenEstablishMu() { return listenEstablishMu_; }
  std::map<std::string, int, std::less<>>& establishingMainLocked() { return establishingMain_; }

  // Starts fn as a background task that Close waits for; false (and fn not
  // run) once the daemon is closing.
  bool startBackgroundTask(std::function<void()> fn);

  // Why the store's file can no longer be used, once the store watch or a
  // failed operation found it damaged under the daemon (which then shuts
  // itself down); "" while it is sound.
  std::string storeFault() const;
  // After an operation failed on the store: looks at the store's file at
  // once, and when it is damaged, records that as the watch does (the
  // failure confirms the look) and answers why; "" when the file is sound.
  std::string confirmStoreFault();

  // ---- the Parts' own steps (internal to the bus package) ----

  void serveListener(std::shared_ptr<base::Listener> listener);
  // Runs serveListener on its own thread; Close waits for every such loop
  // to end after closing the listeners. False when no thread could be made
  // or the daemon is closing.
  bool startAcceptLoop(std::shared_ptr<base::Listener> listener);
  void handleConn(base::Conn conn);
  base::Error respondHandshake(base::Conn& conn, const std::string& nonce, const std::optional<SocketAuth>& auth);
  SocketResponse publicHealthResponse(const std::string& id);
  // dirs, when given, keeps the request's look-ups of the home and the bus
  // directory for the checks that follow (dispatch's).
  std::optional<SocketError> authorize(const base::Conn& conn, const SocketRequest& req,
                                       HomeDirsSeen* dirs = nullptr);
  base::Result<std::string> expectedCapabilityForAuth(const std::optional<SocketAuth>& auth);
  SocketResponse dispatch(const base::Context& reqCtx, const SocketRequest& req, HomeDirsSeen* dirs = nullptr);
  // The runtime, native Codex listen, agent, sync and principal operations
  // (dispatch_services.cpp); nullopt for any other operation.
  std::optional<SocketResponse> dispatchServices(const base::Context& reqCtx, const SocketRequest& req);
  // The full health answer as its compact JSON text.
  std::string fullHealth(HomeDirsSeen& dirs);
  void runSocketWatchdog(base::Context ctx);
  // The store watch (store_watch.cpp): what keeps the store's file from
  // being used any more, found by a look of its own that the daemon's
  // connection cannot hide (its page cache keeps what the file held): the
  // file gone from its path, another file in its place, or the file no
  // longer opening or reading as a database. "" while none of that holds.
  struct StoreFileFault {
    std::string error;
    bool gone = false;  // the file is no longer at its path (moved or removed)
    bool met = false;   // a statement of the daemon's met it (Store::DamageMet)
  };
  // depth: the watch reads the header, the schema and the -wal at its pace
  // (a look at every page, that often, would cost a store of many messages
  // a core; the daemon's statements tell of the other pages as they meet
  // them); the close, before it writes the -wal back, every page.
  StoreFileFault lookAtStoreFile(const base::Context& ctx, StoreLook depth) const;
  // The same without what the daemon's statements met: the file alone.
  StoreFileFault lookAtStoreFileItself(const base::Context& ctx, StoreLook depth) const;
  void runStoreWatch(base::Context ctx);
  // Records the fault, logs it and shuts the daemon down: it admits no work
  // it cannot record. The first fault recorded stays.
  void storeFileFailed(const StoreFileFault& fault);
  bool socketHealthy();
  void recoverLostSocket(const base::Context& ctx);
  // Profile health: profiles loaded, bots loaded, profile errors kept.
  struct ProfileHealth {
    size_t profilesLoaded = 0;
    size_t botsLoaded = 0;
    size_t profileErrors = 0;
  };
  ProfileHealth profileHealth() const;
  std::vector<std::string> agentProfileHandlesLoaded() const;
  nlohmann::ordered_json profileLoadErrorsSnapshot() const;
  // Loads the home's agent profiles and agent-team registry into the
  // daemon (an empty ferlins home means the current one); its problems are
  // in the result's errors (a ProfileReloadResult).
  nlohmann::ordered_json reloadProfiles(const base::Context& ctx, const std::string& ferlinsHome);
  // The served profile state (agent profiles, aliases, registry); a snapshot
  // that stays valid while held.
  std::shared_ptr<const ProfileState> servedProfileState() const;
  // The composition's principal binding answers (empty without local sync
  // v2).
  const PrincipalSyncBindingFunc& principalSyncBinding() const { return principalSyncBinding_; }
  const PrincipalSessionClaimStateFunc& principalSessionClaimState() const { return principalSessionClaimState_; }
  // Changes the served agent profiles in place, under the profile lock held
  // for writing: change edits a copy and answers whether it changed it; a
  // changed state is served and handed to ServedProfilesChanged.
  void changeServedAgentProfiles(const std::function<bool(std::map<std::string, AgentProfile>&)>& change);
  base::Error backfillStoreBotIdentityColumns(const base::Context& ctx);

  // ---- mention auto-start (mention_autostart.cpp) ----
  // Called by cloud notification ingest after a new cloud message was
  // stored; never blocks on the launch.
  void maybeAutoStartRuntimeForMention(const base::Context& ctx, const std::string& profile,
                                       const std::string& rawKind, const BotRegistryEntry& entry);
  bool mentionAutoStartTargetIsLive(const base::Context& ctx, const std::string& profile,
                                    const BotRegistryEntry& entry);
  bool reserveMentionAutoStart(const std::string& profile);
  void finishMentionAutoStart(const std::string& profile, const base::Error& err);
  void runMentionAutoStart(const std::string& profile, const BotRegistryEntry& entry);
  base::CancelContext mentionAutoStartLaunchCtx();
  base::TimePoint nowUTC() const { return currentTime(); }

 private:
  friend base::Result<std::shared_ptr<Daemon>> StartDaemon(const base::Context& ctx, DaemonOptions options);
  Daemon() = default;
  void closeOrphanListener(const std::shared_ptr<base::Listener>& listener, const std::optional<base::Stat>& info,
                           bool removePath);
  // A detached task holding the daemon; false when no thread could be made.
  bool startThread(std::function<void()> fn);
  // logged, when given, receives what the response-write lines name of the
  // request.
  // watch, when given, is started once the request is decoded (unless the
  // operation answers without waiting), and its context is then the
  // request's instead of reqCtx.
  SocketResponse handleRequestLine(const base::Context& reqCtx, const base::Conn& conn, std::string_view line,
                                   socketResponseLogRequest* logged, requestPeerWatch* watch);

  Paths paths_;
  std::string version_;
  uint32_t expectedUID_ = 0;
  // The owner capability as last read, checked unchanged on every use.
  PrivateFileCache ownerCapability_;
  // The pairing state health reports, checked unchanged on every use.
  pairingStateCache pairingState_;
  // The auto_update object health reports, checked unchanged on every use.
  autoUpdateHealthCache autoUpdateHealth_;
  pid_t pid_ = 0;
  base::TimePoint startedAt_{};
  std::string startedAtText_;  // startedAt_ in RFC 3339, as health reports it
  std::mutex setAsideMu_;  // guards setAsideAtStart_ and started_
  std::vector<SetAsideFile> setAsideAtStart_;
  bool started_ = false;
  Clock now_;

  mutable std::mutex socketMu_;  // guards listener_ and socketFileInfo_
  std::shared_ptr<base::Listener> listener_;
  std::optional<base::Stat> socketFileInfo_;
  std::shared_ptr<base::Listener> tcpListener_;
  std::optional<base::Stat> pidFileInfo_;
  std::chrono::nanoseconds socketWatchdogInterval_{0};
  std::chrono::nanoseconds socketRebindTimeout_{0};
  std::shared_ptr<base::CancelContext> socketWatchdogDone_;
  // The store's file as the start opened it, the watch's pace and end, and
  // the fault found (guarded by storeFaultMu_; a store with a fault closes
  // without writing back into its file).
  std::optional<base::Stat> storeFileInfo_;
  std::chrono::nanoseconds storeWatchInterval_{0};
  std::shared_ptr<base::CancelContext> storeWatchDone_;
  mutable std::mutex storeFaultMu_;
  std::string storeFault_;

  base::Fd lockFile_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<structuredLogger> logger_;
  base::Context baseCtx_;
  // The background context a socket request starts from (shutdown does not
  // cancel it), held here so that a request refers to it rather than copying
  // it: every copy counts on one reference shared by all threads.
  const base::Context requestBackground_;
  base::CancelFunc shutdownCancel_;

  std::mutex closeMu_;
  std::condition_variable closeCv_;
  bool closeStarted_ = false;
  bool closeDone_ = false;
  base::Error closeErr_;

  std::shared_mutex profileIdentityMu_;
  mutable std::shared_mutex profileMu_;
  std::shared_ptr<const ServedProfiles> profiles_;
  std::string ferlinsHome_;
  std::string defaultBaseURL_;
  std::function<base::Result<std::string>()> pellmorExecutable_;

  std::shared_ptr<TmuxController> tmux_, zelk_, docker_;
  std::string zelkBinary_;
  std::chrono::nanoseconds tmuxPollInterval_{0}, tmuxPollSlowInterval_{0}, tmuxSubmitDelay_{0};
  std::shared_ptr<StockCodexAppServerClient> codexAppServerClient_;
  PeerCredentialFunc peerCredentialFunc_;
  std::shared_ptr<NotificationClient> notificationClient_;
  bool notificationPollersEnabled_ = false;
  bool externallyManaged_ = false;

  mutable std::shared_mutex codexConflictFenceMu_;  // guards codexLifecycleBlockedAll_
  bool codexLifecycleBlockedAll_ = false;
  mutable std::mutex codexListenMu_;  // guards the two below; serialises completions
  std::string controlledCodexStartupGeneration_;
  bool controlledCodexManualRepairRequired_ = false;
  mutable std::mutex startupDispatchMu_;
  std::vector<MessageDispatchError> startupDispatchErrors_;
  void setStartupDispatchErrors(std::vector<MessageDispatchError> errors);
  // Dispatches every ready-queue head and starts the pollers (start-up, or
  // a completed deferred hand-off).
  void dispatchReadyQueuesAndActivatePollers(const base::Context& ctx);

  // The tasks running on the daemon's threads (startThread).
  struct taskCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<taskCount> tasks_ = std::make_shared<taskCount>();

  std::mutex backgroundSyncMu_;
  std::condition_variable backgroundCv_;
  bool backgroundSyncClosing_ = false;
  int backgroundTasks_ = 0;

  std::mutex sessionMu_;
  std::mutex busMu_;

  std::mutex acceptMu_;
  std::condition_variable acceptCv_;
  int acceptLoops_ = 0;                               // threads accepting, over all listeners
  std::map<const base::Listener*, int> acceptWaiting_;  // the same per listener
  bool acceptStopped_ = false;                        // Close has begun closing the listeners

  ListenerRegistry listeners_;
  std::mutex listenEstablishMu_;
  std::map<std::string, int, std::less<>> establishingMain_;

  DaemonHooks hooks_;
  std::function<base::Error()> shutdownCleanup_;
  std::function<std::optional<base::Context>()> shutdownBarrier_;
  // Set by Close when the singleton lock waits for the barrier: ends once
  // the lock is released (closeMu_).
  std::optional<base::Context> lockReleased_;
  MentionAutoStartFunc mentionAutoStart_;
  struct mentionAutoStartRecord {
    bool inFlight = false;
    base::TimePoint lastAttempt{};  // zero before the first reservation
    int failures = 0;
  };
  std::mutex mentionAutoStartMu_;  // a leaf lock over the next field
  std::map<std::string, mentionAutoStartRecord> mentionAutoStartState_;
  PrincipalSyncBindingFunc principalSyncBinding_;
  PrincipalSessionClaimStateFunc principalSessionClaimState_;
  PrincipalSyncBrokerFunc principalSyncBroker_;
};

// Starts the daemon of one home. ctx is its parent: when ctx ends the
// daemon closes itself.
base::Result<std::shared_ptr<Daemon>> StartDaemon(const base::Context& ctx, DaemonOptions options);

// The request's answer parts as one response.
SocketResponse okResponse(const std::string& id, const nlohmann::json& result);
SocketResponse okResponse(const std::string& id, const nlohmann::ordered_json& result);
// A result that is one typed record, in its declared field order.
SocketResponse okRecordResponse(const std::string& id, const nlohmann::ordered_json& record);
SocketResponse errorResponse(const std::string& id, std::string code, std::string message, bool retryable);

// The texts of start-up refusals.
inline constexpr std::string_view kNonLoopbackTCPRefusal =
    "refusing to bind bus TCP listener to non-loopback address %q without AllowNonLoopbackTCP "
    "(PELLMOR_IO_BUS_TCP_ALLOW_NONLOOPBACK=1)";
// The answer of sessions.start, .stop, .reset-complete, .status and .nudge on
// a daemon without a session manager (retryable).
inline constexpr std::string_view kSessionManagerUnavailable = "managed session manager is unavailable";
inline constexpr std::string_view kNoListenerRefusal =
    "no bus listener configured: enable the Unix socket or set PELLMOR_IO_BUS_TCP_LISTEN";

}  // namespace pellmorbus
