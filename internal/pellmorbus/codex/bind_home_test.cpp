// The Codex home that bind (and the doctor's check) derive from the
// environment.
#include "internal/pellmorbus/codex/bind_home.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/codex/endpoint.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

class BindHomeTest : public testing::TempDirTest {};

TEST_F(BindHomeTest, TheHomeIsAbsoluteCleanAndReachable) {
  // Pins the working directory, so the relative case has one known result wherever the test runs.
  base::ScopedOverride wd(Getwd, []() -> base::Result<std::string> { return std::string("/work/dir"); });
  struct Case {
    std::string env;  // CODEX_HOME
    std::string want;
  };
  // The rows cover trimming with slash clean-up, a relative path whose ".." is folded, and the
  // fallback to the fixture's user home.
  const std::vector<Case> cases = {
      {"  /srv/codex//home/ ", "/srv/codex/home"},
      {"rel/../codex", "/work/dir/codex"},
      {"", dir_ + "/user/.codex"},
  };
  for (const Case& c : cases) {
    SetEnv("CODEX_HOME", c.env);
    auto home = currentCodexHomeForBind();
    ASSERT_TRUE(home) << c.env << ": " << home.error().Message();
    EXPECT_EQ(*home, c.want);
  }

  // The line break sits inside the value, where trimming cannot remove it.
  SetEnv("CODEX_HOME", "/srv/co\ndex");
  EXPECT_FAILS_WITH(currentCodexHomeForBind(), "listen codex bind has an invalid CODEX_HOME");
  // The home alone takes 101 bytes, leaving too little of the 108 that Linux gives a Unix socket
  // address for the socket's path below it.
  SetEnv("CODEX_HOME", "/" + std::string(100, 'x'));
  auto tooLong = currentCodexHomeForBind();
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(base::Is(tooLong.error(), ErrCodexAppServerSocketPathTooLong)) << tooLong.error().Message();
  EXPECT_TRUE(tooLong.error().Message().starts_with(
      "listen codex bind cannot reach or migrate this embedded Codex session: ambient CODEX_HOME produces an overlong "
      "Unix control-socket path;"));
  SetEnv("CODEX_HOME", "");
  // The lookup succeeds with a blank, so this reaches the trim check rather than the error branch.
  base::ScopedOverride noHome(UserHomeDir, []() -> base::Result<std::string> { return std::string(" "); });
  EXPECT_FAILS_WITH(currentCodexHomeForBind(), "listen codex bind could not determine CODEX_HOME");
}

}  // namespace
}  // namespace pellmorbus
