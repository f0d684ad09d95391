/*
 * Runs real shells, cat and sleep through RunCommand and StartCommand and compares the results
 * with fixed expectations. The first tests make blocking runs and look at captured output, exit
 * fields, input, environment, descriptors and start failures. The later ones end programs through
 * a Context or drive a Process handle with pipes, waits and signals. The last test swaps the
 * RunCommand seam for a fake and starts nothing.
 */
#include "internal/base/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"

namespace base {
namespace {

using namespace std::chrono_literals;

Command Sh(const std::string& script) {
  Command c;
  c.argv = {"/bin/sh", "-c", script};
  return c;
}

TEST(ExecTest, CapturesOutputAndExitStatus) {
  struct Case {
    std::string script;
    std::string out, err, message;
    int code, signal;
  };
  // In a script $$ is the shell's own pid, so the kill rows end the very program being run. A
  // signalled run has exit code -1 and the signal number, while exit 3 gives code 3 and signal 0.
  std::vector<Case> cases = {
      {"echo hello; echo oops >&2", "hello\n", "oops\n", "", 0, 0},
      {"printf x; exit 3", "x", "", "exit status 3", 3, 0},
      {"kill -9 $$", "", "", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "", "", "signal: terminated", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    CommandResult r = RunCommand(Background(), Sh(c.script));
    EXPECT_EQ(r.stdout_data, c.out) << c.script;
    EXPECT_EQ(r.stderr_data, c.err) << c.script;
    EXPECT_EQ(r.err.Message(), c.message) << c.script;
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_GT(r.pid, 0);
    if (!c.message.empty()) {
      const ExitStatus* st = As<ExitStatus>(r.err);
      ASSERT_NE(st, nullptr);
      EXPECT_EQ(st->code, c.code);
      EXPECT_EQ(st->signal, c.signal);
    }
  }
}

TEST(ExecTest, StdinDataLimitsAndCombinedOutput) {
  Command cat;
  cat.argv = {"cat"};  // found on PATH
  // At 1 MiB plus 3 bytes the input is larger than a default Linux pipe buffer (64 KiB). The
  // runner therefore has to feed cat and drain its output at the same time; writing everything
  // first would block both sides. The tail shows that the last bytes arrive too.
  std::string input(1 << 20, 'a');
  input.append("end");
  cat.stdin_data = input;
  CommandResult r = RunCommand(Background(), cat);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.stdout_data, input);

  // Both streams go past their limits: 200000 bytes against 1000, and 5000 against 10. The excess
  // must still be read, or head would block on a full pipe, and truncation does not count as an
  // error.
  Command big = Sh("head -c 200000 /dev/zero; head -c 5000 /dev/zero >&2");
  big.stdout_limit = 1000;
  big.stderr_limit = 10;
  r = RunCommand(Background(), big);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.stdout_data.size(), 1000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data.size(), 10u);
  EXPECT_TRUE(r.stderr_truncated);

  Command both = Sh("echo one; echo two >&2; echo three");
  both.stderr_mode = Stdio::ToStdout();
  r = RunCommand(Background(), both);
  EXPECT_EQ(r.stdout_data, "one\ntwo\nthree\n");
  EXPECT_EQ(r.stderr_data, "");

  // A program that does not read its input still finishes.
  Command deaf = Sh("exit 0");
  // 4 MiB does not fit in a default pipe, so the writer meets a closed reader; that must neither
  // kill this process with SIGPIPE nor fail the run.
  deaf.stdin_data = std::string(4 << 20, 'x');
  r = RunCommand(Background(), deaf);
  EXPECT_TRUE(r.ok()) << r.err.Message();
}

TEST(ExecTest, EnvironmentDirectoryAndDescriptors) {
  char tmpl[] = "/tmp/pellmor-exec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;

  Command c = Sh("pwd; echo \"$ONLY\"; env | wc -l");
  c.env = std::vector<std::string>{"ONLY=yes"};
  c.dir = dir;
  CommandResult r = RunCommand(Background(), c);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // The path is resolved first because /tmp can be a symbolic link while pwd reports the real
  // directory.
  auto resolved = Realpath(dir);
  ASSERT_TRUE(resolved);
  std::string real = *resolved;
  EXPECT_EQ(r.stdout_data.rfind(real + "\nyes\n", 0), 0u) << r.stdout_data;

  // Descriptors of ours do not leak into the child.
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  r = RunCommand(Background(), Sh("ls /proc/$$/fd"));
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // The newlines on both sides make this a whole-line match, so descriptor 3 is not mistaken for
  // part of 13.
  EXPECT_EQ(r.stdout_data.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << r.stdout_data;
  ::close(leaked);

  Command bad_dir = Sh("true");
  bad_dir.dir = dir + "/missing";
  r = RunCommand(Background(), bad_dir);
  EXPECT_TRUE(Is(r.err, ErrNotExist)) << r.err.Message();
  EXPECT_EQ(r.pid, 0);
  rmdir(dir.c_str());
}

TEST(ExecTest, ProgramPathApartFromArgvAndExtraDescriptors) {
  // Two files as the child's descriptors 3 and 4; the program runs from its
  // open handle as "/dev/fd/5" while argv[0] keeps a name of our choice.
  char tmpl[] = "/tmp/pellmor-exec-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_FALSE(WriteAll(Open(dir + "/a", O_WRONLY | O_CREAT, 0600)->get(), "three"));
  ASSERT_FALSE(WriteAll(Open(dir + "/b", O_WRONLY | O_CREAT, 0600)->get(), "four"));
  auto a = Open(dir + "/a", O_RDONLY);
  auto b = Open(dir + "/b", O_RDONLY);
  auto sh = Open("/bin/sh", O_RDONLY);
  ASSERT_TRUE(a && b && sh);
  Command c;
  // Entry i of extra_fds becomes descriptor 3 + i, so sh at index 2 is 5.
  c.path = "/dev/fd/5";
  c.argv = {"/real/name", "-c", "echo \"$0\"; cat <&3; echo; cat <&4; echo; ls /proc/self/fd | wc -l"};
  // The sources sit right where other targets go: 3 and 4 must not clobber
  // each other or the program's own handle.
  c.extra_fds = {a->get(), b->get(), sh->get()};
  CommandResult r = RunCommand(Background(), c);
  ASSERT_TRUE(r.ok()) << r.err.Message() << r.stderr_data;
  // 0, 1, 2, 3, 4, 5 and the directory ls reads.
  EXPECT_EQ(r.stdout_data, "/real/name\nthree\nfour\n7\n");
  // The parent's copies keep close-on-exec.
  EXPECT_NE(::fcntl(a->get(), F_GETFD) & FD_CLOEXEC, 0);

  c.extra_fds = {-1};
  EXPECT_FALSE(RunCommand(Background(), c).ok());
  (void)RemoveAll(dir);
}

TEST(ExecTest, StartFailures) {
  Command missing;
  missing.argv = {"pellmor-no-such-program"};
  CommandResult r = RunCommand(Background(), missing);
  EXPECT_TRUE(Is(r.err, ErrExecNotFound)) << r.err.Message();
  EXPECT_EQ(r.pid, 0);

  Command not_exec;
  not_exec.argv = {"/dev/null"};
  r = RunCommand(Background(), not_exec);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.pid, 0);

  EXPECT_TRUE(RunCommand(Background(), Command{}).err);

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context has ended before the call, so nothing may be started, which pid 0 confirms.
  r = RunCommand(ctx, Sh("true"));
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_EQ(r.pid, 0);
}

TEST(ExecTest, ContextEndsTheProcessGroup) {
  // The shell ignores SIGTERM, so the group SIGKILL after the grace ends it;
  // its background child dies with the group.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  // An ignored signal stays ignored across fork and exec, so sleep is immune to SIGTERM as well.
  // It also holds the captured output pipe open; were SIGKILL sent to the shell alone, the run
  // would go on waiting for end of file until sleep finished.
  Command c = Sh("trap '' TERM; sleep 30 & echo $!; wait");
  c.kill_grace = 100ms;
  auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand(ctx, c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(Is(r.err, ErrContextDeadlineExceeded)) << r.err.Message();
  EXPECT_EQ(r.signal, SIGKILL);
  pid_t grandchild = std::atoi(r.stdout_data.c_str());
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie waiting for whoever inherited it.
  auto gone_or_zombie = [&] {
    auto stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    if (!stat) return true;
    // The state letter follows the command name in parentheses, as in "123 (sleep) S 1". The name
    // may itself contain a parenthesis, hence the search for the last one; the letter sits two
    // characters on.
    size_t close = stat->rfind(')');
    return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
  };
  bool gone = false;
  // The orphan is reaped by another process at its own pace, so poll for up to about 2 s.
  for (int i = 0; i < 200 && !gone; i++) {
    gone = gone_or_zombie();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  cancel();

  // A plain program ends on the first signal.
  auto [ctx2, cancel2] = WithCancel(Background());
  std::thread t([c2 = cancel2] {
    std::this_thread::sleep_for(30ms);
    c2();
  });
  Command sleeper;
  sleeper.argv = {"sleep", "30"};
  r = RunCommand(ctx2, sleeper);
  t.join();
  EXPECT_TRUE(Is(r.err, ErrCanceled));
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(ExecTest, StartWithPipes) {
  Command c;
  c.argv = {"cat"};
  c.stdin_mode = Stdio::Pipe();
  c.stdout_mode = Stdio::Pipe();
  c.stderr_mode = Stdio::Null();
  auto p = StartCommand(Background(), c);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_GT(p->Pid(), 0);
  EXPECT_FALSE(p->WriteStdin("ping\n"));
  // cat copies until end of file; without this close ReadAll below would never return.
  p->CloseStdin();
  auto out = ReadAll(p->StdoutFd());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ping\n");
  CommandResult r = p->Wait();
  EXPECT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(p->Wait().exit_code, 0);  // the same answer again
  // Once collected, the pid may belong to an unrelated process, so the handle refuses to signal
  // it.
  EXPECT_EQ(p->Signal(SIGTERM).Message(), "os: process already finished");

  Command with_data = c;
  with_data.stdin_data = "x";
  EXPECT_FALSE(StartCommand(Background(), with_data));
}

TEST(ExecTest, StartHonoursContextAndWaitFor) {
  auto [ctx, cancel] = WithCancel(Background());
  Command c;
  c.argv = {"sleep", "30"};
  auto p = StartCommand(ctx, c);
  ASSERT_TRUE(p) << p.error().Message();
  // Giving up does not end the program or use up the handle; the second WaitFor collects it.
  EXPECT_FALSE(p->WaitFor(20ms).has_value());
  cancel();
  auto r = p->WaitFor(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(Is(r->err, ErrCanceled));
  EXPECT_EQ(r->signal, SIGTERM);

  // SIGTERM ignored: SIGKILL after the grace.
  auto [ctx2, cancel2] = WithCancel(Background());
  Command stubborn = Sh("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  stubborn.kill_grace = 50ms;
  stubborn.stdout_mode = Stdio::Pipe();
  auto q = StartCommand(ctx2, stubborn);
  ASSERT_TRUE(q);
  // The shell says when its trap is in place; only then is it cancelled.
  std::string said;
  char ch = 0;
  while (said.find('\n') == std::string::npos) {
    auto n = Read(q->StdoutFd(), &ch, 1);
    // A read of 0 bytes means end of file, which fails the test at once instead of looping.
    ASSERT_TRUE(n && *n == 1) << "the child ended before it was ready";
    said.push_back(ch);
  }
  EXPECT_EQ(said, "ready\n");
  cancel2();
  CommandResult rq = q->Wait();
  EXPECT_EQ(rq.signal, SIGKILL);

  // Without a context end, the handle signals directly.
  auto s = StartCommand(Background(), c);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->SignalGroup(SIGKILL));
  EXPECT_EQ(s->Wait().err.Message(), "signal: killed");
}

TEST(ExecTest, SeamCanBeReplaced) {
  // The caller goes through the seam, so the fake receives the Command and the named program need
  // not be installed.
  ScopedOverride fake(RunCommand, [](const Context&, const Command& cmd) {
    CommandResult r;
    r.stdout_data = "fake " + cmd.argv[0];
    r.exit_code = 0;
    return r;
  });
  Command c;
  c.argv = {"docker", "version"};
  EXPECT_EQ(RunCommand(Background(), c).stdout_data, "fake docker");
}

}  // namespace
}  // namespace base
