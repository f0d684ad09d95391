/*
 * Runs a table of name pairs through EqualFoldASCII in both argument orders, so a comparison that
 * favours one side fails too.
 */
#include "internal/base/equal_fold.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EqualFoldASCIITest, OnlyASCIILettersFold) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  // The last pair states its lengths: a string_view made from the bare literal would end at the
  // embedded NUL and compare one letter.
  const Case cases[] = {
      {"Staging", "staging", true},
      {"PRODUCTION", "production", true},
      {"ag_Team-1", "AG_team-1", true},
      {"", "", true},
      {"staging", "stagin", false},
      {"staging", "staging ", false},
      {"", "a", false},
      {"[", "{", false},        // '[' + 32 is '{': only letters fold
      {"\xC3\x80", "\xC3\xA0", false},  // À and à: not ASCII
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace base
