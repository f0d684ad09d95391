// Launch of managed sessions (sessions.start and the ready-queue dispatch)
// in a real daemon against a scripted host.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/seams.h"
#include "internal/base/dir.h"

namespace pellmorbus::testing {
namespace {

class LaunchTest : public ManagerDaemonTest {
 protected:
  SocketResponse Start(nlohmann::json params = {{"bot", "beta"}}) { return Call("sessions.start", params, Owner()); }
  static nlohmann::json SessionOf(const SocketResponse& r) { return ResultOf(r)["session"]; }
};

TEST_F(LaunchTest, StartLaunchesOneAliveSessionAndReturnsItAgain) {
  beta_.agent_instructions = "Review the docs you are mentioned in.";
  ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_}));
  StartOnScriptedHost();
  // The pane shows its launcher (the fixture's daemon program, /bin/true),
  // then the login shell, then the runtime, which alone is typed to.
  host_->ScriptCommands({"true", "-sh", "claude"});
  auto r = Start();
  ASSERT_TRUE(r.OK) << r.Error->Message;
  auto s = SessionOf(r);
  EXPECT_EQ(s["state"], "alive");
  const std::string id = s["session_id"], name = s["session_name"];
  EXPECT_TRUE(RE2::FullMatch(name, "pellmor-beta-[0-9a-f]{12}")) << name;
  EXPECT_EQ(s["pane_target"], name + ":0.0");
  EXPECT_EQ(s["runtime_launch_mode"], "shell");
  EXPECT_EQ(s["scope_type"], "profile");
  EXPECT_EQ(s["scope_id"], "acme.beta");
  EXPECT_FALSE(s.contains("startup_started_at") && !s["startup_started_at"].get<std::string>().empty());
  struct stat st {};
  ASSERT_EQ(::stat(s["capability_file"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Stored(id).State, "alive");

  // One startup instruction, typed and submitted.
  auto pasted = CallsStartingWith("paste ");
  auto typed = CallsStartingWith("literal ");
  pasted.insert(pasted.end(), typed.begin(), typed.end());
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_TRUE(pasted[0].starts_with("paste # Ferlins Agent Instructions")) << pasted[0];
  EXPECT_NE(pasted[0].find("acme.beta"), std::string::npos) << pasted[0];
  EXPECT_NE(pasted[0].find("Review the docs you are mentioned in."), std::string::npos) << pasted[0];
  EXPECT_EQ(log_.WithMsg("session.started").size(), 1u);

  // A second start finds the same session.
  auto again = Start();
  ASSERT_TRUE(again.OK) << again.Error->Message;
  EXPECT_EQ(SessionOf(again)["session_id"], id);
  EXPECT_EQ(CallsStartingWith("new ").size(), 1u);
}

// Sends to a loaded profile that no registry bot serves, and to a bot
// without a managed session, are stored and answer no dispatch errors;
// nothing is launched for them.
TEST_F(LaunchTest, SendsToProfilesWithoutAManagedSessionAnswerNoDispatchErrors) {
  ASSERT_FALSE(WriteFixtureProfile(paths_, FixtureAgent{.handle = "acme.gamma", .bot_name = "gamma"}));
  StartOnScriptedHost();
  for (const char* to : {"acme.gamma", "alpha"}) {
    SCOPED_TRACE(to);
    auto r = Call("messages.send",
                  {{"from_bot", "alpha"}, {"to", {to}}, {"body", {{"format", "markdown"}, {"content", "hi"}}}}, Owner());
    ASSERT_TRUE(r.OK) << r.Error->Code << " " << r.Error->Message;
    EXPECT_FALSE(ResultOf(r).contains("dispatch_errors")) << ResultOf(r).dump();
    EXPECT_EQ(ResultOf(r)["messages"].size(), 1u);
  }
  EXPECT_TRUE(CallsStartingWith("new ").empty());
}

TEST_F(LaunchTest, StartRefusesWhatItCannotServe) {
  alpha_.managed_session = false;
  ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_}));
  StartOnScriptedHost();
  struct Case {
    nlohmann::json params;
    std::string code, message;
  } cases[] = {
      {{{"bot", "beta"}, {"expected_runtime", "codex"}}, "CONFLICT",
       "managed session for acme.beta uses runtime \"claude\""},
      {{{"bot", "beta"}, {"expected_model", "opus"}}, "CONFLICT", "managed session for acme.beta uses model \"\""},
      {{{"bot", "alpha"}}, "CONFLICT", "bot is not configured for managed sessions"},
      {{{"bot", "beta"}, {"profile", "acme.alpha"}}, "VALIDATION_ERROR", "bot and profile do not match"},
  };
  for (const auto& c : cases) {
    auto r = Start(c.params);
    ASSERT_FALSE(r.OK) << c.params.dump();
    EXPECT_EQ(r.Error->Code, c.code) << c.params.dump();
    EXPECT_EQ(r.Error->Message, c.message) << c.params.dump();
    EXPECT_FALSE(r.Error->Retryable);
  }
  EXPECT_TRUE(host_->Calls().empty());
  auto listed = ListSessionRecords(paths_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A pane that never shows more than the login shell, or than its launcher
// (session-exec, which shows as the daemon's own program, /bin/true in this
// fixture, until it hands over): the runtime never started, and nothing is
// typed into the pane.
TEST_F(LaunchTest, ARuntimeThatNeverStartsLeavesADeadRecordAndNoSession) {
  sessionManagerTimings().startupWait = std::chrono::milliseconds(200);
  StartOnScriptedHost();
  size_t dead = 0;
  for (const char* foreground : {"bash", "true"}) {
    SCOPED_TRACE(foreground);
    host_->ScriptCommands({foreground});
    auto r = Start();
    ASSERT_FALSE(r.OK);
    EXPECT_EQ(r.Error->Code, "UPSTREAM_ERROR");
    // With what the runtime's lookup found (LaunchPauseTest has the texts).
    EXPECT_TRUE(r.Error->Message.starts_with("session runtime did not start: claude (Claude Code) "))
        << r.Error->Message;
    EXPECT_TRUE(r.Error->Retryable);
    auto listed = ListSessionRecords(paths_);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), ++dead);
    std::vector<std::string> killed;
    for (const SessionRecord& record : *listed) {
      EXPECT_EQ(record.State, "dead");
      EXPECT_EQ(record.RefreshRetryPending, false);
      killed.push_back("kill " + record.SessionName);
    }
    auto kills = CallsStartingWith("kill ");
    std::sort(killed.begin(), killed.end());
    std::sort(kills.begin(), kills.end());
    EXPECT_EQ(kills, killed);
    auto logged = log_.WithMsg("session.dead");
    ASSERT_EQ(logged.size(), dead);
    EXPECT_EQ(logged.back()["data"]["reason"], "runtime_start_failed");
    EXPECT_EQ(logged.back()["data"]["live_before_stop"], true);
  }
  EXPECT_TRUE(CallsStartingWith("paste ").empty());
  EXPECT_TRUE(CallsStartingWith("literal ").empty());
  EXPECT_TRUE(CallsStartingWith("enter").empty());
}

TEST_F(LaunchTest, HostSessionThatCannotStartIsMappedAndRecordedDead) {
  // A tmux that is not there: the launch error carries the pin advice.
  struct notInstalled : ScriptedSessionController {
    base::Error NewSession(const base::Context&, const TmuxNewSessionOptions&) override {
      return base::Errorf("%w: PELLMOR_IO_TMUX_BIN=tmux-not-here", errTmuxNotInstalled);
    }
  };
  host_ = std::make_shared<notInstalled>();
  tmux_ = host_;
  StartManaged();
  auto r = Start();
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Code, "TMUX_NOT_INSTALLED");
  EXPECT_NE(r.Error->Message.find("export PELLMOR_IO_TMUX_BIN=/absolute/path/to/tmux"), std::string::npos);
  auto listed = ListSessionRecords(paths_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().State, "dead");
  EXPECT_EQ(log_.WithMsg("session.dead").at(0)["data"]["reason"], "launch_failed");
}

TEST_F(LaunchTest, ChangedConfigurationReplacesTheSession) {
  StartOnScriptedHost();
  host_->ScriptCommands({"claude"});
  auto first = Start();
  ASSERT_TRUE(first.OK) << first.Error->Message;
  beta_.managed_model = "opus";
  ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_}));
  ASSERT_TRUE(Call("reload-profiles", nlohmann::json::object(), Owner()).OK);
  auto second = Start();
  ASSERT_TRUE(second.OK) << second.Error->Message;
  EXPECT_NE(SessionOf(second)["session_id"], SessionOf(first)["session_id"]);
  EXPECT_EQ(SessionOf(second)["model"], "opus");
  EXPECT_EQ(Stored(SessionOf(first)["session_id"]).State, "stale");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "managed_session_config_changed");
  EXPECT_EQ(log_.WithMsg("session.restarted").size(), 1u);
}

TEST_F(LaunchTest, RequestedModelLaunchesWithIt) {
  StartOnScriptedHost();
  host_->ScriptCommands({"claude"});
  auto r = Start({{"bot", "beta"}, {"requested_model", "sonnet"}, {"requested_model_set", true}});
  ASSERT_TRUE(r.OK) << r.Error->Message;
  EXPECT_EQ(SessionOf(r)["model"], "sonnet");
  auto wrong = Start({{"bot", "beta"}, {"requested_model", "sonnet"}, {"requested_model_set", true},
                      {"expected_model", "opus"}});
  ASSERT_FALSE(wrong.OK);
  EXPECT_EQ(wrong.Error->Message, "managed session for acme.beta uses model \"sonnet\"");
}

TEST_F(LaunchTest, ASendLaunchesTheSessionAndTheMessageStaysReady) {
  StartOnScriptedHost();
  host_->ScriptCommands({"claude"});
  const std::string id = SendLocal();
  auto listed = ListSessionRecords(paths_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().State, "alive");
  EXPECT_EQ(Message(id).delivery.state, "unclaimed");
}

// A Docker-hosted bot without a principal binding: the lease refuses the
// probe, and nothing is registered.
TEST_F(LaunchTest, DockerLaunchNeedsThePrincipalLease) {
  beta_.managed_host = "docker";
  ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_}));
  StartManaged();  // no Docker controller
  auto r = Start();
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Code, "UNAVAILABLE");
  EXPECT_EQ(r.Error->Message, "principal runtime lease controller is unavailable");

  auto listed = ListSessionRecords(paths_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

class BindingSwap : public PrincipalSessions {
 public:
  bool bindingsConfigured() const override { return true; }
  base::Result<Binding> currentPrincipalBinding(std::string_view) override {
    std::lock_guard l(mu);
    return Binding{true, claim};
  }
  std::mutex mu;
  PrincipalBindingClaim claim{"prn_1", std::string(kFixtureOrigin), "cred_1", "dmn_1", 1};
};

TEST_F(LaunchTest, ABindingChangedDuringTheLeaseWaitStopsTheLaunch) {
  StartOnScriptedDockerHost();
  auto principal = std::make_shared<BindingSwap>();
  manager_->setPrincipalSessions(principal);
  // The session lock is free while the lease is taken.
  host_->OnLease([&] {
    EXPECT_TRUE(daemon_->sessionMu().try_lock());
    daemon_->sessionMu().unlock();
    std::lock_guard l(principal->mu);
    principal->claim.ConfigGeneration = 2;
  });
  auto r = Start();
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Code, "CONFLICT");
  EXPECT_EQ(r.Error->Message, "principal binding changed while waiting for launch lease");
  EXPECT_TRUE(r.Error->Retryable);
  EXPECT_EQ(CallsStartingWith("release").size(), 1u);
  EXPECT_TRUE(CallsStartingWith("new ").empty());
}

// A launch waiting for its runtime holds the identity read lock and the
// session lock; a reload waiting for the write lock and a request holding
// the read lock while it waits for the session lock all finish once the
// runtime shows.
TEST_F(LaunchTest, LaunchReloadAndFingerprintRequestAllFinish) {
  FixtureAgent gamma{.handle = "acme.gamma", .bot_name = "gamma", .managed_session = true};
  ASSERT_FALSE(WriteFixtureAgents(paths_, {alpha_, beta_, gamma}));
  StartOnScriptedHost();
  auto other = WriteFixtureSession(paths_, gamma, "sess_gggggggggggggggggggg");
  ASSERT_TRUE(other) << other.error().Message();
  host_->ScriptCommands({"bash"});

  auto launch = std::async(std::launch::async, [&] { return Start(); });
  ASSERT_TRUE(host_->inspected.WaitAtLeast(1));
  auto receive = std::async(std::launch::async, [&] {
    return Call("messages.receive",
                {{"message_id", "msg_0123456789abcdefghij"},
                 {"profile", gamma.handle},
                 {"expected_credential_fingerprint", FixtureFingerprint(gamma)}},
                other->Auth());
  });
  auto reload = std::async(std::launch::async,
                           [&] { return Call("reload-profiles", nlohmann::json::object(), Owner()); });
  // A few more looks at the pane while the others queue up.
  ASSERT_TRUE(host_->inspected.WaitAtLeast(host_->inspected.Get() + 4));
  host_->ScriptCommands({"claude"});

  ASSERT_EQ(launch.wait_for(kHangBound), std::future_status::ready);
  ASSERT_EQ(receive.wait_for(kHangBound), std::future_status::ready);
  ASSERT_EQ(reload.wait_for(kHangBound), std::future_status::ready);
  auto started = launch.get();
  EXPECT_TRUE(started.OK) << started.Error->Message;
  EXPECT_TRUE(reload.get().OK);
}


// A bot whose runtime program is missing: the login shell ends at once
// ("gone"). The runtime is looked for in the trusted folders (here "sysbin")
// and on the daemon's PATH (here "path"), on the daemon's own clock.
class LaunchPauseTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    for (const char* dir : {"sysbin", "path"}) ASSERT_EQ(::mkdir(P(dir).c_str(), 0755), 0);
    SetEnv("PATH", P("path"));
    now_ = [this] {
      std::lock_guard l(clockMu_);
      return clock_;
    };
    StartOnScriptedHost();
    host_->ScriptCommands({"gone"});
  }
  void Advance(std::chrono::seconds by) {
    std::lock_guard l(clockMu_);
    clock_ += by;
  }
  size_t Launches() { return CallsStartingWith("new ").size(); }
  // The dispatch refusal of a new message to beta ("" when none).
  std::string Send() {
    auto r = Call("messages.send",
                  {{"from_bot", "alpha"}, {"to", {"beta"}}, {"body", {{"format", "markdown"}, {"content", "hi"}}}},
                  Owner());
    EXPECT_TRUE(r.OK) << r.Error->Message;
    auto errors = ResultOf(r)["dispatch_errors"];
    return errors.is_array() && !errors.empty() ? errors[0]["message"].get<std::string>() : "";
  }

  std::mutex clockMu_;
  base::TimePoint clock_ = base::Now();
  base::ScopedOverride<std::vector<std::string>()> system_{
      TrustedSystemExecutableDirs, [this] { return std::vector<std::string>{P("sysbin")}; }};
};

TEST_F(LaunchPauseTest, AMissingRuntimePausesAutomaticLaunchesDoublingUntilSomethingChanges) {
  const std::string missing = "session is not running: claude (Claude Code) is not installed: no claude in " +
                              P("sysbin") + ":" + P("path") +
                              "; install it with `npm install -g @anthropic-ai/claude-code`, or, when it is installed "
                              "elsewhere, link it into ~/.local/bin or add its folder to PATH in your login shell's "
                              "profile; then run `pellmor sessions start --bot beta`";
  EXPECT_EQ(Send(), missing);
  ASSERT_EQ(Launches(), 1u);
  // Paused for 30 s: the refusal stands for the launch.
  std::string paused = Send();
  EXPECT_TRUE(paused.starts_with(missing + "; automatic launches of beta pause until ")) << paused;
  EXPECT_TRUE(paused.ends_with(" (`pellmor sessions start --bot beta` tries now)")) << paused;
  Advance(std::chrono::seconds(29));
  Send();
  EXPECT_EQ(Launches(), 1u);
  // Then once, and the pause doubles.
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(Send(), missing);
  EXPECT_EQ(Launches(), 2u);
  Advance(std::chrono::seconds(59));
  Send();
  EXPECT_EQ(Launches(), 2u);
  Advance(std::chrono::seconds(2));
  Send();
  EXPECT_EQ(Launches(), 3u);

  // The owner's start, a reload and a program that appears each try at once.
  auto started = Start();
  ASSERT_FALSE(started.OK);
  EXPECT_EQ(started.Error->Message, missing);
  EXPECT_EQ(Launches(), 4u);
  ASSERT_TRUE(Call("reload-profiles", nlohmann::json::object(), Owner()).OK);
  Send();
  EXPECT_EQ(Launches(), 5u);
  Send();
  EXPECT_EQ(Launches(), 5u);
  std::ofstream(P("path/claude")) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(P("path/claude").c_str(), 0755), 0);
  EXPECT_EQ(Send(), "session is not running: claude (Claude Code) did not start in the session of beta; the first "
                    "claude in " + P("sysbin") + ":" + P("path") + " is " + P("path/claude") +
                    "; run claude in a terminal to see why, then run `pellmor sessions start --bot beta`");
  EXPECT_EQ(Launches(), 6u);

  // A launch that works ends the pause.
  host_->ScriptCommands({"claude"});
  Advance(std::chrono::seconds(30));
  auto alive = Start();
  ASSERT_TRUE(alive.OK) << alive.Error->Message;
  EXPECT_EQ(SessionOf(alive)["state"], "alive");
}

// What passes through the pane while the login shell starts (a helper of
// its profile, then nothing), or a program that is gone once the startup
// instruction is typed, was never the runtime: the launch failed.
TEST_F(LaunchPauseTest, AProgramThatOnlyPassesThroughThePaneIsNotTheRuntime) {
  struct Case {
    std::vector<std::string> commands;
    bool endOnTyping;
  } cases[] = {{{"id", "gone"}, false}, {{"node"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands[0]);
    ASSERT_TRUE(Call("reload-profiles", nlohmann::json::object(), Owner()).OK);  // no pause
    host_->ScriptCommands(c.commands);
    host_->EndOnTyping(c.endOnTyping);
    const std::string refused = Send();
    EXPECT_TRUE(refused.starts_with("session is not running: claude (Claude Code) is not installed")) << refused;
    auto listed = ListSessionRecords(paths_);
    ASSERT_TRUE(listed);
    for (const SessionRecord& r : *listed) EXPECT_EQ(r.State, "dead") << r.SessionID;
  }
  EXPECT_TRUE(log_.WithMsg("session.started").empty());
}

// Failed launches keep the bot's three newest ended records; older ones go
// with their capability files. Another bot's ended record stays.
TEST_F(LaunchPauseTest, FailedLaunchesKeepOnlyTheNewestEndedRecords) {
  auto other = WriteFixtureSession(paths_, alpha_, "sess_aaaaaaaaaaaaaaaaaaaa");
  ASSERT_TRUE(other) << other.error().Message();
  other->record.State = "dead";
  ASSERT_FALSE(WriteSessionRecord(paths_, other->record));
  for (int i = 0; i < 5; ++i) {
    Advance(std::chrono::seconds(1));
    ASSERT_FALSE(Start().OK);
  }
  std::vector<std::string> launched;
  for (const std::string& call : CallsStartingWith("new ")) launched.push_back(call.substr(4));
  ASSERT_EQ(launched.size(), 5u);
  auto listed = ListSessionRecords(paths_);
  ASSERT_TRUE(listed);
  std::vector<std::string> kept;
  for (const SessionRecord& r : *listed) {
    if (r.BotName == "beta") kept.push_back(r.SessionName);
  }
  std::vector<std::string> newest(launched.end() - 3, launched.end());
  std::sort(kept.begin(), kept.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
  EXPECT_EQ(Stored(other->record.SessionID).State, "dead");
  auto capabilities = base::ReadDir(paths_.Capabilities + "/acme.beta");
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(capabilities->size(), 3u);
  auto removed = log_.WithMsg("session.records_removed");
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[1]["data"]["kept"], 3);
}

}  // namespace
}  // namespace pellmorbus::testing
