// Stopping and retiring a principal's Docker runtime from outside the
// daemon's controller, whether or not a daemon runs: when one answers it is
// asked to stop the principal's proxy and, at the end, to retire the
// principal's session records; when none runs the stop holds the daemon's
// singleton lock throughout, so no daemon starts in the middle. Progress is
// recorded in the runtime cleanup markers, so an interrupted stop is
// finished by the next one.
#pragma once

#include <optional>
#include <string>

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmor::cmd {

// The daemon's singleton lock, held while no daemon runs; closed when it
// goes away.
struct principalDaemonLockCloser {
  base::Fd lock;
};

base::Error stopPrincipalRuntimeWithOptions(const base::Context& ctx, bool purge, bool refresh,
                                            const pellmorbus::Paths& home, const pellmorsync::PrincipalBinding& binding);
base::Error stopPrincipalRuntime(const base::Context& ctx, bool purge, const pellmorbus::Paths& home,
                                 const pellmorsync::PrincipalBinding& binding);
// A closer exactly when no daemon runs.
base::Result<std::optional<principalDaemonLockCloser>> requestPrincipalRuntimeProxyStop(const base::Context& ctx,
                                                                                        const std::string& key,
                                                                                        const pellmorbus::Paths& home);
base::Error requestPrincipalSessionRetirement(const base::Context& ctx, const std::string& key,
                                              const pellmorbus::Paths& home);
base::Error requestPrincipalRuntimeRefresh(const base::Context& ctx, const pellmorbus::Paths& home,
                                           const pellmorsync::PrincipalBinding& binding);
// The stop's and the refresh's daemon call, given its limit (the context
// carries the same deadline).
extern base::Seam<base::Result<pellmorbus::SocketResponse>(const base::Context& ctx, const pellmorbus::Paths& home,
                                                           const pellmorbus::SocketRequest& req,
                                                           std::chrono::nanoseconds limit)>
    principalRuntimeStopCallSocket;
// The proxy socket path of a key for this process's user.
std::string principalProxySocketPathFor(const std::string& key);

// Fills the agent sync jobs' seams (internal/pellmorsync/live/principal_runtime.h)
// with this stop and refresh; the program calls it when it composes itself.
void InstallPrincipalRuntimeStopHooks();

}  // namespace pellmor::cmd
