/*
 * Checks the lexical path functions against tables of inputs and expected results, without
 * touching the file system. Each table is walked by a loop that prints the input when a row fails,
 * so a new case usually needs just a new row. The rows concentrate on the edges: empty strings,
 * the root, trailing and doubled slashes, and ".." that has nothing left to remove.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace base::filepath {
namespace {

// One row for the functions that map a single path to a single string; Split and Rel use row types
// of their own.
struct Pair {
  std::string in;
  std::string want;
};

TEST(FilepathTest, Clean) {
  const Pair cases[] = {
      {"abc", "abc"}, {"abc/def", "abc/def"}, {"a/b/c", "a/b/c"}, {".", "."}, {"..", ".."},
      {"../..", "../.."}, {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"}, {"", "."},
      {"abc/", "abc"}, {"abc/def/", "abc/def"}, {"a/b/c/", "a/b/c"}, {"./", "."}, {"../", ".."},
      {"../../", "../.."}, {"/abc/", "/abc"}, {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"},
      {"///abc", "/abc"}, {"//abc//", "/abc"}, {"abc//", "abc"}, {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"}, {"abc/.", "abc"}, {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"}, {"abc/def/..", "abc"}, {"abc/def/../..", "."},
      {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"/../abc", "/abc"}, {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
      {"..a/.b./c..", "..a/.b./c.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Cleaning a clean path must change nothing. This also runs the expected values through the
    // early return for paths that are already clean.
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

TEST(FilepathTest, JoinSplitDirBaseExt) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "", "c"), "a/c");
  // Joining only empty parts gives an empty string and not ".", unlike Clean.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  // ".." removes an element that came from an earlier part, since the parts are joined first and
  // cleaned afterwards.
  EXPECT_EQ(Join("/home/u", "../x", "y/"), "/home/x/y");
  // A std::string and a literal can be mixed in one call, as every part is turned into a
  // string_view.
  std::string s = "s";
  EXPECT_EQ(Join(s, "t"), "s/t");

  // The two halves put together always give the input back, because the slash stays with the
  // folder and nothing is cleaned.
  const std::pair<std::string, std::pair<std::string, std::string>> splits[] = {
      {"a/b", {"a/", "b"}}, {"a/b/", {"a/b/", ""}}, {"a/", {"a/", ""}}, {"a", {"", "a"}}, {"/", {"/", ""}},
  };
  for (const auto& [in, want] : splits) EXPECT_EQ(Split(in), want) << in;

  // Dir removes only what follows the last slash, so "x/" gives "x", while Base below drops the
  // trailing slash first and gives "x" as well.
  const Pair dirs[] = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"}, {"x/", "x"},
      {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"}, {"a/b/c.x", "a/b"},
  };
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;

  const Pair bases[] = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"}, {"abc", "abc"},
      {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;

  // The search for a dot stops at the last slash, so the dot in "a.dir/b" does not count. A name
  // that starts with its only dot is all extension.
  const Pair exts[] = {
      {"path.md", ".md"}, {"path.tar.gz", ".gz"}, {"a.dir/b", ""}, {"a.dir/b.md", ".md"}, {"a.dir/", ""},
      {".profile", ".profile"}, {"noext", ""},
  };
  for (const auto& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;

  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(FilepathTest, Rel) {
  struct Case {
    std::string base, target, want;  // want "err" for an error
  };
  // Each group of rows comes in a relative and a rooted form. The pair "ab/cd" and "ab/cde" guards
  // against comparing by characters, where "cd" would pass as a common prefix. The last rows are
  // the failures: climbing out of "..", and one rooted path with one relative.
  const Case cases[] = {
      {"a/b", "a/b", "."}, {"a/b/.", "a/b", "."}, {"a/b", "a/b/.", "."}, {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."}, {"ab/cd", "ab/cde", "../cde"}, {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"}, {"a/b", "a/b/../c", "../c"}, {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"}, {"a/b", "c/d", "../../c/d"}, {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."}, {"a/b/c/d/", "a/b", "../.."}, {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."}, {"/a/b/.", "/a/b", "."},
      {"/a/b", "/a/b/.", "."}, {"/ab/cd", "/ab/cde", "../cde"}, {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/b/../c", "../c"}, {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"}, {"/a/b", "/c/d", "../../c/d"}, {"/a/b/c/d", "/a/b", "../.."},
      {"/a/b/c/d", "/a/b/", "../.."}, {"/a/b/c/d/", "/a/b", "../.."}, {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"}, {".", "a/b", "a/b"}, {".", "..", ".."},
      {"..", ".", "err"}, {"..", "a", "err"}, {"../..", "..", "err"}, {"a", "/a", "err"}, {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == "err") {
      ASSERT_FALSE(r) << c.base << " " << c.target;
      // The message quotes both arguments as they were passed in, before cleaning.
      EXPECT_EQ(r.error().Message(), "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(FilepathTest, Within) {
  EXPECT_TRUE(Within("/home/u", "/home/u"));
  EXPECT_TRUE(Within("/home/u", "/home/u/x/y"));
  EXPECT_TRUE(Within("/home/u/", "/home/u/./x"));
  // The child's name only begins with two dots; it is not a step up.
  EXPECT_TRUE(Within("/home/u", "/home/u/..x"));
  EXPECT_TRUE(Within("/", "/anything"));
  // A sibling whose name starts with the root's name lies outside, which a plain prefix test would
  // get wrong.
  EXPECT_FALSE(Within("/home/u", "/home/u2"));
  EXPECT_FALSE(Within("/home/u", "/home"));
  // Written below the root, but it cleans to "/home/v".
  EXPECT_FALSE(Within("/home/u", "/home/u/../v"));
  // Rel fails for a rooted path with a relative one, and Within answers false for that.
  EXPECT_FALSE(Within("/home/u", "home/u/x"));
  EXPECT_TRUE(Within("a", "a/b"));
  EXPECT_FALSE(Within("a", "../a/b"));
}

}  // namespace
}  // namespace base::filepath
