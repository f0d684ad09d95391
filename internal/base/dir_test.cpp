/*
 * Lists a real temporary directory holding a folder, a file and two links, then checks the errors
 * for a missing path and for a file that is no directory.
 */
#include "internal/base/dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/sys.h"

namespace base {
namespace {

TEST(ReadDir, ListsEntriesSortedWithTheirOwnTypes) {
  char tmpl[] = "/tmp/pellmor-dir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_FALSE(Mkdir(dir + "/b", 0700));
  auto fd = Open(dir + "/a.json", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  ASSERT_FALSE(Symlink("b", dir + "/c"));
  // This link dangles, so a lookup that followed it would fail. Its upper-case name shows the byte
  // order: "B" (0x42) sorts before "a.json" (0x61).
  ASSERT_FALSE(Symlink("missing", dir + "/B"));

  auto entries = ReadDir(dir);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "B");
  EXPECT_TRUE((*entries)[0].IsSymlink());
  EXPECT_EQ((*entries)[1].name, "a.json");
  EXPECT_TRUE((*entries)[1].IsRegular());
  EXPECT_EQ((*entries)[2].name, "b");
  EXPECT_TRUE((*entries)[2].IsDir());
  EXPECT_EQ((*entries)[3].name, "c");
  EXPECT_TRUE((*entries)[3].IsSymlink());

  auto missing = ReadDir(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto file = ReadDir(dir + "/a.json");
  ASSERT_FALSE(file);
  // O_DIRECTORY makes the open fail with ENOTDIR, which ErrNotExist does not match.
  EXPECT_FALSE(Is(file.error(), ErrNotExist));
  (void)RemoveAll(dir);
}

}  // namespace
}  // namespace base
