/*
 * Checks SyncDirectory against a real temporary directory, a missing name and a plain file; an
 * Error tests true on failure.
 */
#include "internal/base/sync_directory.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test_fixture.h"

namespace base {
namespace {

class SyncDirectoryTest : public base::testing::TempDirTest {
 protected:
  SyncDirectoryTest() : TempDirTest("sync_directory_test_") {}
};

TEST_F(SyncDirectoryTest, OnlyAnExistingDirectorySyncs) {
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_FALSE(SyncDirectory(dir_));

  Error missing = SyncDirectory(dir_ + "/none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(Is(missing, ErrNotExist)) << missing.Message();
  // The file exists, so O_DIRECTORY makes the open fail for a reason other than absence.
  Error file = SyncDirectory(dir_ + "/file");
  ASSERT_TRUE(file);
  EXPECT_FALSE(Is(file, ErrNotExist)) << file.Message();
}

}  // namespace
}  // namespace base
