/*
 * Checks guard promotion against real files and recovery rows: the inode moves without a copy, a
 * failure at any flush can be finished by a second run, and conflicts keep the guard pending. The
 * fixture prepares a root directory and retires one file in it, so a test starts with a single
 * open guard. The tests that loop rebuild this state for each round.
 */
#include "internal/pellmorsync/engine/guard_promotion.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/recoveries.h"
#include "internal/pellmorsync/engine/retired_guard_fixture.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {
namespace {

using ::testing::HasSubstr;

class GuardPromotionTest : public pellmorsync::testing::RetiredGuardTest {
 protected:
  void SetUp() override {
    RetiredGuardTest::SetUp();
    Mkdir("root");
    Mkdir("root/a", 0755);
    root_ = P("root");
  }

  // Retires root/a/Plan.md as a move does, leaving an open guard.
  syncOp Retire(const std::string& body = "old body\n") { return RetireAsMove("root/a/Plan.md", body, "op_1234abcd"); }
  int64_t Rows() {
    auto r = st_->listRecoveries(base::Background(), true);
    // A failed listing gives -1, which cannot pass for the 0 or 1 rows the tests expect.
    return r ? static_cast<int64_t>(r->size()) : -1;
  }
};

TEST_F(GuardPromotionTest, AGuardMovesItsInodeIntoTheStore) {
  syncOp op = Retire();
  auto count = promoteRetiredProjectionGuardsForVisibleID(base::Background(), *st_, root_, "vi_1", false);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 1);
  auto open = listPendingOps(base::Background(), *st_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());

  auto st = base::Lstat(GuardArtifact(op));
  ASSERT_TRUE(st);
  // The same inode number shows that the file was linked, since a copy would have a new one.
  EXPECT_EQ(st->ino, retiredIno_);
  EXPECT_EQ(st->nlink, 1u);  // the stage name is gone
  EXPECT_EQ(st->Perm(), 0600u);
  EXPECT_FALSE(base::Lstat(GuardStage(op)));
  auto row = st_->findRecovery(base::Background(), retiredGuardRecoveryID(op.ID));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Reason, "retired_descriptor_guard:" + base::SHA256Hex("old body\n"));
  EXPECT_EQ(row->OriginalPath, P("root/a/Plan.md"));
  auto sidecar = base::ReadFile(recoverySidecarPath(GuardArtifact(op)));
  ASSERT_TRUE(sidecar);
  // The sidecar is compared with the row as read back from the state, so both must hold the same
  // values, creation time included.
  EXPECT_EQ(*sidecar, marshalJSONFile(*row));
}

TEST_F(GuardPromotionTest, AnInterruptedPromotionIsCompletedByARerun) {
  // Each flush in turn fails, ending the promotion where a crash would;
  // the rerun finishes it with one row, one link and one sidecar.
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    // The framework has already called SetUp once before the body. Tearing down first balances
    // that call, and the last SetUp is left for the framework's own TearDown.
    TearDown();
    SetUp();
    syncOp op = Retire();
    int calls = 0;
    base::Result<bool> first;
    {
      base::ScopedOverride fsync(pellmorsync::Fsync, [&](int fd) {
        // Only the k-th flush fails; the others reach the real one. With k = 3 two flushes succeed
        // and the third ends the run. The override ends with its block, so the rerun flushes
        // normally.
        return ++calls == k ? base::Error::New("injected flush failure") : base::Fsync(fd);
      });
      first = promoteRetiredProjectionGuardToRecoveryManaged(base::Background(), root_, *st_, GuardStage(op), false,
                                                             st_->paths, op);
    }
    // Once k is larger than the number of flushes in a promotion, nothing fails and the loop is
    // done.
    if (first) {
      EXPECT_TRUE(*first);
      break;
    }
    int64_t rowsBefore = Rows();
    if (base::Lstat(GuardStage(op))) {
      auto again = promoteRetiredProjectionGuardToRecoveryManaged(base::Background(), root_, *st_, GuardStage(op),
                                                                  false, st_->paths, op);
      ASSERT_TRUE(again) << again.error().Message();
      // The rerun reports a new recovery only if the first run stopped before inserting its row: 0
      // rows before gives true, 1 row gives false.
      EXPECT_EQ(*again, rowsBefore == 0);
    }
    // Past the stage's removal only its flush failed: everything is in
    // place already (the replay settles a guard whose stage is gone).
    EXPECT_EQ(Rows(), 1);
    auto st = base::Lstat(GuardArtifact(op));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->ino, retiredIno_);
    EXPECT_EQ(st->nlink, 1u);
    EXPECT_TRUE(base::Lstat(recoverySidecarPath(GuardArtifact(op))));
    // Bounds the loop, which otherwise ends only when a first run succeeds.
    ASSERT_LT(k, 50) << "the promotion never completed";
  }
}

TEST_F(GuardPromotionTest, ConflictsAreRefusedAndLeaveTheGuardForDisposition) {
  struct Case {
    std::string name;
    std::function<void(const syncOp&)> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"conflicting id",
       [&](const syncOp& op) {
         // The row has the guard's id and artifact path but another visible id, original path and
         // reason, so the identity check refuses it before anything is linked.
         ASSERT_FALSE(st_->insertRecovery(
             base::Background(), recoveryItem{.ID = retiredGuardRecoveryID(op.ID), .VisibleID = "vi_other",
                                              .OriginalPath = "/x", .ArtifactPath = GuardArtifact(op),
                                              .Reason = "local_dirty_before_overwrite", .Status = "pending"}));
       },
       "retired recovery retired-sha256-"},
      {"colliding artifact",
       [&](const syncOp& op) {
         ASSERT_FALSE(base::MkdirAll(recoveryDir(st_->paths), 0700));
         // Creates an empty regular file at the artifact's path. It passes the file type check but
         // is a different inode from the stage.
         auto fd = base::Open(GuardArtifact(op), O_WRONLY | O_CREAT, 0600);
         ASSERT_TRUE(fd);
       },
       "retired recovery artifact collision at "},
      {"non-regular artifact",
       [&](const syncOp& op) { ASSERT_FALSE(base::MkdirAll(GuardArtifact(op), 0700)); },
       "refusing non-regular retired recovery artifact "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    syncOp op = Retire();
    c.arrange(op);
    // The empty visible id selects all guards, here the single one just retired.
    auto count = promoteRetiredProjectionGuardsForVisibleID(base::Background(), *st_, root_, "", false);
    ASSERT_FALSE(count);
    std::string id = retiredGuardRecoveryID(op.ID);
    // The promotion's own error opens the message and the discard hint follows, so the start tells
    // which check refused.
    EXPECT_THAT(count.error().Message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(count.error().Message(),
                HasSubstr("; pending retired descriptor guard remains at recovery id \"" + id +
                          "\" and can be explicitly discarded with pellmor sync recover --discard \"" + id + "\""));
    auto open = listPendingOps(base::Background(), *st_);
    ASSERT_TRUE(open);
    // The operation is still pending after the refusal, and its stored payload now has the flag.
    ASSERT_EQ(open->size(), 1u);
    auto payload = decodeRetiredProjectionGuardPayload((*open)[0].SnapshotID);
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->DispositionRequired);
    EXPECT_TRUE(base::Lstat(GuardStage(op)));  // the stage stays
  }
}

}  // namespace
}  // namespace pellmorsync::detail
