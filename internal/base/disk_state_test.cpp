#include "internal/base/disk_state.h"

#include <sys/mount.h>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir_test_fixture.h"

namespace base {
namespace {

// A database in WAL mode on a small memory file system of its own, which
// the test fills up or remounts read-only (needs mount(2): CI runs as root;
// skipped where it is refused). Unmounted in teardown, failed or not.
class DiskStateTest : public base::testing::TempDirTest {
 protected:
  DiskStateTest() : TempDirTest("disk_state_test_") {}
  void SetUp() override {
    TempDirTest::SetUp();
    disk_ = dir_ + "/disk";
    ASSERT_FALSE(MkdirAll(disk_, 0700));
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      GTEST_SKIP() << "a memory file system cannot be mounted here (" << std::strerror(errno) << ")";
    }
    mounted_ = true;
    path_ = disk_ + "/store.sqlite";
    auto db = sqlite::Database::Open(path_, {});
    ASSERT_TRUE(db) << db.error().Message();
    db_.emplace(std::move(*db));
    ASSERT_FALSE(db_->ExecScript("PRAGMA journal_mode=WAL; CREATE TABLE t (b BLOB)"));
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    db_.reset();
    if (mounted_ && ::umount2(disk_.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << std::strerror(errno);
    TempDirTest::TearDown();
  }
  void Fill() {
    auto fd = Open(disk_ + "/ballast", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd) << fd.error().Message();
    const std::string chunk(4096, '\0');
    while (!WriteAll(fd->get(), chunk)) {
    }
  }
  // The first insert the disk refuses.
  Error Refused() {
    for (int i = 0; i < 4096; ++i) {
      if (Error err = ErrorOf(db_->Exec("INSERT INTO t VALUES (randomblob(4096))"))) return err;
    }
    return Error();
  }

  std::string disk_, path_;
  std::optional<sqlite::Database> db_;
  bool mounted_ = false;
};

TEST_F(DiskStateTest, AFullDisksRefusalNamesTheStoreAndItsFreeSpace) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  Error err = Refused();
  ASSERT_TRUE(err) << "the full disk took every write";
  EXPECT_EQ(DiskRefusalOf(err), DiskRefusal::kFull) << err.Message();
  EXPECT_EQ(DiskRefusalTextOf(err).value_or(""), "the disk holding " + path_ + " is full (0 B free)");
  EXPECT_EQ(WithDiskState(err, "").Message(),
            err.Message() + ": the disk holding " + path_ + " is full (0 B free); free space on it");
  auto disk = DiskStateAt(path_ + "-not-there/below");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->available, 0);
  EXPECT_FALSE(disk->read_only);
}

TEST_F(DiskStateTest, AReadOnlyDisksRefusalNamesTheStore) {
  ASSERT_FALSE(ErrorOf(db_->Exec("INSERT INTO t VALUES (randomblob(4096))")));
  // A file system with a file open for writing cannot turn read-only.
  ASSERT_FALSE(db_->Close());
  db_.reset();
  ASSERT_EQ(::mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m,mode=0700"), 0)
      << std::strerror(errno);
  auto db = sqlite::Database::Open(path_, {});
  Error err;
  if (db) {
    db_.emplace(std::move(*db));
    err = Refused();
  } else {
    err = db.error();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(DiskRefusalOf(err), DiskRefusal::kReadOnly) << err.Message();
  EXPECT_EQ(DiskRefusalTextOf(err).value_or(""), "the disk holding " + path_ + " is read-only");
  // A file the disk refuses to make: the error names its path for whoever
  // tells it with no path of its own, and keeps its errno.
  auto made = Open(disk_ + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Errno(), EROFS);
  EXPECT_EQ(made.error().Message(), "open " + disk_ + "/new: Read-only file system");
  EXPECT_EQ(WithDiskState(made.error(), "").Message(),
            made.error().Message() + ": the disk holding " + disk_ +
                "/new is read-only; make it writable again (remount it read-write)");
}

TEST(DiskRefusal, OtherFailuresAreNotTheDisks) {
  for (const Error& err : {Error::New("sqlite step: database disk image is malformed"),
                           Error::FromErrno("open /x", EACCES), Error::FromErrno("write", EIO), Error()}) {
    EXPECT_EQ(DiskRefusalOf(err), DiskRefusal::kNone) << err.Message();
    EXPECT_FALSE(DiskRefusalTextOf(err, "/x"));
    EXPECT_TRUE(WithDiskState(err, "/x").SameAs(err));
  }
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
}

}  // namespace
}  // namespace base
