// How the work of later subsystems reaches the daemon. The daemon core calls
// the session manager, the notification pollers, native Codex listen, the
// store's repair and the message handlers only through the hooks below; the
// bus run composition (and tests) fill them in. An empty hook is inert:
// start-up and shutdown skip its step, and an operation without a handler
// answers UNAVAILABLE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class Daemon;
class Store;
struct SessionRecord;
struct BotRegistryEntry;
struct ProfileState;
// Session hosts (tmux, zelk, Docker), the service's notification interface
// and the Codex app-server client: defined by their own subsystems; the
// daemon only keeps them.
class TmuxController;
class NotificationClient;
class StockCodexAppServerClient;

// The answer of one operation: a result (compact JSON text) or an error.
struct OperationResult {
  std::optional<std::string> Result;
  std::optional<SocketError> Error;

  // The result's keys in byte order, as every answer has them (SetResult).
  static OperationResult Ok(const nlohmann::json& value);
  static OperationResult Ok(const nlohmann::ordered_json& value);
  static OperationResult Fail(SocketError err);
  static OperationResult Fail(std::string code, std::string message, bool retryable);

  // The response line of request id carrying this answer (a result that is
  // absent is JSON null).
  SocketResponse ToResponse(std::string id) &&;
};

// Serves one operation that passed authorization and the gate. reqCtx ends
// when the caller goes away; it carries the request (see diagnostics.h).
using OperationHandler =
    std::function<OperationResult(Daemon& d, const base::Context& reqCtx, const SocketRequest& req)>;

using PeerCredentialFunc = std::function<base::Result<PeerCredential>(const base::Conn&)>;

// The principal sync broker (sync.manifest, sync.read, sync.snapshot,
// sync.archive) for a verified session caller.
using PrincipalSyncBrokerFunc = std::function<OperationResult(
    const base::Context& reqCtx, const SessionRecord& session, const std::string& op, const nlohmann::json& params)>;

// What native Codex drain recovery tells start-up: whether admission stays
// closed, and the drain generation of a pending controlled start-up. With a
// generation pending, InspectControlledCodexRepair fills in the two flags.
struct CodexDrainRecovery {
  bool BlockedAll = false;
  std::string PendingGeneration;
  // Reading the automatic-update state failed, or the state asks for a
  // certified restart.
  bool RepairCertification = false;
  // The control row records a manual repair of this generation and version.
  bool RepairMarked = false;
};

// The native Codex admission control row, as far as the controlled
// start-up hand-off reads it.
struct CodexListenDrainView {
  std::string AdmissionGeneration;
  bool Draining = false;
  std::string LastCompletedGeneration;
  std::string LastCompletedVersion;
  std::string ManualRepairGeneration;
  std::string ManualRepairVersion;
};

// Notification poller health for the health answer: whether pollers run and
// the statuses (a JSON array as compact text; "[]" when none).
struct PollerHealth {
  bool Enabled = false;
  std::string StatusesJSON = "[]";
};

// A tracked transient runtime as the daemon core sees it: the session
// manager keeps the record and its tables; the core only hands it back.
struct TransientRuntimeRef {
  std::string RunID;
  std::string Profile;
  std::string Role;  // "main" or "task"
};

// What the listen handles see of a native Codex listen binding.
struct CodexListenBindingSummary {
  std::string Profile;
  std::string State;  // "active", ...
  std::string Generation;
  base::TimePoint CreatedAt{};
};

// A transient runtime that runtime.start answered: the record (compact JSON
// text) and whether it was the profile's main runtime already running.
struct StartedTransientRuntime {
  std::string RuntimeJSON;
  bool Existing = false;
};

// The handlers behind the runtime, native Codex listen, agent and principal
// operations (dispatch_services.h). An empty one answers UNAVAILABLE.
struct ServiceOperationHooks {
  // ---- transient runtimes (session manager) ----
  std::function<std::expected<StartedTransientRuntime, SocketError>(Daemon&, const SocketRequest&)>
      StartTransientRuntime;
  OperationHandler StopTransientRuntime;   // ok, run_id, state
  OperationHandler TransientRuntimeStatus;  // runtime, health
  OperationHandler ListTransientRuntimes;   // runtimes

  // ---- native Codex listen ----
  // The public view of the new binding (compact JSON text).
  std::function<std::expected<std::string, SocketError>(Daemon&, const base::Context&, const SocketRequest&)>
      BindCodexListen;
  OperationHandler StatusCodexListen;
  OperationHandler StopCodexListen;
  OperationHandler AbandonCodexListen;
  OperationHandler ReceiveCodexListenContent;
  OperationHandler CompleteCodexListenOutput;
  // The drain's owner is the verified peer process.
  std::function<OperationResult(Daemon&, const base::Context&, int peerPID)> DrainCodexListen;
  std::function<OperationResult(Daemon&, const base::Context&, const std::string& generation)>
      ResumeCodexListenAdmission;
  std::function<OperationResult(Daemon&, const base::Context&, const std::string& generation, int peerPID)>
      CancelOwnedCodexListenDrain;
  // The controlled start-up hand-off's completion (controlled_codex.h).
  std::function<base::Error(Daemon&, const base::Context&, const std::string& generation, const std::string& version,
                            int64_t pid)>
      CompleteControlledCodexStartup;
  // agents.mint-ephemeral is served from Operations (mint.h).

  // ---- principal Docker runtimes ----
  // The Docker controller's stop-proxy operation; empty when there is no
  // controller or it cannot stop proxies.
  std::function<base::Error(const std::string& key)> StopPrincipalProxy;
  std::function<std::optional<SocketError>(Daemon&, const base::Context&, const std::string& key)>
      RefreshPrincipalSession;
  // Session lock held; the ids of the messages whose claims were released.
  std::function<std::expected<std::vector<std::string>, SocketError>(Daemon&, const std::string& key,
                                                                     const std::string& reason)>
      RetirePrincipalSessionRecordsLocked;
};

struct DaemonHooks {
  // Operation handlers by operation name (message, session, runtime,
  // listen, agent, sync and principal operations). The daemon's own
  // operations (health, health.private, reload-profiles, sessions.register)
  // are not looked up here.
  std::map<std::string, OperationHandler, std::less<>> Operations;
  // The typed handlers of the runtime, native Codex, agent and principal
  // operations; an Operations entry of the same name takes precedence.
  ServiceOperationHooks Services;

  // ---- listen handles: the other consumers of a handle ----
  // Called with the daemon's listen-establish lock held (listen.claim and
  // main-establish reservations): they must not take it themselves.
  // The profiles of active main transient runtimes.
  std::function<std::vector<std::string>(Daemon&)> ActiveMainTransientRuntimeProfiles;
  std::function<base::Result<std::vector<CodexListenBindingSummary>>(Daemon&, const base::Context&)>
      ListCodexListenBindings;
  std::function<base::Result<std::optional<CodexListenBindingSummary>>(Daemon&, const base::Context&,
                                                                       const std::string& profile)>
      CodexListenBindingForProfile;
  // Native Codex listening is fail-closed for the handle (a conflict fence).
  std::function<bool(Daemon&, const std::string& handle)> CodexListenFailClosed;

  // ---- store repair and the ready queue ----
  // Start-up reconciliation; returns the number of actions taken.
  std::function<base::Result<size_t>(Daemon&, const base::Context&)> ReconcileStartup;
  std::function<std::vector<MessageDispatchError>(Daemon&, const base::Context&)> DispatchReadyQueueHeads;
  // The heads of one profile's managed bots only.
  std::function<std::vector<MessageDispatchError>(Daemon&, const base::Context&, const std::string& profile)>
      DispatchReadyQueueHeadsOf;

  // ---- native Codex listen ----
  std::function<base::Result<CodexDrainRecovery>(Store&, const base::Context&, const std::string& version,
                                                 base::TimePoint now)>
      RecoverCodexListenDrainOnStartup;
  // Only called when a controlled start-up is pending; sets the flags of
  // the recovery.
  std::function<base::Error(Store&, const base::Context&, CodexDrainRecovery&)> InspectControlledCodexRepair;
  // The control row, and the reopening of admission after a controlled
  // start-up (true when exactly one row changed). Without them a controlled
  // start-up cannot complete.
  std::function<base::Result<CodexListenDrainView>(Store&, const base::Context&)> CodexListenDrainState;
  std::function<base::Result<bool>(Store&, const base::Context&, const std::string& generation,
                                   const std::string& version, base::TimePoint now)>
      CompleteControlledCodexListenStartup;
  std::function<base::Error(Store&, const base::Context&, base::TimePoint now)> RecoverCodexListenAttemptsOnStartup;
  std::function<void(Daemon&, const base::Context&)> SyncCodexListenCredentialProfiles;
  std::function<base::Error(Daemon&, const base::Context&)> RestartCodexListenLeaseKeepers;
  // The start-up decision of the controlled hand-off: true when deferred.
  // Empty: Daemon::decideControlledCodexStartup without deferral by option.
  std::function<base::Result<bool>(Daemon&, const base::Context&, const CodexDrainRecovery&)> ControlledCodexStartup;

  // ---- session manager ----
  std::function<base::Error(Daemon&, const base::Context&)> RetireSupersededPrincipalSessions;
  std::function<base::Error(Daemon&, const base::Context&)> ReconcileTransientRuntimes;
  // Runs until the context ends.
  std::function<void(Daemon&, const base::Context&)> RunManagedSessionDailyResetLoop;
  std::function<void(Daemon&)> StopAllTransientRuntimes;
  // Waits for the principal host-retirement retry task, if one runs.
  std::function<void(Daemon&)> WaitPrincipalRetirementRetry;

  // ---- transient runtimes (session manager) ----
  // The tracked main-role runtime of a profile and bot (matched by stable
  // bot identity); none without the hook.
  std::function<std::optional<TransientRuntimeRef>(Daemon&, const std::string& handle, const BotRegistryEntry&)>
      ActiveMainTransientRuntimeForTarget;
  // Whether the runtime still runs in its pane: no error, "PANE_BUSY" for a
  // busy pane, "CONFLICT" for a pane that is gone.
  std::function<std::optional<SocketError>(Daemon&, const base::Context&, const TransientRuntimeRef&)>
      VerifyTransientRuntime;
  // Forgets a runtime found inactive; false when it is no longer the tracked
  // one.
  std::function<bool(Daemon&, const TransientRuntimeRef&, const SocketError&)> ForgetInactiveTransientRuntime;

  // ---- notification pollers ----
  std::function<void(Daemon&)> ActivateNotificationPollers;
  std::function<void(Daemon&)> StopAllNotificationPollers;
  std::function<PollerHealth(Daemon&)> NotificationPollerHealth;
  // Brings the pollers in line with the served profiles, or stops every
  // poller (stopAll) after a failed reload.
  std::function<void(Daemon&, bool stopAll)> SyncNotificationPollers;

  // ---- served profiles ----
  // Called with the newly served profile state while profile load (start-up
  // and reload) still holds the profile-identity and profile-state write
  // locks, so views built from it change together with the state. Must not
  // call the daemon's profile methods (they take those locks).
  std::function<void(Daemon&, const ProfileState&)> ServedProfilesChanged;

  // ---- profile reload follow-ups (after the new profiles are served) ----
  // Retirement of principal-bound runtimes and sessions, native Codex
  // reconciliation and credentials, superseded sessions; returns (code,
  // message) of each step that failed. "RECONCILE_CODEX_LISTEN_FAILED" ends
  // the reload with every poller stopped.
  std::function<std::vector<std::pair<std::string, std::string>>(Daemon&, const base::Context&)>
      AfterProfileReload;
};

}  // namespace pellmorbus
