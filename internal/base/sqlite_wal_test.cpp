#include "internal/base/sqlite_wal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir_test_fixture.h"

namespace base::sqlite {
namespace {

using ::testing::HasSubstr;

constexpr size_t kPage = 4096;
constexpr size_t kFrame = 24 + kPage;

std::string ReadOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "";
}

void WriteAt(const std::string& path, size_t at, const std::string& bytes) {
  auto fd = Open(path, O_WRONLY);
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_EQ(::pwrite(fd->get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
}

std::string Junk(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x);
  }
  return out;
}

class UntrustedWalTest : public base::testing::TempDirTest {
 protected:
  UntrustedWalTest() : TempDirTest("sqlite_wal_test_") {}
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = dir_ + "/db.sqlite";
  }
  // A store whose writer is open and keeps every committed page in its
  // -wal: a table, then rows in transactions of their own.
  Database OpenWriter(int transactions = 6) {
    auto db = Database::Open(path_);
    EXPECT_TRUE(db) << db.error().Message();
    EXPECT_FALSE(db->SetPragma("journal_mode", "WAL"));
    EXPECT_FALSE(db->SetPragma("wal_autocheckpoint", int64_t{0}));
    EXPECT_FALSE(db->ExecScript("CREATE TABLE IF NOT EXISTS t (x TEXT)"));
    Insert(*db, transactions);
    return std::move(*db);
  }
  static void Insert(Database& db, int transactions) {
    for (int i = 0; i < transactions; ++i) {
      EXPECT_TRUE(db.Exec("INSERT INTO t (x) VALUES (?)", {std::string(3000, static_cast<char>('a' + i % 26))}));
    }
  }
  // The store and its -wal as a writer that ended without its checkpoint
  // leaves them: no index beside them.
  std::string CopyWithoutIndex(const std::string& name) {
    const std::string copy = dir_ + "/" + name + ".sqlite";
    EXPECT_FALSE(WriteNewFileAndRename(copy + ".tmp", copy, ReadOrEmpty(path_), 0600));
    EXPECT_FALSE(WriteNewFileAndRename(copy + ".tmp", copy + "-wal", ReadOrEmpty(path_ + "-wal"), 0600));
    return copy;
  }
  static int64_t Rows(const std::string& path) {
    auto db = Database::Open(path, {.create = false});
    if (!db) return -1;
    auto st = db->Query("SELECT COUNT(*) FROM t");
    if (!st || !st->Step().value_or(false)) return -1;
    return st->Int64(0);
  }
  std::string path_;
};

// What a writer's index says it committed must be in the -wal: every way
// the file is lost or changed under the open writer is told, and a -wal
// that still holds it is not, however it was written.
TEST_F(UntrustedWalTest, ALogThatNoLongerHoldsWhatItsIndexSaysIsTold) {
  struct Case {
    const char* name;
    std::function<void(const std::string& wal)> damage;
    const char* told;  // empty: the log is sound
  };
  const std::vector<Case> cases = {
      {"as written", [](const std::string&) {}, ""},
      {"overwritten", [](const std::string& wal) { WriteAt(wal, 0, Junk(ReadOrEmpty(wal).size())); },
       "its -wal was overwritten: its header does not read"},
      {"a page overwritten", [](const std::string& wal) { WriteAt(wal, 32 + 2 * kFrame + 24 + 100, Junk(64)); },
       "its -wal was overwritten: frame 3 of the"},
      {"emptied", [](const std::string& wal) { ASSERT_EQ(::truncate(wal.c_str(), 0), 0); },
       "its -wal was emptied, while its index (-shm) says it holds frames"},
      {"cut short", [](const std::string& wal) { ASSERT_EQ(::truncate(wal.c_str(), 32 + 2 * kFrame), 0); },
       "its -wal was cut short: it holds 2 of the"},
      {"removed", [](const std::string& wal) { ASSERT_FALSE(Unlink(wal)); },
       "its -wal is gone, while its index (-shm) says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(RemoveAll(path_));
    ASSERT_FALSE(RemoveAll(path_ + "-wal"));
    ASSERT_FALSE(RemoveAll(path_ + "-shm"));
    Database writer = OpenWriter();
    ASSERT_GT(ReadOrEmpty(path_ + "-wal").size(), 32 + 4 * kFrame);
    c.damage(path_ + "-wal");
    Error err = UntrustedWal(path_);
    if (std::string(c.told).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.told));
      EXPECT_EQ(PrimaryCode(err), SQLITE_CORRUPT);
    }
    ASSERT_FALSE(writer.KeepWalOnClose());
    ASSERT_FALSE(writer.Close());
  }
}

// Another store's -wal put in the place of the writer's.
TEST_F(UntrustedWalTest, ALogOfAnotherStoreInItsPlaceIsTold) {
  Database writer = OpenWriter();
  const std::string other = dir_ + "/other.sqlite";
  {
    auto db = Database::Open(other);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->SetPragma("journal_mode", "WAL"));
    ASSERT_FALSE(db->SetPragma("wal_autocheckpoint", int64_t{0}));
    ASSERT_FALSE(db->ExecScript("CREATE TABLE t (x TEXT)"));
    Insert(*db, 8);
    ASSERT_FALSE(WriteNewFileAndRename(path_ + "-wal.tmp", path_ + "-wal", ReadOrEmpty(other + "-wal"), 0600));
    ASSERT_FALSE(db->Close());
  }
  Error err = UntrustedWal(path_);
  EXPECT_THAT(err.Message(), HasSubstr("another file took its place"));
  ASSERT_FALSE(writer.KeepWalOnClose());
}

// Every committed page already in the database file: the log holds nothing
// a reader needs, whatever it is now. A log begun again over an older one
// (its old frames still after the new ones) is sound with its index and
// without it.
TEST_F(UntrustedWalTest, ALogBegunAgainOrCopiedInFullIsSound) {
  Database writer = OpenWriter(10);
  ASSERT_TRUE(writer.Exec("PRAGMA wal_checkpoint(PASSIVE)"));
  EXPECT_FALSE(UntrustedWal(path_));
  WriteAt(path_ + "-wal", 0, Junk(64));
  EXPECT_FALSE(UntrustedWal(path_)) << "a log all in the database file";
  Insert(writer, 3);  // begins the log again: ten older frames stay after
  EXPECT_FALSE(UntrustedWal(path_));
  const std::string copy = CopyWithoutIndex("copy");
  EXPECT_FALSE(UntrustedWal(copy));
  EXPECT_EQ(Rows(copy), 13);
  ASSERT_FALSE(writer.Close());
}

// Without an index the next opener keeps the frames up to the first that
// does not read: a torn end (a crash in a write) is no fault, a hole with
// more of the log after it is, and so is a header that does not read.
TEST_F(UntrustedWalTest, WithoutItsIndexALogIsReadAsItsNextOpenerWould) {
  Database writer = OpenWriter(8);
  const std::string wal = ReadOrEmpty(path_ + "-wal");
  const std::string copy = CopyWithoutIndex("copy");
  EXPECT_FALSE(UntrustedWal(copy));
  EXPECT_EQ(Rows(copy), 8);

  const std::string torn = CopyWithoutIndex("torn");
  ASSERT_EQ(::truncate((torn + "-wal").c_str(), static_cast<off_t>(wal.size() - 100)), 0);
  EXPECT_FALSE(UntrustedWal(torn));

  const std::string holed = CopyWithoutIndex("holed");
  WriteAt(holed + "-wal", 32 + 2 * kFrame + 24 + 10, Junk(32));
  EXPECT_THAT(UntrustedWal(holed).Message(), HasSubstr("its -wal was overwritten: frame 3 does not read, while frame"));

  const std::string junk = CopyWithoutIndex("junk");
  WriteAt(junk + "-wal", 0, Junk(wal.size()));
  EXPECT_THAT(UntrustedWal(junk).Message(), HasSubstr("its -wal was overwritten: its header does not read"));
  ASSERT_FALSE(writer.Close());
}

// A connection that guards its log copies into the database file only a log
// found sound: the commit that finds its -wal untrusted fails, and neither
// it nor its close writes the log back, while a sound log is checkpointed as
// SQLite would (at its close, and at SQLite's 1000 frames).
TEST_F(UntrustedWalTest, AGuardedConnectionWritesBackOnlyASoundLog) {
  {
    Database writer = OpenWriter(2);
    ASSERT_FALSE(writer.CheckLogBeforeWritingBack());
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(writer.Exec("INSERT INTO t (x) VALUES (?)", {std::string(100, 'q')}));
    EXPECT_LT(ReadOrEmpty(path_ + "-wal").size(), 1100 * kFrame) << "no checkpoint at 1000 frames";
    EXPECT_FALSE(writer.DamageMet());
    ASSERT_FALSE(writer.Close());
    EXPECT_FALSE(Lstat(path_ + "-wal")) << "a sound log is written back at the close";
  }
  Database writer = OpenWriter(4);
  ASSERT_FALSE(writer.CheckLogBeforeWritingBack());
  const std::string db = ReadOrEmpty(path_);
  WriteAt(path_ + "-wal", 0, Junk(64));
  auto sent = writer.Exec("INSERT INTO t (x) VALUES ('after the damage')");
  ASSERT_FALSE(sent) << "a commit into an overwritten log answered ok";
  EXPECT_THAT(sent.error().Message(), HasSubstr("its -wal was overwritten"));
  EXPECT_THAT(writer.DamageMet().Message(), HasSubstr("its -wal was overwritten"));
  for (int i = 0; i < 1200; ++i) (void)writer.Exec("INSERT INTO t (x) VALUES (?)", {std::string(100, 'r')});
  const std::string log = ReadOrEmpty(path_ + "-wal");
  ASSERT_FALSE(writer.Close());
  EXPECT_TRUE(ReadOrEmpty(path_) == db) << "the untrusted log was written into the database file";
  EXPECT_TRUE(ReadOrEmpty(path_ + "-wal") == log) << "the log did not stay as it was";
}

// A page that does not read: the connection that met it writes nothing back
// either, guarded or not.
TEST_F(UntrustedWalTest, AConnectionThatMetDamageKeepsItsLog) {
  {
    Database writer = OpenWriter(40);
    ASSERT_FALSE(writer.Close());
  }
  // A leaf of the table's b-tree (a row a page), overwritten.
  WriteAt(path_, 9 * kPage, Junk(kPage));
  const std::string db = ReadOrEmpty(path_);
  auto reader = Database::Open(path_, {.create = false});
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Exec("INSERT INTO t (x) VALUES ('written before the damage is met')"));
  Error err;
  {
    auto count = reader->Query("SELECT COUNT(*), MAX(length(x)) FROM t");
    ASSERT_TRUE(count);
    auto row = count->Step();
    ASSERT_FALSE(row) << "the damaged page read";
    err = row.error();
  }
  EXPECT_EQ(PrimaryCode(err), SQLITE_CORRUPT) << err.Message();
  EXPECT_TRUE(IsDamageAnswer(err));
  EXPECT_THAT(reader->DamageMet().Message(), HasSubstr("malformed"));
  ASSERT_FALSE(reader->Close());
  EXPECT_TRUE(ReadOrEmpty(path_) == db) << "the database file was written";
  EXPECT_TRUE(Lstat(path_ + "-wal")) << "the log went";
}

// SQLite's connections hold their locks of the index as POSIX locks on the
// -shm file, which a close of any descriptor of it in the process drops:
// once a look had done so, another process took the index for a fresh one,
// truncated the file, and the connection here died of SIGBUS on its next
// read. The look keeps what it opened.
TEST_F(UntrustedWalTest, ALookDropsNoLockOfTheConnectionsOfItsProcess) {
  Database writer = OpenWriter(3);
  // The byte of the index's "first connection" lock, which every
  // connection holds shared while it has the store open.
  constexpr off_t kFirstConnectionLock = 128;
  auto othersMayTakeTheIndex = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open((path_ + "-shm").c_str(), O_RDWR);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = kFirstConnectionLock;
      l.l_len = 1;
      ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
  };
  ASSERT_FALSE(othersMayTakeTheIndex()) << "the writer holds no lock of its index";
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(UntrustedWal(path_));
    EXPECT_FALSE(UntrustedWal(path_, WalReading::kEnds));
  }
  EXPECT_FALSE(othersMayTakeTheIndex()) << "a look dropped the writer's lock of its index";
  ASSERT_FALSE(writer.Close());
}

// A store opened and closed again and again (a sync pass each time) has a
// new -shm at each open: the look keeps a descriptor of the one at the
// path only, not one of every -shm it ever read.
TEST_F(UntrustedWalTest, ALookKeepsOnlyTheIndexThatIsThere) {
  auto descriptors = [] {
    auto fds = ReadDir("/proc/self/fd");
    return fds ? fds->size() : 0;
  };
  for (int pass = 0; pass < 3; ++pass) {
    Database writer = OpenWriter(1);
    ASSERT_FALSE(writer.CheckLogBeforeWritingBack());
    ASSERT_FALSE(writer.Close());
  }
  const size_t before = descriptors();
  for (int pass = 0; pass < 20; ++pass) {
    Database writer = OpenWriter(1);
    ASSERT_FALSE(writer.CheckLogBeforeWritingBack());
    EXPECT_FALSE(UntrustedWal(path_));
    ASSERT_FALSE(writer.Close());
    ASSERT_FALSE(Lstat(path_ + "-shm")) << "the close kept its index";
  }
  EXPECT_LE(descriptors(), before + 1) << "a descriptor of every -shm read stays open";
}

}  // namespace
}  // namespace base::sqlite
