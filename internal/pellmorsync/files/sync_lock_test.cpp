/*
 * Checks the sync lock with real lock files in a temporary tree: where the file lives, that a link
 * in its place is refused, and how a second taker waits or gives up. Separate opens of one file
 * compete even within this process, so a second thread or a second call can stand in for another
 * process. Waiting is observed by replacing SleepContext, which the lock loop calls after each
 * refused try.
 */
#include "internal/pellmorsync/files/sync_lock.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pellmorsync/files/test_fixture.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/wait.h"

namespace pellmorsync::detail {
namespace {

using namespace std::chrono_literals;

class SyncLockTest : public testing::FilesTest {
 protected:
  // Leaves SyncControlHome empty, so the lock base falls back to Home and the file is
  // home/sync/lock.
  pellmorbus::Paths Home() {
    pellmorbus::Paths paths;
    paths.Home = P("home");
    return paths;
  }
};

TEST_F(SyncLockTest, LockFileLivesInTheSyncDirectoryOfTheBase) {
  auto lock = acquireSyncLockContext(base::Background(), Home());
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(Perm("home/sync"), 0700u);
  EXPECT_EQ(Perm("home/sync/lock"), 0600u);
  ASSERT_FALSE(lock->Close());
  EXPECT_FALSE(lock->Close());  // closing again is no error
  EXPECT_TRUE(Exists("home/sync/lock"));

  pellmorbus::Paths agent = Home();
  // SyncControlHome takes precedence over Home once set, which moves the lock to a different file.
  agent.SyncControlHome = P("control");
  auto other = acquireSyncLockContext(base::Background(), agent);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_TRUE(Exists("control/sync/lock"));
}

TEST_F(SyncLockTest, RefusesALinkAtTheLockName) {
  Mkdir("home");
  Mkdir("home/sync");
  // The link's target does not exist; an open that followed it with O_CREAT would make the file,
  // which the last check rules out.
  ASSERT_FALSE(base::Symlink(P("elsewhere"), P("home/sync/lock")));
  auto lock = acquireSyncLockContext(base::Background(), Home());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(base::HasErrno(lock.error(), ELOOP));
  EXPECT_FALSE(Exists("elsewhere"));
}

TEST_F(SyncLockTest, TryLockSeesAnotherHolder) {
  Mkdir("d");
  Put("d/lock", "");
  auto a = base::Open(P("d/lock"), O_RDWR);
  // A flock belongs to the open file description, so the second open counts as another holder.
  auto b = base::Open(P("d/lock"), O_RDWR);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tryLockSyncFile(a->get()).value(), true);
  EXPECT_EQ(tryLockSyncFile(b->get()).value(), false);
  ASSERT_FALSE(unlockSyncFile(a->get()));
  EXPECT_EQ(tryLockSyncFile(b->get()).value(), true);
  // A bad descriptor must come back as an error, distinct from false, which means held elsewhere.
  EXPECT_FALSE(tryLockSyncFile(-1).has_value());
}

TEST_F(SyncLockTest, SecondHolderWaitsUntilTheFirstCloses) {
  auto first = acquireSyncLockContext(base::Background(), Home());
  ASSERT_TRUE(first);
  // Each poll of the second holder announces that it found the lock taken.
  pellmorbus::testing::EventCount polls;
  base::ScopedOverride poll(pellmorsync::SleepContext, [&](const base::Context& ctx, std::chrono::nanoseconds d) {
    polls.Add();
    // Still sleeps for real, and reports false when the context ends, as the lock loop expects.
    return !ctx.Wait(d);
  });
  std::atomic<bool> released{false};
  std::atomic<bool> acquired_before_release{false};
  std::thread second([&] {
    auto lock = acquireSyncLockContext(base::Background(), Home());
    EXPECT_TRUE(lock) << lock.error().Message();
    if (!released) acquired_before_release = true;
  });
  // Two refused tries: the second holder is waiting, not yet to start.
  EXPECT_TRUE(polls.WaitAtLeast(2));
  EXPECT_FALSE(acquired_before_release);
  // Set before Close: the other way round, the second holder could rightly get the lock and still
  // read false.
  released = true;
  ASSERT_FALSE(first->Close());
  second.join();
  EXPECT_FALSE(acquired_before_release);
}

TEST_F(SyncLockTest, WaitEndsWithTheContext) {
  auto first = acquireSyncLockContext(base::Background(), Home());
  ASSERT_TRUE(first);
  // Taken before the context is made, so the 200 ms lower bound below holds.
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto second = acquireSyncLockContext(ctx, Home());
  cancel();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrContextDeadlineExceeded)) << second.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  auto [cctx, ccancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = ccancel] {
    std::this_thread::sleep_for(60ms);
    c();
  });
  auto third = acquireSyncLockContext(cctx, Home());
  canceller.join();
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), base::ErrCanceled));

  // The first holder is unaffected and the lock is free after it.
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(acquireSyncLockContext(base::Background(), Home()).has_value());
}

}  // namespace
}  // namespace pellmorsync::detail
