#include "internal/pellmorbus/session/zelk_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/process_stat.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

// The 20 fields that follow the command name, the start time (field 22) last.
std::string statTail(std::string_view startTime) {
  return "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 " + std::string(startTime) + " 9999 3 4\n";
}

TEST(ProcStatTest, StartTimeAfterTheLastParenthesis) {
  struct Case {
    std::string stat, want;  // want: ticks, or the error text
  } cases[] = {
      {"77 (sleep) " + statTail("123456"), "123456"},
      {"77 (a) (b ) S 9) " + statTail("42"), "42"},
      {"77 (x) (y) " + statTail("18446744073709551615"), "18446744073709551615"},
      {"77 (sleep) S 1 2 3", "invalid proc stat"},
      {"77 sleep S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21", "invalid proc stat"},
      {"77 (sleep)", "invalid proc stat"},
      {"77 (sleep) " + statTail("12a"), "parse proc stat start time \"12a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stat);
    auto t = detail::parseProcStatStartTime(c.stat);
    EXPECT_EQ(t ? std::to_string(*t) : t.error().Message(), c.want);
  }
}

TEST(ZelkProcessIdentityTest, FormAndStability) {
  auto mine = ZelkProcessIdentity(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(mine) << mine.error().Message();
  std::string boot(base::TrimSpace(*base::ReadFile("/proc/sys/kernel/random/boot_id")));
  ASSERT_TRUE(base::HasPrefix(*mine, "linux:" + boot + ":")) << *mine;
  EXPECT_EQ(*ZelkProcessIdentity(static_cast<uint32_t>(::getpid())), *mine);
  // A drain owner's birth identity is the same text.
  auto birth = ProcessBirthIdentity(::getpid());
  ASSERT_TRUE(birth);
  EXPECT_EQ(*mine, *birth);

  EXPECT_TRUE(base::Is(base::ErrorOf(ZelkProcessIdentity(0)), errTmuxSessionNotRunning));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(base::Is(base::ErrorOf(ZelkProcessIdentity(static_cast<uint32_t>(child))), errTmuxSessionNotRunning));
}

// A process of our own in a new process group that ends on SIGHUP (or
// ignores it when asked).
struct GroupChild {
  explicit GroupChild(bool ignoreHangup) {
    base::Command cmd;
    // "ready" once the trap is set, so no signal can come before it.
    cmd.argv = {"/bin/sh", "-c", std::string(ignoreHangup ? "trap '' HUP; " : "") + "echo ready; exec sleep 60"};
    cmd.new_process_group = true;
    cmd.stdout_mode = base::Stdio::Pipe();
    auto started = base::StartCommand(base::Background(), cmd);
    EXPECT_TRUE(started) << started.error().Message();
    proc.emplace(std::move(*started));
    pid = static_cast<uint32_t>(proc->Pid());
    char buf[6];
    auto n = base::Read(proc->StdoutFd(), buf, sizeof buf);
    EXPECT_TRUE(n && *n > 0);
  }
  ~GroupChild() {
    (void)proc->SignalGroup(SIGKILL);
    proc->Wait();
  }
  bool Alive() { return !proc->WaitFor(0ns).has_value(); }
  std::optional<base::Process> proc;
  uint32_t pid = 0;
};

TEST(ZelkProcessGroupTest, SignalsOnlyTheRecordedProcess) {
  GroupChild reused(false);
  std::string identity = *ZelkProcessIdentity(reused.pid);
  struct Case {
    uint32_t pid, pgid;
    std::string identity;
  } refusals[] = {
      {reused.pid, reused.pid, "linux:other-boot:1"},  // the pid now belongs to another process
      {reused.pid, reused.pid + 1, identity},         // not the recorded group
      {0, reused.pid, identity},
      {reused.pid, 0, identity},
      {reused.pid, reused.pid, ""},
  };
  for (const auto& c : refusals) {
    EXPECT_TRUE(base::Is(TerminatePersistedZelkChildProcessGroup(c.pid, c.pgid, c.identity), errTmuxSessionNotRunning));
  }
  EXPECT_TRUE(reused.Alive());

  for (bool ignoreHangup : {false, true}) {
    GroupChild child(ignoreHangup);
    ASSERT_FALSE(TerminatePersistedZelkChildProcessGroup(child.pid, child.pid, *ZelkProcessIdentity(child.pid)));
    auto done = child.proc->WaitFor(10s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->signal, ignoreHangup ? SIGTERM : SIGHUP);
  }
}

TEST(ZelkProcessGroupTest, DetachedLaunchShellEnds) {
  GroupChild shell(true);
  detail::terminateDetachedZelkCommand(*shell.proc);
  auto done = shell.proc->WaitFor(10s);
  ASSERT_TRUE(done.has_value());
  EXPECT_NE(done->signal, 0);
  // Collected: its pid may be another program's now, and is left alone.
  EXPECT_EQ(shell.proc->SignalGroup(0).Message(), "os: process already finished");
  detail::terminateDetachedZelkCommand(*shell.proc);
}

}  // namespace
}  // namespace pellmorbus
