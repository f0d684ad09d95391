// Launch of managed sessions (sessions.start and the ready-queue dispatch)
// in a real daemon against a scripted host.
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/timings.h"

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
    EXPECT_EQ(r.Error->Message, "session runtime did not start");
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

}  // namespace
}  // namespace pellmorbus::testing
