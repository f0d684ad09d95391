// The decisions of `pellmor run` against a scripted daemon on the home's
// socket: each request is recorded and answered by the test.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/run.h"
#include "cmd/pellmor/run/attach.h"
#include "cmd/pellmor/run/start.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/transient_runtimes.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/stdout_capture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;

// Serves the socket until destroyed; answer gets op and params and gives
// ok with a result, or an error record {code, message}.
class RunStartDaemon {
 public:
  struct Answer {
    bool ok = true;
    json result;
    std::string code, message;
  };
  using Script = std::function<Answer(const std::string& op, const json& params)>;

  RunStartDaemon(const std::string& path, Script script) : script_(std::move(script)) {
    auto l = base::ListenUnix(path, 0600);
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~RunStartDaemon() {
    listener_.Close();
    thread_.join();
  }
  std::vector<std::pair<std::string, json>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      auto conn = listener_.Accept();
      if (!conn) return;
      std::string line;
      char c;
      while (::read(conn->fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
      json req = json::parse(line, nullptr, false);
      std::string op = req.value("op", "");
      json params = req.contains("params") ? req["params"] : json::object();
      {
        std::lock_guard lock(mu_);
        requests_.emplace_back(op, params);
      }
      Answer a = script_(op, params);
      json resp = {{"id", req.value("id", "")}, {"ok", a.ok}};
      if (a.ok) resp["result"] = a.result;
      else resp["error"] = {{"code", a.code}, {"message", a.message}, {"retryable", false}};
      std::string out = resp.dump() + "\n";
      (void)!::write(conn->fd(), out.data(), out.size());
    }
  }

  Script script_;
  base::Listener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> requests_;
};

json runtimeRecord(const std::string& state, const std::string& log = "") {
  json r = {{"run_id", "sess_0123456789abcdefghij"}, {"profile", "acme.alpha"}, {"role", "main"},
            {"session_name", "pellmor-run-alpha-0123456789ab"}, {"pane_target", "pellmor-run-alpha-0123456789ab:0.0"},
            {"runtime", "/bin/true"}, {"state", state}};
  if (!log.empty()) r["output_log_path"] = log;
  return r;
}

class RunStartTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void SetUp() override {
    AccountHomeTest::SetUp();
    UnsetEnv("PELLMOR_IO_SKIP_ATTACH");
    UnsetEnv("PELLMOR_IO_RUNTIME_REQUEST_MODEL_EXPLICIT");
    ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(paths_));
    // The profiles' service takes the run's telemetry.
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    alpha_.base_url = beta_.base_url = svc_->BaseURL();
    ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(paths_, {alpha_, beta_}));
  }
  // The events posted to /api/logs, in order.
  std::vector<json> Telemetry() {
    std::vector<json> out;
    for (const auto& r : svc_->Requests()) {
      if (r.Path != "/api/logs") continue;
      json body = json::parse(r.Body, nullptr, false);
      if (body.is_array() && body.size() == 1) out.push_back(body[0]);
    }
    return out;
  }
  // Runs the command with its output captured.
  base::Error Run(const RuntimeRunOptions& o, std::string* out = nullptr) {
    pellmorbus::testing::StdoutCapture capture(P("stdout"));
    base::Error err = DefaultRunRuntimeCommand(o);
    std::string printed = capture.Finish();
    if (out) *out = printed;
    return err;
  }
  RuntimeRunOptions Bot(std::string bot) {
    RuntimeRunOptions o;
    o.Bot = std::move(bot);
    o.Role = "main";
    o.Detach = true;
    return o;
  }
  RuntimeRunOptions Transient() {
    RuntimeRunOptions o;
    o.Runtime = "/bin/true";
    o.Profile = "acme.alpha";
    o.Role = "main";
    o.Args = {"--flag"};
    return o;
  }

  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
};

const json kRunStartSession = {{"session", {{"session_id", "sess_0123456789abcdefghij"},
                                    {"session_name", "pellmor-beta-0123456789ab"},
                                    {"profile", "acme.beta"},
                                    {"runtime", "claude"}}}};

TEST_F(RunStartTest, AnOldDaemonGetsTheRetryOrTheTooOldAdvice) {
  RunStartDaemon daemon(paths_.Socket, [](const std::string&, const json& params) {
    if (params.contains("expected_runtime") || params.contains("requested_model")) {
      return RunStartDaemon::Answer{false, {}, "VALIDATION_ERROR", "Unexpected param expected_runtime"};
    }
    return RunStartDaemon::Answer{true, kRunStartSession};
  });
  RuntimeRunOptions withModel = Bot("beta");
  withModel.Model = "gpt-5";
  withModel.ModelExplicit = true;
  EXPECT_EQ(Run(withModel).Message(),
            "pellmor bus daemon is too old for managed-session model preferences; run `pellmor bus install` or "
            "restart the daemon, then try again");

  std::string out;
  RuntimeRunOptions attempt = Bot("beta");
  attempt.SetupAttemptID = "fla_0123456789abcdef";
  ASSERT_FALSE(Run(attempt, &out));
  EXPECT_TRUE(out.starts_with("Started claude runtime for @acme.beta detached (tmux session \"pellmor-beta-"))
      << out;
  auto requests = daemon.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].second["requested_model"], "gpt-5");
  EXPECT_EQ(requests[0].second["requested_model_set"], true);
  EXPECT_EQ(requests[1].second, (json{{"profile", "acme.beta"}, {"expected_runtime", "claude"}}));
  EXPECT_EQ(requests[2].second, (json{{"profile", "acme.beta"}}));

  // The failure, then the start of the setup attempt, told to the service.
  std::vector<json> events = Telemetry();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["msg"], "ferlins_local_runtime_failed");
  EXPECT_EQ(events[0]["data"]["bot_slug"], "beta");
  EXPECT_NE(events[0]["data"]["reason"].get<std::string>().find("too old"), std::string::npos);
  EXPECT_FALSE(events[0]["data"].contains("setup_attempt_id"));
  EXPECT_EQ(events[1]["msg"], "ferlins_local_runtime_started");
  EXPECT_EQ(events[1]["data"]["setup_attempt_id"], "fla_0123456789abcdef");
  EXPECT_EQ(events[1]["data"]["runtime"], "claude");
  EXPECT_EQ(events[1]["side"], "client");
}

TEST_F(RunStartTest, AProfileWithoutAManagedSessionGetsATransientRuntime) {
  std::string state = "alive";
  RunStartDaemon daemon(paths_.Socket, [&](const std::string& op, const json&) {
    if (op == "sessions.start") {
      return RunStartDaemon::Answer{false, {}, "CONFLICT", "profile is not configured for managed sessions"};
    }
    if (op == "runtime.status") return RunStartDaemon::Answer{true, {{"runtime", nullptr}}};
    if (op == "runtime.start") return RunStartDaemon::Answer{true, {{"runtime", runtimeRecord(state, P("out.log"))}, {"existing", false}}};
    return RunStartDaemon::Answer{true, json::object()};
  });
  RuntimeRunOptions o = Transient();
  o.Detach = true;
  std::string out;
  ASSERT_FALSE(Run(o, &out));
  EXPECT_NE(out.find("Stop:                    pellmor runtime stop --home " + paths_.Home +
                     " --profile acme.alpha sess_0123456789abcdefghij\nA stop ends supervision only. "),
            std::string::npos)
      << out;
  auto requests = daemon.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].first, "runtime.status");
  EXPECT_EQ(requests[2].first, "runtime.start");
  EXPECT_EQ(requests[2].second["runtime_command"], (json{"/bin/true", "--flag"}));
  EXPECT_EQ(requests[2].second["runtime_command_path"], "/bin/true");
  EXPECT_FALSE(requests[2].second.contains("role"));

  // A runtime that already exited prints what it wrote last.
  state = "exited";
  Put("out.log", "first\nlast words\n");
  o.Detach = false;
  ASSERT_FALSE(Run(o, &out));
  EXPECT_EQ(out, "\nfirst\nlast words\n");
  EXPECT_FALSE(Exists("out.log"));
}

TEST_F(RunStartTest, AFailedAttachStopsOnlyARuntimeThisCommandStarted) {
  bool existing = false;
  RunStartDaemon daemon(paths_.Socket, [&](const std::string& op, const json&) {
    if (op == "runtime.start") {
      return RunStartDaemon::Answer{true, {{"runtime", runtimeRecord("alive")}, {"existing", existing}}};
    }
    return RunStartDaemon::Answer{true, json::object()};
  });
  base::ScopedOverride attach(AttachTransientRuntimeSession,
                              [](const Paths&, const pellmorbus::TransientRuntimeRecord&) {
                                return base::Error::New("exit status 1");
                              });
  base::ScopedOverride exited(TransientRuntimeSessionExited,
                              [](const Paths&, const pellmorbus::TransientRuntimeRecord&) { return false; });
  RuntimeRunOptions o = Transient();
  o.Role = "task";
  EXPECT_EQ(Run(o).Message(), "exit status 1");
  existing = true;
  EXPECT_EQ(Run(o).Message(), "exit status 1");
  std::vector<std::string> ops;
  for (const auto& [op, params] : daemon.Requests()) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<std::string>{"runtime.start", "runtime.stop", "runtime.start"}));
  EXPECT_EQ(daemon.Requests()[0].second["role"], "task");
}

TEST_F(RunStartTest, NoDaemonIsTheNotRunningAdvice) {
  EXPECT_EQ(Run(Bot("beta")).Message(),
            "pellmor bus daemon is not running; run `pellmor bus install` or `pellmor bus start` first");
  RuntimeRunOptions runtimeOnly;
  runtimeOnly.Runtime = "/bin/true";
  EXPECT_EQ(Run(runtimeOnly).Message(), "pellmor run requires --profile");
}

class RunPathsTest : public pellmorbus::testing::TempDirTest {};

TEST_F(RunPathsTest, ResolvesRuntimePathsAndWorkingDirectories) {
  ASSERT_EQ(::mkdir(P("user/bin").c_str(), 0700), 0);
  Put("user/bin/fake-agent", "#!/bin/sh\n", 0700);
  Put("user/file", "x");
  SetEnv("PATH", P("user/bin"));
  auto onPath = ResolveRuntimeCommandPath("fake-agent");
  ASSERT_TRUE(onPath) << onPath.error().Message();
  EXPECT_EQ(*onPath, P("user/bin/fake-agent"));
  auto tilde = ResolveRuntimeCommandPath("~/bin/fake-agent");
  ASSERT_TRUE(tilde) << tilde.error().Message();
  EXPECT_EQ(*tilde, P("user/bin/fake-agent"));
  auto missing = ResolveRuntimeCommandPath("no-such-agent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "pellmor run: cannot find \"no-such-agent\" on PATH; install it or pass an absolute --runtime path");
  auto relative = ResolveRuntimeCommandPath("./x/../agent");
  ASSERT_TRUE(relative);
  EXPECT_TRUE(base::filepath::IsAbs(*relative));
  EXPECT_TRUE(relative->ends_with("/agent")) << *relative;
  EXPECT_EQ(DetectRunRuntime(), "claude");  // neither is on PATH

  auto home = ResolveRuntimeRunCWD("~");
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, P("user"));
  auto file = ResolveRuntimeRunCWD("~/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "invalid cwd: not a directory");
}

}  // namespace
}  // namespace pellmor::cmd
