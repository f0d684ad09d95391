/*
 * Checks the id generators and the validator, both with real random bytes and with RandomRead
 * replaced. Loops over real output check form and length, while a source that repeats one byte
 * makes the result exact, so alphabet edges and forced UUID bits can be compared as whole strings.
 * A failing source shows that the read error reaches the caller of each generator.
 */
#include "internal/pellmorbus/protocol/ids.h"

#include <cstring>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

// Every random byte is `b`.
auto Fill(uint8_t b) {
  // The byte is captured by value because the returned lambda outlives the call to Fill.
  return [b](std::span<uint8_t> buf) {
    std::memset(buf.data(), b, buf.size());
    return base::Error();
  };
}

TEST(IDsTest, RequestIDAlphabetAndForm) {
  for (int i = 0; i < 50; i++) {
    auto id = GenerateSocketRequestID();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 32u);
    EXPECT_TRUE(BusPatterns().socketRequestIDPattern.FullMatch(*id)) << *id;
  }
  {
    base::ScopedOverride o(RandomRead, Fill(62));  // index 62: the hyphen
    EXPECT_EQ(GenerateSocketRequestID().value(), "req_" + std::string(28, '-'));
  }
  {
    base::ScopedOverride o(RandomRead, Fill(255));  // 255 % 63 = 3
    EXPECT_EQ(GenerateSocketRequestID().value(), "req_" + std::string(28, 'D'));
  }
}

TEST(IDsTest, LocalIDKindsLengthsAndAlphabet) {
  struct Case {
    const char* kind;
    size_t length;
    const char* prefix;
    size_t random_len;
  } ok[] = {{"gen", 0, "gen_", 24}, {"gen", 16, "gen_", 16}, {"msg", 0, "msg_", 28}, {"msg", 20, "msg_", 20},
            {"msg", 64, "msg_", 64},  {"op", 0, "op_", 28},    {"evt", 0, "evt_", 28}, {"sess", 0, "sess_", 28}};
  for (const auto& c : ok) {
    auto id = GenerateLocalID(c.kind, c.length);
    ASSERT_TRUE(id.has_value()) << c.kind << " " << c.length;
    EXPECT_TRUE(id->starts_with(c.prefix));
    EXPECT_EQ(id->size(), std::strlen(c.prefix) + c.random_len);
    // An Error tests true when it holds a failure, so false here means the id was accepted.
    EXPECT_FALSE(ValidateLocalID(c.kind, *id));
  }
  struct Bad {
    const char* kind;
    size_t length;
    // The lengths sit one outside each limit: 19 and 65 for msg, 15 for gen. The last two rows
    // show that an unknown kind is refused whether or not a length is given.
    const char* message;
  } bad[] = {{"msg", 19, "invalid msg id length"}, {"msg", 65, "invalid msg id length"},
             {"gen", 15, "invalid gen id length"}, {"req", 0, "unknown id kind"}, {"", 28, "unknown id kind"}};
  for (const auto& b : bad) {
    auto id = GenerateLocalID(b.kind, b.length);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Message(), b.message);
  }
  base::ScopedOverride o(RandomRead, Fill(0xff));  // low six bits 63: the hyphen
  EXPECT_EQ(GenerateLocalID("op", 20).value(), "op_" + std::string(20, '-'));
  // Overrides the source a second time in the same scope, so the next id is built from 0x3e bytes.
  base::ScopedOverride o2(RandomRead, Fill(0x3e));  // 62: the underscore
  EXPECT_EQ(GenerateLocalID("op", 20).value(), "op_" + std::string(20, '_'));
}

TEST(IDsTest, ValidateLocalIDMessages) {
  EXPECT_EQ(ValidateLocalID("thing", "x").Message(), "unknown id kind \"thing\"");
  EXPECT_EQ(ValidateLocalID("msg", "msg_short").Message(), "invalid msg id");
  // The random part is well formed, so the prefix of another kind is the sole reason for refusal.
  EXPECT_EQ(ValidateLocalID("sess", "msg_" + std::string(28, 'a')).Message(), "invalid sess id");
  EXPECT_FALSE(ValidateLocalID("gen", "gen_" + std::string(16, 'a')));
}

TEST(IDsTest, RandomFailureIsReturnedUnchanged) {
  base::Error boom = base::Error::New("no entropy");
  base::ScopedOverride o(RandomRead, [&](std::span<uint8_t>) { return boom; });
  EXPECT_FAILS_AS(GenerateSocketRequestID(), boom);
  EXPECT_FAILS_AS(GenerateLocalID("msg", 0), boom);
  EXPECT_FAILS_AS(GenerateUUIDv4(), boom);
}

TEST(IDsTest, UUIDVersionAndVariant) {
  for (int i = 0; i < 100; i++) {
    auto u = GenerateUUIDv4();
    ASSERT_TRUE(u.has_value());
    ASSERT_EQ(u->size(), 36u);
    // Index 14 opens the third group (8 + 1 + 4 + 1) and index 19 the fourth (14 + 4 + 1), where
    // the version and variant digits stand.
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
  }
  base::ScopedOverride o(RandomRead, Fill(0xff));
  EXPECT_EQ(GenerateUUIDv4().value(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // With all-zero input, the digits that are not zero are the ones the generator forces.
  base::ScopedOverride o2(RandomRead, Fill(0x00));
  EXPECT_EQ(GenerateUUIDv4().value(), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace pellmorbus
