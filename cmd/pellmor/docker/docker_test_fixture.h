// A temporary account home with one registered agent bound to this daemon,
// a Docker session record of it, the fake docker first on PATH, and a
// controller on the home. The host name seam answers a fixed name, so the
// principal's container name is known before anything runs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pellmor/docker/admission.h"
#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/proxy.h"
#include "cmd/pellmor/docker/runners.h"
#include "cmd/pellmor/docker/session.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/testing/fake_docker.h"
#include "internal/testing/program.h"
#include "internal/testing/real_docker.h"

namespace pellmor::cmd::testing {

inline constexpr const char* kFixtureDockerOrigin = "https://agents.example";
inline constexpr const char* kFixtureDockerHost = "fixture-host";

// The six ownership labels of a target.
inline pellmorbus::testing::DockerLabels OwnershipLabels(const principalDockerTarget& t) {
  return {{"pellmor.runtime", "principal-v2"},      {"pellmor.owner.host", t.owner.host},
          {"pellmor.owner.daemon", t.owner.daemon}, {"pellmor.owner.environment", t.owner.environment},
          {"pellmor.owner.namespace", t.owner.ns},  {"pellmor.principal", t.key}};
}

// The same labels with key set to value (another owner's, or one more).
inline pellmorbus::testing::DockerLabels OwnershipLabelsWith(const principalDockerTarget& t, const std::string& key,
                                                             const std::string& value) {
  pellmorbus::testing::DockerLabels labels = OwnershipLabels(t);
  labels[key] = value;
  return labels;
}

// Adds (or replaces) an enabled agent binding of the home in its registry.
inline pellmorsync::PrincipalBinding AddFixtureBinding(const pellmorbus::Paths& paths, const std::string& principalID,
                                                       const std::string& profile, int64_t generation = 1) {
  pellmorsync::PrincipalBinding b;
  b.Version = 1;
  b.PrincipalID = principalID;
  b.Kind = std::string(pellmorsync::kPrincipalKindAgent);
  b.Origin = kFixtureDockerOrigin;
  auto root = pellmorsync::DefaultAgentRoot(b.Origin, principalID, paths);
  EXPECT_TRUE(root) << root.error().Message();
  b.Root = root ? *root : "";
  b.Profile = profile;
  b.CredentialID = "cred_1";
  b.CredentialKind = "agent-local";
  b.CredentialRef = "agents/" + profile + ".json";
  b.DaemonID = "dmn_1";
  b.ConfigGeneration = generation;
  b.Enabled = true;
  auto reg = pellmorsync::LoadBindingRegistry(paths);
  EXPECT_TRUE(reg) << reg.error().Message();
  std::vector<pellmorsync::PrincipalBinding> bindings;
  if (reg) {
    for (auto& e : reg->Bindings) {
      if (e.PrincipalID != principalID) bindings.push_back(e);
    }
  }
  bindings.push_back(b);
  base::Error err = pellmorsync::SaveBindingRegistry(1, bindings, paths);
  EXPECT_FALSE(err) << err.Message();
  return b;
}

class PrincipalDockerTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void SetUp() override {
    AccountHomeTest::SetUp();
    // Socket paths stay short: the account home's temp dir is the TMPDIR.
    SetEnv("TMPDIR", dir_);
    hostname_.emplace(principalRuntimeHostname, []() -> base::Result<std::string> { return std::string(kFixtureDockerHost); });
    if (UseFakeDocker()) docker_ = std::make_unique<pellmorbus::testing::FakeDocker>(P("docker"));
    binding_ = AddBinding("ag_alpha", "acme.alpha");
    controller_ = newPrincipalDockerController(base::Background(), paths_, false);
    auto t = TargetOf(binding_);
    ASSERT_TRUE(t) << t.error().Message();
    target_ = *t;
  }
  void TearDown() override {
    docker_.reset();
    setPrincipalDockerCommandTimeout(std::chrono::nanoseconds::zero());
    AccountHomeTest::TearDown();
  }

  // The real-engine lanes answer false: `docker` is then the real one.
  virtual bool UseFakeDocker() const { return true; }

  // Adds an enabled agent binding of this home to the registry.
  pellmorsync::PrincipalBinding AddBinding(const std::string& principalID, const std::string& profile,
                                           int64_t generation = 1) {
    return AddFixtureBinding(paths_, principalID, profile, generation);
  }

  base::Result<principalDockerTarget> TargetOf(const pellmorsync::PrincipalBinding& b) {
    BASE_ASSIGN_OR_RETURN(std::string key, pellmorsync::AgentBindingStableKey(b.Origin, b.PrincipalID));
    BASE_ASSIGN_OR_RETURN(principalDockerOwnership owner, principalDockerOwnershipFor(b.DaemonID, paths_));
    return principalDockerTargetFor(key, owner);
  }

  pellmorbus::PrincipalBindingClaim ClaimOf(const pellmorsync::PrincipalBinding& b) {
    return {b.PrincipalID, b.Origin, b.CredentialID, b.DaemonID, b.ConfigGeneration};
  }

  // A Docker session record of the binding.
  pellmorbus::SessionRecord AddSession(const std::string& sessionName, const std::string& id = "",
                                       std::optional<pellmorbus::PrincipalBindingClaim> claim = std::nullopt) {
    pellmorbus::SessionRegistration reg;
    reg.SessionID = id;
    reg.Host = "docker";
    reg.Profile = binding_.Profile;
    reg.BotName = "alpha";
    reg.ScopeType = "profile";
    reg.ScopeID = binding_.Profile;
    reg.SyncBinding = claim ? claim : ClaimOf(binding_);
    reg.SessionName = sessionName;
    auto rec = pellmorbus::RegisterSession(paths_, reg);
    EXPECT_TRUE(rec) << rec.error().Message();
    return rec ? *rec : pellmorbus::SessionRecord{};
  }

  // The principal's container in the fake, owned and running.
  void AddOwnedContainer(bool running = true) {
    docker_->AddContainer(target_.container, OwnershipLabels(target_), running);
  }

  std::optional<base::ScopedOverride<base::Result<std::string>()>> hostname_;
  std::unique_ptr<pellmorbus::testing::FakeDocker> docker_;
  pellmorsync::PrincipalBinding binding_;
  std::shared_ptr<principalDockerController> controller_;
  principalDockerTarget target_;
};

// The fake engine with a tmux that plays the container's; skipped where
// there is none.
class PrincipalDockerTmuxTest : public PrincipalDockerTest {
 protected:
  void SetUp() override {
    PrincipalDockerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
  }
};

// One Docker session record (the session "pellmor-alpha-1" of the
// binding), and its tmux session started in the container as the daemon's
// controller starts it.
class PrincipalDockerSessionTest : public PrincipalDockerTmuxTest {
 protected:
  void SetUp() override {
    PrincipalDockerTmuxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    record_ = AddSession("pellmor-alpha-1");
  }
  void StartContainerSession() {
    auto out = runPrincipalDockerCommand(
        base::Background(), docker_->Program(),
        principalDockerTmuxArgs(target_, {"new-session", "-d", "-s", record_.SessionName, "sleep", "600"}, false));
    ASSERT_FALSE(out.err) << out.err.Message() << out.output;
  }

  pellmorbus::SessionRecord record_;
};

// A lane on the real engine: `docker` is the real one, and the test is skipped
// where no engine runs.
class PrincipalRealEngineTest : public PrincipalDockerTest {
 protected:
  bool UseFakeDocker() const override { return false; }
  void SetUp() override {
    PrincipalDockerTest::SetUp();
    if (HasFatalFailure()) return;
    pellmorbus::testing::RealDockerOrSkip();
  }
};

// A fixture of the Docker tests on the real engine, skipped before the
// fixture's own set-up where no engine runs (nothing of it is then set up or
// torn down).
template <class Fixture>
class RealEngineBefore : public Fixture {
 protected:
  bool UseFakeDocker() const override { return false; }
  void SetUp() override {
    pellmorbus::testing::RealDockerOrSkip();
    if (this->IsSkipped()) return;
    Fixture::SetUp();
  }
  void TearDown() override {
    if (this->IsSkipped()) return;
    Fixture::TearDown();
  }
};

// A launch of the principal's session on the real engine, with the pinned
// image: the lane, the host's admission locks under the test's directory,
// the binding's root (made with rootMode) and generation file, and a ready
// generation without read-only projections standing in for a published one.
// A subclass calls SetUpEngineSession from its SetUp; TearDown closes the
// controller (then CloseBeforeRemoval) and removes what the launch created,
// which carries the ownership labels, not the lane's.
class PrincipalEngineSessionTest : public RealEngineBefore<PrincipalDockerTest> {
 protected:
  void SetUpEngineSession(mode_t rootMode) {
    lane_.emplace();
    parent_.emplace(principalRuntimeLockParent, [this]() -> base::Result<std::string> { return dir_; });
    SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", pellmorbus::testing::RealDockerPrincipalImage());
    // The engine is shared with the other real-engine tests running at the
    // same time, and the host's budget counts their containers too.
    SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS", "32");
    ASSERT_FALSE(base::MkdirAll(binding_.Root, rootMode));
    auto layout = pellmorsync::AgentBindingLayout(binding_.Origin, binding_.PrincipalID, paths_);
    ASSERT_TRUE(layout);
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(layout->GenerationPath, "{}\n", 0600));
    readyGeneration_.emplace(AgentGenerationReadyForBinding, [](const pellmorbus::Paths&,
                                                                const pellmorsync::PrincipalBinding&) {
      return base::Result<bool>(true);
    });
    readOnlyPaths_.emplace(AgentReadOnlyProjectionPaths, [](const pellmorbus::Paths&,
                                                            const pellmorsync::PrincipalBinding&) {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{});
    });
  }
  void TearDown() override {
    if (!this->IsSkipped() && lane_) {
      (void)controller_->close(base::Background(), false);
      CloseBeforeRemoval();
      (void)lane_->Docker({"rm", "-f", target_.container});
      (void)lane_->Docker({"volume", "rm", "-f", target_.volume});
      (void)lane_->Docker({"network", "rm", target_.network});
      lane_.reset();
    }
    RealEngineBefore::TearDown();
  }
  // What else the test started on the controller, closed before the
  // container goes.
  virtual void CloseBeforeRemoval() {}

  // The principal's volume, made beforehand with the lane's label and the
  // ownership labels.
  void MakeOwnedVolume() {
    std::vector<std::string> create = {"volume", "create", "--label", lane_->Label()};
    for (const auto& [k, v] : OwnershipLabels(target_)) {
      create.push_back("--label");
      create.push_back(k + "=" + v);
    }
    create.push_back(target_.volume);
    auto made = lane_->Docker(create);
    ASSERT_EQ(made.code, 0) << made.err;
  }

  std::optional<pellmorbus::testing::RealDockerLane> lane_;
  pellmorbus::SessionRecord record_;
  std::optional<base::ScopedOverride<base::Result<std::string>()>> parent_;
  std::optional<base::ScopedOverride<base::Result<bool>(const pellmorbus::Paths&, const pellmorsync::PrincipalBinding&)>>
      readyGeneration_;
  std::optional<base::ScopedOverride<base::Result<std::vector<std::string>>(const pellmorbus::Paths&,
                                                                            const pellmorsync::PrincipalBinding&)>>
      readOnlyPaths_;
};

// The real program run as the containers' user, uid and gid 1001, from a
// root test: every command through setpriv, and the daemon besides in a
// mount namespace of its own (unshare) where a private /run/user/1001 is
// mounted for it (its directory for the host admission lock), so nothing
// of the machine changes. With userDir false that namespace has empty
// /run/user and /home instead: a user without a directory of its own.
struct TestUserPrefixes {
  std::vector<std::string> command;
  std::vector<std::string> daemon;
};
// The prefixes; none, with why, where the machine lacks what they need.
inline std::optional<TestUserPrefixes> TestUserLaunchPrefixes(std::string* why, bool userDir = true) {
  auto setpriv = base::LookPath("setpriv");
  auto unshare = base::LookPath("unshare");
  struct stat run {};
  if (::geteuid() != 0 || !setpriv || !unshare || ::stat("/run/user", &run) != 0 || !S_ISDIR(run.st_mode)) {
    *why = "the uid 1001 run needs root, setpriv, unshare and /run/user";
    return std::nullopt;
  }
  const std::string mounts = userDir ? "mount -t tmpfs -o mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/1001 && "
                                       "chown 1001:1001 /run/user/1001"
                                     : "mount -t tmpfs -o mode=0755 tmpfs /run/user && "
                                       "mount -t tmpfs -o mode=0755 tmpfs /home";
  TestUserPrefixes p;
  p.command = {*setpriv, "--reuid=1001", "--regid=1001", "--clear-groups"};
  p.daemon = {*unshare, "--mount", "--propagation", "private", "sh", "-c",
              mounts + " && exec \"$0\" --reuid=1001 --regid=1001 --clear-groups \"$@\"", *setpriv};
  return p;
}

// The `docker create` arguments of a container of the pinned image that only
// sleeps: head, then each label as `--label k=v`, then the image's sleep.
inline std::vector<std::string> SleepingContainerArgs(std::vector<std::string> head,
                                                      const pellmorbus::testing::DockerLabels& labels = {}) {
  for (const auto& [k, v] : labels) {
    head.push_back("--label");
    head.push_back(k + "=" + v);
  }
  for (const char* a : {"--entrypoint", "sleep"}) head.push_back(a);
  head.push_back(pellmorbus::testing::RealDockerPrincipalImage());
  head.push_back("infinity");
  return head;
}

}  // namespace pellmor::cmd::testing
