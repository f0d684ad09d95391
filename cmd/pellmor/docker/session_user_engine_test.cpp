// A real principal container launched by a daemon of the test user (uid
// 1001, the container's user), as a daemon on Linux must run: the
// container's `pellmor session-exec` reads the projected home and starts the
// runtime with the session's identity, beside the proxy socket; an agent
// there receives, acks and sends through that socket. The engine's own
// socket lies under root's home; a relay in the root parent gives the test
// user a way to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/session.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/messages/repair.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/real_docker.h"
#include "internal/testing/socket_relay.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;
using json = nlohmann::json;

class PrincipalMessageEngineTest : public testing::PrincipalEngineSessionTest {
 protected:
  void SetUp() override {
    RealEngineBefore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() == 0) return;  // the root parent only hands over
    ASSERT_NO_FATAL_FAILURE(SetUpEngineSession(0700));
    alpha_.managed_session = ManagedAlpha();
    ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(paths_, {alpha_, beta_}));
  }
  void CloseBeforeRemoval() override {
    if (daemon_) (void)daemon_->Close();
  }

  // Whether alpha is a bot with a managed session (the daemon then launches
  // its Docker session itself).
  virtual bool ManagedAlpha() const { return false; }

  // The daemon of the home as `bus run` composes its message handling, with
  // the controller as its Docker host.
  void StartDaemon(std::function<void(pellmorbus::DaemonOptions&)> configure = nullptr) {
    pellmorbus::DaemonOptions o;
    o.Paths = paths_;
    o.Version = "1.2.3-test";
    o.ExpectedUID = static_cast<uint32_t>(::getuid());
    o.Tmux = std::make_shared<pellmorbus::ExecTmuxController>(pellmorbus::ResolveConfiguredTmuxBinary(""));
    o.Docker = controller_;
    o.PellmorExecutable = [] { return base::Result<std::string>("/bin/true"); };
    pellmorbus::MessageServices services;
    services.claim_journal = std::make_shared<pellmorbus::MemoryClaimOperationJournal>();
    services.cloud_metadata = std::make_shared<pellmorbus::MemoryPrivateCloudMetadataStore>();
    auto manager = pellmorbus::InstallSessionManager(o.Hooks, paths_, services);
    pellmorbus::RepairServices repair;
    repair.liveness = pellmorbus::SessionManagerLiveness(manager);
    pellmorbus::InstallRepairHooks(o.Hooks, std::move(repair));
    pellmorbus::InstallMessageHooks(o.Hooks, services);
    if (configure) configure(o);
    auto d = pellmorbus::StartDaemon(base::Background(), std::move(o));
    ASSERT_TRUE(d) << d.error().Message();
    daemon_ = *d;
  }
  // The runtime's PELLMOR_IO_* environment as the fake runtime in the
  // container logged it ("env NAME=value" lines); empty until it started.
  std::map<std::string, std::string> RuntimeEnvironment() {
    auto log = lane_->Docker({"exec", target_.container, "cat",
                              "/home/agent/.fake-runtime/" + record_.SessionID + ".log"});
    std::map<std::string, std::string> env;
    if (log.code != 0) return env;
    for (std::string_view line : base::SplitString(log.out, '\n')) {
      if (!line.starts_with("env PELLMOR_IO_")) continue;
      std::string_view kv = line.substr(4);
      size_t eq = kv.find('=');
      if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    return env;
  }
  bool AsTheTestUser();
  void MakeVolume(const std::string& settings);
  std::map<std::string, std::string> LaunchMarkedAlive();

  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
  std::shared_ptr<pellmorbus::Daemon> daemon_;
};

// As root: the engine's socket relayed for the test user and the test run
// again as that user; true where the body goes on (as that user).
bool PrincipalMessageEngineTest::AsTheTestUser() {
  std::unique_ptr<pellmorbus::testing::UnixSocketRelay> relay;
  std::string relayDir;
  if (::geteuid() == 0) {
    unsigned uid = 0, gid = 0;
    if (!pellmorbus::testing::LookupTestUser(&uid, &gid)) {
      [] { GTEST_SKIP() << "needs the test user (scripts/bootstrap)"; }();
      return false;
    }
    const char* host = std::getenv("DOCKER_HOST");
    std::string target = host && std::string_view(host).starts_with("unix://") ? std::string(host + 7) : "";
    if (target.empty()) {
      ADD_FAILURE() << "DOCKER_HOST is not a Unix socket";
      return false;
    }
    char tmpl[] = "/tmp/pellmor-engine-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 0711) != 0) {
      ADD_FAILURE() << "could not make the relay's folder";
      return false;
    }
    relayDir = tmpl;
    auto started = pellmorbus::testing::UnixSocketRelay::Start(relayDir + "/d.sock", target, uid, gid);
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      (void)base::RemoveAll(relayDir);
      return false;
    }
    relay = std::move(*started);
  }
  const bool here = pellmorbus::testing::EnterUnprivileged(
      {{"DOCKER_HOST", "unix://" + (relay ? relay->Path() : std::string())},
       {"PELLMOR_TEST_DOCKER", "1"},
       {"PELLMOR_TEST_PRINCIPAL_IMAGE", pellmorbus::testing::RealDockerPrincipalImage()},
       // The engine is shared with the other real-engine tests that run at
       // the same time, and the host's container budget counts theirs too.
       {"PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS", "32"}});
  relay.reset();
  if (!relayDir.empty()) (void)base::RemoveAll(relayDir);
  if (here && !lane_) ADD_FAILURE() << "the lane was not set up as the test user";
  return here && lane_;
}

// The principal's volume, with the agent's tmux.conf and the fake runtime's
// settings.
void PrincipalMessageEngineTest::MakeVolume(const std::string& settings) {
  ASSERT_NO_FATAL_FAILURE(MakeOwnedVolume());
  auto conf = lane_->Docker({"run", "--rm", "--label", lane_->Label(), "--network=none", "--mount",
                             "type=volume,src=" + target_.volume + ",dst=/home/agent", "--entrypoint", "sh",
                             pellmorbus::testing::RealDockerPrincipalImage(), "-c",
                             "echo 'set -g remain-on-exit on' > /home/agent/.tmux.conf && mkdir -p "
                             "/home/agent/.fake-runtime && printf '%s' \"$0\" > /home/agent/.fake-runtime/settings",
                             settings});
  ASSERT_EQ(conf.code, 0) << conf.err;
}

// alpha's session started through the controller and only marked "alive":
// the record has no pane target and no runtime pinned on the host, so the
// daemon judges it stale at the first request of the session (the launch
// through the session manager records both). Gives the runtime's
// environment once it has started.
std::map<std::string, std::string> PrincipalMessageEngineTest::LaunchMarkedAlive() {
  record_ = AddSession("pellmor-alpha-1");
  pellmorbus::TmuxNewSessionOptions o;
  o.Session = record_;
  o.SessionName = record_.SessionName;
  base::Error launched = controller_->NewSession(base::Background(), o);
  EXPECT_FALSE(launched) << launched.Message();
  auto live = pellmorbus::ReadSessionRecord(paths_, record_.SessionID);
  EXPECT_TRUE(live) << live.error().Message();
  if (launched || !live) return {};
  live->State = std::string(pellmorbus::kSessionStateAlive);
  EXPECT_FALSE(pellmorbus::WriteSessionRecord(paths_, *live));
  std::map<std::string, std::string> env;
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] {
    env = RuntimeEnvironment();
    return env.contains("PELLMOR_IO_SESSION_CAP_FILE");
  })) << lane_->Docker({"exec", target_.container, "sh", "-c", "cat /home/agent/.fake-runtime/*.log"}).out;
  return env;
}

TEST_F(PrincipalMessageEngineTest, SessionExecStartsTheRuntimeAsTheContainersUser) {
  if (!AsTheTestUser()) return;
  MakeVolume("mode=normal\n");
  ASSERT_FALSE(HasFatalFailure());

  StartDaemon();
  // session-exec read the projected home and started the runtime, which
  // logged the session's environment.
  std::map<std::string, std::string> env = LaunchMarkedAlive();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(env["PELLMOR_IO_SESSION_ID"], record_.SessionID);
  EXPECT_EQ(env["PELLMOR_IO_PROFILE"], alpha_.handle);

  EXPECT_EQ(env["PELLMOR_IO_SESSION_GENERATION"], record_.Generation);
  EXPECT_EQ(env["PELLMOR_IO_HOME"], "/opt/pellmor-session");
  EXPECT_TRUE(env["PELLMOR_IO_SESSION_CAP_FILE"].starts_with("/opt/pellmor-session/")) << env["PELLMOR_IO_SESSION_CAP_FILE"];
  // The proxy socket is in place for the agent's `pellmor`.
  auto sock = lane_->Docker({"exec", target_.container, "test", "-S", "/opt/pellmor-session/daemon.sock"});
  EXPECT_EQ(sock.code, 0) << sock.err;
}

// A request of the agent that makes the daemon find its session no longer
// running: the record says "alive" but carries no pane target, so the
// daemon's liveness check retires the runtime (the container and this very
// proxy) while the request is in flight. The agent gets a refusal that names
// its session and what to do, not a bare end of stream; a second request
// finds nothing to talk to.
TEST_F(PrincipalMessageEngineTest, ARequestThatRetiresItsOwnRuntimeIsRefusedWithTheSession) {
  if (!AsTheTestUser()) return;
  MakeVolume("mode=normal\n");
  ASSERT_FALSE(HasFatalFailure());
  StartDaemon();
  std::map<std::string, std::string> env = LaunchMarkedAlive();
  ASSERT_FALSE(HasFailure());

  std::vector<std::string> exec = {"exec"};
  for (const auto& [k, v] : env) {
    exec.push_back("-e");
    exec.push_back(k + "=" + v);
  }
  exec.insert(exec.end(), {target_.container, "/usr/local/bin/pellmor", "messages", "list"});
  auto refused = lane_->Docker(exec);
  EXPECT_NE(refused.code, 0) << refused.out;
  const std::string said = refused.out + refused.err;
  EXPECT_NE(said.find("session " + record_.SessionID), std::string::npos) << said;
  EXPECT_NE(said.find("pellmor sessions status"), std::string::npos) << said;
  EXPECT_EQ(said.find("EOF"), std::string::npos) << said;
  auto after = pellmorbus::ReadSessionRecord(paths_, record_.SessionID);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->State, pellmorbus::kSessionStateStale);
  // The container went with the runtime: nothing answers a second time.
  EXPECT_NE(lane_->Docker(exec).code, 0);
}

// An agent in a real principal container, launched by the daemon's session
// manager as `sessions start` asks: it receives and acks what another bot
// sends it (nudged in its pane), and what it sends from inside the container
// reaches the other bot, every request through the proxy socket as the
// session.
class PrincipalMessageRoundTripTest : public PrincipalMessageEngineTest {
 protected:
  bool ManagedAlpha() const override { return true; }

  // One request to the daemon's socket as the owner.
  json Owner(const std::string& op, json params) {
    auto cap = pellmorbus::ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    EXPECT_TRUE(cap) << cap.error().Message();
    pellmorbus::SocketRequest req;
    req.ID = "req_test0000000000000000000000";
    req.Op = op;
    req.Auth = pellmorbus::SocketAuth{.Mode = "owner", .Capability = cap ? *cap : ""};
    req.Params = std::make_shared<const json>(std::move(params));
    auto resp = pellmorbus::CallSocket(base::Background(), paths_, req,
                                       pellmorbus::testing::ScaledBound(std::chrono::seconds(60)));
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return json();
    EXPECT_TRUE(resp->OK) << op << ": " << (resp->Error ? resp->Error->Message : "") << "\n" << DaemonLog();
    return resp->Result ? json::parse(*resp->Result) : json();
  }
  std::string DaemonLog() {
    auto log = base::ReadFile(paths_.Logs + "/pellmord.jsonl");
    return log ? *log : std::string();
  }
  std::vector<std::string> RuntimeLogLines(std::string_view prefix) {
    auto log = lane_->Docker({"exec", target_.container, "cat",
                              "/home/agent/.fake-runtime/" + record_.SessionID + ".log"});
    std::vector<std::string> lines;
    for (std::string_view line : base::SplitString(log.out, '\n')) {
      if (line.starts_with(prefix)) lines.emplace_back(line);
    }
    return lines;
  }
  std::vector<std::string> InboxIDs(const std::string& profile, const std::string& state) {
    std::vector<std::string> ids;
    json listed = Owner("messages.list", {{"profile", profile}, {"state", state}});
    for (const auto& m : listed.value("messages", json::array())) ids.push_back(m.value("id", ""));
    return ids;
  }
};

TEST_F(PrincipalMessageRoundTripTest, AnAgentInTheContainerReceivesAcksAndSends) {
  if (!AsTheTestUser()) return;
  // The agent's part in the container: receive what it is nudged about, then
  // ack it, with the pellmor of the image.
  MakeVolume("mode=normal\npellmor=/usr/local/bin/pellmor\nagent=ack\n");
  ASSERT_FALSE(HasFatalFailure());
  // The host resolves the runtime it pins in the record, as it does for any
  // managed session.
  ASSERT_FALSE(base::MkdirAll(P("bin"), 0755));
  ASSERT_FALSE(pellmorbus::testing::WriteFakeRuntime(P("bin"), "claude").empty());
  SetEnv("PATH", P("bin") + ":" + base::Getenv("PATH"));
  const pellmorbus::PrincipalBindingClaim claim = ClaimOf(binding_);
  StartDaemon([&](pellmorbus::DaemonOptions& o) {
    o.PrincipalSyncBinding = [claim, handle = alpha_.handle](const std::string& profile,
                                                             const std::optional<pellmorbus::AgentProfile>&) {
      pellmorbus::PrincipalSyncBindingAnswer a;
      if (profile == handle) {
        a.Bound = true;
        a.Claim = claim;
      }
      return a;
    };
  });

  json started = Owner("sessions.start", {{"bot", alpha_.bot_name}});
  const json session = started.value("session", json::object());
  ASSERT_EQ(session.value("state", ""), "alive") << started;
  EXPECT_EQ(session.value("host", ""), "docker") << started;
  record_.SessionID = session.value("session_id", "");
  EXPECT_EQ(lane_->Docker({"inspect", "--format", "{{.State.Running}}", target_.container}).Trimmed(), "true");

  // beta sends; the daemon nudges alpha's pane in the container, and the
  // agent there receives and acks through the proxy socket.
  json sent = Owner("messages.send", {{"from_bot", beta_.bot_name},
                                      {"to", {alpha_.bot_name}},
                                      {"body", {{"format", "markdown"}, {"content", "to the container"}}}});
  ASSERT_FALSE(sent["messages"].empty()) << sent;
  const std::string id = sent["messages"][0].value("id", "");
  std::vector<std::string> agent;
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    agent = RuntimeLogLines("agent ");
    return agent.size() >= 2;
  })) << lane_->Docker({"exec", target_.container, "sh", "-c", "cat /home/agent/.fake-runtime/*.log"}).out
      << DaemonLog();
  EXPECT_EQ(agent[0], "agent receive " + id + " exit=0");
  EXPECT_EQ(agent[1], "agent ack " + id + " exit=0");
  EXPECT_EQ(InboxIDs(alpha_.handle, "acked"), std::vector<std::string>{id});

  // The agent sends from inside the container, with its pane's environment.
  const std::map<std::string, std::string> env = RuntimeEnvironment();
  auto asAgent = [&](std::vector<std::string> args) {
    std::vector<std::string> exec = {"exec"};
    for (const auto& [k, v] : env) {
      exec.push_back("-e");
      exec.push_back(k + "=" + v);
    }
    exec.push_back(target_.container);
    exec.push_back("/usr/local/bin/pellmor");
    exec.insert(exec.end(), args.begin(), args.end());
    return lane_->Docker(exec);
  };
  auto reply = asAgent({"messages", "send", "--to", "beta", "--body", "from the container"});
  ASSERT_EQ(reply.code, 0) << reply.out << reply.err << DaemonLog();
  json inbox = Owner("messages.list", {{"profile", beta_.handle}});
  ASSERT_EQ(inbox.value("messages", json::array()).size(), 1u) << inbox;
  EXPECT_EQ(inbox["messages"][0].value("from", ""), "@" + alpha_.handle) << inbox;
  const std::string forBeta = inbox["messages"][0].value("id", "");

  // beta's message is not the agent's to take: refused, and nothing else
  // changes.
  auto foreign = asAgent({"messages", "receive", forBeta});
  EXPECT_NE(foreign.code, 0) << foreign.out;
  EXPECT_NE((foreign.out + foreign.err).find("message bot does not match session"), std::string::npos)
      << foreign.out << foreign.err;
  EXPECT_EQ(InboxIDs(beta_.handle, "unclaimed"), std::vector<std::string>{forBeta});

  // The session stayed alive through it all.
  json status = Owner("sessions.status", {{"bot", alpha_.bot_name}});
  ASSERT_EQ(status.value("sessions", json::array()).size(), 1u) << status;
  EXPECT_EQ(status["sessions"][0].value("state", ""), "alive") << status << DaemonLog();
}

}  // namespace
}  // namespace pellmor::cmd
