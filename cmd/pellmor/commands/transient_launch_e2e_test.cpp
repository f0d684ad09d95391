// A transient runtime's launch line run for real: the tmux controller starts
// it in its own server with the output pipe of the built program, and the
// fake runtime reports the environment the line gave it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::FakeRuntimeDir;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;

constexpr char kRun[] = "sess_transientLaunch000000001";

class TransientLaunchProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  TransientLaunchProgramTest() : ProgramHomeTest(PELLMOR_BINARY) {}

  void SetUp() override {
    ProgramHomeTest::SetUp();
    InitHome({});
    paths_ = HomePaths();
    ASSERT_EQ(::mkdir(P("work").c_str(), 0700), 0);
    ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
    std::string why;
    tmux_ = pellmorbus::testing::RuntimeHome::TmuxProgram(&why);
    ASSERT_FALSE(tmux_.empty()) << why;
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    ProgramHomeTest::TearDown();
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

  pellmorbus::Paths paths_;
  pellmorbus::testing::RuntimeHome runtimes_;
  std::string tmux_;
};

TEST_F(TransientLaunchProgramTest, LaunchLineStartsThePinnedRuntimeWithItsEnvironmentAndTailsItsOutput) {
  namespace d = pellmorbus::detail;
  pellmorbus::TransientRuntimeRecord r;
  r.RunID = kRun;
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
  auto log = d::transientRuntimeOutputLogPath(kRun, paths_);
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
  pellmorbus::TmuxNewSessionOptions opts;
  opts.SessionName = r.SessionName;
  opts.WorkingDir = r.CWD;
  opts.PellmorHome = home_;
  opts.FerlinsHome = P("work");
  opts.Command = d::transientRuntimeLaunchCommand(r);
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

  ASSERT_FALSE(tmux.KillSession(ctx, r.SessionName));
}

}  // namespace
}  // namespace pellmor::cmd
