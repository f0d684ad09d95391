/*
 * Checks the text helpers against tables of input and expected output: quoting, rune classes,
 * UTF-8 checks, trimming, splitting and shell quoting. The table loops stream the input, so a
 * failure names its row. Many inputs are spelled as hex escapes, which keeps invalid UTF-8 and
 * invisible characters readable in the source. Quote and Unquote also run against each other, so a
 * change to the escape forms has to be made on both sides.
 */
#include "internal/base/text.h"
#include "internal/base/visible_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, QuotingForms) {
  struct Case {
    std::string in;
    std::string quote;
    std::string ascii;
  };
  // The row with a NUL passes its length, since building a string from the plain literal would
  // stop at the first zero byte.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"abc", R"("abc")", R"("abc")"},
      {"a\"b\\c'", R"("a\"b\\c'")", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},
      {"\xff", R"("\xff")", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")", R"("a\xe2\x82")"},
      {"\xc2\xa0", R"("\u00a0")", R"("\u00a0")"},        // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")", R"("\u00ad")"},        // soft hyphen (Cf)
      {"\xe2\x80\x8b", R"("\u200b")", R"("\u200b")"},    // zero-width space (Cf)
      {"\xe2\x80\xa8", R"("\u2028")", R"("\u2028")"},    // line separator
      {"\xee\x80\x80", R"("\ue000")", R"("\ue000")"},    // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", R"("\ufffd")"},  // a real U+FFFD is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quote) << c.in;
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.in;
  }
  EXPECT_EQ(QuoteRune(U'a'), "'a'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  // A surrogate has no UTF-8 encoding, so U+FFFD stands in for it.
  EXPECT_EQ(QuoteRune(static_cast<char32_t>(0xD800)), "'\xef\xbf\xbd'");
  // The string_view overload quotes the first rune and drops the rest, here the exclamation mark.
  EXPECT_EQ(QuoteRune(std::string_view("\xe2\x98\xba!")), "'\xe2\x98\xba'");
}

// Outside text keeps its lines and visible runes; what would act on a
// terminal (escape and OSC sequences, BEL, a carriage return that rewrites
// the line, a C1 CSI, direction overrides, broken UTF-8) is shown escaped.
TEST(QuoteTest, VisibleLinesEscapesWhatWouldActOnATerminal) {
  // Quotes and backslashes pass unchanged, so unlike Quote this form cannot be reversed: a
  // backslash typed in the text looks like one added by escaping. The literal before 31m is split
  // because a hex escape takes in all the hex digits that follow it.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \"text\" a\\b caf\xc3\xa9\n\tnext line", "plain \"text\" a\\b caf\xc3\xa9\n\tnext line"},
      {"red \x1b[31mX\x1b[0m", R"(red \x1b[31mX\x1b[0m)"},
      {"\x1b]8;;https://x.example/\x07link\x1b]8;;\x1b\\", R"(\x1b]8;;https://x.example/\alink\x1b]8;;\x1b\)"},
      {"\x1b]52;c;aGk=\x07", R"(\x1b]52;c;aGk=\a)"},
      {"ok\rFAKE", R"(ok\rFAKE)"},
      {"\xc2\x9b" "31m", R"(\u009b31m)"},
      {"evil\xe2\x80\xae" "txt.exe", R"(evil\u202etxt.exe)"},
      {"\xff\x9b", R"(\xff\x9b)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(VisibleLines(in), want) << Quote(in);
}

TEST(QuoteTest, UnquoteRoundTripsAndRefusesBadSyntax) {
  const std::string samples[] = {
      "", "plain", "tab\there", "quote\"s", "back\\slash", std::string("nul\x00", 4), "caf\xc3\xa9",
      "\xf0\x9f\x98\x80", "\x7f\x01", "\xe2\x80\xa8", "\xc2\xa0",
  };
  for (const auto& s : samples) {
    auto u = Unquote(Quote(s));
    ASSERT_TRUE(u) << Quote(s);
    EXPECT_EQ(*u, s);
    auto a = Unquote(QuoteToASCII(s));
    ASSERT_TRUE(a) << QuoteToASCII(s);
    EXPECT_EQ(*a, s);
  }
  // Bytes that are not UTF-8 survive a round trip through \x escapes.
  EXPECT_EQ(*Unquote(Quote("\xff\xfe")), "\xff\xfe");

  struct Good {
    std::string in;
    std::string want;
  };
  // Hex \x41 and octal \101 are both 65, the letter A. Backquoted text keeps its backslashes and
  // loses carriage returns. An escape such as \x80 yields that single byte, whereas a raw invalid
  // byte between the quotes is replaced.
  const Good good[] = {
      {R"("\x41\101\u00e9\U0001F600")", "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("it's")", "it's"},
      {"`raw \\n \"x\"`", R"(raw \n "x")"},
      {"`a\r\nb`", "a\nb"},
      {"'a'", "a"},
      {R"('\'')", "'"},
      {"'\xe2\x98\xba'", "\xe2\x98\xba"},
      {R"('\x80')", "\x80"},
      {"\"\xff\"", "\xef\xbf\xbd"},  // invalid UTF-8 inside becomes U+FFFD
      {"''", ""},
  };
  for (const auto& g : good) {
    auto r = Unquote(g.in);
    ASSERT_TRUE(r) << g.in;
    EXPECT_EQ(*r, g.want) << g.in;
  }

  // Refusals cover missing or mismatched delimiters, bare newlines, the wrong quote escaped, and
  // numbers out of range: \400 is 256 and does not fit a byte, \U12345678 is past U+10FFFF.
  // Surrogate escapes fail even as a pair.
  const std::string bad[] = {
      "", "\"", "\"a", "\"'", "b\"", R"("\")", R"("\9")", R"("\19")", R"("\129")", R"('\')", R"('\9')",
      R"('ab')", R"("\x1!")", R"("\U12345678")", R"("\z")", "`", "`xxx", "``x\r", "`\"", R"("\'")",
      R"('\"')", "\"\n\"", "\"\\n\n\"", "'\n'", R"("\udead")", R"("\ud83d\ude4f")", R"("a"b)", "abc",
      R"("\400")",
  };
  for (const auto& b : bad) {
    auto r = Unquote(b);
    EXPECT_FALSE(r) << b;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrSyntax)) << b;
    }
  }
}

// No row is both printable and a format character, but several are neither, such as U+00A0 and the
// unassigned U+0378. The last row is one past the highest code point and must give false for both.
TEST(UnicodeTest, PrintableAndFormatCharacters) {
  struct Case {
    char32_t r;
    bool print;
    bool format;
  };
  const Case cases[] = {
      {U' ', true, false},       {U'~', true, false},      {0x7F, false, false},    {0x9F, false, false},
      {0xA0, false, false},      {0xA1, true, false},      {0xAD, false, true},     {0x300, true, false},
      {0x378, false, false},     {0x600, false, true},     {0x1680, false, false},  {0x2000, false, false},
      {0x200B, false, true},     {0x200D, false, true},    {0x2028, false, false},  {0x202E, false, true},
      {0x2060, false, true},     {0x3000, false, false},   {0x4E2D, true, false},   {0xD800, false, false},
      {0xE000, false, false},    {0xFEFF, false, true},    {0xFFFD, true, false},   {0xFFFE, false, false},
      {0x1F600, true, false},    {0xE0001, false, true},   {0xE007F, false, true},  {0x10FFFF, false, false},
      {0x110000, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsFormatChar(c.r), c.format) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(TextTest, TrimSpaceAndLengths) {
  EXPECT_EQ(TrimSpace("  \t\n a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\x85"), "x");  // ideographic space, NEL
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is no space
  // Stray bytes are not white space, even continuation bytes such as 0x80, so trimming stops at
  // them.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \x80\x80"), "\x80\x80");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");

  EXPECT_EQ(RuneCount("caf\xc3\xa9"), 4u);
  // Each invalid byte counts as one rune.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  // One unit for the letter and two for the surrogate pair of U+1F600.
  EXPECT_EQ(UTF16Length("a\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(UTF16Length("\xe2\x82"), 2u);
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));        // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
}

// Long texts: a bad or multi-byte sequence anywhere in or after runs of
// ASCII, at every offset around the eight-byte steps.
TEST(TextTest, ValidUTF8FindsABadByteAtAnyOffset) {
  // Offsets 0 to 24 put the sequence at each position within an eight-byte step at least three
  // times. The tail has 3 to 7 letters (offset 4 gives 7, offset 5 gives 3), so the distance to
  // the end varies as well.
  for (size_t at = 0; at <= 24; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a'), after(at % 5 + 3, 'z');
    EXPECT_TRUE(ValidUTF8(before + after));
    EXPECT_TRUE(ValidUTF8(before + "\xc3\xa9" + after));
    EXPECT_TRUE(ValidUTF8(before + "\xf0\x9f\x98\x80" + after));
    EXPECT_FALSE(ValidUTF8(before + "\xff" + after));
    EXPECT_FALSE(ValidUTF8(before + "\xc3" + after));       // cut short by ASCII
    EXPECT_FALSE(ValidUTF8(before + "\xed\xa0\x80" + after));  // surrogate
    EXPECT_FALSE(ValidUTF8(before + after + "\xe2\x82"));     // cut short by the end
  }
}

TEST(TextTest, FieldsFuncSplitsOnTheCallersWhiteSpace) {
  auto ascii = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; };
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(FieldsFunc("  a\tbb \n c  ", ascii), (Fields{"a", "bb", "c"}));
  EXPECT_EQ(FieldsFunc("one", ascii), (Fields{"one"}));
  EXPECT_EQ(FieldsFunc(" \t\n", ascii), Fields{});
  EXPECT_EQ(FieldsFunc("", ascii), Fields{});
  // Byte by byte: a caller that counts 0xA0 as space splits inside U+00E0.
  EXPECT_EQ(FieldsFunc("\xc3\xa0", ascii), (Fields{"\xc3\xa0"}));
  EXPECT_EQ(FieldsFunc("\xc3\xa0", [](unsigned char c) { return IsSpace(c); }), (Fields{"\xc3"}));
}

TEST(TextTest, FieldsSplitOnUnicodeWhiteSpaceRuneByRune) {
  using Fields = std::vector<std::string_view>;
  const struct {
    std::string_view in;
    Fields want;
  } cases[] = {
      {"  a\tbb \n c  ", {"a", "bb", "c"}},
      {"", {}},
      {" \t\u00a0\u3000", {}},
      {"voil\u00e0 x", {"voil\u00e0", "x"}},          // 0xA0 inside U+00E0 is not a space
      {"a\u00a0b\u2003c", {"a", "b", "c"}},            // no-break and em spaces are
      {"a\xa0" "b \xc3", {"a\xa0" "b", "\xc3"}},      // invalid bytes are not
      {"/usr/bin/node\u0085--x", {"/usr/bin/node", "--x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Fields(c.in), c.want) << c.in;
    // FirstFieldLength gets trimmed input and must agree in bytes with the first field: 6 for the
    // word whose last letter is U+00E0, which takes two bytes, and 0 when there is no field.
    EXPECT_EQ(base::FirstFieldLength(base::TrimSpace(c.in)), c.want.empty() ? 0 : c.want[0].size()) << c.in;
  }
}

// ShellQuote wraps everything, while ShellQuoteWord leaves plain words bare. Empty input becomes
// '' in all three forms, so the argument is not lost. A single quote cannot be escaped inside
// single quotes: the string is closed, the quote added as \' or within double quotes, and the
// string reopened.
TEST(TextTest, ShellQuoting) {
  struct Case {
    std::string_view in, quoted, word, doubleQuoting;
  } cases[] = {
      {"/usr/local/bin/node", "'/usr/local/bin/node'", "/usr/local/bin/node", "'/usr/local/bin/node'"},
      {"me@host.agent-x:1_2", "'me@host.agent-x:1_2'", "me@host.agent-x:1_2", "'me@host.agent-x:1_2'"},
      {"", "''", "''", "''"},
      {"a b", "'a b'", "'a b'", "'a b'"},
      {"caf\u00e9", "'caf\u00e9'", "'caf\u00e9'", "'caf\u00e9'"},
      {"it's", "'it'\\''s'", "'it'\\''s'", "'it'\"'\"'s'"},
      {"$HOME`x`", "'$HOME`x`'", "'$HOME`x`'", "'$HOME`x`'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellQuote(c.in), c.quoted) << c.in;
    EXPECT_EQ(ShellQuoteWord(c.in), c.word) << c.in;
    EXPECT_EQ(ShellQuoteDoubleQuoting(c.in), c.doubleQuoting) << c.in;
  }
}

// With n separators there are n + 1 parts, empty ones included: the four slashes in /a//b/ give
// five parts, and empty input gives one empty part.
TEST(TextTest, SplitStringKeepsEveryPart) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitString("1.2.3", '.'), (V{"1", "2", "3"}));
  EXPECT_EQ(SplitString("", '.'), (V{""}));
  EXPECT_EQ(SplitString(".", '.'), (V{"", ""}));
  EXPECT_EQ(SplitString("/a//b/", '/'), (V{"", "a", "", "b", ""}));
  EXPECT_EQ(SplitString("abc", ':'), (V{"abc"}));
}

}  // namespace
}  // namespace base
