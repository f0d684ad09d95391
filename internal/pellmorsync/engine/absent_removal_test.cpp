/*
 * Runs the removal of absent projections against a placed library and checks files, placements,
 * journal operations, guards and recoveries together. The first fixture drives ordinary passes:
 * one test mixes all the cases in a single call, others look closely at guarded stages, hard links
 * and a removal cut short by hand. The second fixture runs the removal in a probe process that is
 * killed at one durable step after another, then replays the journal and runs a normal pass. What
 * has to hold throughout is that edited bytes can still be found somewhere and that the placement
 * ends up forgotten.
 */
#include "internal/pellmorsync/engine/absent_removal.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/crash_probe_fixture.h"
#include "internal/pellmorsync/engine/journal_replay.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/placement_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using ::testing::HasSubstr;

constexpr int kAbsentProbeCrashed = 75;

class AbsentRemovalTest : public pellmorsync::testing::PlacedLibraryTest {
 protected:
  // By default no document is seen, so each placement in "my-files" counts as absent, while
  // "team-wiki" is listed but not covered. Tests that need live documents pass seen and allocation
  // themselves.
  absentRemoval Remove(const std::map<std::string, snapshotRow>& seen = {},
                       const std::map<std::string, std::string>& allocation = {},
                       const std::map<std::string, bool>& covered = {{"my-files", true}, {"team-wiki", false}}) {
    return removeAbsentPlacements(base::Background(), *st_, root_, "snap_2", seen, allocation, covered, Paths());
  }
  std::string OpState(const std::string& vid) {
    auto row = st_->db.Query("SELECT state FROM sync_ops WHERE kind = 'remove_absent_projection' AND visible_id = ?",
                             {vid});
    EXPECT_TRUE(row);
    auto more = row->Step();
    return more && *more ? row->Text(0) : "<none>";
  }
};

// All cases share one pass on purpose: the totals then also show that no case leaks into another,
// for example that a collision is not counted as a removal.
TEST_F(AbsentRemovalTest, EachAbsentDocumentIsRemovedKeptOrForgottenByItsCase) {
  std::string stderrText;
  base::ScopedOverride err(WriteStderr, [&](std::string_view t) { stderrText += t; });
  Place("vi_live", "root/a/Live.md", "live\n", true);
  // Absent from seen as well, yet it must survive, because its section is mapped to false.
  std::string uncovered = Place("vi_wiki", "root/a/Wiki.md", "wiki\n", false, "team-wiki");
  // Its section does not appear in covered at all and is removed nevertheless, by the fixed
  // exception for that section name.
  Place("vi_brain", "root/a/Brain.md", "brain\n", false, "retired-ferlins-brains");
  Place("vi_ro", "root/a/ReadOnly.md", "ro\n", false);
  std::string writable = Place("vi_rw", "root/a/Writable.md", "rw\n", true);
  std::string dirty = Place("vi_dirty", "root/a/Dirty.md", "dirty\n", true);
  // The extra line makes the file differ from what was placed, so its bytes have to turn up as a
  // recovery.
  dirty += "my own line\n";
  Put("root/a/Dirty.md", dirty, 0644);
  Place("vi_gone", "root/a/Gone.md", "gone\n", true);
  // The placement remains while the file is missing, which is the path where withPlacementFile
  // answers false.
  ASSERT_FALSE(base::Unlink(P("root/a/Gone.md")));
  // Paths that live documents own now: by a new allocation, and by a stored
  // placement's canonical path in another letter case.
  std::string taken = Place("vi_taken", "root/a/Taken.md", "taken\n", false);
  std::string cased = Place("vi_cased", "root/a/cased.md", "cased\n", false);
  Place("vi_other", "root/a/Other.md", "other\n", true);
  {
    // Only the canonical path of vi_other is changed, to a name that differs from vi_cased's file
    // in letter case; its own file stays Other.md.
    auto other = st_->getPlacement(base::Background(), "vi_other");
    other->Placement.CanonicalPath = P("root/a/CASED.md");
    ASSERT_FALSE(st_->upsertPlacement(base::Background(), other->Placement));
  }
  // An absent document with a write-back still journalled.
  Place("vi_push", "root/a/Push.md", "push\n", true);
  snapshotPushRequest req{.IntendedMarkdown = "pushed edit\n", .BaseRevision = 1, .BaseMarkdownSHA256 = "h"};
  ASSERT_TRUE(loadOrCreateSnapshotPushJournal("vi_push", "vi_push", "pushed edit\n", req,
                                              snapshotPushIdempotencyKey("vi_push", 1, "", "pushed edit\n"), Paths(),
                                              Config{.BaseURL = "https://docs.example"}));

  // vi_new has no placement. Its claim on Taken.md comes from the allocation alone, and in
  // capitals, so the match depends on canonicalKey.
  std::map<std::string, snapshotRow> seen = {{"vi_live", {}}, {"vi_new", {}}, {"vi_other", {}}};
  absentRemoval r = Remove(seen, {{"vi_new", P("root/a/TAKEN.md")}, {"vi_live", P("root/a/Live.md")}});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // vi_gone is forgotten but not counted, as no file went; vi_taken and vi_cased are forgotten
  // with their files left in place.
  EXPECT_EQ(r.Removed, 5);    // brain, ro, rw, dirty, push
  // The clean writable file vi_rw adds nothing here: its bytes live on in a guarded stage, which
  // is not counted as a recovery.
  EXPECT_EQ(r.Preserved, 2);  // dirty, push

  EXPECT_TRUE(Placed("vi_live"));
  EXPECT_TRUE(Placed("vi_other"));
  EXPECT_TRUE(Placed("vi_wiki"));
  EXPECT_EQ(Get("root/a/Wiki.md"), uncovered);
  for (const char* vid : {"vi_brain", "vi_ro", "vi_rw", "vi_dirty", "vi_gone", "vi_taken", "vi_cased", "vi_push"}) {
    EXPECT_TRUE(Forgotten(vid)) << vid;
  }
  EXPECT_EQ(Get("root/a/Taken.md"), taken);
  EXPECT_EQ(Get("root/a/cased.md"), cased);
  // The writable files went by way of guarded stages; the guards stay open.
  std::vector<std::string> names = List("root/a"), stages;
  // The predicate also collects what it erases, so names keeps the ordinary files and stages the
  // guarded ones.
  std::erase_if(names, [&](const std::string& n) {
    if (!n.ends_with(".absent.swap")) return false;
    stages.push_back(n);
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"Live.md", "Other.md", "Taken.md", "Wiki.md", "cased.md"}));
  // One stage each for the writable files of vi_rw, vi_dirty and vi_push. The read-only vi_ro and
  // vi_brain leave none.
  EXPECT_EQ(stages.size(), 3u);
  EXPECT_EQ(OpenGuards().size(), 3u);
  EXPECT_EQ(OpState("vi_ro"), "complete");
  // The operation is opened inside the callback, which does not run when there is no file to hand
  // over.
  EXPECT_EQ(OpState("vi_gone"), "<none>");

  auto kept = Recoveries();
  EXPECT_EQ(kept.count("local_dirty_before_absent_removal"), 1u);
  EXPECT_EQ(kept.find("local_dirty_before_absent_removal")->second, dirty);
  EXPECT_EQ(kept.count("push_unknown"), 1u);
  EXPECT_EQ(kept.find("push_unknown")->second, "pushed edit\n");
  auto journals = listSnapshotPushJournals(Paths());
  ASSERT_TRUE(journals);
  EXPECT_TRUE(journals->empty());

  // vi_cased is reported before vi_taken although it was placed later, so the text also pins the
  // order in which listPlacements gives the rows.
  EXPECT_EQ(stderrText,
            "pellmor sync: refusing to remove \"" + P("root/a/cased.md") +
                "\" for absent document vi_cased — that path is now owned by live document vi_other; the duplicate "
                "would have erased synced content\n"
                "pellmor sync: refusing to remove \"" + P("root/a/Taken.md") +
                "\" for absent document vi_taken — that path is now owned by live document vi_new; the duplicate "
                "would have erased synced content\n");
  std::string log = Get("user/.pellmor-io/logs/pellmord.jsonl");
  // The keys are compared as one dumped object, which works because nlohmann::json sorts object
  // keys by default.
  EXPECT_THAT(log, HasSubstr(nlohmann::json{{"absentSlug", "vi_taken"},
                                            {"absentVisibleId", "vi_taken"},
                                            {"canonicalPath", P("root/a/Taken.md")},
                                            {"liveVisibleId", "vi_new"},
                                            {"path", P("root/a/Taken.md")},
                                            {"section", "my-files"}}
                                 .dump()));
  EXPECT_THAT(log, HasSubstr("\"level\":\"error\",\"msg\":\"sync.reconcile.path_collision_skip_removal\""));
}

// Both files are unchanged, so any difference in what remains comes from the write permission
// alone.
TEST_F(AbsentRemovalTest, AWritableFileIsRetiredUnderAGuardAndAReadOnlyOneUnlinked) {
  std::string writable = Place("vi_rw", "root/a/Writable.md", "rw\n", true);
  Place("vi_ro", "root/a/ReadOnly.md", "ro\n", false);
  absentRemoval r = Remove();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, 2);
  auto guards = OpenGuards();
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(guards[0].VisibleID, "vi_rw");
  // The guard's SnapshotID field carries an encoded payload with the stage path and the expected
  // hash, not a snapshot id.
  auto payload = decodeRetiredProjectionGuardPayload(guards[0].SnapshotID);
  ASSERT_TRUE(payload);
  auto op = st_->db.Query("SELECT id FROM sync_ops WHERE kind = 'remove_absent_projection' AND visible_id = 'vi_rw'");
  ASSERT_TRUE(op && *op->Step());
  // The stage lies beside the file and its name is built from a dot, the file name, the
  // operation's id and the rule's tag. The id ties the stage to the journal entry it came from.
  EXPECT_EQ(payload->StagePath, P("root/a/.Writable.md." + op->Text(0) + ".absent.swap"));
  EXPECT_EQ(payload->ExpectedHash, base::SHA256Hex(writable));
  EXPECT_EQ(base::ReadFile(payload->StagePath).value_or(""), writable);
  // The folder holds the stage and nothing else, so the read-only file was unlinked and
  // Writable.md is gone under its own name.
  EXPECT_EQ(List("root/a"), std::vector<std::string>{base::filepath::Base(payload->StagePath)});
  EXPECT_EQ(OpState("vi_rw"), "complete");
  EXPECT_EQ(OpState("vi_ro"), "complete");
  EXPECT_TRUE(Recoveries().empty());
}

TEST_F(AbsentRemovalTest, AHardLinkedProjectionStopsTheRemoval) {
  std::string file = Place("vi_a", "root/a/A.md", "a\n", true);
  Place("vi_b", "root/a/B.md", "b\n", false);
  // This link exists before the pass, so the path check refuses it, with its own message rather
  // than the one from absentRetirement.
  ASSERT_FALSE(base::Link(P("root/a/B.md"), P("root/b-elsewhere.md")));
  absentRemoval r = Remove();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "managed path target has multiple hard links: " + P("root/a/B.md"));
  // What came before it is done, the linked file and its placement stay.
  EXPECT_EQ(r.Removed, 1);
  EXPECT_TRUE(Forgotten("vi_a"));
  EXPECT_TRUE(Placed("vi_b"));
  EXPECT_EQ(Get("root/a/B.md"), Get("root/b-elsewhere.md"));

  // A link made after the path check is refused when the file is read.
  ASSERT_FALSE(base::Unlink(P("root/b-elsewhere.md")));
  {
    // The link appears while the file is being read, after the path check has passed, so the link
    // count check in withPlacementFile has to catch it. vi_a is already forgotten, which makes
    // vi_b the one placement this pass handles.
    auto link = LinkWhenRead(P("root/a/B.md"), P("root/late.md"));
    r = Remove();
  }
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "managed absent removal refuses hardlinked projection: " + P("root/a/B.md"));
  EXPECT_TRUE(Placed("vi_b"));
  EXPECT_TRUE(Exists("root/a/B.md"));
}

// A removal killed at every durable file step: after the next replay and
// the next pass, the file's bytes are in place, in a recovery or in the
// stage of an open guard; the placement is gone.
class AbsentCrashTest : public AbsentRemovalTest {
 protected:
  void SetUp() override {
    SyncStateTest::SetUp();
    MoveToMemoryFs();
    MakeRoot();
  }
  // Runs the removal in a separate process, killed at step crashAt, or not at all for 0. Zero as
  // the result means it ran to its end.
  int Probe(long crashAt) {
    std::vector<std::string> args = {"--home", HomeDir(), "--root", root_, "--op", "absent", "--visible", "vi_1"};
    if (crashAt > 0) args.insert(args.end(), {"--crash-at", std::to_string(crashAt)});
    return pellmorsync::testing::RunCrashProbe(args, kAbsentProbeCrashed, P("probe.out"), P("probe.err"));
  }
  // Looks in the folder, then the recoveries, then the stages of open guards, and compares whole
  // contents, so a cut-off copy does not count as found.
  bool Findable(const std::string& bytes) {
    auto entries = base::ReadDir(P("root/a"));
    for (const auto& e : entries.value_or(std::vector<base::DirEntry>{})) {
      if (base::ReadFile(P("root/a/" + e.name)).value_or("") == bytes) return true;
    }
    for (const auto& [reason, kept] : Recoveries()) {
      if (kept == bytes) return true;
    }
    for (const auto& g : OpenGuards()) {
      auto payload = decodeRetiredProjectionGuardPayload(g.SnapshotID);
      if (payload && base::ReadFile(payload->StagePath).value_or("") == bytes) return true;
    }
    return false;
  }
  // The removal of vi_1 killed at every step in turn, each time in a fresh
  // tree that place makes: the next replay and removal succeed, the
  // placement is gone and check holds.
  void KillAtEveryStep(const std::function<void()>& place, const std::function<void()>& check) {
    bool completed = false;
    // Counts up until the probe is no longer killed. With 12 durable steps, rounds 1 to 12 are
    // killed and round 13 completes and ends the loop. The limit of 200 turns a removal that never
    // finishes into a failure instead of an endless loop.
    for (long k = 1; !completed; ++k) {
      SCOPED_TRACE("crash at step " + std::to_string(k));
      ASSERT_LT(k, 200) << "the removal never completed";
      // The test framework has already prepared the first round, so the fixture is rebuilt from
      // the second one on.
      if (k > 1) {
        TearDown();
        SetUp();
      }
      place();
      // A failed ASSERT inside place returns from that lambda only; without this check the round
      // would go on with a broken tree.
      if (HasFatalFailure()) return;
      completed = Probe(k) == 0;
      // The replay comes first, as it settles the operation the killed process left open before a
      // new pass looks at the same placement.
      replayCount replay = replayIncompleteOpsCounted(base::Background(), *st_, root_);
      ASSERT_FALSE(replay.Err) << replay.Err.Message();
      absentRemoval next = Remove();
      ASSERT_FALSE(next.Err) << next.Err.Message();
      EXPECT_TRUE(Forgotten("vi_1"));
      check();
      if (HasFatalFailure()) return;
    }
  }
};

TEST_F(AbsentCrashTest, EveryCrashPointLeavesTheFileARecoveryOrAGuardedStage) {
  std::string file;
  KillAtEveryStep(
      [&] {
        // The file is placed clean and then rewritten with an added line, so this run covers the
        // steps of the recovery as well as those of the stage.
        file = Place("vi_1", "root/a/Plan.md", "plan\n", true) + "edited\n";
        Put("root/a/Plan.md", file, 0644);
      },
      [&] {
        EXPECT_FALSE(Exists("root/a/Plan.md"));
        EXPECT_TRUE(Findable(file));
        // Nothing in the folder but guarded stages.
        std::set<std::string> guarded;
        // A stage that no open guard names would have nothing left to promote it, so each name
        // left in the folder has to match a guard's stage path.
        for (const auto& g : OpenGuards()) {
          guarded.insert(decodeRetiredProjectionGuardPayload(g.SnapshotID)->StagePath);
        }
        for (const std::string& name : List("root/a")) EXPECT_TRUE(guarded.contains(P("root/a/" + name))) << name;
      });
}

// A read-only projection goes without a stage: renamed to its ".remove-"
// name, then unlinked. Killed at every step, including between the two,
// the next replay and pass leave nothing in the folder.
TEST_F(AbsentCrashTest, AReadOnlyRemovalKilledAtEveryStepLeavesNoFileInTheFolder) {
  KillAtEveryStep([&] { Place("vi_1", "root/a/Plan.md", "plan\n", false); },
                  [&] { EXPECT_EQ(List("root/a"), std::vector<std::string>{}); });
}

// The state a kill between a read-only removal's rename and its unlink
// leaves: the removal's entry open, the file under its ".remove-" name only.
// The replay removes it; a look-alike name of the person's own is kept.
TEST_F(AbsentRemovalTest, AReadOnlyRemovalCutShortLeavesNoRemovalFileAfterTheReplay) {
  std::string file = Place("vi_1", "root/a/Plan.md", "plan\n", false);
  // Opening the operation by hand and renaming the file stands for the killed process. The replay
  // needs the open entry to tie the renamed file to Plan.md.
  ASSERT_TRUE(beginOp(base::Background(), *st_, kOpRemoveAbsentProjection, "vi_1", "vi_1", P("root/a/Plan.md"), ""));
  ASSERT_FALSE(base::Rename(P("root/a/Plan.md"), P("root/a/Plan.md.remove-4242-1234567890-0")));
  // Shares the ".remove-" prefix but lacks the numbers that follow it in a removal's name, so the
  // replay must leave it.
  Put("root/a/Plan.md.remove-notes", "mine\n", 0444);
  replayCount replay = replayIncompleteOpsCounted(base::Background(), *st_, root_);
  ASSERT_FALSE(replay.Err) << replay.Err.Message();
  EXPECT_EQ(List("root/a"), std::vector<std::string>{"Plan.md.remove-notes"});
  EXPECT_TRUE(Recoveries().empty());
  // A writable one (edited after all) is kept as a recovery before it goes.
  ASSERT_TRUE(beginOp(base::Background(), *st_, kOpRemoveAbsentProjection, "vi_1", "vi_1", P("root/a/Plan.md"), ""));
  // Writable and with one line more than the placed file, so deleting it outright would lose an
  // edit.
  Put("root/a/Plan.md.remove-4242-1234567891-0", file + "edited\n", 0644);
  replay = replayIncompleteOpsCounted(base::Background(), *st_, root_);
  ASSERT_FALSE(replay.Err) << replay.Err.Message();
  EXPECT_EQ(List("root/a"), std::vector<std::string>{"Plan.md.remove-notes"});
  auto kept = Recoveries();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->first, "local_dirty_before_absent_removal");
  EXPECT_EQ(kept.begin()->second, file + "edited\n");
}

}  // namespace
}  // namespace pellmorsync::detail
