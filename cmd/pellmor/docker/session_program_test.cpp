// A registered agent's `sessions start --bot` on the real program with local
// sync v2 on and the fake docker: as root `bus run` refuses the principal's
// container (the runtime needs host uid/gid 1001:1001), and the same launch
// runs when the daemon and the command run as uid/gid 1001 through setpriv.
//
// As 1001 the daemon's host admission lock needs a directory of that user;
// the daemon runs in a mount namespace of its own (unshare) where a private
// /run/user/1001 is mounted for it, so nothing of the machine changes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/generation/readiness.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;

constexpr uid_t kSessionProgramUID = 1001;

class PrincipalSessionProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    std::string why;
    if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
    // Sockets and tmux's folder stay inside the temp dir.
    SetEnv("TMPDIR", dir_);
    InitHome({agent_});
    paths_ = HomePaths();
    auto profile = pellmorbus::testing::WriteFixtureBoundProfile(
        paths_, agent_,
        pellmorbus::AgentProfileBinding{.AgentID = "ag_alpha",
                                        .CredentialID = "cred_ag_alpha",
                                        .CredentialKind = std::string(pellmorbus::kCredentialKindAgentLocal),
                                        .DaemonID = "ld_daemon_1"});
    ASSERT_TRUE(profile) << profile.error().Message();
    auto bound = ps::UpsertAgentBindingWithLifecycle(base::Background(), nullptr, paths_, *profile);
    ASSERT_TRUE(bound) << bound.error().Message();
    binding_ = *bound;
    ASSERT_FALSE(base::MkdirAll(binding_.Root, 0755));
    auto layout = ps::AgentBindingLayout(binding_.Origin, binding_.PrincipalID, paths_);
    ASSERT_TRUE(layout);
    // A published generation of the agent's documents, so that the launch
    // finds them ready.
    auto agent = ps::AgentBindingPaths(binding_.Origin, binding_.PrincipalID, paths_);
    ASSERT_TRUE(agent);
    ASSERT_FALSE(ps::detail::writeConfig(*agent, ps::Config{.Version = 1,
                                                    .PrincipalKind = "agent",
                                                    .BaseURL = binding_.Origin,
                                                    .Root = binding_.Root + "/",
                                                    .Scope = std::string(ps::kScopeWrite),
                                                    .KeyID = binding_.CredentialID,
                                                    .ConfigGeneration = binding_.ConfigGeneration}));
    const std::string proof = "agp_" + std::string(48, 'a');
    ASSERT_FALSE(ps::detail::writeJSON0600(layout->GenerationPath, nlohmann::json{{"version", 1},
                                                                          {"snapshot_id", "snap_1"},
                                                                          {"etag", "\"m1\""},
                                                                          {"publication_proof", proof}}));
    ASSERT_FALSE(ps::detail::atomicWriteFile(agent->Home + "/sync/.publication-proof", proof + "\n", 0600));
    ASSERT_FALSE(ps::detail::atomicWriteFile(agent->Home + "/sync/agent-manifest-etag", "\"m1\"\n", 0600));

    docker_ = std::make_unique<pellmorbus::testing::FakeDocker>(P("docker"), /*onPath=*/false);
    image_ = "registry.example/principal@sha256:" + std::string(64, 'e');
    docker_->AddImage(image_, {image_});
    // The container's pellmor records what it was asked to run.
    ASSERT_FALSE(base::MkdirAll(P("container-bin"), 0755));
    Put("container-bin/pellmor", "#!/bin/sh\necho \"$@\" >> " + P("session-exec.log") + "\nexec sleep 600\n", 0755);
    docker_->SetDefaultContainerBin(P("container-bin"));
    // The quota sample freezes the container's processes of uid 1001; the
    // fake would run it on the host, so it is answered instead.
    docker_->AddExecAnswer("", "want_uid=1001", 0, "0 0 0 0 -\n");
    docker_->AddExecAnswer("", "quota-resume", 0, "");
    const char* path = ::getenv("PATH");
    env_ = {{"PATH", docker_->BinDir() + ":" + (path ? path : "")},
            {"PELLMOR_FAKE_DOCKER_DIR", docker_->Dir()},
            {"PELLMOR_IO_LOCAL_SYNC_V2", "1"},
            {"PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", image_}};
  }
  void TearDown() override {
    if (daemon_ > 0) (void)StopDaemon();
    // The daemon's shutdown removes its containers, and with them their tmux
    // servers; these are what a failed run may have left.
    if (docker_) {
      auto st = docker_->State();
      for (const auto& s : st.value("tmux_sockets", nlohmann::json::array())) {
        if (!s.is_string()) continue;
        std::vector<std::string> args = {"tmux", "-L", s.get<std::string>(), "kill-server"};
        if (asUser_) args.insert(args.begin(), {setpriv_, "--reuid=1001", "--regid=1001", "--clear-groups"});
        base::Command cmd;
        cmd.argv = args;
        cmd.stdout_mode = base::Stdio::Null();
        cmd.stderr_mode = base::Stdio::Null();
        (void)base::RunCommand(base::Background(), cmd);
      }
    }
    docker_.reset();
    PellmorProgramTest::TearDown();
  }

  std::string Log() { return ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl"); }

  // Starts `bus run` as uid/gid 1001 (in a mount namespace of its own with a
  // private /run/user/1001), and every later command as that user; false
  // (the test skipped) where the machine lacks what that needs.
  bool StartDaemonAsUser(std::map<std::string, std::string> extraEnv = {}, bool userDir = true) {
    std::string why;
    std::optional<testing::TestUserPrefixes> prefixes = testing::TestUserLaunchPrefixes(&why, userDir);
    if (!prefixes) {
      [&] { GTEST_SKIP() << why; }();
      return false;
    }
    setpriv_ = prefixes->command[0];
    base::Command chown;
    chown.argv = {"chown", "-R", "1001:1001", dir_};
    base::CommandResult r = base::RunCommand(base::Background(), chown);
    EXPECT_TRUE(r.ok()) << r.err.Message() << r.stderr_data;
    if (!r.ok()) return false;
    asUser_ = true;
    launchPrefix_ = prefixes->daemon;
    std::map<std::string, std::string> env = env_;
    for (auto& [k, v] : extraEnv) env[k] = v;
    StartDaemon(env);
    launchPrefix_ = prefixes->command;
    return !HasFatalFailure();
  }
  bool Marker(std::string_view name) {
    auto m = ps::agentRuntimeMarkerExists(binding_.Origin, binding_.PrincipalID, paths_, name);
    return m && *m;
  }

  pellmorbus::testing::FixtureAgent agent_{
      .handle = "acme.alpha", .bot_name = "alpha", .bot_agent_id = "ag_alpha", .managed_session = true};
  pellmorbus::Paths paths_;
  ps::PrincipalBinding binding_;
  std::unique_ptr<pellmorbus::testing::FakeDocker> docker_;
  std::string image_;
  std::map<std::string, std::string> env_;
  bool asUser_ = false;
  std::string setpriv_;
};

TEST_F(PrincipalSessionProgramTest, RootIsRefusedThenUid1001Runs) {
  // As root.
  StartDaemon(env_);
  auto refused = Run({"sessions", "start", "--bot", "alpha"});
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_NE((refused.out + refused.err).find("could not launch session"), std::string::npos)
      << refused.out << refused.err << Log();
  EXPECT_TRUE(docker_->CallsStartingWith("create ").empty());
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
  EXPECT_NE(Log().find("principal Docker runtime requires host uid/gid 1001:1001 on Linux"), std::string::npos)
      << Log();

  // As uid/gid 1001.
  if (!StartDaemonAsUser()) return;
  auto started = Run({"sessions", "start", "--bot", "alpha"});
  ASSERT_EQ(started.code, 0) << started.out << started.err << Log();
  auto session = started.Out()["result"]["session"];
  EXPECT_EQ(session["state"], "alive") << started.out;
  const std::string id = session.value("session_id", ""), generation = session.value("generation", "");
  auto creates = docker_->CallsStartingWith("create ");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_NE(creates[0].Joined().find("--user=1001:1001"), std::string::npos);
  EXPECT_TRUE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_TRUE(Marker(ps::kRuntimeStopRequiredMarker));
  EXPECT_TRUE(WaitUntil([&] { return ReadFileOrEmpty(P("session-exec.log")).find('\n') != std::string::npos; }));
  EXPECT_EQ(ReadFileOrEmpty(P("session-exec.log")), "session-exec " + id + " " + generation + "\n");
  // The daemon's files belong to the user it ran as.
  struct stat home {};
  ASSERT_EQ(::stat(paths_.Socket.c_str(), &home), 0);
  EXPECT_EQ(home.st_uid, kSessionProgramUID);

  // Its shutdown removes the container and clears the markers.
  launchPrefix_.clear();
  EXPECT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
  EXPECT_TRUE(docker_->ContainerNames().empty());
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
}

// A machine that lacks what the Docker runtime needs refuses the launch with
// "could not launch session", the cause and the next step (the daemon log
// keeps the error as it was), and creates no container: a daemon of root, no
// image for the origin, and uid 1001 without a directory of its own.
TEST_F(PrincipalSessionProgramTest, AMissingPrerequisiteIsNamedWithItsNextStep) {
  struct Case {
    std::string name;
    bool asUser, userDir;
    std::vector<std::string> unset;
    std::string said, logged;
  } cases[] = {
      {"a daemon of root", false, true, {},
       "could not launch session: the daemon runs as uid 0 and gid 0, but a registered-agent bot's Docker runtime "
       "shares the daemon's socket with its container's user, uid and gid 1001: run the daemon (`pellmor bus run`, "
       "or the service `pellmor bus install` sets up) as a user whose uid and gid are 1001; `pellmor doctor` checks "
       "what this computer needs for it",
       "principal Docker runtime requires host uid/gid 1001:1001 on Linux"},
      {"no image for the origin", false, true, {"PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE"},
       "could not launch session: no registered-agent runtime image is set for this origin: set "
       "PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE in the daemon's environment to the agent image pinned by digest",
       "local sync v2 requires an explicit immutable principal runtime image override"},
      {"uid 1001 without a directory of its own", true, false, {},
       "could not launch session: uid 1001 has no directory of its own for the Docker runtimes' host lock: "
       "/run/user/1001",
       "principal runtime canonical user directory is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = env_;
    for (const auto& name : c.unset) env.erase(name);
    if (c.asUser) {
      std::map<std::string, std::string> saved = env_;
      env_ = env;
      const bool started = StartDaemonAsUser({}, c.userDir);
      env_ = saved;
      if (!started) return;
    } else {
      StartDaemon(env);
    }
    auto refused = Run({"sessions", "start", "--bot", "alpha"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
    EXPECT_TRUE(docker_->CallsStartingWith("create ").empty());
    launchPrefix_.clear();
    EXPECT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
}

// A bot whose binding the daemon cannot use while its earlier runtime's
// cleanup is pending is refused with the cause and when the agent sync
// takes it up again, and the log has it.
TEST_F(PrincipalSessionProgramTest, ABindingWaitingForItsCleanupSaysWhatItWaitsFor) {
  StartDaemon(env_);
  // After the first pass (the next is 48 to 72 s away), the cleanup of an
  // earlier runtime is left pending.
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFileOrEmpty(paths_.Home + "/sync/principal-health.json").find("ag_alpha") != std::string::npos;
  })) << Log();
  ASSERT_FALSE(ps::SetAgentRuntimeCleanupPendingState(binding_.Origin, binding_.PrincipalID, paths_, true, false, false));
  auto refused = Run({"sessions", "start", "--bot", "alpha"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_NE(refused.err.find("UPSTREAM_ERROR: registered-agent principal binding is unavailable or transitioning: "
                             "principal runtime cleanup is pending; the daemon's agent sync takes acme.alpha up again "
                             "once it gets through: its last pass for acme.alpha failed ("),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("; run this again then, and `" + DaemonCommand("doctor") + "` if it stays"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(docker_->CallsStartingWith("create ").empty());
  EXPECT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
  EXPECT_NE(Log().find("\"cause\":\"principal runtime cleanup is pending\""), std::string::npos) << Log();
}

// The Docker runtimes' stop outlasts the daemon's shutdown hook (the engine
// holds the container's removal): `bus run` keeps the home's singleton lock
// and lives on until the stop has ended, then exits 0 with the container
// gone and its marker cleared.
TEST_F(PrincipalSessionProgramTest, AStopThatOutlastsTheShutdownHookKeepsTheProcessAndItsLock) {
  // The engine holds the removal of the principal's container until the
  // gate exists (set before the state goes to the daemon's user).
  const std::string gate = P("engine-gate");
  docker_->AddHold("rm -f pellmor-principal-", gate);
  if (!StartDaemonAsUser({{"PELLMOR_IO_DEV_PRINCIPAL_SHUTDOWN_HOOK_MS", "200"}})) return;
  auto started = Run({"sessions", "start", "--bot", "alpha"});
  ASSERT_EQ(started.code, 0) << started.out << started.err << Log();
  const std::vector<std::string> containers = docker_->ContainerNames();
  ASSERT_EQ(containers.size(), 1u);
  ASSERT_TRUE(Marker(ps::kRuntimeCreatedMarker));
  auto lockHeld = [&] {
    base::Fd fd(::open((paths_.Home + "/" + std::string(pellmorbus::kDaemonLockFileName)).c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  };
  auto running = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(daemon_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  };
  ASSERT_TRUE(lockHeld());

  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  // The engine has the removal, and the hook's limit passes while it holds.
  ASSERT_TRUE(WaitUntil([&] { return ::access((gate + ".held").c_str(), F_OK) == 0; })) << Log();
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFileOrEmpty(P("daemon.err")).find("waiting up to 60s for the principal Docker runtimes to stop") !=
               std::string::npos ||
           !running();
  }));
  EXPECT_TRUE(running()) << ReadFileOrEmpty(P("daemon.err"));
  EXPECT_TRUE(lockHeld());
  EXPECT_EQ(docker_->ContainerNames(), containers);

  // The engine ends the removal; so does the process, with nothing left.
  Put("engine-gate", "", 0644);
  auto ended = Wait(daemon_, "daemon");
  daemon_ = -1;
  // A stop that ended is no failure of the shutdown.
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(ended.err.find("continues behind"), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("still stopping"), std::string::npos) << ended.err;
  EXPECT_TRUE(docker_->ContainerNames().empty());
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_FALSE(lockHeld());

  // The next daemon of the home finds nothing left to clean and starts.
  launchPrefix_.clear();
  if (!StartDaemonAsUser()) return;
  launchPrefix_.clear();
  EXPECT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
  EXPECT_TRUE(docker_->CallsStartingWith("create ").size() == 1u);
}

// A user's road through one agent's Docker session: the start twice, the
// daemon killed while the container runs, a new daemon whose start-up audit
// removes exactly this home's leftover and nothing of anyone else's, then a
// start and a stop.
TEST_F(PrincipalSessionProgramTest, StartTwiceKillTheDaemonRestartAndStop) {
  if (!StartDaemonAsUser()) return;
  auto started = Run({"sessions", "start", "--bot", "alpha"});
  ASSERT_EQ(started.code, 0) << started.out << started.err << Log();
  const std::string id = started.Out()["result"]["session"].value("session_id", "");
  auto twice = Run({"sessions", "start", "--bot", "alpha"});
  ASSERT_EQ(twice.code, 0) << twice.out << twice.err << Log();
  EXPECT_EQ(twice.Out()["result"]["session"].value("session_id", ""), id) << twice.out;
  EXPECT_EQ(twice.Out()["result"]["session"].value("state", ""), "alive") << twice.out;
  EXPECT_EQ(docker_->CallsStartingWith("create ").size(), 1u);
  const std::vector<std::string> ours = docker_->ContainerNames();
  ASSERT_EQ(ours.size(), 1u);
  const pellmorbus::testing::DockerLabels ourLabels = *docker_->ContainerLabels(ours[0]);

  ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
  (void)Wait(daemon_, "daemon");
  daemon_ = -1;
  EXPECT_TRUE(docker_->HasContainer(ours[0]));

  // Containers that are not this home's: another host's principal runtime of
  // the same key and namespace, and one without any of our labels. (Added
  // while no daemon calls the fake, whose state then goes back to the
  // daemon's user.)
  pellmorbus::testing::DockerLabels otherHost = ourLabels;
  otherHost["pellmor.owner.host"] = std::string(16, '0');
  docker_->AddContainer("pellmor-principal-elsewhere", otherHost, true);
  docker_->AddContainer("someone-elses-app", pellmorbus::testing::DockerLabels{{"app", "web"}}, true);
  base::Command chown;
  chown.argv = {"chown", "-R", "1001:1001", docker_->Dir()};
  base::CommandResult owned = base::RunCommand(base::Background(), chown);
  ASSERT_TRUE(owned.ok()) << owned.err.Message() << owned.stderr_data;

  launchPrefix_.clear();
  if (!StartDaemonAsUser()) return;
  EXPECT_FALSE(docker_->HasContainer(ours[0])) << Log();
  EXPECT_TRUE(docker_->HasContainer("pellmor-principal-elsewhere"));
  EXPECT_TRUE(docker_->HasContainer("someone-elses-app"));
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));

  auto again = Run({"sessions", "start", "--bot", "alpha"});
  ASSERT_EQ(again.code, 0) << again.out << again.err << Log();
  EXPECT_EQ(again.Out()["result"]["session"].value("state", ""), "alive") << again.out;
  EXPECT_TRUE(docker_->HasContainer(ours[0]));
  EXPECT_EQ(docker_->CallsStartingWith("create ").size(), 2u);

  auto stopped = Run({"sessions", "stop", "--bot", "alpha"});
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err << Log();
  EXPECT_FALSE(docker_->HasContainer(ours[0]));
  EXPECT_TRUE(docker_->HasContainer("pellmor-principal-elsewhere"));
  EXPECT_TRUE(docker_->HasContainer("someone-elses-app"));

  launchPrefix_.clear();
  EXPECT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
  EXPECT_TRUE(docker_->HasContainer("pellmor-principal-elsewhere"));
  EXPECT_TRUE(docker_->HasContainer("someone-elses-app"));
}

// The daemon is killed while it launches the session (the engine holds the
// container's start): the waiting `sessions start` says the daemon went away
// with its request, the next daemon's audit removes the half-made container,
// and the next start runs.
TEST_F(PrincipalSessionProgramTest, ADaemonKilledDuringTheLaunchIsNamedAndTheNextStartRuns) {
  const std::string gate = P("engine-gate");
  docker_->AddHold("start ", gate, 1);
  if (!StartDaemonAsUser()) return;
  pid_t start = Spawn({"sessions", "start", "--bot", "alpha"}, "start1");
  ASSERT_TRUE(WaitUntil([&] { return ::access((gate + ".held").c_str(), F_OK) == 0; })) << Log();
  ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
  (void)Wait(daemon_, "daemon");
  daemon_ = -1;
  auto cut = Wait(start, "start1");
  EXPECT_EQ(cut.code, 1) << cut.out << cut.err;
  EXPECT_EQ(cut.out, "");
  EXPECT_NE(cut.err.find("closed the connection before it answered sessions.start"), std::string::npos) << cut.err;
  // The engine finishes the start it was given; the container is this home's.
  Put("engine-gate", "", 0644);
  ASSERT_TRUE(WaitUntil([&] {
    auto names = docker_->ContainerNames();
    return names.size() == 1 && docker_->ContainerRunning(names[0]);
  }));
  const std::string left = docker_->ContainerNames()[0];

  launchPrefix_.clear();
  if (!StartDaemonAsUser()) return;
  EXPECT_FALSE(docker_->HasContainer(left)) << Log();
  EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
  auto again = Run({"sessions", "start", "--bot", "alpha"});
  ASSERT_EQ(again.code, 0) << again.out << again.err << Log();
  EXPECT_EQ(again.Out()["result"]["session"].value("state", ""), "alive") << again.out;
  EXPECT_TRUE(docker_->HasContainer(left));
  launchPrefix_.clear();
  EXPECT_EQ(StopDaemon().code, 0) << ReadFileOrEmpty(P("daemon.err"));
  EXPECT_TRUE(docker_->ContainerNames().empty());
}

}  // namespace
}  // namespace pellmor::cmd
