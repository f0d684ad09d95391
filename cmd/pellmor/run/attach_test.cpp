#include <gtest/gtest.h>

#include "cmd/pellmor/run/attach.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/wait.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

class RunZelkAttachTest : public pellmorbus::testing::AccountHomeTest {};

TEST_F(RunZelkAttachTest, AttachesWithTheSessionsSocketAndTellsWhenItIsGone) {
  SetEnv("PELLMOR_IO_ZELK_BIN", PELLMOR_ZELK_STANDIN);
  ASSERT_FALSE(base::MkdirAll(paths_.Bus + "/zelk", 0700));
  const std::string name = "pellmor-zelk-attach";
  pellmorbus::ExecZelkController zelk(PELLMOR_ZELK_STANDIN, paths_);
  pellmorbus::TmuxNewSessionOptions opts;
  opts.SessionName = name;
  opts.WorkingDir = P("user");
  opts.PellmorHome = paths_.Home;
  opts.FerlinsHome = paths_.Home;
  opts.Command = "exec cat";
  base::Context ctx;
  base::Error started = zelk.NewSession(ctx, opts);
  ASSERT_FALSE(started) << started.Message();
  struct Cleanup {
    pellmorbus::ExecZelkController& zelk;
    std::string name;
    ~Cleanup() { (void)zelk.KillSession(base::Background(), name); }
  } cleanup{zelk, name};
  auto target = zelk.PaneTarget(ctx, name);
  ASSERT_TRUE(target) << target.error().Message();

  pellmorbus::SessionRecord record;
  record.Host = "zelk";
  record.SessionName = name;
  record.PaneTarget = *target;
  pellmorbus::testing::StdoutCapture capture(P("attach.out"));
  base::Error attached = AttachRuntimeZelkSessionWithBinary(PELLMOR_ZELK_STANDIN, paths_, record);
  EXPECT_EQ(capture.Finish(), "attached " + *pellmorbus::ZelkSocketPathForSession(name, paths_) + "\n");
  EXPECT_FALSE(attached) << attached.Message();
  EXPECT_FALSE(ManagedSessionExited(paths_, record));

  pellmorbus::SessionRecord elsewhere = record;
  elsewhere.PaneTarget = paths_.Bus + "/zelk/other.sock";
  EXPECT_EQ(AttachRuntimeZelkSessionWithBinary(PELLMOR_ZELK_STANDIN, paths_, elsewhere).Message(),
            "runtime zelk socket does not match session");

  // The server ends on its own (its token file stays behind).
  base::Command kill;
  kill.argv = {PELLMOR_ZELK_STANDIN, "kill", "-S", *target};
  kill.env = std::vector<std::string>{"ZELK_TOKEN_FILE=" + *pellmorbus::ZelkTokenFileForSession(name, paths_)};
  ASSERT_TRUE(base::RunCommand(ctx, kill).ok());
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return ManagedSessionExited(paths_, record); }));
}

TEST(RunAttachRulesTest, SessionNamesAndTmuxAnswers) {
  Paths paths;
  EXPECT_EQ(AttachRuntimeTmuxSession(paths, "other-name").Message(), "invalid runtime tmux session");
  pellmorbus::SessionRecord zelk;
  zelk.Host = "zelk";
  zelk.SessionName = "pellmor-Bad";
  EXPECT_EQ(AttachRuntimeZelkSessionWithBinary("", paths, zelk).Message(), "invalid runtime zelk session");
  EXPECT_TRUE(RuntimeTmuxHasSessionMissingOutput("no server running on /tmp/tmux-0/x"));
  EXPECT_TRUE(RuntimeTmuxHasSessionMissingOutput("can't find session: pellmor-x"));
  EXPECT_FALSE(RuntimeTmuxHasSessionMissingOutput("server exited unexpectedly"));
}

}  // namespace
}  // namespace pellmor::cmd
