#include "internal/pellmorsync/engine/state.h"

#include <array>

#include "internal/base/aside.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sqlite_rows.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/recovery_crypto.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace sq = base::sqlite;

// The LIKE pattern of the reasons that passes do not report.
constexpr std::string_view kRetiredDescriptorGuardPattern = "retired_descriptor_guard:%";
// Ties the LIKE pattern to the reason prefix: without its trailing % the two must be equal, so
// changing one alone stops the build.
static_assert(kRetiredDescriptorGuardPattern.substr(0, kRetiredDescriptorGuardPattern.size() - 1) ==
              kRetiredDescriptorGuardReason);

const base::Error errNoRows = base::Error::Sentinel("sql: no rows in result set");

namespace {

// The text must keep starting with "CREATE TABLE IF NOT EXISTS", because the step from version 9
// cuts exactly that prefix by its length. Columns with a DEFAULT that later layouts added are
// declared again as addedColumn constants; both declarations have to agree, or migrated and new
// files would differ.
constexpr std::string_view kCreatePlacements = R"(CREATE TABLE IF NOT EXISTS placements (
  visible_id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  section TEXT NOT NULL,
  access_role TEXT NOT NULL DEFAULT '',
  read_only INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL,
  canonical_path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  cache_lineage TEXT NOT NULL DEFAULT '',
  body_content_hash TEXT NOT NULL DEFAULT '',
  rendered_projection_hash TEXT NOT NULL DEFAULT '',
  projection_format_version INTEGER NOT NULL DEFAULT 0,
  frontmatter_flavor TEXT NOT NULL DEFAULT '',
  links_flavor TEXT NOT NULL DEFAULT '',
  etag TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL,
  last_seen_snapshot TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// Only id is unique. Several rows may share a document, an artifact path or an original path,
// which is why lookups by those columns sort by created_at.
constexpr std::string_view kCreateRecoveries = R"(CREATE TABLE IF NOT EXISTS recoveries (
  id TEXT PRIMARY KEY,
  visible_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  original_path TEXT NOT NULL,
  artifact_path TEXT NOT NULL,
  reason TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
))";

constexpr std::string_view kCreateSyncOps = R"(CREATE TABLE IF NOT EXISTS sync_ops (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  visible_id TEXT NOT NULL DEFAULT '',
  slug TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  snapshot_id TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// completed_at may be NULL: it stays so from the start of a run until its completion is recorded,
// together with complete going from 0 to 1.
constexpr std::string_view kCreateSnapshotRuns = R"(CREATE TABLE IF NOT EXISTS snapshot_runs (
  snapshot_id TEXT PRIMARY KEY,
  scope_label TEXT NOT NULL,
  complete INTEGER NOT NULL,
  unsupported_json TEXT NOT NULL,
  started_at TEXT NOT NULL,
  completed_at TEXT
))";

// The primary key allows one retry row per visible_id. retry_after is the one column that may be
// NULL.
constexpr std::string_view kCreateRetries = R"(CREATE TABLE IF NOT EXISTS retries (
  visible_id TEXT PRIMARY KEY,
  slug TEXT NOT NULL,
  op TEXT NOT NULL,
  snapshot_id TEXT NOT NULL,
  path TEXT NOT NULL,
  failure_class TEXT NOT NULL,
  error TEXT NOT NULL,
  retry_after TEXT,
  updated_at TEXT NOT NULL
))";

// A table added here is created on the next open of existing files too, since migration runs this
// list whatever version it started from.
constexpr std::array<std::string_view, 5> kCreateTables = {kCreatePlacements, kCreateRecoveries, kCreateSyncOps,
                                                           kCreateSnapshotRuns, kCreateRetries};

// The indexes of the lookups a pass makes for each document it writes
// (kSelectOpenOpsSQL, kFindRecoverySQL, kPendingRecoveriesByReasonSQL) and
// of the journal's pruning. They change no table and nothing stored: a
// binary that knows none of them opens and writes the file as before, and
// SQLite keeps them up to date for it.
constexpr std::array<std::string_view, 4> kCreateIndexes = {
    "CREATE INDEX IF NOT EXISTS sync_ops_by_state ON sync_ops (state, updated_at)",
    "CREATE INDEX IF NOT EXISTS recoveries_by_document ON recoveries (visible_id, reason)",
    "CREATE INDEX IF NOT EXISTS recoveries_by_artifact_path ON recoveries (artifact_path)",
    "CREATE INDEX IF NOT EXISTS recoveries_by_original_path ON recoveries (original_path)",
};

// The 18 placement columns in table order.
constexpr std::string_view kPlacementColumns =
    "visible_id, slug, section, access_role, read_only, path, canonical_path, content_hash, cache_lineage, "
    "body_content_hash, rendered_projection_hash, projection_format_version, frontmatter_flavor, links_flavor, "
    "etag, revision, last_seen_snapshot, updated_at";

// The order is a contract: scanRecovery reads these columns by position and insertRecovery binds
// its values in the same order.
constexpr std::string_view kRecoveryColumns =
    "id, visible_id, slug, original_path, artifact_path, reason, status, created_at";
// Offset 7 skips "SELECT " (six letters and a space). The two header queries spell their columns
// out, so these checks stop the build if either drifts from the order scanRecovery reads.
static_assert(kFindRecoverySQL.substr(7, kRecoveryColumns.size()) == kRecoveryColumns);
static_assert(kPendingRecoveriesByReasonSQL.substr(7, kRecoveryColumns.size()) == kRecoveryColumns);

// The declarations of the columns that later layouts added to placements.
struct addedColumn {
  std::string_view name;
  std::string_view declaration;
};
// Each NOT NULL column here needs its non-null DEFAULT: SQLite refuses ALTER TABLE ADD COLUMN with
// NOT NULL otherwise, and rows already in the table take that default.
constexpr addedColumn kAccessRole{"access_role", "TEXT NOT NULL DEFAULT ''"};
constexpr addedColumn kReadOnly{"read_only", "INTEGER NOT NULL DEFAULT 0"};
constexpr addedColumn kCacheLineage{"cache_lineage", "TEXT NOT NULL DEFAULT ''"};
constexpr addedColumn kBodyContentHash{"body_content_hash", "TEXT NOT NULL DEFAULT ''"};
constexpr addedColumn kRenderedProjectionHash{"rendered_projection_hash", "TEXT NOT NULL DEFAULT ''"};
constexpr addedColumn kProjectionFormatVersion{"projection_format_version", "INTEGER NOT NULL DEFAULT 0"};
constexpr addedColumn kFrontmatterFlavor{"frontmatter_flavor", "TEXT NOT NULL DEFAULT ''"};
constexpr addedColumn kLinksFlavor{"links_flavor", "TEXT NOT NULL DEFAULT ''"};
constexpr addedColumn kETag{"etag", "TEXT NOT NULL DEFAULT ''"};

// Drops the count that Exec returns and keeps only the error, so it fits BASE_RETURN_IF_ERROR.
base::Error exec(sq::Transaction& tx, std::string_view sql) {
  auto n = tx.db().Exec(sql);
  return n ? base::Error() : n.error();
}

// SQLite fails on a column that already exists, so this suits only steps whose starting layout is
// known to lack it; otherwise use addColumnIfMissing.
base::Error addColumn(sq::Transaction& tx, const addedColumn& column) {
  return exec(tx, std::string("ALTER TABLE placements ADD COLUMN ") + std::string(column.name) + " " +
                      std::string(column.declaration));
}

base::Error addColumnIfMissing(sq::Transaction& tx, const addedColumn& column) {
  BASE_ASSIGN_OR_RETURN(bool has, sqliteTableHasColumn(tx, "placements", column.name));
  if (has) return base::Error();
  return addColumn(tx, column);
}

// Stops at the first failure. IF NOT EXISTS lets it run on a file that already has some or all of
// the tables, and it does not compare their columns.
base::Error createTables(sq::Transaction& tx) {
  for (std::string_view create : kCreateTables) BASE_RETURN_IF_ERROR(exec(tx, create));
  return base::Error();
}

base::Error createIndexes(sq::Transaction& tx) {
  for (std::string_view create : kCreateIndexes) BASE_RETURN_IF_ERROR(exec(tx, create));
  return base::Error();
}

// The steps of one migration, run inside tx; version is updated in place.
base::Error migrateSteps(sq::Transaction& tx, int64_t& version) {
  // Version 3 is not converted: all five tables go, recoveries included, and the file continues as
  // version 0, which the next block builds anew. This block must therefore stand before that one.
  if (version == 3) {
    for (std::string_view table : {"placements", "recoveries", "sync_ops", "snapshot_runs", "retries"}) {
      BASE_RETURN_IF_ERROR(exec(tx, std::string("DROP TABLE IF EXISTS ") + std::string(table)));
    }
    version = 0;
  }
  // 0 is what SQLite reports for a file whose user_version was never set, so this covers a new,
  // empty file as well as one with tables but no version.
  if (version == 0) {
    BASE_ASSIGN_OR_RETURN(bool has_visible_id, sqliteTableHasColumn(tx, "placements", "visible_id"));
    // A new file has no placements table, so the column test is false and nothing is dropped. An
    // existing table that lacks even one of these eight columns is dropped with its rows and
    // created again below. cache_lineage is not in the list because the closing loop can add it
    // without losing rows.
    if (has_visible_id) {
      for (const addedColumn* column : {&kAccessRole, &kReadOnly, &kBodyContentHash, &kRenderedProjectionHash,
                                        &kProjectionFormatVersion, &kFrontmatterFlavor, &kLinksFlavor, &kETag}) {
        BASE_ASSIGN_OR_RETURN(bool has, sqliteTableHasColumn(tx, "placements", column->name));
        if (!has) {
          BASE_RETURN_IF_ERROR(exec(tx, "DROP TABLE placements"));
          break;
        }
      }
    }
    BASE_RETURN_IF_ERROR(createTables(tx));
    // The tables were just created in the current layout, so the steps below are skipped; running
    // them would add columns that are already there.
    version = 10;
  }
  // From here each step hands over to the next by setting version, so the order of the blocks
  // matters. A file at 1 goes through 2, 5, 6, 7, 8, 9 and 10 in one call.
  if (version == 1) {
    for (const addedColumn* column : {&kBodyContentHash, &kRenderedProjectionHash, &kProjectionFormatVersion, &kETag}) {
      BASE_RETURN_IF_ERROR(addColumn(tx, *column));
    }
    // The new column holds '' in every old row; those rows take content_hash as their body hash.
    BASE_RETURN_IF_ERROR(exec(tx, "UPDATE placements SET body_content_hash = content_hash WHERE body_content_hash = ''"));
    version = 2;
  }
  // Versions 2 and 4 need no table change to count as 5.
  if (version == 2) version = 5;
  if (version == 4) version = 5;
  if (version == 5) {
    BASE_RETURN_IF_ERROR(addColumn(tx, kFrontmatterFlavor));
    BASE_RETURN_IF_ERROR(addColumn(tx, kLinksFlavor));
    version = 6;
  }
  if (version == 6) {
    BASE_RETURN_IF_ERROR(addColumn(tx, kAccessRole));
    version = 7;
  }
  if (version == 7) {
    BASE_RETURN_IF_ERROR(addColumn(tx, kReadOnly));
    version = 8;
  }
  // Unlike the steps before it, this one accepts a table that already has the column.
  if (version == 8) {
    BASE_RETURN_IF_ERROR(addColumnIfMissing(tx, kCacheLineage));
    version = 9;
  }
  // Rebuilds the table rather than altering it: the old one is renamed out of the way, a new one
  // is created under the real name, the rows are copied and the old one is dropped.
  if (version == 9) {
    BASE_RETURN_IF_ERROR(exec(tx, "ALTER TABLE placements RENAME TO placements_v9"));
    std::string create(kCreatePlacements);
    // With plain CREATE TABLE, a placements table still present at this point is an error instead
    // of being silently kept and filled.
    create.replace(0, std::string_view("CREATE TABLE IF NOT EXISTS").size(), "CREATE TABLE");
    BASE_RETURN_IF_ERROR(exec(tx, create));
    std::string columns(kPlacementColumns);
    std::string selected = columns;
    // Replaces the first "section" in the list, which is the third column, with an expression that
    // renames one section value and passes others through. The result reads "visible_id, slug,
    // CASE ... END, access_role, ...", so it still lines up with the insert list; a new column
    // placed earlier with "section" in its name would break this.
    selected.replace(selected.find("section"), std::string_view("section").size(),
                     "CASE WHEN section = 'ferlins-brains' THEN 'retired-ferlins-brains' ELSE section END");
    BASE_RETURN_IF_ERROR(
        exec(tx, "INSERT INTO placements (" + columns + ") SELECT " + selected + " FROM placements_v9"));
    BASE_RETURN_IF_ERROR(exec(tx, "DROP TABLE placements_v9"));
    version = 10;
  }
  // A version outside the known ones (a negative one) reaches no layout.
  if (version != kSyncStateSchemaVersion) return base::Error();
  // Whatever the start, the three columns that some layouts lacked.
  for (const addedColumn* column : {&kAccessRole, &kReadOnly, &kCacheLineage}) {
    BASE_RETURN_IF_ERROR(addColumnIfMissing(tx, *column));
  }
  // A layout that lost one of the other tables gets it back empty; existing
  // tables are left as they are.
  BASE_RETURN_IF_ERROR(createTables(tx));
  // Whatever the start, the indexes: a file written before they were added
  // gets them on its first open.
  return createIndexes(tx);
}

// Methods call this before they touch the database, so a context that has already ended changes
// nothing. It is a single test, not a watch over the statement that follows.
base::Error checkContext(const base::Context& ctx) { return ctx.Err(); }

// Positions follow kPlacementColumns. A column inserted in the middle of that list shifts every
// later index here and every later bound value in upsertPlacement. Any non-zero read_only counts
// as true.
placementMeta scanPlacement(const sq::Statement& row) {
  placementMeta p;
  p.VisibleInstanceID = row.Text(0);
  p.Slug = row.Text(1);
  p.Section = row.Text(2);
  p.AccessRole = row.Text(3);
  p.ReadOnly = row.Int64(4) != 0;
  p.Path = row.Text(5);
  p.CanonicalPath = row.Text(6);
  p.ContentHash = row.Text(7);
  p.CacheLineage = row.Text(8);
  p.BodyContentHash = row.Text(9);
  p.RenderedProjectionHash = row.Text(10);
  p.ProjectionFormatVersion = row.Int64(11);
  p.FrontmatterFlavor = row.Text(12);
  p.LinksFlavor = row.Text(13);
  p.ETag = row.Text(14);
  p.Revision = row.Int64(15);
  p.LastSeenSnapshot = row.Text(16);
  p.UpdatedAt = parseStoredTime(row.Text(17));
  return p;
}

// The query has to select the columns in kRecoveryColumns order, because scanRecovery goes by
// position.
base::Result<std::vector<recoveryItem>> queryRecoveries(sq::Database& db, std::string_view sql,
                                                        sq::Args args = {}) {
  BASE_ASSIGN_OR_RETURN(sq::Statement st, db.Query(sql, args));
  return sq::ReadRows(st, scanRecovery);
}

// A query without a row counts as 0. SELECT COUNT(*) itself gives exactly one row, also for an
// empty table.
base::Result<int64_t> queryCount(sq::Database& db, std::string_view sql, sq::Args args = {}) {
  BASE_ASSIGN_OR_RETURN(sq::Statement st, db.Query(sql, args));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return 0;
  return st.Int64(0);
}

// The count from Exec is dropped, so an UPDATE or DELETE that matches no row is a success for the
// callers.
base::Error execDB(sq::Database& db, std::string_view sql, sq::Args args) {
  auto n = db.Exec(sql, args);
  return n ? base::Error() : n.error();
}

}  // namespace

// Callers pass {} to stamp the current time. As a result the zero time is not stored: a placement
// whose time text did not parse is read with the zero time and gets the current time when it is
// written back.
std::string formatTime(base::TimePoint t) {
  if (t == base::TimePoint{}) t = Now();
  return base::FormatRFC3339(t);
}

base::TimePoint parseStoredTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::TimePoint{};
}

// The column count is tested first because the fields are read by fixed index up to 7. Further
// columns would be ignored.
base::Result<recoveryItem> scanRecovery(const sq::Statement& row) {
  if (row.ColumnCount() < 8) return std::unexpected(base::Error::New("sql: expected 8 recovery columns"));
  recoveryItem item;
  item.ID = row.Text(0);
  item.VisibleID = row.Text(1);
  item.Slug = row.Text(2);
  item.OriginalPath = row.Text(3);
  item.ArtifactPath = row.Text(4);
  item.Reason = row.Text(5);
  item.Status = row.Text(6);
  item.CreatedAt = parseStoredTime(row.Text(7));
  return item;
}

base::Result<bool> sqliteTableHasColumn(sq::Transaction& tx, std::string_view table, std::string_view column) {
  BASE_ASSIGN_OR_RETURN(sq::Statement st, tx.db().Prepare("PRAGMA table_info(" + std::string(table) + ")"));
  int name_col = -1;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(bool row, st.Step());
    // Ends the search when the rows run out. A missing table yields no rows at all, so it gives
    // false, not an error.
    if (!row) return false;
    // Looks up the position of the "name" column once, on the first row, instead of relying on a
    // fixed index.
    if (name_col < 0) {
      for (int i = 0; i < st.ColumnCount(); ++i) {
        if (st.ColumnName(i) == "name") name_col = i;
      }
      if (name_col < 0) return false;
    }
    if (st.Text(name_col) == column) return true;
  }
}

base::Error migrate(sq::Database& db) {
  // Read before the transaction starts; the steps then work on this local copy, and the file's own
  // number changes only at the end.
  BASE_ASSIGN_OR_RETURN(int64_t version, db.PragmaInt("user_version"));
  // A newer file is refused before anything is written to it, so the binary that made it can still
  // use it.
  if (version > kSyncStateSchemaVersion) {
    return base::Error::New("sync database was written by a newer pellmor binary");
  }
  // A file already at version 10 goes through the transaction too: no numbered step applies, but
  // missing columns, tables and indexes are still added.
  BASE_ASSIGN_OR_RETURN(sq::Transaction tx, sq::Transaction::Begin(db));
  BASE_RETURN_IF_ERROR(migrateSteps(tx, version));
  if (version != kSyncStateSchemaVersion) {
    (void)tx.Rollback();
    return base::Error::New("sync database migration did not reach current schema");
  }
  // Set inside the same transaction as the schema changes, so the number and the layout it
  // describes take effect together at the commit.
  BASE_RETURN_IF_ERROR(tx.db().SetPragma("user_version", int64_t{kSyncStateSchemaVersion}));
  return tx.Commit();
}

// Picks one of three repairs: open up the file modes, put a missing file back, or move a damaged
// one aside. The error carries the same cause and repair as a payload, so callers can recognise it
// without reading the text.
base::Error damagedSyncStateError(const std::string& path, const base::Error& cause) {
  damagedSyncFile file{.path = path, .cause = cause.Message()};
  // Tested first, as a mode that shuts the user out needs no file moved. The suffixes are the
  // database itself and the files SQLite keeps beside it, any of which can block the open.
  if (std::vector<std::string> closed = base::FilesClosedByTheirMode(path, {"", "-wal", "-shm", "-journal"}, Geteuid());
      !closed.empty()) {
    // Replaces the cause passed in, because the mode explains the failure better than the error it
    // led to.
    file.cause = "permission denied";
    file.mend = base::ChmodPrivateMend(closed);
  } else if (!base::Lstat(path)) {
    // Moved or removed without the files beside it, which hold what it
    // wrote last.
    file.mend = "put it back if it was moved (what it wrote last is in the files it left), or else move those "
                "aside, where they stay for a restore (the next sync pass makes a new one and takes the mirror back): "
                "`" +
                moveAsideCommand(path, true) + "`";
  } else {
    file.mend = "move it aside, where it stays for a restore (the next sync pass makes a new one and takes the "
                "mirror back): `" +
                moveAsideCommand(path, true) + "`";
  }
  // Must be built before the return, which moves file, and with it cause and mend, into the
  // payload.
  std::string message = base::Sprintf("the library sync state %s cannot be opened: %s; %s", path, file.cause, file.mend);
  return base::Error::WithPayload(std::move(message), std::move(file));
}

namespace {

// A state file that is there but no regular file (a FIFO, a directory):
// SQLite would wait on it or fail on it.
base::Error nonRegularSyncState(const std::string& path) {
  // Lstat judges the entry itself and does not follow a symbolic link. A path that cannot be
  // looked up passes, since a state that does not exist yet is no error here.
  auto st = base::Lstat(path);
  if (!st || st->IsRegular()) return base::Error();
  return damagedSyncStateError(path, base::Error::New("not a regular file"));
}

}  // namespace

base::Result<std::unique_ptr<syncState>> openSyncStateWithRecoveryReconcile(const base::Context& ctx,
                                                                            bool reconcile,
                                                                            const pellmorbus::Paths& paths) {
  // The directories must exist before SQLite can create the file in them.
  BASE_RETURN_IF_ERROR(ensurePrivateDirs(paths));
  const std::string path = statePath(paths);
  BASE_RETURN_IF_ERROR(nonRegularSyncState(path));
  // A file that cannot be opened or read is named with its mend; it is
  // left as it is.
  auto named = [&](base::Error err) {
    // Only errors that StoreFileUnreadable recognises get the repair text; others, such as a file
    // from a newer binary or an ended context, are not meant to suggest moving the file unless it
    // says so.
    return pellmorbus::StoreFileUnreadable(err) ? damagedSyncStateError(path, err) : err;
  };
  // Opened as a store is for a change: every page read first, no new state
  // beside what a moved one left, no -wal written back that cannot be
  // trusted.
  auto db = pellmorbus::OpenSQLiteFileToChange(path, true);
  if (!db) return std::unexpected(named(db.error()));
  auto state = std::make_unique<syncState>(std::move(*db), paths);
  // Every failure after the open has to leave through this, so the handle is closed before the
  // error is returned. The result of that close is dropped in favour of the first error.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<syncState>> {
    (void)state->Close();
    return std::unexpected(named(std::move(err)));
  };
  // Set first, so that the switch to WAL and the migration can wait up to 5000 ms for another
  // connection's lock instead of failing at once.
  if (base::Error err = state->db.SetPragma("busy_timeout", int64_t{5000})) return fail(err);
  if (base::Error err = state->db.SetPragma("journal_mode", "WAL")) return fail(err);
  if (base::Error err = migrate(state->db)) return fail(err);
  if (base::Error err = base::Chmod(path, 0600)) return fail(err);
  if (reconcile) {
    // Runs last because it works on the state's tables, which have their final layout only after
    // migrate.
    if (base::Error err = reconcileAgentRecoveryStoreOnOpen(ctx, *state, paths)) return fail(err);
  }
  return state;
}

}  // namespace pellmorsync::detail

namespace pellmorsync {

base::Error UnreadableSyncStateError(const base::Context& ctx, const pellmorbus::Paths& paths) {
  using namespace detail;
  // An ended context gives no error, so an empty result then means "not examined", not that the
  // file is readable.
  if (ctx.Err()) return base::Error();
  const std::string path = statePath(paths);
  BASE_RETURN_IF_ERROR(nonRegularSyncState(path));
  // Looked at as the message store is: with its -wal, making nothing beside it.
  base::Error err = pellmorbus::UnreadableStoreFileError(ctx, path);
  return err ? damagedSyncStateError(path, err) : base::Error();
}

std::vector<std::string> UnusableSyncDirectoryFiles(const base::Context& ctx, const pellmorbus::Paths& paths) {
  std::vector<std::string> out;
  for (const base::Error& read :
       {base::ErrorOf(detail::readConfig(paths)), base::ErrorOf(detail::readCredentials(paths))}) {
    // Only errors that carry the damaged-file payload are listed; any other failure to read the
    // config or the credentials is passed over here.
    if (detail::damagedSyncFileOf(read)) out.push_back(read.Message());
  }
  // The message already names the file and its repair, so it is added as it is.
  if (base::Error state = UnreadableSyncStateError(ctx, paths)) out.push_back(state.Message());
  return out;
}

std::vector<std::string> UnusableSyncFiles(const base::Context& ctx, const pellmorbus::Paths& paths) {
  std::vector<std::string> out = UnusableSyncDirectoryFiles(ctx, paths);
  if (base::Error marker = UnusableSyncRootMarkerError(paths)) out.push_back(marker.Message());
  return out;
}

}  // namespace pellmorsync

namespace pellmorsync::detail {

// A handle that is not ok counts as nothing to close and gives no error.
base::Error syncState::Close() {
  if (!db.ok()) return base::Error();
  return db.Close();
}

base::Error syncState::recordSnapshotStart(const base::Context& ctx, std::string_view snapshot_id,
                                           std::string_view scope_label,
                                           const std::optional<std::vector<std::string>>& unsupported) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  // No list and an empty list stay distinct in the column: nullopt is stored as null, an empty
  // vector as [], and the two entries a and b as ["a","b"].
  std::string list = "null";
  if (unsupported) {
    list = "[";
    for (size_t i = 0; i < unsupported->size(); ++i) {
      if (i) list += ",";
      base::AppendJSONString(list, (*unsupported)[i]);
    }
    list += "]";
  }
  // Starting a known snapshot again updates only its label and unsupported list. complete,
  // started_at and completed_at keep their values, so a run already marked complete stays
  // complete.
  return execDB(db,
                "INSERT INTO snapshot_runs (snapshot_id, scope_label, complete, unsupported_json, started_at) "
                "VALUES (?, ?, 0, ?, ?) ON CONFLICT(snapshot_id) DO UPDATE SET scope_label = excluded.scope_label, "
                "unsupported_json = excluded.unsupported_json",
                {snapshot_id, scope_label, list, formatTime({})});
}

// Needs the row from recordSnapshotStart: an unknown snapshot_id updates nothing and still returns
// no error.
base::Error syncState::recordSnapshotComplete(const base::Context& ctx, std::string_view snapshot_id) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  return execDB(db, "UPDATE snapshot_runs SET complete = 1, completed_at = ? WHERE snapshot_id = ?",
                {formatTime({}), snapshot_id});
}

base::Result<syncState::placementLookup> syncState::getPlacement(const base::Context& ctx,
                                                                 std::string_view visible_id) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  BASE_ASSIGN_OR_RETURN(sq::Statement st,
                        db.Query("SELECT " + std::string(kPlacementColumns) + " FROM placements WHERE visible_id = ?",
                                 {visible_id}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  // A missing row is an ordinary answer with Found false, unlike findRecovery, which returns
  // errNoRows.
  if (!row) return placementLookup{};
  return placementLookup{scanPlacement(st), true};
}

base::Error syncState::upsertPlacement(const base::Context& ctx, const placementMeta& p) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  // Built once, on the first call, from kPlacementColumns, so the insert list and the update list
  // cannot differ.
  static const std::string sql = [] {
    std::string columns(kPlacementColumns);
    std::string s = "INSERT INTO placements (" + columns + ") VALUES (?";
    // One placeholder is already in the text and the loop adds 17, which makes 18. The bound must
    // change along with the number of columns.
    for (int i = 1; i < 18; ++i) s += ", ?";
    s += ") ON CONFLICT(visible_id) DO UPDATE SET ";
    // Every column but visible_id takes the new value.
    size_t start = columns.find(',') + 2;
    bool first = true;
    while (start < columns.size()) {
      // For "visible_id, slug, section" the first comma is at 10, so start is 12; the next comma
      // at 16 gives "slug" and start 18. The last name has no comma after it, so end becomes the
      // length and the loop finishes. This relies on exactly one comma and one space between
      // names.
      size_t end = columns.find(',', start);
      if (end == std::string::npos) end = columns.size();
      std::string name = columns.substr(start, end - start);
      s += (first ? "" : ", ") + name + " = excluded." + name;
      first = false;
      start = end + 2;
    }
    return s;
  }();
  // The values follow kPlacementColumns one by one. SQLite matches them by position, so two
  // swapped text fields would be stored without an error.
  return execDB(db, sql,
                {p.VisibleInstanceID, p.Slug, p.Section, p.AccessRole, p.ReadOnly ? 1 : 0, p.Path, p.CanonicalPath,
                 p.ContentHash, p.CacheLineage, p.BodyContentHash, p.RenderedProjectionHash,
                 p.ProjectionFormatVersion, p.FrontmatterFlavor, p.LinksFlavor, p.ETag, p.Revision,
                 p.LastSeenSnapshot, formatTime(p.UpdatedAt)});
}

base::Result<std::vector<placementMeta>> syncState::listPlacements(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  BASE_ASSIGN_OR_RETURN(sq::Statement st,
                        db.Query("SELECT " + std::string(kPlacementColumns) + " FROM placements ORDER BY visible_id"));
  return sq::ReadRows(st, scanPlacement);
}

// Removes the row only; the file at the placement's path is not touched.
base::Error syncState::deletePlacement(const base::Context& ctx, std::string_view visible_id) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  return execDB(db, "DELETE FROM placements WHERE visible_id = ?", {visible_id});
}

// A 0 does not prove that the table is empty: an ended context and a failed query give it too.
int64_t syncState::countPlacements(const base::Context& ctx) {
  if (ctx.Err()) return 0;
  return queryCount(db, "SELECT COUNT(*) FROM placements").value_or(0);
}

base::Error syncState::resetProjectionState(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  BASE_ASSIGN_OR_RETURN(sq::Transaction tx, sq::Transaction::Begin(db));
  // recoveries is left out on purpose of the reset: its rows record preserved local changes, which
  // cannot be rebuilt from a new pass. The four deletes share one transaction, so no reader sees
  // placements gone while the journal still refers to them.
  for (std::string_view sql : {"DELETE FROM placements", "DELETE FROM retries", "DELETE FROM sync_ops",
                               "DELETE FROM snapshot_runs"}) {
    BASE_RETURN_IF_ERROR(exec(tx, sql));
  }
  return tx.Commit();
}

// A plain INSERT, so an id that is already present fails on the primary key and leaves the first
// row as it was.
base::Error syncState::insertRecovery(const base::Context& ctx, const recoveryItem& r) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  return execDB(db, "INSERT INTO recoveries (" + std::string(kRecoveryColumns) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {r.ID, r.VisibleID, r.Slug, r.OriginalPath, r.ArtifactPath, r.Reason, r.Status,
                 formatTime(r.CreatedAt)});
}

base::Result<std::vector<recoveryItem>> syncState::listRecoveries(const base::Context& ctx, bool all) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  std::string sql = "SELECT " + std::string(kRecoveryColumns) + " FROM recoveries";
  if (!all) sql += " WHERE status = 'pending'";
  // Stored times are UTC text of one fixed width, so sorting the text sorts by time. They hold
  // whole seconds only, and id settles the order within a second.
  sql += " ORDER BY created_at, id";
  return queryRecoveries(db, sql);
}

base::Result<recoveryItem> syncState::findRecovery(const base::Context& ctx, std::string_view key) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  // The same key is bound three times, once each for id, artifact path and original path, so
  // callers need not say which kind they hold.
  BASE_ASSIGN_OR_RETURN(sq::Statement st, db.Query(kFindRecoverySQL, {key, key, key}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::unexpected(errNoRows);
  return scanRecovery(st);
}

base::Result<std::vector<recoveryItem>> syncState::pendingRecoveriesByReason(const base::Context& ctx,
                                                                             std::string_view visible_id,
                                                                             std::string_view reason) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  // Returns an empty list, not errNoRows, when nothing matches.
  return queryRecoveries(db, kPendingRecoveriesByReasonSQL, {visible_id, reason});
}

base::Result<int64_t> syncState::countRecoveries(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  return queryCount(db, "SELECT COUNT(*) FROM recoveries");
}

base::Result<int64_t> syncState::countReportableRecoveries(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  // Counts rows of any status. A reason such as "retired_descriptor_guard:x" is left out, while
  // countRecoveries includes it.
  return queryCount(db, "SELECT COUNT(*) FROM recoveries WHERE reason NOT LIKE ?",
                    {kRetiredDescriptorGuardPattern});
}

// The status is stored as given, without a check. Any text other than "pending" takes the row out
// of the pending queries but keeps it in the table.
base::Error syncState::setRecoveryStatus(const base::Context& ctx, std::string_view id, std::string_view status) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  return execDB(db, "UPDATE recoveries SET status = ? WHERE id = ?", {status, id});
}

// Deletes the database row alone; whatever lies at its artifact path stays there.
base::Error syncState::deleteRecovery(const base::Context& ctx, std::string_view id) {
  BASE_RETURN_IF_ERROR(checkContext(ctx));
  return execDB(db, "DELETE FROM recoveries WHERE id = ?", {id});
}

}  // namespace pellmorsync::detail
