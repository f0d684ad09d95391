// A temporary account home for the engine's tests: HOME, XDG_CONFIG_HOME
// and PELLMOR_IO_HOME point into a fresh directory, PELLMOR_IO_ENV and
// PELLMOR_IO_LOCAL_SYNC_V2 are cleared, and Paths() gives the layout of the
// home as the engine resolves it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/test_fixture.h"

namespace pellmorsync::testing {

class EngineTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    UnsetEnv("PELLMOR_IO_ENV");
    UnsetEnv("PELLMOR_IO_LOCAL_SYNC_V2");
    UnsetEnv("PELLMOR_IO_BASE_URL");
    UnsetEnv("PELLMOR_IO_STAGING_BASE_URL");
    UnsetEnv("PELLMOR_IO_ACCOUNT");
  }

  std::string HomeDir() const { return P("user/.pellmor-io"); }
  // The home's sync directory, relative to the test directory.
  std::string SyncRel(const std::string& rel = "") const {
    return rel.empty() ? "user/.pellmor-io/sync" : "user/.pellmor-io/sync/" + rel;
  }

  pellmorbus::Paths Paths() {
    auto paths = pellmorbus::ResolvePaths(HomeDir());
    EXPECT_TRUE(paths) << paths.error().Message();
    return paths ? *paths : pellmorbus::Paths{};
  }
  SyncOptions Options() const { return SyncOptions{.Home = HomeDir()}; }

  void MkdirAll(const std::string& rel) {
    ASSERT_FALSE(base::MkdirAll(P(rel), 0700)) << rel;
  }
  // A sync root "root" (0755) with one folder "a"; gives its path.
  std::string MakeSyncRoot() {
    Mkdir("root", 0755);
    Mkdir("root/a", 0755);
    return P("root");
  }
};

// An EngineTest with the home's state database open in st_.
class SyncStateTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto st = detail::openSyncState(base::Background(), Paths());
    ASSERT_TRUE(st) << st.error().Message();
    st_ = std::move(*st);
  }
  void TearDown() override {
    if (st_) (void)st_->Close();
    st_.reset();
    if (!diskDir_.empty()) {
      (void)base::RemoveAll(dir_);
      dir_ = diskDir_;
      diskDir_.clear();
    }
    EngineTest::TearDown();
  }

  // Moves the test's tree (home included, state reopened) to a memory file
  // system when there is one, for tests that make thousands of flushes;
  // the renames, links and exchanges are the same there. Call before
  // anything else is made in the tree.
  void MoveToMemoryFs() {
    char tmpl[] = "/dev/shm/pellmor-sync-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    (void)st_->Close();
    st_.reset();
    diskDir_ = dir_;
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    SetEnv("HOME", P("user"));
    SetEnv("XDG_CONFIG_HOME", P("user/.config"));
    SetEnv("PELLMOR_IO_HOME", HomeDir());
    Mkdir("user");
    auto st = detail::openSyncState(base::Background(), Paths());
    ASSERT_TRUE(st) << st.error().Message();
    st_ = std::move(*st);
  }

  std::unique_ptr<detail::syncState> st_;
  std::string diskDir_;  // where the tree was before MoveToMemoryFs
};

}  // namespace pellmorsync::testing
