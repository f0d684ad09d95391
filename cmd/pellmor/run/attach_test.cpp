#include <gtest/gtest.h>

#include "cmd/pellmor/run/attach.h"
#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/run/start.h"
#include "cmd/pellmor/shell/errors.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/testing/program.h"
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
  // cat waits for input, so the session stays up until the test ends it.
  opts.Command = "exec cat";
  base::Context ctx;
  base::Error started = zelk.NewSession(ctx, opts);
  ASSERT_FALSE(started) << started.Message();
  // Ends the session even when a failed ASSERT leaves the test early. The result is ignored
  // because on the normal path the server is already gone by then.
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
  // The client inherits this process's stdout, so the capture must be in place before the attach,
  // and Finish comes before the other checks.
  pellmorbus::testing::StdoutCapture capture(P("attach.out"));
  base::Error attached = AttachRuntimeZelkSessionWithBinary(PELLMOR_ZELK_STANDIN, paths_, record);
  EXPECT_EQ(capture.Finish(), "attached " + *pellmorbus::ZelkSocketPathForSession(name, paths_) + "\n");
  EXPECT_FALSE(attached) << attached.Message();
  // The client has ended but the session has not: a clean detach must not read as an exit.
  EXPECT_FALSE(ManagedSessionExited(paths_, record));

  pellmorbus::SessionRecord elsewhere = record;
  // Same directory, other file name: the whole path has to match the one derived from the session
  // name.
  elsewhere.PaneTarget = paths_.Bus + "/zelk/other.sock";
  EXPECT_EQ(AttachRuntimeZelkSessionWithBinary(PELLMOR_ZELK_STANDIN, paths_, elsewhere).Message(),
            "runtime zelk socket does not match session");

  // The server ends on its own (its token file stays behind).
  base::Command kill;
  kill.argv = {PELLMOR_ZELK_STANDIN, "kill", "-S", *target};
  kill.env = std::vector<std::string>{"ZELK_TOKEN_FILE=" + *pellmorbus::ZelkTokenFileForSession(name, paths_)};
  ASSERT_TRUE(base::RunCommand(ctx, kill).ok());
  // The server may take a moment to go after kill returns, so the probe is repeated until it
  // agrees.
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] { return ManagedSessionExited(paths_, record); }));
}

TEST(RunAttachRulesTest, SessionNamesAndTmuxAnswers) {
  // Default paths are enough, as both bad names are refused before the paths are used.
  Paths paths;
  EXPECT_EQ(AttachRuntimeTmuxSession(paths, "other-name").Message(), "invalid runtime tmux session");
  pellmorbus::SessionRecord zelk;
  zelk.Host = "zelk";
  // The capital B breaks the name pattern; the host has to be "zelk" for the check to be reached.
  zelk.SessionName = "pellmor-Bad";
  EXPECT_EQ(AttachRuntimeZelkSessionWithBinary("", paths, zelk).Message(), "invalid runtime zelk session");
  EXPECT_TRUE(RuntimeTmuxHasSessionMissingOutput("no server running on /tmp/tmux-0/x"));
  EXPECT_TRUE(RuntimeTmuxHasSessionMissingOutput("can't find session: pellmor-x"));
  // An answer that does not say the session is missing must not count as proof that it is gone.
  EXPECT_FALSE(RuntimeTmuxHasSessionMissingOutput("server exited unexpectedly"));
}

// A managed session of host "docker" runs in the tmux inside its
// principal's container (the fake docker's): the run attaches and asks
// there, never this host's tmux, which has no such session. A client that
// failed while the session still runs in the container fails the run; one
// whose session or container went meanwhile does not.
using RunDockerAttachTest = testing::PrincipalDockerSessionTest;

TEST_F(RunDockerAttachTest, TheRunAttachesAndAsksInTheContainer) {
  struct Case {
    std::string name;
    bool terminal;     // the run's standard streams are a terminal
    int clientStatus;  // the attached client's exit status (-1: the default attach)
    bool containerRuns, sessionRuns;
    std::string wantErr;  // "" for success
  };
  // The same client failure means different things: status 1 fails the run while the session lives
  // and is dropped once it has ended. 137 is 128 + 9, a client killed along with its container.
  const std::vector<Case> cases = {
      {"no terminal", false, -1, true, true, "@acme.alpha's session runs in its Docker container, and attaching to it "
                                             "needs a terminal: run the command in a terminal, or pass --detach"},
      {"the client fails while the session runs", true, 1, true, true, "exit status 1"},
      {"the client ends with its session", true, 1, true, false, ""},
      {"the client ends with its container", true, 137, false, false, ""},
      {"the client detaches", true, 0, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake Docker is shared by all cases, so each begins by clearing the servers and
    // containers the one before left.
    docker_->KillTmuxServers();
    docker_->Edit([](nlohmann::json& st) { st["containers"] = nlohmann::json::object(); });
    AddOwnedContainer(true);
    ASSERT_NO_FATAL_FAILURE(StartContainerSession());
    // The session is started in full first and then taken away, so the record stays valid while
    // what it points to is gone. The container is marked as stopped, not removed.
    if (!c.sessionRuns) docker_->KillTmuxServers();
    if (!c.containerRuns) {
      docker_->Edit([&](nlohmann::json& st) { st["containers"][target_.container]["running"] = false; });
    }
    // Both host tmux seams count their calls. Their answers, "no such session" and a failure, are
    // what a wrongly asked host would give, and the count shows the mistake even where the outcome
    // happens to match.
    int hostTmux = 0;
    base::ScopedOverride<base::Result<bool>(const Paths&, const std::string&)> hostExists(
        RuntimeTmuxSessionExists, [&](const Paths&, const std::string&) {
          ++hostTmux;
          return base::Result<bool>(false);
        });
    base::ScopedOverride<base::Error(const Paths&, const std::string&)> hostAttach(
        AttachRuntimeTmuxSession, [&](const Paths&, const std::string&) {
          ++hostTmux;
          return NewCliExitError(1, "no sessions");
        });
    base::ScopedOverride<bool()> stdinTerminal(dockerRuntimeStdinIsTerminal, [&] { return c.terminal; });
    base::ScopedOverride<bool()> stdoutTerminal(dockerRuntimeStdoutIsTerminal, [&] { return c.terminal; });
    // With -1 it stays empty and the default attach runs, which is how the terminal check is
    // reached. Otherwise the override lasts until the end of this pass of the loop.
    std::optional<base::ScopedOverride<base::Error(const Paths&, const pellmorbus::SessionRecord&)>> client;
    if (c.clientStatus >= 0) {
      client.emplace(AttachManagedRuntimeSession, [&](const Paths&, const pellmorbus::SessionRecord&) {
        return c.clientStatus == 0 ? base::Error() : NewCliExitError(c.clientStatus, "");
      });
    }
    StartedRun started{.Managed = true, .Session = record_};
    base::Error err = AttachStartedRun(started, record_.Profile, paths_);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (!err) {
      ADD_FAILURE() << "the run succeeded";
    } else {
      // A client's exit error has no message, so its status is put into words for the comparison:
      // code 1 becomes "exit status 1".
      const std::string said = err.Message().empty() ? "exit status " + std::to_string(ExitForError(err).Code)
                                                     : err.Message();
      EXPECT_NE(said.find(c.wantErr), std::string::npos) << said;
    }
    EXPECT_EQ(hostTmux, 0);
  }
}

}  // namespace
}  // namespace pellmor::cmd
