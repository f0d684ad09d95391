/*
 * Tests program lookup, the check of launch directories and the filter on inherited variables.
 * Each fixture test gets a temporary directory with bin, the only PATH entry, and real, which
 * holds a script. The tests then add links or change modes and compare the resolved path or the
 * error text. The system directories are replaced through a scoped override, so the search test
 * does not depend on what the machine has installed. The filter test touches no files.
 */
#include "internal/pellmorbus/session/trusted_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

class TrustedExecutableTest : public testing::TempDirTest {
 protected:
  // Modes are 0700 because write permission for group or world alone makes a lookup fail. PATH
  // holds bin but not real, so the name claude resolves only after a test links or writes it into
  // bin.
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
  EXPECT_FAILS_WITH(ResolveTrustedExecutable("", "runtime binary"), "invalid runtime binary");
  // The slash makes this a path rather than a name, so it is refused as relative and not tried on
  // PATH.
  EXPECT_FAILS_WITH(ResolveTrustedExecutable("bin/claude", "runtime binary"),
            "runtime binary must be absolute");
  EXPECT_FAILS_WITH(ResolveTrustedExecutable(P("bin/none"), "runtime binary"), "runtime binary must exist");
  EXPECT_FAILS_AS(ResolveTrustedExecutable("codex", "runtime binary"), base::ErrExecNotFound);

  // The program a link leads to must be safe from others too.
  ASSERT_EQ(::chmod(P("real/claude").c_str(), 0777), 0);
  EXPECT_FAILS_WITH(ResolveTrustedExecutable("claude", "runtime binary"),
            "runtime binary must not be group- or world-writable");
  ASSERT_EQ(::chmod(P("real/claude").c_str(), 0700), 0);
  // And so must the directory that holds the name.
  ASSERT_EQ(::chmod(P("bin").c_str(), 0777), 0);
  auto open = ResolveTrustedExecutable(P("bin/claude"), "runtime binary");
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Message().find("runtime binary parent"), std::string::npos) << open.error().Message();
}

TEST_F(TrustedExecutableTest, TrustedSearchSkipsWrappersAndNeverUsesPath) {
  ASSERT_EQ(::mkdir(P("wrap").c_str(), 0700), 0);
  Put("wrap/tmux", "#!/bin/sh\nexec tmux \"$@\"\n", 0700);
  // The literal is split because E is a hex digit and would be read as part of the escape. Bytes
  // that do not start with #! keep the file from counting as a wrapper script.
  Put("real/tmux", std::string("\x7f" "ELF", 4), 0700);
  base::ScopedOverride<std::vector<std::string>()> system(
      TrustedSystemExecutableDirs, [this] { return std::vector<std::string>{P("wrap"), P("real"), P("missing")}; });
  // wrap is offered three times, twice as an extra (once with a trailing slash) and once as a
  // system directory, and comes out once, in its first place.
  std::vector<std::string> dirs = detail::trustedExecutableSearchDirs(P("cfg/tmux"), {P("wrap") + "/", P("wrap")});
  // The configured directory and the missing one fail the trust check.
  EXPECT_EQ(dirs, (std::vector<std::string>{P("wrap"), P("real")}));
  EXPECT_EQ(detail::trustedRuntimeSearchPath("", {}), P("wrap") + ":" + P("real"));
  // wrap is searched first, but its tmux starts with #! and is passed over, so the hit comes from
  // real.
  auto found = detail::resolveTrustedExecutableWithSearchAndEnv("tmux", "tmux binary", dirs, "PELLMOR_IO_TMUX_BIN");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, P("real/tmux"));
  // claude is on PATH (bin) only: not found, with the pin advice.
  Put("bin/claude", "x", 0700);
  auto missing = detail::resolveTrustedExecutableWithSearchAndEnv("claude", "runtime binary", dirs, "PELLMOR_IO_X");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), errExecutableNotFound));
  EXPECT_EQ(missing.error().Message(),
            "executable not found in trusted directories: runtime binary not found in trusted directories; install it "
            "on a standard path or set PELLMOR_IO_X to an absolute path");
  EXPECT_FAILS_WITH(detail::resolveTrustedExecutableWithSearchAndEnv("./tmux", "tmux binary", dirs, "V"),
            "tmux binary must be absolute");
  EXPECT_TRUE(detail::looksLikeWrapperScript(P("wrap/tmux")));
  EXPECT_FALSE(detail::looksLikeWrapperScript(P("real/tmux")));
}

TEST_F(TrustedExecutableTest, LaunchDirectories) {
  ASSERT_EQ(::mkdir(P("work").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(P("work").c_str(), P("link").c_str()), 0);
  auto ok = detail::resolveTrustedTmuxLaunchDir(P("work") + "/", "tmux working directory");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, P("work"));
  EXPECT_FAILS_WITH(detail::resolveTrustedTmuxLaunchDir(P("link"), "pellmor home"),
            "pellmor home must not be a symlink");
  EXPECT_FAILS_WITH(detail::resolveTrustedTmuxLaunchDir(P("none"), "pellmor home"), "pellmor home must exist");
  EXPECT_FAILS_WITH(detail::resolveTrustedTmuxLaunchDir("work", "ferlins home"), "invalid ferlins home");
  // 0770 grants write to the group alone, which is enough for the refusal.
  ASSERT_EQ(::chmod(P("work").c_str(), 0770), 0);
  EXPECT_FAILS_WITH(detail::resolveTrustedTmuxLaunchDir(P("work"), "ferlins home"),
            "ferlins home must not be group- or world-writable");
}

TEST(SafeProcessEnv, KeepsOnlyTheSafeFewInOrder) {
  std::string long4096(4096, 'x'), long4097(4097, 'x');
  // A bare TERM is kept as an empty value and claims the name, so TERM=xterm is dropped as a
  // repeat. A refused value claims nothing: LANG with 4097 bytes and USER with a line break fall
  // away, and the next entry of each name is kept. HOME goes because its value looks like a
  // secret.
  std::vector<std::string> in = {
      "PATH=/usr/bin", "TERM", "TERM=xterm", "LC_ALL=C", "LC_=x", "SHELL=/bin/sh", "PELLMOR_IO_HOME=/h",
      "LANG=" + long4097, "LANG=" + long4096, "USER=a\nb", "USER=me", "HOME=as_abcdefghijklmnop",
      "PELLMOR_IO_SUPERVISED=1", "TMUX=/tmp/x"};
  EXPECT_EQ(detail::safeProcessEnv(in), (std::vector<std::string>{"TERM=", "LC_ALL=C", "LC_=x", "LANG=" + long4096,
                                                                   "USER=me", "PELLMOR_IO_SUPERVISED=1"}));
}

}  // namespace
}  // namespace pellmorbus
