/*
 * Drives the file primitives of safe_io against a real temporary tree and checks the returned
 * data, the exact error text or errno, and what is left on disk. Cases build their files through
 * the fixture, whose P turns a relative name into a full path. Outcomes that need a race or a
 * failing system call are produced by replacing a seam such as ReadChunk or RenameAt2 for one
 * scope. The whole read and the streamed read are held to the same refusals, so a changed error
 * text in one shows up against the other.
 */
#include "internal/pellmorsync/files/safe_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/pellmorsync/files/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

using base::Error;

class SafeIOTest : public testing::FilesTest {};

// Runs fn once, at the first chunk read of the package.
struct OnFirstRead {
  // The replacement lambda keeps a pointer to this object, so a hook must stay where it was built
  // for as long as it is installed.
  explicit OnFirstRead(std::function<void()> fn)
      : override_(ReadChunk, [this, fn = std::move(fn)](int fd, void* buf, size_t n) {
          // The exchange marks the hook as fired before fn runs, so a read made by fn itself goes
          // straight through. fn runs before the first byte is read but after the file was opened,
          // which is the window the race tests need.
          if (!fired_.exchange(true)) fn();
          return base::Read(fd, buf, n);
        }) {}
  // Declared before override_, so it exists before the lambda can run and outlives the override on
  // destruction.
  std::atomic<bool> fired_{false};
  base::ScopedOverride<base::Result<size_t>(int, void*, size_t)> override_;
};

TEST_F(SafeIOTest, Sha256HexAndOwnership) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  base::Stat st;
  st.uid = 77;
  // Pins the effective uid at 77, so the result does not depend on the account that runs the test.
  base::ScopedOverride euid(Geteuid, [] { return uid_t{77}; });
  EXPECT_TRUE(fileOwnedByCurrentUser(st));
  st.uid = 78;
  EXPECT_FALSE(fileOwnedByCurrentUser(st));
}

TEST_F(SafeIOTest, FileSystemQueries) {
  Mkdir("a");
  Put("a/f", "x");
  auto id_dir = filesystemID(P("a"));
  auto id_file = filesystemID(P("a/f"));
  ASSERT_TRUE(id_dir) << id_dir.error().Message();
  // A directory and a file directly in it lie on one filesystem, so the two ids must agree, and so
  // must the id read from an open descriptor below.
  EXPECT_EQ(*id_dir, *id_file);
  // The middle of the id differs between machines, so just its two ends are checked; rfind from
  // position 0 is a prefix test.
  EXPECT_EQ(id_dir->rfind("unix:{[", 0), 0u) << *id_dir;
  EXPECT_EQ(id_dir->substr(id_dir->size() - 2), "]}");
  auto fd = base::Open(P("a/f"), O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(*fileFilesystemID(fd->get()), *id_dir);
  auto avail = availableDiskBytes(P("a"));
  ASSERT_TRUE(avail);
  EXPECT_GT(*avail, 0);
  EXPECT_FAILS_WITH_ERRNO(filesystemID(P("missing")), ENOENT);
  // The replaceable values default to the real queries.
  EXPECT_EQ(*FilesystemID(P("a")), *id_dir);
  EXPECT_TRUE(AvailableDiskBytes(P("a")).has_value());
  EXPECT_TRUE(GenerationAvailableDiskBytes(P("a")).has_value());
}

TEST_F(SafeIOTest, ReadRegularFileNoFollow) {
  Put("f", "hello");
  auto r = readRegularFileNoFollow(P("f"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data, "hello");
  EXPECT_EQ(r->stat.ino, Ino("f"));

  // A base::Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded; a
  // base::Result is the other way round.
  ASSERT_FALSE(base::Symlink(P("f"), P("link")));
  EXPECT_FAILS_WITH_ERRNO(readRegularFileNoFollow(P("link")), ELOOP);

  // A named pipe is refused at once instead of blocking the read.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_FAILS_WITH(readRegularFileNoFollow(P("fifo")), "refusing non-regular file " + P("fifo"));

  EXPECT_FAILS_WITH_ERRNO(readRegularFileNoFollow(P("missing")), ENOENT);
}

TEST_F(SafeIOTest, ReadRegularFileNoFollowSeesTheNameMovedDuringRead) {
  Put("f", "old");
  Put("other", "new");
  // The rename puts another inode at the name while the descriptor still reads the old one. The
  // bytes would be intact, but they no longer belong to the name, so the read must fail.
  OnFirstRead hook([&] { ASSERT_FALSE(base::Rename(P("other"), P("f"))); });
  EXPECT_FAILS_WITH(readRegularFileNoFollow(P("f")), "regular file " + P("f") + " changed during read");
}

TEST_F(SafeIOTest, ReadRegularFileBeneathRefusesUnsafeRelativePaths) {
  Mkdir("root");
  Put("root/f", "x");
  // Three kinds are refused: an absolute path, paths that climb out of the root ("a/../../f"
  // reduces to "../f"), and names such as "." or "./" that mean the root itself.
  for (const char* rel : {"/etc/passwd", ".", "..", "../f", "a/../../f", "", "./"}) {
    SCOPED_TRACE(rel);
    auto r = readRegularFileBeneath(base::Background(), P("root"), rel, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unsafe relative file path");
  }
}

TEST_F(SafeIOTest, ReadRegularFileBeneath) {
  Mkdir("root");
  Mkdir("root/sub");
  Put("root/sub/f", "payload");
  Put("outside", "secret");
  const base::Context bg = base::Background();

  // A ".." is accepted when the path stays inside the root: "sub/../sub/f" reduces to "sub/f".
  auto r = readRegularFileBeneath(bg, P("root"), "sub/../sub/f", 100);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data, "payload");
  EXPECT_EQ(r->stat.size, 7);

  // No link is followed below the root, neither a directory nor the file.
  ASSERT_FALSE(base::Symlink(P("root/sub"), P("root/dirlink")));
  ASSERT_FALSE(base::Symlink(P("outside"), P("root/sub/filelink")));
  // The link leads to a real directory inside the root and is still refused, so the rule is about
  // the link and not about where it ends.
  EXPECT_FAILS_WITH_ERRNO(readRegularFileBeneath(bg, P("root"), "dirlink/f", 100), ELOOP);
  EXPECT_FAILS_WITH_ERRNO(readRegularFileBeneath(bg, P("root"), "sub/filelink", 100), ELOOP);
  // Nor the root itself.
  ASSERT_FALSE(base::Symlink(P("root"), P("rootlink")));
  EXPECT_FAILS_WITH_ERRNO(readRegularFileBeneath(bg, P("rootlink"), "sub/f", 100), ELOOP);

  // A second hard link raises the link count to 2, which alone makes the read fail; it is removed
  // again so the quota cases below meet a single-link file.
  ASSERT_FALSE(base::Link(P("root/sub/f"), P("root/second")));
  EXPECT_FAILS_WITH(readRegularFileBeneath(bg, P("root"), "sub/f", 100),
            "bounded read requires a single-link regular file");
  ASSERT_FALSE(base::Unlink(P("root/second")));

  // The payload has 7 bytes, so a limit of 6 refuses it and a limit of 7 lets it through: the
  // limit is inclusive.
  EXPECT_FAILS_WITH(readRegularFileBeneath(bg, P("root"), "sub/f", 6),
            "bounded read exceeds file quota");
  EXPECT_TRUE(readRegularFileBeneath(bg, P("root"), "sub/f", 7).has_value());

  auto [ctx, cancel] = base::WithCancel(bg);
  // Cancelled before the call, so a file that would otherwise be read gives the context's error.
  cancel();
  EXPECT_FAILS_AS(readRegularFileBeneath(ctx, P("root"), "sub/f", 100), base::ErrCanceled);
}

TEST_F(SafeIOTest, ReadRegularFileBeneathSeesAppendsDuringRead) {
  Mkdir("root");
  Put("root/f", "0123456789");
  struct Case {
    int64_t max;
    const char* want;
  };
  // The file grows from 10 to 18 bytes during the read. Under 1000 the growth itself is reported;
  // under 12 the first size still fits, but 18 does not, and the quota error is the one returned.
  for (const Case& c : {Case{1000, "bounded read source changed"}, Case{12, "bounded read exceeds file quota"}}) {
    SCOPED_TRACE(c.want);
    Put("root/f", "0123456789");
    // Built anew in each round, because a hook fires once; leaving the loop body restores the real
    // read.
    OnFirstRead hook([&] {
      // Appending keeps the inode and the name, so the change can be noticed by size but not by
      // identity, unlike the rename case above.
      auto fd = base::Open(P("root/f"), O_WRONLY | O_APPEND);
      ASSERT_TRUE(fd);
      ASSERT_FALSE(base::WriteAll(fd->get(), "appended"));
    });
    auto r = readRegularFileBeneath(base::Background(), P("root"), "f", c.max);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The streamed read gives the bytes the whole read gives, in chunks of at
// most 64 KiB, and refuses what it refuses.
TEST_F(SafeIOTest, StreamRegularFileBeneathMatchesTheWholeRead) {
  Mkdir("root");
  std::string big(200000, 'b');
  // Digits at steps of 4099 bytes make the 64 KiB pieces differ from one another, so a lost,
  // repeated or swapped chunk changes the result.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('0' + i % 10);
  Put("root/big", big);
  Put("root/f", "0123456789");
  const base::Context bg = base::Background();
  std::string got;
  size_t chunks = 0, largest = 0;
  auto collect = [&](std::string_view chunk) {
    got += chunk;
    ++chunks;
    largest = std::max(largest, chunk.size());
  };
  auto st = streamRegularFileBeneath(bg, P("root"), "big", 1 << 20, collect);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->size, 200000);
  // Compared as a bool so that a mismatch does not print both 200000-byte strings.
  EXPECT_TRUE(got == big);
  // Three full chunks hold 196608 bytes, fewer than 200000, so a fourth is needed.
  EXPECT_GE(chunks, 4u);
  EXPECT_LE(largest, 65536u);

  // The cases run in order, and the last one's extra link stays in place until it is unlinked
  // after the loop.
  struct Case {
    const char* rel;
    int64_t max;
    std::function<void()> setup;
    const char* want;
  } cases[] = {
      {"../f", 100, [] {}, "unsafe relative file path"},
      {"f", 9, [] {}, "bounded read exceeds file quota"},
      {"f", 100, [&] { ASSERT_FALSE(base::Link(P("root/f"), P("root/second"))); },
       "bounded read requires a single-link regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    c.setup();
    // Both reads run on the same state after one setup, so a difference in their errors comes from
    // the functions themselves.
    auto whole = readRegularFileBeneath(bg, P("root"), c.rel, c.max);
    auto streamed = streamRegularFileBeneath(bg, P("root"), c.rel, c.max, [](std::string_view) {});
    ASSERT_FALSE(whole);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().Message(), c.want);
    EXPECT_EQ(whole.error().Message(), c.want);
  }
  ASSERT_FALSE(base::Unlink(P("root/second")));

  // Installed after the loop so that its single shot is spent on the streamed read below; 18 bytes
  // stay under the limit of 1000, which leaves the size change as the error.
  OnFirstRead hook([&] {
    auto fd = base::Open(P("root/f"), O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), "appended"));
  });
  EXPECT_FAILS_WITH(streamRegularFileBeneath(bg, P("root"), "f", 1000, [](std::string_view) {}),
                    "bounded read source changed");
}

TEST_F(SafeIOTest, RejectSymlinkAncestors) {
  Mkdir("d");
  Put("d/file", "");
  ASSERT_FALSE(base::Symlink(P("d"), P("link")));
  EXPECT_FALSE(rejectSymlinkAncestors(P("d/file")));
  // Components that do not exist are no objection, so a path still to be created passes.
  EXPECT_FALSE(rejectSymlinkAncestors(P("d/missing/deeper")));
  // The message names the component that stopped the walk, here d/file, and not the whole path
  // asked for.
  EXPECT_EQ(rejectSymlinkAncestors(P("d/file/x")).Message(), P("d/file") + " is not a directory");
  EXPECT_EQ(rejectSymlinkAncestors(P("link/file")).Message(), P("link") + " is a symbolic link");
  EXPECT_EQ(rejectSymlinkAncestors(P("link")).Message(), P("link") + " is a symbolic link");

  // A relative path is examined from the working directory.
  auto cwd = base::Getcwd();
  ASSERT_TRUE(cwd);
  ASSERT_EQ(::chdir(P("").c_str()), 0);
  Error rel = rejectSymlinkAncestors("link/file");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
  EXPECT_EQ(rel.Message(), P("link") + " is a symbolic link");
}

TEST_F(SafeIOTest, MkdirAllDurableWithFlushesEveryNewEntry) {
  std::vector<std::string> flushed;
  // Records the order of flushes and still performs the real one.
  dirFlushFunc record = [&](const std::string& dir) {
    flushed.push_back(dir);
    return syncSnapshotPushJournalDir(dir);
  };
  Mkdir("a");
  // An existing directory: nothing is made and its parent is still flushed.
  ASSERT_FALSE(mkdirAllDurableWith(P("a"), 0700, record));
  EXPECT_EQ(flushed, std::vector<std::string>{dir_});

  flushed.clear();
  ASSERT_FALSE(mkdirAllDurableWith(P("a/b/c/"), 0750, record));
  // The parent of the existing "a" comes first, then "a" for its new entry b, then "a/b" for its
  // new entry c. The trailing slash adds no step, and c itself, still empty, is not flushed.
  EXPECT_EQ(flushed, (std::vector<std::string>{dir_, P("a"), P("a/b")}));
  EXPECT_TRUE(base::StatPath(P("a/b/c"))->IsDir());

  Put("a/file", "");
  EXPECT_EQ(mkdirAllDurableWith(P("a/file/x/y"), 0700, record).Message(),
            "mkdir " + P("a/file") + ": path component is not a directory");
  EXPECT_EQ(mkdirAllDurableWith(P("a/file"), 0700, record).Message(),
            "mkdir " + P("a/file") + ": path component is not a directory");

  // A failing flush stops the walk.
  dirFlushFunc failing = [](const std::string&) { return base::Error::New("flush refused"); };
  EXPECT_EQ(mkdirAllDurableWith(P("a/new"), 0700, failing).Message(), "flush refused");
  // The first flush, for the parent of "a", already fails, and no new directory is left behind.
  EXPECT_FALSE(Exists("a/new"));
}

TEST_F(SafeIOTest, AtomicWriteFileReplacesWithModeAndLeavesNoTemporary) {
  testing::ScopedUmask umask(077);
  ASSERT_FALSE(atomicWriteFile(P("state/x/file"), "one", 0644));
  EXPECT_EQ(Get("state/x/file"), "one");
  // Under umask 077 a plain create with 0644 would give 0600, so the full mode shows that it is
  // set regardless of the umask.
  EXPECT_EQ(Perm("state/x/file"), 0644u);
  EXPECT_EQ(Perm("state/x"), 0700u);
  const uint64_t first = Ino("state/x/file");
  ASSERT_FALSE(atomicWriteFile(P("state/x/file"), "two", 0600));
  EXPECT_EQ(Get("state/x/file"), "two");
  // A different inode shows that the file was replaced by a new one and not rewritten in place.
  EXPECT_NE(Ino("state/x/file"), first);
  EXPECT_EQ(List("state/x"), std::vector<std::string>{"file"});

  // A failed publication keeps the old content and removes the temporary.
  base::ScopedOverride fail(RenameAt2, [](int, const std::string&, int, const std::string&, base::RenameMode) {
    return base::Error::FromErrno("renameat2", EIO);
  });
  // The errno of the failed rename must reach the caller unchanged.
  EXPECT_TRUE(base::HasErrno(atomicWriteFile(P("state/x/file"), "three", 0600), EIO));
  EXPECT_EQ(Get("state/x/file"), "two");
  EXPECT_EQ(List("state/x"), std::vector<std::string>{"file"});
}

TEST_F(SafeIOTest, WriteJSON0600AndReadJSON) {
  // With no umask, the private modes checked below must come from the code itself.
  testing::ScopedUmask umask(0);
  nlohmann::ordered_json v = {{"b", 1}, {"a", {{"c", "x<y"}}}};
  ASSERT_FALSE(writeJSON0600(P("s/v.json"), v));
  // Pins the format byte for byte: insertion order (b before a), two-space indent, a final
  // newline, and "<" written as an escape that reads back as "<".
  EXPECT_EQ(Get("s/v.json"), "{\n  \"b\": 1,\n  \"a\": {\n    \"c\": \"x\\u003cy\"\n  }\n}\n");
  EXPECT_EQ(Perm("s/v.json"), 0600u);
  EXPECT_EQ(Perm("s"), 0700u);

  nlohmann::json back;
  ASSERT_FALSE(readJSON(P("s/v.json"), back));
  EXPECT_EQ(back["a"]["c"], "x<y");
  EXPECT_TRUE(base::HasErrno(readJSON(P("s/missing.json"), back), ENOENT));
  Put("bad.json", "{");
  EXPECT_EQ(readJSON(P("bad.json"), back).Message(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace pellmorsync::detail
