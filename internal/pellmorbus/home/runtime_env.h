// The environment handed to agent runtimes. Runtimes run in terminal panes,
// containers or as transient runtimes and call this program and the service
// from there: they must use the origin and channel of the account that
// started them and, where that account or a registered agent keeps a local
// Markdown mirror, know where it is, whether they may edit it and how fresh
// it is. Each list holds NAME=value texts in a fixed order.
//
// Nothing here fails: anything missing, unreadable or malformed gives an
// empty list, an empty path or the safe answer false (read-only, periodic,
// no docs root).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

inline constexpr std::string_view kLocalSyncModeReadOnly = "read-only-projection";
inline constexpr std::string_view kLocalSyncModeReadWrite = "read-write-projection";
inline constexpr std::string_view kLocalSyncFreshnessPeriodic = "periodic";
inline constexpr std::string_view kLocalSyncFreshnessLive = "live";
// The folder of agent docs inside a sync root, and where containers see a
// registered agent's sync root.
inline constexpr std::string_view kLocalAgentDocsFolder = "_Pellmor Docs";
inline constexpr std::string_view kContainerDocsRoot = "/docs";

// The channel list of the process itself: empty unless it runs in staging.
std::vector<std::string> RuntimeEnvironmentVars();
// The channel list for an account: its origin, and the staging marker when
// the account counts as staging.
std::vector<std::string> RuntimeEnvironmentVarsForPrincipal(const Principal& principal);

namespace detail {

// The local-sync list of the home's own library (home/sync, exported as the
// sync root itself).
std::vector<std::string> localSyncRuntimeEnv(const Paths& paths);
// The local-sync list of a registered agent (its agent id, credential id
// and origin, all of its profile), exported as /docs; empty when either id
// is empty.
std::vector<std::string> localSyncRuntimeEnvForAgent(std::string_view agentID, std::string_view credentialID,
                                                     std::string_view baseURL, const Paths& paths);
// The local-sync list of one sync state directory; expected_root and
// export_root may be empty.
std::vector<std::string> localSyncRuntimeEnvAtWithExportRoot(const std::string& state_dir,
                                                             std::string_view expected_root,
                                                             std::string_view export_root);

// The docs root and sync root that localSyncRuntimeEnv exports ("" when
// absent), for startup and orientation texts.
struct localSyncPaths {
  std::string DocsRoot;
  std::string SyncRoot;
};
localSyncPaths localSyncOrientationPaths(const Paths& paths);

// The local sync version 2 gate (whole-library write, registered-agent sync,
// the longer full-pass interval): PELLMOR_IO_LOCAL_SYNC_V2 decides when set;
// else on only in the staging environment, and never for a default-off host.
// The sync engine and the command program publish it under their own names.
bool localSyncBroadWriteEnabled(std::string_view origin);
// True when the origin's host is one of the default-off hosts.
bool localSyncBroadWriteDefaultOffOrigin(std::string_view origin);
// The override a service definition records: "", "true" or "false".
std::string localSyncV2ServiceOverride();
// True when every placement metadata file uses plain links.
bool localSyncPlacementsUseCanonicalLinksAt(const std::string& state_dir);
// True when live-status.json reports a connection to root (and key_id)
// updated at most 120 s before now and at most 30 s after it.
bool localSyncLiveStatusOKAt(const std::string& state_dir, std::string_view root,
                             std::string_view key_id, base::TimePoint now);
// True when the agent docs marker names "pellmor sync" and "local-agent-docs".
bool localSyncAgentDocsMarkerOK(const std::string& marker_path);

}  // namespace detail
}  // namespace pellmorbus
