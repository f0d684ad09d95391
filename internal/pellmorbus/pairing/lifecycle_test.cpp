/*
 * Runs the lifecycle lock, the epoch and the profile locks on real files in a temporary directory,
 * with the cache variable pointing into it. A forked child that talks over pipes stands for the
 * other process, while a second descriptor in the same process checks that flock keeps that out
 * too. Clock, user id and stat are replaced through scoped overrides where a real change is
 * impractical, and the tests depend on those overrides ending with their scope. Several tests
 * build state step by step, so their later numbers follow from the earlier bumps and renames.
 */
#include "internal/pellmorbus/pairing/lifecycle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus::testing {
namespace {

namespace fp = base::filepath;

// The home path is set but not created; tests that need the directory make it themselves.
class LifecycleTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The cache lies beside the home, so the fallback directory stays out of play unless a test
    // changes this variable.
    SetEnv("XDG_CACHE_HOME", P("cache"));
    home_ = P("user/.pellmor-io");
  }
  Paths HomePaths(const std::string& home) {
    Paths p;
    p.Home = home;
    return p;
  }
  std::string home_;
};

// A child holds the lock until the parent writes to its pipe.
struct LockHolder {
  pid_t pid = -1;
  // The write end of the child's pipe; one byte on it lets the child end.
  int release = -1;

  // Returns only after the child has reported over the ready pipe, so with 'y' the lock is already
  // held when the test goes on. The go pipe runs the other way and keeps the child waiting.
  static LockHolder Start(const Paths& paths) {
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    LockHolder h;
    h.pid = ::fork();
    // The child leaves through _exit, which runs no destructors or test teardown that belong to
    // the parent. Its lock goes when the kernel closes its descriptors.
    if (h.pid == 0) {
      auto lock = acquireAgentEnrollmentLifecycleLock(paths);
      char c = lock ? 'y' : 'n';
      (void)::write(ready[1], &c, 1);
      (void)::read(go[0], &c, 1);
      ::_exit(lock ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    h.release = go[1];
    return h;
  }
  // Gives the raw wait status, where 0 means a normal exit with code 0. Waiting for the child's
  // end also ensures its lock is gone on return.
  int Finish() {
    char c = 'x';
    (void)::write(release, &c, 1);
    ::close(release);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(LifecycleTest, AnotherProcessKeepsTheLockAlsoThroughASymlinkedHome) {
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  ASSERT_FALSE(base::Symlink(home_, P("linked-home")));
  Paths real = HomePaths(home_), linked = HomePaths(P("linked-home"));

  auto realDirs = agentEnrollmentLifecycleStateDirs(real);
  auto linkedDirs = agentEnrollmentLifecycleStateDirs(linked);
  ASSERT_TRUE(realDirs && linkedDirs);
  // No link leads to this home, so its lexical and canonical identities fall together.
  EXPECT_EQ(realDirs->size(), 1u);
  ASSERT_EQ(linkedDirs->size(), 2u);  // the link's own identity and the real one
  // This shared directory is what makes the two names of the home exclude each other.
  EXPECT_NE(std::find(linkedDirs->begin(), linkedDirs->end(), (*realDirs)[0]), linkedDirs->end());
  for (const auto& d : *linkedDirs) {
    EXPECT_TRUE(base::HasPrefix(d, P("cache/pellmor-io/lifecycle/"))) << d;
    EXPECT_EQ(fp::Base(d).size(), 24u);
    EXPECT_EQ(base::Lstat(d)->Perm(), 0700u);
  }

  LockHolder child = LockHolder::Start(real);
  // The linked home may first lock its own directory and then fail on the shared one, depending on
  // the sort order. What it had locked must be released again, or the later waiting acquisition
  // would hang.
  for (const Paths* p : {&real, &linked}) {
    auto attempt = detail::acquireLifecycleLock(*p, false);
    ASSERT_FALSE(attempt);
    EXPECT_TRUE(base::Is(attempt.error(), base::ErrWouldBlock)) << attempt.error().Message();
  }
  EXPECT_EQ(child.Finish(), 0);
  auto lock = acquireAgentEnrollmentLifecycleLock(linked);  // at once: the child is gone
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(lock->files.size(), 2u);

  // Another descriptor of this same process is kept out too.
  auto second = detail::acquireLifecycleLock(real, false);
  EXPECT_FALSE(second);
  lock->Release();
  // Succeeds only if Release unlocked the shared directory, as the lock object itself is still
  // alive here.
  EXPECT_TRUE(detail::acquireLifecycleLock(real, false));
}

TEST_F(LifecycleTest, EpochSurvivesTheHomeAndTakesTheLargestValue) {
  Paths p = HomePaths(home_);
  ASSERT_EQ(readAgentEnrollmentLifecycleEpoch(p).value(), 0u);
  ASSERT_EQ(bumpAgentEnrollmentLifecycleEpoch(p).value(), 1u);
  auto dirs = agentEnrollmentLifecycleStateDirs(p);
  // The helper takes a path relative to the test directory, so that prefix and its slash are cut
  // off.
  EXPECT_EQ(Get(fp::Join((*dirs)[0], "epoch").substr(dir_.size() + 1)), "1\n");
  EXPECT_EQ(Perm(fp::Join((*dirs)[0], "epoch").substr(dir_.size() + 1)), 0600u);

  // The home is deleted and made anew, yet the epoch stays 1 because it is kept below the cache.
  ASSERT_FALSE(base::RemoveAll(home_));
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(p).value(), 1u);

  // Through a link: two directories holding 3 and 5 read as 5; the bump
  // writes 6 into both.
  ASSERT_FALSE(base::Symlink(home_, P("linked")));
  Paths linked = HomePaths(P("linked"));
  auto both = agentEnrollmentLifecycleStateDirs(linked);
  ASSERT_EQ(both->size(), 2u);
  ASSERT_FALSE(WritePrivateFileAtomicExistingDir(fp::Join((*both)[0], "epoch"), "3\n", 0600));
  ASSERT_FALSE(WritePrivateFileAtomicExistingDir(fp::Join((*both)[1], "epoch"), "5\n", 0600));
  EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(linked).value(), 5u);
  EXPECT_EQ(bumpAgentEnrollmentLifecycleEpoch(linked).value(), 6u);
  // The plain home sees just one of the two directories. It reads 6 whichever that is, since the
  // bump wrote to both.
  EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(p).value(), 6u);

  // One bad file is enough to fail the read and the bump, though the other directory still holds a
  // valid 6.
  ASSERT_FALSE(WritePrivateFileAtomicExistingDir(fp::Join((*both)[0], "epoch"), "six\n", 0600));
  EXPECT_FALSE(readAgentEnrollmentLifecycleEpoch(linked));
  EXPECT_FALSE(bumpAgentEnrollmentLifecycleEpoch(linked));
  EXPECT_TRUE(acquireAgentEnrollmentLifecycleLock(linked));  // the lock still works
}

// A damaged epoch is named with its mend and stops every read and bump;
// moved aside as the mend says, it starts again above every value it held,
// once, so that a step that read an earlier value still finds it moved,
// also with the clock set back.
TEST_F(LifecycleTest, AnEpochMovedAsideStartsAgainAboveEveryValueItHeld) {
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  Paths p = HomePaths(home_);
  // Leaves the epoch at 3, the earlier value that the fresh start has to exceed.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bumpAgentEnrollmentLifecycleEpoch(p));
  const std::string dir = agentEnrollmentLifecycleStateDirs(p).value()[0];
  const std::string epoch = fp::Join(dir, "epoch");
  ASSERT_FALSE(WritePrivateFileAtomicExistingDir(epoch, "\x8f garbage\n", 0600));
  auto refused = readAgentEnrollmentLifecycleEpoch(p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), epoch + " cannot be used: it holds no epoch number; move it aside, and a new "
                                                "one takes its place: `mv " + epoch + " " + epoch + ".damaged`");
  EXPECT_FALSE(bumpAgentEnrollmentLifecycleEpoch(p));
  EXPECT_EQ(UnusableAgentEnrollmentLifecycleEpochs(p),
            std::vector<std::string>{"the pairing lifecycle epoch " + refused.error().Message()});

  ASSERT_FALSE(base::Rename(epoch, epoch + ".damaged"));
  // A missing file is not an unusable one, and this report publishes nothing, so the fresh start
  // is left to the read below.
  EXPECT_TRUE(UnusableAgentEnrollmentLifecycleEpochs(p).empty());
  // Taken before the read, so the fresh value, made from a later clock reading, should be no
  // smaller.
  const auto now = base::Now();
  const uint64_t fresh = readAgentEnrollmentLifecycleEpoch(p).value();
  EXPECT_GE(fresh, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             now.time_since_epoch()).count()));
  // The first read published the value. A second fresh start would have followed the clock and
  // given another number.
  EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(p).value(), fresh);
  EXPECT_EQ(bumpAgentEnrollmentLifecycleEpoch(p).value(), fresh + 1);
  EXPECT_EQ(Get(epoch.substr(dir_.size() + 1)), std::to_string(fresh + 1) + "\n");

  // Lost again, the clock at 1970: one above the value the other identity
  // of a linked home still holds.
  ASSERT_FALSE(base::Symlink(home_, P("linked")));
  Paths linked = HomePaths(P("linked"));
  // The real directory holds fresh + 1 and the link's own directory has no epoch yet, so the bump
  // writes fresh + 2 into both.
  ASSERT_EQ(bumpAgentEnrollmentLifecycleEpoch(linked).value(), fresh + 2);
  // The name ending in "-2" is used because the first damaged file still exists.
  ASSERT_FALSE(base::Rename(epoch, epoch + ".damaged-2"));
  base::ScopedOverride<std::chrono::system_clock::time_point()> clock(
      base::Now, [] { return std::chrono::system_clock::time_point(); });
  // The clock now gives 0, so the other directory's fresh + 2 decides, and one more makes fresh +
  // 3.
  EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(linked).value(), fresh + 3);
  // The plain home cannot see the link's directory; it gets this value because the previous read
  // published it in the shared one.
  EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(p).value(), fresh + 3);
}

TEST_F(LifecycleTest, CacheInsideTheHomeFallsBackBesideIt) {
  // The cache is now inside the home, where uninstalling would delete it.
  SetEnv("XDG_CACHE_HOME", home_ + "/cache");
  Paths p = HomePaths(home_);
  auto dirs = agentEnrollmentLifecycleStateDirs(p);
  ASSERT_TRUE(dirs) << dirs.error().Message();
  EXPECT_TRUE(base::HasPrefix((*dirs)[0], P("user/.pellmor-io-lifecycle-cache/pellmor-io/lifecycle/"))) << (*dirs)[0];
  ASSERT_EQ(bumpAgentEnrollmentLifecycleEpoch(p).value(), 1u);
  ASSERT_FALSE(base::RemoveAll(home_));
  EXPECT_EQ(readAgentEnrollmentLifecycleEpoch(p).value(), 1u);

  // A home whose parents do not exist yet still gets its directory.
  Paths deep = HomePaths(P("not/yet/there"));
  // The cache variable still points into the first home, which is not below this one, so no
  // fallback applies and the walk recreates the deleted cache path. The missing parts of the home
  // only enter its identity as text.
  EXPECT_TRUE(agentEnrollmentLifecycleStateDirs(deep));
}

TEST_F(LifecycleTest, CaseInsensitiveFileSystemsFoldTheIdentity) {
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  // This file system is case-sensitive: Mixed and mixed are two homes.
  EXPECT_FALSE(detail::pathCaseInsensitive(home_));
  EXPECT_FALSE(detail::pathCaseInsensitive("/"));  // no letters
  EXPECT_FALSE(detail::pathCaseInsensitive(""));
  // Seen through a stat that folds case, the home's two spellings meet.
  std::string root = dir_;
  // Any spelling below the test directory is mapped to its lower-case form, which works because
  // the names made here are lower case. Only StatPath is replaced, so resolving links still sees
  // the real, case-sensitive names.
  base::ScopedOverride fold(StatPath, [root](const std::string& path) {
    std::string lower = base::ToLowerASCII(path);
    if (base::HasPrefix(lower, base::ToLowerASCII(root))) return base::StatPath(root + lower.substr(root.size()));
    return base::StatPath(path);
  });
  std::string upper = P("USER/.PELLMOR-IO");
  EXPECT_TRUE(detail::pathCaseInsensitive(upper));
  auto a = detail::lifecycleHomeIdentities(home_);
  auto b = detail::lifecycleHomeIdentities(upper);
  ASSERT_TRUE(a && b);
  // Equal identities hash to the same directory name, so both spellings would share one lock.
  EXPECT_EQ(a->lexical, b->lexical);
  EXPECT_EQ(a->lexical, base::ToLowerASCII(home_));
}

TEST_F(LifecycleTest, ADirectoryOfAnotherUserOrALinkIsRefused) {
  Paths p = HomePaths(home_);
  {
    // The directories are created by the real user while the code believes it runs as 4242, so the
    // first one of its own, pellmor-io, is refused. The cache directory above it passes, as its
    // owner is not checked.
    base::ScopedOverride other(Geteuid, [] { return static_cast<uid_t>(4242); });
    auto lock = acquireAgentEnrollmentLifecycleLock(p);
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().Message().find("enrollment lifecycle directory is owned by another user"), std::string::npos)
        << lock.error().Message();
  }
  // With the override gone, the directory left by the refused attempt is accepted, as its owner
  // now matches.
  auto dirs = agentEnrollmentLifecycleStateDirs(p);
  ASSERT_TRUE(dirs);
  std::string lockFile = fp::Join((*dirs)[0], kLifecycleLockFileName);
  (void)base::Remove(lockFile);
  // The link's target does not exist. An open that followed the link would create it, which the
  // last check rules out.
  ASSERT_FALSE(base::Symlink(P("elsewhere"), lockFile));
  auto lock = acquireAgentEnrollmentLifecycleLock(p);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(base::HasPrefix(lock.error().Message(), "open enrollment lifecycle lock: ")) << lock.error().Message();
  EXPECT_FALSE(Exists("elsewhere"));
}

TEST_F(LifecycleTest, ProfileLocksDedupeSortAndSkipTheHeldOne) {
  ASSERT_FALSE(base::MkdirAll(P("agents"), 0700));
  std::string a = P("agents/a.json"), b = P("agents/b.json");
  // One path given three ways, and held already: nothing is locked.
  auto none = acquireFerlinsAgentProfileFileLocks({a, "  " + a + " ", P("agents/./a.json")}, a);
  ASSERT_TRUE(none);
  (*none)();
  // The held path is skipped before anything is opened, so not even an empty lock file appears.
  EXPECT_FALSE(Exists("agents/a.json.lock"));

  // Given in descending order with nothing held, so both paths are locked.
  auto both = acquireFerlinsAgentProfileFileLocks({b, a}, "");
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_TRUE(Exists("agents/a.json.lock") && Exists("agents/b.json.lock"));
  // Held: a non-waiting lock of b's lock file from another descriptor fails.
  EXPECT_FALSE(AcquireAdvisoryFileLock(b + ".lock", true));
  (*both)();
  // The same attempt now succeeds, which shows that the release function unlocked the file and did
  // not merely forget it.
  EXPECT_TRUE(AcquireAdvisoryFileLock(b + ".lock", true));

  // This variant adds the transaction lock, and the non-waiting attempt below shows that it is
  // really held, not just created.
  auto tx = acquireAgentEnrollmentFerlinsProfileLocks(a);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(Exists("agents/a.json.transaction.lock"));
  EXPECT_FALSE(AcquireAdvisoryFileLock(a + ".transaction.lock", true));
  (*tx)();
}

}  // namespace
}  // namespace pellmorbus::testing
