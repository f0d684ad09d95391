/*
 * Runs the four atomic writers and the advisory lock on real files in a temporary directory. Tests
 * that loop over kVariants use its flags to choose what to expect or which writers to skip.
 * Failures and races are staged by overriding the seams RandomRead, RenameFile,
 * RenameFileNoReplace and LinkFile, so that they strike at a chosen step of a publication.
 * Directory listings after a write catch a leftover temporary file, which would show as an extra
 * name.
 */
#include "internal/pellmorbus/home/private_files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/wait.h"

namespace pellmorbus {
namespace {

using base::Error;
using WriteFn = std::function<Error(const std::string&, std::string_view, mode_t)>;

class PrivateFilesTest : public testing::TempDirTest {};

// replaces tells whether a second write overwrites the target or gives ErrExist. creates_parent
// also stands for setting an existing parent to 0700; without it the parent must exist and is left
// alone.
struct Variant {
  const char* name;
  WriteFn write;
  bool replaces;
  bool creates_parent;
};

const Variant kVariants[] = {
    {"atomic", WritePrivateFileAtomic, true, true},
    {"atomic-existing-dir", WritePrivateFileAtomicExistingDir, true, false},
    {"no-replace", WritePrivateFileAtomicNoReplace, false, true},
    {"no-replace-existing-dir", WritePrivateFileAtomicNoReplaceExistingDir, false, false},
};

TEST_F(PrivateFilesTest, PublishesWithModeAndLeavesNoTemporary) {
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    const std::string dir = std::string("w-") + v.name;
    ASSERT_FALSE(base::Mkdir(P(dir), 0750));
    ASSERT_FALSE(v.write(P(dir + "/config.json"), "first", 0640));
    EXPECT_EQ(Get(dir + "/config.json"), "first");
    EXPECT_EQ(Perm(dir + "/config.json"), 0640u);
    // The creating variants force 0700 on the parent; the others leave it.
    EXPECT_EQ(Perm(dir), v.creates_parent ? 0700u : 0750u);

    Error second = v.write(P(dir + "/config.json"), "second", 0600);
    if (v.replaces) {
      EXPECT_FALSE(second) << second.Message();
      EXPECT_EQ(Get(dir + "/config.json"), "second");
    } else {
      // The standard already-exists error itself, not a wrapper.
      EXPECT_TRUE(second.SameAs(base::ErrExist)) << second.Message();
      EXPECT_EQ(Get(dir + "/config.json"), "first");
    }
    EXPECT_EQ(List(dir), std::vector<std::string>{"config.json"});
    // A publication by link that kept its temporary name would show 2 here.
    EXPECT_EQ(base::Lstat(P(dir + "/config.json"))->nlink, 1u);
  }
}

TEST_F(PrivateFilesTest, CreatingVariantsMakeMissingParents) {
  ASSERT_FALSE(WritePrivateFileAtomic(P("a/b/c/f"), "x", 0600));
  ASSERT_FALSE(WritePrivateFileAtomicNoReplace(P("n/m/f"), "y", 0600));
  EXPECT_EQ(Get("a/b/c/f"), "x");
  EXPECT_EQ(Get("n/m/f"), "y");
  // Each ancestor made on the way is checked, not just the direct parent.
  for (const char* d : {"a", "a/b", "a/b/c", "n", "n/m"}) EXPECT_EQ(Perm(d), 0700u) << d;
}

TEST_F(PrivateFilesTest, ExistingDirVariantsRefuseBadParents) {
  ASSERT_FALSE(base::Mkdir(P("real"), 0700));
  ASSERT_FALSE(base::Symlink(P("real"), P("link")));
  Put("file", "");
  for (const auto& v : kVariants) {
    if (v.creates_parent) continue;
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.write(P("link/t"), "x", 0600).Message(), "target directory must not be a symlink");
    EXPECT_EQ(v.write(P("file/t"), "x", 0600).Message(), "target path is not a directory");
    // The parent check fails in Lstat, before anything is created, so the missing directory must
    // still be missing afterwards.
    Error missing = v.write(P("missing/t"), "x", 0600);
    EXPECT_TRUE(base::Is(missing, base::ErrNotExist)) << missing.Message();
    EXPECT_FALSE(Exists("missing"));
  }
  // The refusal comes before the temporary file is made, so nothing was written through the link.
  EXPECT_TRUE(List("real").empty());
}

TEST_F(PrivateFilesTest, ExistingDirVariantsRefuseAParentReplacedDuringTheWrite) {
  for (const auto& v : kVariants) {
    if (v.creates_parent) continue;
    SCOPED_TRACE(v.name);
    ASSERT_FALSE(base::Mkdir(P("d"), 0700));
    bool swapped = false;
    // The temporary name is drawn after the first parent check: swap the
    // directory for a new one at that moment.
    base::ScopedOverride rnd(RandomRead, [&](std::span<uint8_t> buf) {
      // Only the first draw swaps; a further draw for another temporary name must leave the new
      // directory in place.
      if (!swapped) {
        swapped = true;
        EXPECT_FALSE(base::Rename(P("d"), P("d-old")));
        EXPECT_FALSE(base::Mkdir(P("d"), 0700));
      }
      // Four bytes of 7 make the number 0x07070707, so the temporary file is .t.117901063.tmp. It
      // is opened by path after the swap and therefore lands in the new d.
      std::fill(buf.begin(), buf.end(), 7);
      return Error();
    });
    EXPECT_EQ(v.write(P("d/t"), "x", 0600).Message(), "target directory changed before write");
    // The recheck fails on the different inode, and the guard then unlinks the temporary file by
    // its path in the new d. The old directory never received one.
    EXPECT_TRUE(List("d").empty());
    EXPECT_TRUE(List("d-old").empty());
    ASSERT_FALSE(base::RemoveAll(P("d")));
    ASSERT_FALSE(base::RemoveAll(P("d-old")));
  }
}

TEST_F(PrivateFilesTest, RacingNoReplaceWritersPublishExactlyOnce) {
  for (const auto& v : kVariants) {
    if (v.replaces) continue;
    SCOPED_TRACE(v.name);
    const std::string dir = std::string("race-") + v.name;
    ASSERT_FALSE(base::Mkdir(P(dir), 0700));
    constexpr int kWriters = 8;
    std::atomic<int> published{0}, exists{0}, other{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // The threads spin on go so that their writes overlap instead of running in order of
      // creation.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        Error err = v.write(P(dir + "/t"), "writer " + std::to_string(i), 0600);
        if (!err) {
          // SameAs accepts only the bare ErrExist, so a loser that got a wrapped one would be
          // counted in other.
          ++published;
        } else if (err.SameAs(base::ErrExist)) {
          ++exists;
        } else {
          ++other;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(published.load(), 1);
    // With 8 writers, one publishes and the other 7 must be refused.
    EXPECT_EQ(exists.load(), kWriters - 1);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(List(dir), std::vector<std::string>{"t"});
    EXPECT_EQ(Get(dir + "/t").rfind("writer ", 0), 0u);
  }
}

TEST_F(PrivateFilesTest, RefusedHardLinksFallBackToExclusiveCreate) {
  ASSERT_FALSE(base::Mkdir(P("d"), 0700));
  // Where renames that never replace are not supported, a hard link publishes.
  base::ScopedOverride norename(RenameFileNoReplace, [](const std::string& a, const std::string& b) {
    return base::LinkError("renameat2", a, b, EINVAL);
  });
  // Both values satisfy isHardLinkFallbackCandidate, so the writer goes on to
  // writePrivateFileExclusive.
  for (int err : {EPERM, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    base::ScopedOverride link(LinkFile, [err](const std::string& a, const std::string& b) {
      return base::LinkError("link", a, b, err);
    });
    // Clears the file left by the previous round; in the first round there is none, and that must
    // not be an error.
    ASSERT_FALSE(base::RemoveAll(P("d/t")));
    ASSERT_FALSE(WritePrivateFileAtomicNoReplaceExistingDir(P("d/t"), "fallback", 0640));
    EXPECT_EQ(Get("d/t"), "fallback");
    EXPECT_EQ(Perm("d/t"), 0640u);
    EXPECT_EQ(List("d"), std::vector<std::string>{"t"});
    // An existing target is still never replaced.
    Error again = WritePrivateFileAtomicNoReplaceExistingDir(P("d/t"), "other", 0600);
    // Here the refusal comes from the exclusive create, whose EEXIST the writer turns into the
    // bare sentinel.
    EXPECT_TRUE(again.SameAs(base::ErrExist)) << again.Message();
    EXPECT_EQ(Get("d/t"), "fallback");
    EXPECT_EQ(List("d"), std::vector<std::string>{"t"});
  }
  // Other link failures are returned unchanged, and nothing is published.
  base::ScopedOverride link(LinkFile, [](const std::string& a, const std::string& b) {
    return base::LinkError("link", a, b, EIO);
  });
  Error err = WritePrivateFileAtomicNoReplaceExistingDir(P("d/u"), "x", 0600);
  EXPECT_TRUE(base::HasErrno(err, EIO));
  // The message starts with the link operation and the dot-prefixed temporary name, which shows
  // that the error was not wrapped in the fallback's own text.
  EXPECT_EQ(err.Message().rfind("link " + P("d/."), 0), 0u) << err.Message();
  EXPECT_EQ(List("d"), std::vector<std::string>{"t"});
}

// A writer killed right after its publishing step leaves the target with
// one name: never with the temporary name as a second link, which every
// later reader refuses as hard-linked (a hard link followed by the
// temporary name's removal left that when the kill fell between the two).
// The writer runs in a child process whose publishing step, whichever it
// is, ends the process the moment it has been done.
TEST_F(PrivateFilesTest, AWriterKilledAfterPublishingLeavesOneName) {
  for (const auto& v : kVariants) {
    if (v.replaces) continue;
    SCOPED_TRACE(v.name);
    const std::string dir = std::string("kill-") + v.name;
    ASSERT_FALSE(base::Mkdir(P(dir), 0700));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit runs no destructors, so TempGuard cannot tidy up in the child and the directory stays
    // as a kill at that point would leave it.
    if (pid == 0) {
      base::ScopedOverride link(LinkFile, [](const std::string& a, const std::string& b) {
        ::_exit(base::Link(a, b) ? 3 : 0);
        return Error();
      });
      // Both no-replace writers try this seam first, so their child ends here; the link override
      // above catches a writer that publishes by link without trying the rename.
      base::ScopedOverride rename(RenameFileNoReplace, [](const std::string& a, const std::string& b) {
        ::_exit(base::RenameAt2(AT_FDCWD, a, AT_FDCWD, b, base::RenameMode::kNoReplace) ? 3 : 0);
        return Error();
      });
      (void)v.write(P(dir + "/t"), "content", 0600);
      ::_exit(4);  // the publishing step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 means the publishing step was done, 3 that it failed, and 4 that the writer
    // returned without reaching it.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto st = base::Lstat(P(dir + "/t"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->nlink, 1u);
    EXPECT_EQ(Get(dir + "/t"), "content");
    EXPECT_EQ(List(dir), std::vector<std::string>{"t"});
  }
}

TEST_F(PrivateFilesTest, FailedPublicationRemovesTheTemporary) {
  base::ScopedOverride rename(RenameFile, [](const std::string& a, const std::string& b) {
    return base::LinkError("rename", a, b, EXDEV);
  });
  ASSERT_FALSE(base::Mkdir(P("d"), 0700));
  for (const auto& v : kVariants) {
    // The no-replace writers publish through RenameFileNoReplace, which this override does not
    // affect.
    if (!v.replaces) continue;
    Error err = v.write(P("d/t"), "x", 0600);
    EXPECT_TRUE(base::HasErrno(err, EXDEV)) << err.Message();
    EXPECT_TRUE(List("d").empty());
  }
}

TEST_F(PrivateFilesTest, ExclusiveWriteRefusesAnExistingFile) {
  ASSERT_FALSE(detail::writePrivateFileExclusive(P("x"), "one", 0600));
  EXPECT_TRUE(base::Is(detail::writePrivateFileExclusive(P("x"), "two", 0600), base::ErrExist));
  // The failed open returns before the cleanup that unlinks path, so the file that was already
  // there survives.
  EXPECT_EQ(Get("x"), "one");
  // The errno must be found through a wrapping error, not only at the top level.
  EXPECT_TRUE(detail::isHardLinkFallbackCandidate(
      base::Errorf("publish: %w", Error::FromErrno("link", EPERM))));
  EXPECT_FALSE(detail::isHardLinkFallbackCandidate(Error::FromErrno("link", EACCES)));
  EXPECT_TRUE(base::Is(detail::syncDir(P("missing")), base::ErrNotExist));
}

TEST_F(PrivateFilesTest, LockRepairsModeAndExcludesOtherHolders) {
  Put("state.json.lock", "", 0644);
  auto first = AcquireAdvisoryFileLock(P("state.json.lock"), false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Perm("state.json.lock"), 0600u);

  // flock locks belong to the open file description, so a second open conflicts even within the
  // same process.
  auto second = AcquireAdvisoryFileLock(P("state.json.lock"), true);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrWouldBlock));
  EXPECT_EQ(second.error().Message().rfind("could not lock " + P("state.json.lock") + ": ", 0),
            0u)
      << second.error().Message();

  // A blocking acquirer waits in the kernel until the holder closes.
  std::atomic<bool> acquired{false};
  std::atomic<long> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = testing::CurrentThreadID();
    auto lock = AcquireAdvisoryFileLock(P("state.json.lock"), false);
    EXPECT_TRUE(lock);
    acquired = true;
  });
  // Waiting until the thread is inside flock gives the next check its meaning: acquired would also
  // be false if the thread had not started yet.
  EXPECT_TRUE(testing::WaitUntil([&] { return waiter_tid != 0 && testing::BlockedInSyscall(waiter_tid, SYS_flock); }))
      << "the waiter never blocked in flock";
  EXPECT_FALSE(acquired.load());
  // Must come before the join, because the waiter cannot finish while this lock is held.
  EXPECT_FALSE(first->Close());
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(first->Close());  // a second close is no error
  EXPECT_FALSE(first->held());

  // The waiter's lock was released when its lambda returned, so after the join a non-blocking
  // attempt succeeds.
  auto again = AcquireAdvisoryFileLock(P("state.json.lock"), true);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(PrivateFilesTest, LockRefusesLinksAndMissingFilesWithoutCreate) {
  Put("real.lock", "");
  ASSERT_FALSE(base::Symlink(P("real.lock"), P("link.lock")));
  auto linked = AcquireAdvisoryFileLock(P("link.lock"), true);
  ASSERT_FALSE(linked);
  // O_NOFOLLOW makes the open itself fail with ELOOP, before the later comparison of the open file
  // with the path.
  EXPECT_TRUE(base::HasErrno(linked.error(), ELOOP));
  EXPECT_EQ(linked.error().Message().rfind("open " + P("link.lock") + ": ", 0), 0u);

  auto missing = detail::acquireAdvisoryFileLockMode(P("none.lock"), true, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_FALSE(Exists("none.lock"));

  // A default-constructed lock holds no file, so closing it has nothing to do.
  AdvisoryFileLock empty;
  EXPECT_FALSE(empty.Close());
}

}  // namespace
}  // namespace pellmorbus
