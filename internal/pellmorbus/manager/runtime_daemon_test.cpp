// Transient runtimes in a real daemon on a scripted terminal host with a fake
// binding hook: the nudge loop of a Claude main runtime whose agent waits in
// `messages wait`, and a profile that comes to require principal isolation
// (a start is refused, a profile reload kills the runtimes' sessions and
// ends their tracking, and a Docker launch for the bot waits until it has).
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/runtime_transient.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {
namespace {

class TransientDaemonTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    host_ = std::make_shared<ScriptedSessionController>();
    host_->ScriptCommands({"claude"});
    tmux_ = host_;
    // The scripted pane shows no text: nothing to wait for before typing.
    transientRuntimeTimings().startupInputLimit = std::chrono::nanoseconds(0);
    configure_ = [this](DaemonOptions& o) {
      o.TmuxPollInterval = poll_;
      o.PrincipalSyncBinding = [this](const std::string& handle, const std::optional<AgentProfile>&) {
        std::lock_guard l(mu_);
        return PrincipalSyncBindingAnswer{std::nullopt, bound_.contains(handle), {}};
      };
    };
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    runtime_ = WriteFakeRuntime(P("bin"), "claude");
    ASSERT_FALSE(runtime_.empty());
  }
  void TearDown() override {
    transientRuntimeTimings() = saved_;
    ManagerDaemonTest::TearDown();
  }

  SocketResponse Start(const std::string& role) {
    SocketAuth owner = Owner();
    owner.Profile = "acme.alpha";
    return Call("runtime.start",
                {{"profile", "acme.alpha"},
                 {"cwd", P("")},
                 {"runtime_command", {"claude"}},
                 {"runtime_command_path", runtime_},
                 {"role", role}},
                owner);
  }
  // beta's message to alpha is nudged into alpha's runtime within a bound
  // that only fails a hang.
  void ExpectALocalMessageNudgedAtOnce() {
    SocketResponse sent =
        Call("messages.send",
             {{"from_bot", "beta"}, {"to", {"alpha"}}, {"body", {{"format", "markdown"}, {"content", "hi"}}}}, Owner());
    ASSERT_TRUE(sent.OK) << sent.Error->Message;
    ASSERT_TRUE(log_.WaitFor("runtime.nudge_succeeded", std::chrono::seconds(10)));
    EXPECT_EQ(log_.WithMsg("runtime.nudge_succeeded")[0]["data"]["message_id"], ResultOf(sent)["messages"][0]["id"]);
  }
  void Bind(const std::string& handle) {
    std::lock_guard l(mu_);
    bound_.insert(handle);
  }

  std::mutex mu_;
  std::set<std::string> bound_;
  // One watch cycle at the start, then none for a minute.
  std::chrono::nanoseconds poll_ = std::chrono::seconds(60);
  std::string runtime_;
  TransientRuntimeTimings saved_ = transientRuntimeTimings();
};

// The startup instruction is typed after the attach check. A runtime that
// ends while it is being typed to has exited before anyone could attach: it
// is neither answered "alive" nor stored. One whose pane only refused the
// typing is still running and is kept.
TEST_F(TransientDaemonTest, ARuntimeThatEndsWhileInstructedHasExited) {
  StartManaged();
  host_->EndOnTyping(true);
  SocketResponse ended = Start("main");
  ASSERT_TRUE(ended.OK) << ended.Error->Message;
  const nlohmann::json gone = ResultOf(ended)["runtime"];
  EXPECT_EQ(gone["state"], "exited") << gone;
  EXPECT_EQ(manager_->transientRuntimes()->find(gone["run_id"].get<std::string>()), nullptr);
  auto stored = daemon_->store().ListTransientRuntimeRows(base::Background());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());

  host_->EndOnTyping(false);
  host_->FailTyping(true);
  SocketResponse refused = Start("main");
  ASSERT_TRUE(refused.OK) << refused.Error->Message;
  EXPECT_EQ(ResultOf(refused)["runtime"]["state"], "alive");
}

// A runtime that ends at once takes its tmux server with it, and the pane
// lookup can fail with the connection cut rather than "no such session":
// the session is gone, so the runtime has exited.
TEST_F(TransientDaemonTest, ARuntimeWhoseServerEndedBeforeThePaneLookupHasExited) {
  struct endsAtOnce : ScriptedSessionController {
    base::Result<std::string> PaneTarget(const base::Context&, const std::string&) override {
      SetSessions({});
      return std::unexpected(base::Error::New("server exited unexpectedly"));
    }
  };
  host_ = std::make_shared<endsAtOnce>();
  host_->ScriptCommands({"claude"});
  tmux_ = host_;
  StartManaged();
  SocketResponse ended = Start("task");
  ASSERT_TRUE(ended.OK) << ended.Error->Message;
  EXPECT_EQ(ResultOf(ended)["runtime"]["state"], "exited");
  for (const std::string& call : host_->Calls()) EXPECT_FALSE(call.starts_with("kill ")) << call;
}

TEST_F(TransientDaemonTest, AReloadRetiresTheRuntimesOfAProfileThatMustRunIsolated) {
  StartManaged();
  std::vector<TransientRuntimePtr> entries;
  for (const char* role : {"main", "task"}) {
    SocketResponse r = Start(role);
    ASSERT_TRUE(r.OK) << r.Error->Message;
    nlohmann::json runtime = ResultOf(r)["runtime"];
    EXPECT_EQ(runtime["state"], "alive");
    entries.push_back(manager_->transientRuntimes()->find(runtime["run_id"].get<std::string>()));
    ASSERT_TRUE(entries.back());
  }
  auto& principals = dynamic_cast<DaemonPrincipalSessions&>(manager_->principals());
  BotRegistryEntry alpha;
  alpha.BotAgentID = alpha_.BotAgentID();
  EXPECT_TRUE(principals.principalTransientRetirementPending("acme.gamma", alpha));

  Bind("acme.alpha");
  SocketResponse reloaded = Call("reload-profiles", nlohmann::json::object(), Owner());
  ASSERT_TRUE(reloaded.OK) << reloaded.Error->Message;
  // The answer is kept whole: a loop over a member of a temporary would read
  // freed memory.
  const nlohmann::json answer = ResultOf(reloaded);
  for (const auto& e : answer["errors"]) EXPECT_NE(e["code"], "RETIRE_PRINCIPAL_TRANSIENT_FAILED") << e;
  // Each is fenced by the reload, or by its own watch when that looked
  // first: its session killed, its tracking ended.
  for (const auto& e : entries) e->done->Wait(base::Background());
  const std::vector<std::string> calls = host_->Calls();
  std::set<std::string> fenced;
  for (const char* event : {"runtime.retired_principal_bound", "runtime.principal_self_fenced"}) {
    for (const auto& line : log_.WithMsg(event)) fenced.insert(line["data"]["run_id"].get<std::string>());
  }
  for (const auto& e : entries) {
    EXPECT_GE(std::count(calls.begin(), calls.end(), "kill " + e->record.SessionName), 1)
        << e->record.SessionName << ": " << ::testing::PrintToString(calls);
    EXPECT_TRUE(fenced.contains(e->record.RunID)) << e->record.RunID;
  }
  EXPECT_FALSE(principals.principalTransientRetirementPending("acme.gamma", alpha));
  auto rows = daemon_->store().ListTransientRuntimeRows(base::Background());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // A new start is refused while the profile must run isolated.
  SocketResponse refused = Start("task");
  ASSERT_FALSE(refused.OK);
  EXPECT_EQ(refused.Error->Code, "FORBIDDEN");
  EXPECT_EQ(refused.Error->Message, "registered-agent principal runtime requires managed isolated admission");
}

// A main runtime whose poller waits on the service's wake socket (which
// stays silent, as an idle account's does) is nudged about a local message
// as soon as it is stored, not at the next cloud wake.
TEST_F(TransientDaemonTest, ALocalMessageEndsTheIdlePollersWaitForACloudWake) {
  auto wakes = std::make_shared<ScriptedWakeNotificationClient>();
  client_ = wakes;
  poll_ = std::chrono::milliseconds(250);
  StartManaged();
  SocketResponse started = Start("main");
  ASSERT_TRUE(started.OK) << started.Error->Message;
  ASSERT_TRUE(WaitUntil([&] { return wakes->WakeCalls() >= 1; }, std::chrono::seconds(10)));
  // Without the wake the poller would wait for ever; the bound only fails a hang.
  ExpectALocalMessageNudgedAtOnce();
}

// A poller whose cloud wait failed backs off before it asks again (here the
// service closed the wake socket for revoked credentials); a local message,
// which needs no service, ends the back-off as well.
TEST_F(TransientDaemonTest, ALocalMessageEndsThePollersBackOffAfterAFailedCloudWait) {
  auto wakes = std::make_shared<ScriptedWakeNotificationClient>();
  wakes->ScriptWake(std::unexpected(pellmorbus::detail::errNotificationWakeAgentAuthRevoked));
  client_ = wakes;
  // Longer than any wait below: only the message can end it.
  transientRuntimeTimings().pollerBackoff = std::chrono::hours(1);
  poll_ = std::chrono::milliseconds(250);
  StartManaged();
  SocketResponse started = Start("main");
  ASSERT_TRUE(started.OK) << started.Error->Message;
  ASSERT_TRUE(log_.WaitFor("runtime.notification_poll_failed", std::chrono::seconds(10)));
  ExpectALocalMessageNudgedAtOnce();
}

TEST_F(TransientDaemonTest, AnAgentWaitingInMessagesWaitIsNotNudgedUntilItStops) {
  poll_ = std::chrono::milliseconds(250);
  StartManaged();
  ListenerRegistry::ReleaseFunc waiting = daemon_->listenerRegistry().registerPullWaiter("acme.alpha", "", "");
  SocketResponse started = Start("main");
  ASSERT_TRUE(started.OK) << started.Error->Message;
  SocketResponse sent =
      Call("messages.send",
           {{"from_bot", "beta"}, {"to", {"alpha"}}, {"body", {{"format", "markdown"}, {"content", "hi"}}}}, Owner());
  ASSERT_TRUE(sent.OK) << sent.Error->Message;
  const std::string id = ResultOf(sent)["messages"][0]["id"];

  ASSERT_TRUE(log_.WaitFor("runtime.nudge_skipped_async_rewake"));
  EXPECT_EQ(log_.WithMsg("runtime.nudge_skipped_async_rewake")[0]["data"]["message_id"], id);
  // The wait ends: the next cycle nudges, and the skip was logged once.
  waiting();
  ASSERT_TRUE(log_.WaitFor("runtime.nudge_succeeded"));
  EXPECT_EQ(log_.WithMsg("runtime.nudge_skipped_async_rewake").size(), 1u);
  size_t typed = 0;
  for (const auto& c : host_->Calls()) typed += c.find("# pellmor message for acme.alpha") != std::string::npos;
  EXPECT_EQ(typed, 1u);
}

}  // namespace
}  // namespace pellmorbus::testing
