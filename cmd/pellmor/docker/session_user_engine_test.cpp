// A real principal container launched by a daemon of the test user (uid
// 1001, the container's user), as a daemon on Linux must run: the
// container's `pellmor session-exec` reads the projected home and starts the
// runtime with the session's identity, beside the proxy socket. The engine's
// own socket lies under root's home; a relay in the root parent gives the
// test user a way to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/session.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/messages/repair.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/real_docker.h"
#include "internal/testing/socket_relay.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;
using json = nlohmann::json;

class PrincipalMessageEngineTest : public testing::RealEngineBefore<testing::PrincipalDockerTest> {
 protected:
  void SetUp() override {
    RealEngineBefore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() == 0) return;  // the root parent only hands over
    lane_.emplace();
    // The host's admission locks live under the test's directory.
    parent_.emplace(principalRuntimeLockParent, [this]() -> base::Result<std::string> { return dir_; });
    SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", pellmorbus::testing::RealDockerPrincipalImage());
    ASSERT_FALSE(base::MkdirAll(binding_.Root, 0700));
    auto layout = ps::AgentBindingLayout(binding_.Origin, binding_.PrincipalID, paths_);
    ASSERT_TRUE(layout);
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(layout->GenerationPath, "{}\n", 0600));
    readyGeneration_.emplace(AgentGenerationReadyForBinding,
                             [](const pellmorbus::Paths&, const ps::PrincipalBinding&) { return base::Result<bool>(true); });
    readOnlyPaths_.emplace(AgentReadOnlyProjectionPaths, [](const pellmorbus::Paths&, const ps::PrincipalBinding&) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{});
    });
    ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(paths_, {alpha_, beta_}));
    record_ = AddSession("pellmor-alpha-1");
  }
  void TearDown() override {
    if (!IsSkipped() && lane_) {
      (void)controller_->close(base::Background(), false);
      if (daemon_) (void)daemon_->Close();
      (void)lane_->Docker({"rm", "-f", target_.container});
      (void)lane_->Docker({"volume", "rm", "-f", target_.volume});
      (void)lane_->Docker({"network", "rm", target_.network});
      lane_.reset();
    }
    RealEngineBefore::TearDown();
  }

  // The daemon of the home as `bus run` composes its message handling, with
  // the controller as its Docker host.
  void StartDaemon() {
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
  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
  std::optional<pellmorbus::testing::RealDockerLane> lane_;
  std::shared_ptr<pellmorbus::Daemon> daemon_;
  pellmorbus::SessionRecord record_;
  std::optional<base::ScopedOverride<base::Result<std::string>()>> parent_;
  std::optional<base::ScopedOverride<base::Result<bool>(const pellmorbus::Paths&, const ps::PrincipalBinding&)>>
      readyGeneration_;
  std::optional<base::ScopedOverride<base::Result<std::vector<std::string>>(const pellmorbus::Paths&,
                                                                            const ps::PrincipalBinding&)>>
      readOnlyPaths_;
};

TEST_F(PrincipalMessageEngineTest, SessionExecStartsTheRuntimeAsTheContainersUser) {
  // As root: the engine's socket relayed for the test user, then the test
  // again as that user.
  std::unique_ptr<pellmorbus::testing::UnixSocketRelay> relay;
  std::string relayDir;
  if (::geteuid() == 0) {
    unsigned uid = 0, gid = 0;
    if (!pellmorbus::testing::LookupTestUser(&uid, &gid)) GTEST_SKIP() << "needs the test user (scripts/bootstrap)";
    const char* host = std::getenv("DOCKER_HOST");
    std::string target = host && std::string_view(host).starts_with("unix://") ? std::string(host + 7) : "";
    ASSERT_FALSE(target.empty()) << "DOCKER_HOST is not a Unix socket";
    char tmpl[] = "/tmp/pellmor-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    relayDir = tmpl;
    ASSERT_EQ(::chmod(relayDir.c_str(), 0711), 0);
    auto started = pellmorbus::testing::UnixSocketRelay::Start(relayDir + "/d.sock", target, uid, gid);
    ASSERT_TRUE(started) << started.error().Message();
    relay = std::move(*started);
  }
  const bool here = pellmorbus::testing::EnterUnprivileged(
      {{"DOCKER_HOST", "unix://" + (relay ? relay->Path() : std::string())},
       {"PELLMOR_TEST_DOCKER", "1"},
       {"PELLMOR_TEST_PRINCIPAL_IMAGE", pellmorbus::testing::RealDockerPrincipalImage()}});
  if (!here) {
    relay.reset();
    if (!relayDir.empty()) (void)base::RemoveAll(relayDir);
    return;
  }
  ASSERT_TRUE(lane_);

  // The principal's volume holds the agent's tmux.conf and the fake
  // runtime's settings.
  std::vector<std::string> create = {"volume", "create", "--label", lane_->Label()};
  for (const auto& [k, v] : testing::OwnershipLabels(target_)) {
    create.push_back("--label");
    create.push_back(k + "=" + v);
  }
  create.push_back(target_.volume);
  auto made = lane_->Docker(create);
  ASSERT_EQ(made.code, 0) << made.err;
  auto conf = lane_->Docker({"run", "--rm", "--label", lane_->Label(), "--network=none", "--mount",
                             "type=volume,src=" + target_.volume + ",dst=/home/agent", "--entrypoint", "sh",
                             pellmorbus::testing::RealDockerPrincipalImage(), "-c",
                             "echo 'set -g remain-on-exit on' > /home/agent/.tmux.conf && mkdir -p "
                             "/home/agent/.fake-runtime && echo 'mode=normal' > /home/agent/.fake-runtime/settings"});
  ASSERT_EQ(conf.code, 0) << conf.err;

  StartDaemon();
  pellmorbus::TmuxNewSessionOptions o;
  o.Session = record_;
  o.SessionName = record_.SessionName;
  base::Error launched = controller_->NewSession(base::Background(), o);
  ASSERT_FALSE(launched) << launched.Message();
  // Launched, as the session manager records it.
  auto live = pellmorbus::ReadSessionRecord(paths_, record_.SessionID);
  ASSERT_TRUE(live) << live.error().Message();
  live->State = std::string(pellmorbus::kSessionStateAlive);
  ASSERT_FALSE(pellmorbus::WriteSessionRecord(paths_, *live));

  // session-exec read the projected home and started the runtime, which
  // logged the session's environment.
  std::map<std::string, std::string> env;
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] {
    env = RuntimeEnvironment();
    return env.contains("PELLMOR_IO_SESSION_CAP_FILE");
  })) << lane_->Docker({"exec", target_.container, "sh", "-c", "cat /home/agent/.fake-runtime/*.log"}).out;
  EXPECT_EQ(env["PELLMOR_IO_SESSION_ID"], record_.SessionID);
  EXPECT_EQ(env["PELLMOR_IO_PROFILE"], alpha_.handle);

  EXPECT_EQ(env["PELLMOR_IO_SESSION_GENERATION"], record_.Generation);
  EXPECT_EQ(env["PELLMOR_IO_HOME"], "/opt/pellmor-session");
  EXPECT_TRUE(env["PELLMOR_IO_SESSION_CAP_FILE"].starts_with("/opt/pellmor-session/")) << env["PELLMOR_IO_SESSION_CAP_FILE"];
  // The proxy socket is in place for the agent's `pellmor`.
  auto sock = lane_->Docker({"exec", target_.container, "test", "-S", "/opt/pellmor-session/daemon.sock"});
  EXPECT_EQ(sock.code, 0) << sock.err;
}

}  // namespace
}  // namespace pellmor::cmd
