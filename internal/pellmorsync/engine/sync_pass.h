// The full library sync pass and the local scan.
//
// Once brings the Markdown mirror under the sync root into line with one
// complete, authoritative snapshot of the library: it refuses a partial,
// incomplete or non-authoritative snapshot and any projection that does not
// match its row before a document is touched, writes every document through
// the projection writer and removes only what left a covered section.
// RecoverDirtyProjections is the cheap scan the daemon runs every 2 s: it
// finds files that were edited or damaged, or have a push waiting, and
// refreshes those documents one at a time (a full pass when one asks).
//
//   auto res = Once(ctx, SyncOptions{.Home = home});
//   std::cout << OnceResultJSON(*res) << "\n";
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmorsync {

struct OnceResult {
  std::string Root;                 // "root"
  std::string SnapshotID;           // "snapshotId"
  std::string ScopeLabel;           // "scopeLabel"
  int64_t DocumentsWritten = 0;     // "documentsWritten"
  int64_t DocumentsRemoved = 0;     // "documentsRemoved"
  int64_t RecoveriesPreserved = 0;  // "recoveriesPreserved": after minus before (may be negative)
  // "unsupportedSections": sorted texts, null when there are none.
  std::optional<std::vector<std::string>> UnsupportedSections;
};

struct RecoveryScanResult {
  int64_t Checked = 0;              // "checked": placements read
  int64_t ProjectionRefreshes = 0;  // "projectionRefreshes"
  int64_t SnapshotRefreshes = 0;    // "snapshotRefreshes": full passes a refresh asked for
  int64_t RecoveriesPreserved = 0;  // "recoveriesPreserved": never below 0
  int64_t NotModified = 0;          // "notModified"
  bool DirtyDeferred = false;       // "dirtyDeferred", omitted when false
};

// Two-space indented JSON, no final newline.
std::string OnceResultJSON(const OnceResult& result);
std::string RecoveryScanResultJSON(const RecoveryScanResult& result);

// One full pass under the sync lock (only Home and HTTPClient are read).
base::Result<OnceResult> Once(const base::Context& ctx, const SyncOptions& options);

// The local scan; takes no lock itself (each refresh and pass does).
base::Result<RecoveryScanResult> RecoverDirtyProjections(const base::Context& ctx, const SyncOptions& options);

namespace detail {

// "pellmor sync: WARNING " + text and a newline on standard error.
void writeSyncWarning(std::string_view text);

}  // namespace detail
}  // namespace pellmorsync
