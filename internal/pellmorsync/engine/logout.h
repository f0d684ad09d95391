// Taking a principal's local sync apart: logout (revoke the device on the
// service, optionally purge the local projections, delete the
// configuration and credentials), the purge (remove the projection files
// that still hold exactly what the engine wrote, keep every changed one as
// a recovery, clear the state), the reset (clear the projection state and
// keep every file) and the removal of the files the engine generated at the
// top of a root.
//
//   LogoutResult result;
//   base::Error err = Logout(ctx, SyncOptions{.Home = home, .PurgeLocal = true}, result);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/journal.h"

namespace pellmorsync {

struct LogoutResult {
  bool Removed = false;             // "removed": credentials or config existed and went
  bool ServerRevoked = false;       // "serverRevoked"
  bool PurgedLocal = false;         // "purgedLocal", omitted when false
  int64_t ProjectionsRemoved = 0;   // "projectionsRemoved", omitted when 0
  int64_t RecoveriesPreserved = 0;  // "recoveriesPreserved", omitted when 0
  // config.json or credentials.json found damaged and left where they are,
  // each with its mend ("kept", omitted when empty).
  std::vector<detail::damagedSyncFile> Kept;
};
// The result as JSON (two-space indented, no final newline).
std::string LogoutResultJSON(const LogoutResult& result);

// Ends the person's library sync of options.Home under its sync lock. On an
// error, result holds what was done before it.
base::Error Logout(const base::Context& ctx, const SyncOptions& options, LogoutResult& result);

namespace detail {

// How a clean writable file is retired by the purge.
inline const retirementRule& purgeRetirement() {
  static const retirementRule r{.Tag = "purge.swap",
                                .CompareHash = true,
                                .MultiLinkMessage = "managed purge refuses hardlinked projection:",
                                .StageExistsMessage = "purge retirement stage already exists",
                                .ChangedMessage = "purge projection changed while binding retirement"};
  return r;
}

// DELETE of the current device with the key (200 only is success).
base::Error revokeCurrentDevice(const base::Context& ctx, base::HTTPClient& client, std::string_view baseURL,
                                std::string_view apiKey);

struct purgeCounts {
  int64_t ProjectionsRemoved = 0;
  int64_t RecoveriesPreserved = 0;
};
// Under the caller's sync lock.
base::Result<purgeCounts> purgeLocalProjections(const base::Context& ctx, const std::string& root,
                                                const pellmorbus::Paths& paths);
// Under the caller's sync lock; gives the recoveries it added.
base::Result<int64_t> resetProjectionState(const base::Context& ctx, const std::string& root,
                                           const pellmorbus::Paths& paths);

// Whether a login with newCfg must reset the stored projection state:
// stored is the configuration read before (storedErr its read error).
base::Result<bool> projectionStateNeedsReset(const base::Context& ctx, const std::string& newRoot,
                                             const base::Error& storedErr, const pellmorbus::Paths& paths,
                                             const Config& newCfg, const Config& stored);
// Whether a placement, an open journal entry or a placement metadata file
// names a path outside root.
base::Result<bool> projectionStateEscapesRoot(const base::Context& ctx, const std::string& root,
                                              const pellmorbus::Paths& paths);

// The generated README, the marker and the agent docs of a root, each only
// while it is still the engine's.
base::Error removeGeneratedRootFiles(const std::string& root);
base::Error removeGeneratedLocalAgentDocs(const std::string& root);

}  // namespace detail
}  // namespace pellmorsync
