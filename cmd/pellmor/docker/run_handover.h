// `pellmor run` handed over to the install's Docker agent container when no
// daemon answers on the host: the install marker and projected-profile
// manifest that say which container, the binding to the selected account and
// the host's pairing, the container's own checks, and `docker exec`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/docker/runtime_marker.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/run_options.h"
#include "cmd/pellmor/shell/runtime_auth.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmor::cmd {

inline constexpr std::string_view kDockerAgentEntrypoint = "/usr/local/bin/agent-entrypoint.sh";
inline constexpr std::string_view kDockerContainerAuthPath = "/state/bus/daemon-auth.json";

// dockerRuntimeTarget, dockerRuntimeMarker and the projected manifest's name
// are in docker/runtime_marker.h; runningInsideDockerAgentSandbox and
// dockerRuntimeFileExists in shell/runtime_auth.h.

base::Result<dockerRuntimeMarker> readDockerRuntimeInstallMarker(const Paths& paths);
base::Result<std::string> normalizeDockerProjectedAgentsDir(std::string_view dir);
// The target whose container is the default one of baseURL's origin (what
// a marker without "container" names).
dockerRuntimeTarget dockerRuntimeTargetForBaseURL(std::string_view baseURL);
// The target whose container is the account's own for baseURL
// (pellmorbus::dockerAgentAccountSlug), or the origin's default for a home
// no saved account names.
dockerRuntimeTarget dockerRuntimeTargetForAccount(std::string_view baseURL, const Principal& account);
// The agent container of the home for baseURL: the one its marker names
// when the marker serves that origin, else the account's own.
base::Result<std::string> dockerAgentContainerForHome(const Paths& paths, std::string_view baseURL);

struct dockerRuntimeProfile {
  std::string handle;
  std::string baseURL;
  bool resolved = false;
  bool projected = false;
};
base::Result<dockerRuntimeProfile> dockerRuntimeLocalProfileForOptions(bool markerPresent, const Paths& paths,
                                                                       const RuntimeRunOptions& options);
base::Result<std::vector<std::string>> dockerRuntimeRegistryProfileHandles(std::string_view bot, bool tolerate,
                                                                           const Paths& paths);
bool dockerRuntimeProjectionOwnsProfile(std::string_view handle, const Paths& paths);
bool knownAccountMismatch(std::string_view a, std::string_view b);
base::Result<dockerRuntimeTarget> bindDockerRuntimeTarget(const std::string& profile, bool profileResolved,
                                                          const Paths& paths, dockerRuntimeTarget target);
struct dockerRuntimeResolution {
  dockerRuntimeTarget target;
  bool configured = false;
};
base::Result<dockerRuntimeResolution> dockerRuntimeTargetForPaths(const Paths& paths,
                                                                  const RuntimeRunOptions& options);
base::Result<base::Fd> openDockerRuntimeHostFileUnderRoot(const std::string& root, const std::string& path,
                                                          std::string_view label);
// The text before the first ".".
std::string importOwnerScope(std::string_view handle);

// ---- the delegation ----

bool dockerRuntimeHostPathLike(std::string_view text);
bool dockerRuntimeInvocationSafe(const RuntimeRunOptions& options);
extern base::Seam<bool(const base::Context& ctx, const Paths& paths)> hostDaemonUnavailableForDockerRuntime;
struct dockerRuntimeContainerState {
  bool exists = false;
  bool running = false;
};
base::Result<dockerRuntimeContainerState> inspectDockerRuntimeContainer(const base::Context& ctx,
                                                                        const std::string& docker,
                                                                        const std::string& container);
base::Result<pellmorbus::DaemonAuth> dockerRuntimeContainerAuth(const base::Context& ctx, const std::string& docker,
                                                                const std::string& container,
                                                                const std::string& baseURL);
base::Error validateDockerRuntimeContainerAccount(const dockerRuntimeTarget& target,
                                                  const pellmorbus::DaemonAuth& container);
std::vector<std::string> dockerRuntimeDelegatedArgv(const RuntimeRunOptions& options);
std::string sanitizedDockerRuntimeEnv(std::string_view name);
base::Error execDockerRuntimeCommand(const base::Context& ctx, const std::string& docker, const std::string& container,
                                     bool interactive, const std::vector<std::string>& args,
                                     const RuntimeRunOptions& options);
DockerDelegation maybeDelegateRuntimeToDocker(const base::Context& ctx, const Paths& paths,
                                             const RuntimeRunOptions& options);

}  // namespace pellmor::cmd
