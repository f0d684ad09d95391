#include "internal/pellmorsync/generation/dirty_recovery.h"

#include <optional>

#include <gtest/gtest.h>

#include "internal/pellmorsync/engine/pass_fixture.h"
#include "internal/pellmorsync/engine/projection_file.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

class DirtyRecoveryTest : public PassTest {
 protected:
  dirtyAgentRecovery Recover() {
    auto cfg = readConfig(Paths());
    EXPECT_TRUE(cfg) << cfg.error().Message();
    auto lock = acquireSyncLockContext(base::Background(), Paths());
    EXPECT_TRUE(lock);
    auto st = State();
    base::HTTPClient client;
    Credentials creds{.Version = 1, .APIKey = kPassKey};
    dirtyAgentRecovery out = recoverDirtyAgentProjectionsLocked(base::Background(), *lock, creds, client, *st, Paths(),
                                                                *cfg);
    (void)st->Close();
    return out;
  }
  void Edit(const std::string& vid, const std::string& text) {
    auto p = PlacementOf(vid);
    ASSERT_TRUE(p);
    ASSERT_FALSE(base::Chmod(p->Path, 0644));
    ASSERT_FALSE(atomicWriteFile(p->Path, text, 0644));
  }
};

TEST_F(DirtyRecoveryTest, NothingToRecover) {
  auto none = Recover();
  EXPECT_FALSE(none.Err) << none.Err.Message();
  EXPECT_EQ(none.Result.Checked, 0);
  EXPECT_EQ(none.Result.ProjectionRefreshes, 0);
  EXPECT_FALSE(none.Result.DirtyDeferred);

  AddDoc("alpha", {"# A\n"});
  AddDoc("beta", {"# B\n"});
  MustOnce();
  size_t before = svc_->Requests().size();
  auto clean = Recover();
  EXPECT_FALSE(clean.Err) << clean.Err.Message();
  EXPECT_EQ(clean.Result.Checked, 2);
  EXPECT_EQ(clean.Result.ProjectionRefreshes + clean.Result.NotModified + clean.Result.SnapshotRefreshes, 0);
  EXPECT_EQ(svc_->Requests().size(), before);  // intact files cost no request
}

TEST_F(DirtyRecoveryTest, EditsAreRefreshedInSlugOrderAndADenialStopsTheScan) {
  AddDoc("beta", {"# B\n"});
  AddDoc("alpha", {"# A\n"});
  MustOnce();
  Edit("vi_beta", "# B\nlocal edit\n");
  auto pushed = Recover();
  ASSERT_FALSE(pushed.Err) << pushed.Err.Message();
  EXPECT_EQ(pushed.Result.Checked, 2);
  EXPECT_EQ(pushed.Result.ProjectionRefreshes, 1);
  EXPECT_EQ(DocRequests("alpha"), 1);  // only the first pass fetched it

  // Both edited; alpha comes first and is refused: beta is never fetched.
  Edit("vi_alpha", "# A\nmine\n");
  Edit("vi_beta", "# B\nmine again\n");
  int betaBefore = DocRequests("beta");
  svc_->ScriptAnswer("/docs/alpha", pellmorbus::testing::FakeHTTPResponse{403, {}, ""}, 5);
  auto denied = Recover();
  ASSERT_TRUE(denied.Err);
  const auto* fetch = base::As<projectionFetchError>(denied.Err);
  ASSERT_TRUE(fetch) << denied.Err.Message();
  EXPECT_EQ(fetch->Slug, "alpha");
  EXPECT_EQ(fetch->Status, 403);
  EXPECT_EQ(fetch->Body, "projection authority changed during dirty recovery");
  EXPECT_EQ(denied.Result.Checked, 2);  // the counts so far come with it
  EXPECT_EQ(DocRequests("beta"), betaBefore);
}

TEST_F(DirtyRecoveryTest, ADeferredWriteBackIsReportedAndItsJournalAloneLaterBringsARefresh) {
  AddDoc("alpha", {"# A\n"});
  MustOnce();
  auto p = PlacementOf("vi_alpha");
  ASSERT_TRUE(p);
  auto original = base::ReadFile(p->Path);
  ASSERT_TRUE(original);
  Edit("vi_alpha", "# A\nwaiting\n");
  svc_->ScriptAnswer("PATCH /docs/alpha",
                     pellmorbus::testing::FakeHTTPResponse{503, {{"Retry-After", "120"}}, "{}"});
  auto deferred = Recover();
  ASSERT_FALSE(deferred.Err) << deferred.Err.Message();
  EXPECT_TRUE(deferred.Result.DirtyDeferred);
  EXPECT_EQ(deferred.Result.ProjectionRefreshes, 0);
  EXPECT_TRUE(Lib().Push().Applied().empty());
  auto journal = readSnapshotPushJournal("vi_alpha", Paths());
  ASSERT_TRUE(journal);
  ASSERT_TRUE(journal->found);

  // The file is put back as it was written: only the journal says an edit
  // still waits. Once its retry time has come, the scan sends it.
  ASSERT_FALSE(atomicWriteFile(p->Path, *original, 0644));
  auto later = journal->entry.NextAttemptAt + std::chrono::seconds(1);
  std::optional<base::ScopedOverride<std::chrono::system_clock::time_point()>> clock;
  clock.emplace(pellmorsync::Now, [later] { return later; });
  int fetchesBefore = DocRequests("alpha");
  auto replayed = Recover();
  ASSERT_FALSE(replayed.Err) << replayed.Err.Message();
  EXPECT_EQ(replayed.Result.ProjectionRefreshes, 1);
  EXPECT_GT(DocRequests("alpha"), fetchesBefore);
  auto applied = Lib().Push().Applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Markdown, "# A\nwaiting\n");
  auto cleared = readSnapshotPushJournal("vi_alpha", Paths());
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->found);
  // The file no longer holds the bytes the journal took: it is not
  // overwritten under the scan, which says so. The next pass takes the
  // file as the latest edit, and the service and the file agree again.
  EXPECT_TRUE(replayed.Result.DirtyDeferred);
  EXPECT_EQ(*base::ReadFile(p->Path), *original);
  clock.reset();
  MustOnce();
  auto doc = Lib().Document("alpha");
  ASSERT_TRUE(doc);
  EXPECT_EQ(parseProjectionFile(*base::ReadFile(p->Path)).body, doc->History.back());
  auto settled = readSnapshotPushJournal("vi_alpha", Paths());
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->found);
}

TEST_F(DirtyRecoveryTest, OneRefreshPerSlugAtTheHighestStoredRevision) {
  AddDoc("alpha", {"# A\n"});
  MustOnce();
  auto p = PlacementOf("vi_alpha");
  ASSERT_TRUE(p);
  {
    auto st = State();
    placementMeta low = *p;
    low.VisibleInstanceID = "vi_alpha_2";
    low.Revision = 3;
    placementMeta high = *p;
    high.Revision = 5;
    ASSERT_FALSE(st->upsertPlacement(base::Background(), low));
    ASSERT_FALSE(st->upsertPlacement(base::Background(), high));
    (void)st->Close();
  }
  Edit("vi_alpha", "# A\nedited\n");
  auto got = Recover();
  // The service has revision 1: the refresh, asked for revision 5 at least,
  // refuses it.
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err.Message().find("expected at least 5"), std::string::npos) << got.Err.Message();
}

}  // namespace
}  // namespace pellmorsync::detail
