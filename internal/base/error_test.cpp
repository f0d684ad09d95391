/*
 * Checks how error texts are formatted, how Is, As and HasErrno search a tree of wrapped errors,
 * how Join drops empty errors, and how the early-return macros hand a failure up. Most trees are
 * built in nested layers and queried at the outermost one, so a match shows that the search went
 * down through the causes. CodeError serves as a typed payload and kSentinel as a target compared
 * by identity.
 */
#include "internal/base/error.h"
#include "internal/testing/result.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

struct CodeError {
  std::string code;
};

const Error kSentinel = Error::Sentinel("sentinel");

TEST(ErrorTest, EmptyMeansSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  // Two empty errors both hold a null pointer, so they count as the same error.
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kSentinel));
}

TEST(ErrorTest, ErrorfFormatsItsVerbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  Case cases[] = {
      {Errorf("a %s b", "x").Message(), "a x b"},
      {Errorf("%q", "he said \"hi\"\n").Message(), "\"he said \\\"hi\\\"\\n\""},
      {Errorf("%d items", 42).Message(), "42 items"},
      {Errorf("%v/%v", true, -3).Message(), "true/-3"},
      {Errorf("100%%").Message(), "100%"},
      {Errorf("%x", 255).Message(), "ff"},
      {Errorf("%s").Message(), "%!s(MISSING)"},
      {Errorf("x", 1).Message(), "x%!(EXTRA 1)"},
      {Errorf("wrap: %w", Error()).Message(), "wrap: %!w(<nil>)"},
      {Errorf("%q", "\xff").Message(), "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorTest, IsWalksWrapsAndJoins) {
  Error inner = Errorf("open x: %w", kSentinel);
  Error outer = Errorf("load: %w", inner);
  EXPECT_EQ(outer.Message(), "load: open x: sentinel");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(inner, outer));

  Error other = Error::New("sentinel");  // same text, different identity
  EXPECT_FALSE(Is(other, kSentinel));

  Error two = Errorf("both %w and %w", Error::New("a"), Errorf("b: %w", kSentinel));
  EXPECT_TRUE(Is(two, kSentinel));

  Error joined = Join({Error(), Error::New("first"), Wrap(kSentinel, "second")});
  EXPECT_EQ(joined.Message(), "first\nsecond: sentinel");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, ErrnoMatchesSentinels) {
  Error e = Wrap(Error::FromErrno("open /x", ENOENT), "read config");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrExist));
  EXPECT_TRUE(HasErrno(e, ENOENT));
  EXPECT_TRUE(Is(Error::FromErrno("mkdir", EEXIST), ErrExist));
  EXPECT_TRUE(Is(Error::FromErrno("flock", EWOULDBLOCK), ErrWouldBlock));
  EXPECT_TRUE(Is(Error::FromErrno("open", EACCES), ErrPermission));
}

TEST(ErrorTest, AsFindsPayloadThroughWraps) {
  Error typed = Error::WithPayload("conflict", CodeError{"CONFLICT"});
  Error wrapped = Errorf("send: %w", Errorf("insert: %w", typed));
  // The pointer aims into the payload inside the error tree, so it is good only while an error
  // holding that payload lives.
  const CodeError* ce = As<CodeError>(wrapped);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, "CONFLICT");
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return std::unexpected(Errorf("odd %d", v));
  return v / 2;
}
// Either step can fail: 8 gives 4 and then 2, while 6 gives 3 and the second Half returns "odd 3".
Result<int> Quarter(int v) {
  BASE_ASSIGN_OR_RETURN(int h, Half(v));
  BASE_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}
// The macro returns std::unexpected, which Error's implicit constructor turns back into a plain
// Error here.
Error Check(int v) {
  BASE_RETURN_IF_ERROR(ErrorOf(Quarter(v)));
  return Error();
}

TEST(ErrorTest, ResultMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_FAILS_WITH(Quarter(6), "odd 3");
  EXPECT_FALSE(Check(8));
  EXPECT_EQ(Check(3).Message(), "odd 3");
}

}  // namespace
}  // namespace base
