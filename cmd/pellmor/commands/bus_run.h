// `bus run`: the command process becomes the account's bus daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/daemon/daemon.h"

namespace pellmor::cmd {

struct DaemonRunFlags {
  std::string Home;
  std::string FerlinsHome;
  std::chrono::nanoseconds TmuxPollInterval{0};
  std::chrono::nanoseconds TmuxSubmitDelay{0};
  std::string TmuxBinary;
  std::string ZelkBinary;
};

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
// Retires the Docker session state left from local sync v2.
base::Error RetireLocalSyncV2DisabledSessionState(const Paths& paths);

}  // namespace pellmor::cmd
