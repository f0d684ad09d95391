/*
 * Runs directory handles and the path forms against real files in a temporary tree, checking error
 * texts or errno values together with what is left on disk. Most tests open a handle on a parent
 * directory, record a file's identity and hash, change the tree, and then show how a mutation
 * reacts to the stale record. Races, failures and foreign owners are produced by scoped overrides
 * of system-call hooks, which last until the end of their block. Where names depend on process id
 * and clock, both are pinned so that exact stage and removal names can be compared.
 */
#include "internal/pellmorsync/files/managed_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/result.h"

namespace pellmorsync::detail {
namespace {

using base::Error;
using RenameFn = base::Error(int, const std::string&, int, const std::string&, base::RenameMode);
using LinkFn = base::Error(int, const std::string&, int, const std::string&, int);

// Every test starts with an empty directory root inside the fixture's tree. Names given to the
// helpers are relative to that tree, so they carry the leading "root/"; files beside root serve as
// entries outside the managed tree.
class ManagedDirTest : public testing::FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    Mkdir("root");
    root_ = P("root");
  }
  // The target itself need not exist, since only its parent is opened. A failure is recorded but
  // does not stop the test, which then goes on with an empty handle.
  managedMutationDir Open(const std::string& target_rel, bool create = true) {
    auto dir = openManagedMutationDir(root_, P(target_rel), create);
    EXPECT_TRUE(dir) << dir.error().Message();
    return dir ? std::move(*dir) : managedMutationDir();
  }
  // Takes a snapshot of identity and hash at the moment of the call. Tests pass it later as the
  // expected state, so it must be taken before the change under test; a failed read yields an
  // empty record.
  managedContentInfo Info(const managedMutationDir& dir, const std::string& rel) {
    auto r = dir.read(P(rel));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->info : managedContentInfo{};
  }
  // Replaces rel by a new file with data (rename over it: a new inode).
  void Replace(const std::string& rel, std::string_view data) {
    // The old file still exists while the new one is written, so the two cannot share an inode
    // number. The ASSERT leaves only this helper, not the calling test.
    Put(rel + ".new", data);
    ASSERT_FALSE(base::Rename(P(rel + ".new"), P(rel)));
  }
  // Rewrites rel in place (same inode).
  void Rewrite(const std::string& rel, std::string_view data) {
    // Without O_CREAT the file must already exist. Truncating keeps device and inode, so
    // afterwards only the content hash can reveal the change.
    auto fd = base::Open(P(rel), O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(base::WriteAll(fd->get(), data));
  }
  std::string root_;
};

TEST_F(ManagedDirTest, OpenRefusesRelativePathsAndEscapes) {
  struct Case {
    std::string root, target, want;
  };
  const std::string abs_msg = "managed mutation requires absolute root and target paths";
  const std::string esc_msg = "managed mutation path escapes its root";
  // Both paths must be absolute, and the target must lie strictly below root after cleaning. In
  // the last case "/a/../../f" first cancels a, then steps out of root and ends at a sibling f.
  // Root itself is refused too, with or without a trailing slash, although creation is allowed in
  // each case.
  for (const Case& c : {
           Case{"root", P("root/f"), abs_msg},
           Case{root_, "root/f", abs_msg},
           Case{root_, root_, esc_msg},
           Case{root_, root_ + "/", esc_msg},
           Case{root_, P("elsewhere/f"), esc_msg},
           Case{root_, root_ + "/../f", esc_msg},
           Case{root_, root_ + "/a/../../f", esc_msg},
       }) {
    SCOPED_TRACE(c.root + " " + c.target);
    auto dir = openManagedMutationDir(c.root, c.target, true);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(), c.want);
  }
}

TEST_F(ManagedDirTest, OpenRefusesLinksAndUnsafeDirectories) {
  Mkdir("root/sub");
  ASSERT_FALSE(base::Symlink(P("root"), P("rootlink")));
  ASSERT_FALSE(base::Symlink(P("root/sub"), P("root/sublink")));
  // A link anywhere on the root's path or among the parents.
  EXPECT_FAILS_WITH_ERRNO(openManagedMutationDir(P("rootlink"), P("rootlink/f"), true), ELOOP);
  // Here the link is a middle component of the root path, where O_NOFOLLOW on a single whole-path
  // open would not catch it; hence the walk from "/" one component at a time.
  EXPECT_FAILS_WITH_ERRNO(openManagedMutationDir(P("rootlink/sub"), P("rootlink/sub/f"), true), ELOOP);
  EXPECT_FAILS_WITH_ERRNO(openManagedMutationDir(root_, P("root/sublink/f"), true), ELOOP);

  // 0770 adds group write and 0707 below adds write for others, while 0755 is accepted at the end.
  // The differing messages tell whether root or a parent was refused.
  ASSERT_FALSE(base::Chmod(P("root/sub"), 0770));
  EXPECT_FAILS_WITH(openManagedMutationDir(root_, P("root/sub/f"), true),
            "managed parent descriptor is not a private owned directory");
  ASSERT_FALSE(base::Chmod(root_, 0707));
  EXPECT_FAILS_WITH(openManagedMutationDir(root_, P("root/f"), true),
            "managed root descriptor is not a private owned directory");
  ASSERT_FALSE(base::Chmod(root_, 0755));
  {
    // Reporting another effective user makes the directory look foreign without a real change of
    // owner, so the test needs no privileges.
    base::ScopedOverride euid(Geteuid, [] { return uid_t{4321}; });
    EXPECT_FAILS_WITH(openManagedMutationDir(root_, P("root/f"), true),
              "managed root descriptor is not a private owned directory");
  }
  // The same root opens once mode and user are back to normal, which ties the refusals above to
  // those two conditions. With the target directly in root, the handle's path is root itself.
  auto dir = openManagedMutationDir(root_, P("root/f"), true);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(dir->path, root_);
}

TEST_F(ManagedDirTest, OpenCreatesMissingParentsDurably) {
  std::vector<uint64_t> flushed;
  // Records the inode behind each flushed descriptor, so the order of flushes can be compared with
  // directories by identity.
  base::ScopedOverride rec(Fsync, [&](int fd) {
    flushed.push_back(base::Fstat(fd)->ino);
    return base::Fsync(fd);
  });
  {
    // With a zero umask nothing is masked off, so 0755 has to come from the mode the code asks
    // for.
    testing::ScopedUmask umask(0);
    auto dir = openManagedMutationDir(root_, P("root/a/b/t.md"), true);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(dir->path, P("root/a/b"));
  }
  EXPECT_EQ(Perm("root/a"), 0755u);
  EXPECT_EQ(Perm("root/a/b"), 0755u);
  // Each new directory is followed by a flush of the one that holds it.
  EXPECT_EQ(flushed, (std::vector<uint64_t>{Ino("root"), Ino("root/a")}));

  // Without create, a missing parent is an error and nothing is made on the way.
  EXPECT_FAILS_WITH_ERRNO(openManagedMutationDir(root_, P("root/x/t.md"), false), ENOENT);
  EXPECT_FALSE(Exists("root/x"));
}

TEST_F(ManagedDirTest, MethodsRefuseEntriesOfOtherDirectories) {
  Mkdir("root/sub");
  Put("root/sub/f", "x");
  managedMutationDir dir = Open("root/f");
  EXPECT_FAILS_WITH(dir.read(P("root/sub/f")), "managed mutation crossed parent directories");
  // The empty expected record plays no part: the path is refused before any comparison. For
  // exchange, one foreign operand is enough.
  EXPECT_EQ(dir.removeIfSame(P("elsewhere"), {}).Message(), "managed mutation crossed parent directories");
  EXPECT_EQ(dir.exchange(P("root/a"), P("root/sub/f")).Message(), "managed mutation crossed parent directories");
  EXPECT_EQ(dir.name(P("root/f")).value(), "f");
  // The path is cleaned before its parent is compared, so a detour through sub that comes back to
  // root is accepted as "g".
  EXPECT_EQ(dir.name(P("root/sub/../g")).value(), "g");
}

TEST_F(ManagedDirTest, ReadVerifiesOwnedRegularFilesWithinTheBound) {
  Put("root/f", "0123456789");
  Mkdir("root/d");
  ASSERT_EQ(::mkfifo(P("root/fifo").c_str(), 0600), 0);
  ASSERT_FALSE(base::Symlink(P("root/f"), P("root/link")));
  managedMutationDir dir = Open("root/f");

  auto r = dir.read(P("root/f"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->data, "0123456789");
  EXPECT_EQ(r->info.contentHash, base::SHA256("0123456789"));
  EXPECT_EQ(r->info.stat.ino, Ino("root/f"));

  const std::string refused = "managed mutation requires an owned regular file";
  EXPECT_FAILS_WITH(dir.read(P("root/d")), refused);
  EXPECT_FAILS_WITH(dir.read(P("root/fifo")), refused);  // does not block
  // A link is refused while opening, even though it points to a good file in the same directory;
  // the directory and the FIFO above fail on the file type instead.
  EXPECT_FAILS_WITH_ERRNO(dir.read(P("root/link")), ELOOP);
  {
    base::ScopedOverride euid(Geteuid, [] { return uid_t{4321}; });
    EXPECT_FAILS_WITH(dir.read(P("root/f")), refused);
  }
  // The bound is inclusive: with a limit of 9, the ten-byte file is refused and the nine-byte one
  // written below is read.
  base::ScopedOverride bound(ManagedFileByteQuota, [] { return int64_t{9}; });
  EXPECT_FAILS_WITH(dir.read(P("root/f")), "managed mutation file exceeds the read bound");
  Put("root/f", "012345678");
  EXPECT_TRUE(dir.read(P("root/f")).has_value());
}

TEST_F(ManagedDirTest, CreateStageNamesModeAndExhaustion) {
  base::ScopedOverride pid(Getpid, [] { return pid_t{4242}; });
  base::ScopedOverride now(Now, [] {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1000));
  });
  // This umask would reduce 0644 to 0600 at creation, so the permission check below shows that the
  // requested mode is reached regardless of it.
  testing::ScopedUmask umask(077);
  managedMutationDir dir = Open("root/t.md");

  auto stage = dir.createStage(P("root/t.md"), "new bytes", 0644, "op_1");
  ASSERT_TRUE(stage) << stage.error().Message();
  // The name is the prefix ".t.md.op_1." followed by process id 4242, clock value 1000 and attempt
  // 0, then ".swap".
  EXPECT_EQ(stage->path, P("root/.t.md.op_1.4242-1000-0.swap"));
  EXPECT_EQ(Get("root/.t.md.op_1.4242-1000-0.swap"), "new bytes");
  EXPECT_EQ(Perm("root/.t.md.op_1.4242-1000-0.swap"), 0644u);
  EXPECT_EQ(stage->info.contentHash, base::SHA256("new bytes"));
  EXPECT_EQ(stage->info.stat.ino, Ino("root/.t.md.op_1.4242-1000-0.swap"));

  // The next attempt takes the next number; without tag the prefix is shorter.
  EXPECT_EQ(dir.createStage(P("root/t.md"), "", 0600, "op_1")->path, P("root/.t.md.op_1.4242-1000-1.swap"));
  EXPECT_EQ(dir.createStage(P("root/t.md"), "", 0600, "")->path, P("root/.t.md.4242-1000-0.swap"));

  // Attempts 0 and 1 exist already, so filling 2 to 31 takes all 32 names for this tag. The next
  // call must fail without touching any of them; the untagged stage has another prefix and does
  // not count.
  for (int i = 2; i < 32; ++i) Put("root/.t.md.op_1.4242-1000-" + std::to_string(i) + ".swap", "");
  const auto before = List("root");
  EXPECT_FAILS_WITH(dir.createStage(P("root/t.md"), "x", 0600, "op_1"),
            "could not allocate managed stage name");
  EXPECT_EQ(List("root"), before);

  // A failed write step removes the stage again.
  base::ScopedOverride fsync(Fsync, [](int) { return base::Error::FromErrno("fsync", EIO); });
  // The target u.md has a free stage name, so the call gets as far as the flush before it fails.
  // The unchanged listing proves that the half-made stage is gone.
  EXPECT_FAILS_WITH_ERRNO(dir.createStage(P("root/u.md"), "x", 0600, ""), EIO);
  EXPECT_EQ(List("root"), before);
}

TEST_F(ManagedDirTest, ExchangeAndUnsupportedFileSystems) {
  Put("root/a", "A");
  Put("root/b", "B");
  managedMutationDir dir = Open("root/a");
  ASSERT_FALSE(dir.exchange(P("root/a"), P("root/b")));
  EXPECT_EQ(Get("root/a"), "B");
  EXPECT_EQ(Get("root/b"), "A");
  EXPECT_TRUE(base::HasErrno(dir.exchange(P("root/a"), P("root/missing")), ENOENT));

  for (int err : {EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    // Only exchange mode is refused; other modes report success without doing anything. The
    // message expected below has the bare names "a b" because the handle works relative to its
    // directory descriptor.
    base::ScopedOverride refuse(RenameAt2, [err](int, const std::string& a, int, const std::string& b,
                                                 base::RenameMode mode) {
      if (mode == base::RenameMode::kExchange) return base::LinkError("renameat2", a, b, err);
      return base::Error();
    });
    Error handle_err = dir.exchange(P("root/a"), P("root/b"));
    EXPECT_TRUE(base::Is(handle_err, errAtomicExchangeUnsupported));
    EXPECT_EQ(handle_err.Message(), "atomic exchange is unsupported: renameat2 a b: " + std::string(::strerror(err)));
    Error path_err = AtomicExchange(P("root/a"), P("root/b"));
    EXPECT_TRUE(base::Is(path_err, errAtomicExchangeUnsupported));
  }
  // Other failures stay what they are.
  base::ScopedOverride eio(RenameAt2, [](int, const std::string& a, int, const std::string& b, base::RenameMode) {
    return base::LinkError("renameat2", a, b, EIO);
  });
  Error other = dir.exchange(P("root/a"), P("root/b"));
  EXPECT_FALSE(base::Is(other, errAtomicExchangeUnsupported));
  EXPECT_TRUE(base::HasErrno(other, EIO));
}

TEST_F(ManagedDirTest, MoveNoReplaceAndRemoveEmptyDir) {
  Put("root/a", "A");
  Put("root/b", "B");
  managedMutationDir dir = Open("root/a");
  // On a collision both entries stay as they were, which the later check of b confirms.
  EXPECT_TRUE(base::HasErrno(dir.moveNoReplace(P("root/a"), P("root/b")), EEXIST));
  ASSERT_FALSE(dir.moveNoReplace(P("root/a"), P("root/c")));
  EXPECT_EQ(Get("root/c"), "A");
  EXPECT_EQ(Get("root/b"), "B");

  Mkdir("root/empty");
  Mkdir("root/full");
  Put("root/full/x", "");
  EXPECT_FALSE(dir.removeEmptyDir(P("root/empty")));
  EXPECT_FALSE(dir.removeEmptyDir(P("root/empty")));  // gone: done
  EXPECT_FALSE(dir.removeEmptyDir(P("root/full")));   // kept quietly
  EXPECT_FALSE(Exists("root/empty"));
  EXPECT_EQ(Get("root/full/x"), "");
  // Only a missing or non-empty directory is passed over quietly; a regular file under the name is
  // a real error.
  EXPECT_TRUE(base::HasErrno(dir.removeEmptyDir(P("root/b")), ENOTDIR));
}

TEST_F(ManagedDirTest, LinkNoReplace) {
  Put("root/src", "S");
  Put("root/taken", "T");
  managedMutationDir dir = Open("root/src");
  managedContentInfo src = Info(dir, "root/src");

  // A taken name is an ordinary result here, false with no error, and the existing file is left
  // alone.
  EXPECT_EQ(dir.linkNoReplace(P("root/src"), P("root/taken"), src).value(), false);
  EXPECT_EQ(Get("root/taken"), "T");

  EXPECT_EQ(dir.linkNoReplace(P("root/src"), P("root/dst"), src).value(), true);
  EXPECT_EQ(Ino("root/dst"), Ino("root/src"));
  // Frees the name so that the last check can tell whether the refused call created a link.
  ASSERT_FALSE(base::Unlink(P("root/dst")));

  // A source rewritten since it was verified is not linked.
  Rewrite("root/src", "S2");
  // The inode still matches after the in-place rewrite; only the hash of "S2" against that of "S"
  // gives the change away.
  EXPECT_FAILS_WITH(dir.linkNoReplace(P("root/src"), P("root/dst"), src), "managed link source changed");
  EXPECT_FALSE(Exists("root/dst"));
}

TEST_F(ManagedDirTest, LinkNoReplaceTakesAnUnexpectedLinkAway) {
  Put("root/src", "S");
  managedMutationDir dir = Open("root/src");
  managedContentInfo src = Info(dir, "root/src");
  // The source is replaced between the check and the link: the link names
  // the replacement, which must not stay at dst.
  bool fired = false;
  // The hook runs after the source has been checked and just before the real link, so the new name
  // points at the replacement. The flag keeps any further link call from replacing the source
  // again.
  base::ScopedOverride link(LinkAt, [&](int fd, const std::string& from, int tfd, const std::string& to, int flags) {
    if (!fired) {
      fired = true;
      Replace("root/src", "intruder");
    }
    return base::LinkAt(fd, from, tfd, to, flags);
  });
  EXPECT_FAILS_WITH(dir.linkNoReplace(P("root/src"), P("root/dst"), src), "managed link source changed");
  EXPECT_FALSE(Exists("root/dst"));
  EXPECT_EQ(Get("root/src"), "intruder");
  // The listing shows that taking the wrong link away leaves no removal name behind, while the
  // replacement keeps its own name.
  EXPECT_EQ(List("root"), std::vector<std::string>{"src"});
}

TEST_F(ManagedDirTest, LinkNoReplaceSeesATargetReplacedAfterTheLink) {
  Put("root/src", "S");
  managedMutationDir dir = Open("root/src");
  managedContentInfo src = Info(dir, "root/src");
  // Here the source stays intact and dst is swapped after the link succeeds. The file now at dst
  // belongs to someone else, so it is reported and kept, not removed.
  base::ScopedOverride link(LinkAt, [&](int fd, const std::string& from, int tfd, const std::string& to, int flags) {
    Error err = base::LinkAt(fd, from, tfd, to, flags);
    Replace("root/dst", "other");
    return err;
  });
  EXPECT_FAILS_WITH(dir.linkNoReplace(P("root/src"), P("root/dst"), src), "managed link target changed");
  EXPECT_EQ(Get("root/dst"), "other");
  EXPECT_EQ(Get("root/src"), "S");
}

TEST_F(ManagedDirTest, LinkExternalNoReplace) {
  Put("root/src", "S");
  Mkdir("outside");
  Put("outside/taken", "T");
  managedMutationDir dir = Open("root/src");
  managedContentInfo src = Info(dir, "root/src");
  // Unlike linkNoReplace, a taken name comes back as an EEXIST error. The outside directory sits
  // in the same fixture tree, as hard links cannot cross file systems.
  EXPECT_TRUE(base::HasErrno(dir.linkExternalNoReplace(P("root/src"), P("outside/taken"), src), EEXIST));
  EXPECT_EQ(Get("outside/taken"), "T");
  ASSERT_FALSE(dir.linkExternalNoReplace(P("root/src"), P("outside/copy"), src));
  EXPECT_EQ(Ino("outside/copy"), Ino("root/src"));
  Rewrite("root/src", "S2");
  EXPECT_EQ(dir.linkExternalNoReplace(P("root/src"), P("outside/again"), src).Message(),
            "managed external-link source changed");
  EXPECT_FALSE(Exists("outside/again"));
}

TEST_F(ManagedDirTest, RemoveIfSame) {
  managedMutationDir dir = Open("root/f");
  // A missing entry is already gone.
  EXPECT_FALSE(dir.removeIfSame(P("root/f"), {}));

  Put("root/f", "v1");
  managedContentInfo v1 = Info(dir, "root/f");
  ASSERT_FALSE(dir.removeIfSame(P("root/f"), v1));
  EXPECT_EQ(List("root"), std::vector<std::string>{});

  // An entry rewritten since it was read goes back under its name.
  Put("root/f", "v1");
  v1 = Info(dir, "root/f");
  // Identity is unchanged here, so the hash alone decides. The listing below also shows that no
  // removal name remains after the file is put back.
  Rewrite("root/f", "edited");
  EXPECT_EQ(dir.removeIfSame(P("root/f"), v1).Message(),
            "managed file changed before cleanup; replacement restored");
  EXPECT_EQ(Get("root/f"), "edited");
  EXPECT_EQ(List("root"), std::vector<std::string>{"f"});

  // A replacement file is not the expected one either.
  v1 = Info(dir, "root/f");
  Replace("root/f", "replaced");
  EXPECT_EQ(dir.removeIfSame(P("root/f"), v1).Message(),
            "managed file changed before cleanup; replacement restored");
  EXPECT_EQ(Get("root/f"), "replaced");
}

TEST_F(ManagedDirTest, RemoveIfSameKeepsAChangedFileWhoseNameWasTakenAgain) {
  base::ScopedOverride pid(Getpid, [] { return pid_t{7}; });
  base::ScopedOverride now(Now, [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(5)); });
  Put("root/f", "v1");
  managedMutationDir dir = Open("root/f");
  managedContentInfo v1 = Info(dir, "root/f");
  // Right after the move aside, an editor writes the old file (still open)
  // and saves a new file under the name.
  auto held = base::Open(P("root/f"), O_WRONLY);
  ASSERT_TRUE(held);
  bool fired = false;
  // Acts after the first successful rename only. "late" overwrites "v1" in the file now called
  // f.remove-7-5-0, and "saved" takes the old name. Putting the file back would replace "saved",
  // so both survive and the error reports where the changed one is.
  base::ScopedOverride rename(RenameAt2, [&](int a, const std::string& from, int b, const std::string& to,
                                             base::RenameMode mode) {
    Error err = base::RenameAt2(a, from, b, to, mode);
    if (!err && !fired) {
      fired = true;
      EXPECT_FALSE(base::WriteAll(held->get(), "late"));
      Put("root/f", "saved");
    }
    return err;
  });
  EXPECT_EQ(dir.removeIfSame(P("root/f"), v1).Message(),
            "managed file changed before cleanup; replacement preserved at " + P("root/f.remove-7-5-0"));
  EXPECT_EQ(Get("root/f"), "saved");
  EXPECT_EQ(Get("root/f.remove-7-5-0"), "late");
}

TEST_F(ManagedDirTest, RemoveIfSameUsesTheNextRemovalName) {
  base::ScopedOverride pid(Getpid, [] { return pid_t{7}; });
  base::ScopedOverride now(Now, [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(5)); });
  Put("root/f", "v1");
  managedMutationDir dir = Open("root/f");
  managedContentInfo v1 = Info(dir, "root/f");
  // Occupies attempts 0 to 6, which leaves 7 as the last free name. The removal goes through it
  // and the seven other files stay untouched.
  for (int i = 0; i < 7; ++i) Put("root/f.remove-7-5-" + std::to_string(i), "keep");
  ASSERT_FALSE(dir.removeIfSame(P("root/f"), v1));
  EXPECT_FALSE(Exists("root/f"));
  EXPECT_EQ(List("root").size(), 7u);
  Put("root/f", "v1");
  Put("root/f.remove-7-5-7", "keep");
  // With 7 taken as well, all eight names are used up. The entry is never moved aside, so it keeps
  // its name and content.
  EXPECT_TRUE(base::HasErrno(dir.removeIfSame(P("root/f"), Info(dir, "root/f")), EEXIST));
  EXPECT_EQ(Get("root/f"), "v1");
}

TEST_F(ManagedDirTest, PathFormsInstallAndRemove) {
  Put("root/stage", "new");
  auto stage = readRegularFileNoFollow(P("root/stage"));
  ASSERT_TRUE(stage);
  // A record without a hash, so the stage is recognised by device and inode alone.
  const managedContentInfo st = statusInfo(stage->stat);

  Put("root/taken", "T");
  // A taken target leaves the stage in place, which is why the next call can install the same
  // stage under another name.
  EXPECT_EQ(installAtomicExchangeStageNoReplace(P("root/stage"), P("root/taken"), st).value(), false);
  EXPECT_EQ(Get("root/taken"), "T");
  EXPECT_EQ(installAtomicExchangeStageNoReplace(P("root/stage"), P("root/target"), st).value(), true);
  EXPECT_EQ(Get("root/target"), "new");
  EXPECT_FALSE(Exists("root/stage"));

  Put("root/stage2", "x");
  // The first stage's inode lives on as root/target, so stage2 cannot have been given the same
  // number and is sure to fail the identity check.
  EXPECT_FAILS_WITH(installAtomicExchangeStageNoReplace(P("root/stage2"), P("root/t2"), st),
            "staged projection changed before no-replace publication");

  // Identity alone for a plain status; content too when a hash is known.
  auto target = readRegularFileNoFollow(P("root/target"));
  ASSERT_TRUE(target);
  Rewrite("root/target", "edited");
  // The edited content is removed without complaint, because a plain status record has no hash to
  // compare. Callers that must keep edits have to pass a hash, as the next case does.
  ASSERT_FALSE(removeRegularFileIfSame(P("root/target"), statusInfo(target->stat)));
  EXPECT_FALSE(Exists("root/target"));

  Put("root/target", "v1");
  target = readRegularFileNoFollow(P("root/target"));
  managedContentInfo with_hash{target->stat, base::SHA256(target->data)};
  Rewrite("root/target", "edited");
  // Same inode, different hash: the file is put back, and this form also names the path in its
  // message, which the handle method does not.
  EXPECT_EQ(removeRegularFileIfSame(P("root/target"), with_hash).Message(),
            "managed file changed before cleanup; replacement restored at " + P("root/target"));
  EXPECT_EQ(Get("root/target"), "edited");
  EXPECT_FALSE(removeRegularFileIfSame(P("root/missing"), with_hash));
  EXPECT_EQ(List("root"), (std::vector<std::string>{"stage2", "taken", "target"}));
}

}  // namespace
}  // namespace pellmorsync::detail
