#include "internal/pellmorsupervisor/home_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/held_process.h"
#include "internal/testing/open_descriptors.h"
#include "internal/testing/program.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "internal/testing/result.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::HeldProcess;
using pellmorbus::testing::OpenDescriptorCount;
using pellmorbus::testing::TempDirTest;
using pellmorbus::testing::WaitUntil;

class SupervisorHomeLock : public TempDirTest {};

TEST_F(SupervisorHomeLock, ExcludesOtherProcessesUntilClosed) {
  std::string home = P("home");
  auto lock = AcquireHomeMutationLock(home);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(Perm("home"), 0700u);
  EXPECT_EQ(Perm("home/runtime"), 0700u);
  EXPECT_EQ(Perm("home/runtime/supervisor-mutation.lock"), 0600u);

  // A second process waits; it reports through a pipe once it holds the lock.
  int got[2];
  ASSERT_EQ(::pipe(got), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(got[0]);
    auto l = AcquireHomeMutationLock(home);
    char c = l ? 'y' : 'n';
    (void)!::write(got[1], &c, 1);
    ::_exit(0);
  }
  ::close(got[1]);
  // While held, a single attempt in this process (its own descriptor) fails.
  int before = OpenDescriptorCount();
  auto busy = TryAcquireHomeMutationLock(home);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrHomeMutationLockBusy));
  EXPECT_EQ(busy.error().Message(), "home mutation lock is busy");
  EXPECT_EQ(OpenDescriptorCount(), before);
  // A context that ends while the lock is held ends the wait.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
    auto waited = AcquireHomeMutationLockContext(ctx, home);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(base::Is(waited.error(), base::ErrContextDeadlineExceeded));
    cancel();
  }
  ASSERT_FALSE(lock->Close());
  EXPECT_FALSE(lock->Close());  // a second close does nothing
  char c = 0;
  ASSERT_EQ(::read(got[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  ::close(got[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  // An ended context still gets a free lock.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  auto free = AcquireHomeMutationLockContext(ended, home);
  ASSERT_TRUE(free) << free.error().Message();
}

TEST_F(SupervisorHomeLock, RefusesLinksAndForeignHomes) {
  std::string home = P("home");
  ASSERT_TRUE(ensureHomeRuntimeRoot(home));
  Put("target", "");
  ASSERT_EQ(::symlink(P("target").c_str(), P("home/runtime/supervisor-mutation.lock").c_str()), 0);
  auto r = AcquireHomeMutationLock(home);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasErrno(r.error(), EINVAL));
  EXPECT_NE(r.error().Message().find("open " + P("home/runtime/supervisor-mutation.lock")), std::string::npos);
  ASSERT_EQ(::unlink(P("home/runtime/supervisor-mutation.lock").c_str()), 0);

  auto lock = AcquireHomeMutationLock(home + "/");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->ClearHomeUnregistrationIntent(P("other")).Message(), "home mutation lock does not own this home");
  EXPECT_FAILS_WITH(lock->PromoteAutomaticRemovalToExplicit(P("other")),
            "home mutation lock does not own this home");
  ASSERT_FALSE(lock->Close());
  EXPECT_EQ(lock->ClearHomeUnregistrationIntent(home).Message(), "home mutation lock does not own this home");

  // The wider scopes lock <root>.install and <root>.lifecycle.
  auto paths = ResolvePaths(P("root"));
  ASSERT_TRUE(paths);
  auto install = AcquireSupervisorInstallLockContext(base::Background(), *paths);
  ASSERT_TRUE(install);
  EXPECT_TRUE(Exists("root.install/runtime/supervisor-mutation.lock"));
  auto lifecycle = AcquireSupervisorLifecycleLockContext(base::Background(), *paths);
  ASSERT_TRUE(lifecycle);
  EXPECT_TRUE(Exists("root.lifecycle/runtime/supervisor-mutation.lock"));
}

TEST_F(SupervisorHomeLock, MarkerMethods) {
  std::string home = P("home");
  auto lock = AcquireHomeMutationLock(home);
  ASSERT_TRUE(lock);
  auto promoted = lock->PromoteAutomaticRemovalToExplicit(home);
  ASSERT_TRUE(promoted) << promoted.error().Message();
  EXPECT_FALSE(*promoted);
  EXPECT_EQ(Get("home/runtime/explicit-intent-origin"), "direct\n");
  EXPECT_EQ(Get("home/runtime/unregistered"), "explicit\n");
  EXPECT_EQ(Perm("home/runtime/unregistered"), 0600u);

  Put("home/runtime/automatic-removal", "");
  Put("home/runtime/registering", "4\n");
  promoted = lock->PromoteAutomaticRemovalToExplicit(home);
  ASSERT_TRUE(promoted);
  EXPECT_TRUE(*promoted);
  EXPECT_FALSE(Exists("home/runtime/automatic-removal"));
  EXPECT_FALSE(Exists("home/runtime/registering"));
  EXPECT_TRUE(HomeExplicitlyUnregistered(home));

  Put("home/runtime/automatic-removal", "");
  Put("home/runtime/registering", "4\n");
  ASSERT_FALSE(lock->ClearHomeUnregistrationIntent(home));
  EXPECT_EQ(List("home/runtime"), (std::vector<std::string>{"supervisor-mutation.lock"}));
  ASSERT_FALSE(lock->Close());

  // Without a runtime folder (the lock of another home made it; it is gone).
  auto other = AcquireHomeMutationLock(P("other"));
  ASSERT_TRUE(other);
  ASSERT_FALSE(base::RemoveAll(P("other/runtime")));
  EXPECT_FALSE(other->ClearHomeUnregistrationIntent(P("other")));

  // The package form takes and releases the lock itself.
  auto pkg = PromoteAutomaticRemovalToExplicit(P("third"));
  ASSERT_TRUE(pkg);
  EXPECT_FALSE(*pkg);
  EXPECT_TRUE(TryAcquireHomeMutationLock(P("third")));
}

// A sleeper that leads its own group and forks a grandchild which does not.
struct SleeperGroup {
  pid_t leader = -1;
  pid_t grandchild = -1;
};

SleeperGroup StartSleeperGroup() {
  int pids[2];
  EXPECT_EQ(::pipe(pids), 0);
  SleeperGroup g;
  g.leader = ::fork();
  if (g.leader == 0) {
    ::setpgid(0, 0);
    pid_t gc = ::fork();
    if (gc == 0) {
      ::close(pids[0]);
      ::close(pids[1]);
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pids[1], &gc, sizeof gc);
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pids[1]);
  EXPECT_EQ(::read(pids[0], &g.grandchild, sizeof g.grandchild), static_cast<ssize_t>(sizeof g.grandchild));
  ::close(pids[0]);
  return g;
}

bool ProcessGone(pid_t pid) {
  // The grandchild is reparented away from us: gone once kill(0) fails (or
  // it is a zombie awaiting its new parent).
  if (::kill(pid, 0) != 0) return true;
  std::string stat = pellmorbus::testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(SupervisorProcessTree, TerminatesGroupsAndProbes) {
  SleeperGroup g = StartSleeperGroup();
  ASSERT_GT(g.grandchild, 0);
  ASSERT_TRUE(WaitUntil([&] { return ::getpgid(g.leader) == g.leader; }));
  EXPECT_TRUE(processTreeAlive(g.leader, true));
  // The grandchild's pid leads no group: the process alone is signalled.
  ASSERT_FALSE(terminateProcessTree(g.grandchild, false));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(g.grandchild); }));
  EXPECT_TRUE(processTreeAlive(g.leader, false));

  SleeperGroup g2 = StartSleeperGroup();
  ASSERT_TRUE(WaitUntil([&] { return ::getpgid(g2.leader) == g2.leader; }));
  ASSERT_FALSE(terminateProcessTree(g2.leader, true));
  int status = 0;
  ASSERT_EQ(::waitpid(g2.leader, &status, 0), g2.leader);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(g2.grandchild); }));
  // Until the reaper collects the killed grandchild it still counts.
  EXPECT_TRUE(WaitUntil([&] { return !processTreeAlive(g2.leader, true); }));

  ASSERT_FALSE(terminateProcessTree(g.leader, false));
  ASSERT_EQ(::waitpid(g.leader, &status, 0), g.leader);
  ASSERT_TRUE(WaitUntil([&] { return !processTreeAlive(g.leader, true); }));
  // Once the reaper has collected the zombies nothing is left to signal.
  ASSERT_TRUE(WaitUntil([&] { return ::kill(-g.leader, 0) != 0; }));
  EXPECT_TRUE(terminateProcessTree(g.leader, false));
  EXPECT_FALSE(processTreeAlive(0, false));

  base::Command cmd;
  cmd.new_process_group = false;
  configureProcessTree(cmd);
  EXPECT_TRUE(cmd.new_process_group);
}

TEST(SupervisorProcessTree, ForeignProcessIsAlive) {
  PELLMOR_RUN_UNPRIVILEGED();
  std::printf("running as uid %d\n", static_cast<int>(::getuid()));
  ASSERT_NE(::geteuid(), 0u);
  // init belongs to root: signal 0 gives EPERM, which means alive.
  EXPECT_TRUE(processTreeAlive(1, false));
}

}  // namespace
}  // namespace pellmorsupervisor
