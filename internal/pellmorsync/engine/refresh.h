// Projection refresh: brings the local files of one document up to date
// without a full library pass. The live loop runs one per changed document,
// the local scan one per placement whose file needs repair. A refresh never
// creates or removes placements: a document the state database does not
// know, a refusal of the service, a changed lineage or a drifted hash make
// it ask for a full pass instead (SnapshotRequired).
//
//   auto res = RefreshProjection(ctx, SyncOptions{.Home = home},
//                                LiveEvent{.Type = "local_projection_changed", .Slug = "plan"});
//   if (res && res->SnapshotRequired) ... run Once ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/sync_lock.h"

namespace pellmorsync {

// One change event as the live events stream delivers it (the refresh
// reads only the slug, the revision, the content hash and the cursor).
struct LiveEvent {
  std::string Type;
  std::string EventID;
  std::string Cursor;
  std::optional<std::string> Slug;
  std::optional<int64_t> Revision;
  std::optional<std::string> ContentHash;
  std::optional<std::string> UpdatedAt;
  std::optional<std::string> Reason;
};

struct RefreshResult {
  int Refreshed = 0;    // placements whose file the writer wrote
  int NotModified = 0;  // placements answered 304 and in order locally
  bool SnapshotRequired = false;
  bool LocalChangePending = false;  // a local change is still to be pushed
  int RecoveriesPreserved = 0;      // growth of the reportable recoveries
  int RefusalStatus = 0;            // the refusal that asks for a full pass
  std::string RefusalBody;
};

// The self-contained refresh: takes the sync lock (the wait does not end
// with ctx), reads the configuration and credentials, opens the state and
// releases all of them on every path.
base::Result<RefreshResult> RefreshProjection(const base::Context& ctx, const SyncOptions& options,
                                              const LiveEvent& event);

namespace detail {

// The access roles a projection may carry: owner, editor, viewer, commenter.
bool knownAccessRole(std::string_view role);

// The refresh proper; the caller holds the sync lock throughout.
base::Result<RefreshResult> refreshProjectionLocked(const base::Context& ctx, syncLock& lock,
                                                    const Credentials& creds, base::HTTPClient& client,
                                                    syncState& st, const pellmorbus::Paths& paths,
                                                    const Config& cfg, const LiveEvent& event);

// Whether the placement's file must be rewritten although the service
// reports no change: missing, another flavor, other bytes than the sync
// wrote, or another mode than the one the install gives (0644 writable,
// 0444 not). flavor is already normalised.
base::Result<bool> placementNeedsLocalRepair(const base::Context& ctx, const std::string& root,
                                             const syncFlavor& flavor, bool writable, const placementMeta& placement);

}  // namespace detail
}  // namespace pellmorsync
