// The daemon's transient runtimes: agent runtimes started on request
// (runtime.start, behind `pellmor run`) in a terminal session of their own.
// One object per session manager keeps the table of tracked runtimes and
// the reservations that allow one main runtime per profile and stable bot
// identity; each tracked runtime has a supervising task (a nudge loop for a
// main runtime, a plain wait for a task runtime) and a watch sub-task.
//
// Locks: the table mutex is a leaf held only for map work, never across a
// controller or store call, a verification or a wait for a task. A runtime
// start holds the profile-identity lock for reading for its whole run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/once_signal.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/transient_runtimes.h"

namespace pellmorbus {

class Daemon;
class SessionManager;
class TmuxController;

// How long the supervision of a transient runtime waits between steps.
struct TransientRuntimeTimings {
  std::chrono::nanoseconds attachLimit = std::chrono::seconds(2);
  std::chrono::nanoseconds attachStep = std::chrono::milliseconds(50);
  std::chrono::nanoseconds startupInputLimit = std::chrono::seconds(5);
  std::chrono::nanoseconds startupInputStep = std::chrono::milliseconds(100);
  std::chrono::nanoseconds startupInputQuiet = std::chrono::milliseconds(1250);
  std::chrono::nanoseconds pollerBackoff = std::chrono::seconds(5);
  std::chrono::nanoseconds idlePause = std::chrono::milliseconds(250);
};

// The package's setting (tests shorten it before the daemon starts).
TransientRuntimeTimings& transientRuntimeTimings();

// One tracked runtime, shared by the table and its tasks.
struct TransientRuntimeEntry {
  TransientRuntimeRecord record;
  base::Context ctx;  // the supervision of this runtime ends with it
  base::CancelFunc cancel;
  std::shared_ptr<base::OnceSignal> done = std::make_shared<base::OnceSignal>();
  std::set<std::string> expectedNames;
  std::mutex mu;  // guards the two ids below
  std::string lastNudgedMessageID;
  std::string lastRewakeSkipMessageID;

  // The poller's wait for a cloud wake, which a stored local message ends.
  std::mutex wakeMu;          // guards the two below
  base::CancelFunc endWait;   // the wait in progress, if any
  bool wakePending = false;   // a wake that came while no wait was in progress
  void wakeForLocalMessage() {
    std::lock_guard l(wakeMu);
    if (endWait) {
      endWait();
    } else {
      wakePending = true;
    }
  }
};
using TransientRuntimePtr = std::shared_ptr<TransientRuntimeEntry>;

// The health of runtime.status and runtime.list.
struct TransientRuntimeStatusView {
  TransientRuntimeRecord runtime;
  std::string health;  // "healthy", "busy" or "unknown"
};

class TransientRuntimes : public std::enable_shared_from_this<TransientRuntimes> {
 public:
  explicit TransientRuntimes(std::shared_ptr<SessionManager> manager);
  ~TransientRuntimes();

  // ---- runtime.start ----
  struct Started {
    TransientRuntimeRecord record;
    bool existing = false;
  };
  SocketResult<Started> startTransientRuntime(const SocketRequest& req);

  // ---- the table ----
  TransientRuntimePtr activeMainTransientRuntimeForTarget(std::string_view profile, const BotRegistryEntry& bot);
  bool reserveTransientRuntimeRecord(const TransientRuntimeRecord& record);
  void activateTransientRuntime(const TransientRuntimePtr& entry);
  void removeTransientRuntimeReservation(std::string_view profile, std::string_view role, std::string_view runID);
  // Verifies the target's main runtime and forgets it when it is gone.
  bool clearInactiveTransientRuntimeForTarget(std::string_view profile, const BotRegistryEntry& bot);
  // Whether a runtime of the profile or bot identity is still tracked.
  bool principalTransientRetirementPending(std::string_view profile, std::string_view botID,
                                           std::string_view botAgentID);
  std::vector<std::string> activeMainProfiles();
  // Ends the cloud-wake waits of the profile's runtimes.
  void wakeForLocalMessage(std::string_view profile);
  TransientRuntimePtr find(std::string_view runID);
  // Whether a tracked runtime runs in the session of host and name.
  bool tracksSession(std::string_view host, std::string_view sessionName);

  // ---- supervision ----
  void launchTransientRuntime(const TransientRuntimePtr& entry);
  std::optional<SocketError> verifyTransientRuntime(const base::Context& ctx, const TransientRuntimeEntry& entry);
  std::optional<SocketError> waitForTransientRuntime(const std::set<std::string>& expected,
                                                     std::chrono::nanoseconds limit,
                                                     const TransientRuntimeRecord& record);
  void waitForTransientRuntimeStartupInput(const base::Context& ctx, TmuxController& controller,
                                           const TransientRuntimeRecord& record);
  // (handled, error) of one nudge cycle.
  std::pair<bool, std::optional<SocketError>> nudgeTransientReadyQueueHead(const base::Context& ctx,
                                                                           TransientRuntimeEntry& entry);

  // ---- stop, status, list, forgetting ----
  OperationResult stopTransientRuntimeForRequest(const SocketRequest& req);
  OperationResult transientRuntimeStatusForRequest(const SocketRequest& req);
  OperationResult listTransientRuntimesForRequest(const SocketRequest& req);
  bool forgetInactiveTransientRuntime(const TransientRuntimePtr& entry, const std::optional<SocketError>& err);
  void removeTransientRuntime(const TransientRuntimePtr& entry);

  // ---- daemon start, reload and close ----
  base::Error reconcileTransientRuntimes(const base::Context& ctx);
  base::Error retirePrincipalBoundTransientRuntimes(const base::Context& ctx);
  bool transientRuntimeRequiresPrincipalIsolation(const TransientRuntimeRecord& record);
  void stopAllTransientRuntimes();

 private:
  Daemon& d() const;
  std::shared_ptr<TmuxController> controllerForHost(std::string_view host) const;
  // The bot of a profile (an empty entry when it is not loaded as itself).
  BotRegistryEntry transientRuntimeBotForProfile(std::string_view profile);
  std::optional<SocketError> inspect(const TransientRuntimePtr& entry, std::string* health);
  // Removes entry and its index entries when the table still holds it.
  bool removeLocked(const TransientRuntimePtr& entry);
  TransientRuntimePtr findMainByStableIdentityLocked(std::string_view profile, std::string_view botID,
                                                     std::string_view botAgentID);
  void deleteRowLogged(const TransientRuntimeRecord& record);
  void runSupervision(const TransientRuntimePtr& entry);
  void watchTransientRuntime(const base::Context& ctx, const TransientRuntimePtr& entry,
                             const base::CancelFunc& stop);
  void runNudgeLoop(const base::Context& ctx, const TransientRuntimePtr& entry);
  // Whether the instruction was sent; a failure is logged.
  bool sendStartupInstruction(const std::string& baseURL, const std::string& handle,
                              const TransientRuntimeRecord& record, const BotRegistryEntry& bot);

  std::shared_ptr<SessionManager> m_;
  std::mutex mu_;  // the table: guards the three maps
  std::map<std::string, TransientRuntimePtr, std::less<>> runtimes_;
  std::map<std::string, std::string, std::less<>> mainProfiles_;
  std::map<std::string, std::string, std::less<>> mainIDs_;
};

namespace detail {

// The text with every CR LF pair, then every lone CR, made LF; trimmed.
std::string normalizeStartupPaneSnapshot(std::string_view text);
// The configured zelk program, cleaned, when it is a safe absolute path;
// else empty.
std::string transientRuntimeZelkBinaryRecordValue(std::string_view zelkBinary);
// The socket error of a NewSession that failed (all retryable).
SocketError launchTransientRuntimeSocketError(const base::Error& err, const TransientRuntimeRecord& record);
// "bot_id:<id>" and "bot_agent_id:<id>" for the identities the record has.
std::vector<std::string> transientRuntimeStableKeys(const TransientRuntimeRecord& record);
// Profile-scoped owner authorization of runtime.start, .status and .list.
std::optional<SocketError> checkTransientProfileOwner(const SocketRequest& req, std::string_view profile);
// Two bot ids match only when both are set.
inline bool sameTransientBotID(std::string_view a, std::string_view b) { return !a.empty() && !b.empty() && a == b; }
// The order of runtime.list: main first, then started_at, then run id.
bool transientRuntimeListBefore(const TransientRuntimeRecord& a, const TransientRuntimeRecord& b);

}  // namespace detail

// Fills the runtime.* operations and the daemon's transient-runtime hooks
// (start-up re-adoption, close, listen claims, mention auto-start) and the
// principal retirement of transient runtimes.
std::shared_ptr<TransientRuntimes> InstallTransientRuntimeHooks(DaemonHooks& hooks,
                                                                std::shared_ptr<SessionManager> manager);

}  // namespace pellmorbus
