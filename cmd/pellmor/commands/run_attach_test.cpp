#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/pellmor/commands/run.h"
#include "cmd/pellmor/commands/runtime_tail.h"
#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/testing/stdout_capture.h"
#include "internal/testing/wait.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

class RunAttachTest : public pellmorbus::testing::TempDirTest {};

std::string numberedLines(int n, bool finalLF) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "line " + std::to_string(i);
    if (i < n || finalLF) s += "\n";
  }
  return s;
}

TEST_F(RunAttachTest, ExitOutputPrintsTheLastLinesAndRemovesTheLog) {
  struct Case {
    std::string name, log, printed;
  };
  std::string longLine(70000, 'x');
  const std::vector<Case> cases = {
      // The empty piece after the final line feed takes the 80th place.
      {"final line feed", numberedLines(200, true), "\n" + numberedLines(200, true).substr(numberedLines(121, true).size())},
      {"no final line feed", numberedLines(200, false),
       "\n" + numberedLines(200, false).substr(numberedLines(120, true).size()) + "\n"},
      // Longer than 64 KiB: starts at the first whole line in the last 64 KiB.
      {"long log", longLine + "\nlast line\n", "\nlast line\n"},
      {"empty log", "", ""},
  };
  for (const auto& c : cases) {
    Put("out.log", c.log, kRuntimeTailDoneMode);  // as the tail helper leaves it when done
    pellmorbus::testing::StdoutCapture capture(P("captured"));
    PrintRuntimeExitOutput(P("out.log"));
    EXPECT_EQ(capture.Finish(), c.printed) << c.name;
    EXPECT_FALSE(Exists("out.log")) << c.name;
  }
  // No helper ever wrote (or it died): nothing once the wait has passed.
  base::ScopedOverride shortWait(runtimeExitOutputWait, [] { return std::chrono::nanoseconds(std::chrono::milliseconds(50)); });
  pellmorbus::testing::StdoutCapture capture(P("captured"));
  PrintRuntimeExitOutput(P("never-written.log"));
  EXPECT_EQ(capture.Finish(), "");
}

// The runtime has ended but the tail helper still copies its last output
// when `pellmor run` looks: what it prints is the whole tail, and the log is
// gone once the helper is done too (no late rewrite brings it back).
TEST_F(RunAttachTest, ExitOutputWaitsForTheTailHelperToFinish) {
  pellmorbus::testing::Gate readerStarted;
  const std::string first = numberedLines(100, true);
  const std::string rest = numberedLines(200, true).substr(first.size());
  int step = 0;
  auto read = [&](char* buf, size_t n) -> base::Result<size_t> {
    const std::string* chunk = nullptr;
    if (step == 0) chunk = &first;
    if (step == 1) {
      readerStarted.Wait();
      chunk = &rest;
    }
    ++step;
    if (!chunk) return size_t{0};
    EXPECT_LE(chunk->size(), n);
    std::memcpy(buf, chunk->data(), chunk->size());
    return chunk->size();
  };
  std::thread helper([&] {
    EXPECT_FALSE(CopyRuntimeOutputTail(read, [](std::string_view) { return base::Error(); }, P("out.log"), 65536));
  });
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return Exists("out.log"); }));
  base::ScopedOverride opening(runtimeExitOutputWait, [&] {
    readerStarted.Open();
    return std::chrono::nanoseconds(pellmorbus::testing::ScaledBound(std::chrono::seconds(60)));
  });
  pellmorbus::testing::StdoutCapture capture(P("captured"));
  PrintRuntimeExitOutput(P("out.log"));
  const std::string printed = capture.Finish();
  helper.join();
  EXPECT_NE(printed.find("line 200\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("line 100\n"), std::string::npos) << printed;
  EXPECT_FALSE(Exists("out.log"));
}

TEST_F(RunAttachTest, DetachedNoticeNamesTheWaysBack) {
  Paths paths;
  paths.Home = "/home/u/.pellmor-io";
  paths.Principal.Name = "work";
  paths.Principal.Origin = "https://docs.example/";
  RuntimeRunOptions o;
  o.Bot = "beta";
  o.Profile = "acme.beta";
  o.Runtime = "claude";
  EXPECT_EQ(DetachedRuntimeNotice("pellmor-beta-abc", "", paths, o),
            "Started claude runtime for @acme.beta detached (tmux session \"pellmor-beta-abc\").\n"
            "The runtime route is armed, but @mention delivery is not verified yet.\n"
            "Send a fresh @mention and verify this exact runtime receives, reads/responds, and settles it end to "
            "end: https://docs.example/llms/notifications.txt\n"
            "Attach from a terminal:  pellmor --origin https://docs.example/ --account work run --runtime claude "
            "--profile acme.beta\n"
            "Status:                  pellmor --origin https://docs.example/ --account work runtime status --profile "
            "acme.beta\n");

  paths.Principal.Name.clear();
  paths.Principal.Origin.clear();
  paths.Home = "/home/u/my home";
  o.Runtime = "/opt/fake runtime";
  std::string notice = DetachedRuntimeNotice("pellmor-beta-abc", "sess_0123456789abcdefghij", paths, o);
  EXPECT_NE(notice.find("end to end: <selected-origin>/llms/notifications.txt\n"), std::string::npos) << notice;
  EXPECT_NE(notice.find("Attach from a terminal:  pellmor run --home '/home/u/my home' --runtime '/opt/fake runtime' "
                        "--profile acme.beta\n"),
            std::string::npos)
      << notice;
  EXPECT_TRUE(notice.ends_with("Stop:                    pellmor runtime stop --home '/home/u/my home' --profile "
                               "acme.beta sess_0123456789abcdefghij\n"))
      << notice;
}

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
