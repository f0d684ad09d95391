// A temporary directory for the home subsystem's tests: HOME,
// XDG_CONFIG_HOME and PELLMOR_IO_HOME point into it for the test's length.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus::testing {

// Tests reach files by paths relative to dir_. Environment changes must go through SetEnv or
// UnsetEnv, because TearDown restores only what those two recorded in saved_.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/pellmor-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    SetEnv("HOME", dir_ + "/user");
    SetEnv("XDG_CONFIG_HOME", dir_ + "/user/.config");
    SetEnv("PELLMOR_IO_HOME", dir_ + "/user/.pellmor-io");
    // Only "user" is made; the configuration and account homes named above do not exist until a
    // test creates them.
    ASSERT_EQ(::mkdir((dir_ + "/user").c_str(), 0700), 0);
  }
  void TearDown() override {
    (void)base::RemoveAll(dir_);
    // Newest first, so that a variable changed twice ends at its oldest value: with HOME at a,
    // then set to b and to c, the entries hold a and b, and undoing them gives b, then a.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void SetEnv(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. nullopt
    // means unset, which is kept apart from set but empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void UnsetEnv(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(name.c_str());
  }

  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // The layout of the account home "user/.pellmor-io" (nothing is made).
  base::Result<Paths> AccountHomePaths() const {
    return ResolvePathsForPrincipal(Principal{.Home = P("user/.pellmor-io")});
  }

  void Put(const std::string& rel, std::string_view data, mode_t mode = 0600) {
    auto fd = base::Open(P(rel), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(base::WriteAll(fd->get(), data));
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // again here to be exact.
    ASSERT_FALSE(base::Fchmod(fd->get(), mode));
  }
  std::string Get(const std::string& rel) const {
    auto data = base::ReadFile(P(rel));
    // A failed read comes back as text in angle brackets, so a failed comparison shows the cause.
    return data ? *data : "<" + data.error().Message() + ">";
  }
  // Lstat does not follow links, so a dangling link exists.
  bool Exists(const std::string& rel) const { return static_cast<bool>(base::Lstat(P(rel))); }
  uint32_t Perm(const std::string& rel) const {
    auto st = base::Lstat(P(rel));
    return st ? st->Perm() : 0xffffffffu;
  }
  // Names in a directory (without . and ..).
  std::vector<std::string> List(const std::string& rel) const {
    std::vector<std::string> out;
    if (auto entries = base::ReadDir(P(rel))) {
      for (const base::DirEntry& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The temporary directory with an account home in it ("user/.pellmor-io")
// whose base directories exist.
class AccountHomeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto paths = AccountHomePaths();
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
    ASSERT_FALSE(EnsureBaseDirs(paths_));
  }
  Paths paths_;
};

}  // namespace pellmorbus::testing
