/*
 * Checks matching, submatches, the three ways of replacing, invalid UTF-8 and use from several
 * threads, by comparing results with literal expected values. Patterns come from MustCompile,
 * which would end the whole test run on a bad expression, so the two deliberately bad ones go
 * through Compile or a death test. One namespace-scope constant is shared between the first test
 * and the threaded one; the other patterns are local to their tests.
 */
#include "internal/base/patterns.h"

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

const Pattern kMessageID = MustCompile("^msg_[A-Za-z0-9_-]{20,64}$");

TEST(PatternTest, MatchesAndCompileErrors) {
  // Twenty characters after the prefix is the shortest accepted tail; the next line is one short
  // of it.
  EXPECT_TRUE(kMessageID.FullMatch("msg_" + std::string(20, 'a')));
  EXPECT_FALSE(kMessageID.FullMatch("msg_" + std::string(19, 'a')));
  EXPECT_FALSE(kMessageID.FullMatch("msg_" + std::string(20, 'a') + "\n"));  // $ is end of text only

  auto unanchored = MustCompile("[a-z]+[0-9]");
  EXPECT_TRUE(unanchored.PartialMatch("--ab1--"));
  EXPECT_FALSE(unanchored.FullMatch("--ab1--"));
  EXPECT_TRUE(unanchored.FullMatch("ab1"));

  auto ci = MustCompile("(?i)(^|_)(token|secret)(_|$)");
  EXPECT_TRUE(ci.PartialMatch("my_TOKEN_id"));
  // After "token" comes "s", which is neither "_" nor the end of the text.
  EXPECT_FALSE(ci.PartialMatch("tokens"));

  auto bad = Pattern::Compile("a(b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("error parsing regexp: ")) << bad.error().Message();
  EXPECT_EQ(unanchored.String(), "[a-z]+[0-9]");
  // Named and unnamed groups both count; the whole match, element 0, does not.
  EXPECT_EQ(MustCompile("(a)(?P<n>b)").NumGroups(), 2);
}

TEST(PatternDeathTest, MustCompileStopsTheProgram) {
  // Runs in a child process, since the call ends the process it runs in.
  EXPECT_EXIT(MustCompile("a(b"), ::testing::ExitedWithCode(2), "regexp: Compile\\(\"a\\(b\"\\): error parsing regexp");
}

TEST(PatternTest, FindSubmatch) {
  auto p = MustCompile(R"(^rollout-.+-([0-9a-f]{8})\.jsonl$)");
  auto m = p.FindSubmatch("rollout-2024-01-deadbeef.jsonl");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"rollout-2024-01-deadbeef.jsonl", "deadbeef"}));
  EXPECT_FALSE(p.FindSubmatch("rollout-x.json"));

  auto opt = MustCompile("(a)|(b)");
  // The group that took no part still fills its place, so "b" stays at index 2.
  EXPECT_EQ(*opt.FindSubmatch("xb"), (std::vector<std::string>{"b", "", "b"}));
}

TEST(PatternTest, ReplaceAllForms) {
  struct Case {
    std::string pattern, repl, in, want;
  };
  // An empty match directly after a non-empty one is not replaced: in "abcbcdcdedef", "abcbc"
  // becomes one x and d follows at once, while the empty match before the first e gives an x.
  // "$1x" names a group "1x", which does not exist, so it yields nothing; "${1}" ends the name
  // explicitly.
  const Case cases[] = {
      {"", "", "", ""},
      {"", "x", "", "x"},
      {"", "x", "abc", "xaxbxcx"},
      {"b", "x", "abc", "axc"},
      {"y", "x", "abc", "abc"},
      {"[a-c]*", "x", "\xe6\x97\xa5", "x\xe6\x97\xa5x"},
      {"[^\xe6\x97\xa5]", "x", "abc\xe6\x97\xa5" "def", "xxx\xe6\x97\xa5xxx"},
      {"^[a-c]*", "x", "abcdabc", "xdabc"},
      {"[a-c]*$", "x", "abcdabc", "abcdx"},
      {"^[a-c]*$", "x", "abcdabc", "abcdabc"},
      {"^[a-c]+", "x", "dabce", "dabce"},
      {"[a-c]+$", "x", "", ""},
      {"x", "xXx", "xxxXxxx", "xXxxXxxXxXxXxxXxxXx"},
      {"[a-c]*", "x", "def", "xdxexfx"},
      {"[a-c]*", "x", "abcbcdcdedef", "xdxdxexdxexfx"},
      {"a+", "($0)", "banana", "b(a)n(a)n(a)"},
      {"a+", "(${0})$0", "banana", "b(a)an(a)an(a)a"},
      {"hello, (.+)", "goodbye, ${1}", "hello, world", "goodbye, world"},
      {"hello, (.+)", "goodbye, $1x", "hello, world", "goodbye, "},
      {"hello, (.+)", "<$0><$1><$2><$3>", "hello, world", "<hello, world><world><><>"},
      {"hello, (?P<noun>.+)", "goodbye, $noun!", "hello, world", "goodbye, world!"},
      {"a+", "${oops", "aaa", "${oops"},
      {"a+", "$$", "aaa", "$"},
      {"a+", "$", "aaa", "$"},
      {"(x)?", "$1", "123", "123"},
      {"(a)(b){0}(c)", ".$1|$3.", "xacxacx", "x.a|c.x.a|c.x"},
      {"[^a-zA-Z0-9]+", "-", "https://Example.com--acct_1", "https-Example-com-acct-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustCompile(c.pattern).ReplaceAll(c.in, c.repl), c.want) << c.pattern << " / " << c.repl;
  }
  EXPECT_EQ(MustCompile("a+").ReplaceAllLiteral("banana", "$0"), "b$0n$0n$0");
  // The function sees each match's groups with the original bytes.
  EXPECT_EQ(MustCompile("(a)(x)?").ReplaceAllFunc("ba\xff" "ax", [](const std::vector<std::string>& g) {
    return "[" + g[1] + "|" + g[2] + "]";
  }), "b[a|]\xff[a|x]");
}

TEST(PatternTest, InvalidUTF8CountsAsReplacementCharacter) {
  // A bad byte is a non-alphanumeric character.
  auto boundary = MustCompile("(^|[^A-Za-z0-9])tok_[a-z]+");
  EXPECT_TRUE(boundary.PartialMatch("\xfftok_abc"));
  EXPECT_FALSE(boundary.PartialMatch("xtok_abc"));
  EXPECT_TRUE(MustCompile("^.$").FullMatch("\xff"));
  EXPECT_TRUE(MustCompile("^\\x{FFFD}$").FullMatch("\xfe"));

  // Replacement keeps the original bytes outside the matches.
  auto sep = MustCompile("[^a-z]+");
  // Both bad bytes fall into one run of the "+", so they give a single dash.
  EXPECT_EQ(sep.ReplaceAllLiteral("ab\xff\xfe" "cd-e", "-"), "ab-cd-e");
  EXPECT_EQ(MustCompile("c").ReplaceAllLiteral("\xff" "c\xfe", "x"), "\xffx\xfe");
  auto m = MustCompile("b(.)d").FindSubmatch("ab\xff" "de");
  ASSERT_TRUE(m);
  // The byte itself comes back, not the three-byte encoding of U+FFFD.
  EXPECT_EQ((*m)[1], "\xff");
}

TEST(PatternTest, SharedAcrossThreads) {
  std::vector<std::thread> threads;
  // Atomic because four threads increment it; 4 times 1000 matches make the expected 4000.
  std::atomic<int> matches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (kMessageID.FullMatch("msg_abcdefghijklmnopqrstuvwxyz")) matches++;
      }
    });
  }
  // Joining comes before the count is read and before the locals captured by reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(matches.load(), 4000);
}

}  // namespace
}  // namespace base
