// The runtime checks of managed sessions against a scripted controller in a
// real daemon with a real store, and the foreground-name rules.
#include "internal/pellmorbus/manager/runtime_verification.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/manager/manager_test_fixture.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/session/session_files.h"

namespace pellmorbus::testing {
namespace {

using namespace std::chrono_literals;
using detail::managedSessionStartupRemaining;
using detail::sessionPaneRunsExpectedRuntime;

class SessionPaneRunsExpectedRuntimeTest : public TempDirTest {};

TEST_F(SessionPaneRunsExpectedRuntimeTest, ShellAndPathModes) {
  SessionRecord shell;
  shell.RuntimeLaunchMode = "shell";
  shell.RuntimeCommand = {"claude"};
  for (auto [name, want] : {std::pair{"node", true}, {"claude", true}, {"bash", false}, {"-zsh", false}, {"", false}}) {
    EXPECT_EQ(sessionPaneRunsExpectedRuntime(name, shell), want) << name;
  }
  // The launcher, before it hands over to the shell, is not the runtime.
  EXPECT_FALSE(sessionPaneRunsExpectedRuntime("pellmor", shell, "pellmor"));
  EXPECT_TRUE(sessionPaneRunsExpectedRuntime("claude", shell, "pellmor"));

  // A runtime installed as an env script shows as env, node or itself.
  const std::string script = P("claude");
  std::ofstream(script) << "#!/usr/bin/env -S node --no-warnings\nconsole.log(1)\n";
  SessionRecord path;
  path.RuntimeLaunchMode = "path";
  path.RuntimeCommand = {"claude"};
  path.RuntimePath = script;
  for (auto [name, want] : {std::pair{"node", true}, {"env", true}, {"claude", true}, {"bash", false},
                            {"python", false}}) {
    EXPECT_EQ(sessionPaneRunsExpectedRuntime(name, path), want) << name;
  }
  EXPECT_FALSE(sessionPaneRunsExpectedRuntime(std::string(129, 'n'), path));
  EXPECT_FALSE(sessionPaneRunsExpectedRuntime("bin/node", path));
}

TEST(ManagedSessionStartupRemainingTest, GraceFromTheStart) {
  const Time now = Time(std::chrono::seconds(1935897689));
  const auto grace = std::chrono::nanoseconds(60s);
  struct Case {
    std::string started, created;
    std::chrono::nanoseconds want;
  } cases[] = {
      {BusTime(now - 10s), "", 50s},
      {"", BusTime(now - 15s), 45s},             // created_at without a startup time
      {BusTime(now - 2min), BusTime(now), 0ns},  // the startup time wins
      {BusTime(now + 1h), "", 60s},              // in the future: the whole grace
      {"yesterday", "", 60s},
  };
  for (const auto& c : cases) {
    SessionRecord r;
    r.StartupStartedAt = c.started;
    r.CreatedAt = c.created;
    EXPECT_EQ(managedSessionStartupRemaining(now, r, grace), c.want) << c.started << " " << c.created;
  }
}

class RuntimeVerificationTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    sessionManagerTimings().pollInterval = 1ms;
    StartOnScriptedHost();
    auto s = WriteFixtureSession(paths_, beta_);
    ASSERT_TRUE(s) << s.error().Message();
    record_ = s->record;
  }
  std::string Text(const std::optional<SocketError>& e) { return e ? e->Code + " " + e->Message : "ok"; }
  template <class T>
  std::string Text(const SocketResult<T>& r) {
    return r ? "ok" : r.error().Code + " " + r.error().Message;
  }

  SessionRecord record_;
};

TEST_F(RuntimeVerificationTest, StatusAndIssues) {
  std::lock_guard session(daemon_->sessionMu());
  struct Case {
    std::string name;
    std::vector<std::string> commands;
    std::function<void(SessionRecord&)> change;
    std::string want;  // running, or the issue, or the error
  } cases[] = {
      {"runtime in the pane", {"node"}, nullptr, "running"},
      {"a shell in the pane", {"bash"}, nullptr, "idle"},
      {"no pane", {"node"}, [](SessionRecord& r) { r.PaneTarget.clear(); }, "tmux_session_missing"},
      {"untrusted runtime", {"node"}, [](SessionRecord& r) { r.RuntimeLaunchMode = "path"; }, "runtime_untrusted"},
      {"gone", {"gone"}, nullptr, "tmux_session_missing"},
      {"inspection failed", {"error:boom"}, nullptr, "UPSTREAM_ERROR could not inspect session foreground command"},
  };
  for (const auto& c : cases) {
    SessionRecord r = record_;
    if (c.change) c.change(r);
    host_->ScriptCommands(c.commands);
    auto status = manager_->sessionRuntimeStatusLocked(r);
    std::string got = !status ? Text(status) : !status->issue.empty() ? status->issue
                                             : status->running        ? "running"
                                                                      : "idle";
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Waiting for a starting runtime: the shell that never turns into it runs
  // out of grace; one that does ends the wait.
  sessionManagerTimings().startupGrace = 30ms;
  SessionRecord starting = record_;
  starting.State = "starting";
  starting.StartupStartedAt = BusTime(base::Now());
  host_->ScriptCommands({"bash"});
  EXPECT_EQ(manager_->sessionRuntimeIssueLocked(true, starting).value_or("error"), "runtime_not_running");
  EXPECT_EQ(manager_->sessionRuntimeIssueLocked(false, starting).value_or("error"), "");
  sessionManagerTimings().startupGrace = 1h;
  host_->ScriptCommands({"bash", "bash", "node"});
  EXPECT_EQ(manager_->sessionRuntimeIssueLocked(true, starting).value_or("error"), "");
}

TEST_F(RuntimeVerificationTest, StartupWait) {
  std::lock_guard session(daemon_->sessionMu());
  auto wait = [&](const base::Context& ctx, std::chrono::nanoseconds timeout, SessionRecord r) {
    return Text(manager_->waitForSessionRuntimeLockedWithContext(ctx, timeout, r));
  };
  host_->ScriptCommands({"bash", "error:flaky", "node"});
  EXPECT_EQ(wait(base::Background(), 1h, record_), "ok");
  host_->ScriptCommands({"gone"});
  EXPECT_EQ(wait(base::Background(), 1h, record_), "CONFLICT session is not running");
  host_->ScriptCommands({"bash"});
  EXPECT_EQ(wait(base::Background(), 20ms, record_), "UPSTREAM_ERROR session runtime did not start");
  host_->ScriptCommands({"error:boom"});
  EXPECT_EQ(wait(base::Background(), 20ms, record_), "UPSTREAM_ERROR could not inspect session foreground command");
  SessionRecord noPane = record_;
  noPane.PaneTarget.clear();
  EXPECT_EQ(wait(base::Background(), 1h, noPane), "CONFLICT session pane is not available");

  // A context that ends while the wait sleeps.
  sessionManagerTimings().pollInterval = 1h;
  base::CancelContext cc = base::WithCancel(base::Background());
  host_->ScriptCommands({"bash"});
  std::thread canceller([&] {
    EXPECT_TRUE(host_->inspected.WaitAtLeast(1));
    cc.cancel();
  });
  EXPECT_EQ(wait(cc.ctx, 2h, record_), "CONFLICT session startup canceled");
  canceller.join();
}

TEST_F(RuntimeVerificationTest, ZelkTranscriptMustBeQuiet) {
  SessionRecord r = record_;
  r.Host = "zelk";
  r.RuntimeSessionRef = "0b6f3c2e-8f7a-4c1d-9e2b-3a4d5e6f7a8b";
  r.WorkingDir = P("work");
  ASSERT_FALSE(base::MkdirAll(r.WorkingDir, 0700));
  EXPECT_EQ(Text(manager_->verifyRuntimeSessionFileIdle(r)), "CONFLICT runtime session file is not ready");

  auto home = runtimeSessionUserHome();
  ASSERT_TRUE(home);
  auto file = ClaudeSessionFilePath(*home, r.WorkingDir, r.RuntimeSessionRef);
  ASSERT_TRUE(file);
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(*file), 0700));
  std::ofstream(*file) << "{}\n";
  sessionManagerTimings().sessionFileQuiet = 1h;  // written just now
  EXPECT_EQ(Text(manager_->verifyRuntimeSessionFileIdle(r)), "CONFLICT session pane is busy");
  sessionManagerTimings().sessionFileQuiet = 1250ms;
  struct timespec old[2] = {{::time(nullptr) - 2, 0}, {::time(nullptr) - 2, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file->c_str(), old, 0), 0);
  EXPECT_EQ(Text(manager_->verifyRuntimeSessionFileIdle(r)), "ok");

  // Other hosts and runtimes have nothing to wait for.
  r.Host = "tmux";
  ASSERT_FALSE(base::Remove(*file));
  EXPECT_EQ(Text(manager_->verifyRuntimeSessionFileIdle(r)), "ok");
}

TEST_F(RuntimeVerificationTest, ReadinessForTheDailyResetPrompt) {
  SessionRecord noPane = record_;
  noPane.PaneTarget.clear();
  struct Case {
    std::string name;
    std::string command;
    const SessionRecord& record;
    std::string want;
  } cases[] = {
      {"runtime in front", "node", record_, "ready"},
      {"no pane", "node", noPane, "gone"},
      {"pane gone", "gone", record_, "gone"},
      {"a shell in front", "bash", record_, "CONFLICT session pane is busy"},
      {"inspection failed", "error:boom", record_, "UPSTREAM_ERROR could not inspect session foreground command"},
  };
  for (const auto& c : cases) {
    host_->ScriptCommands({c.command});
    auto r = manager_->verifySessionRuntimeReadyForPrompt(base::Background(), c.record);
    EXPECT_EQ(!r ? Text(r) : *r ? "gone" : "ready", c.want) << c.name;
  }
}

TEST_F(RuntimeVerificationTest, NudgeCheckPutsAGoneSessionAside) {
  const std::string held = StoreLocal();
  Claim(held, record_.SessionID, record_.Generation);
  std::unique_lock session(daemon_->sessionMu());

  host_->ScriptCommands({"node"});
  EXPECT_EQ(Text(manager_->verifySessionRuntimeForNudgeLocked(record_, session)), "ok");
  host_->ScriptCommands({"bash"});
  EXPECT_EQ(Text(manager_->verifySessionRuntimeForNudgeLocked(record_, session)), "CONFLICT session pane is busy");
  EXPECT_EQ(Message(held).delivery.state, "claimed");

  host_->ScriptCommands({"gone"});
  EXPECT_EQ(Text(manager_->verifySessionRuntimeForNudgeLocked(record_, session)), "CONFLICT session is not running");
  auto stored = ReadSessionRecord(paths_, record_.SessionID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, "stale");
  EXPECT_EQ(Message(held).delivery.state, "unclaimed");
  auto stale = log_.WithMsg("session.stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["data"]["reason"], "tmux_session_missing");
  EXPECT_EQ(stale[0]["data"]["released_messages"], 1);
  // A tmux session is never killed when put aside.
  for (const auto& call : host_->Calls()) EXPECT_FALSE(call.starts_with("kill")) << call;
}

TEST_F(RuntimeVerificationTest, UntrustedRuntimeIsPutAside) {
  // A path-mode runtime that no trusted directory holds.
  SessionRecord r = record_;
  r.RuntimeLaunchMode = "path";
  std::lock_guard session(daemon_->sessionMu());
  EXPECT_EQ(Text(manager_->verifySessionRuntimeTrustLocked(r)), "UPSTREAM_ERROR could not verify session runtime");
  auto stored = ReadSessionRecord(paths_, r.SessionID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, "stale");
  EXPECT_EQ(log_.WithMsg("session.stale").at(0)["data"]["reason"], "runtime_untrusted");
  EXPECT_EQ(Text(manager_->verifySessionRuntimeTrustLocked(record_)), "ok");
}

TEST_F(RuntimeVerificationTest, StaleZelkSessionIsStopped) {
  SessionRecord r = OnZelk(record_);
  host_->SetSessions({r.SessionName});
  std::lock_guard session(daemon_->sessionMu());
  ASSERT_TRUE(manager_->markSessionStaleLockedWithOptions("launch_failed", false, std::nullopt, r));
  ASSERT_TRUE(manager_->markSessionStaleLockedWithOptions("launch_failed", false, std::nullopt, r));  // gone: done
  EXPECT_EQ(host_->Calls(), (std::vector<std::string>{"kill " + r.SessionName, "kill " + r.SessionName}));
  EXPECT_EQ(Stored(r.SessionID).State, "stale");
  EXPECT_EQ(Stored(r.SessionID).RefreshRetryPending, std::optional<bool>(false));
}

class DockerRevalidationTest : public ManagerDaemonTest {
 protected:
  void SetUp() override {
    ManagerDaemonTest::SetUp();
    docker_ = std::make_shared<ScriptedSessionController>();
    dockerHost_ = docker_;
    StartManaged();
    auto s = WriteFixtureSession(paths_, beta_);
    ASSERT_TRUE(s) << s.error().Message();
    record_ = s->record;
    record_.Host = "docker";
    record_.PaneTarget.clear();
    record_.SyncBinding = PrincipalBindingClaim{"prn_beta", "https://agents.example", "crd_beta", "dmn_beta", 1};
    ASSERT_FALSE(WriteSessionRecord(paths_, record_));
  }
  std::string Revalidate() {
    std::unique_lock session(daemon_->sessionMu());
    auto r = manager_->revalidateMissingPrincipalDockerSessionLocked(record_, session);
    EXPECT_TRUE(session.owns_lock());
    if (!r) return r.error().Code + " " + r.error().Message;
    return std::string(r->present ? "present " : "absent ") + r->record.Generation;
  }
  int Releases() {
    auto calls = docker_->Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "release"));
  }
  std::shared_ptr<ScriptedSessionController> docker_;
  SessionRecord record_;
};

TEST_F(DockerRevalidationTest, UnderTheLeaseTheStoredRecordDecides) {
  docker_->SetSessions({record_.SessionName});
  EXPECT_EQ(Revalidate(), "present " + record_.Generation);
  docker_->SetSessions({});
  EXPECT_EQ(Revalidate(), "absent " + record_.Generation);
  docker_->SetLaunchBlocked(true);
  EXPECT_EQ(Revalidate(), "UPSTREAM_ERROR principal session publication is in progress");
  docker_->SetLaunchBlocked(false);

  // The record is replaced while the lease is awaited (the session lock is
  // free then): the stored one comes back, not present.
  docker_->SetSessions({record_.SessionName});
  docker_->OnLease([&] {
    std::lock_guard session(daemon_->sessionMu());  // would hang if still held
    SessionRecord next = record_;
    next.Generation = "gen_ffffffffffffffff";
    next.CapabilityFile = detail::sessionCapabilityPath(next.Profile, next.SessionID, next.Generation, paths_);
    EXPECT_FALSE(WriteSessionRecord(paths_, next));
  });
  EXPECT_EQ(Revalidate(), "absent gen_ffffffffffffffff");
  EXPECT_EQ(Releases(), 4);  // once per lease, errors included

  docker_->FailLease("busy");
  EXPECT_EQ(Revalidate(), "UPSTREAM_ERROR principal runtime lease is unavailable");
  EXPECT_EQ(Releases(), 4);
}

}  // namespace
}  // namespace pellmorbus::testing
