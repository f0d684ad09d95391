// The startup instruction typed into a real tmux pane running the fake
// runtime (its own -L server per test, killed by name at tear-down), and
// into a scripted zelk host whose transcript must grow.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/runtime_verification.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/session/tmux_test_fixture.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"

namespace pellmorbus::testing {
namespace {

using namespace std::chrono_literals;

class TmuxStartupInstructionTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    std::string why;
    std::string tmux = RuntimeHome::TmuxProgram(&why);
    ASSERT_FALSE(tmux.empty()) << why;
    ASSERT_EQ(runtimes_.Install(P("user"), paths_.Home), "");
    for (const char* dir : {"work", "user/ferlins"}) ASSERT_EQ(::mkdir(P(dir).c_str(), 0700), 0);
    auto controller = std::make_shared<ExecTmuxController>(tmux);
    tmux_ = controller;
    SetEnv("PELLMOR_IO_TMUX_SUBMIT_DELAY", "10ms");
    StartManaged();

    TmuxNewSessionOptions o =
        FakeClaudeSessionOptions(runtimes_, kName, kKey, P("work"), paths_.Home, P("user/ferlins"));
    ASSERT_TRUE(WriteFakeRuntimeSettings(P("user"), std::string(kKey) + ".settings", "mode=trust\n"));
    base::Error started = controller->NewSession(base::Background(), o);
    ASSERT_FALSE(started) << started.Message();
    auto target = controller->PaneTarget(base::Background(), kName);
    ASSERT_TRUE(target) << target.error().Message();
    target_ = *target;
    // The folder-trust screen is up.
    ASSERT_TRUE(WaitUntil([&] {
      auto shown = controller->CapturePane(base::Background(), target_, 80);
      return shown && shown->find("trust this folder") != std::string::npos;
    }));
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    ManagerDaemonTest::TearDown();
  }
  inline static int tests_ = 0;
  const std::string kName = "pellmor-startup-" + std::to_string(::getpid()) + "-" + std::to_string(++tests_);
  static constexpr const char* kKey = "sess-startup";
  RuntimeHome runtimes_;
  std::string target_;
};

TEST_F(TmuxStartupInstructionTest, FolderTrustGetsOneEnterThenTheInstructionArrivesWhole) {
  BotRegistryEntry bot;
  bot.Name = "beta";
  bot.Handle = "acme.beta";
  std::lock_guard session(daemon_->sessionMu());
  auto err = manager_->sendTmuxStartupInstruction(base::Background(), kName, target_, "https://agents.example",
                                                  "acme.beta", bot);
  ASSERT_FALSE(err) << err->Message;
  ASSERT_TRUE(WaitUntil([&] { return !FakeRuntimeLogLines(P("user"), kKey, "submit ").empty(); }))
      << FakeRuntimeLog(P("user"), kKey);
  auto submissions = FakeRuntimeLogLines(P("user"), kKey, "submit ");
  ASSERT_EQ(submissions.size(), 1u) << FakeRuntimeLog(P("user"), kKey);
  EXPECT_NE(submissions[0].find("Trusted Pellmor daemon: you are an agent running on pellmor with the handle acme.beta"),
            std::string::npos)
      << submissions[0];
  auto trusted = FakeRuntimeLogLines(P("user"), kKey, "trust ");
  EXPECT_EQ(trusted.size(), 1u) << FakeRuntimeLog(P("user"), kKey);
}

class ZelkStartupInstructionTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    sessionManagerTimings().blindEnterPause = 1ms;
    sessionManagerTimings().submissionProofWait = 50ms;
    sessionManagerTimings().submissionProofPoll = 5ms;
    SetEnv("PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms");
    StartOnScriptedHost();
  }
};

TEST_F(ZelkStartupInstructionTest, AClaudeTranscriptThatDoesNotGrowIsNoProof) {
  SessionRecord r = WriteSession("sess_aaaaaaaaaaaaaaaaaaaa", "2031-01-01T00:00:01Z", "starting", "zelk");
  r.WorkingDir = P("work");
  BotRegistryEntry bot;
  bot.Name = "beta";
  bot.Handle = "acme.beta";
  std::lock_guard session(daemon_->sessionMu());
  auto sent = manager_->sendSessionStartupInstruction(base::Background(), "https://agents.example", "acme.beta", r,
                                                      bot);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Code + " " + sent.error().Message, "UPSTREAM_ERROR runtime did not record startup instruction");
  // No ready marker to wait for: three blind Enters, the text, its Enter.
  auto calls = host_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "enter"), 4);
  EXPECT_TRUE(calls[3].starts_with("literal Trusted Pellmor daemon:")) << calls[3];
  EXPECT_EQ(log_.WithMsg("runtime.startup_ready_marker_unavailable").size(), 1u);
  EXPECT_EQ(log_.WithMsg("runtime.session_file_submit_timeout").size(), 1u);
}

TEST(ClaudeFolderTrustPromptTest, Recognised) {
  EXPECT_TRUE(detail::claudeFolderTrustPromptPresent("Do you Trust This Folder?"));
  EXPECT_TRUE(detail::claudeFolderTrustPromptPresent("1. Yes, I trust\n2. No, exit"));
  EXPECT_FALSE(detail::claudeFolderTrustPromptPresent("Yes, I trust the plan"));
  EXPECT_FALSE(detail::claudeFolderTrustPromptPresent("> "));
}

}  // namespace
}  // namespace pellmorbus::testing
