// `bus run`: the command process becomes the account's bus daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include <memory>

namespace pellmor::cmd {

class principalDockerController;

// How long the shutdown hook waits for the Docker runtimes' stop before it
// returns (the stop goes on behind the singleton lock), and how long the
// process then waits for that stop to end before it exits anyway (the next
// start's audit finishes what is left).
inline constexpr std::chrono::seconds kPrincipalShutdownHookLimit{10};
inline constexpr std::chrono::seconds kPrincipalShutdownWait{60};
// Tests shorten the hook's limit; zero restores it.
void setPrincipalShutdownHookLimit(std::chrono::nanoseconds limit);

struct DaemonRunFlags {
  std::string Home;
  std::string FerlinsHome;
  std::chrono::nanoseconds TmuxPollInterval{0};
  std::chrono::nanoseconds TmuxSubmitDelay{0};
  std::string TmuxBinary;
  std::string ZelkBinary;
};

// Hands a principal's ready queue to its bot once the agent sync published
// the principal's generation: the profile its enabled binding names has its
// ready-queue heads dispatched, and the outcome is logged
// ("session.dispatch_after_publication").
void DispatchReadyQueueOfPrincipal(const base::Context& ctx, pellmorbus::Daemon& daemon, const std::string& origin,
                                   const std::string& principalID, const Paths& paths);

// Runs the daemon until the first SIGINT or SIGTERM.
base::Error RunDaemon(const DaemonRunFlags& flags);
// The same under ctx (its end stops the daemon).
base::Error RunDaemonWithContext(const base::Context& ctx, const DaemonRunFlags& flags);

// Whether a daemon composed by `bus run` runs in this process.
bool IsSelfHostedDaemon();

// The stored pairing credential must belong to the selected account.
base::Error ValidateDaemonPrincipalBinding(const Paths& paths);

// The start-up hooks for the account's local-sync-v2 setting.
void ConfigureLocalSyncV2DaemonOptions(const base::Context& ctx, bool unixUpstreamOff,
                                       pellmorbus::DaemonOptions& options, const Paths& paths);
// The daemon's shutdown hook and barrier for the Docker controller: the hook
// closes the controller (preserving its containers when asked to), the
// barrier is the controller's end of shutdown.
void InstallPrincipalDockerShutdown(pellmorbus::DaemonOptions& options, const Paths& paths,
                                    std::shared_ptr<principalDockerController> controller);
// After Close: keeps the process, and with it the singleton lock, until the
// shutdown barrier has fired or bound has passed, saying so on standard
// error when it has to wait. False when bound passed first.
bool WaitForDaemonShutdownBarrier(pellmorbus::Daemon& daemon, std::chrono::nanoseconds bound);
// The end of `bus run` once the daemon's context has ended: Close, then the
// requests and workers still running (within their bound), then the
// shutdown barrier (WaitForDaemonShutdownBarrier, kPrincipalShutdownWait).
// Returns Close's error, except that a Docker runtimes' stop the shutdown
// hook left running and that ended within the wait counts by its own result.
base::Error CloseDaemonForExit(pellmorbus::Daemon& daemon);
// Retires the Docker session state left from local sync v2.
base::Error RetireLocalSyncV2DisabledSessionState(const Paths& paths);

}  // namespace pellmor::cmd
