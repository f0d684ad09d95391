// The sanitiser of collaborator text that receipt returns: escapes,
// invalid UTF-8 and the byte limit, and the visible refs.
#include "internal/pellmorbus/codex/visible_text.h"

#include <gtest/gtest.h>

namespace pellmorbus {
namespace {

// Each row is one input, limit and exact output, so both the escape spelling and the cut position
// are pinned.
TEST(CodexVisibleText, EscapesInvalidBytesAndCutsAtPieceBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  };
  // Some literals are split in two because a hex escape in C++ takes every hex digit that follows:
  // without the split, the "b" after \x8b would be read as part of the number. In the row with
  // limit 7, "ab" plus the six-byte escape would need 8, so only "ab" remains.
  const Case cases[] = {
      {"plain text stays", "Hello, wörld", 100, "Hello, wörld"},
      {"escape character", "a\x1b[31mb", 100, "a\\u001B[31mb"},
      {"zero-width space", "a\xe2\x80\x8b" "b", 100, "a\\u200Bb"},
      {"tag character, five digits", "\xf3\xa0\x80\x81", 100, "\\uE0001"},
      {"newline, tab, DEL and C1", "a\n\t\x7f\xc2\x85", 100, "a\\u000A\\u0009\\u007F\\u0085"},
      {"soft hyphen and BOM", "\xc2\xad\xef\xbb\xbf", 100, "\\u00AD\\uFEFF"},
      {"a run of invalid bytes is one escape", "a\xff\xfe\xc3z", 100, "a\\uFFFDz"},
      {"a truncated sequence at the end", "a\xe2\x82", 100, "a\\uFFFD"},
      {"limit inside a multi-byte character", "ab\xe6\x97\xa5", 4, "ab"},
      {"limit inside an escape", "ab\x1b", 7, "ab"},
      {"exactly the limit", "abcdef", 3, "abc"},
      {"an escape that fits exactly", "ab\x1b" "c", 8, "ab\\u001B"},
      {"zero limit", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    // The row's name is printed on failure, and the loop goes on to the remaining rows.
    EXPECT_EQ(sanitizeCodexVisibleText(c.text, c.limit), c.want) << c.name;
  }
}

TEST(CodexVisibleText, ALongBodyIsCutAtACharacterBoundaryWithinTheLimit) {
  std::string body(kCodexVisibleBodyMaxBytes - 1, 'x');
  // The body has 65535 bytes before a three-byte character, which would end at 65538, past the
  // limit of 65536. The output stays one byte short, and the single-byte text after it is not used
  // to fill the gap.
  body += "\xe6\x97\xa5 and more";
  const std::string out = sanitizeCodexVisibleText(body, kCodexVisibleBodyMaxBytes);
  EXPECT_EQ(out, std::string(kCodexVisibleBodyMaxBytes - 1, 'x'));
}

TEST(CodexVisibleText, OnlyTheVisibleRefsThatAreNonEmptyStrings) {
  // Left out are an empty string, a number, and two keys that are not on the visible list; the
  // title also shows that values are escaped.
  Refs refs{{"doc_slug", std::string("")},
            {"doc_title", std::string("Plan\x1b")},
            {"comment_id", 42.0},
            {"suggestion_id", std::string("sug_1")},
            {"notification_type", std::string("mention")},
            {"access_token", std::string("secret")},
            {"notification_id", std::string("ntf_1")}};
  const std::map<std::string, std::string> want{
      {"doc_title", "Plan\\u001B"}, {"suggestion_id", "sug_1"}, {"notification_type", "mention"}};
  EXPECT_EQ(sanitizeCodexVisibleRefs(refs), want);
  EXPECT_TRUE(sanitizeCodexVisibleRefs({}).empty());
  // 2000 single-byte characters are cut to exactly 1024, as each piece is one byte.
  const std::string long_title(2000, 't');
  EXPECT_EQ(sanitizeCodexVisibleRefs({{"doc_title", long_title}}).at("doc_title").size(), kCodexVisibleRefMaxBytes);
}

}  // namespace
}  // namespace pellmorbus
