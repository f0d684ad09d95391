#include "cmd/pellmor/docker/session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/bus_run.h"
#include "cmd/pellmor/docker/admission.h"
#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/ownership.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/session/principal_session_projection.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/program.h"
#include "internal/testing/real_docker.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;
using pellmorbus::testing::WaitUntil;

class PrincipalSessionTest : public testing::PrincipalDockerTmuxTest {
 protected:
  void SetUp() override {
    PrincipalDockerTmuxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    transport_.emplace(principalRuntimeTransportForHost, []() -> base::Result<std::string> { return std::string("unix"); });
    parent_.emplace(principalRuntimeLockParent, [this]() -> base::Result<std::string> { return dir_; });
    // The quota sample and the boundary proof run real scripts inside a
    // container; here there is none.
    quota_.emplace(principalQuotaLiveCheck, [](const base::Context&, const principalDockerTarget&,
                                               const ps::PrincipalBinding&) { return base::Error(); });
    verify_.emplace(principalProjectionVerify, [](const base::Context&, const std::string&, const std::string&,
                                                  const std::vector<principalProjectionBoundary>&) { return base::Error(); });
    // No generation is published here: the fixture stands in for a ready
    // one without read-only projections.
    readyGeneration_.emplace(AgentGenerationReadyForBinding,
                             [](const pellmorbus::Paths&, const ps::PrincipalBinding&) { return base::Result<bool>(true); });
    readOnlyPaths_.emplace(AgentReadOnlyProjectionPaths, [](const pellmorbus::Paths&, const ps::PrincipalBinding&) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{});
    });
    image_ = "registry.example/principal@sha256:" + std::string(64, 'd');
    SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", image_);
    docker_->AddImage(image_, {image_});
    ASSERT_FALSE(base::MkdirAll(binding_.Root, 0755));
    auto layout = ps::AgentBindingLayout(binding_.Origin, binding_.PrincipalID, paths_);
    ASSERT_TRUE(layout);
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(layout->GenerationPath, "{}\n", 0600));
    // The container's pellmor: records its arguments.
    ASSERT_FALSE(base::MkdirAll(P("container-bin"), 0755));
    Put("container-bin/pellmor", "#!/bin/sh\necho \"$@\" >> " + P("session-exec.log") + "\nexec sleep 600\n", 0755);
    docker_->SetDefaultContainerBin(P("container-bin"));
    record_ = AddSession("pellmor-alpha-1");
  }
  void TearDown() override {
    if (!IsSkipped()) {
      (void)controller_->close(base::Background(), false);
      docker_->KillTmuxServers();
    }
    PrincipalDockerTest::TearDown();
  }

  pellmorbus::TmuxNewSessionOptions Options(const pellmorbus::SessionRecord& r) {
    pellmorbus::TmuxNewSessionOptions o;
    o.Session = r;
    o.SessionName = r.SessionName;
    return o;
  }
  base::Error Launch(pellmorbus::TmuxNewSessionOptions o) { return controller_->NewSession(base::Background(), o); }
  bool Marker(std::string_view name) {
    auto m = ps::agentRuntimeMarkerExists(binding_.Origin, binding_.PrincipalID, paths_, name);
    return m && *m;
  }
  bool ProxyRegistered() {
    std::lock_guard lock(controller_->mu);
    return controller_->proxies.count(target_.key) > 0;
  }

  std::string image_;
  pellmorbus::SessionRecord record_;
  std::optional<base::ScopedOverride<base::Result<bool>(const pellmorbus::Paths&, const ps::PrincipalBinding&)>>
      readyGeneration_;
  std::optional<base::ScopedOverride<base::Result<std::vector<std::string>>(const pellmorbus::Paths&,
                                                                            const ps::PrincipalBinding&)>>
      readOnlyPaths_;
  std::optional<base::ScopedOverride<base::Result<std::string>()>> transport_, parent_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const principalDockerTarget&,
                                                 const ps::PrincipalBinding&)>>
      quota_;
  std::optional<base::ScopedOverride<base::Error(const base::Context&, const std::string&, const std::string&,
                                                 const std::vector<principalProjectionBoundary>&)>>
      verify_;
};

TEST_F(PrincipalSessionTest, StartsTheSessionInItsContainer) {
  ASSERT_FALSE(Launch(Options(record_))) << "launch";
  auto creates = docker_->CallsStartingWith("create ");
  ASSERT_EQ(creates.size(), 1u);
  const std::string socket = controller_->proxySocketPath(target_.key);
  const std::string session = principalRuntimeRoot(paths_, target_.key) + "/session";
  principalDockerArgs want = principalDockerContainerCreateCLIArgs(target_, binding_.Root, image_);
  ASSERT_EQ(want.size(), 43u);
  want.insert(want.end() - 4, {"--mount", "type=bind,src=" + session + ",dst=/opt/pellmor-session,readonly", "--mount",
                               "type=bind,src=" + socket + ",dst=/opt/pellmor-session/daemon.sock"});
  EXPECT_EQ(creates[0].argv, want);
  EXPECT_TRUE(docker_->ContainerRunning(target_.container));
  EXPECT_TRUE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_TRUE(Marker(ps::kRuntimeStopRequiredMarker));
  EXPECT_TRUE(WaitUntil([&] { return Exists("session-exec.log") && Get("session-exec.log").find('\n') != std::string::npos; }));
  EXPECT_EQ(Get("session-exec.log"), "session-exec " + record_.SessionID + " " + record_.Generation + "\n");
  {
    std::lock_guard lock(controller_->mu);
    EXPECT_EQ(controller_->quotaMonitors.count(target_.key), 1u);
  }
  // The projected home beside the session.
  auto projected = pellmorbus::DecodeSessionRecord(Get(
      "user/.pellmor-io/sync/principal-runtime/" + target_.key + "/session/bus/sessions/" + record_.SessionID + ".json"));
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->WorkingDir, "/docs");
  EXPECT_EQ(projected->RuntimePath, "/usr/local/bin/claude");
  // The mount point of the proxy socket inside the read-only projection.
  auto mountPoint = base::Lstat(session + "/daemon.sock");
  ASSERT_TRUE(mountPoint);
  EXPECT_TRUE(mountPoint->IsRegular());
  auto has = controller_->HasSession(base::Background(), record_.SessionName);
  ASSERT_TRUE(has) << has.error().Message();
  EXPECT_TRUE(*has);
  ASSERT_FALSE(controller_->StopPrincipalProxy(target_.key));
  has = controller_->HasSession(base::Background(), record_.SessionName);
  ASSERT_TRUE(has) << has.error().Message();
  EXPECT_FALSE(*has);
}

TEST_F(PrincipalSessionTest, AFailureAfterTheRollbackIsArmedLeavesNothing) {
  for (const char* step : {"start pellmor-principal-", "tmux -L pellmor-principal new-session", "create --name"}) {
    SCOPED_TRACE(step);
    docker_->AddFault(step, 1, "injected", 0, 1);
    base::Error err = Launch(Options(record_));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("injected"), std::string::npos) << err.Message();
    EXPECT_FALSE(docker_->HasContainer(target_.container));
    EXPECT_FALSE(ProxyRegistered());
    EXPECT_FALSE(base::Lstat(controller_->proxySocketPath(target_.key)));
    EXPECT_FALSE(base::Lstat(principalRuntimeRoot(paths_, target_.key)));
    EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
    EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
  }
  // A rollback that cannot prove absence keeps the markers and says why.
  docker_->AddFault("tmux -L pellmor-principal new-session", 1, "injected", 0, 1);
  docker_->AddFault("rm -f " + target_.container, 1, "rm refused", 0, 1);
  base::Error err = Launch(Options(record_));
  EXPECT_NE(err.Message().find("injected"), std::string::npos);
  EXPECT_NE(err.Message().find("rollback principal runtime container: "), std::string::npos) << err.Message();
  EXPECT_TRUE(Marker(ps::kRuntimeStopRequiredMarker));
}

TEST_F(PrincipalSessionTest, RefusalsBeforeTheRollbackIsArmed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string want;
    pellmorbus::TmuxNewSessionOptions opts;
  };
  auto noClaim = Options(record_);
  noClaim.Session.SyncBinding.reset();
  auto refreshOpts = Options(record_);
  std::optional<base::ScopedOverride<base::Result<bool>(const pellmorbus::Paths&, const ps::PrincipalBinding&)>> ready;
  std::vector<Case> cases = {
      {"no claim", [] {}, [] {}, "Docker session is missing an immutable principal claim", noClaim},
      {"pending refresh",
       [&] {
         ASSERT_FALSE(ps::setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, paths_,
                                                       ps::kRuntimeRefreshPendingMarker, true, "1\n"));
       },
       [&] {
         ASSERT_FALSE(ps::setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, paths_,
                                                       ps::kRuntimeRefreshPendingMarker, false, ""));
       },
       "principal runtime generation refresh is pending publication", refreshOpts},
      {"generation not ready",
       [&] {
         ready.emplace(AgentGenerationReadyForBinding,
                       [](const pellmorbus::Paths&, const ps::PrincipalBinding&) { return base::Result<bool>(false); });
       },
       [&] { ready.reset(); }, "principal sync generation is not ready; waiting for an authoritative manifest sync",
       Options(record_)},
      {"collision",
       [&] {
         docker_->AddContainer(target_.container, pellmorbus::testing::DockerLabels{{"pellmor.owner.daemon", "x"}}, true);
       },
       [&] { docker_->Edit([&](nlohmann::json& st) { st["containers"].erase(target_.container); }); },
       "refusing principal runtime container collision: ", Options(record_)},
      {"budget",
       [&] { SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS", "1");
             docker_->AddContainer("other", pellmorbus::testing::DockerLabels{{"pellmor.runtime", "principal-v2"}}, true); },
       [&] { SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS", ""); },
       "principal runtime host budget exhausted: 1 live containers", Options(record_)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    docker_->ClearLog();
    base::Error err = controller_->NewSession(base::Background(), c.opts);
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
    EXPECT_TRUE(docker_->CallsStartingWith("create").empty());
    EXPECT_FALSE(Marker(ps::kRuntimeStopRequiredMarker));
    c.undo();
  }
  auto disabled = newPrincipalDockerController(base::Background(), paths_, true);
  EXPECT_EQ(disabled->NewSession(base::Background(), Options(record_)).Message(),
            "principal Docker runtime requires the host daemon Unix socket");
}

TEST_F(PrincipalSessionTest, OneReadOnlyFileGoesThroughTheEngine) {
  Put(binding_.Root.substr(dir_.size() + 1) + "/notes.md", "x", 0444);
  ASSERT_FALSE(Launch(Options(record_)));
  EXPECT_TRUE(docker_->CallsStartingWith("create ").empty());
  auto dials = docker_->CallsStartingWith("system dial-stdio");
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_NE(dials[0].request.find("\"ReadOnly\":true"), std::string::npos);
}

// A document root with a comma cannot be spelled inside a --mount value, so
// its create goes through the Engine; the same root without the comma goes
// through the CLI.
TEST_F(PrincipalSessionTest, ACommaInTheDocumentRootSelectsTheEngine) {
  struct Case {
    const char* root;
    bool engine;
  };
  for (const Case& c : {Case{"agents,one", true}, Case{"agentsone", false}}) {
    SCOPED_TRACE(c.root);
    base::ScopedOverride parent(ps::AgentRootsParent, [&](const pellmorbus::Paths&) -> base::Result<std::string> {
      return P(c.root);
    });
    auto root = ps::DefaultAgentRoot(binding_.Origin, binding_.PrincipalID, paths_);
    ASSERT_TRUE(root) << root.error().Message();
    binding_.Root = *root;
    base::Error saved = ps::SaveBindingRegistry(1, {binding_}, paths_);
    ASSERT_FALSE(saved) << saved.Message();
    ASSERT_NE(binding_.Root.find(P(c.root) + "/"), std::string::npos) << binding_.Root;
    ASSERT_FALSE(base::MkdirAll(binding_.Root, 0755));
    docker_->ClearLog();
    ASSERT_FALSE(Launch(Options(record_)));
    auto creates = docker_->CallsStartingWith("create ");
    auto dials = docker_->CallsStartingWith("system dial-stdio");
    if (c.engine) {
      EXPECT_TRUE(creates.empty());
      ASSERT_EQ(dials.size(), 1u);
      EXPECT_NE(dials[0].request.find("\"Source\":\"" + binding_.Root + "\",\"Target\":\"/docs\""),
                std::string::npos)
          << dials[0].request;
    } else {
      EXPECT_TRUE(dials.empty());
      ASSERT_EQ(creates.size(), 1u);
      const auto& argv = creates[0].argv;
      EXPECT_NE(std::find(argv.begin(), argv.end(), "type=bind,src=" + binding_.Root + ",dst=/docs"), argv.end());
    }
    EXPECT_TRUE(docker_->ContainerRunning(target_.container));
    ASSERT_FALSE(controller_->KillSession(base::Background(), record_.SessionName));
    EXPECT_FALSE(docker_->HasContainer(target_.container));
  }
}

TEST_F(PrincipalSessionTest, LeasesAndBlocked) {
  pellmorbus::SessionRecord tmux;
  tmux.Host = "tmux";
  EXPECT_EQ(ErrorOf(controller_->PrincipalSessionLaunchBlocked(tmux)).Message(),
            "principal admission state requires a Docker-bound principal claim");
  EXPECT_FALSE(*controller_->PrincipalSessionLaunchBlocked(record_));
  ASSERT_FALSE(ps::setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, paths_,
                                                ps::kRuntimeRefreshPendingMarker, true, "1\n"));
  EXPECT_TRUE(*controller_->PrincipalSessionLaunchBlocked(record_));
  ASSERT_FALSE(ps::SetAgentRuntimeCleanupPendingState(binding_.Origin, binding_.PrincipalID, paths_, true, false, false));
  AddOwnedContainer();
  EXPECT_EQ(controller_->PreparePrincipalSessionSupersession(base::Background(), record_).Message(),
            "principal runtime cleanup is still pending");
  EXPECT_TRUE(docker_->HasContainer(target_.container));
  auto release = controller_->AcquirePrincipalSessionLease(base::Background(), record_);
  ASSERT_TRUE(release) << release.error().Message();
  (*release)();
}

TEST(PrincipalSessionProjection, WorkingDirectories) {
  struct Case {
    const char* in;
    const char* out;  // "" refused
  };
  for (const Case& c : {Case{"/home/user/project", "/docs"}, Case{"/docs/team/notes", "/docs/team/notes"},
                        Case{"/docs/team/../x", ""}, Case{"/docs/a\nb", ""}, Case{"/docsx", "/docs"}, Case{"", "/docs"},
                        Case{"/docs", "/docs"}, Case{"/docs/", ""}}) {
    auto got = pellmorbus::PrincipalContainerWorkingDir(c.in);
    if (*c.out == 0) {
      EXPECT_EQ(ErrorOf(got).Message(), "invalid projected principal working directory") << c.in;
    } else {
      EXPECT_EQ(got.value_or("<error>"), c.out) << c.in;
    }
  }
}

TEST_F(PrincipalSessionTest, ProjectionRules) {
  const std::string dir = P("proj");
  pellmorbus::SessionRecord tmux = record_;
  tmux.Host = "tmux";
  EXPECT_EQ(ErrorOf(pellmorbus::ProjectSessionCapability(dir, "/opt/pellmor-session", paths_, tmux)).Message(),
            "principal session projection requires a Docker-bound sync session");
  pellmorbus::SessionRecord other = record_;
  other.Runtime = "gemini";
  EXPECT_EQ(ErrorOf(pellmorbus::ProjectSessionCapability(dir, "/opt/pellmor-session", paths_, other)).Message(),
            "principal session projection requires a bundled runtime");
  auto cap = base::ReadFile(record_.CapabilityFile);
  ASSERT_TRUE(cap);
  auto out = pellmorbus::ProjectSessionCapability(dir, "/opt/pellmor-session", paths_, record_);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->CapabilityFile.rfind("/opt/pellmor-session/", 0), 0u);
  std::string hostSide = dir + out->CapabilityFile.substr(std::string("/opt/pellmor-session").size());
  EXPECT_EQ(*base::ReadFile(hostSide), *cap);
  EXPECT_EQ(out->FerlinsHome, "/home/agent/ferlins");
  EXPECT_EQ(out->RuntimeLaunchMode, "path");
  // Exactly 1,024 bytes project; one more is refused.
  for (size_t n : {size_t(1024), size_t(1025)}) {
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(record_.CapabilityFile, std::string(n, 'c'), 0600));
    auto r = pellmorbus::ProjectSessionCapability(dir, "/opt/pellmor-session", paths_, record_);
    EXPECT_EQ(static_cast<bool>(r), n == 1024) << n;
  }
}

TEST_F(PrincipalSessionTest, ShutdownByMarker) {
  struct Case {
    const char* name;
    const char* marker;  // nullptr: none
    bool containerStays;
    std::string err;
  };
  for (const Case& c : {Case{"no marker", nullptr, false, ""}, Case{"preserve", "preserve\n", true, ""},
                        Case{"corrupt", "keep it\n", true, "principal runtime preserve-on-shutdown marker is corrupt"}}) {
    SCOPED_TRACE(c.name);
    controller_ = newPrincipalDockerController(base::Background(), paths_, false);
    if (c.marker) {
      ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(principalRuntimePreserveOnShutdownPath(paths_), c.marker, 0600));
    } else {
      (void)base::Remove(principalRuntimePreserveOnShutdownPath(paths_));
    }
    ASSERT_FALSE(Launch(Options(record_)));
    principalPreserveRequest preserve = principalRuntimePreserveOnShutdownRequested(paths_);
    base::Error closed = controller_->close(base::Background(), preserve.requested);
    EXPECT_EQ(base::Join({preserve.err, closed}).Message(), c.err);
    EXPECT_TRUE(controller_->ShutdownDone().Done());
    EXPECT_FALSE(base::Lstat(controller_->proxySocketPath(target_.key)));
    EXPECT_EQ(docker_->HasContainer(target_.container), c.containerStays);
    EXPECT_EQ(Marker(ps::kRuntimeCreatedMarker), c.containerStays);
    EXPECT_EQ(static_cast<bool>(base::Lstat(principalRuntimeRoot(paths_, target_.key))), c.containerStays);
    docker_->Edit([&](nlohmann::json& st) { st["containers"].erase(target_.container); });
    docker_->KillTmuxServers();
    (void)ps::SetAgentRuntimeCreated(binding_.Origin, binding_.PrincipalID, paths_, false);
    (void)ps::setAgentRuntimeMarkerContent(binding_.Origin, binding_.PrincipalID, paths_,
                                           ps::kRuntimeStopRequiredMarker, false, "");
    (void)base::RemoveAll(principalRuntimeRoot(paths_, target_.key));
  }
}

TEST_F(PrincipalSessionTest, ShutdownContinuesBehindTheSingleton) {
  ASSERT_FALSE(Launch(Options(record_)));
  // A drain held open: a continuation that ends only when the test says.
  principalOperationContext held = controller_->beginContinuation();
  auto [limited, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  base::Error err = controller_->close(limited, true);
  cancel();
  EXPECT_EQ(err.Message(),
            "principal Docker runtime shutdown continues behind the daemon singleton: context deadline exceeded");
  EXPECT_FALSE(controller_->ShutdownDone().Done());
  controller_->endOperation(held.op);
  EXPECT_TRUE(controller_->ShutdownDone().Wait(std::chrono::seconds(30)));
  // A second close without preserve changes nothing: preserved.
  EXPECT_FALSE(controller_->close(base::Background(), false));
  EXPECT_TRUE(docker_->HasContainer(target_.container));
}

// The end of `bus run` with an engine slower than the shutdown hook's limit:
// Close returns while the container is still being removed, and the process
// goes on holding the singleton lock until the stop has ended; then the
// container, its runtime root and its markers are gone.
TEST_F(PrincipalSessionTest, BusRunOutlivesASlowEngineAndHoldsTheLockUntilTheStopEnds) {
  ASSERT_FALSE(Launch(Options(record_)));
  (void)base::Remove(principalRuntimePreserveOnShutdownPath(paths_));
  docker_->AddDelay("rm -f " + target_.container, 3000);
  setPrincipalShutdownHookLimit(std::chrono::milliseconds(50));
  struct restore {
    ~restore() { setPrincipalShutdownHookLimit(std::chrono::nanoseconds::zero()); }
  } restoreLimit;
  pellmorbus::DaemonOptions o;
  o.Paths = paths_;
  o.Version = "1.2.3-test";
  o.ExpectedUID = static_cast<uint32_t>(::getuid());
  o.PellmorExecutable = [] { return base::Result<std::string>("/bin/true"); };
  InstallPrincipalDockerShutdown(o, paths_, controller_);
  auto d = pellmorbus::StartDaemon(base::Background(), std::move(o));
  ASSERT_TRUE(d) << d.error().Message();

  // Close returns once the hook's limit has passed; the engine is still
  // removing the container, and the home's singleton lock is still held.
  base::Error closed = (*d)->Close();
  if (!controller_->ShutdownDone().Done()) {
    EXPECT_FALSE(pellmorbus::detail::acquireDaemonLock(paths_));
  }
  // The rest of the process's way out waits for the stop; at its end, where
  // the process exits, the stop is done and the lock free, and the stop's
  // own result (no error) is what the exit reports.
  base::Error exited = CloseDaemonForExit(**d);
  EXPECT_FALSE(exited) << exited.Message();
  EXPECT_TRUE(controller_->ShutdownDone().Done());
  EXPECT_TRUE(pellmorbus::detail::acquireDaemonLock(paths_));
  EXPECT_NE(closed.Message().find("principal Docker runtime shutdown continues behind the daemon singleton"),
            std::string::npos)
      << closed.Message();
  EXPECT_FALSE(docker_->HasContainer(target_.container));
  EXPECT_FALSE(Marker(ps::kRuntimeCreatedMarker));
  EXPECT_FALSE(base::Lstat(principalRuntimeRoot(paths_, target_.key)));
}

// The same launch against the real engine with the pinned principal image:
// start, HasSession, capture and kill. The lane runs as root with the
// transport seam at "unix" (the uid/gid 1001 answer); the container's
// `pellmor session-exec` (uid 1001) refuses a projected home that root owns
// as another user's, so here it stops there: the pane is kept after its
// command ends (remain-on-exit in the agent's tmux.conf on the principal's
// volume) and the capture shows what session-exec printed there. The lane of
// session_user_engine_test.cpp runs as uid 1001, where session-exec reads
// the projected home and starts the runtime.
class PrincipalSessionRealEngineTest : public testing::PrincipalEngineSessionTest {
 protected:
  void SetUp() override {
    RealEngineBefore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    transport_.emplace(principalRuntimeTransportForHost, []() -> base::Result<std::string> { return std::string("unix"); });
    ASSERT_NO_FATAL_FAILURE(SetUpEngineSession(0755));
    record_ = AddSession("pellmor-alpha-1");
  }

  std::optional<base::ScopedOverride<base::Result<std::string>()>> transport_;
};

TEST_F(PrincipalSessionRealEngineTest, StartHasSessionCaptureAndKill) {
  const std::string image = pellmorbus::testing::RealDockerPrincipalImage();
  // The principal's volume, made beforehand with its ownership labels, holds
  // the agent's tmux.conf.
  ASSERT_NO_FATAL_FAILURE(MakeOwnedVolume());
  auto conf = lane_->Docker({"run", "--rm", "--label", lane_->Label(), "--user=0:0", "--network=none", "--mount",
                             "type=volume,src=" + target_.volume + ",dst=/home/agent", "--entrypoint", "sh", image, "-c",
                             "echo 'set -g remain-on-exit on' > /home/agent/.tmux.conf"});
  ASSERT_EQ(conf.code, 0) << conf.err;

  pellmorbus::TmuxNewSessionOptions o;
  o.Session = record_;
  o.SessionName = record_.SessionName;
  base::Error launched = controller_->NewSession(base::Background(), o);
  ASSERT_FALSE(launched) << launched.Message();
  EXPECT_EQ(lane_->Docker({"inspect", "--format", "{{.State.Running}}", target_.container}).Trimmed(), "true");
  auto marker = ps::agentRuntimeMarkerExists(binding_.Origin, binding_.PrincipalID, paths_, ps::kRuntimeCreatedMarker);
  EXPECT_TRUE(marker && *marker);
  auto has = controller_->HasSession(base::Background(), record_.SessionName);
  ASSERT_TRUE(has) << has.error().Message();
  EXPECT_TRUE(*has);
  auto pane = controller_->PaneTarget(base::Background(), record_.SessionName);
  ASSERT_TRUE(pane) << pane.error().Message();
  // session-exec ran in the container and refused the home, and the pane
  // stays dead (remain-on-exit). tmux marks the pane dead when its terminal
  // closes, but learns the program's status, and writes its "Pane is dead"
  // line, only when it reaps it. tmux 3.3a, built with libutempter, removes
  // the pane's utmp entry as its terminal closes through a helper that it
  // waits for with SIGCHLD set to the default: the SIGCHLD of a program whose
  // exit completes meanwhile is discarded, and tmux leaves it unreaped until
  // the next SIGCHLD comes. The wait sends that one, as the host
  // controller's PaneExited does.
  auto paneTmux = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full = {"exec", target_.container, "tmux", "-L", std::string(kPrincipalTmuxSocketName)};
    full.insert(full.end(), args.begin(), args.end());
    return lane_->Docker(full);
  };
  std::string ended;  // pane_dead|pane_dead_status
  EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] {
    ended = paneTmux({"display-message", "-p", "-t", *pane, "#{pane_dead}|#{pane_dead_status}"}).Trimmed();
    if (ended != "1|") return ended.starts_with("1|");
    const std::string server = paneTmux({"display-message", "-p", "#{pid}"}).Trimmed();
    if (!server.empty()) (void)lane_->Docker({"exec", target_.container, "kill", "-CHLD", server});
    return false;
  })) << ended;
  // pellmor's 1, not the shell's 127 for a missing program.
  EXPECT_EQ(ended, "1|1");
  auto captured = controller_->CapturePane(base::Background(), *pane, 50);
  ASSERT_TRUE(captured) << captured.error().Message();
  EXPECT_NE(captured->find("Pane is dead (status 1"), std::string::npos) << *captured;
  // What session-exec printed, unless tmux saw the program end before it
  // read its last words and dropped them with the pane's terminal.
  const std::string said(base::TrimSpace(captured->substr(0, captured->find("Pane is dead"))));
  if (!said.empty()) {
    EXPECT_NE(said.find("pellmor home " + std::string(kPrincipalContainerSession) + " belongs to another user"),
              std::string::npos)
        << *captured;
  }

  ASSERT_FALSE(controller_->KillSession(base::Background(), record_.SessionName));
  has = controller_->HasSession(base::Background(), record_.SessionName);
  ASSERT_TRUE(has) << has.error().Message();
  EXPECT_FALSE(*has);
  EXPECT_NE(lane_->Docker({"inspect", target_.container}).code, 0);
}

}  // namespace
}  // namespace pellmor::cmd
