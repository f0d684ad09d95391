/*
 * Runs the journal replay against a real tree, recovery store and state database and checks what
 * each ends up holding. The fixture keeps the sync root and the open store; its helpers read them
 * back as recoveries, open guards, entry states or one text snapshot. The crash tests let a
 * separate probe process perform an operation and stop it at step k, then replay in the test
 * process and rebuild the tree for k + 1, until the probe exits with 0. The remaining tests write
 * journal entries, stages or guards by hand and call the replay or one of the other guard
 * functions directly. A test reads what it needs of the crash state before it replays, since the
 * replay settles entries and moves files.
 */
#include "internal/pellmorsync/engine/journal_replay.h"

#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/crash_probe_fixture.h"
#include "internal/pellmorsync/engine/guard_promotion.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/retired_guard_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fp = base::filepath;

// Handed to RunCrashProbe with each probe run; the crash loops themselves only compare the result
// with 0, which ends them.
constexpr int kReplayProbeCrashed = 75;

class ReplayTest : public pellmorsync::testing::RetiredGuardTest {
 protected:
  // The crash loops call TearDown and SetUp by hand between steps, so whatever a test relies on
  // has to be rebuilt here and not in a constructor.
  void SetUp() override {
    RetiredGuardTest::SetUp();
    root_ = MakeSyncRoot();
  }

  replayCount Replay() { return replayIncompleteOpsCounted(base::Background(), *st_, root_); }

  // Without all, these are the recoveries still pending; with it, settled ones such as discarded
  // ones are included. A failed query is reported as a test failure and gives an empty list, so
  // the caller goes on.
  std::vector<recoveryItem> Recoveries(bool all = false) {
    auto rows = st_->listRecoveries(base::Background(), all);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<recoveryItem>{};
  }
  // A multimap, because one reason can be recorded several times with different bytes. An artifact
  // that cannot be read stays in the counts under a marker text and so fails a comparison of bytes
  // instead of vanishing.
  std::multimap<std::string, std::string> ByReason() {
    std::multimap<std::string, std::string> out;
    for (const auto& r : Recoveries()) {
      auto bytes = readRecoveryArtifact(st_->paths, r);
      out.emplace(r.Reason, bytes ? *bytes : "<unreadable>");
    }
    return out;
  }
  std::vector<syncOp> Open() {
    auto open = listPendingOps(base::Background(), *st_);
    EXPECT_TRUE(open);
    return open ? *open : std::vector<syncOp>{};
  }
  std::vector<syncOp> OpenGuards() {
    std::vector<syncOp> out;
    for (auto& op : Open()) {
      if (op.Kind == kOpRetiredProjectionGuard) out.push_back(op);
    }
    return out;
  }
  std::string State(const std::string& id) {
    auto row = st_->db.Query("SELECT state FROM sync_ops WHERE id = ?", {id});
    EXPECT_TRUE(row);
    auto more = row->Step();
    return more && *more ? row->Text(0) : "<none>";
  }

  // Every regular file below dir: relative name -> mode and bytes.
  void Walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
    auto entries = base::ReadDir(dir);
    // A folder that is not there counts as empty: the recovery store need not exist before
    // something is recorded.
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string path = dir + "/" + e.name;
      if (e.IsDir()) {
        Walk(path, rel + e.name + "/", out);
      } else if (auto st = base::Lstat(path)) {
        auto data = base::ReadFile(path);
        // Mode and link count are part of the value, so that a snapshot also notices a changed
        // mode or a second name left behind. A file of mode 0644 with one link and the bytes
        // "mine" becomes "644 1 mine". Findable parses this form and has to change with it.
        out[rel + e.name] = base::Sprintf("%o %d ", st->Perm(), st->nlink) + (data ? *data : "");
      }
    }
  }
  // Everything a replay could change: the files of the root and of the
  // recovery store, the recovery rows and the journal.
  std::string Snapshot() {
    std::map<std::string, std::string> files;
    Walk(root_, "root/", files);
    Walk(recoveryDir(st_->paths), "store/", files);
    std::string out;
    for (const auto& [k, v] : files) out += k + "=" + v + "\n";
    for (const auto& r : Recoveries(true)) out += r.ID + " " + r.Reason + " " + r.Status + "\n";
    // updated_at is included so that a replay which touches a settled row again, with the same
    // state, can show up as a difference. Sorting by id keeps two snapshots comparable.
    auto rows = st_->db.Query("SELECT id, kind, state, snapshot_id, updated_at FROM sync_ops ORDER BY id");
    EXPECT_TRUE(rows);
    while (*rows->Step()) {
      for (int i = 0; i < 5; ++i) out += rows->Text(i) + " ";
      out += "\n";
    }
    return out;
  }
  // Whether bytes can still be found: in a file of the root, in a pending
  // recovery or in the stage of an open guard.
  bool Findable(const std::string& bytes) {
    std::map<std::string, std::string> files;
    Walk(root_, "", files);
    for (const auto& [k, v] : files) {
      // Skips the mode and the link count to reach the bytes: in "644 1 mine" the spaces are at 3
      // and 5, so the comparison starts at 6. The whole content must be equal; a file that merely
      // contains the bytes does not count.
      if (v.substr(v.find(' ', v.find(' ') + 1) + 1) == bytes) return true;
    }
    for (const auto& r : Recoveries()) {
      if (auto got = readRecoveryArtifact(st_->paths, r); got && *got == bytes) return true;
    }
    for (const auto& g : OpenGuards()) {
      auto payload = decodeRetiredProjectionGuardPayload(g.SnapshotID);
      if (auto got = base::ReadFile(payload->StagePath); got && *got == bytes) return true;
    }
    return false;
  }

  // Leaves file and row in agreement: all three hashes are taken from the bytes just written, and
  // the file mode and the role follow readOnly. A test that wants a locally edited file has to
  // change it afterwards.
  void PutPlacement(const std::string& vid, const std::string& rel, const std::string& body, bool readOnly) {
    Put(rel, body, readOnly ? 0444 : 0644);
    std::string hash = base::SHA256Hex(body);
    ASSERT_FALSE(st_->upsertPlacement(base::Background(),
                                      placementMeta{.VisibleInstanceID = vid,
                                                    .Slug = "plan",
                                                    .Section = "my_files",
                                                    .AccessRole = readOnly ? "viewer" : "owner",
                                                    .ReadOnly = readOnly,
                                                    .Path = P(rel),
                                                    .CanonicalPath = P(rel),
                                                    .ContentHash = hash,
                                                    .BodyContentHash = hash,
                                                    .RenderedProjectionHash = hash,
                                                    .ProjectionFormatVersion = 1}));
  }

  // Runs the probe; gives its exit status.
  int Probe(const std::vector<std::string>& args, long crashAt) {
    // The visible id and slug match those that PutPlacement is given by the crash test, so the
    // probe works on the same projection. The case's own arguments follow the common ones.
    std::vector<std::string> all = {"--home", HomeDir(), "--root", root_, "--visible", "vi_1", "--slug", "plan"};
    all.insert(all.end(), args.begin(), args.end());
    // With 0 no crash is requested and the operation runs to its end, as the preparing runs need.
    if (crashAt > 0) {
      all.push_back("--crash-at");
      all.push_back(std::to_string(crashAt));
    }
    return pellmorsync::testing::RunCrashProbe(all, kReplayProbeCrashed, P("probe.out"), P("probe.err"));
  }
};

// One operation of the probe, killed at every durable file step in turn.
struct CrashCase {
  // Also becomes the test's name through the generator of the instantiation, so it must be unique
  // and made of letters and digits only.
  std::string name;
  std::string target;         // relative to the test directory
  bool writable;              // the file the operation installs
  // kNone means that the test writes no file itself: then there is either no old file, or the one
  // that the run in before has produced.
  enum { kNone, kWritable, kReadOnly } placement;  // at root/a/Plan.md before
  std::vector<std::string> args;
  std::vector<std::string> reasonsSeen;  // by some crash point
  std::vector<std::string> before;       // a probe run without a crash first
};
// googletest prints parameters with this; without it a failure would show the raw bytes of the
// struct.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// The crash tests make thousands of fsyncs: where a memory file system is
// at hand the tree lives there (the renames, links and exchanges are the
// same).
class MemoryFsReplayTest : public ReplayTest {
 protected:
  // The root made by ReplayTest::SetUp dates from before the move, so it is made once more
  // afterwards; otherwise root_ would still name the earlier place.
  void SetUp() override {
    ReplayTest::SetUp();
    MoveToMemoryFs();
    root_ = MakeSyncRoot();
  }
};

// The parameter comes in through WithParamInterface because the fixture already derives from a
// googletest Test; TestWithParam would add a second one.
class CrashReplayTest : public MemoryFsReplayTest, public ::testing::WithParamInterface<CrashCase> {};

// The next replay must settle what the crash left, lose nothing, and be the
// last one to change anything.
TEST_P(CrashReplayTest, EveryCrashPointIsSettledByOneReplay) {
  const CrashCase& c = GetParam();
  const std::string oldBody = "old body\n", newBody = "new body\n";
  std::set<std::string> seen;
  {
    bool completed = false;
    // An operation of 30 steps runs 31 times: k = 1 to 30 each stop it at that step, and k = 31
    // lies past the last one, so the probe exits with 0 and the loop ends after that round's
    // checks.
    for (long k = 1; !completed; ++k) {
      SCOPED_TRACE(c.name + ", crash at step " + std::to_string(k));
      // Keeps a probe that can never finish from looping forever; 399 is the last step tried.
      ASSERT_LT(k, 400) << "the operation never completed";
      if (k > 1) {
        // Each crash point starts from a fresh tree and database. The first round uses the SetUp
        // that googletest has already run, and the last tree is left to its TearDown.
        TearDown();
        SetUp();
      }
      // Takes the arguments by value, since the case is shared and const, and makes those starting
      // with "root/" absolute. It also rewrites data.md, so each call must be followed by its
      // probe run before the next call: preparing both runs first would give the earlier one the
      // new body.
      auto withPaths = [&](std::vector<std::string> args, const std::string& data) {
        for (auto& a : args) {
          if (a.starts_with("root/")) a = P(a);
        }
        Put("data.md", data);
        args.insert(args.end(), {"--data-file", P("data.md")});
        return args;
      };
      if (c.placement != CrashCase::kNone) {
        PutPlacement("vi_1", "root/a/Plan.md", oldBody, c.placement == CrashCase::kReadOnly);
      }
      if (!c.before.empty()) {
        // The preparing run must succeed; a crash in it would leave entries that the checks below
        // would take for the tested operation's.
        ASSERT_EQ(Probe(withPaths(c.before, oldBody), 0), 0) << Get("probe.err");
      }
      std::vector<std::string> args = withPaths(c.args, newBody);
      // Read after the preparing run, so for the writer cases this is the file as that run
      // rendered it, not necessarily the bare old body.
      bool hadOld = Exists("root/a/Plan.md");
      const std::string oldFile = hadOld ? Get("root/a/Plan.md") : "";
      completed = Probe(args, k) == 0;

      // What the crash left: the write entry and the file at the target.
      std::string writeID, writeState;
      // Matches both the writable and the read-only write kind. It is read before the replay,
      // which settles the entry; if the crash came before the entry was journaled, writeID stays
      // empty and the checks on it are skipped.
      auto rows = st_->db.Query("SELECT id, state FROM sync_ops WHERE kind LIKE 'write_projection%'");
      ASSERT_TRUE(rows);
      if (*rows->Step()) {
        writeID = rows->Text(0);
        writeState = rows->Text(1);
      }
      bool writeOpen = writeState == "started";
      // Taken before the replay too, because the replay may move this file away and the recovery
      // is later compared with these bytes.
      auto target = base::Lstat(P(c.target));
      std::string targetBytes = target ? Get(c.target) : "";
      auto placement = st_->getPlacement(base::Background(), "vi_1");
      ASSERT_TRUE(placement);

      replayCount first = Replay();
      ASSERT_FALSE(first.Err) << first.Err.Message();
      // Guards are the only entries that may stay open after a replay, as they go on watching
      // their stages.
      for (const auto& op : Open()) EXPECT_EQ(op.Kind, kOpRetiredProjectionGuard) << op.ID << " " << op.Kind;
      if (!writeID.empty()) {
        // Only an entry still open at the crash is settled by the replay. One that the operation
        // had already completed must keep "complete" and not be relabelled.
        EXPECT_EQ(State(writeID), writeOpen ? "replay_checked" : "complete");
      }
      // A writable file may have been written through a descriptor; a
      // read-only one unchanged is only the previous rendering.
      if (hadOld && c.writable) {
        EXPECT_TRUE(Findable(oldFile)) << Snapshot();
      }

      auto reasons = ByReason();
      for (const auto& [reason, bytes] : reasons) seen.insert(reason);
      // One interrupted write has one file at its target, so a second recovery with either of
      // these reasons would mean that the same file was recorded twice.
      EXPECT_LE(reasons.count("incomplete_write_replayed"), 1u) << Snapshot();
      EXPECT_LE(reasons.count("incomplete_read_only_create_replayed"), 1u) << Snapshot();
      // Several leftover stages may be recorded under this reason, but each with bytes of its own;
      // the insertion fails on a repeated content.
      std::set<std::string> swaps;
      for (auto [it, end] = reasons.equal_range("incomplete_exchange_swap_replayed"); it != end; ++it) {
        EXPECT_TRUE(swaps.insert(it->second).second) << "recorded twice: " << it->second;
      }
      if (completed) {
        // An operation that ran to its end leaves the replay nothing to recover. The target is
        // only searched for the new body, so a rendering that holds more than the body passes as
        // well.
        EXPECT_EQ(first.Count, 0);
        EXPECT_TRUE(reasons.empty()) << Snapshot();
        EXPECT_THAT(Get(c.target), HasSubstr(newBody));
      } else if (writeOpen && target && c.writable) {
        // The file at the target was kept as a recovery, guarded as a
        // writable file, and taken away for the next pass to write anew.
        EXPECT_EQ(reasons.count("incomplete_write_replayed"), 1u) << Snapshot();
        // Compared with what stood at the target right after the crash, whichever version that
        // was, and not with a fixed body.
        EXPECT_EQ(reasons.find("incomplete_write_replayed")->second, targetBytes);
        EXPECT_FALSE(Exists(c.target));
        bool guarded = false;
        // The stage name carries the id of the interrupted write and ".replay.swap", which tells
        // the guard made by this replay from one that the operation had opened itself.
        for (const auto& g : OpenGuards()) guarded |= GuardStage(g).ends_with("." + writeID + ".replay.swap");
        EXPECT_TRUE(guarded) << Snapshot();
      } else if (writeOpen && target && !placement->Found && target->Perm() == 0444 &&
                 reasons.count("incomplete_exchange_swap_replayed") == 0) {
        // Reached when the write is open, no placement row knows the file, its mode is 0444 and no
        // leftover stage was recorded. Such a file can be the unfinished create's own, so it is
        // recorded and taken away. ReadOnlyRewrite starts with a placement row and checks the
        // stage recoveries instead.
        EXPECT_EQ(reasons.count("incomplete_read_only_create_replayed"), 1u) << Snapshot();
        EXPECT_FALSE(Exists(c.target));
      }

      std::string settled = Snapshot();
      // The second replay has to be without effect on files, recoveries and journal rows alike; a
      // count of 0 alone would miss a file moved or a row written again.
      replayCount second = Replay();
      ASSERT_FALSE(second.Err) << second.Err.Message();
      EXPECT_EQ(second.Count, 0);
      EXPECT_EQ(Snapshot(), settled);
    }
  }
  // The reasons are collected over all crash points, as each one shows only some of them. A
  // missing reason means that no step reached that branch of the replay any more, although every
  // single round passed.
  for (const std::string& reason : c.reasonsSeen) EXPECT_TRUE(seen.contains(reason)) << reason;
}

// The cases without a last list need no preparing run. In the two moves the target lies in root/b
// while the old file is at root/a/Plan.md, so the target does not exist when the tested run
// starts.
INSTANTIATE_TEST_SUITE_P(
    Operations, CrashReplayTest,
    ::testing::Values(
        CrashCase{"WritableRewrite", "root/a/Plan.md", true, CrashCase::kWritable,
                  {"--op", "write", "--target", "root/a/Plan.md"},
                  {"incomplete_write_replayed", "incomplete_exchange_swap_replayed"}},
        CrashCase{"ReadOnlyCreate", "root/a/Plan.md", false, CrashCase::kNone,
                  {"--op", "read-only-create", "--target", "root/a/Plan.md"},
                  {"incomplete_read_only_create_replayed", "incomplete_exchange_swap_replayed"}},
        CrashCase{"ReadOnlyRewrite", "root/a/Plan.md", false, CrashCase::kReadOnly,
                  {"--op", "read-only-rewrite", "--target", "root/a/Plan.md"},
                  {"incomplete_exchange_swap_replayed"}},
        CrashCase{"MoveWithRetirement", "root/b/Plan.md", true, CrashCase::kWritable,
                  {"--op", "move", "--target", "root/b/Plan.md", "--old-path", "root/a/Plan.md"},
                  {"incomplete_write_replayed"}},
        // The projection writer itself, over a file it wrote before.
        CrashCase{"WriterRewrite", "root/a/Plan.md", true, CrashCase::kNone,
                  {"--op", "project", "--target", "root/a/Plan.md", "--revision", "2"},
                  {"incomplete_write_replayed", "incomplete_exchange_swap_replayed"},
                  {"--op", "project", "--target", "root/a/Plan.md", "--revision", "1"}},
        CrashCase{"WriterReadOnlyRewrite", "root/a/Plan.md", false, CrashCase::kNone,
                  {"--op", "project", "--target", "root/a/Plan.md", "--revision", "2", "--read-only"},
                  {"incomplete_exchange_swap_replayed"},
                  {"--op", "project", "--target", "root/a/Plan.md", "--revision", "1", "--read-only"}},
        CrashCase{"WriterMove", "root/b/Plan.md", true, CrashCase::kNone,
                  {"--op", "project", "--target", "root/b/Plan.md", "--revision", "2"},
                  {"incomplete_write_replayed"},
                  {"--op", "project", "--target", "root/a/Plan.md", "--revision", "1"}}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// None of the five entries gives the replay anything to recover, yet each must end settled; one
// left open would come back at every later pass.
TEST_F(ReplayTest, OpenEntriesOfEveryKindAreSettled) {
  auto ctx = base::Background();
  // A read-only create whose file is not 0444 was not made by the writer.
  Put("root/a/Mine.md", "mine\n", 0644);
  // The entry claims a read-only write, but the file at its path has mode 0644. It must stay where
  // it is and must not be recorded.
  auto ro = beginOp(ctx, *st_, kOpWriteProjectionReadOnly, "vi_ro", "s", P("root/a/Mine.md"), "snap");
  std::vector<base::Result<syncOp>> others = {
      beginOp(ctx, *st_, kOpWriteRootReadme, "", "", P("root/README.md"), ""),
      beginOp(ctx, *st_, kOpPurgeProjection, "vi_p", "s", P("root/a/P.md"), "snap"),
      beginOp(ctx, *st_, kOpRemoveAbsentProjection, "vi_x", "s", P("root/a/X.md"), "snap"),
      // A write in a folder that the crash came before.
      beginOp(ctx, *st_, kOpWriteProjection, "vi_w", "s", P("root/new/W.md"), "snap"),
  };
  ASSERT_TRUE(ro);
  replayCount r = Replay();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(Get("root/a/Mine.md"), "mine\n");
  EXPECT_TRUE(Recoveries().empty());
  EXPECT_EQ(State(ro->ID), "replay_checked");
  for (const auto& op : others) {
    ASSERT_TRUE(op);
    EXPECT_EQ(State(op->ID), "replay_checked") << op->Kind;
  }
}

// Moving one name of a file with two links aside would leave the other name on the same inode,
// where writes to it would still change the moved file. The replay fails instead, and does so
// before the statement that settles entries, so the entry remains "started".
TEST_F(ReplayTest, AHardLinkedProjectionIsNeverMovedAside) {
  auto ctx = base::Background();
  Put("root/a/Plan.md", "body\n", 0644);
  ASSERT_FALSE(base::Link(P("root/a/Plan.md"), P("root/elsewhere.md")));
  auto op = beginOp(ctx, *st_, kOpWriteProjection, "vi_1", "plan", P("root/a/Plan.md"), "snap");
  ASSERT_TRUE(op);
  replayCount r = Replay();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "managed replay refuses hardlinked projection: " + P("root/a/Plan.md"));
  EXPECT_EQ(Get("root/a/Plan.md"), "body\n");
  // The listing shows that no stage name was left beside the projection by the refused attempt.
  EXPECT_EQ(List("root/a"), std::vector<std::string>{"Plan.md"});
  EXPECT_EQ(State(op->ID), "started");  // the next replay tries again
  EXPECT_TRUE(Recoveries().empty());
}

TEST_F(ReplayTest, AGuardWatchesItsStageAcrossReplays) {
  syncOp guard = RetireAsMove("root/a/Plan.md", "old\n", "op_0000aaaa");
  std::string stage = GuardStage(guard);
  // An unchanged stage gives no recovery however often the replay runs, and its guard is not
  // settled by the statement that closes the other entries.
  for (int i = 0; i < 3; ++i) {
    replayCount r = Replay();
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Count, 0);
  }
  EXPECT_EQ(State(guard.ID), "started");

  // Each new content of the stage is preserved once.
  for (std::string body : {"late write 1\n", "late write 2\n"}) {
    // Opened in place with O_TRUNC, so the inode stays the same and only its bytes change, as with
    // a writer that still holds the retired file.
    auto fd = base::Open(stage, O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), body));
    (void)fd->Close();
    EXPECT_EQ(Replay().Count, 1);
    // The replay that preserved the new content also moved the guard's expected hash on to it, so
    // the same bytes are not recorded again. With the old hash kept, every pass would add another
    // recovery.
    EXPECT_EQ(Replay().Count, 0);
  }
  auto reasons = ByReason();
  EXPECT_EQ(reasons.count("exchange_race_recovery"), 2u);
  // The recovery names the path of the projection, not that of the stage, which means nothing to
  // the person.
  EXPECT_EQ(Recoveries()[1].OriginalPath, P("root/a/Plan.md"));
  auto open = OpenGuards();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(decodeRetiredProjectionGuardPayload(open[0].SnapshotID)->ExpectedHash, base::SHA256Hex("late write 2\n"));

  // A stage that went away settles its guard.
  ASSERT_FALSE(base::Unlink(stage));
  ASSERT_FALSE(Replay().Err);
  // With no stage left there is nothing to watch, so the guard ends like any other open entry.
  EXPECT_EQ(State(guard.ID), "replay_checked");
}

// An interrupted rewrite can leave the file it swapped aside at its stage
// before any guard watched it. An editor may still hold that file open: a
// writable one is kept under a guard, so that a later save into it is
// preserved too; a read-only one goes.
TEST_F(ReplayTest, ALeftoverWritableStageStaysWatched) {
  auto op = beginOp(base::Background(), *st_, kOpWriteProjection, "vi_1", "plan", P("root/a/Plan.md"), "snap");
  ASSERT_TRUE(op);
  // The stage is a hidden sibling of the projection and carries the id of the open entry, which
  // ties the leftover to that write. The parts k1 and k2 merely keep the two names apart.
  const std::string writable = "root/a/.Plan.md." + op->ID + ".k1.swap";
  const std::string readOnly = "root/a/.Plan.md." + op->ID + ".k2.swap";
  Put(writable, "my old file\n", 0644);
  Put(readOnly, "an old rendering\n", 0444);
  replayCount first = Replay();
  ASSERT_FALSE(first.Err) << first.Err.Message();
  auto reasons = ByReason();
  EXPECT_EQ(reasons.count("incomplete_exchange_swap_replayed"), 2u);
  EXPECT_FALSE(Exists(readOnly));
  ASSERT_TRUE(Exists(writable));
  auto guards = OpenGuards();
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(GuardStage(guards[0]), P(writable));

  // The editor saves through the descriptor it kept.
  auto fd = base::Open(P(writable), O_WRONLY | O_TRUNC);
  ASSERT_TRUE(fd);
  ASSERT_FALSE(base::WriteAll(fd->get(), "saved late\n"));
  (void)fd->Close();
  // The count shows that the new guard expects the bytes found at the first replay: only the later
  // save differs from them and is recorded.
  EXPECT_EQ(Replay().Count, 1);
  reasons = ByReason();
  ASSERT_EQ(reasons.count("exchange_race_recovery"), 1u);
  EXPECT_EQ(reasons.find("exchange_race_recovery")->second, "saved late\n");
}

// A projection under a name too long for the stage names beside it (an
// older allocation's) is kept as a recovery and its entry settles, instead
// of failing every replay; a leftover stage of such a name is removed
// under a removal name that fits.
TEST_F(ReplayTest, ANameTooLongForItsStagesSettlesAsARecovery) {
  std::string name;
  // With ".md" the name has 234 bytes. Given an id of eleven characters, such as op_0000aaaa, the
  // stage below has 1 + 234 + 1 + 11 + 8 = 255 bytes, the usual limit for a file name on Linux;
  // the four bytes more of ".replay.swap" would no longer fit.
  for (int i = 0; i < 77; ++i) name += "\xE6\xBC\xA2";  // 231 bytes
  name += ".md";
  const std::string path = "root/a/" + name;
  Put(path, "local body\n", 0644);
  auto op = beginOp(base::Background(), *st_, kOpWriteProjection, "vi_1", "plan", P(path), "snap");
  ASSERT_TRUE(op);
  const std::string stage = "root/a/." + name + "." + op->ID + ".k1.swap";
  Put(stage, "an old rendering\n", 0444);
  // Two rounds, because the entry must be settled by the first: the counts of 1 below hold only if
  // the second records nothing more.
  for (int i = 0; i < 2; ++i) {
    replayCount r = Replay();
    ASSERT_FALSE(r.Err) << r.Err.Message();
  }
  EXPECT_EQ(State(op->ID), "replay_checked");
  auto reasons = ByReason();
  EXPECT_EQ(reasons.count("incomplete_write_replayed"), 1u);
  EXPECT_EQ(reasons.count("incomplete_exchange_swap_replayed"), 1u);
  EXPECT_EQ(List("root/a"), std::vector<std::string>{name});
  // Unlike a projection with a shorter name, this one stays at its path: there is no stage name to
  // move it to, so the recovery is the copy that is kept.
  EXPECT_EQ(Get(path), "local body\n");
}

TEST_F(ReplayTest, AGuardWithAStageElsewhereIsRefusedBeforeAnythingIsRead) {
  auto ctx = base::Background();
  Mkdir("root/b", 0755);
  // The stage has the right form of name but lies in root/b, while the projection is in root/a.
  // The folder exists and the stage does not, so the expected message can only come from the check
  // of the path.
  std::string stage = P("root/b/.Plan.md.op_1.move.swap");
  auto guard = beginOp(ctx, *st_, kOpRetiredProjectionGuard, "vi_1", "plan", P("root/a/Plan.md"),
                       encodeRetiredProjectionGuardPayload({.StagePath = stage, .ExpectedHash = "ab"}));
  ASSERT_TRUE(guard);
  int reads = 0;
  // Counts the reads and still passes them on, so the replay behaves as usual while the test can
  // show that the refusal comes before any content is read.
  base::ScopedOverride chunk(pellmorsync::ReadChunk, [&](int fd, void* buf, size_t n) {
    ++reads;
    return base::Read(fd, buf, n);
  });
  replayCount r = Replay();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), base::Sprintf("retired projection guard stage %q is not a managed sibling of %q", stage,
                                           P("root/a/Plan.md")));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(State(guard->ID), "started");
}

TEST_F(ReplayTest, PromotedGuardsAreCheckedAndCleanOldOnesReleased) {
  base::TimePoint now = *base::ParseRFC3339("2026-03-01T00:00:00Z");
  // The clock reads now by reference, so adding to the variable below moves the time that the
  // replay sees.
  base::ScopedOverride clock(pellmorsync::Now, [&] { return now; });
  auto ctx = base::Background();
  syncOp clean = RetireAsMove("root/a/A.md", "a\n", "op_000000a1");
  syncOp changed = RetireAsMove("root/a/B.md", "b\n", "op_000000b1");
  auto promoted = promoteRetiredProjectionGuardsForVisibleID(ctx, *st_, root_, "vi_1", false);
  ASSERT_TRUE(promoted) << promoted.error().Message();
  ASSERT_EQ(*promoted, 2);

  // A write through a descriptor still open on the retired file.
  auto fd = base::Open(GuardArtifact(changed), O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd);
  ASSERT_FALSE(base::WriteAll(fd->get(), "late\n"));
  (void)fd->Close();
  EXPECT_EQ(Replay().Count, 1);
  EXPECT_EQ(Replay().Count, 0);
  auto reasons = ByReason();
  ASSERT_EQ(reasons.count("exchange_race_recovery"), 1u);
  EXPECT_EQ(reasons.find("exchange_race_recovery")->second, "b\nlate\n");

  // Within the retention both stay; past it the clean one is let go.
  now += kPromotedGuardRetention - 1h;
  // The retention is 168 hours: this replay runs at 167 hours and must keep both guards, the next
  // one at 169 hours.
  ASSERT_FALSE(Replay().Err);
  EXPECT_TRUE(base::Lstat(GuardArtifact(clean)));
  now += 2h;
  replayCount r = Replay();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // Letting a clean guard go removes its artifact and sidecar but is not a recovery, so it does
  // not raise the count. The row stays, marked as discarded.
  EXPECT_EQ(r.Count, 0);
  auto cleanRow = st_->findRecovery(ctx, retiredGuardRecoveryID(clean.ID));
  ASSERT_TRUE(cleanRow);
  EXPECT_EQ(cleanRow->Status, "discarded");
  EXPECT_FALSE(base::Lstat(GuardArtifact(clean)));
  EXPECT_FALSE(base::Lstat(recoverySidecarPath(GuardArtifact(clean))));
  auto changedRow = st_->findRecovery(ctx, retiredGuardRecoveryID(changed.ID));
  ASSERT_TRUE(changedRow);
  // A guard that was written to after its promotion is not released by age; its bytes stay until
  // someone decides about them.
  EXPECT_EQ(changedRow->Status, "pending");
  EXPECT_EQ(Get(GuardArtifact(changed).substr(dir_.size() + 1)), "b\nlate\n");
}

TEST_F(ReplayTest, AReplayThatRanToItsEndPrunesOldSettledEntries) {
  auto ctx = base::Background();
  ASSERT_FALSE(base::MkdirAll(opsDir(st_->paths), 0700));
  for (int i = 0; i < 20; ++i) {
    std::string id = base::Sprintf("op_%08x", i);
    // Each old entry consists of a row and a file in the ops folder, and the listing at the end
    // shows that the files were pruned.
    ASSERT_TRUE(st_->db.Exec("INSERT INTO sync_ops (id, kind, state, started_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                             {id, "write_projection", "complete", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"}));
    Put(SyncRel("ops/" + id + ".json"), "{}\n");
  }
  auto open = beginOp(ctx, *st_, kOpPurgeProjection, "vi_1", "", P("root/a/P.md"), "");
  ASSERT_TRUE(open);
  // The open entry is given the same old time, to show that pruning goes by more than the age it
  // had at the start: it is settled in this replay and its file must outlast it.
  ASSERT_TRUE(st_->db.Exec("UPDATE sync_ops SET updated_at = ? WHERE id = ?", {"2025-01-01T00:00:00Z", open->ID}));
  ASSERT_FALSE(Replay().Err);
  EXPECT_EQ(List(SyncRel("ops")), std::vector<std::string>{open->ID + ".json"});
  EXPECT_EQ(State(open->ID), "replay_checked");
}

TEST_F(MemoryFsReplayTest, AnInterruptedPromotionIsCompletedAtEveryCrashPoint) {
  for (long k = 1;; ++k) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    ASSERT_LT(k, 200) << "the promotion never completed";
    if (k > 1) {
      TearDown();
      SetUp();
    }
    syncOp guard = RetireAsMove("root/a/Plan.md", "old\n", "op_1234abcd");
    // The inode is noted because the promotion has to move the file and not copy it; a writer's
    // open descriptor would otherwise go on changing a file that nobody watches.
    uint64_t ino = base::Lstat(GuardStage(guard))->ino;
    bool completed = Probe({"--op", "promote"}, k) == 0;
    // Taken before the replay and the repeated promotion: it tells whether the crash came after
    // the recovery row was recorded.
    bool rowBefore = static_cast<bool>(st_->findRecovery(base::Background(), retiredGuardRecoveryID(guard.ID)));

    // The next pass: replay, then promotion of what is still open.
    replayCount r = Replay();
    ASSERT_FALSE(r.Err) << r.Err.Message();
    if (State(guard.ID) == "started") {
      auto again = promoteRetiredProjectionGuardToRecoveryManaged(base::Background(), root_, *st_, GuardStage(guard),
                                                                  false, st_->paths, guard);
      ASSERT_TRUE(again) << again.error().Message();
      // The repeated promotion reports true only if it recorded a new recovery. If the row had
      // survived the crash, it just finishes the remaining steps and gives false.
      EXPECT_EQ(*again, !rowBefore);
    }
    EXPECT_EQ(Recoveries(true).size(), 1u);
    auto st = base::Lstat(GuardArtifact(guard));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ino, ino);
    // A count of 2 would mean that a second name still leads to the promoted file.
    EXPECT_EQ(st->nlink, 1u);
    EXPECT_EQ(List("root/a"), std::vector<std::string>{}) << Snapshot();
    auto sidecar = base::ReadFile(recoverySidecarPath(GuardArtifact(guard)));
    ASSERT_TRUE(sidecar);
    // The sidecar must match the row exactly, also when the crash fell between the writing of the
    // two.
    EXPECT_EQ(*sidecar, marshalJSONFile(Recoveries()[0]));
    if (completed) break;
  }
}

TEST_F(ReplayTest, CleanGuardsAreDiscardedAndDispositionsFound) {
  auto ctx = base::Background();
  syncOp a = RetireAsMove("root/a/A.md", "a\n", "op_000000a1");
  syncOp b = RetireAsMove("root/a/B.md", "b\n", "op_000000b1");
  // An early start puts this guard first in the list, so it is handled before the changed one
  // fails the call. That makes the outcome below certain: one completed, one still open.
  ASSERT_TRUE(st_->db.Exec("UPDATE sync_ops SET started_at = ? WHERE id = ?", {"2020-01-01T00:00:00Z", a.ID}));
  Put(GuardStage(b).substr(dir_.size() + 1), "changed\n", 0644);
  base::Error err = discardCleanRetiredProjectionGuardsForVisibleID(ctx, *st_, root_, "vi_1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "staged retired projection guard changed before quota retirement");
  // The error does not undo what came before it: the first guard stays completed with its stage
  // removed, while the changed stage and its guard are untouched.
  EXPECT_EQ(State(a.ID), "complete");
  EXPECT_FALSE(base::Lstat(GuardStage(a)));
  EXPECT_EQ(State(b.ID), "started");
  EXPECT_TRUE(base::Lstat(GuardStage(b)));

  auto none = findRetiredProjectionGuardDisposition(ctx, *st_, retiredGuardRecoveryID(b.ID));
  ASSERT_TRUE(none);
  // An open guard alone is not found, even with a changed stage; it is reported only once it has
  // been marked as waiting for an explicit discard.
  EXPECT_FALSE(none->Found);
  ASSERT_FALSE(requireRetiredProjectionGuardDisposition(ctx, *st_, b));
  auto found = findRetiredProjectionGuardDisposition(ctx, *st_, retiredGuardRecoveryID(b.ID));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->StagePath, GuardStage(b));
  EXPECT_EQ(found->Op.ID, b.ID);
}

TEST_F(ReplayTest, AResetPreparationGuardsLeftoverReadOnlyStages) {
  auto ctx = base::Background();
  PutPlacement("vi_1", "root/a/Plan.md", "new\n", true);
  auto op = beginOp(ctx, *st_, kOpWriteProjectionReadOnly, "vi_1", "plan", P("root/a/Plan.md"), "snap");
  ASSERT_TRUE(op);
  std::string stageRel = "root/a/.Plan.md." + op->ID + ".77-1-0.swap";
  Put(stageRel, "old\n", 0444);
  // The first call records the stage's content and puts a guard on it; the second finds the stage
  // watched and unchanged and adds nothing.
  for (int i = 0; i < 2; ++i) {
    replayCount r = prepareRetiredProjectionGuardsForReset(ctx, *st_, root_);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Count, i == 0 ? 1 : 0);
  }
  // A full replay removes a leftover read-only stage after recording it; the preparation of a
  // reset keeps it and leaves it to its guard.
  EXPECT_EQ(Get(stageRel), "old\n");  // the stage stays, watched
  auto guards = OpenGuards();
  ASSERT_EQ(guards.size(), 1u);
  EXPECT_EQ(GuardStage(guards[0]), P(stageRel));
  EXPECT_EQ(ByReason().count("incomplete_exchange_swap_replayed"), 1u);
}

}  // namespace
}  // namespace pellmorsync::detail
