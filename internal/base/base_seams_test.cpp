/*
 * Runs several default seams against the real system, then swaps RandomRead and Now for fixed
 * functions for the length of a scope. It relies on an sh in $PATH and on /tmp being a directory.
 */
#include "internal/base/base_seams.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(BaseSeamsTest, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ(sh->front(), '/');
  // The path found contains a slash, so this call takes the branch that checks a name as it is.
  EXPECT_TRUE(LookPath(*sh));

  auto missing = LookPath("no-such-program-xyz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrExecNotFound));
  EXPECT_EQ(missing.error().Message(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");

  // Fails as a directory, not as a search without a match.
  auto dir = LookPath("/tmp");
  ASSERT_FALSE(dir);
  EXPECT_FALSE(Is(dir.error(), ErrExecNotFound));
}

TEST(BaseSeamsTest, UserHomeDirPrefersHome) {
  const char* old = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  setenv("HOME", "/some/home", 1);
  auto h = UserHomeDir();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "/some/home");
  unsetenv("HOME");
  auto pw = UserHomeDir();
  EXPECT_TRUE(pw) << pw.error().Message();
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(BaseSeamsTest, RandomReadFillsAndOverrides) {
  uint8_t buf[64] = {};
  ASSERT_FALSE(RandomRead(buf));
  int nonzero = 0;
  for (uint8_t b : buf) nonzero += b != 0;
  // Of 64 random bytes, a quarter of one is zero on average (64/256), so the bound leaves ample
  // room.
  EXPECT_GT(nonzero, 32);

  ScopedOverride o(RandomRead, [](std::span<uint8_t> b) {
    for (auto& x : b) x = 7;
    return Error();
  });
  ASSERT_FALSE(RandomRead(buf));
  EXPECT_EQ(buf[63], 7);
}

TEST(BaseSeamsTest, Simple) {
  EXPECT_EQ(OSName(), "linux");
  EXPECT_GT(Getpid(), 0);
  EXPECT_FALSE(LookupEnv("PELLMOR_SURELY_UNSET_VARIABLE"));
  EXPECT_EQ(Getenv("PELLMOR_SURELY_UNSET_VARIABLE"), "");
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  ScopedOverride o(Now, [&] { return fixed; });
  EXPECT_EQ(Now(), fixed);
}

}  // namespace
}  // namespace base
