// The tmux controller against real tmux servers (each on its own -L socket,
// killed by that name at tear-down) running the fake agent runtime.
#include "internal/pellmorbus/session/tmux.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/base_seams.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/tmux_test_fixture.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::FakeRuntimeLog;
using testing::FakeRuntimeLogLines;
using testing::WaitUntil;

class TmuxControllerTest : public testing::FakeRuntimeTmuxTest {
 protected:
  void SetUp() override {
    FakeRuntimeTmuxTest::SetUp();
    home_ = P("user");
    controller_.Binary = tmuxProgram_;
  }

  std::string StartReady(const std::string& name, const std::string& key) {
    return StartReadyWith(FakeClaudeSession(name, key), key);
  }
  std::string StartReadyWith(const TmuxNewSessionOptions& opts, const std::string& key) {
    EXPECT_FALSE(controller_.NewSession(ctx_, opts));
    auto target = controller_.PaneTarget(ctx_, opts.SessionName);
    EXPECT_TRUE(target) << target.error().Message();
    EXPECT_TRUE(WaitUntil([&] { return FakeRuntimeLog(home_, key).find("\nready\n") != std::string::npos; }))
        << FakeRuntimeLog(home_, key);
    return target.value_or("");
  }

  std::string home_;
  ExecTmuxController controller_;
};

TEST_F(TmuxControllerTest, RunsTheRuntimeAndDeliversTypedAndPastedText) {
  const std::string name = "pellmor-alpha-000000000001";
  std::string target = StartReady(name, "sess-one");
  EXPECT_EQ(target, name + ":0.0");
  auto belongs = controller_.PaneBelongsToSession(ctx_, name, target);
  ASSERT_TRUE(belongs);
  EXPECT_TRUE(*belongs);
  EXPECT_FALSE(*controller_.PaneBelongsToSession(ctx_, "pellmor-other-000000000001", target));
  ASSERT_TRUE(WaitUntil([&] { return controller_.PaneCurrentCommand(ctx_, target).value_or("") == "claude"; }));

  std::string log = FakeRuntimeLog(home_, "sess-one");
  EXPECT_NE(log.find("\ncwd " + std::string(*base::Realpath(P("work"))) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nenv PELLMOR_IO_HOME=" + *base::Realpath(P("user/.pellmor-io")) + "\n"), std::string::npos);
  EXPECT_NE(log.find("\nenv FERLINS_HOME=" + *base::Realpath(P("user/ferlins")) + "\n"), std::string::npos);

  // One typed line and Enter: one submission; a leading "-" is text too.
  ASSERT_FALSE(controller_.SendLiteral(ctx_, target, "-n hello 'world'"));
  ASSERT_FALSE(controller_.SendEnter(ctx_, target));
  // Three lines pasted, then Enter: one paste.
  ASSERT_FALSE(controller_.PasteText(ctx_, target, "line one\nline two\nline three"));
  ASSERT_FALSE(controller_.SendEnter(ctx_, target));
  ASSERT_TRUE(WaitUntil([&] { return FakeRuntimeLogLines(home_, "sess-one", "submit ").size() == 2; }))
      << FakeRuntimeLog(home_, "sess-one");
  EXPECT_EQ(FakeRuntimeLogLines(home_, "sess-one", "submit "),
            (std::vector<std::string>{"submit keys -n hello 'world'", "submit paste line one\\nline two\\nline three"}));
  auto screen = controller_.CapturePane(ctx_, target, 0);
  ASSERT_TRUE(screen);
  EXPECT_NE(screen->find("[received 16 bytes]"), std::string::npos) << *screen;
}

// A message that reads as tmux key names is typed as text: nothing is
// interrupted or submitted before the Enter that follows it.
TEST_F(TmuxControllerTest, KeyNamesAreTypedAsTextAndSubmitNothing) {
  std::string target = StartReady("pellmor-alpha-000000000003", "sess-keys");
  for (const char* text : {"C-c", "Enter", "C-d", "C-m"}) ASSERT_FALSE(controller_.SendLiteral(ctx_, target, text));
  ASSERT_FALSE(controller_.SendEnter(ctx_, target));
  ASSERT_TRUE(WaitUntil([&] { return !FakeRuntimeLogLines(home_, "sess-keys", "submit ").empty(); }))
      << FakeRuntimeLog(home_, "sess-keys");
  EXPECT_EQ(FakeRuntimeLogLines(home_, "sess-keys", "submit "),
            (std::vector<std::string>{"submit keys C-cEnterC-dC-m"}))
      << FakeRuntimeLog(home_, "sess-keys");
}

TEST_F(TmuxControllerTest, RefusesBadTextBeforeTmuxRuns) {
  // The pane does not exist: any run would fail differently.
  const std::string target = "pellmor-nobody-000000000001:0.0";
  for (const std::string& text : {std::string("two\nlines"), std::string("cr\r"), std::string(), std::string("a\0b", 3)}) {
    EXPECT_EQ(controller_.SendLiteral(ctx_, target, text).Message(), "invalid tmux literal");
  }
  std::string secret = "token as_abcdefghijklmnopqrstuvwxyz012345 here";
  EXPECT_EQ(controller_.PasteText(ctx_, target, secret).Message(), "invalid tmux paste text");
  EXPECT_EQ(controller_.PasteText(ctx_, target, "").Message(), "invalid tmux paste text");
  EXPECT_EQ(controller_.SendEnter(ctx_, "pellmor-x:0.0").Message(), "invalid tmux pane target");
  EXPECT_FAILS_WITH(controller_.HasSession(ctx_, "pellmor-AB"), "invalid tmux session name");
  // A gone server: the paste of content text is tried and reports it.
  EXPECT_TRUE(base::Is(controller_.PasteContentText(ctx_, target, secret), errTmuxSessionNotRunning));
}

TEST_F(TmuxControllerTest, KillEndsOnlyThatServer) {
  const std::string first = "pellmor-alpha-00000000000a", second = "pellmor-alpha-00000000000b";
  StartReady(first, "sess-a");
  StartReady(second, "sess-b");
  ASSERT_FALSE(controller_.KillSession(ctx_, first));
  EXPECT_FALSE(*controller_.HasSession(ctx_, first));
  EXPECT_TRUE(*controller_.HasSession(ctx_, second));
  EXPECT_TRUE(base::Is(controller_.KillSession(ctx_, first), errTmuxSessionNotRunning));
  EXPECT_FAILS_AS(controller_.PaneCurrentCommand(ctx_, first + ":0.0"), errTmuxSessionNotRunning);
  EXPECT_TRUE(base::Is(controller_.SendEnter(ctx_, first + ":0.0"), errTmuxSessionNotRunning));
  ASSERT_FALSE(controller_.KillSession(ctx_, second));
}

// A session started to keep its pane: while the runtime runs there is no
// exit; once it ended, the pane counts as gone for the pane operations but
// the session stays until killed, with the status and the last line; a
// pane let go of ends with its program as without.
TEST_F(TmuxControllerTest, AKeptPaneTellsHowItsProgramEnded) {
  ASSERT_TRUE(testing::WriteFakeRuntimeSettings(home_, "sess-exit.settings", "mode=exit\nexit_code=4\nsay=no terminal\n"));
  TmuxNewSessionOptions opts = FakeClaudeSession("pellmor-alpha-00000000000e", "sess-exit");
  opts.KeepPaneOnExit = true;
  ASSERT_FALSE(controller_.NewSession(ctx_, opts));
  const std::string target = opts.SessionName + ":0.0";
  std::optional<PaneExit> exited;
  ASSERT_TRUE(WaitUntil([&] {
    auto e = controller_.PaneExited(ctx_, target);
    if (e && *e) exited = *e;
    return exited.has_value();
  }));
  EXPECT_EQ(exited->status, 4);
  EXPECT_EQ(exited->signal, 0);
  EXPECT_EQ(exited->lastLine, "no terminal");
  EXPECT_FAILS_AS(controller_.PaneCurrentCommand(ctx_, target), errTmuxSessionNotRunning);
  EXPECT_TRUE(*controller_.HasSession(ctx_, opts.SessionName));
  ASSERT_FALSE(controller_.KillSession(ctx_, opts.SessionName));

  // Let go of while it runs: it ends with its program.
  TmuxNewSessionOptions again = FakeClaudeSession("pellmor-alpha-00000000000f", "sess-kept");
  again.KeepPaneOnExit = true;
  std::string running = StartReadyWith(again, "sess-kept");
  auto none = controller_.PaneExited(ctx_, running);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(controller_.ReleasePaneOnExit(ctx_, again.SessionName));
  std::vector<std::string> started = FakeRuntimeLogLines(home_, "sess-kept", "start pid=");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(::kill(std::stoi(started[0].substr(10)), SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return !controller_.HasSession(ctx_, again.SessionName).value_or(true); }));
}

// tmux marks a pane dead when its terminal closes and learns the status
// only when it reaps the program: a program that closed its terminal and
// still runs (the moment a loaded machine can stretch) is an exit whose
// status is not known, not one "with status 0"; once it ends, its status.
TEST_F(TmuxControllerTest, APaneWhoseTerminalClosedBeforeItsProgramEndedHasNoStatusYet) {
  TmuxNewSessionOptions opts = FakeClaudeSession("pellmor-alpha-000000000010", "sess-closed");
  opts.KeepPaneOnExit = true;
  opts.Command = "sh -c " + base::ShellQuote("trap '' HUP; exec </dev/null >/dev/null 2>&1; touch " +
                                             base::ShellQuote(P("closed")) + "; until [ -e " +
                                             base::ShellQuote(P("go")) + " ]; do sleep 0.05; done; exit 3");
  ASSERT_FALSE(controller_.NewSession(ctx_, opts));
  const std::string target = opts.SessionName + ":0.0";
  ASSERT_TRUE(WaitUntil([&] { return base::Lstat(P("closed")).has_value(); }));
  std::optional<PaneExit> exited;
  ASSERT_TRUE(WaitUntil([&] {
    auto e = controller_.PaneExited(ctx_, target);
    if (e && *e) exited = *e;
    return exited.has_value();
  }));
  EXPECT_FALSE(exited->statusKnown);

  { std::ofstream go(P("go")); }
  ASSERT_TRUE(WaitUntil([&] {
    auto e = controller_.PaneExited(ctx_, target);
    if (e && *e) exited = *e;
    return exited->statusKnown;
  }));
  EXPECT_EQ(exited->status, 3);
  EXPECT_EQ(exited->signal, 0);
  ASSERT_FALSE(controller_.KillSession(ctx_, opts.SessionName));
}

TEST_F(TmuxControllerTest, MissingProgramNamesThePin) {
  SetEnv("PELLMOR_IO_TMUX_BIN", "tmux-not-here");
  ExecTmuxController unpinned;
  auto has = unpinned.HasSession(ctx_, "pellmor-alpha-000000000001");
  ASSERT_FALSE(has);
  EXPECT_TRUE(base::Is(has.error(), errTmuxNotInstalled));
  EXPECT_NE(has.error().Message().find("set PELLMOR_IO_TMUX_BIN to an absolute path"), std::string::npos)
      << has.error().Message();
  EXPECT_EQ(ResolveConfiguredTmuxBinary("  /x/tmux "), "/x/tmux");
  EXPECT_EQ(ResolveConfiguredTmuxBinary(""), "tmux-not-here");
}

TEST(TmuxBootstrap, QuotesValuesAndBuildsTheTemplate) {
  Principal principal;
  auto line = detail::principalBootstrapShellCommand("'/bin/p' session-exec s g", principal, "/h/it's", "/f");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(
      "unset PELLMOR_IO_ACCOUNT PELLMOR_IO_ENV PELLMOR_IO_STAGING_BASE_URL PELLMOR_IO_BASE_URL; export "
      "PELLMOR_IO_HOME='/h/it'\\''s' FERLINS_HOME='/f'"))
      << *line;
  EXPECT_TRUE(line->ends_with("; '/bin/p' session-exec s g"));
  EXPECT_FAILS_WITH(detail::principalBootstrapShellCommand("c", principal, "/h\nx", "/f"),
            "invalid managed session environment");

  principal.Origin = "https://pellmor.example";
  std::vector<std::string> args =
      detail::tmuxNewSessionArgs("pellmor-a-1", "/w", "/h", "/f", principal, "boot", "cat >> /log");
  ASSERT_GE(args.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
            (std::vector<std::string>{"new-session", "-d", "-s", "pellmor-a-1", "-c", "/w", "-e", "PELLMOR_IO_ACCOUNT="}));
  EXPECT_EQ(args[15], "PELLMOR_IO_HOME=/h");
  EXPECT_EQ(args[17], "FERLINS_HOME=/f");
  EXPECT_EQ(std::vector<std::string>(args.end() - 7, args.end()),
            (std::vector<std::string>{"--", "boot", ";", "pipe-pane", "-t", "pellmor-a-1", "cat >> /log"}));
  // A launch that reads how its runtime ended keeps the pane in the same
  // command list.
  std::vector<std::string> kept = detail::tmuxNewSessionArgs("pellmor-a-1", "/w", "/h", "/f", principal, "boot", "", true);
  EXPECT_EQ(std::vector<std::string>(kept.end() - 9, kept.end()),
            (std::vector<std::string>{"--", "boot", ";", "set-option", "-w", "-t", "pellmor-a-1", "remain-on-exit", "on"}));
}

// A failed new-session as the daemon's log keeps it (its words, and a
// secret among them withheld, through the real program in
// run_program_e2e_test.cpp): the bound when tmux did not answer within it.
TEST(TmuxNewSessionFailure, NamesTmuxsWordsOrTheBound) {
  const base::Error status = base::Error::New("exit status 1");
  struct Case {
    base::Error err;
    std::string output, want;
  } cases[] = {
      {status, "lost server\n\n  server exited unexpectedly\n",
       "tmux new-session: exit status 1; tmux said \"lost server; server exited unexpectedly\""},
      {status, "\n", "tmux new-session: exit status 1"},
      {base::ErrContextDeadlineExceeded, "",
       "tmux new-session did not finish within 5s: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    base::Error got = detail::tmuxNewSessionFailure(c.err, c.output);
    EXPECT_EQ(got.Message(), c.want) << c.output;
    EXPECT_TRUE(base::Is(got, c.err));
  }
}

TEST(TmuxDeadPane, TheLastLineIsTheOneAboveTmuxsOwn) {
  struct Case {
    std::string captured, last;
  } cases[] = {
      {"first\nError: not signed in  \n\n\nPane is dead (status 3, Sat Dec 19 19:05:20 2026)\n\n", "Error: not signed in"},
      {"\n\nPane is dead (status 1, Sat Dec 19 19:05:20 2026)\n", ""},
      {"only\n", "only"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::tmuxDeadPaneLastLine(c.captured), c.last) << c.captured;
}

}  // namespace
}  // namespace pellmorbus
