// The real program in panes: `pellmor session-exec` in a tmux pane started by
// the tmux controller and in a zelk stand-in session started by the zelk
// controller (the ways a managed session's launch starts it), and run
// directly for records it must refuse; a transient runtime's launch line
// with the `__runtime-tail` output pipe.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/records_test_fixture.h"
#include "internal/pellmorbus/session/session_exec.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/pellmorbus/session/zelk_protocol.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::FakeRuntimeDir;
using pellmorbus::testing::FakeRuntimeLog;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;

constexpr char kExecRun[] = "sess_transientLaunch000000001";

class PaneProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    InitHome({});
    paths_ = HomePaths();
    ASSERT_EQ(::mkdir(P("user/ferlins").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("work").c_str(), 0700), 0);
    ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
    std::string why;
    tmux_ = pellmorbus::testing::RuntimeHome::TmuxProgram(&why);
    ASSERT_FALSE(tmux_.empty()) << why;
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    PellmorProgramTest::TearDown();
  }

  pellmorbus::SessionRecord Register(const std::string& state = "starting", const std::string& host = "") {
    pellmorbus::SessionRegistration reg =
        pellmorbus::testing::AlphaSessionRegistration("acme-team.alpha-bot", P("user/ferlins"), state);
    reg.Host = host;
    // A fresh id: the tmux server is named after the session, and the tests of
    // this file run side by side (a tear-down kills the servers its records
    // name).
    auto id = pellmorbus::GenerateLocalID("sess", 20);
    EXPECT_TRUE(id);
    reg.SessionID = id.value_or(reg.SessionID);
    auto name = pellmorbus::detail::tmuxSessionName(reg.BotName, reg.SessionID);
    EXPECT_TRUE(name);
    reg.SessionName = name.value_or("");
    auto r = pellmorbus::RegisterSession(paths_, reg);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r.value_or(pellmorbus::SessionRecord{});
  }

  // The log of the one fake runtime started in the pane (its key is its pid:
  // the launch line sets no session id).
  std::string RuntimeLog() {
    auto entries = base::ReadDir(FakeRuntimeDir(P("user")));
    if (!entries) return "";
    for (const auto& e : *entries) {
      const std::string& n = e.name;
      if (n.starts_with("pid-") && n.ends_with(".log")) return ReadFileOrEmpty(FakeRuntimeDir(P("user")) + "/" + n);
    }
    return "";
  }

  // A session in the work directory running command.
  pellmorbus::TmuxNewSessionOptions Options(const std::string& name, const std::string& command) {
    pellmorbus::TmuxNewSessionOptions opts;
    opts.SessionName = name;
    opts.WorkingDir = P("work");
    opts.PellmorHome = home_;
    opts.FerlinsHome = P("user/ferlins");
    opts.Command = command;
    return opts;
  }

  pellmorbus::Paths paths_;
  pellmorbus::testing::RuntimeHome runtimes_;
  std::string tmux_;
};

TEST_F(PaneProgramTest, StartsTheRuntimeInItsOwnServerWithTheRecordsIdentity) {
  pellmorbus::SessionRecord r = Register();
  ASSERT_TRUE(r.SessionName.starts_with("pellmor-alpha-")) << r.SessionName;
  ASSERT_EQ(r.SessionName.size(), std::string("pellmor-alpha-").size() + 12);
  auto command = pellmorbus::sessionExecCommand(PELLMOR_BINARY, r.SessionID, r.Generation);
  ASSERT_TRUE(command) << command.error().Message();

  pellmorbus::ExecTmuxController tmux(tmux_);
  base::Context ctx;
  ASSERT_FALSE(tmux.NewSession(ctx, Options(r.SessionName, *command)));
  auto target = tmux.PaneTarget(ctx, r.SessionName);
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_TRUE(target->starts_with(r.SessionName + ":"));

  ASSERT_TRUE(WaitUntil([&] { return tmux.PaneCurrentCommand(ctx, *target).value_or("") == "claude"; }))
      << tmux.CapturePane(ctx, *target, 40).value_or("") << FakeRuntimeLog(P("user"), r.SessionID);
  ASSERT_TRUE(WaitUntil(
      [&] { return FakeRuntimeLog(P("user"), r.SessionID).find("\nready\n") != std::string::npos; }));
  std::string log = FakeRuntimeLog(P("user"), r.SessionID);
  std::string realHome = *base::Realpath(home_);
  for (const std::string& line : std::vector<std::string>{
           "arg --dangerously-skip-permissions",
           "env PELLMOR_IO_PROFILE=acme-team.alpha-bot",
           "env PELLMOR_IO_BOT_NAME=alpha",
           "env PELLMOR_IO_SESSION_ID=" + r.SessionID,
           "env PELLMOR_IO_SESSION_GENERATION=" + r.Generation,
           "env PELLMOR_IO_SESSION_CAP_FILE=" +
               pellmorbus::detail::sessionCapabilityPath(r.Profile, r.SessionID, r.Generation, paths_),
           "env FERLINS_HOME=" + r.FerlinsHome,
           "env TERM=xterm-256color",
           "env FORCE_COLOR=1",
           "env CLICOLOR_FORCE=1",
       }) {
    EXPECT_NE(log.find("\n" + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("NO_COLOR"), std::string::npos) << log;
  EXPECT_NE(log.find("\nenv PELLMOR_IO_HOME="), std::string::npos) << log;

  // Typed text reaches the runtime started through session-exec.
  ASSERT_FALSE(tmux.SendLiteral(ctx, *target, "hello"));
  ASSERT_FALSE(tmux.SendEnter(ctx, *target));
  EXPECT_TRUE(WaitUntil(
      [&] { return FakeRuntimeLog(P("user"), r.SessionID).find("\nsubmit keys hello\n") != std::string::npos; }));

  // Killing it ends its server only.
  base::Error killed = tmux.KillSession(ctx, r.SessionName);
  ASSERT_FALSE(killed) << killed.Message();
  EXPECT_FALSE(*tmux.HasSession(ctx, r.SessionName));
}

TEST_F(PaneProgramTest, StartsTheRuntimeInAZelkSession) {
  using pellmorbus::testing::FakeRuntimeLogLines;
  pellmorbus::SessionRecord r = Register("starting", "zelk");
  auto command = pellmorbus::sessionExecCommand(PELLMOR_BINARY, r.SessionID, r.Generation);
  ASSERT_TRUE(command) << command.error().Message();
  ASSERT_FALSE(base::MkdirAll(paths_.Bus + "/zelk", 0700));
  auto socket = pellmorbus::ZelkSocketPathForSession(r.SessionName, paths_);
  ASSERT_TRUE(socket) << socket.error().Message();
  // The stand-in breaks its output before every "?", so the ready marker
  // ESC "[?2004h" reaches the waiter split across two frames.
  const std::string pids = P("zelk.pids");
  std::ofstream(*socket + ".hooks") << "pid_file " << pids << "\nsplit_output_before 63\nreplay_output 1\n";

  pellmorbus::ExecZelkController zelk(PELLMOR_ZELK_STANDIN, paths_);
  base::Context ctx;
  base::Error launched = zelk.NewSession(ctx, Options(r.SessionName, *command));
  struct Cleanup {
    pellmorbus::ExecZelkController& zelk;
    const std::string& name;
    const std::string& pids;
    ~Cleanup() {
      (void)zelk.KillSession(base::Background(), name);
      // Whatever is left of the stand-in and its child (both started here).
      std::ifstream in(pids);
      std::string key;
      pid_t pid;
      while (in >> key >> pid) {
        if (pid > 0) ::kill(pid, SIGKILL);
      }
    }
  } cleanup{zelk, r.SessionName, pids};
  ASSERT_EQ(launched.Message(), "");
  auto target = zelk.PaneTarget(ctx, r.SessionName);
  ASSERT_TRUE(target) << target.error().Message();

  ASSERT_TRUE(WaitUntil([&] { return FakeRuntimeLog(P("user"), r.SessionID).find("\nready\n") != std::string::npos; }))
      << FakeRuntimeLog(P("user"), r.SessionID);
  EXPECT_TRUE(WaitUntil([&] { return zelk.PaneCurrentCommand(ctx, *target).value_or("") == "claude"; }));
  std::string log = FakeRuntimeLog(P("user"), r.SessionID);
  for (const std::string& line : std::vector<std::string>{"env PELLMOR_IO_SESSION_ID=" + r.SessionID,
                                                         "env PELLMOR_IO_SESSION_GENERATION=" + r.Generation}) {
    EXPECT_NE(log.find("\n" + line + "\n"), std::string::npos) << line << "\n" << log;
  }

  // The token file holds the full credential, private to the user.
  auto cred = pellmorbus::readZelkSessionCredential(r.SessionName, paths_);
  ASSERT_TRUE(cred) << cred.error().Message();
  EXPECT_EQ(cred->session_name, r.SessionName);
  EXPECT_GT(cred->child_pid, 0u);
  EXPECT_GT(cred->child_pgid, 0u);
  EXPECT_TRUE(cred->child_identity.starts_with("linux:")) << cred->child_identity;
  auto token = pellmorbus::ZelkTokenFileForSession(r.SessionName, paths_);
  ASSERT_TRUE(token);
  EXPECT_EQ(base::Lstat(*token)->Perm(), 0600u);

  auto found = zelk.WaitForOutput(ctx, r.SessionName, "\x1b[?2004h", std::chrono::seconds(10));
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(*found);

  // Typed text with Enter (byte 13) and a bracketed paste reach the runtime.
  ASSERT_FALSE(zelk.SendLiteral(ctx, *target, "hello zelk"));
  ASSERT_FALSE(zelk.SendEnter(ctx, *target));
  ASSERT_FALSE(zelk.PasteText(ctx, *target, "line one\nline two"));
  ASSERT_FALSE(zelk.SendEnter(ctx, *target));
  ASSERT_TRUE(WaitUntil([&] { return FakeRuntimeLogLines(P("user"), r.SessionID, "submit ").size() == 2; }))
      << FakeRuntimeLog(P("user"), r.SessionID);
  EXPECT_EQ(FakeRuntimeLogLines(P("user"), r.SessionID, "submit "),
            (std::vector<std::string>{"submit keys hello zelk", "submit paste line one\\nline two"}));

  ASSERT_FALSE(zelk.KillSession(ctx, r.SessionName));
  EXPECT_FALSE(*zelk.HasSession(ctx, r.SessionName));
}

TEST_F(PaneProgramTest, RefusesOtherGenerationsAndStaleRecords) {
  pellmorbus::SessionRecord r = Register();
  Outcome other = Run({"session-exec", r.SessionID, "gen_fedcba9876543210"});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("invalid managed session generation"), std::string::npos) << other.err;
  Outcome usage = Run({"session-exec", r.SessionID});
  EXPECT_EQ(usage.code, 1);
  EXPECT_NE(usage.err.find("usage: pellmor session-exec <session-id> <generation>"), std::string::npos) << usage.err;

  r.State = "stale";
  ASSERT_FALSE(pellmorbus::WriteSessionRecord(paths_, r));
  Outcome stale = Run({"session-exec", r.SessionID, r.Generation});
  EXPECT_EQ(stale.code, 1);
  EXPECT_NE(stale.err.find("managed session is not runnable"), std::string::npos) << stale.err;
  // Nothing started.
  EXPECT_EQ(FakeRuntimeLog(P("user"), r.SessionID), "");
}

// A transient runtime's launch line, run by the tmux controller with the output
// pipe of the built program: the fake runtime reports the environment the
// line gave it.
TEST_F(PaneProgramTest, LaunchLineStartsThePinnedRuntimeWithItsEnvironmentAndTailsItsOutput) {
  namespace d = pellmorbus::detail;
  pellmorbus::TransientRuntimeRecord r;
  r.RunID = kExecRun;
  r.Profile = "acme.alpha";
  r.Role = "main";
  r.BotName = "alpha";
  r.Runtime = "claude";
  r.RuntimeCommand = {"claude", "--model", "it's"};
  auto resolved = d::resolveTransientRuntimeCommandWithPath(r.RuntimeCommand, runtimes_.BinDir() + "/claude");
  ASSERT_TRUE(resolved) << resolved.error().Message();
  r.RuntimeCommandPath = resolved->CommandPath;
  r.RuntimePath = resolved->RuntimePath;
  auto shim = d::ensurePellmorCommandShim(PELLMOR_BINARY, paths_);
  ASSERT_TRUE(shim) << shim.error().Message();
  r.PellmorCommandPath = *shim;
  auto log = d::transientRuntimeOutputLogPath(kExecRun, paths_);
  ASSERT_TRUE(log) << log.error().Message();
  r.OutputLogPath = *log;
  auto name = d::transientRuntimeSessionName(r.Profile, r.RunID);
  ASSERT_TRUE(name) << name.error().Message();
  r.SessionName = *name;
  r.CWD = P("work");
  // Only the first two local-sync entries may pass: a line feed or another
  // name keeps an entry out.
  r.Env = {"PELLMOR_IO_LOCAL_SYNC=1", "PELLMOR_IO_LOCAL_DOCS_ROOT=/docs root", "PELLMOR_IO_LOCAL_SYNC_ROOT=/a\nb",
           "PELLMOR_IO_ACCOUNT=other", "NO_COLOR=1"};

  // The pane's TERM, which the line keeps, differs from the fall-back.
  Put("user/.tmux.conf", "set -g default-terminal screen-256color\n");
  runtimes_.TrackTmuxServer(r.SessionName);
  pellmorbus::ExecTmuxController tmux(tmux_);
  base::Context ctx;
  pellmorbus::TmuxNewSessionOptions opts = Options(r.SessionName, d::transientRuntimeLaunchCommand(r));
  opts.OutputPipeCommand = d::transientRuntimeOutputPipeCommand(r.OutputLogPath, r.PellmorCommandPath);
  ASSERT_FALSE(tmux.NewSession(ctx, opts));
  auto target = tmux.PaneTarget(ctx, r.SessionName);
  ASSERT_TRUE(target) << target.error().Message();

  ASSERT_TRUE(WaitUntil([&] { return RuntimeLog().find("\nready\n") != std::string::npos; }))
      << tmux.CapturePane(ctx, *target, 40).value_or("") << RuntimeLog();
  std::string rlog = RuntimeLog();
  for (const std::string& line : std::vector<std::string>{
           "arg --model", "arg it's", "env PELLMOR_IO_PROFILE=acme.alpha", "env PELLMOR_IO_RUNTIME_RUN=1",
           "env PELLMOR_IO_LISTEN=1", "env PELLMOR_IO_LOCAL_SYNC=1", "env PELLMOR_IO_LOCAL_DOCS_ROOT=/docs root",
           "env FORCE_COLOR=1", "env CLICOLOR_FORCE=1"}) {
    EXPECT_NE(rlog.find("\n" + line + "\n"), std::string::npos) << line << "\n" << rlog;
  }
  EXPECT_EQ(rlog.find("PELLMOR_IO_LOCAL_SYNC_ROOT"), std::string::npos) << rlog;
  EXPECT_EQ(rlog.find("PELLMOR_IO_ACCOUNT"), std::string::npos) << rlog;
  EXPECT_EQ(rlog.find("NO_COLOR"), std::string::npos) << rlog;
  EXPECT_NE(rlog.find("\nenv TERM=screen-256color\n"), std::string::npos) << rlog;
  // The shim's directory leads the search path.
  EXPECT_NE(rlog.find("\nenv PATH=" + base::filepath::Dir(*shim) + ":"), std::string::npos) << rlog;
  EXPECT_EQ(*base::Readlink(*shim), PELLMOR_BINARY);

  // The runtime's output reaches the log through `__runtime-tail`.
  ASSERT_FALSE(tmux.SendLiteral(ctx, *target, "hello"));
  ASSERT_FALSE(tmux.SendEnter(ctx, *target));
  EXPECT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(r.OutputLogPath).find("[received 5 bytes]") != std::string::npos; }))
      << ReadFileOrEmpty(r.OutputLogPath);
  EXPECT_NE(ReadFileOrEmpty(r.OutputLogPath).find("\x1b[?2004h"), std::string::npos);
  EXPECT_EQ(base::Lstat(r.OutputLogPath)->Perm(), 0600u);

  base::Error killed = tmux.KillSession(ctx, r.SessionName);
  ASSERT_FALSE(killed) << killed.Message();
}

}  // namespace
}  // namespace pellmor::cmd
