#include "internal/pellmorbus/session/trusted_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

class TrustedExecutableTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(::mkdir(P("bin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("real").c_str(), 0700), 0);
    Put("real/claude", "#!/bin/sh\n", 0700);
    SetEnv("PATH", P("bin"));
  }
};

TEST_F(TrustedExecutableTest, ResolvesNamesAndLinksToTheTrustedProgram) {
  ASSERT_EQ(::symlink(P("real/claude").c_str(), P("bin/claude").c_str()), 0);
  auto byName = ResolveTrustedExecutable("claude", "runtime binary");
  ASSERT_TRUE(byName) << byName.error().Message();
  EXPECT_EQ(*byName, P("real/claude"));
  auto byPath = ResolveTrustedExecutable(P("bin//claude"), "runtime binary");
  ASSERT_TRUE(byPath) << byPath.error().Message();
  EXPECT_EQ(*byPath, P("real/claude"));
}

TEST_F(TrustedExecutableTest, Refusals) {
  ASSERT_EQ(::symlink(P("real/claude").c_str(), P("bin/claude").c_str()), 0);
  EXPECT_EQ(ResolveTrustedExecutable("", "runtime binary").error().Message(), "invalid runtime binary");
  EXPECT_EQ(ResolveTrustedExecutable("bin/claude", "runtime binary").error().Message(),
            "runtime binary must be absolute");
  EXPECT_EQ(ResolveTrustedExecutable(P("bin/none"), "runtime binary").error().Message(), "runtime binary must exist");
  EXPECT_TRUE(base::Is(ResolveTrustedExecutable("codex", "runtime binary").error(), base::ErrExecNotFound));

  // The program a link leads to must be safe from others too.
  ASSERT_EQ(::chmod(P("real/claude").c_str(), 0777), 0);
  EXPECT_EQ(ResolveTrustedExecutable("claude", "runtime binary").error().Message(),
            "runtime binary must not be group- or world-writable");
  ASSERT_EQ(::chmod(P("real/claude").c_str(), 0700), 0);
  // And so must the directory that holds the name.
  ASSERT_EQ(::chmod(P("bin").c_str(), 0777), 0);
  auto open = ResolveTrustedExecutable(P("bin/claude"), "runtime binary");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Message().find("runtime binary parent"), std::string::npos) << open.error().Message();
}

}  // namespace
}  // namespace pellmorbus
