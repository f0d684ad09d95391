// A stored team runner talking to the service's runner endpoints with its
// runner secret: heartbeats, the manifest status, the manifest resync (every
// bot registered on this computer, each binding reported, the manifest
// acknowledged and its fingerprint remembered).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/teams/team_runtime.h"

namespace pellmor::cmd {

inline constexpr std::string_view kFerlinsTeamResyncComponent = "ferlins.team_resync";
inline constexpr std::string_view kFerlinsRuntimeContract = "scalar_instructions:v1";

// The pause before the second and third manifest acknowledgement (2 s).
extern base::Seam<std::chrono::milliseconds()> FerlinsManifestAckPause;

// Trimmed, cut to 300 code points.
std::string TruncateFerlinsResyncError(std::string_view text);

base::Error HeartbeatFerlinsTeamRuntime(const base::Context& ctx, base::HTTPClient& client, std::string_view ferlinsHome,
                                        std::string_view previousError, const pellmorbus::ferlinsTeamRuntimeConfig& c);
base::Result<std::string> FetchFerlinsTeamRuntimeManifestStatus(const base::Context& ctx, base::HTTPClient& client,
                                                                std::string_view ferlinsHome,
                                                                const pellmorbus::ferlinsTeamRuntimeConfig& c);
void ReportFerlinsRunnerBinding(const base::Context& ctx, base::HTTPClient& client, std::string_view botAgentID,
                                std::string_view state, const Paths& paths,
                                const pellmorbus::ferlinsTeamRuntimeConfig& c);

base::Error FerlinsTeamInstallDirWritable(std::string_view dir);
base::Error PreflightFerlinsTeamLocalInstall(std::string_view ferlinsHome, const Paths& paths);
base::Error PreflightFerlinsTeamManifestSync(const Paths& paths, const pellmorbus::ferlinsTeamRuntimeConfig& c);

// The resync: the registered handles (an empty, non-null list for a manifest
// without agents) and the first error.
struct FerlinsResyncResult {
  std::vector<std::string> Handles;
  base::Error Err;
};
FerlinsResyncResult ResyncFerlinsTeamManifestDefault(const base::Context& ctx, base::HTTPClient& client,
                                                     std::string_view ferlinsHome, std::string_view runtime,
                                                     std::string_view previousError, const Paths& paths,
                                                     const pellmorbus::ferlinsTeamRuntimeConfig& c);
extern base::Seam<FerlinsResyncResult(const base::Context&, base::HTTPClient&, std::string_view ferlinsHome,
                                      std::string_view runtime, std::string_view previousError, const Paths& paths,
                                      const pellmorbus::ferlinsTeamRuntimeConfig& c)>
    ResyncFerlinsTeamManifest;

}  // namespace pellmor::cmd
