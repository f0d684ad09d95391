/*
 * Tests the recovery listing and actions at three levels. The diff text and the copy name are
 * checked as plain functions. RecoveryActionsTest then stores recoveries and guard ops directly
 * through an open state and acts on them through the public calls, which open the state
 * themselves, so results are read back from the store and the disk. RecoveryFlowTest lets real
 * sync passes against a fake service produce the conflicts instead. A controlled clock gives
 * stored rows distinct times, which decides what counts as newest.
 */
#include "internal/pellmorsync/engine/recovery_actions.h"

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/pass_fixture.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fp = base::filepath;

// The length matters, not the digits: isRetiredGuardRowReason checks the prefix and a 64-character
// remainder.
const std::string kHash64(64, 'a');

// A plain projection file around body.
std::string actionsProjection(const std::string& body, const std::string& revision = "7") {
  // The hash in the header is a fixed value and not that of the body; the diff test asserts that
  // such text still parses. The revision parameter allows two files that differ in the header
  // alone.
  return "<!-- pellmor:projection\nformat-version: 1\nslug: plan\nrevision: " + revision +
         "\ncontent-sha256: " + kHash64 + "\npellmor:projection:end -->\n\n" + body;
}

// A home with a sync root and its state open; recoveries are preserved one
// second apart.
class RecoveryActionsTest : public pellmorsync::testing::SyncStateTest {
 protected:
  // Also called by hand from the guard test, which needs a fresh home for each case.
  void SetUp() override {
    SyncStateTest::SetUp();
    root_ = MakeSyncRoot();
    // discardPendingGuard reads the root from this config, so guard discards depend on it. An
    // empty base::Error converts to false, which is why success is asserted with ASSERT_FALSE here
    // and below.
    ASSERT_FALSE(writeConfig(Paths(), Config{.Version = 1, .BaseURL = "https://docs.example", .Root = root_}));
  }

  // Stores one recovery and returns its row. The lookup by original path gives the newest row,
  // which is the one just stored because the clock moved first.
  recoveryItem Preserve(const std::string& original, const std::string& bytes,
                        std::string_view reason = kReasonLocalDirtyBeforeOverwrite) {
    // Without this step two recoveries of one path would share a creation time, and "newest" would
    // not be settled by time.
    now_ += 1s;
    EXPECT_FALSE(preserveRecovery(base::Background(), *st_, "vi_plan", "plan", original, reason, bytes, st_->paths));
    auto row = st_->findRecovery(base::Background(), original);
    EXPECT_TRUE(row);
    return row ? *row : recoveryItem{};
  }
  // Goes through the home form, which opens its own state and takes the lock while the fixture's
  // st_ stays open.
  base::Result<RecoverResult> Act(std::string_view idOrPath, std::string_view action) {
    return Recover(base::Background(), Options(), idOrPath, action);
  }
  std::vector<RecoveryItem> List() {
    auto items = ListRecoveries(base::Background(), Options());
    EXPECT_TRUE(items) << items.error().Message();
    return items ? *items : std::vector<RecoveryItem>{};
  }
  // An open guard over a stage beside root/a/<name> holding body.
  syncOp Guard(const std::string& name, const std::string& opID, bool dispositionRequired,
               const std::string& body = "old\n") {
    // opID serves just to name the stage file. The op gets its real id from beginOp, so tests
    // derive the guard's recovery id from the returned op.
    std::string stage = P("root/a/." + name + "." + opID + ".move.swap");
    Put("root/a/." + name + "." + opID + ".move.swap", body, 0644);
    now_ += 1s;
    // ExpectedHash is computed from the same body that was put in the stage, so the guard and its
    // stage agree.
    auto op = beginOp(base::Background(), *st_, kOpRetiredProjectionGuard, "vi_" + name, name, P("root/a/" + name),
                      encodeRetiredProjectionGuardPayload({.StagePath = stage,
                                                           .ExpectedHash = base::SHA256Hex(body),
                                                           .DispositionRequired = dispositionRequired}));
    EXPECT_TRUE(op);
    return op ? *op : syncOp{};
  }
  std::string OpState(const std::string& id) {
    // Step has to fetch the row before its text is read. The query runs on the fixture's
    // connection and sees what an action committed through its own.
    auto row = st_->db.Query("SELECT state FROM sync_ops WHERE id = ?", {id});
    EXPECT_TRUE(row && *row->Step());
    return row->Text(0);
  }

  std::string root_;
  // The first preserved recovery is stamped 04:28:01, because the clock advances before it is
  // used.
  base::TimePoint now_ = *base::ParseRFC3339("2026-12-14T04:28:00Z");
  // Reads now_ at each call, so advancing the member is enough. It is declared after now_ and
  // therefore destroyed before it, and the lambda does not outlive the value it reads.
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock_{pellmorsync::Now, [this] { return now_; }};
};

TEST(RecoveryDiffTest, TheSixPartsOfADiff) {
  struct Case {
    std::string name, current, recovered, want;
  };
  // The part that the cases share: both path lines and the first marker.
  const std::string head = "--- /r/Plan.md\n+++ /s/x.local.md\n@@\n";
  // In the first case the current side "a" already ends in a newline and gets another, hence the
  // blank line before the second marker. The fourth case has equal bodies under revisions 7 and 8
  // and so must fall back to whole files.
  std::vector<Case> cases = {
      {"plain files", "a\n", "b\n", head + "a\n\n@@ recovered\nb\n"},
      {"no current file", "", "b\n", head + "\n@@ recovered\nb\n"},
      {"projections: bodies only", actionsProjection("# Plan\n"), actionsProjection("# Plan\nmine\n"),
       head + "# Plan\n\n@@ recovered\n# Plan\nmine\n"},
      {"only the headers differ: whole files", actionsProjection("same\n", "7"), actionsProjection("same\n", "8"),
       head + actionsProjection("same\n", "7") + "\n@@ recovered\n" + actionsProjection("same\n", "8")},
      {"a projection against a plain file", actionsProjection("x\n"), "x\ny\n", head + "x\n\n@@ recovered\nx\ny\n"},
  };
  // Makes sure the helper's text really parses. Otherwise the projection cases would fail for a
  // reason unrelated to the diff.
  ASSERT_TRUE(parseProjectionFile(actionsProjection("x\n")).ok);
  for (const Case& c : cases) {
    EXPECT_EQ(simpleRecoveryDiff("/r/Plan.md", "/s/x.local.md", c.current, c.recovered), c.want) << c.name;
  }
}

TEST(RecoveryCopyPathTest, TheCopyKeepsTheExtensionOrGetsMarkdown) {
  const std::string h = base::SHA256Hex("rid").substr(0, 8);
  struct Case {
    std::string original, want;
  };
  // The cases cover a plain extension, none at all, a dot that belongs to a directory, and a
  // double extension of which just the last part counts.
  for (const Case& c : std::vector<Case>{{"/docs/Plan.md", "/docs/Plan.recovered-" + h + ".md"},
                                         {"/docs/NOTES", "/docs/NOTES.recovered-" + h + ".md"},
                                         {"/docs/v1.2/NOTES", "/docs/v1.2/NOTES.recovered-" + h + ".md"},
                                         {"/docs/a.tar.gz", "/docs/a.tar.recovered-" + h + ".gz"}}) {
    EXPECT_EQ(recoveryCopyPath(c.original, "rid"), c.want) << c.original;
  }
}

TEST_F(RecoveryActionsTest, AFailedCopyLeavesNoFileAndARetrySucceeds) {
  // The test does not create root/a/new itself; the copy has to make it, which the mode check
  // further down confirms.
  recoveryItem row = Preserve(P("root/a/new/Plan.md"), "bytes\n");
  const std::string copy = recoveryCopyPath(row.OriginalPath, row.ID);
  // Only the flush of the copy fails (the descriptor names the file).
  auto failCopyFlush = [&](int fd) {
    // On Linux this link resolves to the path of the open file. Matching on it leaves other
    // flushes working, so the failure comes from the copy itself.
    auto target = base::Readlink("/proc/self/fd/" + std::to_string(fd));
    if (target && *target == copy) return base::Error::New("injected flush failure");
    return base::Fsync(fd);
  };
  {
    // The override ends with this block, so the retry below flushes normally.
    base::ScopedOverride fsync(pellmorsync::Fsync, failCopyFlush);
    auto failed = Act(row.ID, kRecoverCopyNextToOriginal);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), HasSubstr("injected flush failure"));
  }
  // The exclusive create had succeeded before the flush failed, so the cleanup must have removed
  // the file. Had it stayed, the retry would end in ErrExist.
  EXPECT_FALSE(base::Lstat(copy));
  auto out = Act(row.ID, kRecoverCopyNextToOriginal);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->OutputPath, copy);
  EXPECT_EQ(base::ReadFile(copy).value_or("<no copy>"), "bytes\n");
  EXPECT_EQ(Perm("root/a/new"), 0755u);

  // An existing file is never touched, not even when the write would fail.
  base::ScopedOverride fsync(pellmorsync::Fsync, failCopyFlush);
  base::Error exists = writeFileNoReplace(copy, "other\n", 0644);
  EXPECT_TRUE(base::Is(exists, base::ErrExist)) << exists.Message();
  EXPECT_EQ(base::ReadFile(copy).value_or("<no copy>"), "bytes\n");
  auto st = base::Lstat(copy);
  ASSERT_TRUE(st) << st.error().Message();
  // The refused call asked for 0644, so 0600 shows that the mode was left alone too.
  EXPECT_EQ(st->Perm(), 0600u);
}

TEST_F(RecoveryActionsTest, ShowDiffAndCopyOfOneRecovery) {
  const std::string original = P("root/a/Plan.md");
  Put("root/a/Plan.md", "a\n", 0644);
  // Two recoveries of one path, a second apart, let the test tell a lookup by path from a lookup
  // by id.
  recoveryItem older = Preserve(original, "older\n");
  recoveryItem row = Preserve(original, "b\n");

  // A path names the newest recovery of that path.
  auto shown = Act(original, kRecoverShow);
  ASSERT_TRUE(shown) << shown.error().Message();
  // Comparing whole structs also checks that the output path and diff are empty and that nothing
  // was discarded.
  EXPECT_EQ(*shown, (RecoverResult{.ID = row.ID, .ArtifactPath = row.ArtifactPath}));
  EXPECT_EQ(RecoverResultJSON(*shown), "{\n  \"id\": \"" + row.ID + "\",\n  \"artifactPath\": \"" +
                                           row.ArtifactPath + "\"\n}");

  auto diff = Act(row.ID, kRecoverDiff);
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_EQ(diff->Diff, "--- " + original + "\n+++ " + row.ArtifactPath + "\n@@\na\n\n@@ recovered\nb\n");
  // With the original gone, the current side of the next diff is empty and leaves a bare newline
  // between the markers.
  ASSERT_FALSE(base::Unlink(original));
  diff = Act(older.ID, kRecoverDiff);
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_EQ(diff->Diff, "--- " + original + "\n+++ " + older.ArtifactPath + "\n@@\n\n@@ recovered\nolder\n");

  auto copy = Act(row.ID, kRecoverCopyNextToOriginal);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(copy->OutputPath, P("root/a/Plan.recovered-" + base::SHA256Hex(row.ID).substr(0, 8) + ".md"));
  EXPECT_EQ(*base::ReadFile(copy->OutputPath), "b\n");
  EXPECT_EQ(base::Lstat(copy->OutputPath)->Perm(), 0600u);
  // Changes the mode as a marker: a second copy that rewrote the file would put it back to 0600.
  ASSERT_FALSE(base::Chmod(copy->OutputPath, 0644));
  auto again = Act(row.ID, kRecoverCopyNextToOriginal);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist)) << again.error().Message();
  EXPECT_EQ(*base::ReadFile(copy->OutputPath), "b\n");
  EXPECT_EQ(base::Lstat(copy->OutputPath)->Perm(), 0644u);

  // show needs no artifact; diff and copy do.
  ASSERT_FALSE(base::Unlink(row.ArtifactPath));
  shown = Act(row.ID, kRecoverShow);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(*shown, (RecoverResult{.ID = row.ID, .ArtifactPath = row.ArtifactPath}));
  EXPECT_FALSE(Act(row.ID, kRecoverDiff));
}

TEST_F(RecoveryActionsTest, DiscardKeepsTheRowAndCanBeRepeated) {
  const std::string original = P("root/a/Plan.md");
  recoveryItem kept = Preserve(original, "kept\n");
  recoveryItem row = Preserve(original, "gone\n");
  // The second round finds the row by id although it is already discarded, and then meets files
  // that no longer exist. It must give the same result as the first.
  for (int round = 0; round < 2; ++round) {
    auto out = Act(row.ID, kRecoverDiscard);
    ASSERT_TRUE(out) << round << ": " << out.error().Message();
    EXPECT_EQ(*out, (RecoverResult{.ID = row.ID, .ArtifactPath = row.ArtifactPath, .Discarded = true}));
  }
  EXPECT_FALSE(base::Lstat(row.ArtifactPath));
  EXPECT_FALSE(base::Lstat(recoverySidecarPath(row.ArtifactPath)));
  auto stored = st_->findRecovery(base::Background(), row.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "discarded");
  // The older recovery of the same path must keep its artifact.
  EXPECT_TRUE(base::Lstat(kept.ArtifactPath));

  // The path still names the newest row, discarded or not; the listing
  // shows only what is pending.
  auto shown = Act(original, kRecoverShow);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->ID, row.ID);
  std::vector<RecoveryItem> items = List();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], publicRecoveryItem(kept));
  // kept was the first recovery stored, one second after the clock's start at 04:28:00.
  EXPECT_EQ(items[0].CreatedAt, "2026-12-14T04:28:01Z");
}

TEST_F(RecoveryActionsTest, BadRequestsAreRefused) {
  // The unknown action is checked after the lookup, so it needs a recovery that exists; without
  // one the error would be about the name.
  Preserve(P("root/a/Plan.md"), "x\n");
  struct Case {
    std::string idOrPath, action, error;
  };
  for (const Case& c : std::vector<Case>{{" \t", "show", "missing recovery id or path"},
                                         {P("root/a/Plan.md"), "frob", "unknown recovery action \"frob\""}}) {
    auto out = Act(c.idOrPath, c.action);
    ASSERT_FALSE(out) << c.action;
    EXPECT_EQ(out.error().Message(), c.error);
  }
  auto none = Act("sha256-nothing", kRecoverShow);
  ASSERT_FALSE(none);
  // The friendly message wraps errNoRows, so callers can still test for the kind of error.
  EXPECT_TRUE(base::Is(none.error(), errNoRows)) << none.error().Message();
  EXPECT_EQ(none.error().Message(),
            "no recovery with id or path \"sha256-nothing\"; run pellmor sync conflicts to list the pending recoveries");
}

TEST_F(RecoveryActionsTest, TheListingHidesGuardRowsAndShowsGuardsAwaitingDisposition) {
  // Stored in this order, the items are stamped 04:28:01, :02 and :03, and the waiting guard :04,
  // which is the time expected for it below.
  recoveryItem plain = Preserve(P("root/a/Plan.md"), "x\n");
  Preserve(P("root/a/Cleanup.md"), "c\n", kReasonRetiredDescriptorCleanup);
  Preserve(P("root/a/Guarded.md"), "g\n", "retired_descriptor_guard:" + kHash64);
  syncOp waiting = Guard("Waiting.md", "op_0000000a", true);
  // This guard needs no explicit discard, so it must not be listed.
  Guard("Promotable.md", "op_0000000b", false);
  // A guard whose payload does not decode is left out.
  ASSERT_TRUE(beginOp(base::Background(), *st_, kOpRetiredProjectionGuard, "vi_x", "x", P("root/a/X.md"), "{"));

  std::vector<RecoveryItem> items = List();
  // Left are the plain recovery, the cleanup row and the waiting guard. The row with the hashed
  // reason, the promotable guard and the undecodable op are missing.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], publicRecoveryItem(plain));
  EXPECT_EQ(items[1].Reason, "retired_descriptor_cleanup");
  // The id hashes the op's id and not the document's, so a guard can be named without an index
  // row.
  EXPECT_EQ(items[2], (RecoveryItem{.ID = "retired-sha256-" + base::SHA256Hex(waiting.ID),
                                    .VisibleID = "vi_Waiting.md",
                                    .Slug = "Waiting.md",
                                    .OriginalPath = P("root/a/Waiting.md"),
                                    .ArtifactPath = P("root/a/.Waiting.md.op_0000000a.move.swap"),
                                    .Reason = "retired_descriptor_guard_pending_disposition",
                                    .Status = "pending",
                                    .CreatedAt = "2026-12-14T04:28:04Z"}));
  EXPECT_EQ(RecoveryItemsJSON({items[2]}),
            "[\n  {\n    \"id\": \"" + items[2].ID + "\",\n    \"visibleInstanceId\": \"vi_Waiting.md\",\n"
            "    \"slug\": \"Waiting.md\",\n    \"originalPath\": \"" + items[2].OriginalPath + "\",\n"
            "    \"artifactPath\": \"" + items[2].ArtifactPath + "\",\n"
            "    \"reason\": \"retired_descriptor_guard_pending_disposition\",\n    \"status\": \"pending\",\n"
            "    \"createdAt\": \"2026-12-14T04:28:04Z\"\n  }\n]");
}

TEST_F(RecoveryActionsTest, APendingGuardIsOnlyDiscarded) {
  struct Case {
    std::string name;
    std::function<void(const syncOp&, const std::string& id)> arrange;
    std::string error;  // empty: the discard succeeds
  };
  // Each case changes the store or the disk after the guard is made and before the discard. The
  // lambdas reach st_ through the fixture, so they use the state of the current round.
  std::vector<Case> cases = {
      {"stage in place", [](const syncOp&, const std::string&) {}, ""},
      {"stage already gone",
       [&](const syncOp& op, const std::string&) {
         // The discard's read of the stage then reports a missing file, which must count as
         // already removed.
         ASSERT_FALSE(base::Unlink(decodeRetiredProjectionGuardPayload(op.SnapshotID)->StagePath));
       },
       ""},
      {"index row of an interrupted promotion",
       [&](const syncOp& op, const std::string& id) {
         Put(SyncRel("recovery/" + id + ".retired-guard"), "old\n");
         // Recreates a promotion that wrote its artifact and row but did not finish the op.
         // Document, path and reason match the guard, so the discard must settle the row as well.
         ASSERT_FALSE(st_->insertRecovery(
             base::Background(),
             recoveryItem{.ID = id, .VisibleID = op.VisibleID, .Slug = op.Slug, .OriginalPath = op.Path,
                          .ArtifactPath = P(SyncRel("recovery/" + id + ".retired-guard")),
                          .Reason = "retired_descriptor_guard:" + base::SHA256Hex("old\n"), .Status = "pending"}));
       },
       ""},
      {"index row of another document",
       [&](const syncOp& op, const std::string& id) {
         // Path and reason would pass the check; the different VisibleID alone makes this a
         // conflict.
         ASSERT_FALSE(st_->insertRecovery(
             base::Background(), recoveryItem{.ID = id, .VisibleID = "vi_other", .OriginalPath = op.Path,
                                              .ArtifactPath = "/x", .Reason = "retired_descriptor_cleanup",
                                              .Status = "pending"}));
       },
       "pending retired descriptor guard conflicts with its recovery index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs these once per test, so the loop calls them itself to give each case an
    // empty store. The clock is not reset, which does no harm because no time is compared here.
    TearDown();
    SetUp();
    syncOp op = Guard("Plan.md", "op_0000000c", true);
    const std::string id = "retired-sha256-" + base::SHA256Hex(op.ID);
    const std::string stage = P("root/a/.Plan.md.op_0000000c.move.swap");
    // The refusals come before the discard on purpose: they must leave the guard open, or the
    // discard below would find nothing.
    for (RecoverAction refused : {kRecoverShow, kRecoverDiff, kRecoverCopyNextToOriginal}) {
      auto out = Act(id, refused);
      ASSERT_FALSE(out) << refused;
      EXPECT_EQ(out.error().Message(), "a pending retired descriptor guard supports only explicit --discard disposition");
    }
    c.arrange(op, id);
    auto out = Act(id, kRecoverDiscard);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.error);
      // The conflict is detected before the stage or the op is touched, so both must be as they
      // were.
      EXPECT_TRUE(Exists("root/a/.Plan.md.op_0000000c.move.swap"));
      EXPECT_EQ(OpState(op.ID), "started");
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, (RecoverResult{.ID = id, .ArtifactPath = stage, .Discarded = true}));
    EXPECT_FALSE(Exists("root/a/.Plan.md.op_0000000c.move.swap"));
    EXPECT_EQ(OpState(op.ID), "discarded");
    // Neither the finished guard nor a discarded index row may still be listed.
    EXPECT_TRUE(List().empty());
    // Just the interrupted promotion has a row under this id; in the other successful cases the
    // lookup fails and the block is skipped.
    if (auto row = st_->findRecovery(base::Background(), id)) {
      EXPECT_EQ(row->Status, "discarded");
      EXPECT_FALSE(base::Lstat(row->ArtifactPath));
    }
  }
}

// An agent's recoveries are encrypted in its own store: the forms that take
// its binding Paths read them; its state home alone only names them.
TEST_F(RecoveryActionsTest, AnAgentsEncryptedRecoveryThroughItsBindingPaths) {
  auto agent = AgentBindingPaths("https://docs.example", "ag_1", Paths());
  ASSERT_TRUE(agent) << agent.error().Message();
  const std::string original = P("agent/Plan.md");
  {
    // This state is opened through the agent's binding, closed at the end of the block, and opened
    // anew by the calls that follow.
    auto st = openSyncState(base::Background(), *agent);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_FALSE(preserveRecovery(base::Background(), **st, "vi_plan", "plan", original,
                                  kReasonLocalDirtyBeforeOverwrite, "agent edit\n", *agent));
    (void)(*st)->Close();
  }
  auto items = ListRecoveriesForPaths(base::Background(), *agent);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 1u);
  const RecoveryItem item = (*items)[0];
  ASSERT_TRUE(item.ArtifactPath.ends_with(".recovery.enc")) << item.ArtifactPath;
  // The stored bytes must not contain the plain text.
  EXPECT_EQ(base::ReadFile(item.ArtifactPath)->find("agent edit"), std::string::npos);

  auto diff = RecoverForPaths(base::Background(), *agent, item.ID, kRecoverDiff);
  ASSERT_TRUE(diff) << diff.error().Message();
  // No file was written at the original path, so the current side is empty. The recovered side
  // shows the decrypted text.
  EXPECT_EQ(diff->Diff, "--- " + original + "\n+++ " + item.ArtifactPath + "\n@@\n\n@@ recovered\nagent edit\n");
  auto copy = RecoverForPaths(base::Background(), *agent, item.ID, kRecoverCopyNextToOriginal);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_EQ(*base::ReadFile(copy->OutputPath), "agent edit\n");

  // By its state home: show and discard, but no plain bytes.
  SyncOptions byHome{.Home = agent->Home};
  auto shown = Recover(base::Background(), byHome, item.ID, kRecoverShow);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(*shown, (RecoverResult{.ID = item.ID, .ArtifactPath = item.ArtifactPath}));
  auto refused = Recover(base::Background(), byHome, item.ID, kRecoverDiff);
  ASSERT_FALSE(refused);
  // The refusal comes from reading the artifact, which diff has to do and show does not.
  EXPECT_THAT(refused.error().Message(), HasSubstr("encrypted recovery is outside a principal binding"));
  // A discard changes a status and unlinks files without reading them, so it works without the
  // binding.
  auto gone = Recover(base::Background(), byHome, item.ID, kRecoverDiscard);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(gone->Discarded);
  EXPECT_FALSE(base::Lstat(item.ArtifactPath));
  // Listing through the binding again confirms that a discard made by home reached the same store.
  auto left = ListRecoveriesForPaths(base::Background(), *agent);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// Conflicts met by real passes and pushes against the fake service, seen
// and settled through the listing and the actions.
class RecoveryFlowTest : public PassTest {};

TEST_F(RecoveryFlowTest, ConflictsOfAPassAndAPushAreListedAndSettled) {
  AddDoc("plan", {"# Plan\n"});
  AddDoc("ref", {"# Ref\n"}, "shared-with-me");
  // The first pass places both documents on disk, which gives the paths and base contents for the
  // edits.
  MustOnce();
  const std::string plan = PlacementOf("vi_plan")->Path;
  const std::string ref = PlacementOf("vi_ref")->Path;

  // An edit whose base moved on the service (answered 409), and an edit of
  // a read-only file.
  const std::string edited = *base::ReadFile(plan) + "mine\n";
  Put(*fp::Rel(dir_, plan), edited, 0644);
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan\n\nsomeone else\n"));
  ASSERT_FALSE(base::Chmod(ref, 0644));
  const std::string refEdited = *base::ReadFile(ref) + "note\n";
  Put(*fp::Rel(dir_, ref), refEdited, 0644);
  // The service's text changes as well, so the next pass has to overwrite the edited file and must
  // preserve the edit first.
  ASSERT_TRUE(Lib().UpdateDocument("ref", "# Ref v2\n"));
  MustOnce();

  auto items = ListRecoveries(base::Background(), Options());
  ASSERT_TRUE(items) << items.error().Message();
  std::map<std::string, RecoveryItem> byReason;
  // emplace keeps the first item of a reason, and the listing is printed if an expected reason is
  // absent.
  for (const RecoveryItem& item : *items) byReason.emplace(item.Reason, item);
  ASSERT_EQ(byReason.count("push_conflict"), 1u) << RecoveryItemsJSON(*items);
  ASSERT_EQ(byReason.count("local_dirty_before_overwrite"), 1u) << RecoveryItemsJSON(*items);
  EXPECT_EQ(byReason["local_dirty_before_overwrite"].OriginalPath, ref);
  auto st = State();
  auto all = st->listRecoveries(base::Background(), true);
  ASSERT_TRUE(all);
  (void)st->Close();
  size_t guardRows = 0;
  // The boolean adds 0 or 1. Nothing is discarded yet, so the listing and the full set of rows may
  // differ by exactly these hidden ones.
  for (const recoveryItem& r : *all) guardRows += isRetiredGuardRowReason(r.Reason);
  EXPECT_EQ(items->size() + guardRows, all->size());

  const RecoveryItem conflict = byReason["push_conflict"];
  auto diff = Recover(base::Background(), Options(), conflict.ID, kRecoverDiff);
  ASSERT_TRUE(diff) << diff.error().Message();
  // After the pass the file holds the service's text, so the person's edit appears on the
  // recovered side. Both sides are shown as bodies without headers.
  EXPECT_EQ(diff->Diff, "--- " + plan + "\n+++ " + conflict.ArtifactPath +
                            "\n@@\n# Plan\n\nsomeone else\n\n@@ recovered\n# Plan\nmine\n");

  auto copy = Recover(base::Background(), Options(), conflict.ID, kRecoverCopyNextToOriginal);
  ASSERT_TRUE(copy) << copy.error().Message();
  // Unlike the diff, the copy holds the complete edited file, header included.
  EXPECT_EQ(*base::ReadFile(copy->OutputPath), edited);
  EXPECT_EQ(fp::Dir(copy->OutputPath), fp::Dir(plan));

  for (int round = 0; round < 2; ++round) {
    auto gone = Recover(base::Background(), Options(), conflict.ID, kRecoverDiscard);
    ASSERT_TRUE(gone) << gone.error().Message();
    EXPECT_TRUE(gone->Discarded);
  }
  EXPECT_FALSE(base::Lstat(conflict.ArtifactPath));
  EXPECT_FALSE(base::Lstat(recoverySidecarPath(conflict.ArtifactPath)));
  items = ListRecoveries(base::Background(), Options());
  ASSERT_TRUE(items);
  // Settling the push conflict must leave the other document's recovery pending.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Reason, "local_dirty_before_overwrite");
}

}  // namespace
}  // namespace pellmorsync::detail
