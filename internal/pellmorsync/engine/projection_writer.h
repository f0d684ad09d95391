// Projection writing: puts one fetched document onto disk as its projection
// file without ever losing a local change and without leaving a half-written
// file, even while an editor holds the old file open or the process dies
// midway. Every entry point runs with the principal's sync lock held by the
// caller.
//
//   syncPass pass{.lock = &lock, .paths = paths, .state = st.get(), .cfg = cfg};
//   auto res = writeProjection(ctx, pass, projectionWrite{.allocatedPath = path, .row = row,
//                                                         .projection = doc, .snapshotID = snap,
//                                                         .flavor = render});
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/library_types.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/exchange_install.h"
#include "internal/pellmorsync/files/sync_lock.h"

namespace pellmorsync::detail {

// The context of one pass, built by the caller.
struct syncPass {
  syncLock* lock = nullptr;  // held, with an open file
  pellmorbus::Paths paths;
  syncState* state = nullptr;
  Config cfg;
  Credentials creds;
  base::HTTPClient* client = nullptr;  // the push's
};

// One document to write.
struct projectionWrite {
  std::string allocatedPath;  // recorded as the placement's canonical path
  std::string targetPath;     // optional; resolved from allocatedPath when empty
  snapshotRow row;
  projectionResponse projection;
  std::string snapshotID;
  flavorRender flavor;
};

// The five results of a write (the push returns the same).
struct projectionWriteResult {
  bool recoveryPreserved = false;  // a local content was saved as a recovery
  bool written = false;            // materialised, or written by the push
  bool dirtyDeferred = false;      // the file keeps a local change still to push
  int deniedStatus = 0;            // a denied or deferred push's HTTP status
  std::string deniedBody;
};

struct materializeResult {
  bool recoveryPreserved = false;
  bool dirtyDeferred = false;
};

// Recovery reasons raised here.
inline constexpr std::string_view kReasonPushLineageChanged = "push_lineage_changed";
inline constexpr std::string_view kReasonFrontmatterNotSyncable = "frontmatter_not_syncable";

base::Result<projectionWriteResult> writeProjection(const base::Context& ctx, syncPass& pass,
                                                    const projectionWrite& write);

// current: the bytes at target (none when there is no file); existingIsPlacement:
// they are the placement's own last written file.
base::Result<materializeResult> materializeProjection(const base::Context& ctx, const std::string& target,
                                                      const std::optional<std::string>& current,
                                                      bool existingIsPlacement, syncPass& pass,
                                                      const projectionWrite& write, const placementMeta& placement,
                                                      const projectionResponse& projection,
                                                      const flavorRender& render);

// The install loop of a read-only projection (at most 8 attempts): the
// service's content wins, every differing local content is preserved
// first. Gives whether a recovery was preserved.
base::Result<bool> installReadOnlyProjection(const base::Context& ctx, std::string_view visibleID,
                                             std::string_view slug, const std::string& target,
                                             std::string_view rendered, std::string_view expected,
                                             bool haveExpected, const atomicExchangeFunc& exchange,
                                             syncPass& pass, std::string_view opID);

base::Result<std::string> resolveProjectionTarget(const std::string& allocatedPath, std::string_view visibleID,
                                                  const placementMeta& placement);
// "<stem>-<suffix><ext>", then "<stem>-<suffix>-2<ext>", ...: the first
// that does not exist.
base::Result<std::string> firstAvailableSibling(const std::string& path, std::string_view visibleID);

// Whether a file no longer holds what the sync wrote for the placement.
bool placementLocallyDirty(std::string_view bytes, const placementMeta& placement);
bool localProjectionMatchesPlacementHash(std::string_view bytes, const placementMeta& placement);

}  // namespace pellmorsync::detail
