/*
 * Runs the wrappers declared in sys.h against real files in a fresh directory under /tmp that the
 * fixture makes and deletes for each test. Calls without a value return an Error that is true when
 * it holds a failure, so ASSERT_FALSE around them means success, while calls with a value return a
 * result that is true on success. Tests set up files with P and Put, then check errno values,
 * sentinel matches and the start of messages. Steps inside a test build on what earlier steps left
 * on disk, so their order matters.
 */
#include "internal/base/sys.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test_fixture.h"
#include "internal/testing/result.h"

namespace base {
namespace {

class SysTest : public testing::TempDirTest {
 protected:
  SysTest() : TempDirTest("pellmor-sys-") {}
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, std::string_view data) {
    // O_TRUNC lets a second Put of the same name replace the content. The ASSERT macros return
    // from the function they stand in, so Put has to return void, and a failure here is recorded
    // without ending the calling test.
    auto fd = Open(P(name), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(WriteAll(fd->get(), data));
  }
};

TEST_F(SysTest, ErrorsKeepErrnoAndMatchSentinels) {
  auto missing = Open(P("missing"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  // rfind with position 0 can match only at the start, so this is a prefix check. The errno text
  // after the colon comes from the C library and is left open.
  EXPECT_EQ(missing.error().Message().rfind("open " + P("missing") + ": ", 0), 0u)
      << missing.error().Message();

  ASSERT_FALSE(Mkdir(P("d"), 0700));
  Error again = Mkdir(P("d"), 0700);
  EXPECT_TRUE(Is(again, ErrExist));

  Put("a", "x");
  // The new name is the existing file itself, so the link fails with both paths in its message.
  Error link = Link(P("a"), P("a"));
  EXPECT_TRUE(Is(link, ErrExist));
  EXPECT_EQ(link.Message().rfind("link " + P("a") + " " + P("a") + ": ", 0), 0u);
}

TEST_F(SysTest, StatReportsIdentityOwnerModeAndLinks) {
  Put("f", "hello");
  // chmod sets the bits exactly, while the mode given to an open that creates a file is first cut
  // by the umask.
  ASSERT_FALSE(Chmod(P("f"), 0640));
  auto st = Lstat(P("f"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->Perm(), 0640u);
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->nlink, 1u);
  EXPECT_EQ(st->uid, ::geteuid());
  EXPECT_GT(st->mtime.time_since_epoch().count(), 0);

  ASSERT_FALSE(Link(P("f"), P("g")));
  // g is a second name for the same inode, so its identity equals that in st. The link count is 2
  // here although st, taken before the link was made, still says 1.
  auto fd = Open(P("g"), O_RDONLY);
  ASSERT_TRUE(fd);
  auto fst = Fstat(fd->get());
  ASSERT_TRUE(fst);
  EXPECT_TRUE(fst->SameFile(*st));
  EXPECT_EQ(fst->nlink, 2u);

  // The target is relative and is resolved from the folder that holds the link, so it reaches the
  // file f. Readlink gives back the stored text, not a full path.
  ASSERT_FALSE(Symlink("f", P("l")));
  auto lst = Lstat(P("l"));
  ASSERT_TRUE(lst);
  EXPECT_TRUE(lst->IsSymlink());
  auto followed = StatPath(P("l"));
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->SameFile(*st));
  auto at = Fstatat(AT_FDCWD, P("l"), /*nofollow=*/true);
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->IsSymlink());
  EXPECT_EQ(*Readlink(P("l")), "f");

  // Absent is no error; any other failure still is, with its text.
  auto present = FstatatIfExists(AT_FDCWD, P("l"), /*nofollow=*/true);
  // There are two layers to test: the outer result is false on a failure, and the inner optional
  // is empty when the name is absent.
  ASSERT_TRUE(present && *present);
  EXPECT_TRUE((*present)->IsSymlink());
  auto absent = FstatatIfExists(AT_FDCWD, P("none"), true);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_FALSE(absent->has_value());
  // f is a regular file, so looking below it gives ENOTDIR, which must not be taken for an absent
  // name.
  auto below = FstatatIfExists(AT_FDCWD, P("f/x"), true);
  ASSERT_FALSE(below);
  EXPECT_TRUE(HasErrno(below.error(), ENOTDIR));
  EXPECT_FAILS_WITH(below, ::pellmorbus::testing::ErrorText(Fstatat(AT_FDCWD, P("f/x"), true)));
}

TEST_F(SysTest, NoFollowOpensRefuseLinks) {
  ASSERT_FALSE(MkdirAll(P("a/b/c"), 0700));
  Put("a/b/c/file", "data");
  ASSERT_FALSE(Symlink(P("a/b"), P("link")));

  auto root = OpenDirNoFollow(dir_);
  ASSERT_TRUE(root);
  // The path splits into a, b and c, so walked ends as a descriptor of c, and the opens below are
  // relative to it.
  auto walked = WalkDirsNoFollow(root->get(), SplitPathComponents("a//./b/c/"));
  ASSERT_TRUE(walked) << walked.error().Message();
  auto f = OpenAtNoFollow(walked->get(), "file", O_RDONLY);
  ASSERT_TRUE(f);
  EXPECT_EQ(*ReadAll(f->get()), "data");

  // The link leads to a/b, which does hold c, so a walk that followed links would succeed here.
  // ELOOP shows that links in the middle of a path are refused too.
  auto via_link = WalkDirsNoFollow(root->get(), SplitPathComponents("link/c"));
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(HasErrno(via_link.error(), ELOOP)) << via_link.error().Message();
  EXPECT_FAILS_WITH_ERRNO(OpenDirNoFollow(P("link")), ELOOP);

  ASSERT_FALSE(Symlink("file", P("a/b/c/flink")));
  auto flink = OpenAtNoFollow(walked->get(), "flink", O_RDONLY);
  ASSERT_FALSE(flink);
  EXPECT_TRUE(HasErrno(flink.error(), ELOOP));

  auto notdir = OpenDirAtNoFollow(walked->get(), "file");
  ASSERT_FALSE(notdir);
  EXPECT_TRUE(HasErrno(notdir.error(), ENOTDIR));
}

TEST_F(SysTest, SplitPathComponents) {
  EXPECT_EQ(SplitPathComponents(""), std::vector<std::string>{});
  EXPECT_EQ(SplitPathComponents("./"), std::vector<std::string>{});
  EXPECT_EQ(SplitPathComponents("a/./b//c"), (std::vector<std::string>{"a", "b", "c"}));
  // Empty and "." parts are dropped, but ".." is kept, so a caller still sees it.
  EXPECT_EQ(SplitPathComponents("/a/../b"), (std::vector<std::string>{"a", "..", "b"}));
}

TEST_F(SysTest, RenameModes) {
  Put("a", "A");
  Put("b", "B");
  Error nr = RenameAt2(AT_FDCWD, P("a"), AT_FDCWD, P("b"), RenameMode::kNoReplace);
  ASSERT_TRUE(nr);
  // b exists, so the call fails either way. EINVAL or ENOSYS means the kernel or file system lacks
  // the flag, and the skip also leaves out the exchange below.
  if (HasErrno(nr, EINVAL) || HasErrno(nr, ENOSYS)) GTEST_SKIP() << "no renameat2 here";
  EXPECT_TRUE(Is(nr, ErrExist));
  EXPECT_EQ(*ReadFile(P("b")), "B");

  // After the swap a holds "B" and b holds "A". The "B" then moves from a to c and last over b,
  // which is what the final check reads.
  ASSERT_FALSE(RenameAt2(AT_FDCWD, P("a"), AT_FDCWD, P("b"), RenameMode::kExchange));
  EXPECT_EQ(*ReadFile(P("a")), "B");
  EXPECT_EQ(*ReadFile(P("b")), "A");

  ASSERT_FALSE(RenameAt2(AT_FDCWD, P("a"), AT_FDCWD, P("c"), RenameMode::kNoReplace));
  EXPECT_FAILS_AS(ReadFile(P("a")), ErrNotExist);
  ASSERT_FALSE(Rename(P("c"), P("b")));
  EXPECT_EQ(*ReadFile(P("b")), "B");
}

TEST_F(SysTest, FlockExcludesOtherOpenFiles) {
  Put("lock", "");
  // flock locks belong to the open file description, so two separate opens conflict even within
  // one process. Duplicates of a single descriptor would share the lock.
  auto a = Open(P("lock"), O_RDWR);
  auto b = Open(P("lock"), O_RDWR);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(Flock(a->get(), LockKind::kExclusive, false));
  // With true as the last argument a held lock is reported at once. With false this call would
  // wait forever, since a is released only further down.
  Error held = Flock(b->get(), LockKind::kExclusive, true);
  EXPECT_TRUE(Is(held, ErrWouldBlock)) << held.Message();
  EXPECT_TRUE(Is(Flock(b->get(), LockKind::kShared, true), ErrWouldBlock));
  ASSERT_FALSE(Funlock(a->get()));
  EXPECT_FALSE(Flock(b->get(), LockKind::kExclusive, true));
  // Closing the descriptor releases the lock.
  ASSERT_FALSE(b->Close());
  EXPECT_FALSE(Flock(a->get(), LockKind::kExclusive, true));
  EXPECT_FALSE(b->Close());  // closing twice is no error
}

TEST_F(SysTest, MkdirAllReadAllAndRemove) {
  // The trailing slash is accepted, and the repeated call shows that an existing tree is no error.
  ASSERT_FALSE(MkdirAll(P("x/y/z/"), 0700));
  ASSERT_FALSE(MkdirAll(P("x/y/z"), 0700));
  EXPECT_EQ(Lstat(P("x/y"))->Perm(), 0700u);
  Put("x/file", std::string(40000, 'q'));
  EXPECT_TRUE(HasErrno(MkdirAll(P("x/file/sub"), 0700), ENOTDIR));
  // The last component exists but is a file, and this too is ENOTDIR, where a plain mkdir would
  // say EEXIST.
  EXPECT_TRUE(HasErrno(MkdirAll(P("x/file"), 0700), ENOTDIR));

  auto fd = Open(P("x/file"), O_RDONLY);
  ASSERT_TRUE(fd);
  // The limit stops the read at 1025 bytes and leaves the file offset there, so the next call
  // returns the other 38975.
  EXPECT_EQ(ReadAll(fd->get(), 1025)->size(), 1025u);
  EXPECT_EQ(ReadAll(fd->get())->size(), 40000u - 1025u);
  ASSERT_FALSE(Fsync(fd->get()));
  ASSERT_FALSE(FsyncDir(P("x")));
  EXPECT_TRUE(Is(FsyncDir(P("nope")), ErrNotExist));

  ASSERT_FALSE(Fchmod(fd->get(), 0604));
  EXPECT_EQ(Fstat(fd->get())->Perm(), 0604u);

  ASSERT_FALSE(Remove(P("x/file")));
  // x/y is still there after this, which is why removing x fails next.
  ASSERT_FALSE(Remove(P("x/y/z")));
  EXPECT_TRUE(Is(Remove(P("x")), ErrExist));  // not empty
  ASSERT_FALSE(RemoveAll(P("x")));
  ASSERT_FALSE(RemoveAll(P("x")));
  EXPECT_FAILS_AS(Lstat(P("x")), ErrNotExist);
}

// ReadFile reads a regular file through a link, and never waits on a named
// pipe put in a file's place (the open of one for reading waits for a
// writer): it refuses it as no regular file.
TEST_F(SysTest, ReadFileRefusesWhatIsNoRegularFileWithoutWaiting) {
  Put("file", "bytes");
  ASSERT_FALSE(Symlink(P("file"), P("link")));
  EXPECT_EQ(ReadFile(P("link")).value_or(""), "bytes");
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  auto fifo = ReadFile(P("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "read " + P("fifo") + ": not a regular file");
  EXPECT_FAILS_AS(ReadFile(P("missing")), ErrNotExist);
}

// FsyncDir syncs the directory it is given, never the one holding it: a
// file or a missing name fails with the open's error.
TEST_F(SysTest, FsyncDirSyncsTheNamedDirectory) {
  ASSERT_FALSE(Mkdir(P("d"), 0700));
  Put("d/f", "x");
  const struct {
    std::string path;
    int err;  // 0: synced
  } cases[] = {{"", 0}, {P("d"), 0}, {P("d/"), 0}, {P("d/f"), ENOTDIR}, {P("d/missing"), ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = FsyncDir(c.path);
    if (c.err == 0) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(HasErrno(err, c.err)) << err.Message();
    EXPECT_EQ(err.Message().rfind("open " + c.path + ": ", 0), 0u) << err.Message();
  }
}

TEST_F(SysTest, WriteNewFileAndRenameReplacesOnlyFromAFreshTemp) {
  Put("target", "old");
  ASSERT_FALSE(WriteNewFileAndRename(P(".tmp"), P("target"), "new", 0640));
  EXPECT_EQ(*ReadFile(P("target")), "new");
  EXPECT_EQ(Lstat(P("target"))->Perm(), 0640u);
  EXPECT_FAILS_AS(Lstat(P(".tmp")), ErrNotExist);

  // A temp name someone else holds is refused and left to them.
  Put(".taken", "theirs");
  EXPECT_TRUE(Is(WriteNewFileAndRename(P(".taken"), P("target"), "other", 0600), ErrExist));
  EXPECT_EQ(*ReadFile(P(".taken")), "theirs");
  EXPECT_EQ(*ReadFile(P("target")), "new");

  // A rename that fails takes the temp away with it.
  ASSERT_FALSE(MkdirAll(P("dir/inner"), 0700));
  // A file cannot be renamed over a directory, so this fails after the temp has been written.
  EXPECT_TRUE(WriteNewFileAndRename(P(".tmp"), P("dir"), "x", 0600));
  EXPECT_FAILS_AS(Lstat(P(".tmp")), ErrNotExist);
}

TEST_F(SysTest, AtVariants) {
  auto root = OpenDirNoFollow(dir_);
  ASSERT_TRUE(root);
  ASSERT_FALSE(MkdirAt(root->get(), "d", 0700));
  EXPECT_TRUE(Is(MkdirAt(root->get(), "d", 0700), ErrExist));
  auto f = OpenAtNoFollow(root->get(), "d/f", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f);
  ASSERT_FALSE(WriteAll(f->get(), "z"));
  ASSERT_FALSE(LinkAt(root->get(), "d/f", root->get(), "g", 0));
  EXPECT_EQ(Fstatat(root->get(), "g", true)->nlink, 2u);
  ASSERT_FALSE(UnlinkAt(root->get(), "g", 0));
  EXPECT_TRUE(Is(UnlinkAt(root->get(), "g", 0), ErrNotExist));
  // The file has to go before its folder, and a folder needs AT_REMOVEDIR.
  ASSERT_FALSE(UnlinkAt(root->get(), "d/f", 0));
  ASSERT_FALSE(UnlinkAt(root->get(), "d", AT_REMOVEDIR));
  auto cwd = Getcwd();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->front(), '/');
  // Both sides are resolved, so the check also holds where /tmp is itself a link.
  EXPECT_EQ(*Realpath(dir_ + "/."), *Realpath(dir_));
}

TEST_F(SysTest, StatfsOfPathAndDescriptorAgree) {
  Put("f", "x");
  auto by_path = StatfsPath(P("f"));
  ASSERT_TRUE(by_path) << by_path.error().Message();
  auto fd = Open(P("f"), O_RDONLY);
  ASSERT_TRUE(fd);
  auto by_fd = Fstatfs(fd->get());
  ASSERT_TRUE(by_fd);
  EXPECT_EQ(by_path->fsid[0], by_fd->fsid[0]);
  EXPECT_EQ(by_path->fsid[1], by_fd->fsid[1]);
  // Free space can change between the two calls, so only lower bounds are checked, not equality.
  EXPECT_GT(by_path->block_size, 0);
  EXPECT_GE(by_path->AvailableBytes(), 0);
  EXPECT_FAILS_AS(StatfsPath(P("missing")), ErrNotExist);
}

}  // namespace
}  // namespace base
