/*
 * Checks LstatIfPresent against a real temporary directory for its three outcomes: no entry, an
 * entry, and an error that is not absence.
 */
#include "internal/base/lstat_if_present.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test_fixture.h"

namespace base {
namespace {

class LstatIfPresentTest : public base::testing::TempDirTest {
 protected:
  LstatIfPresentTest() : TempDirTest("lstat_if_present_test_") {}
};

TEST_F(LstatIfPresentTest, MissingIsNothingAndALinkIsNotFollowed) {
  const std::string file = dir_ + "/f", link = dir_ + "/l";
  std::ofstream(file) << "x";
  // The target f exists, so a call that followed the link would report a regular file.
  ASSERT_EQ(::symlink("f", link.c_str()), 0);

  // The second path lacks its parent too, which lstat(2) also reports as ENOENT.
  for (const std::string& missing : {dir_ + "/none", dir_ + "/none/deeper"}) {
    auto st = LstatIfPresent(missing);
    ASSERT_TRUE(st) << missing << ": " << st.error().Message();
    EXPECT_FALSE(st->has_value()) << missing;
  }
  auto regular = LstatIfPresent(file);
  ASSERT_TRUE(regular && regular->has_value());
  EXPECT_TRUE((*regular)->IsRegular());
  auto linked = LstatIfPresent(link);
  ASSERT_TRUE(linked && linked->has_value());
  EXPECT_TRUE((*linked)->IsSymlink());

  // A failure other than absence stays an error.
  auto tooLong = LstatIfPresent(dir_ + "/" + std::string(300, 'n'));
  // Common Linux file systems limit a name to 255 bytes, so 300 gives ENAMETOOLONG.
  ASSERT_FALSE(tooLong);
  EXPECT_FALSE(Is(tooLong.error(), ErrNotExist)) << tooLong.error().Message();
}

}  // namespace
}  // namespace base
