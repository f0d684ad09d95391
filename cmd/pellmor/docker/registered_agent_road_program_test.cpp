// The default road of a non-production origin, as a user walks it with the
// real program, the real Docker engine and the pinned principal image: local
// sync v2 is on, so the bots set up with `ferlins setup` are registered
// agents that run in Docker containers once the daemon's agent sync has
// published their documents. From the first sign-in (with a second saved
// account beside it) to `uninstall --yes`, against the fake service, which
// plays the person in the browser and serves each bot's agent sync
// manifest.
//
// On Linux the daemon must run as the containers' user, uid and gid 1001,
// with a directory of its own: the root test runs every command as that
// user, and the daemon in a mount namespace of its own with a private
// /run/user/1001 (docker_test_fixture.h); a relay lets that user reach the
// test engine's socket under root's home. The agent sync supervisor's pace
// is shortened through the development build's setting, and the fake holds
// beta's manifest back until the test lifts it, so that beta's work waits
// for its first generation as it does for a minute after a real setup.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/testing/fake_service_browser.h"
#include "internal/testing/fake_service_docs.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/fake_service_principal_docs.h"
#include "internal/testing/fake_service_sync_login.h"
#include "internal/testing/real_docker.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/testing/socket_relay.h"
#include "internal/testing/terminal_program.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;
using json = nlohmann::json;
using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;
using namespace std::chrono_literals;

// A Docker engine on a Unix socket that holds nothing, as an engine other
// than the daemon's does for the daemon's container: it answers the
// client's version ping, gives its own ID, lists nothing and finds no
// object of any name, in an engine's words. It counts the requests it was
// sent.
class EmptyDockerEngine {
 public:
  explicit EmptyDockerEngine(const std::string& path, std::string id = "EMPT:YENG:INE0") : id_(std::move(id)) {
    auto listener = base::ListenUnix(path, 0666);
    if (!listener) {
      error_ = listener.error().Message();
      return;
    }
    listener_ = std::move(*listener);
    server_ = std::thread([this] { serve(); });
  }
  ~EmptyDockerEngine() {
    listener_.Close();
    if (server_.joinable()) server_.join();
  }
  bool Started() const { return listener_.valid(); }
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return listener_.Address(); }
  int Requests() const { return requests_.load(); }

 private:
  // One request a connection, answered and closed.
  void serve() {
    for (;;) {
      auto conn = listener_.Accept();
      if (!conn) return;
      conn->SetDeadline(base::DeadlineAfter(10s));
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = conn->Read(buf);
        if (!n) break;
        request.append(buf, *n);
      }
      if (request.empty()) continue;
      requests_.fetch_add(1);
      const std::string line = request.substr(0, request.find('\r'));
      auto [status, body] = Answer(line);
      const bool ping = Has(line, " /_ping ");
      (void)conn->Write("HTTP/1.1 " + status + "\r\nApi-Version: 1.41\r\nContent-Type: " +
                        (ping ? "text/plain" : "application/json") + "\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                        (line.starts_with("HEAD ") ? "" : body));
      (void)conn->Close();
    }
  }
  // The status and body for a request line, "GET /v1.41/volumes/x HTTP/1.1".
  std::pair<std::string, std::string> Answer(const std::string& line) const {
    std::string path;
    if (!RE2::PartialMatch(line, "^[A-Z]+ (?:/v[0-9.]+)?(/[^ ?]*)", &path)) return {"400 Bad Request", "{}"};
    std::string name;
    const auto missing = [](const std::string& message) {
      return std::pair<std::string, std::string>{"404 Not Found", json{{"message", message}}.dump()};
    };
    if (path == "/_ping") return {"200 OK", "OK"};
    if (path == "/info") return {"200 OK", json{{"ID", id_}}.dump()};
    if (path == "/containers/json" || path == "/networks") return {"200 OK", "[]"};
    if (path == "/volumes") return {"200 OK", R"({"Volumes":[],"Warnings":null})"};
    if (RE2::FullMatch(path, "/containers/([^/]+)/json", &name)) return missing("No such container: " + name);
    if (RE2::FullMatch(path, "/volumes/([^/]+)", &name)) return missing("get " + name + ": no such volume");
    if (RE2::FullMatch(path, "/networks/([^/]+)", &name)) return missing("network " + name + " not found");
    return missing("No such object");
  }

  std::string id_;
  base::Listener listener_;
  std::thread server_;
  std::string error_;
  std::atomic<int> requests_{0};
};

class RegisteredAgentRoadTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    pellmorbus::testing::RealDockerOrSkip();
    if (IsSkipped()) return;
    std::string why;
    prefixes_ = testing::TestUserLaunchPrefixes(&why);
    unsigned uid = 0, gid = 0;
    if (!prefixes_) GTEST_SKIP() << why;
    if (!pellmorbus::testing::LookupTestUser(&uid, &gid) || uid != 1001 || gid != 1001) {
      GTEST_SKIP() << "needs the test user with uid and gid 1001 (scripts/bootstrap)";
    }
    ServiceProgramTest::SetUp();
    if (HasFatalFailure()) return;
    lane_.emplace();
    // A home of realistic length, with the program's saved accounts.
    longHome_ = P("home/pellmor-user-with-a-realistic-name");
    ASSERT_FALSE(base::MkdirAll(longHome_, 0700));
    SetEnv("HOME", longHome_);
    SetEnv("XDG_CONFIG_HOME", longHome_ + "/.config");
    UseSavedAccounts(svc_->BaseURL());
    SetEnv("XDG_CACHE_HOME", longHome_ + "/.cache");
    UnsetEnv("XDG_RUNTIME_DIR");
    UnsetEnv("PELLMOR_IO_LOCAL_SYNC_V2");
    // The person in the browser, and the service's side of each bot's
    // documents (fake_service_browser.h).
    acme_ = svc_->Pairing().AddAccount("acme").AccountID;
    bob_ = svc_->Pairing().AddAccount("bob").AccountID;
    key_ = "pmlsk2." + acme_ + ".key_1.road-secret";
    svc_->Library().AddKey(key_, acme_, "key_1", "My library");
    devices_.emplace(*svc_);
    docs_.emplace(*svc_);
    pellmorbus::testing::PlayTheBrowser(*svc_, *devices_, *docs_, acme_, key_);

    const char* host = std::getenv("DOCKER_HOST");
    const std::string engine = host && std::string_view(host).starts_with("unix://") ? std::string(host + 7) : "";
    ASSERT_FALSE(engine.empty()) << "DOCKER_HOST is not a Unix socket";
    auto relay = pellmorbus::testing::UnixSocketRelay::Start(P("engine.sock"), engine, uid, gid);
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
    base::Command chown;
    chown.argv = {"chown", "-R", "1001:1001", dir_};
    base::CommandResult owned = base::RunCommand(base::Background(), chown);
    ASSERT_TRUE(owned.ok()) << owned.err.Message() << owned.stderr_data;
    launchPrefix_ = prefixes_->command;
    // The engine is shared with the other real-engine tests that run at the
    // same time, and the host's container budget counts their bots too.
    env_ = {{"DOCKER_HOST", "unix://" + relay_->Path()},
            {"PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", pellmorbus::testing::RealDockerPrincipalImage()},
            {"PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS", "32"},
            {"PELLMOR_IO_DEV_AGENT_SYNC_INTERVAL_MS", "200"},
            {"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"},
            {"TMPDIR", dir_}};
  }
  void TearDown() override {
    if (IsSkipped() || !lane_) return;
    launchPrefix_.clear();
    if (daemon_ > 0) (void)StopDaemon(SIGKILL);
    // What the daemon made carries the ownership labels, not the lane's.
    if (target_) {
      (void)lane_->Docker({"rm", "-f", target_->container});
      (void)lane_->Docker({"volume", "rm", "-f", target_->volume});
      (void)lane_->Docker({"network", "rm", target_->network});
    }
    lane_.reset();
    relay_.reset();
    ServiceProgramTest::TearDown();
  }

  ProgramOutcome Pellmor(const std::vector<std::string>& args) { return Run(args, env_); }
  std::string Log() { return ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl"); }

  // `login` approved in the browser for accountID.
  ProgramOutcome Login(const std::string& accountID) {
    svc_->Pairing().AutoApprove(accountID);
    ProgramOutcome o = Pellmor({"login"});
    svc_->Pairing().AutoApprove("");
    return o;
  }
  // The saved account of the handle.
  pellmorbus::Principal Saved(const std::string& handle) {
    // Read as the user whose registry it is.
    base::ScopedOverride asUser(base::Geteuid, [] { return uid_t{1001}; });
    auto list = pellmorbus::ListPrincipals();
    EXPECT_TRUE(list) << list.error().Message();
    for (const auto& p : list.value_or(pellmorbus::PrincipalList{}).principals) {
      if (p.Account == handle) return p;
    }
    ADD_FAILURE() << "no saved account " << handle;
    return {};
  }
  // The state of a principal in the agent sync's health file.
  std::string HealthState(const std::string& principalID) {
    json doc = json::parse(ReadFileOrEmpty(home_ + "/sync/principal-health.json"), nullptr, false);
    if (!doc.is_object() || !doc["principals"].is_array()) return "";
    for (const auto& p : doc["principals"]) {
      if (p.value("principal_id", "") == principalID) return p.value("state", "");
    }
    return "";
  }
  // beta's container, volume and network, named as the daemon names them.
  void FindTarget(const std::string& principalID) {
    auto paths = pellmorbus::ResolvePathsForPrincipal(Saved("acme"));
    base::ScopedOverride asUser(base::Geteuid, [] { return uid_t{1001}; });
    ASSERT_TRUE(paths) << paths.error().Message();
    auto registry = ps::LoadBindingRegistry(*paths);
    ASSERT_TRUE(registry) << registry.error().Message();
    for (const auto& b : registry->Bindings) {
      if (b.PrincipalID != principalID) continue;
      auto key = ps::AgentBindingStableKey(b.Origin, b.PrincipalID);
      auto owner = principalDockerOwnershipFor(b.DaemonID, *paths);
      ASSERT_TRUE(key && owner);
      target_ = principalDockerTargetFor(*key, *owner);
      targetOrigin_ = b.Origin;
      return;
    }
    FAIL() << "no binding of " << principalID;
  }
  // The volume made ahead, with the fake agent's settings: after a managed
  // nudge it receives the message and acks it, with the image's pellmor.
  void MakeAgentVolume() {
    std::vector<std::string> create = {"volume", "create", "--label", lane_->Label()};
    for (const auto& [k, v] : testing::OwnershipLabels(*target_)) {
      create.push_back("--label");
      create.push_back(k + "=" + v);
    }
    create.push_back(target_->volume);
    auto made = lane_->Docker(create);
    ASSERT_EQ(made.code, 0) << made.err;
    auto conf = lane_->Docker({"run", "--rm", "--label", lane_->Label(), "--network=none", "--mount",
                               "type=volume,src=" + target_->volume + ",dst=/home/agent", "--entrypoint", "sh",
                               pellmorbus::testing::RealDockerPrincipalImage(), "-c",
                               "echo 'set -g remain-on-exit on' > /home/agent/.tmux.conf && mkdir -p "
                               "/home/agent/.fake-runtime && printf 'mode=normal\\npellmor=/usr/local/bin/pellmor\\n"
                               "agent=ack\\n' > /home/agent/.fake-runtime/settings"});
    ASSERT_EQ(conf.code, 0) << conf.err;
  }
  // What the agent in the container logged.
  std::string AgentLog() {
    return lane_->Docker({"exec", target_->container, "sh", "-c", "cat /home/agent/.fake-runtime/*.log"}).out;
  }
  // The principal's objects in the engine (containers, volumes, networks).
  std::vector<std::string> PrincipalObjects() {
    const std::string filter = "label=pellmor.principal=" + target_->key;
    std::vector<std::string> out;
    for (std::vector<std::string> ls : {std::vector<std::string>{"ps", "-a", "--format", "{{.Names}}"},
                                        std::vector<std::string>{"volume", "ls", "--format", "{{.Name}}"},
                                        std::vector<std::string>{"network", "ls", "--format", "{{.Name}}"}}) {
      ls.insert(ls.begin() + 2, {"--filter", filter});
      // The names are views into the listing: it must outlive them.
      const std::string listed = lane_->Docker(ls).out;
      for (std::string_view name : base::SplitString(listed, '\n')) {
        if (!base::TrimSpace(name).empty()) out.emplace_back(base::TrimSpace(name));
      }
    }
    return out;
  }
  std::string Mention(const std::string& id) {
    return json{{"id", id},          {"type", "mention"},        {"doc_slug", "plan"},
                {"doc_title", "Plan"}, {"from_handle", "bob"},     {"from_name", "Bob"},
                {"recipient_agent_id", "ag_beta"}, {"recipient_handle", "acme.beta"},
                {"context", "please look"}, {"created_at", "2026-12-15T10:00:00Z"}}
        .dump();
  }

  // bob's saved account, then acme's, the active one whose home the road
  // uses; its daemon started.
  void SignInAndStartTheDaemon() {
    ProgramOutcome bob = Login(bob_);
    ASSERT_EQ(bob.code, 0) << bob.out << bob.err;
    ProgramOutcome acme = Login(acme_);
    ASSERT_EQ(acme.code, 0) << acme.out << acme.err;
    acmeAccount_ = Saved("acme");
    bobAccount_ = Saved("bob");
    ASSERT_NE(acmeAccount_.Home, bobAccount_.Home);
    home_ = acmeAccount_.Home;
    socket_ = home_ + "/daemon.sock";
    StartTheDaemon();
  }
  void StartTheDaemon() {
    launchPrefix_ = prefixes_->daemon;
    StartDaemon(env_);
    launchPrefix_ = prefixes_->command;
  }
  // Library sync, then the bots' set-up; the service refuses beta's
  // manifest for now (429, retry after 1 s), so its documents wait as they
  // do for the minute after a real set-up. beta's volume is made.
  void SetUpBotsWithBetaWaiting(const std::vector<std::string>& bots) {
    ProgramOutcome sync = Pellmor({"sync", "login"});
    ASSERT_EQ(sync.code, 0) << sync.out << sync.err;
    HoldBetasManifest();
    for (const std::string& bot : bots) {
      ProgramOutcome setup = Pellmor({"ferlins", "setup", "--bot", bot});
      ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
    }
    ASSERT_TRUE(WaitUntil([&] { return HealthState("ag_beta") == "backoff"; })) << Log();
    ASSERT_NO_FATAL_FAILURE(FindTarget("ag_beta"));
    ASSERT_NO_FATAL_FAILURE(MakeAgentVolume());
  }
  // The service refuses beta's manifest for now (429, retry after 1 s).
  void HoldBetasManifest() {
    svc_->PrincipalDocs().EditManifest("ag_beta", [](pellmorbus::testing::FakeAgentManifest& m) {
      m.FailPage = 1;
      m.FailStatus = 429;
      m.FailCode = "RATE_LIMITED";
      m.FailRetryAfter = "1";
    });
  }
  // The service serves beta's manifest from now on.
  void ServeBetasManifest() {
    svc_->PrincipalDocs().EditManifest("ag_beta", [](pellmorbus::testing::FakeAgentManifest& m) { m.FailPage = 0; });
  }
  // beta's session started through `run --detach` once its documents are
  // published (before that the run says what it waits for); the notice.
  ProgramOutcome StartBetaDetached() {
    ServeBetasManifest();
    ProgramOutcome run;
    EXPECT_TRUE(WaitUntil([&] {
      run = Pellmor({"run", "acme.beta", "--detach"});
      return run.code == 0;
    }, 30s)) << run.out << run.err << Log();
    return run;
  }
  // The program as the test user at a terminal of its own, with env on top
  // of the lane's.
  std::unique_ptr<pellmorbus::testing::TerminalProgram> AtTerminal(
      const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = prefixes_->command;
    argv.push_back(PELLMOR_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> all = env;
    all.insert(env_.begin(), env_.end());
    auto term = std::make_unique<pellmorbus::testing::TerminalProgram>(argv, all);
    EXPECT_TRUE(term->Started()) << term->Error();
    return term;
  }
  // Typed at the attached terminal, text reaches the runtime in the
  // container: its tmux echoes the submission and the agent logs it.
  void TypeToTheAgent(pellmorbus::testing::TerminalProgram& term, const std::string& text) {
    // The container's tmux has drawn its status line: the client is
    // attached and the terminal is raw.
    ASSERT_TRUE(term.WaitForOutput("claude*")) << term.Output();
    term.Type(text + "\r");
    ASSERT_TRUE(term.WaitForOutput("[received " + std::to_string(text.size()) + " bytes]")) << term.Output();
    EXPECT_TRUE(WaitUntil([&] { return Has(AgentLog(), "submit keys " + text); })) << AgentLog();
  }
  // The session in beta's container, asked of the tmux the daemon types into.
  bool SessionRunsInTheContainer(const std::string& session) {
    return lane_->Docker({"exec", target_->container, "tmux", "-L", "pellmor-principal", "has-session", "-t", session})
               .code == 0;
  }
  // The pids of the tmux clients attached in beta's container.
  std::vector<std::string> AttachedClients() {
    std::vector<std::string> out;
    auto ls = lane_->Docker(
        {"exec", target_->container, "tmux", "-L", "pellmor-principal", "list-clients", "-F", "#{client_pid}"});
    for (std::string_view pid : base::SplitString(ls.out, '\n')) {
      if (!base::TrimSpace(pid).empty()) out.emplace_back(base::TrimSpace(pid));
    }
    return out;
  }
  // Whether beta's runtime cleanup is recorded as pending, read as the
  // daemon's user.
  bool BetaCleanupPending() {
    auto paths = pellmorbus::ResolvePathsForPrincipal(Saved("acme"));
    base::ScopedOverride asUser(base::Geteuid, [] { return uid_t{1001}; });
    if (!paths) return true;
    auto pending = ps::AgentRuntimeCleanupPending(targetOrigin_, "ag_beta", *paths);
    return !pending || *pending;
  }
  // The container's id, which changes when the daemon makes it anew.
  std::string ContainerID() {
    return lane_->Docker({"inspect", "--format", "{{.Id}}", target_->container}).Trimmed();
  }
  // The socket a tmux of this host would have made for the session.
  std::string HostTmuxSocket(const std::string& session) {
    auto name = pellmorbus::TmuxSocketNameForSession(session);
    EXPECT_TRUE(name) << name.error().Message();
    return "/tmp/tmux-1001/" + name.value_or(session);
  }
  bool Acked(const std::string& notificationID) {
    for (const auto& c : svc_->Notifications().Claims()) {
      if (c.NotificationID == notificationID && c.Acked) return true;
    }
    return false;
  }

  std::optional<testing::TestUserPrefixes> prefixes_;
  pellmorbus::Principal acmeAccount_, bobAccount_;
  std::optional<pellmorbus::testing::RealDockerLane> lane_;
  std::unique_ptr<pellmorbus::testing::UnixSocketRelay> relay_;
  std::optional<principalDockerTarget> target_;
  std::map<std::string, std::string> env_;
  std::string longHome_, acme_, bob_, key_, targetOrigin_;
  std::optional<pellmorbus::testing::FakeSyncDevices> devices_;
  std::optional<pellmorbus::testing::FakeLibraryDocs> docs_;
};

// A message sent to beta before its first generation is stored with the
// launch's refusal, which names the wait, and is handed over in the
// container once the generation is published, with no new message and no
// restart; `run` then finds that session (twice); the session stops, and
// `uninstall --yes` leaves no container, volume or network of the bot, and
// bob's account.
TEST_F(RegisteredAgentRoadTest, AMessageWaitingForTheFirstGenerationIsDeliveredAndUninstallLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.alpha", "acme.beta"}));

  // Meanwhile `run` says what it waits for and when; doctor finds the
  // machine ready and names beta's agent sync.
  ProgramOutcome typo = Pellmor({"run", "acme.gamma", "--detach"});
  EXPECT_EQ(typo.code, 1) << typo.out;
  EXPECT_TRUE(Has(typo.err, "agent profile \"acme.gamma\" was not found")) << typo.err;
  ProgramOutcome early = Pellmor({"run", "acme.beta", "--detach"});
  EXPECT_EQ(early.code, 1) << early.out;
  // The service asked for a retry after a second, so on a loaded machine
  // the retry may already be due when `run` asks: either names the wait.
  const std::string waits =
      "CONFLICT: principal runtime cleanup or generation publication is pending: acme.beta's documents "
      "have not been published for its runtime yet; the daemon's agent sync publishes them once it gets "
      "through: its last pass for acme.beta failed (agent sync manifest failed: HTTP 429 (RATE_LIMITED)) "
      "and it tries again ";
  EXPECT_TRUE(Has(early.err, waits + "in about") || Has(early.err, waits + "now;")) << early.err;
  launchPrefix_ = prefixes_->daemon;
  ProgramOutcome doctor = Pellmor({"doctor"});
  launchPrefix_ = prefixes_->command;
  std::map<std::string, json> checks;
  for (const auto& c : doctor.Out().value("checks", json::array())) checks[c.value("name", "")] = c;
  for (const char* ready : {"docker_engine", "principal_runtime_image", "principal_runtime_user", "runtime_on_path"}) {
    EXPECT_EQ(checks[ready].value("status", ""), "ok") << ready << ": " << checks[ready].dump() << doctor.err;
  }
  EXPECT_EQ(checks["agent_sync"].value("status", ""), "warn") << doctor.out;
  EXPECT_TRUE(Has(checks["agent_sync"].value("message", ""), "acme.beta: its last agent sync failed")) << doctor.out;

  ProgramOutcome sent = Pellmor({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body",
                                 "review the draft"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const json result = sent.Out()["result"];
  const std::string id = result["messages"][0].value("id", "");
  ASSERT_FALSE(id.empty()) << sent.out;
  ASSERT_EQ(result["dispatch_errors"].size(), 1u) << sent.out;
  EXPECT_TRUE(Has(result["dispatch_errors"][0].value("message", ""), "acme.beta's documents have not been published"))
      << sent.out;
  ServeBetasManifest();
  ASSERT_TRUE(WaitUntil(
      [&] { return Has(AgentLog(), "agent receive " + id + " exit=0") && Has(AgentLog(), "agent ack " + id + " exit=0"); },
      30s))
      << AgentLog() << Log();

  // `run` now finds that session, the second time too; one container.
  std::string sessionLine;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ProgramOutcome run = Pellmor({"run", "acme.beta", "--detach"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::string line = run.out.substr(0, run.out.find('\n'));
    EXPECT_TRUE(Has(line, "@acme.beta detached (tmux session \"pellmor-beta-")) << run.out;
    if (round == 2) {
      EXPECT_EQ(line, sessionLine);
    }
    sessionLine = line;
  }
  EXPECT_EQ(lane_->Docker({"ps", "-q", "--filter", "label=pellmor.principal=" + target_->key}).Trimmed().find('\n'),
            std::string::npos);

  ProgramOutcome stopped = Pellmor({"sessions", "stop", "--bot", "beta"});
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err << Log();
  EXPECT_NE(lane_->Docker({"inspect", target_->container}).code, 0);
  ProgramOutcome gone = Pellmor({"uninstall", "--yes"});
  EXPECT_EQ(gone.code, 0) << gone.out << gone.err;
  const pid_t daemon = daemon_;
  int status = 0;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(daemon, &status, WNOHANG) == daemon; }))
      << ReadFileOrEmpty(P("daemon.err"));
  std::erase(children_, daemon);
  daemon_ = -1;
  EXPECT_TRUE(PrincipalObjects().empty()) << ::testing::PrintToString(PrincipalObjects()) << gone.out;
  EXPECT_FALSE(base::Lstat(acmeAccount_.Home));
  EXPECT_TRUE(base::Lstat(bobAccount_.Home));
}

// `uninstall --yes` from a shell whose DOCKER_HOST points at another engine
// than the daemon's (here one that is not there): the teardown asks the
// engine the daemon started beta's container on, so the running container,
// its volume and network go, and uninstall says ok; bob's account stays.
// While that engine does not answer, the uninstall says so and keeps them;
// once it answers again, the daemon's agent sync takes the container and the
// runtime root down there, and the uninstall typed after that still purges
// the volume and network on the daemon's engine.
TEST_F(RegisteredAgentRoadTest, UninstallFromAShellOfAnotherEngineRemovesTheContainerOnTheDaemonsEngine) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.beta"}));
  ASSERT_EQ(StartBetaDetached().code, 0);
  ASSERT_EQ(lane_->Docker({"inspect", "--format", "{{.State.Running}}", target_->container}).Trimmed(), "true");
  std::map<std::string, std::string> shell = env_;
  shell["DOCKER_HOST"] = "unix://" + P("no-engine-here.sock");

  // First the daemon's engine does not answer (its socket gone for a
  // while): the uninstall refuses, naming that engine and the retry, and
  // calls nothing a colliding container; the container runs on.
  const std::string relayPath = relay_->Path();
  relay_.reset();
  ProgramOutcome refused = Run({"uninstall", "--yes"}, shell);
  const std::string said = refused.out + refused.err;
  EXPECT_NE(refused.code, 0) << said;
  EXPECT_TRUE(Has(said, "the Docker engine at unix://" + relayPath + ", where the daemon started principal runtime "
                        "container " + target_->container + ", could not be asked: "))
      << said;
  EXPECT_TRUE(Has(said, "check that the engine answers, then run the command again")) << said;
  EXPECT_FALSE(Has(said, "colliding")) << said;
  ASSERT_EQ(lane_->Docker({"inspect", "--format", "{{.State.Running}}", target_->container}).Trimmed(), "true");
  const char* host = std::getenv("DOCKER_HOST");
  auto relay = pellmorbus::testing::UnixSocketRelay::Start(relayPath, std::string(host + 7), 1001, 1001);
  ASSERT_TRUE(relay) << relay.error().Message();
  relay_ = std::move(*relay);
  // Meanwhile the daemon's agent sync, with its engine back, finishes the
  // retirement the uninstall began: the container and the runtime root
  // (which held the engine's record) go, the volume and network stay.
  ASSERT_TRUE(WaitUntil([&] {
    return !base::Lstat(home_ + "/sync/principal-runtime/" + target_->key) &&
           lane_->Docker({"inspect", target_->container}).code != 0;
  })) << Log();
  EXPECT_FALSE(PrincipalObjects().empty());

  // Then, typed again, the uninstall removes what is left on that engine.
  ProgramOutcome gone = Run({"uninstall", "--yes"}, shell);
  EXPECT_EQ(gone.code, 0) << gone.out << gone.err;
  EXPECT_FALSE(Has(gone.out + gone.err, "colliding")) << gone.out << gone.err;
  const pid_t daemon = daemon_;
  int status = 0;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(daemon, &status, WNOHANG) == daemon; }))
      << ReadFileOrEmpty(P("daemon.err"));
  std::erase(children_, daemon);
  daemon_ = -1;
  EXPECT_TRUE(PrincipalObjects().empty()) << ::testing::PrintToString(PrincipalObjects()) << gone.out << gone.err;
  EXPECT_FALSE(base::Lstat(acmeAccount_.Home));
  EXPECT_TRUE(base::Lstat(bobAccount_.Home));
}

// `uninstall --yes` from a shell whose DOCKER_HOST is the daemon's engine
// but whose `docker` first on PATH is not that engine's: another engine's
// shim (it reaches an engine of its own, which holds nothing) or a wrapper
// that answers "No such object" to everything. With the daemon running,
// twice, the uninstall refuses, naming the daemon's engine and the retry,
// and keeps acme's home (bob's too); the daemon then takes beta's container
// down on its own engine, and keeps its volume and network. With the
// daemon stopped, each `docker` twice, the same: the volume and network
// stay. The retry as printed, typed with Docker's own `docker` first on
// PATH, removes them and the account, and leaves bob's.
TEST_F(RegisteredAgentRoadTest, UninstallThroughAnotherEnginesDockerKeepsTheRuntimeAndTheHomeForTheRetry) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.beta"}));
  ASSERT_EQ(StartBetaDetached().code, 0);
  ASSERT_EQ(lane_->Docker({"inspect", "--format", "{{.State.Running}}", target_->container}).Trimmed(), "true");
  auto left = [&] {
    std::vector<std::string> names = PrincipalObjects();
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> kept = {target_->volume, target_->network};
  std::sort(kept.begin(), kept.end());

  EmptyDockerEngine other(P("other-engine.sock"));
  ASSERT_TRUE(other.Started()) << other.Error();
  auto docker = base::LookPath("docker");
  ASSERT_TRUE(docker) << docker.error().Message();
  for (const char* dir : {"shim", "wrapper", "bin"}) ASSERT_FALSE(base::MkdirAll(P(dir), 0755));
  Put("shim/docker", "#!/bin/sh\nDOCKER_HOST='unix://" + other.Path() + "' exec '" + *docker + "' \"$@\"\n", 0755);
  Put("wrapper/docker",
      "#!/bin/sh\nfor last in \"$@\"; do :; done\ncase \"$1\" in\n  volume|network) echo \"Error: No such $1: $last\" "
      ">&2 ;;\n  *) echo \"Error: No such object: $last\" >&2 ;;\nesac\nexit 1\n",
      0755);
  ASSERT_FALSE(base::Symlink(PELLMOR_BINARY, P("bin/pellmor")));
  struct Row {
    std::string bin, says;
  };
  const std::vector<Row> rows = {
      {P("shim"), ", is not the engine that " + P("shim/docker") + " reaches (that one gives the engine ID "
                  "\"EMPT:YENG:INE0\", the daemon's gave \""},
      {P("wrapper"), ", could not be asked: " + P("wrapper/docker") + " info: "},
  };
  const std::string engine = "the Docker engine at unix://" + relay_->Path() +
                             ", where the daemon started principal runtime container " + target_->container;
  std::string retry;
  auto refuse = [&](const Row& row) {
    std::map<std::string, std::string> shell = env_;
    shell["PATH"] = row.bin + ":" + base::Getenv("PATH");
    ProgramOutcome refused = Run({"uninstall", "--yes"}, shell);
    const std::string said = refused.Out().value("message", "");
    EXPECT_NE(refused.code, 0) << refused.out << refused.err;
    EXPECT_TRUE(Has(said, engine + row.says)) << said;
    EXPECT_TRUE(Has(said, "; nothing more of that runtime was removed: ")) << said;
    EXPECT_TRUE(RE2::PartialMatch(said, "then run the command again[^.]*\\. Once that is resolved, retry with: (.+)$", &retry))
        << said;
    EXPECT_TRUE(base::Lstat(acmeAccount_.Home));
    EXPECT_TRUE(base::Lstat(bobAccount_.Home));
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("daemon running #" + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(refuse(rows[0]));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return !base::Lstat(home_ + "/sync/principal-runtime/" + target_->key) &&
           lane_->Docker({"inspect", target_->container}).code != 0;
  })) << Log();
  EXPECT_EQ(left(), kept);

  launchPrefix_.clear();
  ASSERT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
  launchPrefix_ = prefixes_->command;
  for (const Row& row : rows) {
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(row.bin + " #" + std::to_string(round));
      ASSERT_NO_FATAL_FAILURE(refuse(row));
      EXPECT_EQ(left(), kept) << ::testing::PrintToString(left());
    }
  }

  // The retry as printed, at a shell whose `docker` is Docker's own.
  ASSERT_TRUE(retry.starts_with("pellmor ")) << retry;
  std::map<std::string, std::string> shell = env_;
  shell["PATH"] = P("bin") + ":" + base::Getenv("PATH");
  ProgramOutcome gone = RunAs("/bin/sh", {"-c", retry}, shell);
  EXPECT_EQ(gone.code, 0) << retry << "\n" << gone.out << gone.err;
  EXPECT_TRUE(left().empty()) << ::testing::PrintToString(left()) << gone.out << gone.err;
  EXPECT_FALSE(base::Lstat(acmeAccount_.Home));
  EXPECT_TRUE(base::Lstat(bobAccount_.Home));
}

// A notification the daemon leased for beta before its first generation,
// with the daemon then killed: the next daemon hands it to beta's container
// once the generation is published, and the agent's ack reaches the service.
TEST_F(RegisteredAgentRoadTest, ANotificationLeasedBeforeTheFirstGenerationIsAckedInTheContainerAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.beta"}));
  ASSERT_TRUE(svc_->Notifications().Queue("acme.beta", Mention("ntf_road1")));
  auto leased = [&] {
    for (const auto& c : svc_->Notifications().Claims()) {
      if (c.NotificationID == "ntf_road1") return true;
    }
    return false;
  };
  ASSERT_TRUE(svc_->Notifications().SendWakeUntil("acme.beta", 1, "ntf_road1", leased, 30s)) << Log();

  launchPrefix_.clear();
  (void)StopDaemon(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartTheDaemon());
  ProgramOutcome waiting = Pellmor({"run", "acme.beta", "--detach"});
  EXPECT_EQ(waiting.code, 1) << waiting.out;
  EXPECT_TRUE(Has(waiting.err, "pending: acme.beta's documents have not been published for its runtime yet"))
      << waiting.err;
  EXPECT_FALSE(Acked("ntf_road1"));
  ServeBetasManifest();
  ASSERT_TRUE(WaitUntil([&] { return Acked("ntf_road1"); }, 30s)) << AgentLog() << Log();
  EXPECT_TRUE(Has(AgentLog(), " exit=0")) << AgentLog();

  ProgramOutcome stopped = Pellmor({"sessions", "stop", "--bot", "beta"});
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err << Log();
  launchPrefix_.clear();
  EXPECT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
}

// `run` of beta, whose session runs in its container, in a terminal: the
// terminal is attached to the tmux inside the container (what is typed
// reaches the agent there), with no host sign-in box or heads-up; C-b d
// detaches with 0 and the session runs on; the notice's "Attach from a
// terminal" line attaches again. Without a terminal the run refuses,
// naming why and what to do, and leaves the session running. No tmux of
// this host is asked, so none leaves a socket.
TEST_F(RegisteredAgentRoadTest, RunAttachesTheTerminalToTheSessionInTheContainer) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.beta"}));
  ProgramOutcome detached = StartBetaDetached();
  ASSERT_EQ(detached.code, 0);
  EXPECT_FALSE(Has(detached.err, "Heads-up")) << detached.err;
  std::string session, attachLine;
  ASSERT_TRUE(RE2::PartialMatch(detached.out, "\\(tmux session \"(pellmor-beta-[0-9a-f]{12})\"\\)", &session))
      << detached.out;
  ASSERT_TRUE(RE2::PartialMatch(detached.out, "(?m)^Attach from a terminal: +pellmor (.*)$", &attachLine))
      << detached.out;

  auto first = AtTerminal({"run", "acme.beta"});
  ASSERT_NO_FATAL_FAILURE(TypeToTheAgent(*first, "first look"));
  first->Type("\x02" "d");
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  EXPECT_TRUE(Has(first->Output(), "[detached (from session " + session)) << first->Output();
  for (const char* host : {"SETUP READINESS", "Log in to a coding agent", "Heads-up", "not installed"}) {
    EXPECT_FALSE(Has(first->Output(), host)) << host << ": " << first->Output();
  }
  EXPECT_TRUE(SessionRunsInTheContainer(session)) << Log();

  // The notice's command, as a person copies it.
  std::vector<std::string> again;
  for (std::string_view word : base::SplitString(attachLine, ' ')) {
    if (!word.empty()) again.emplace_back(word);
  }
  auto second = AtTerminal(again);
  ASSERT_NO_FATAL_FAILURE(TypeToTheAgent(*second, "second look"));
  second->Type("\x02" "d");
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  EXPECT_FALSE(Has(second->Output(), "SETUP READINESS")) << second->Output();

  ProgramOutcome noTerminal = Pellmor({"run", "acme.beta"});
  EXPECT_EQ(noTerminal.code, 1) << noTerminal.out << noTerminal.err;
  EXPECT_TRUE(Has(noTerminal.err, "@acme.beta's session runs in its Docker container, and attaching to it needs a "
                                  "terminal: run the command in a terminal, or pass --detach"))
      << noTerminal.err;
  EXPECT_TRUE(SessionRunsInTheContainer(session)) << Log();
  EXPECT_FALSE(base::Lstat(HostTmuxSocket(session)));
}

// A terminal closed while attached (a window closed, a connection dropped),
// or a run ended by SIGTERM, takes its tmux client in the container along,
// and only its own: another terminal attached beside it stays attached
// through both; the session runs on. A run whose container is removed under
// it (between the daemon's answer and the attach) refuses with the
// container's name and the next step, and exits 1.
TEST_F(RegisteredAgentRoadTest, RunRefusesWhenTheContainerIsGoneAndAClosedTerminalLeavesNoClient) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.beta"}));
  ASSERT_EQ(StartBetaDetached().code, 0);
  auto stays = AtTerminal({"run", "acme.beta"});
  ASSERT_NO_FATAL_FAILURE(TypeToTheAgent(*stays, "a look that stays"));
  ASSERT_EQ(AttachedClients().size(), 1u);
  // A window closed (the terminal hangs up), then a run ended by a SIGTERM
  // with its terminal still open, twice: either way its client goes, and
  // the SIGTERM's run says what ended it.
  for (int sig : {SIGHUP, SIGTERM, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto closed = AtTerminal({"run", "acme.beta"});
    ASSERT_NO_FATAL_FAILURE(TypeToTheAgent(*closed, std::string("then ") + strsignal(sig)));
    ASSERT_EQ(AttachedClients().size(), 2u);
    if (sig == SIGHUP) {
      closed->HangUp();
    } else {
      closed->Signal(sig);
    }
    EXPECT_EQ(closed->Wait(), 128 + sig) << closed->Output();
    if (sig == SIGTERM) {
      EXPECT_TRUE(Has(closed->Output(), "the run was ended (SIGTERM)")) << closed->Output();
    }
    EXPECT_TRUE(WaitUntil([&] { return AttachedClients().size() == 1; })) << ::testing::PrintToString(AttachedClients());
  }
  ASSERT_NO_FATAL_FAILURE(TypeToTheAgent(*stays, "still attached"));
  stays->Type("\x02" "d");
  EXPECT_EQ(stays->Wait(), 0) << stays->Output();
  EXPECT_TRUE(AttachedClients().empty()) << ::testing::PrintToString(AttachedClients());
  ProgramOutcome status = Pellmor({"sessions", "status", "beta"});
  ASSERT_EQ(status.code, 0) << status.err;
  const json sessions = status.Out()["result"].value("sessions", json::array());
  ASSERT_EQ(sessions.size(), 1u) << status.out;
  const std::string session = sessions[0].value("session_name", "");
  EXPECT_EQ(sessions[0].value("state", ""), "alive") << status.out;
  EXPECT_TRUE(SessionRunsInTheContainer(session)) << Log();

  // A `docker` first on the run's PATH that removes the container at its
  // first call, and then is Docker's own.
  auto docker = base::LookPath("docker");
  ASSERT_TRUE(docker) << docker.error().Message();
  const std::string bin = P("removing-docker");
  ASSERT_FALSE(base::MkdirAll(bin, 0755));
  Put("removing-docker/docker",
      "#!/bin/sh\nif mkdir '" + P("removed-once") + "' 2>/dev/null; then '" + *docker + "' rm -f " +
          target_->container + " >/dev/null 2>&1; fi\nexec '" + *docker + "' \"$@\"\n",
      0755);
  auto gone = AtTerminal({"run", "acme.beta"}, {{"PATH", bin + ":" + base::Getenv("PATH")}});
  EXPECT_EQ(gone->Wait(), 1) << gone->Output();
  EXPECT_TRUE(Has(gone->Output(), "the Docker container \"" + target_->container +
                                      "\" of @acme.beta's session is gone, so there is nothing to attach to: run "
                                      "`pellmor run acme.beta` again, and the daemon starts it anew"))
      << gone->Output();
  EXPECT_TRUE(base::Lstat(P("removed-once")));
  EXPECT_FALSE(base::Lstat(HostTmuxSocket(session)));
}


// The container removed while the terminal is attached: the run says so and
// exits 1. The daemon takes the runtime down; the run's next step, typed at
// a terminal after that, attaches to the session the daemon makes anew in a
// new container at once.
TEST_F(RegisteredAgentRoadTest, ARemovedContainerEndsTheAttachWithItsCause) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.beta"}));
  ASSERT_EQ(StartBetaDetached().code, 0);
  const std::string before = ContainerID();
  auto attached = AtTerminal({"run", "acme.beta"});
  ASSERT_NO_FATAL_FAILURE(TypeToTheAgent(*attached, "a look before the removal"));
  // From here the service holds beta's manifest back, as it may for the
  // minute between two passes of the agent sync: no new publication of
  // beta's documents comes meanwhile.
  HoldBetasManifest();
  ASSERT_EQ(lane_->Docker({"rm", "-f", target_->container}).code, 0);
  EXPECT_EQ(attached->Wait(), 1) << attached->Output();
  std::string step;
  EXPECT_TRUE(RE2::PartialMatch(attached->Output(),
                                "the Docker container \"" + RE2::QuoteMeta(target_->container) +
                                    "\" of @acme\\.beta's session was removed while the terminal was attached to "
                                    "it: run `pellmor ([^`]*)` again, and the daemon starts it anew",
                                &step))
      << attached->Output();
  ASSERT_EQ(step, "run acme.beta");
  // The daemon notices and takes the runtime down (its root goes, its
  // cleanup ends); the step is typed after that, and waits for nothing.
  ASSERT_TRUE(WaitUntil([&] {
    return !base::Lstat(home_ + "/sync/principal-runtime/" + target_->key) && !BetaCleanupPending();
  })) << Log();

  std::vector<std::string> typed;
  for (std::string_view word : base::SplitString(step, ' ')) typed.emplace_back(word);
  auto again = AtTerminal(typed);
  ASSERT_NO_FATAL_FAILURE(TypeToTheAgent(*again, "a look after"));
  EXPECT_NE(ContainerID(), before);
  again->Type("\x02" "d");
  EXPECT_EQ(again->Wait(), 0) << again->Output();
}

// A container stopped by hand is a session that is gone: the next command
// that needs beta, a message, starts it anew in a new container at once and
// reaches the agent there; `run` then finds that session.
TEST_F(RegisteredAgentRoadTest, AContainerStoppedByHandIsStartedAnewByTheNextCommand) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.alpha", "acme.beta"}));
  ASSERT_EQ(StartBetaDetached().code, 0);
  // No new publication of beta's documents comes meanwhile, as for the
  // minute between two passes of the agent sync.
  HoldBetasManifest();
  const std::string before = ContainerID();
  ASSERT_EQ(lane_->Docker({"stop", target_->container}).code, 0);

  ProgramOutcome sent =
      Pellmor({"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "after the stop"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const json result = sent.Out()["result"];
  EXPECT_TRUE(result.value("dispatch_errors", json::array()).empty()) << sent.out << Log();
  EXPECT_NE(ContainerID(), before);
  EXPECT_EQ(lane_->Docker({"inspect", "--format", "{{.State.Running}}", target_->container}).Trimmed(), "true");
  const std::string id = result["messages"][0].value("id", "");
  EXPECT_TRUE(WaitUntil([&] { return Has(AgentLog(), "agent ack " + id + " exit=0"); }, 30s)) << AgentLog() << Log();

  ProgramOutcome run = Pellmor({"run", "acme.beta", "--detach"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << Log();
  EXPECT_TRUE(Has(run.out, "@acme.beta detached (tmux session \"pellmor-beta-")) << run.out;
}

// `run` whose `docker` reaches another engine than the daemon's (one that
// holds no such container, or none that answers) attaches through the
// daemon's engine, and asks the other one nothing.
TEST_F(RegisteredAgentRoadTest, RunAttachesThroughTheDaemonsEngineWhateverTheShellsDockerReaches) {
  ASSERT_NO_FATAL_FAILURE(SignInAndStartTheDaemon());
  ASSERT_NO_FATAL_FAILURE(SetUpBotsWithBetaWaiting({"acme.beta"}));
  ASSERT_EQ(StartBetaDetached().code, 0);
  EmptyDockerEngine other(P("other-engine.sock"));
  ASSERT_TRUE(other.Started()) << other.Error();
  // What the other engine answers for beta's container.
  base::Command inspect;
  inspect.argv = {lane_->Program(), "inspect", target_->container};
  inspect.env = std::vector<std::string>{"DOCKER_HOST=unix://" + other.Path(), "PATH=" + base::Getenv("PATH")};
  base::CommandResult asked = base::RunCommand(base::Background(), inspect);
  ASSERT_TRUE(Has(asked.stderr_data, "No such object")) << asked.stderr_data << asked.stdout_data;
  const int seen = other.Requests();

  for (const std::string& host : {"unix://" + other.Path(), "unix://" + P("no-engine.sock")}) {
    SCOPED_TRACE(host);
    auto term = AtTerminal({"run", "acme.beta"}, {{"DOCKER_HOST", host}});
    ASSERT_NO_FATAL_FAILURE(TypeToTheAgent(*term, "through the daemon's engine"));
    term->Type("\x02" "d");
    EXPECT_EQ(term->Wait(), 0) << term->Output();
  }
  EXPECT_EQ(other.Requests(), seen);
}

}  // namespace
}  // namespace pellmor::cmd
