/*
 * Checks how a home path is expanded, laid out, made private and locked. Resolving is pure path
 * arithmetic, so those tests compare strings and confirm that nothing appeared on disk. The
 * directory tests prepare good or bad entries first, then run EnsureBaseDirs and look at modes,
 * messages and what was left alone. The lock test goes through held, free and missing-home states
 * in order, each step relying on the descriptor opened or closed before it.
 */
#include "internal/pellmorbus/home/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

using base::Error;

class PathsTest : public testing::TempDirTest {
 protected:
  // A failure is recorded without ending the test, and the caller then goes on with an empty
  // Paths.
  Paths Resolve(const std::string& home) {
    Principal p;
    p.Name = "default";
    p.Home = home;
    auto paths = ResolvePathsForPrincipal(p);
    EXPECT_TRUE(paths) << paths.error().Message();
    return paths ? *paths : Paths{};
  }
};

TEST_F(PathsTest, ExpandHome) {
  // Both sources of a base directory are replaced while the test runs, so the expected paths do
  // not depend on the machine or on where the test was started.
  base::ScopedOverride home(UserHomeDir, []() -> base::Result<std::string> { return "/home/u"; });
  base::ScopedOverride wd(Getwd, []() -> base::Result<std::string> { return "/work/dir"; });
  // "~/" has only two characters and misses the longer-than-two test for a home prefix, so it is
  // joined to the working directory as a name. "~user/x" is treated the same way, since other
  // users' homes are not looked up.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"~", "/home/u"},
      {"~/x", "/home/u/x"},
      {"~/x/../y/", "/home/u/y"},
      {"~/", "/work/dir/~"},
      {"~user/x", "/work/dir/~user/x"},
      {"rel/../b", "/work/dir/b"},
      {"/abs//p/./q/", "/abs/p/q"},
      {" /a", "/work/dir/ /a"},  // no trimming here
  };
  for (const auto& c : cases) {
    auto got = detail::expandHome(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(ErrorOf(detail::expandHome("")).Message(), "empty path");

  // Stacks on the override above; from here on, paths starting at "~" must fail with this error,
  // both directly and through ResolvePathsForPrincipal.
  base::ScopedOverride nohome(UserHomeDir, []() -> base::Result<std::string> {
    return std::unexpected(Error::New("$HOME is not defined"));
  });
  EXPECT_EQ(ErrorOf(detail::expandHome("~/x")).Message(), "$HOME is not defined");
  Principal p;
  p.Home = "~";
  EXPECT_EQ(ErrorOf(ResolvePathsForPrincipal(p)).Message(), "$HOME is not defined");
}

TEST_F(PathsTest, ResolveBuildsTheLayout) {
  Principal p;
  p.Name = "work";
  p.Origin = "https://dev.example";
  p.Account = "ag_123";
  p.Channel = "staging";
  p.AccountID = "ag_123";
  p.Home = "~/homes/../h";
  auto got = ResolvePathsForPrincipal(p);
  ASSERT_TRUE(got);
  const std::string h = P("user/h");
  Principal want_principal = p;
  // The principal stored inside Paths must carry the expanded home, not the "~" spelling it came
  // with.
  want_principal.Home = h;
  // Fields not listed stay at their defaults, and Paths compares member by member, so the test
  // also fails if resolving starts to fill the sync or TCP fields.
  Paths want{
      .Home = h,
      .Principal = want_principal,
      .Socket = h + "/daemon.sock",
      .PID = h + "/daemon.pid",
      .Logs = h + "/logs",
      .Bus = h + "/bus",
      .History = h + "/bus/history.sqlite",
      .Ops = h + "/bus/ops",
      .OpsPending = h + "/bus/ops/pending",
      .OpsDone = h + "/bus/ops/done",
      .Sessions = h + "/bus/sessions",
      .Capabilities = h + "/bus/capabilities",
      .OwnerCapability = h + "/bus/capabilities/owner.cap",
      .Private = h + "/bus/private",
      .Spool = h + "/bus/spool",
      .CodexGenerations = h + "/bus/codex-executable-generations",
  };
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(Exists("user/h"));
}

TEST_F(PathsTest, EnsureBaseDirsMakesEverythingPrivate) {
  Paths paths = Resolve(P("user/.pellmor-io"));
  ASSERT_FALSE(base::MkdirAll(paths.Bus, 0755));
  // The umask can remove bits from the mode given at creation; the explicit chmod guarantees 0755.
  // That mode has no group or world write bit, so the directory is tightened to 0700 instead of
  // refused.
  ASSERT_FALSE(base::Chmod(paths.Bus, 0755));
  Put("user/.pellmor-io/bus/config.json", "{}", 0644);
  ASSERT_FALSE(EnsureBaseDirs(paths));
  for (const char* d : {"", "/logs", "/bus", "/bus/ops", "/bus/ops/pending", "/bus/ops/done",
                        "/bus/sessions", "/bus/capabilities", "/bus/private", "/bus/spool"}) {
    EXPECT_EQ(Perm(std::string("user/.pellmor-io") + d), 0700u) << d;
  }
  EXPECT_EQ(Get("user/.pellmor-io/bus/config.json"), "{}");
  EXPECT_EQ(Perm("user/.pellmor-io/bus/config.json"), 0644u);
  // The layout names these two paths, but EnsureBaseDirs does not create them.
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/codex-executable-generations"));
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/history.sqlite"));

  // The first failure stops the walk.
  Paths other = Resolve(P("other"));
  ASSERT_FALSE(base::MkdirAll(other.Home, 0700));
  // A plain file stands where the second directory below the home belongs. Logs comes before it
  // and is made; bus/ops comes after it and must not be tried.
  Put("other/bus", "not a dir");
  Error err = EnsureBaseDirs(other);
  EXPECT_TRUE(base::HasErrno(err, ENOTDIR)) << err.Message();
  EXPECT_TRUE(Exists("other/logs"));
  EXPECT_FALSE(Exists("other/bus/ops"));
}

// Every directory of the layout is checked before anything is made or
// written in it: a link (to a directory outside the home), a FIFO and a
// directory others can write into are refused, naming the path, and what
// lies outside is left as it was.
TEST_F(PathsTest, EnsureBaseDirsRefusesUnsafeDirectories) {
  // Nine directories times three kinds give 27 cases, each with its own home and outside
  // directory, so no case sees leftovers of another.
  const char* dirs[] = {"logs", "bus", "bus/ops", "bus/ops/pending", "bus/ops/done",
                        "bus/sessions", "bus/capabilities", "bus/private", "bus/spool"};
  struct Kind {
    const char* what;
    std::string why;
  };
  const Kind kinds[] = {{"symlink", "must not be a symlink"},
                        {"fifo", "is not a directory"},
                        {"0777", "must not be group- or world-writable"}};
  int n = 0;
  for (const char* dir : dirs) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(dir) + " " + k.what);
      const std::string home = "home" + std::to_string(n), outside = "outside" + std::to_string(n);
      ++n;
      Paths paths = Resolve(P(home));
      ASSERT_FALSE(base::MkdirAll(P(outside), 0755));
      // The parents are made private, so the planted entry is the only thing that can be refused.
      ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(P(home + "/" + dir)), 0700));
      const std::string path = P(home + "/" + dir);
      if (k.what == std::string("symlink")) {
        ASSERT_FALSE(base::Symlink(P(outside), path));
      } else if (k.what == std::string("fifo")) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        ASSERT_FALSE(base::Mkdir(path, 0700));
        // Set separately because the umask would normally strip the write bits from a mkdir mode.
        ASSERT_FALSE(base::Chmod(path, 0777));
      }
      Error err = EnsureBaseDirs(paths);
      ASSERT_TRUE(err);
      // Only the start is compared, since the message for a FIFO goes on with the ENOTDIR text.
      EXPECT_EQ(err.Message().substr(0, ("private directory " + path + " " + k.why).size()),
                "private directory " + path + " " + k.why);
      // Following the link would show here, either as a mode changed to 0700 or as new entries
      // inside the target.
      EXPECT_EQ(Perm(outside), 0755u);
      auto entries = base::ReadDir(P(outside));
      ASSERT_TRUE(entries);
      EXPECT_TRUE(entries->empty());
    }
  }
}

TEST_F(PathsTest, DaemonLockIsASingleton) {
  Paths paths = Resolve(P("user/.pellmor-io"));
  ASSERT_FALSE(EnsureBaseDirs(paths));
  auto held = detail::acquireDaemonLock(paths);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(Perm("user/.pellmor-io/daemon.lock"), 0600u);

  // The lock belongs to the open file, not the process, so a second open conflicts even within
  // this one test process.
  auto second = detail::acquireDaemonLock(paths);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrWouldBlock));
  EXPECT_EQ(second.error().Message(),
            "another pellmor daemon appears to be running for home " + paths.Home +
                " (could not acquire " + paths.Home + "/daemon.lock): " +
                Error::FromErrno("", EWOULDBLOCK).Message());

  bool called = false;
  DaemonLockRun run = WithDaemonProcessLockIfFree(
      [&] {
        called = true;
        return Error();
      },
      paths);
  // A held lock is an ordinary answer: not run, no error, and the callback untouched.
  EXPECT_FALSE(run.ran);
  EXPECT_FALSE(run.err);
  EXPECT_FALSE(called);

  // Closing the descriptor is what gives the lock up; the lock file itself stays in place.
  ASSERT_FALSE(held->Close());
  run = WithDaemonProcessLockIfFree(nullptr, paths);
  EXPECT_TRUE(run.ran);
  EXPECT_FALSE(run.err);

  // The function runs under the lock; its error comes back with "ran".
  run = WithDaemonProcessLockIfFree(
      [&]() -> Error {
        // A fresh attempt from inside the callback must fail, which shows the lock is still held
        // while it runs.
        EXPECT_FALSE(detail::acquireDaemonLock(paths));
        return Error::New("drain failed");
      },
      paths);
  EXPECT_TRUE(run.ran);
  EXPECT_EQ(run.err.Message(), "drain failed");
  // Released on return.
  EXPECT_TRUE(detail::acquireDaemonLock(paths));

  // Opening may create the lock file but not its parent directories, so a home that was never made
  // gives a real error, unlike a held lock.
  Paths missing = Resolve(P("missing/home"));
  run = WithDaemonProcessLockIfFree(nullptr, missing);
  EXPECT_FALSE(run.ran);
  EXPECT_TRUE(base::Is(run.err, base::ErrNotExist));
}

}  // namespace
}  // namespace pellmorbus
