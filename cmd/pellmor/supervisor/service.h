// The supervisor's own per-user service (a launch agent on macOS, a systemd
// user unit on Linux) that runs the launcher over the generation pointers,
// and the client side every command uses to reach the supervisor: the
// readiness wait and one request with dial retries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

inline constexpr std::string_view kSupervisorServiceLabel = "pellmor.supervisor";
inline constexpr std::string_view kSupervisorUnitName = "pellmor-supervisor.service";
inline constexpr std::string_view kSupervisorPlistName = "pellmor.supervisor.plist";
inline constexpr std::chrono::seconds kSupervisorRequestTimeout{125};
// How long the readiness wait lasts (20 s) and how long a request keeps
// redialling a supervisor that is not listening (15 s).
extern base::Seam<std::chrono::nanoseconds()> supervisorReadinessWait;
extern base::Seam<std::chrono::nanoseconds()> supervisorDialRetryWindow;

// The service's program arguments: the launcher, its pointers and fallbacks,
// the checksum command, "supervisor serve --root <Root>", and
// "--force-development" for a forced development build.
std::vector<std::string> supervisorLauncherArguments(const pellmorsupervisor::Paths& paths,
                                                     const pellmorsupervisor::ChecksumCommand& checksum);

// systemd runs no program whose path holds a quote, an apostrophe or a
// backslash, however the unit escapes it, and the supervisor's program is
// its launcher below the user's home folder: with such a path the service
// could never start. The error names the path and what to do instead.
base::Error supervisorSystemdProgramPathError(const pellmorsupervisor::Paths& paths);

// Restores the earlier helper (pellmorsupervisor::rollbackSupervisorHelper).
// Once it is back, the next service install by this process restarts the
// supervisor: the pointer is as before, but the running supervisor may have
// been started on the generation just rolled back.
base::Error rollBackSupervisorHelper(const pellmorsupervisor::Paths& paths);
// Writes the launcher and the pointers, renders and installs the service
// (or, in a dry run, renders it only) and reports what it did.
base::Result<nlohmann::json> installSupervisorServiceContext(const base::Context& ctx,
                                                             const pellmorsupervisor::Paths& paths, bool dryRun);
// The supervisor's and the migration job's logs must be regular files (or
// missing) in a real logs folder.
base::Error validateSupervisorServiceLogPaths(const pellmorsupervisor::Paths& paths);
// Until 20 s have passed: "status-all" with a 1 s limit, 200 ms apart.
base::Error waitForSupervisorReadyContext(const base::Context& ctx, const pellmorsupervisor::Paths& paths);

// One request to the default supervisor root (125 s, dial retries for 15 s).
pellmorsupervisor::CallResult supervisorRequestContext(const base::Context& ctx,
                                                       const pellmorsupervisor::Request& req);
pellmorsupervisor::CallResult callSupervisorWithDialRetryContext(const base::Context& ctx,
                                                                 const std::string& socketPath,
                                                                 std::chrono::nanoseconds timeout,
                                                                 const pellmorsupervisor::Request& req);

// "status-all" with the given id, straight to paths' socket (no dial
// retries), within limit.
pellmorsupervisor::CallResult callSupervisorStatusAllContext(const base::Context& ctx,
                                                             const pellmorsupervisor::Paths& paths, std::string id,
                                                             std::chrono::nanoseconds limit);

// "<prefix>-<unix nanoseconds>".
std::string supervisorRequestID(std::string_view prefix);
// A request about one home: its id from idPrefix, the operation, the home and
// (when not empty) the handoff transaction.
pellmorsupervisor::Request supervisorHomeRequest(std::string_view idPrefix, std::string_view op, std::string_view home,
                                                 std::string_view transaction = {});

}  // namespace pellmor::cmd
