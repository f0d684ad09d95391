// The sync state database of one principal ("library.sqlite" in its sync
// directory): which placement lives at which local path with which hashes,
// every preserved local change, the journal of file operations in flight,
// the snapshots that passes started and completed, and the retries table.
//
// Time columns hold UTC RFC 3339 with whole seconds ("2026-01-02T03:04:05Z");
// a text that does not parse reads as the zero time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sqlite.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync::detail {

// The schema version this binary writes.
inline constexpr int kSyncStateSchemaVersion = 10;
// The recovery status of an open recovery.
inline constexpr std::string_view kRecoveryPending = "pending";
// The reason prefix of recoveries that passes do not report.
inline constexpr std::string_view kRetiredDescriptorGuardReason = "retired_descriptor_guard:";

// The error of findRecovery without a match (callers test with base::Is).
extern const base::Error errNoRows;

// The recovery lookups a pass makes for each document it writes or each
// guard it settles, by other columns than the primary key. Opening the
// database adds the indexes that serve them, so neither reads the whole
// table, which grows with every change a pass preserves.
// findRecovery: the latest recovery of an id, artifact path or original path.
inline constexpr std::string_view kFindRecoverySQL =
    "SELECT id, visible_id, slug, original_path, artifact_path, reason, status, created_at FROM recoveries "
    "WHERE id = ? OR artifact_path = ? OR original_path = ? ORDER BY created_at DESC LIMIT 1";
// pendingRecoveriesByReason: a document's pending recoveries of one reason,
// oldest first.
inline constexpr std::string_view kPendingRecoveriesByReasonSQL =
    "SELECT id, visible_id, slug, original_path, artifact_path, reason, status, created_at FROM recoveries "
    "WHERE visible_id = ? AND reason = ? AND status = 'pending' ORDER BY created_at, id";

// One placement: a row of `placements` and the placement metadata file.
struct placementMeta {
  std::string VisibleInstanceID;
  std::string Slug;
  std::string Section;
  std::string AccessRole;
  bool ReadOnly = false;
  std::string Path;
  std::string CanonicalPath;
  std::string ContentHash;
  std::string CacheLineage;
  std::string BodyContentHash;
  std::string RenderedProjectionHash;
  int64_t ProjectionFormatVersion = 0;
  std::string FrontmatterFlavor;
  std::string LinksFlavor;
  std::string ETag;
  int64_t Revision = 0;
  std::string LastSeenSnapshot;
  base::TimePoint UpdatedAt{};

  bool operator==(const placementMeta&) const = default;
};

// The placement metadata file: two-space JSON in field order and a newline.
std::string encodePlacementMeta(const placementMeta& placement);
base::Result<placementMeta> decodePlacementMeta(std::string_view data);

// One preserved local change.
struct recoveryItem {
  std::string ID;
  std::string VisibleID;
  std::string Slug;
  std::string OriginalPath;
  std::string ArtifactPath;
  std::string Reason;
  std::string Status;
  base::TimePoint CreatedAt{};

  bool operator==(const recoveryItem&) const = default;
};

// The stored time text of t (the current time when t is the zero time).
std::string formatTime(base::TimePoint t);
// The time of a stored text; the zero time when it does not parse.
base::TimePoint parseStoredTime(std::string_view text);

// Reads the eight recovery columns of the current row.
base::Result<recoveryItem> scanRecovery(const base::sqlite::Statement& row);

// Whether the table has the column ("PRAGMA table_info" inside the
// transaction; a missing table has none).
base::Result<bool> sqliteTableHasColumn(base::sqlite::Transaction& tx, std::string_view table,
                                        std::string_view column);

// Brings the schema to version 10 in one transaction (all or nothing) and
// adds the indexes the file lacks (they leave the version as it is).
base::Error migrate(base::sqlite::Database& db);

class syncState {
 public:
  syncState() = default;
  syncState(base::sqlite::Database db, pellmorbus::Paths paths) : db(std::move(db)), paths(std::move(paths)) {}
  syncState(syncState&&) = default;
  syncState& operator=(syncState&&) = default;

  base::Error Close();

  // Snapshot runs.
  base::Error recordSnapshotStart(const base::Context& ctx, std::string_view snapshot_id,
                                  std::string_view scope_label,
                                  const std::optional<std::vector<std::string>>& unsupported);
  base::Error recordSnapshotComplete(const base::Context& ctx, std::string_view snapshot_id);

  // Placements.
  struct placementLookup {
    placementMeta Placement;
    bool Found = false;
  };
  base::Result<placementLookup> getPlacement(const base::Context& ctx, std::string_view visible_id);
  base::Error upsertPlacement(const base::Context& ctx, const placementMeta& placement);
  base::Result<std::vector<placementMeta>> listPlacements(const base::Context& ctx);
  base::Error deletePlacement(const base::Context& ctx, std::string_view visible_id);
  // 0 on any failure.
  int64_t countPlacements(const base::Context& ctx);
  base::Error resetProjectionState(const base::Context& ctx);

  // Recoveries.
  base::Error insertRecovery(const base::Context& ctx, const recoveryItem& item);
  base::Result<std::vector<recoveryItem>> listRecoveries(const base::Context& ctx, bool all);
  base::Result<recoveryItem> findRecovery(const base::Context& ctx, std::string_view key);
  base::Result<std::vector<recoveryItem>> pendingRecoveriesByReason(const base::Context& ctx,
                                                                    std::string_view visible_id,
                                                                    std::string_view reason);
  base::Result<int64_t> countRecoveries(const base::Context& ctx);
  base::Result<int64_t> countReportableRecoveries(const base::Context& ctx);
  base::Error setRecoveryStatus(const base::Context& ctx, std::string_view id, std::string_view status);
  base::Error deleteRecovery(const base::Context& ctx, std::string_view id);

  base::sqlite::Database db;
  pellmorbus::Paths paths;
};

// ensurePrivateDirs, open library.sqlite, busy_timeout 5000 and WAL,
// migrate, mode 0600 and, with reconcile, the agent recovery store's
// open-time reconcile. A failure after the open closes the handle.
base::Result<std::unique_ptr<syncState>> openSyncStateWithRecoveryReconcile(const base::Context& ctx,
                                                                            bool reconcile,
                                                                            const pellmorbus::Paths& paths);
inline base::Result<std::unique_ptr<syncState>> openSyncState(const base::Context& ctx,
                                                              const pellmorbus::Paths& paths) {
  return openSyncStateWithRecoveryReconcile(ctx, true, paths);
}

}  // namespace pellmorsync::detail
