// A home's own background service: the direct install through launchd or
// systemd (when `bus install` does not route through the supervisor),
// `bus start`, `bus stop` and `bus status` on that service, the socket probe
// and the socket reclaim that frees a daemon socket for a new daemon.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "internal/base/context.h"
#include "internal/base/seams.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmor::cmd {

inline constexpr std::string_view kDaemonLivenessText =
    "the daemon is reachable on the bus socket (socket probe), so it is running";

// "pellmor bus <command> supports macOS launchd and Linux systemd --user; ...",
// its `bus run` for the account of the invocation (invocationBusRunCommand).
std::string unsupportedPersistentServiceText(std::string_view command);
// The same after the cause where systemd user services are used but no user
// manager answers the session: that none answers, and that logging in to a
// session that runs one and trying again is the other way.
std::string noSystemdUserManagerText(std::string_view command);

// The result objects of the service commands: the record's common keys with
// extra's keys set over them.
nlohmann::json launchdResult(const launchAgentConfig& config, const nlohmann::json& extra);
nlohmann::json systemdResult(const systemdServiceConfig& config, const nlohmann::json& extra);

// The direct install: store and owner capability, bus configuration, the
// definition, the old daemon stopped and its socket reclaimed, the new one
// started. serviceChanged (may be empty) is called once the definition on
// disk is the new one: a failure before it left the service as it was.
base::Result<nlohmann::json> busInstallLaunchdResultContext(const base::Context& ctx, std::string_view home,
                                                            std::string_view ferlinsHome, std::string_view binaryPath,
                                                            bool dryRun,
                                                            const std::function<void()>& serviceChanged = {});
base::Result<nlohmann::json> busInstallSystemdResultContext(const base::Context& ctx, std::string_view home,
                                                            std::string_view ferlinsHome, std::string_view binaryPath,
                                                            bool dryRun,
                                                            const std::function<void()>& serviceChanged = {});

// Stops the home's own service and keeps its manager from starting the
// daemon again, now or at the user's next login (systemd: stop, disable;
// launchd: bootout, disable); its definition stays, and the next direct
// install enables it again. Nothing is done where neither manager is used.
base::Error disableHomeServiceContext(const base::Context& ctx, std::string_view home);

// What is left of a supervised home whose daemon could not start, once the
// supervisor was asked to stop it.
inline constexpr std::string_view kSupervisorKeepsHomeStoppedText =
    "the supervisor keeps the home, stopped: it starts its daemon neither now nor at its own next start";

// Leaves the home's service as a failed install leaves it, for a home whose
// daemon cannot start: a home the supervisor owns is stopped there (it
// starts it neither now nor at its own next start); the home's own unit or
// launch agent is stopped and disabled (disableHomeServiceContext), its
// definition kept. Answers what was done, to follow a sentence that names
// the failure: "; <kSupervisorKeepsHomeStoppedText>" or serviceDisabledText
// (daemon_start.h); "" when the home has no service installed.
base::Result<std::string> leaveHomeServiceStoppedContext(const base::Context& ctx, const Paths& paths);

// The native Codex drain a stop or a removal of the service holds.
struct ServiceCodexDrain {
  CodexListenDrainLease lease;
  // It was one an install (or an update) kept for a replacement daemon
  // that never served: no daemon answers and no running process owns it.
  // This process took it over as a repair takes it over (retained, owned
  // here, its start-up markers gone); once the service is stopped or
  // removed, settleUnservedServiceCodexDrain ends it.
  bool unserved = false;
  // No barrier was published (the lease is empty): no daemon answers, and
  // the store's file cannot be opened or read, so no daemon can start on it
  // to admit Codex work. The command goes on and says so
  // (unpublishedBarrierText).
  std::optional<UnreadableStore> unreadableStore;
  // No barrier was published either: the store's disk refuses writes ("the
  // disk holding <store> is read-only; <mend>"), so no daemon can start on
  // it, and one that answers cannot record Codex work, to admit it. Told as
  // above.
  std::string refusingDisk;
  // No barrier was published (the lease is empty): the daemon answers on
  // its socket, but the owner capability that every request of ours carries
  // cannot be used, so it cannot be asked to; it holds its process lock, so
  // none can be published offline either. A command that stops or removes
  // the service goes on (the service manager stops the daemon) and says so.
  std::optional<UnusableOwnerCapability> unusableCapability;
  // No barrier was published (the lease is empty): no daemon answers, and
  // the home's singleton lock file cannot be opened, so no daemon can start
  // to admit Codex work, and none can be published offline under the lock.
  // Told as above.
  std::optional<pellmorbus::UnusableDaemonLock> unusableLock;
};
// "the native Codex barrier was not published: <the store's error>".
std::string unpublishedBarrierText(const UnreadableStore& store);
// "the native Codex barrier was not published: the daemon answers, but
// <UnusableOwnerCapabilityText>".
std::string unpublishedBarrierText(const UnusableOwnerCapability& cap);
// "the native Codex barrier was not published: <UnusableDaemonLockText>;
// <mend>".
std::string unpublishedBarrierText(const pellmorbus::UnusableDaemonLock& lock);
// Opens the drain (beginCodexListenLifecycleDrainFunc), first taking over an
// unserved one as above; goes without one as above.
base::Result<ServiceCodexDrain> beginCodexListenLifecycleDrainTakingOverUnserved(const base::Context& ctx,
                                                                                const Paths& paths);
// The same before the service is stopped or removed: work in flight refuses
// with inFlightText, another failure is
// "publish native Codex <step> barrier: <error>"; a barrier that was not
// published is told on standard error (codexLifecycleDrainProgress).
base::Result<ServiceCodexDrain> beginServiceCodexDrain(const base::Context& ctx, const Paths& paths,
                                                       std::string_view inFlightText, std::string_view step);
// Ends an unserved drain once the service is stopped or removed: reopens
// admission, unless a repair is still owed (the automatic-update state asks
// for a certified start, or the supervisor keeps the home), when the drain
// is offered to that repair instead. Answers whether it was offered.
base::Result<bool> settleUnservedServiceCodexDrain(const base::Context& ctx, const ServiceCodexDrain& drain,
                                                   const Paths& paths, bool supervised);
// settleUnservedServiceCodexDrain once the service was stopped or removed
// (err: how that went), with "native_codex_repair_required" set in result
// when the drain went to the repair owed; report, when given, then writes
// the result out. A drain that could not be settled is added to err, or,
// without one, fails as "<done> but native Codex admission could not be
// reopened" (done: "service stopped", "daemon uninstalled").
base::Error finishUnservedServiceCodexDrain(const base::Context& ctx, const ServiceCodexDrain& drain,
                                            const Paths& paths, bool supervised, nlohmann::json& result,
                                            base::Error err, std::string_view done,
                                            const std::function<base::Error()>& report = nullptr);

// A home's own service that is installed but that its manager will not start
// at the user's next login: a systemd unit that is not enabled, a launch
// agent whose service is disabled. An install that ended before its daemon
// answered (killed in its wait, or failed) leaves it so, even while the
// daemon it started runs; `bus install` enables it.
struct ServiceNotEnabled {
  std::string definition;  // "the systemd unit <path>", "the launch agent <path>"
  std::string state;       // "not enabled", "disabled"
  std::string install;     // the `bus install` line for the home's account
};
// Nothing when the manager says the service is enabled or cannot tell, when
// no definition is installed or neither manager is used, and for a home on
// the supervisor's list (which starts its daemon itself).
std::optional<ServiceNotEnabled> homeServiceNotEnabled(const base::Context& ctx, const Paths& paths);
// "<definition> is <state>, so your next login will not start the daemon".
std::string serviceNotEnabledCause(const ServiceNotEnabled& s);
// The cause, then "; `<install>` enables it".
std::string serviceNotEnabledText(const ServiceNotEnabled& s);

// How long a supervised `bus stop` or `bus uninstall` waits for the daemon
// it stopped to exit (the supervisor sends SIGKILL 3 s after SIGTERM);
// tests shorten it.
extern base::Seam<std::chrono::nanoseconds()> stoppedDaemonExitWait;

// The home's running daemon as a stop finds it: the process its pid file
// names while the daemon holds its process lock; nothing when none runs.
struct RunningDaemon {
  pid_t pid = 0;
  std::string identity;
};
std::optional<RunningDaemon> runningDaemonOf(const Paths& paths);
// Waits until the daemon a supervised stop ended has exited: its process is
// gone and nothing holds the process lock (which it gives up only once its
// store is closed), so that the store's files are no longer open when the
// command returns. Says on standard error after two seconds what it waits
// for; past stoppedDaemonExitWait it fails: "the supervisor <done>, but its
// daemon (process <pid>) was still running …, then run `<retry>` again".
base::Error awaitStoppedDaemonExit(const base::Context& ctx, const Paths& paths, const RunningDaemon& daemon,
                                   std::string_view done, std::string_view retry);

// `pellmor bus install --home <home>`, the home quoted for a shell.
std::string busInstallCommandFor(const Paths& paths);

// One health request of 750 ms on the home's socket answered ok.
bool daemonSocketLive(const Paths& paths);
std::string busStatusLivenessMessage(std::string_view message, bool loaded, bool live);
// Stops the processes that hold the socket (SIGTERM, then SIGKILL after up
// to 2 s while it still answers), never this process, then removes the file.
base::Error reclaimDaemonSocketContext(const base::Context& ctx, const std::string& socketPath);

// A --home that names no folder is refused, before anything is made or
// changed (the invocation's home check, home_check.h, asks this for every
// command but those that make a home): a mistyped path would otherwise be
// laid out as a new home and the command answer as if it had done its work.
// Only the commands that make a home (bus init, bus pair, bus install,
// which pairs) take a new one. A path whose folder is gone
// while a service of this user is still installed for it (its unit or
// property list, or the supervisor's list of homes) or a saved account names
// it is a home in use and passes, and so does the current account's home,
// named or by an empty value, which is made on first use.
base::Error requireNamedHomeInUse(std::string_view homeFlag);

base::Error runBusStart(const Args& args);
base::Error runBusStop(const Args& args);
base::Error runBusStatus(const Args& args);

}  // namespace pellmor::cmd
