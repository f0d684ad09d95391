#include "internal/pellmorsync/generation/dirty_recovery.h"

#include <gtest/gtest.h>

#include "internal/pellmorsync/engine/pass_fixture.h"
#include "internal/pellmorsync/files/safe_io.h"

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
