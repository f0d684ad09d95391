/*
 * Exercises the sync state database through openSyncState: the schema of a fresh file, the climb
 * from layouts 0 to 9 up to version 10, the refusal of files it cannot bring there, and the
 * placement, snapshot run and recovery rows. Older files are assembled from SQL fragments, stamped
 * with a version and closed before the code under test opens them, so the stamp and the actual
 * columns can be made to disagree on purpose. Expected counts and hashes in the tests trace back
 * to the two placements and one recovery that the fragments insert.
 */
#include "internal/pellmorsync/engine/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

namespace sq = base::sqlite;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// The columns of placements in each older layout, before the rows below are
// inserted; version 9 has the current columns.
constexpr std::string_view kV1Placements =
    "CREATE TABLE placements (visible_id TEXT PRIMARY KEY, slug TEXT NOT NULL, section TEXT NOT NULL, "
    "path TEXT NOT NULL, canonical_path TEXT NOT NULL, content_hash TEXT NOT NULL, revision INTEGER NOT NULL, "
    "last_seen_snapshot TEXT NOT NULL, updated_at TEXT NOT NULL);";
// The defaults are needed because the rows are inserted naming only the version 1 columns. Without
// them, NOT NULL would reject the insert in each later layout.
constexpr std::string_view kV2Columns =
    "ALTER TABLE placements ADD COLUMN body_content_hash TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE placements ADD COLUMN rendered_projection_hash TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE placements ADD COLUMN projection_format_version INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE placements ADD COLUMN etag TEXT NOT NULL DEFAULT '';";
constexpr std::string_view kV6Columns =
    "ALTER TABLE placements ADD COLUMN frontmatter_flavor TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE placements ADD COLUMN links_flavor TEXT NOT NULL DEFAULT '';";
constexpr std::string_view kV7Column = "ALTER TABLE placements ADD COLUMN access_role TEXT NOT NULL DEFAULT '';";
constexpr std::string_view kV8Column = "ALTER TABLE placements ADD COLUMN read_only INTEGER NOT NULL DEFAULT 0;";
constexpr std::string_view kV9Column = "ALTER TABLE placements ADD COLUMN cache_lineage TEXT NOT NULL DEFAULT '';";
// No index is created here beyond those of the primary keys, which the query plan test depends on
// to see that opening a file adds them. The last statement leaves one pending recovery, the 1
// expected in most recovery counts below.
constexpr std::string_view kOtherTables =
    "CREATE TABLE recoveries (id TEXT PRIMARY KEY, visible_id TEXT NOT NULL, slug TEXT NOT NULL, "
    "original_path TEXT NOT NULL, artifact_path TEXT NOT NULL, reason TEXT NOT NULL, status TEXT NOT NULL, "
    "created_at TEXT NOT NULL);"
    "CREATE TABLE sync_ops (id TEXT PRIMARY KEY, kind TEXT NOT NULL, state TEXT NOT NULL, "
    "visible_id TEXT NOT NULL DEFAULT '', slug TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '', "
    "snapshot_id TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', started_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE snapshot_runs (snapshot_id TEXT PRIMARY KEY, scope_label TEXT NOT NULL, complete INTEGER NOT NULL, "
    "unsupported_json TEXT NOT NULL, started_at TEXT NOT NULL, completed_at TEXT);"
    "CREATE TABLE retries (visible_id TEXT PRIMARY KEY, slug TEXT NOT NULL, op TEXT NOT NULL, snapshot_id TEXT NOT NULL, "
    "path TEXT NOT NULL, failure_class TEXT NOT NULL, error TEXT NOT NULL, retry_after TEXT, updated_at TEXT NOT NULL);"
    "INSERT INTO recoveries VALUES ('r1', 'v1', 's', '/o', '/a', 'conflict', 'pending', '2026-01-01T00:00:00Z');";
// Rows of the oldest layout; every later one has these columns too.
constexpr std::string_view kRows =
    "INSERT INTO placements (visible_id, slug, section, path, canonical_path, content_hash, revision, "
    "last_seen_snapshot, updated_at) VALUES "
    "('v1', 'abc', 'my-files', '/r/a.md', '/r/a.md', 'h1', 3, 'snap', '2026-01-01T00:00:00Z'),"
    "('v2', 'def', 'ferlins-brains', '/r/b.md', '/r/b.md', 'h2', 4, 'snap', 'not a time');";

// Builds the layout cumulatively, so a version without a step of its own gets the columns of the
// step below it: Layout(5) would equal Layout(2). The rows go in last, after the added columns,
// and take their defaults there.
std::string Layout(int version) {
  std::string sql(kV1Placements);
  if (version >= 2) sql += kV2Columns;
  if (version >= 6) sql += kV6Columns;
  if (version >= 7) sql += kV7Column;
  if (version >= 8) sql += kV8Column;
  if (version >= 9) sql += kV9Column;
  return sql + std::string(kOtherTables) + std::string(kRows);
}

// Reaches the same file in two ways: raw through sq::Database, to build or inspect it, and through
// openSyncState, to run the migrations.
class StateTest : public testing::EngineTest {
 protected:
  std::string DB() { return statePath(Paths()); }

  // The directories are made first because several tests delete the whole sync directory before
  // calling this. The version is stamped separately from the script, so a test can pair any number
  // with any layout. It returns void because the ASSERT macros need that; a failure here ends only
  // this helper, not the calling test.
  void MakeFixture(int version, const std::string& sql) {
    ASSERT_FALSE(ensurePrivateDirs(Paths()));
    auto db = sq::Database::Open(DB());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE(db->ExecScript(sql));
    ASSERT_FALSE(db->SetPragma("user_version", int64_t{version}));
    ASSERT_FALSE(db->Close());
  }

  // Gives null after recording the failure, so callers assert on the pointer before using it. The
  // error is read only when the expectation fails, as a streamed message is not evaluated on
  // success.
  std::unique_ptr<syncState> Open() {
    auto state = openSyncState(base::Background(), Paths());
    EXPECT_TRUE(state) << state.error().Message();
    return state ? std::move(*state) : nullptr;
  }

  // Uses a connection of its own, so it sees only what has been committed, even while a test still
  // holds its state open.
  int64_t UserVersion() {
    auto db = sq::Database::Open(DB());
    return db ? db->PragmaInt("user_version").value_or(-1) : -1;
  }
  // The detail lines of the statement's query plan (its parameters unbound).
  std::vector<std::string> Plan(syncState& state, std::string_view sql) {
    std::vector<std::string> out;
    // SQLite answers EXPLAIN QUERY PLAN with the columns id, parent, notused and detail, which is
    // why the text is read from column 3. The statement itself is planned and not run, so unbound
    // parameters do no harm.
    auto st = state.db.Prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(st) << st.error().Message();
    while (st && st->Step().value_or(false)) out.push_back(st->Text(3));
    return out;
  }
  // A table name cannot be bound as a parameter, so it is concatenated; callers pass literals.
  // Failure gives -1, which cannot be confused with the 0 of an empty table.
  int64_t Count(syncState& state, const std::string& table) {
    auto st = state.db.Query("SELECT COUNT(*) FROM " + table);
    if (!st || !st->Step().value_or(false)) return -1;
    return st->Int64(0);
  }
};

TEST_F(StateTest, AFreshFileHasTheCurrentSchema) {
  auto state = Open();
  ASSERT_TRUE(state);
  EXPECT_EQ(UserVersion(), 10);
  for (std::string table : {"placements", "recoveries", "sync_ops", "snapshot_runs", "retries"}) {
    EXPECT_EQ(Count(*state, table), 0) << table;
  }
  EXPECT_EQ(state->db.PragmaText("journal_mode").value_or(""), "wal");
  // The busy timeout belongs to a connection and not to the file, so it has to be read through the
  // state's own handle.
  EXPECT_EQ(state->db.PragmaInt("busy_timeout").value_or(0), 5000);
  EXPECT_EQ(Perm(SyncRel("library.sqlite")), 0600u);
  EXPECT_EQ(Perm(SyncRel("push-journal")), 0700u);
  ASSERT_FALSE(state->Close());
  // Closing twice is allowed: the second call reports no error.
  EXPECT_FALSE(state->Close());
}

TEST_F(StateTest, EveryOlderLayoutReachesTheCurrentOne) {
  // Holds what should remain of the fixture after migration. Only version 1 expects a body hash,
  // h1, taken over from content_hash; later layouts already have the column and keep their empty
  // value. Version 3 expects both tables emptied although its fixture has rows. A version 0 file
  // whose placements table lacks most columns loses its placement but keeps its recovery.
  struct Case {
    int version;
    std::string sql;
    int64_t placements;
    int64_t recoveries;
    std::string body_hash_of_v1;
    std::string section_of_v2;
  };
  const std::string v0_without_etag =
      "CREATE TABLE placements (visible_id TEXT PRIMARY KEY, slug TEXT, access_role TEXT, read_only INTEGER, "
      "body_content_hash TEXT);"
      "INSERT INTO placements VALUES ('v1', 's', '', 0, '');" +
      std::string(kOtherTables);
  const Case cases[] = {
      {0, "", 0, 0, "", ""},
      {0, v0_without_etag, 0, 1, "", ""},
      {1, Layout(1), 2, 1, "h1", "retired-ferlins-brains"},
      {2, Layout(2), 2, 1, "", "retired-ferlins-brains"},
      {3, Layout(9), 0, 0, "", ""},
      {4, Layout(2), 2, 1, "", "retired-ferlins-brains"},
      {5, Layout(2), 2, 1, "", "retired-ferlins-brains"},
      {6, Layout(6), 2, 1, "", "retired-ferlins-brains"},
      {7, Layout(7), 2, 1, "", "retired-ferlins-brains"},
      {8, Layout(8), 2, 1, "", "retired-ferlins-brains"},
      {9, Layout(9), 2, 1, "", "retired-ferlins-brains"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Clears away the previous case's database, with anything SQLite left beside it, so that each
    // layout starts from its own fixture.
    ASSERT_FALSE(base::RemoveAll(P(SyncRel())));
    MakeFixture(c.version, c.sql);
    auto state = Open();
    ASSERT_TRUE(state);
    EXPECT_EQ(UserVersion(), 10);
    EXPECT_EQ(Count(*state, "placements"), c.placements);
    EXPECT_EQ(Count(*state, "recoveries"), c.recoveries);
    // Every current column is there and usable.
    placementMeta full{.VisibleInstanceID = "new", .Slug = "n", .AccessRole = "owner", .ReadOnly = true,
                       .CacheLineage = "l", .ETag = "e", .Revision = 1};
    ASSERT_FALSE(state->upsertPlacement(base::Background(), full));
    EXPECT_EQ(state->getPlacement(base::Background(), "new")->Placement.CacheLineage, "l");
    if (c.placements > 0) {
      auto v1 = state->getPlacement(base::Background(), "v1");
      ASSERT_TRUE(v1 && v1->Found);
      EXPECT_EQ(v1->Placement.BodyContentHash, c.body_hash_of_v1);
      EXPECT_EQ(v1->Placement.Revision, 3);
      EXPECT_EQ(v1->Placement.UpdatedAt, *base::ParseRFC3339("2026-01-01T00:00:00Z"));
      auto v2 = state->getPlacement(base::Background(), "v2");
      ASSERT_TRUE(v2 && v2->Found);
      EXPECT_EQ(v2->Placement.Section, c.section_of_v2);
      EXPECT_EQ(v2->Placement.UpdatedAt, base::TimePoint{});  // an unparsable time reads as zero
    }
    ASSERT_FALSE(state->Close());

    // Opening again changes nothing.
    auto again = Open();
    ASSERT_TRUE(again);
    // The one extra row is "new", inserted above. Were a migration step to run again, cases such
    // as version 3, which empties the table, would show a lower count.
    EXPECT_EQ(Count(*again, "placements"), c.placements + 1);
    ASSERT_FALSE(again->Close());
  }
}

// The lookups a pass makes for each document it writes (and the journal's
// pruning) search through an index instead of reading the whole table, in
// a new file, in one an earlier binary wrote at the current version without
// the indexes, and in one of the oldest layout.
TEST_F(StateTest, APassLooksRowsUpThroughAnIndex) {
  struct Query {
    std::string_view table;
    std::string_view sql;
  };
  const Query queries[] = {
      {"sync_ops", kSelectOpenOpsSQL},
      {"sync_ops", kSelectSettledOpsSQL},
      {"recoveries", kFindRecoverySQL},
      {"recoveries", kPendingRecoveriesByReasonSQL},
  };
  // Version 0 has no script, so no fixture is made and opening creates the file. The file stamped
  // 10 has no version left to climb, so its indexes must come from opening it whatever its
  // version.
  const std::pair<int, std::string> files[] = {{0, ""}, {10, Layout(9)}, {1, Layout(1)}};
  for (const auto& [version, sql] : files) {
    SCOPED_TRACE(version);
    ASSERT_FALSE(base::RemoveAll(P(SyncRel())));
    if (!sql.empty()) MakeFixture(version, sql);
    auto state = Open();
    ASSERT_TRUE(state);
    EXPECT_EQ(UserVersion(), 10);
    for (const Query& q : queries) {
      SCOPED_TRACE(q.sql);
      std::vector<std::string> plan = Plan(*state, q.sql);
      // A plan line starting with SCAN means the whole table is read. An empty plan would satisfy
      // this expectation alone, so the next one also demands a search of the right table; ending
      // the prefix at USING accepts both plain and covering indexes.
      EXPECT_THAT(plan, Not(Contains(StartsWith("SCAN "))));
      EXPECT_THAT(plan, Contains(StartsWith("SEARCH " + std::string(q.table) + " USING ")));
    }
    ASSERT_FALSE(state->Close());
  }
}

TEST_F(StateTest, ANewerOrBrokenSchemaIsRefusedWhole) {
  // The columns are the current ones, so only the stamp of 11 can cause the refusal, and the file
  // must keep that stamp.
  MakeFixture(11, Layout(9));
  auto newer = openSyncState(base::Background(), Paths());
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Message(), "sync database was written by a newer pellmor binary");
  EXPECT_EQ(UserVersion(), 11);

  // A step that fails rolls the whole migration back: version 5 expects to
  // add the flavor columns, which this file already has.
  ASSERT_FALSE(base::RemoveAll(P(SyncRel())));
  MakeFixture(5, Layout(6));
  auto broken = openSyncState(base::Background(), Paths());
  ASSERT_FALSE(broken);
  // SQLite keeps user_version in the database itself and changes it within the transaction, so a
  // rollback restores the 5 together with the tables. The two rows counted below show that the
  // data survived too.
  EXPECT_EQ(UserVersion(), 5);
  auto db = sq::Database::Open(DB());
  ASSERT_TRUE(db);
  auto n = db->Query("SELECT COUNT(*) FROM placements");
  ASSERT_TRUE(n && n->Step().value_or(false));
  EXPECT_EQ(n->Int64(0), 2);

  ASSERT_FALSE(base::RemoveAll(P(SyncRel())));
  // No known layout has a negative version, and the error is that of a migration that ended short
  // of the current one.
  MakeFixture(-1, "");
  auto negative = openSyncState(base::Background(), Paths());
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "sync database migration did not reach current schema");
}

TEST_F(StateTest, PlacementRows) {
  auto state = Open();
  ASSERT_TRUE(state);
  const base::Context ctx = base::Background();
  auto unknown = state->getPlacement(ctx, "nope");
  ASSERT_TRUE(unknown);
  // An unknown id is a successful lookup with Found false and a default placement, so callers must
  // test the flag and not only the result.
  EXPECT_FALSE(unknown->Found);
  EXPECT_EQ(unknown->Placement, placementMeta{});

  base::TimePoint t = *base::ParseRFC3339("2026-03-04T05:06:07.9Z");
  // Each field gets a value other than its default, so a column forgotten in either the write or
  // the read shows up when the whole struct is compared. The negative revision checks that the
  // sign survives.
  placementMeta p{.VisibleInstanceID = "b", .Slug = "s", .Section = "my-files", .AccessRole = "editor",
                  .ReadOnly = true, .Path = "/r/b.md", .CanonicalPath = "/r/b.md", .ContentHash = "h",
                  .CacheLineage = "l", .BodyContentHash = "bh", .RenderedProjectionHash = "rh",
                  .ProjectionFormatVersion = 1, .FrontmatterFlavor = "okf", .LinksFlavor = "obsidian",
                  .ETag = "e", .Revision = -3, .LastSeenSnapshot = "snap", .UpdatedAt = t};
  ASSERT_FALSE(state->upsertPlacement(ctx, p));
  ASSERT_FALSE(state->upsertPlacement(ctx, placementMeta{.VisibleInstanceID = "a", .Slug = "first"}));
  auto got = state->getPlacement(ctx, "b");
  ASSERT_TRUE(got && got->Found);
  placementMeta want = p;
  want.UpdatedAt = *base::ParseRFC3339("2026-03-04T05:06:07Z");  // whole seconds are stored
  EXPECT_EQ(got->Placement, want);

  p.Slug = "renamed";
  p.ReadOnly = false;
  ASSERT_FALSE(state->upsertPlacement(ctx, p));
  auto list = state->listPlacements(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The list is ordered by id and not by insertion: "b" was stored first but comes second. Storing
  // "b" again replaced its row, so the size stays 2.
  EXPECT_EQ((*list)[0].VisibleInstanceID, "a");
  EXPECT_EQ((*list)[1].Slug, "renamed");
  EXPECT_FALSE((*list)[1].ReadOnly);
  EXPECT_EQ(state->countPlacements(ctx), 2);

  // A zero update time is stored as now.
  base::ScopedOverride<std::chrono::system_clock::time_point()> now(
      Now, [] { return *base::ParseRFC3339("2027-01-01T00:00:00.5Z"); });
  EXPECT_EQ(formatTime(base::TimePoint{}), "2027-01-01T00:00:00Z");
  ASSERT_FALSE(state->upsertPlacement(ctx, placementMeta{.VisibleInstanceID = "a", .Slug = "again"}));
  EXPECT_EQ(state->getPlacement(ctx, "a")->Placement.UpdatedAt, *base::ParseRFC3339("2027-01-01T00:00:00Z"));

  ASSERT_FALSE(state->deletePlacement(ctx, "a"));
  EXPECT_EQ(state->countPlacements(ctx), 1);

  ASSERT_FALSE(state->insertRecovery(ctx, recoveryItem{.ID = "r", .Status = "pending"}));
  ASSERT_FALSE(state->recordSnapshotStart(ctx, "s", "l", std::nullopt));
  // Placements and snapshot runs are cleared, while the recovery rows must outlive the reset.
  ASSERT_FALSE(state->resetProjectionState(ctx));
  EXPECT_EQ(Count(*state, "placements"), 0);
  EXPECT_EQ(Count(*state, "snapshot_runs"), 0);
  EXPECT_EQ(Count(*state, "recoveries"), 1);
}

TEST_F(StateTest, SnapshotRuns) {
  auto state = Open();
  ASSERT_TRUE(state);
  const base::Context ctx = base::Background();
  {
    // The fixed clock ends with this block, so the second start below runs at the real time. If it
    // overwrote started_at, the last expectation would fail.
    base::ScopedOverride<std::chrono::system_clock::time_point()> now(
        Now, [] { return *base::ParseRFC3339("2026-01-01T00:00:00Z"); });
    ASSERT_FALSE(state->recordSnapshotStart(ctx, "snap", "first", std::nullopt));
    ASSERT_FALSE(state->recordSnapshotComplete(ctx, "snap"));
    // Completing an id that was never started is not an error.
    ASSERT_FALSE(state->recordSnapshotComplete(ctx, "unknown"));
  }
  // Starting a known snapshot again replaces its label and unsupported list, but keeps its
  // complete flag and its first start time.
  ASSERT_FALSE(state->recordSnapshotStart(ctx, "snap", "second", std::vector<std::string>{"a<b", "c"}));
  auto row = state->db.Query("SELECT scope_label, complete, unsupported_json, started_at FROM snapshot_runs");
  ASSERT_TRUE(row && row->Step().value_or(false));
  EXPECT_EQ(row->Text(0), "second");
  EXPECT_EQ(row->Int64(1), 1);
  EXPECT_EQ(row->Text(2), R"(["a\u003cb","c"])");
  EXPECT_EQ(row->Text(3), "2026-01-01T00:00:00Z");
}

TEST_F(StateTest, RecoveryRows) {
  auto state = Open();
  ASSERT_TRUE(state);
  const base::Context ctx = base::Background();
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  // The rows are inserted newest first, and r1 and r2 share a time, so the expected order r1, r2,
  // r3 proves sorting by creation time and then by id. r0 is the oldest, already resolved, and
  // carries a different reason.
  const recoveryItem rows[] = {
      {"r3", "v1", "s", "/r/a.md", "/art/3", "conflict", "pending", at("2026-01-02T00:00:00Z")},
      {"r2", "v1", "s", "/r/a.md", "/art/2", "conflict", "pending", at("2026-01-01T00:00:00Z")},
      {"r1", "v1", "s", "/r/a.md", "/art/1", "conflict", "pending", at("2026-01-01T00:00:00Z")},
      {"r0", "v1", "s", "/r/a.md", "/art/0", "retired_descriptor_guard:x", "resolved", at("2025-01-01T00:00:00Z")},
  };
  for (const recoveryItem& r : rows) ASSERT_FALSE(state->insertRecovery(ctx, r));
  // A repeated id is refused with a constraint error instead of replacing the stored row, unlike
  // the upsert used for placements.
  base::Error dup = state->insertRecovery(ctx, rows[0]);
  EXPECT_TRUE(base::Is(dup, sq::ErrConstraint)) << dup.Message();

  auto pending = state->listRecoveries(ctx, false);
  ASSERT_TRUE(pending);
  std::vector<std::string> ids;
  for (const auto& r : *pending) ids.push_back(r.ID);
  EXPECT_THAT(ids, ElementsAre("r1", "r2", "r3"));
  EXPECT_EQ(state->listRecoveries(ctx, true)->size(), 4u);
  EXPECT_EQ((*pending)[2], rows[0]);

  EXPECT_EQ(state->findRecovery(ctx, "/r/a.md")->ID, "r3");  // the newest
  EXPECT_EQ(state->findRecovery(ctx, "/art/2")->ID, "r2");
  auto none = state->findRecovery(ctx, "missing");
  // Here a miss is an error, errNoRows, where getPlacement reports it through a flag.
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), errNoRows));

  EXPECT_EQ(state->pendingRecoveriesByReason(ctx, "v1", "conflict")->size(), 3u);
  EXPECT_EQ(*state->countRecoveries(ctx), 4);
  // The reportable count leaves out r0, which is resolved and has a retired_descriptor_guard
  // reason; the plain count above includes it.
  EXPECT_EQ(*state->countReportableRecoveries(ctx), 3);
  ASSERT_FALSE(state->setRecoveryStatus(ctx, "r3", "restored"));
  ASSERT_FALSE(state->deleteRecovery(ctx, "r1"));
  // With r3 restored and r1 deleted, r2 is the only pending row left.
  EXPECT_EQ(state->listRecoveries(ctx, false)->size(), 1u);
}

}  // namespace
}  // namespace pellmorsync::detail
