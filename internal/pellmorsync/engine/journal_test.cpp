/*
 * Checks the journal of sync operations against a real database and real files. An entry lives
 * twice, as a row of sync_ops and as a JSON mirror in the ops directory, and the tests read both
 * back after a call. They follow an entry from beginOp through finishOp, then cover listing,
 * pruning and the retirement of managed files, which leaves its own guard entries in the same
 * journal. Time comes from a clock the fixture holds still, so ids, timestamps and ages are exact.
 * Where a state or age can't be reached by a plain call, a test writes it to the table with SQL.
 */
#include "internal/pellmorsync/engine/journal.h"

#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using namespace std::chrono_literals;

class JournalTest : public pellmorsync::testing::SyncStateTest {
 protected:
  std::string Mirror(const std::string& id) { return Get(SyncRel("ops/" + id + ".json")); }
  // Counts only names ending in ".json", so "." and ".." don't add to it. An ops directory that
  // can't be opened counts as zero mirrors.
  size_t MirrorCount() {
    size_t n = 0;
    if (DIR* d = ::opendir(opsDir(st_->paths).c_str())) {
      while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).ends_with(".json") ? 1 : 0;
      ::closedir(d);
    }
    return n;
  }
  // The column name is joined into the SQL because a placeholder binds a value, not an identifier;
  // pass only literals. The id must name an existing row, or the Step expectation fails before the
  // text is read.
  std::string Column(const std::string& id, const std::string& column) {
    auto row = st_->db.Query("SELECT " + column + " FROM sync_ops WHERE id = ?", {id});
    EXPECT_TRUE(row);
    auto more = row->Step();
    EXPECT_TRUE(more && *more) << id;
    return row->Text(0);
  }

  // The quarter second is there to show where fractions survive: the mirror keeps 07.25, the table
  // columns hold whole seconds. It is declared before clock_, so it outlives the override whose
  // lambda reads it.
  base::TimePoint now_ = *base::ParseRFC3339("2026-03-04T05:06:07.25Z");
  // The lambda reads now_ at each call, so assigning to now_ in a test moves the time for all
  // later journal calls.
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock_{pellmorsync::Now, [this] { return now_; }};
};

TEST_F(JournalTest, EntriesAndTheirMirrorsFollowEachStep) {
  auto ctx = base::Background();
  auto op = beginOp(ctx, *st_, kOpWriteProjection, "vi_1", "plan", "/root/My Files/Plan.md", "snap_1");
  ASSERT_TRUE(op) << op.error().Message();
  // The id is derived from kind, instance, path and start time, so with the clock held it can be
  // computed again here.
  EXPECT_EQ(op->ID, newOpID(kOpWriteProjection, "vi_1", "/root/My Files/Plan.md", now_));
  EXPECT_THAT(op->ID, ::testing::MatchesRegex("op_[0-9a-f]{8}"));
  // The hashed text ends in the start time as nanoseconds since the epoch, fraction included. The
  // substr applies to the hash alone, which gives "op_" and eight hex digits.
  EXPECT_EQ(op->ID, "op_" + base::SHA256Hex("write_projection:vi_1:/root/My Files/Plan.md:1772600767250000000")
                                .substr(0, 8));
  // The whole text is compared, so key order, the two-space indent and the final newline are all
  // part of the mirror's format. No error key appears for an entry without one.
  EXPECT_EQ(Mirror(op->ID), "{\n  \"id\": \"" + op->ID + R"(",
  "kind": "write_projection",
  "state": "started",
  "visibleInstanceId": "vi_1",
  "slug": "plan",
  "path": "/root/My Files/Plan.md",
  "snapshotId": "snap_1",
  "startedAt": "2026-03-04T05:06:07.25Z",
  "updatedAt": "2026-03-04T05:06:07.25Z"
}
)");
  EXPECT_EQ(Perm(SyncRel("ops/" + op->ID + ".json")), 0600u);
  EXPECT_EQ(Perm(SyncRel("ops")), 0700u);
  EXPECT_EQ(Column(op->ID, "started_at"), "2026-03-04T05:06:07Z");

  // A step that fails keeps the entry open and records why; the mirror
  // carries the text in its path.
  now_ += 3s;
  // Passing kOpStarted again with an error leaves the entry in an open state. The clock is now at
  // 10.25 s, which updated_at stores as 10.
  auto failed = finishOp(ctx, *st_, kOpStarted, base::Error::New("disk full"), *op);
  ASSERT_TRUE(failed);
  EXPECT_EQ(Column(op->ID, "error"), "disk full");
  EXPECT_EQ(Column(op->ID, "path"), "/root/My Files/Plan.md");
  EXPECT_EQ(Column(op->ID, "updated_at"), "2026-03-04T05:06:10Z");
  EXPECT_THAT(Mirror(op->ID), ::testing::HasSubstr("\"path\": \"/root/My Files/Plan.md error=disk full\""));

  // An empty error means success here, hence ASSERT_FALSE on the result.
  ASSERT_FALSE(updateOpSnapshotID(ctx, *st_, "snap_2", *failed));
  EXPECT_EQ(Column(op->ID, "snapshot_id"), "snap_2");
  EXPECT_THAT(Mirror(op->ID), ::testing::HasSubstr("\"snapshotId\": \"snap_2\""));

  // Finishing without an error must also wipe the earlier one. The closing quote and comma right
  // after "Plan.md" in the mirror check show that the " error=disk full" suffix is gone from the
  // path.
  auto done = finishOp(ctx, *st_, kOpComplete, base::Error(), *failed);
  ASSERT_TRUE(done);
  EXPECT_EQ(Column(op->ID, "state"), "complete");
  EXPECT_EQ(Column(op->ID, "error"), "");
  EXPECT_THAT(Mirror(op->ID), ::testing::HasSubstr("\"path\": \"/root/My Files/Plan.md\","));
}

// Start times run against insertion order, so a listing in row order would fail. Only started and
// pending count as open.
TEST_F(JournalTest, OnlyOpenEntriesAreListedInStartOrder) {
  auto ctx = base::Background();
  struct Case {
    std::string state;
    bool open;
  };
  std::vector<Case> cases = {{"started", true},         {"pending", true},   {"complete", false},
                             {"failed", false},         {"replay_checked", false}, {"discarded", false},
                             {"started", true}};
  std::vector<std::string> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    // With seven cases, entry 0 starts at 05:06:14 and entry 6 at 05:06:08.
    now_ = *base::ParseRFC3339("2026-03-04T05:06:07Z") + std::chrono::seconds(cases.size() - i);  // newest first
    auto op = beginOp(ctx, *st_, kOpPurgeProjection, "vi_" + std::to_string(i), "", "/r/" + std::to_string(i), "");
    ASSERT_TRUE(op);
    // Sets the state in the table only. The mirror isn't rewritten, so the listing has to follow
    // the row.
    ASSERT_TRUE(st_->db.Exec("UPDATE sync_ops SET state = ? WHERE id = ?", {cases[i].state, op->ID}));
    // Each later case is older, so it goes to the front: the open entries 0, 1 and 6 end up as 6,
    // 1, 0, oldest first. That is why back() below is entry 0.
    if (cases[i].open) want.insert(want.begin(), op->ID);
  }
  auto open = listPendingOps(ctx, *st_);
  ASSERT_TRUE(open) << open.error().Message();
  std::vector<std::string> got;
  for (const auto& op : *open) got.push_back(op.ID);
  EXPECT_EQ(got, want);
  EXPECT_EQ(open->back().Path, "/r/0");
  EXPECT_EQ(open->back().StartedAt, *base::ParseRFC3339("2026-03-04T05:06:14Z"));
}

TEST_F(JournalTest, SettledEntriesPastTheRetentionArePrunedWithTheirMirrors) {
  auto ctx = base::Background();
  ASSERT_FALSE(base::MkdirAll(opsDir(st_->paths), 0700));
  // 10,000 old settled entries, written straight to the table and the
  // ops directory (how they got there is not under test).
  {
    // One transaction holds all the inserts, so they are committed once rather than 10,000 times.
    auto tx = base::sqlite::Transaction::Begin(st_->db);
    ASSERT_TRUE(tx);
    // Taken in turn by i % 4, so each of the four settled states has 2,500 rows and leaving one
    // out of the pruning would show in the count.
    const char* states[] = {"complete", "failed", "replay_checked", "discarded"};
    for (int i = 0; i < 10000; ++i) {
      std::string id = base::Sprintf("op_%08x", i);
      ASSERT_TRUE(tx->db().Exec("INSERT INTO sync_ops (id, kind, state, started_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                                {id, "write_projection", states[i % 4], "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"}));
      Put(SyncRel("ops/" + id + ".json"), "{}\n");
    }
    ASSERT_FALSE(tx->Commit());
  }
  // Open entries stay whatever their age; a recent settled one stays too.
  auto oldOpen = beginOp(ctx, *st_, kOpWriteProjection, "vi_old", "", "/r/old", "");
  ASSERT_TRUE(oldOpen);
  // Both timestamps are moved back to 2024, older than the settled rows, so only the open state
  // can keep this entry.
  ASSERT_TRUE(st_->db.Exec("UPDATE sync_ops SET started_at = ?, updated_at = ? WHERE id = ?",
                           {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", oldOpen->ID}));
  auto oldGuard = beginOp(ctx, *st_, kOpRetiredProjectionGuard, "vi_g", "", "/r/g", "{}");
  ASSERT_TRUE(oldGuard);
  ASSERT_TRUE(st_->db.Exec("UPDATE sync_ops SET state = 'pending', updated_at = ? WHERE id = ?",
                           {"2024-01-01T00:00:00Z", oldGuard->ID}));
  // Settled at now_, after the cutoff, so its age alone must keep it.
  auto recent = beginOp(ctx, *st_, kOpWriteProjection, "vi_new", "", "/r/new", "");
  ASSERT_TRUE(recent);
  ASSERT_TRUE(finishOp(ctx, *st_, kOpComplete, base::Error(), *recent));

  auto pruned = pruneSettledOps(ctx, *st_, now_ - kSettledOpRetention);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  // The count and the remaining mirrors are checked separately: the three left are the two open
  // entries and the recent one.
  EXPECT_EQ(*pruned, 10000);
  EXPECT_EQ(MirrorCount(), 3u);
  auto rows = st_->db.Query("SELECT id FROM sync_ops ORDER BY id");
  ASSERT_TRUE(rows);
  std::set<std::string> left;
  while (*rows->Step()) left.insert(rows->Text(0));
  EXPECT_EQ(left, (std::set<std::string>{oldOpen->ID, oldGuard->ID, recent->ID}));

  // A second run with the same cutoff finds nothing, so pruning can be repeated.
  auto again = pruneSettledOps(ctx, *st_, now_ - kSettledOpRetention);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// Runs both rules over writable, read-only and hard-linked files. A move stages all three. A
// replay stages a writable file, retires a read-only one without a stage, and refuses a hard link
// or a stage name already in use.
TEST_F(JournalTest, RetirementStagesGuardsAndRemovesOnlyAsItsRuleSays) {
  auto ctx = base::Background();
  struct Case {
    std::string name;
    const retirementRule* rule;
    mode_t mode;
    bool extraLink;
    bool stageTaken;
    bool staged;         // a guarded stage is made
    std::string error;   // a prefix; empty: retired
  };
  std::vector<Case> cases = {
      {"move of a writable file", &moveRetirement(), 0644, false, false, true, ""},
      {"move of a read-only file", &moveRetirement(), 0444, false, false, true, ""},
      {"move of a hard-linked file", &moveRetirement(), 0644, true, false, true, ""},
      {"replay of a writable file", &replayRetirement(), 0644, false, false, true, ""},
      {"replay of a read-only file", &replayRetirement(), 0444, false, false, false, ""},
      {"replay of a hard-linked file", &replayRetirement(), 0644, true, false, false,
       "managed replay refuses hardlinked projection:"},
      {"replay over a taken stage", &replayRetirement(), 0644, false, true, false,
       "replay retirement stage already exists"},
  };
  Mkdir("root", 0755);
  Mkdir("root/a", 0755);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // n grows here, so the first case uses Doc0.md but op_00000001, vi_1 and other-link-1.
    std::string rel = "root/a/Doc" + std::to_string(n++) + ".md";
    std::string path = P(rel);
    Put(rel, "body of " + rel, c.mode);
    if (c.extraLink) {
      ASSERT_FALSE(base::Link(path, P("root/other-link-" + std::to_string(n))));
    }
    std::string opID = "op_0000000" + std::to_string(n);
    // The stage is a hidden sibling of the file, for example ".Doc0.md.op_00000001." followed by
    // the rule's tag. Being in the same directory is what the path validation asks for.
    std::string stage = P("root/a/." + base::filepath::Base(path) + "." + opID + "." + c.rule->Tag);
    if (c.stageTaken) Put("root/a/." + base::filepath::Base(path) + "." + opID + "." + c.rule->Tag, "other");
    auto dir = openManagedMutationDir(P("root"), path, false);
    ASSERT_TRUE(dir) << dir.error().Message();
    // Read before the retirement: the call takes this result as the file it expects, and its inode
    // number is compared with the stage afterwards.
    auto read = dir->read(path);
    ASSERT_TRUE(read) << read.error().Message();
    auto guard = retireManagedFile(ctx, *st_, *dir, path, *read, opID, "vi_" + std::to_string(n), "s", *c.rule);
    (void)dir->Close();
    if (!c.error.empty()) {
      ASSERT_FALSE(guard);
      EXPECT_THAT(guard.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(Get(rel), "body of " + rel);  // nothing moved
      continue;
    }
    ASSERT_TRUE(guard) << guard.error().Message();
    EXPECT_FALSE(Exists(rel));
    // Two levels are tested: the outer result says the file was retired, the inner optional
    // whether a guard entry was made.
    EXPECT_EQ(guard->has_value(), c.staged);
    if (!c.staged) continue;
    EXPECT_EQ((*guard)->Kind, kOpRetiredProjectionGuard);
    EXPECT_EQ((*guard)->Path, path);
    // A guard entry keeps its payload in the snapshot id field.
    EXPECT_EQ((*guard)->SnapshotID, encodeRetiredProjectionGuardPayload(
                                        {.StagePath = stage, .ExpectedHash = base::SHA256Hex("body of " + rel)}));
    // The same inode shows that the stage is the original file under another name, not a copy of
    // its content.
    EXPECT_EQ(Ino(rel.substr(0, rel.rfind('/') + 1) + base::filepath::Base(stage)), read->info.stat.ino);
    if (!c.extraLink) {
      EXPECT_FALSE(validateRetiredProjectionGuardPaths(P("root"), path, stage));
    }
  }
  auto open = listPendingOps(ctx, *st_);
  ASSERT_TRUE(open);
  // The three moves and the writable replay leave a guard open; the read-only replay and the two
  // refusals leave none.
  EXPECT_EQ(open->size(), 4u);
}

TEST(RetiredProjectionGuards, PayloadAndStagePaths) {
  retiredProjectionGuardPayload p{.StagePath = "/r/a/.Plan.md.op_1.move.swap", .ExpectedHash = "ab"};
  // dispositionRequired is left out while false and written only when true, as the next steps
  // show.
  EXPECT_EQ(encodeRetiredProjectionGuardPayload(p), R"({"stagePath":"/r/a/.Plan.md.op_1.move.swap","expectedHash":"ab"})");
  p.DispositionRequired = true;
  std::string text = encodeRetiredProjectionGuardPayload(p);
  EXPECT_THAT(text, ::testing::EndsWith(R"("dispositionRequired":true})"));
  auto back = decodeRetiredProjectionGuardPayload(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StagePath, p.StagePath);
  EXPECT_TRUE(back->DispositionRequired);
  // An ordinary snapshot id must not decode as a payload, since both are kept in the same field.
  EXPECT_FALSE(decodeRetiredProjectionGuardPayload("snap_1"));

  struct Case {
    std::string target, stage, error;
  };
  // The target must be an absolute, clean path, and the stage must sit in its directory, carry its
  // name and end in ".swap". Both "move" and "x7" are accepted before that ending.
  std::vector<Case> cases = {
      {"/r/a/Plan.md", "/r/a/.Plan.md.op_1.move.swap", ""},
      {"/r/a/Plan.md", "/r/a/.Plan.md.op_1.x7.swap", ""},
      {"a/Plan.md", "/r/a/.Plan.md.op_1.move.swap", "invalid retired projection guard paths target=\"a/Plan.md\""},
      {"/r/a/../a/Plan.md", "/r/a/.Plan.md.op_1.move.swap", "invalid retired projection guard paths"},
      {"/r/a/Plan.md", "/r/b/.Plan.md.op_1.move.swap",
       "retired projection guard stage \"/r/b/.Plan.md.op_1.move.swap\" is not a managed sibling of \"/r/a/Plan.md\""},
      {"/r/a/Plan.md", "/r/a/.Other.md.op_1.move.swap", "retired projection guard stage"},
      {"/r/a/Plan.md", "/r/a/.Plan.md.op_1.move", "retired projection guard stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    base::Error err = validateRetiredProjectionGuardPaths("", c.target, c.stage);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.error));
    }
  }
  EXPECT_EQ(retiredGuardRecoveryID("op_1234abcd"), "retired-sha256-" + base::SHA256Hex("op_1234abcd"));
}

}  // namespace
}  // namespace pellmorsync::detail
