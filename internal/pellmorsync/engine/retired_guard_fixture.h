// Retired projection guards for the engine's tests: a file of the sync root
// retired as a move retires it, and the places its guard keeps the bytes.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/journal.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/pellmorsync/files/managed_dir.h"

namespace pellmorsync::testing {

class RetiredGuardTest : public SyncStateTest {
 protected:
  // Writes body (0644) to rel under the sync root root_ and retires it as
  // a move does (document vi_1, slug "plan", operation opID), leaving an
  // open guard; retiredIno_ is the inode the file had.
  detail::syncOp RetireAsMove(const std::string& rel, const std::string& body, const std::string& opID) {
    Put(rel, body, 0644);
    std::string path = P(rel);
    auto dir = detail::openManagedMutationDir(root_, path, false);
    EXPECT_TRUE(dir) << dir.error().Message();
    auto read = dir->read(path);
    EXPECT_TRUE(read);
    retiredIno_ = read->info.stat.ino;
    auto guard = detail::retireManagedFile(base::Background(), *st_, *dir, path, *read, opID, "vi_1", "plan",
                                           detail::moveRetirement());
    (void)dir->Close();
    EXPECT_TRUE(guard && *guard) << (guard ? "no stage" : guard.error().Message());
    return guard && *guard ? **guard : detail::syncOp{};
  }
  // Where the guard keeps the retired file.
  std::string GuardStage(const detail::syncOp& guard) {
    return detail::decodeRetiredProjectionGuardPayload(guard.SnapshotID)->StagePath;
  }
  // The recovery artifact a promotion of the guard makes.
  std::string GuardArtifact(const detail::syncOp& guard) {
    return detail::recoveryDir(st_->paths) + "/" + detail::retiredGuardRecoveryID(guard.ID) + ".retired-guard";
  }

  std::string root_;
  uint64_t retiredIno_ = 0;
};

}  // namespace pellmorsync::testing
