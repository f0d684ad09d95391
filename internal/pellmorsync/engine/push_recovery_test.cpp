/*
 * Tests the recovery helpers against the fixture's real state and files: storing bytes once,
 * turning journals into recoveries, resolving them and writing the replay sidecar. The helper
 * methods of the test class create journal entries and recoveries for documents such as vi_1, and
 * the tests then check both the pending rows and the files on disk.
 */
#include "internal/pellmorsync/engine/push_recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/source_path.h"

namespace pellmorsync::detail {
namespace {

class PushRecoveryTest : public pellmorsync::testing::SyncStateTest {
 protected:
  Config TheConfig() const {
    return Config{.BaseURL = "https://docs.example", .HumanID = "hu_1", .KeyID = "key_9", .ConfigGeneration = 3};
  }
  // Derives the key from the same document, revision 7 and text that go into the request. If the
  // journal can't be made, the failure is recorded and an empty entry returned, so the test runs
  // on to its own checks.
  snapshotPushJournalEntry Journal(const std::string& vid, const std::string& local) {
    snapshotPushRequest req{.IntendedMarkdown = local, .BaseRevision = 7, .BaseMarkdownSHA256 = "h"};
    std::string key = snapshotPushIdempotencyKey(vid, 7, "", local);
    auto made = loadOrCreateSnapshotPushJournal(vid, "plan", local, req, key, st_->paths, TheConfig());
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->entry : snapshotPushJournalEntry{};
  }
  // Passing false leaves resolved rows out; the resolving test passes true where it needs to see
  // them.
  std::vector<recoveryItem> Pending() {
    auto r = st_->listRecoveries(base::Background(), false);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<recoveryItem>{};
  }
  // Calls preserveRecovery directly, without the check for identical bytes, so two calls with the
  // same text give two rows.
  base::Error PreserveUnknown(const std::string& bytes, const std::string& vid = "vi_1") {
    return preserveRecovery(base::Background(), *st_, vid, "plan", "/root/Plan.md", kReasonPushUnknown, bytes,
                            st_->paths);
  }
};

TEST_F(PushRecoveryTest, PreserveOnceWritesOneRecoveryPerDistinctBytes) {
  auto ctx = base::Background();
  auto once = [&](const std::string& bytes) {
    return preserveRecoveryOnce(ctx, *st_, "vi_1", "plan", "/root/Plan.md", "local_dirty_before_overwrite", bytes,
                                st_->paths);
  };
  EXPECT_EQ(once("edited\n"), true);
  EXPECT_EQ(once("edited\n"), false);
  // One added character is enough to make the bytes distinct, which brings the pending rows to
  // two.
  EXPECT_EQ(once("edited!\n"), true);
  EXPECT_EQ(Pending().size(), 2u);
  // A recovery whose artifact is gone holds nothing: the bytes are kept again.
  for (const auto& r : Pending()) {
    if (readRecoveryArtifact(st_->paths, r) == std::string("edited\n")) {
      // Only the file goes; its row stays pending, so the last call shows that a row alone doesn't
      // count as holding the bytes.
      ASSERT_FALSE(base::Unlink(r.ArtifactPath));
    }
  }
  EXPECT_EQ(once("edited\n"), true);
}

TEST_F(PushRecoveryTest, LeftoverJournalsBecomeRecoveriesOnce) {
  auto ctx = base::Background();
  Journal("vi_1", "held bytes");
  Journal("vi_2", "new bytes");
  ASSERT_FALSE(PreserveUnknown("held bytes"));  // already kept for vi_1
  std::vector<placementMeta> placements = {{.VisibleInstanceID = "vi_2", .Path = "/root/Two.md"}};
  preservedJournals out = preserveAllSnapshotPushJournals(ctx, *st_, placements, st_->paths);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  // Both journals are cleared, but only vi_2's bytes were new, hence 1 and not 2.
  EXPECT_EQ(out.Count, 1);
  auto left = listSnapshotPushJournals(st_->paths);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  std::map<std::string, std::string> originals;
  for (const auto& r : pending) originals[r.VisibleID] = r.OriginalPath;
  EXPECT_EQ(originals["vi_2"], "/root/Two.md");
}

TEST_F(PushRecoveryTest, ADefiniteAnswerResolvesEveryMatchingUnknownRecovery) {
  auto ctx = base::Background();
  // Four rows, of which two should go: "different" fails on its bytes and vi_other on its
  // document, although it holds the same text.
  ASSERT_FALSE(PreserveUnknown("local"));
  ASSERT_FALSE(PreserveUnknown("local"));
  ASSERT_FALSE(PreserveUnknown("different"));
  ASSERT_FALSE(PreserveUnknown("local", "vi_other"));
  snapshotPushJournalEntry entry = Journal("vi_1", "local");
  ASSERT_FALSE(resolveMatchingUnknownRecovery(ctx, *st_, "vi_1", "local", entry));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  std::set<std::string> kept;
  for (const auto& r : pending) kept.insert(r.VisibleID + ":" + *readRecoveryArtifact(st_->paths, r));
  EXPECT_EQ(kept, (std::set<std::string>{"vi_1:different", "vi_other:local"}));
  auto all = st_->listRecoveries(ctx, true);
  ASSERT_TRUE(all);
  for (const auto& r : *all) {
    if (r.Status != "resolved") continue;
    // Resolving must remove the artifact and the sidecar, not just change the status.
    EXPECT_FALSE(base::Lstat(r.ArtifactPath));
    EXPECT_FALSE(base::Lstat(recoverySidecarPath(r.ArtifactPath)));
  }

  // A replay sidecar with another key does not match; one with the entry's does.
  ASSERT_FALSE(PreserveUnknown("again"));
  snapshotPushRequest req{.IntendedMarkdown = "again", .BaseRevision = 7, .BaseMarkdownSHA256 = "h"};
  ASSERT_FALSE(writeUnknownPushReplay(ctx, *st_, "vi_1", "again", req, "other-key"));
  // The entry was made for "local" yet is used with "again": the bytes are compared with the local
  // argument and the key with the entry, so here the key alone makes the difference.
  ASSERT_FALSE(resolveMatchingUnknownRecovery(ctx, *st_, "vi_1", "again", entry));
  // The two rows kept above plus "again", which the other key left pending.
  EXPECT_EQ(Pending().size(), 3u);
  ASSERT_FALSE(writeUnknownPushReplay(ctx, *st_, "vi_1", "again", req, entry.IdempotencyKey));
  ASSERT_FALSE(resolveMatchingUnknownRecovery(ctx, *st_, "vi_1", "again", entry));
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(PushRecoveryTest, TheReplaySidecarHasItsFixedForm) {
  auto ctx = base::Background();
  // The clock and the random source are fixed so that the generated values in the sidecar come out
  // the same on each run.
  base::ScopedOverride clock(pellmorsync::Now, [] { return *base::ParseRFC3339("2026-12-14T04:28:00.5Z"); });
  base::ScopedOverride random(base::RandomRead, [](std::span<uint8_t> buf) {
    for (auto& b : buf) b = 0;
    // Sets the last byte, so the buffer asked for must not be empty.
    buf[buf.size() - 1] = 42;
    return base::Error();
  });
  snapshotPushRequest req{.IntendedMarkdown = "local <edit>\n", .BaseRevision = 7, .BaseMarkdownSHA256 = "h"};
  // Nothing has been preserved yet, so there is no recovery to attach a sidecar to.
  EXPECT_EQ(writeUnknownPushReplay(ctx, *st_, "vi_1", "local <edit>\n", req, "k1").Message(),
            "push_unknown recovery was not persisted");
  ASSERT_FALSE(PreserveUnknown("local <edit>\n"));
  ASSERT_FALSE(writeUnknownPushReplay(ctx, *st_, "vi_1", "local <edit>\n", req, "k1"));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  auto sidecar = base::ReadFile(recoverySidecarPath(pending[0].ArtifactPath));
  ASSERT_TRUE(sidecar);
  auto golden = base::ReadFile(pellmorbus::testing::SourcePath(
      "internal/pellmorsync/engine/testdata/push_unknown_sidecar.json", __FILE__, "testdata/push_unknown_sidecar.json").string());
  ASSERT_TRUE(golden) << golden.error().Message();
  std::string want = *golden;
  std::string dir = recoveryDir(st_->paths);
  // The store directory depends on the run, so the golden file holds a seven-character marker that
  // is replaced here, once per occurrence.
  for (size_t at; (at = want.find("@STORE@")) != std::string::npos;) want.replace(at, 7, dir);
  EXPECT_EQ(*sidecar, want);
}

}  // namespace
}  // namespace pellmorsync::detail
