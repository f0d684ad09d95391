/*
 * Checks the lifetime of a scoped temporary folder on the real file system, and the choice of the
 * temporary root through a replaced environment lookup.
 */
#include "internal/base/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/base/base_seams.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir_test_fixture.h"
#include "internal/testing/result.h"

namespace base {
namespace {

class ScopedTempDirectoryTest : public testing::TempDirTest {
 protected:
  ScopedTempDirectoryTest() : TempDirTest("pellmor-scoped-temp-") {}
};

// The folder is made from the pattern, goes away with what it holds once
// its last owner does (a moved-from value removes nothing), and a failed
// creation names the folder.
TEST_F(ScopedTempDirectoryTest, LivesAsLongAsItsOwner) {
  std::string made;
  {
    std::optional<ScopedTempDirectory> first;
    {
      auto dir = ScopedTempDirectory::Make(dir_ + "/work-XXXXXX", "work folder");
      ASSERT_TRUE(dir) << dir.error().Message();
      made = dir->path();
      EXPECT_EQ(made.rfind(dir_ + "/work-", 0), 0u);
      // mkdtemp swaps the six X's one for one, so the length stays the same.
      EXPECT_EQ(made.size(), (dir_ + "/work-XXXXXX").size());
      ASSERT_FALSE(MkdirAll(made + "/inner", 0700));
      // The move empties the path in dir, so the end of this block must leave the folder to first.
      first.emplace(std::move(*dir));
    }
    EXPECT_TRUE(Lstat(made + "/inner")) << "a moved-from value removed the folder";
    EXPECT_EQ(first->path(), made);
  }
  EXPECT_FAILS_AS(Lstat(made), ErrNotExist);

  // mkdtemp makes no parent folders, so the absent "none" gives ENOENT.
  auto missing = ScopedTempDirectory::Make(dir_ + "/none/work-XXXXXX", "work folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message().rfind("create work folder", 0), 0u) << missing.error().Message();
}

TEST(TempRootTest, TMPDIRWhenSetElseTmp) {
  const struct {
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {{std::nullopt, "/tmp"}, {"", "/tmp"}, {"/var/scratch", "/var/scratch"}, {"rel/", "rel/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    // The lookup answers from the case alone, so the real TMPDIR has no say. An unset variable and
    // an empty one are separate cases with the same outcome.
    ScopedOverride env(LookupEnv, [&](std::string_view name) -> std::optional<std::string> {
      if (name == "TMPDIR") return c.tmpdir;
      return std::nullopt;
    });
    EXPECT_EQ(TempRoot(), c.want);
  }
}

}  // namespace
}  // namespace base
