#include "internal/pellmorbus/home/trusted_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

using base::Error;
using namespace detail;

constexpr uid_t kForeignUid = 54321;

class TrustTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_FALSE(base::Mkdir(P("bin"), 0755));
    Put("bin/tool", "#!/bin/sh\n", 0755);
  }
  // Makes path belong to another user (needs root, as in CI).
  bool Foreign(const std::string& rel) {
    if (::geteuid() != 0) return false;
    return !base::Lchown(P(rel), kForeignUid, kForeignUid);
  }
  std::string Msg(const Error& e) { return e ? e.Message() : "<ok>"; }
};

TEST_F(TrustTest, UnsafePathsAreInvalidInEveryCheck) {
  const std::string long_path = "/" + std::string(4096, 'a');
  const std::string secret = "/x/" + std::string(kCapabilityPrefix) + "abcdefghijklmnopqrstuv";
  for (const std::string& bad :
       {std::string(""), std::string("relative/x"), P("zero\u200bwidth"), P("tab\tx"),
        P("line\nfeed"), P("del\x7f"), P("c1\u0085"), P("bom\ufeff"), long_path, secret}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isSafeAbsoluteLocalPath(bad));
    EXPECT_EQ(Msg(validateTrustedExecutablePath(bad, "tool")), "invalid tool");
    EXPECT_EQ(Msg(validateTrustedOriginalPathDir(bad, "dir")), "invalid dir");
    EXPECT_EQ(Msg(validateTrustedLaunchDirPath(bad, "launch dir")), "invalid launch dir");
    EXPECT_EQ(Msg(validateTrustedSearchPathDir(bad, "search dir")), "invalid search dir");
    EXPECT_EQ(Msg(validateTrustedExecutableReferencePath(bad, base::Stat{}, "ref")), "invalid ref");
    EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(bad))), "invalid CODEX_HOME");
  }
  EXPECT_TRUE(isSafeAbsoluteLocalPath("/" + std::string(4095, 'a')));
  EXPECT_TRUE(isSafeAbsoluteLocalPath("/bad\xff" "byte/ok"));
  EXPECT_TRUE(isSafeAbsoluteLocalPath("/Ünïcode/路径"));
  // A token prefix inside a word is not a secret.
  EXPECT_TRUE(isSafeAbsoluteLocalPath("/x/a" + std::string(kCapabilityPrefix) + "abcdefghijkl"));
}

TEST_F(TrustTest, HomebrewExceptionsDependOnOSAndBinSwitch) {
  struct Case {
    const char* path;
    bool bin;
    const char* os;
    bool allowed;
  } cases[] = {
      {"/usr/local/Cellar", false, "linux", true},  {"/opt/homebrew/Cellar", false, "darwin", true},
      {"/usr/local/lib", false, "linux", false},    {"/usr/local/lib", false, "darwin", true},
      {"/opt/homebrew/lib", true, "darwin", true},  {"/usr/local/bin", false, "darwin", false},
      {"/usr/local/bin", true, "linux", true},      {"/opt/homebrew/bin", true, "darwin", true},
      {"/usr/local", true, "darwin", false},        {"/usr/local/Cellar/x", true, "darwin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.os);
    EXPECT_EQ(isAllowedGroupWritableHomebrewDirForGOOS(c.path, c.bin, c.os), c.allowed);
  }
  for (const char* os : {"linux", "darwin"}) {
    base::ScopedOverride goos(OSName, [os] { return std::string(os); });
    bool darwin = std::string(os) == "darwin";
    // An executable's parents: lib only on macOS, bin never.
    EXPECT_EQ(isUnsafeTrustedDirMode("/usr/local/lib", 040775, true, false), !darwin);
    EXPECT_TRUE(isUnsafeTrustedDirMode("/usr/local/bin", 040775, true, false));
    EXPECT_FALSE(isUnsafeTrustedDirMode("/usr/local/bin/", 040775, true, true));
    EXPECT_FALSE(isUnsafeTrustedDirMode("/usr/local/Cellar", 040775, true, false));
    // Launch directories get no exception.
    EXPECT_TRUE(isUnsafeTrustedDirMode("/usr/local/Cellar", 040775, false, false));
    // World-writable passes only with the sticky bit, homebrew or not.
    EXPECT_TRUE(isUnsafeTrustedDirMode("/usr/local/Cellar", 040777, true, true));
    EXPECT_FALSE(isUnsafeTrustedDirMode("/tmp", 041777, false, false));
    EXPECT_FALSE(isUnsafeTrustedDirMode("/x", 040755, false, false));
  }
}

TEST_F(TrustTest, ExecutableChecks) {
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/tool"), "tool")), "<ok>");
  EXPECT_EQ(Msg(ValidateTrustedExecutablePath(P("bin/../bin/tool"), "tool")), "<ok>");
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/none"), "tool")), "tool must exist");
  ASSERT_FALSE(base::Symlink(P("bin/tool"), P("bin/link")));
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/link"), "tool")), "tool must not be a symlink");
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin"), "tool")), "tool must be a regular file");
  Put("bin/data", "", 0644);
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/data"), "tool")), "tool must be executable");
  Put("bin/gw", "", 0775);
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/gw"), "tool")),
            "tool must not be group- or world-writable");

  ASSERT_FALSE(base::Chmod(P("bin"), 0775));
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/tool"), "tool")),
            "tool parent must not be group- or world-writable");
  ASSERT_FALSE(base::Chmod(P("bin"), 01777));
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/tool"), "tool")), "<ok>");
  ASSERT_FALSE(base::Chmod(P("bin"), 0777));
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/tool"), "tool")),
            "tool parent must not be group- or world-writable");
  ASSERT_FALSE(base::Chmod(P("bin"), 0755));

  ASSERT_FALSE(base::Symlink(P("bin"), P("binlink")));
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("binlink/tool"), "tool")),
            "tool parent must not be a symlink");

  if (!Foreign("bin/tool")) GTEST_SKIP() << "needs root to make foreign files";
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/tool"), "tool")),
            "tool must be owned by root or the current user");
  ASSERT_TRUE(Foreign("bin"));
  Put("bin/other", "", 0755);
  EXPECT_EQ(Msg(validateTrustedExecutablePath(P("bin/other"), "tool")),
            "tool parent must be owned by root or the current user");
}

TEST_F(TrustTest, SearchAndOriginalPathDirs) {
  EXPECT_EQ(Msg(validateTrustedSearchPathDir(P("bin"), "runtime PATH directory")), "<ok>");
  EXPECT_EQ(Msg(validateTrustedOriginalPathDir(P("bin"), "PATH dir")), "<ok>");
  EXPECT_EQ(Msg(validateTrustedSearchPathDir(P("none"), "d")), "d must exist");
  EXPECT_EQ(Msg(validateTrustedSearchPathDir(P("bin/tool"), "d")), "d must be a directory");
  EXPECT_EQ(Msg(validateTrustedOriginalPathDir(P("bin/tool"), "d")), "d must be a directory");
  ASSERT_FALSE(base::Symlink(P("bin"), P("binlink")));
  // An inherited PATH entry may be a link; a search-path directory may not.
  EXPECT_EQ(Msg(validateTrustedOriginalPathDir(P("binlink"), "d")), "<ok>");
  EXPECT_EQ(Msg(validateTrustedSearchPathDir(P("binlink"), "d")), "d must not be a symlink");
  ASSERT_FALSE(base::Chmod(P("bin"), 0775));
  EXPECT_EQ(Msg(validateTrustedSearchPathDir(P("bin"), "d")), "d must not be group- or world-writable");
  EXPECT_EQ(Msg(validateTrustedOriginalPathDir(P("bin/."), "d")),
            "d must not be group- or world-writable");

  // A reference found on the search path: its directory and the link owner.
  ASSERT_FALSE(base::Chmod(P("bin"), 0755));
  ASSERT_FALSE(base::Symlink(P("bin/tool"), P("bin/ref")));
  auto st = base::Lstat(P("bin/ref"));
  EXPECT_EQ(Msg(validateTrustedExecutableReferencePath(P("bin/ref"), *st, "codex")), "<ok>");
  ASSERT_FALSE(base::Chmod(P("bin"), 0777));
  EXPECT_EQ(Msg(validateTrustedExecutableReferencePath(P("bin/ref"), *st, "codex")),
            "codex parent must not be group- or world-writable");
  if (::geteuid() != 0) return;
  base::Stat foreign = *st;
  foreign.uid = kForeignUid;
  ASSERT_FALSE(base::Chmod(P("bin"), 0755));
  EXPECT_EQ(Msg(validateTrustedExecutableReferencePath(P("bin/ref"), foreign, "codex")),
            "codex symlink must be owned by root or the current user");
}

TEST_F(TrustTest, LaunchDirs) {
  ASSERT_FALSE(base::Mkdir(P("work"), 0700));
  EXPECT_EQ(Msg(validateTrustedLaunchDirPath(P("work/"), "launch dir")), "<ok>");
  EXPECT_EQ(Msg(validateTrustedLaunchDirPath(P("bin/tool"), "launch dir")),
            "launch dir must be a directory");
  ASSERT_FALSE(base::Chmod(P("work"), 0770));
  EXPECT_EQ(Msg(validateTrustedLaunchDirPath(P("work"), "launch dir")),
            "launch dir must not be group- or world-writable");
  ASSERT_FALSE(base::Chmod(P("work"), 0700));
  ASSERT_FALSE(base::Mkdir(P("work/sub"), 0700));
  ASSERT_FALSE(base::Chmod(P("work"), 0770));
  EXPECT_EQ(Msg(validateTrustedLaunchDirPath(P("work/sub"), "launch dir")),
            "launch dir parent must not be group- or world-writable");
  ASSERT_FALSE(base::Chmod(P("work"), 0700));

  // Root owns the directory: fine for ancestors, not for the launch dir.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root-owned fixtures";
  base::ScopedOverride euid(Geteuid, [] { return uid_t{1000}; });
  EXPECT_EQ(Msg(validateTrustedLaunchDirPath(P("work"), "launch dir")),
            "launch dir must be owned by the current user");
  ASSERT_FALSE(base::Lchown(P("work/sub"), 1000, 1000));
  EXPECT_EQ(Msg(validateTrustedLaunchDirPath(P("work/sub"), "launch dir")), "<ok>");
}

TEST_F(TrustTest, EnsureTrustedPrivateDir) {
  ASSERT_FALSE(base::Mkdir(P("state"), 0755));
  EXPECT_EQ(Msg(ensureTrustedPrivateDir(P("state/new"), "sync state directory")), "<ok>");
  EXPECT_EQ(Perm("state/new"), 0700u);
  EXPECT_EQ(Msg(ensureTrustedPrivateDir(P("state"), "s")), "<ok>");  // 0755 passes
  EXPECT_EQ(Perm("state"), 0755u);
  ASSERT_FALSE(base::Chmod(P("state"), 0775));
  EXPECT_EQ(Msg(ensureTrustedPrivateDir(P("state"), "s")), "s must not be group- or world-writable");
  EXPECT_EQ(Msg(ensureTrustedPrivateDir(P("state/x"), "s")),
            "s parent must not be group- or world-writable");
  EXPECT_FALSE(Exists("state/x"));
  ASSERT_FALSE(base::Chmod(P("state"), 0700));
  ASSERT_FALSE(base::Symlink(P("state/new"), P("state/link")));
  EXPECT_EQ(Msg(ensureTrustedPrivateDir(P("state/link"), "s")), "s must not be a symlink");
  EXPECT_EQ(Msg(ensureTrustedPrivateDir(P("bin/tool"), "s")), "s is not a directory");
  EXPECT_EQ(Msg(ensureTrustedPrivateDir(P("none/x"), "s")), "s parent must exist");
  base::ScopedOverride euid(Geteuid, [] { return uid_t{kForeignUid}; });
  EXPECT_EQ(Msg(ensureTrustedPrivateDir(P("state/new"), "s")), "s must be owned by the current user");
}

TEST_F(TrustTest, CodexInstallHome) {
  ASSERT_FALSE(base::Mkdir(P("codex"), 0700));
  auto ok = ValidateCodexInstallHomeTarget(P("codex/"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, P("codex"));
  auto missing = ValidateCodexInstallHomeTarget(P("user/.codex"));
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, P("user/.codex"));

  ASSERT_FALSE(base::Symlink(P("codex"), P("codexlink")));
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codexlink")))),
            "CODEX_HOME must be a physical directory");
  ASSERT_FALSE(base::Mkdir(P("codex/inner"), 0700));
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codexlink/inner")))),
            "CODEX_HOME must be physical");
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codexlink/inner/missing")))),
            "CODEX_HOME parent must be physical");
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("nope/missing")))),
            "CODEX_HOME parent must be a physical directory");
  ASSERT_FALSE(base::Chmod(P("codex"), 0770));
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codex")))),
            "CODEX_HOME must be owner-controlled");
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codex/new")))),
            "CODEX_HOME parent must be owner-controlled");
  ASSERT_FALSE(base::Chmod(P("codex"), 0700));
  ASSERT_FALSE(base::Chmod(P("codex/inner"), 0700));

  ASSERT_FALSE(base::Chmod(dir_, 0770));
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codex")))),
            "CODEX_HOME ancestor must not be group- or world-writable unless sticky");
  ASSERT_FALSE(base::Chmod(dir_, 01770));
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codex")))), "<ok>");
  ASSERT_FALSE(base::Chmod(dir_, 0700));

  base::ScopedOverride euid(Geteuid, [] { return uid_t{kForeignUid}; });
  if (::geteuid() != 0) return;  // the ancestors must still be root-owned
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codex")))),
            "CODEX_HOME must be owned by the current user");
  EXPECT_EQ(Msg(ErrorOf(ValidateCodexInstallHomeTarget(P("codex/new")))),
            "CODEX_HOME parent must be owned by the current user");
}

}  // namespace
}  // namespace pellmorbus
