#include "internal/pellmorbus/daemon/lifecycle.h"

#include <errno.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/wait.h"

namespace pellmorbus {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StartupTimeout, ResultWithinLimitIsReturnedUnchanged) {
  EXPECT_FALSE(runWithStartupTimeout(seconds(1), [] { return base::Error(); }));
  base::Error e = runWithStartupTimeout(seconds(1), [] { return base::Errorf("open store: boom"); });
  EXPECT_EQ(e.Message(), "open store: boom");
  auto v = runWithStartupTimeoutValue<int>(seconds(1), [] { return base::Result<int>(7); });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
}

TEST(StartupTimeout, LateSuccessRunsTheActionAndTheTextNamesTheLimit) {
  testing::Gate release;
  testing::EventCount late;
  auto v = runWithStartupTimeoutValue<int>(
      milliseconds(30),
      [&]() -> base::Result<int> {
        release.Wait();
        return 42;
      },
      [&](int& x) { late.Add(x); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "daemon startup init did not complete within 30ms (storage/capability init hung); releasing the "
            "singleton lock for a fresh start");
  release.Open();
  ASSERT_TRUE(late.WaitAtLeast(1));
  EXPECT_EQ(late.Get(), 42);
  EXPECT_EQ(startupTimeoutError(seconds(60)).Message().substr(0, 48),
            "daemon startup init did not complete within 1m0s");

  // A step that fails late runs nothing.
  std::atomic<bool> release2{false};
  std::atomic<int> ran{0};
  base::Error e = runWithStartupTimeout(
      milliseconds(10),
      [&] {
        while (!release2.load()) std::this_thread::sleep_for(milliseconds(1));
        return base::Errorf("late failure");
      },
      [&] { ran++; });
  EXPECT_TRUE(e);
  release2 = true;
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(ran.load(), 0);
}

TEST(Sleeps, ContextAndWake) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_TRUE(sleepWithContext(ctx, milliseconds(0)));
  cancel();
  EXPECT_FALSE(sleepWithContext(ctx, milliseconds(0)));
  EXPECT_FALSE(sleepWithContext(ctx, seconds(5)));
  base::WakeSignal wake;
  wake.Notify();
  EXPECT_TRUE(sleepWithContextOrWake(base::Background(), &wake, seconds(5)));
}

TEST(LoopbackTCPAddr, Table) {
  struct {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"localhost:7300", true}, {"127.0.0.1:7300", true}, {"127.0.0.2:7300", true},
      {"[::1]:7300", true},     {"0.0.0.0:7300", false},  {"LOCALHOST:7300", false},
      {"", false},              {"localhost", true},      {"10.0.0.1:80", false},
      {"example.com:80", false}, {"[::ffff:127.0.0.1]:1", true}, {":7300", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackTCPAddr(c.addr), c.loopback) << c.addr;
}

TEST(AcceptBackoff, DoublesToOneSecondAndResets) {
  acceptBackoff b;
  std::vector<int64_t> got;
  for (int i = 0; i < 10; ++i) got.push_back(b.next().count());
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.reset();
  EXPECT_EQ(b.next().count(), 5);
  EXPECT_TRUE(isTransientAcceptError(base::Errorf("accept: %w", base::Error::FromErrno("accept", EMFILE))));
  EXPECT_TRUE(isTransientAcceptError(base::Error::FromErrno("accept", ENFILE)));
  EXPECT_FALSE(isTransientAcceptError(base::Errorf("accept: %w", base::ErrClosed)));
}

class BindUnixSocketTest : public testing::TempDirTest {};

TEST_F(BindUnixSocketTest, ModeIsPrivateAndIdentityMatches) {
  auto bound = bindUnixSocket(P("d.sock"));
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(Perm("d.sock"), 0600u);
  auto st = base::Lstat(P("d.sock"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->SameFile(bound->info));
  EXPECT_FALSE(bindUnixSocket(P("d.sock")));  // the path is taken
  bound->listener.Close();
  EXPECT_TRUE(Exists("d.sock"));  // closing keeps the path
}

}  // namespace
}  // namespace pellmorbus
