// Doctor's checks of a home whose bots run in Docker containers: each
// finding of the engine, the image, the daemon's user and the agent sync,
// and none of them for a home without such bots.
#include "cmd/pellmor/doctor/principal_checks.h"

#include "cmd/pellmor/doctor/checks.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "cmd/pellmor/docker/admission.h"
#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/proxy.h"
#include "cmd/pellmor/docker/runners.h"
#include "cmd/pellmor/docker/session.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/base/base_seams.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/session/controller.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;
using pellmorbus::doctorCheck;

// Sixty-four hex digits are the length of a SHA-256 digest, so this reference counts as pinned and
// leads the image check on to the engine.
const std::string kImage = "registry.example/agent@sha256:" + std::string(64, 'a');

// Gives a home one bot that runs in Docker and replaces what the checks ask of the machine with
// answers read from the members below. A test changes a member, an environment variable or the
// health file and runs the checks again.
class PrincipalDoctorChecksTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void SetUp() override {
    AccountHomeTest::SetUp();
    SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", kImage);
    // A DOCKER_HOST of the machine running the tests would otherwise appear in the engine's
    // messages.
    UnsetEnv("DOCKER_HOST");
    // The bot has two names: messages use the handle acme.alpha, while health entries find it by
    // the principal ag_alpha and its origin.
    binding_ = testing::AddFixtureBinding(paths_, "ag_alpha", "acme.alpha");
  }
  // The checks by name.
  std::map<std::string, doctorCheck> Checks() {
    // Two checks of one name would fall together here, which the expected size of 4 would reveal.
    std::map<std::string, doctorCheck> out;
    for (doctorCheck& c : PrincipalDockerChecks(paths_)) out[c.Name] = std::move(c);
    return out;
  }
  // Takes the inside of the JSON list as text: "" writes an empty list, and several entries are
  // joined by commas by the caller. Each call replaces the file before it.
  void Health(const std::string& entry) {
    ASSERT_FALSE(base::MkdirAll(paths_.Home + "/sync", 0700));
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(paths_.Home + "/sync/principal-health.json",
                                                    "{\"principals\": [" + entry + "], \"version\": 1}\n", 0600));
  }

  ps::PrincipalBinding binding_;
  // A machine where everything is in order, which each case spoils once.
  bool v2_ = true, dockerFound_ = true, engineAnswers_ = true, imageHeld_ = true, ready_ = true;
  // Feeds the gid seam as well, so 1000 here is reported as uid 1000 and gid 1000.
  uid_t uid_ = 1001;
  base::Error transportErr_, parentErr_;
  // The lambdas read the members when called, so a change made after construction counts. The
  // members they read are declared first and so outlive the overrides, which are undone in reverse
  // order.
  base::ScopedOverride<bool(const std::string&)> v2Seam_{LocalSyncV2EnabledForOrigin,
                                                         [this](const std::string&) { return v2_; }};
  base::ScopedOverride<base::Result<std::string>(std::string_view)> look_{
      principalDockerLookPath, [this](std::string_view) -> base::Result<std::string> {
        if (!dockerFound_) return std::unexpected(base::Error::New("not found"));
        return std::string("/usr/bin/docker");
      }};
  base::ScopedOverride<principalDockerOutput(const base::Context&, const std::string&, const principalDockerArgs&)>
      run_{principalDockerRun, [this](const base::Context&, const std::string&, const principalDockerArgs& args) {
             // Asked before the subcommand, so a silent engine fails every command. The text comes
             // with an error, as a failing docker prints one and exits with 1.
             if (!engineAnswers_) {
               return principalDockerOutput{"Cannot connect to the Docker daemon at unix:///var/run/docker.sock.",
                                            base::Error::New("exit status 1")};
             }
             if (args[0] == "version") return principalDockerOutput{"24.0.7\n", {}};
             if (args[0] == "image" && !imageHeld_) {
               return principalDockerOutput{"Error: No such image", base::Error::New("exit status 1")};
             }
             // The answer to an inspection of a held image; the check looks only at whether the
             // command succeeded, not at the id.
             return principalDockerOutput{"sha256:abc\n", {}};
           }};
  base::ScopedOverride<base::Result<std::string>()> transport_{
      principalRuntimeTransportForHost, [this]() -> base::Result<std::string> {
        if (transportErr_) return std::unexpected(transportErr_);
        return std::string(kPrincipalTransportUnix);
      }};
  base::ScopedOverride<base::Result<std::string>()> parent_{principalRuntimeLockParent,
                                                            [this]() -> base::Result<std::string> {
                                                              if (parentErr_) return std::unexpected(parentErr_);
                                                              return std::string("/run/user/1001");
                                                            }};
  base::ScopedOverride<uid_t()> uidSeam_{principalRuntimeGetuid, [this] { return uid_; }};
  base::ScopedOverride<gid_t()> gidSeam_{principalRuntimeGetgid, [this] { return gid_t(uid_); }};
  // No documents are written in this home, so publication is whatever ready_ says, and this never
  // fails to answer.
  base::ScopedOverride<base::Result<bool>(const pellmorbus::Paths&, const ps::PrincipalBinding&)> readySeam_{
      AgentGenerationReadyForBinding,
      [this](const pellmorbus::Paths&, const ps::PrincipalBinding&) { return base::Result<bool>(ready_); }};
};

// Each case starts from a machine in order, spoils one thing and names the check that must report
// it. The other checks must stay ok, so a fault that leaks into another check fails the test too.
TEST_F(PrincipalDoctorChecksTest, EachPrerequisiteOfTheRoad) {
  // The origin and principal match the fixture's binding; with another of either, the record would
  // belong to no bot and the sync would pass as healthy.
  const std::string failing =
      R"({"origin": "https://agents.example", "principal_id": "ag_alpha", "state": "backoff", "failures": 2,)"
      R"( "last_error": "agent sync manifest failed: HTTP 404", "next_attempt_at": "2026-03-04T05:08:07Z"})";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string check, status, said;  // the check that changes, and what it says (a part of it)
  } cases[] = {
      {"all in order", [] {}, "agent_sync", "ok",
       "the documents of 1 Docker-hosted bot(s) are published and their agent sync is healthy"},
      {"no docker", [this] { dockerFound_ = false; }, "docker_engine", "error",
       "there is no `docker` on the daemon's PATH: install Docker"},
      {"an engine that does not answer", [this] { engineAnswers_ = false; }, "docker_engine", "error",
       "the Docker engine does not answer: start it, or give the daemon the DOCKER_HOST where it listens"},
      {"an image named without a digest", [this] { SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", "agent:latest"); },
       "principal_runtime_image", "error",
       "PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE does not name an image by its digest: set "
       "PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE in the daemon's environment"},
      {"an image the engine does not hold", [this] { imageHeld_ = false; }, "principal_runtime_image", "warn",
       kImage + " is pinned by digest but not in the Docker engine: the first launch pulls it"},
      {"a user of another uid",
       [this] {
         // Both are needed: the error leads the check to its advice on users, and the uid only
         // fills in the numbers. The error's own "advice for the daemon" is not expected, because
         // the check words this advice itself.
         uid_ = 1000;
         transportErr_ = pellmorbus::WithHostLaunchPrerequisite(base::Error::New("uid"), "advice for the daemon");
       },
       "principal_runtime_user", "error",
       "this user runs as uid 1000 and gid 1000, but a registered-agent bot's Docker runtime shares the daemon's "
       "socket with its container's user, uid and gid 1001"},
      {"no directory of its own",
       [this] {
         // Here the advice the error carries is passed on as it stands, and its plain text "none"
         // is not shown.
         parentErr_ = pellmorbus::WithHostLaunchPrerequisite(base::Error::New("none"), "uid 1001 has no directory");
       },
       "principal_runtime_user", "error", "uid 1001 has no directory"},
      {"documents not published yet", [this] { ready_ = false; }, "agent_sync", "warn",
       "acme.alpha: its documents have not been published yet, so the bot cannot start"},
      {"an agent sync backing off", [&] { Health(failing); }, "agent_sync", "warn",
       "acme.alpha: its last agent sync failed (agent sync manifest failed: HTTP 404); the daemon tries again at "
       "2026-03-04T05:08:07Z"},
      // The later entry of the same bot holds fields of other types: it is
      // passed over, and the one before it still counts.
      {"a health entry of another shape",
       [&] {
         // Joined to the first entry by the leading comma, for the same bot. Had this one replaced
         // it, no backoff would be left and, with the documents published, the check would say ok.
         Health(failing +
                R"(, {"origin": "https://agents.example", "principal_id": "ag_alpha", "state": null, "last_error": 404})");
       },
       "agent_sync", "warn",
       "acme.alpha: its last agent sync failed (agent sync manifest failed: HTTP 404); the daemon tries again at "
       "2026-03-04T05:08:07Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what an earlier case spoiled is put back, the variable and
    // the health file included.
    v2_ = dockerFound_ = engineAnswers_ = imageHeld_ = ready_ = true;
    uid_ = 1001;
    transportErr_ = parentErr_ = base::Error();
    SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", kImage);
    Health("");
    c.spoil();
    // An ASSERT that fails inside Health returns only from Health, so the test has to stop itself
    // here.
    ASSERT_FALSE(HasFatalFailure());
    std::map<std::string, doctorCheck> checks = Checks();
    // All four are reported in every case: a missing docker does not cut the list short.
    ASSERT_EQ(checks.size(), 4u);
    for (const auto& [name, check] : checks) {
      if (name == c.check) {
        EXPECT_EQ(check.Status, c.status) << check.Message;
        EXPECT_NE(check.Message.find(c.said), std::string::npos) << check.Message;
      } else if (c.name != "no docker" && c.name != "an engine that does not answer") {
        EXPECT_EQ(check.Status, "ok") << name << ": " << check.Message;
      }
    }
  }
}

// No coding CLI on the host: no failure while every bot of the home runs in
// a container, and the error as before once one runs on the host.
TEST_F(PrincipalDoctorChecksTest, AHostCodingCLIIsNeededOnlyForBotsOnTheHost) {
  ASSERT_FALSE(base::MkdirAll(P("empty"), 0755));
  // An empty directory as the whole PATH hides the coding CLIs of the machine running the tests.
  SetEnv("PATH", P("empty"));
  ASSERT_FALSE(base::MkdirAll(paths_.Home + "/agents", 0700));
  Put("user/.pellmor-io/agents/acme.alpha.json", "{}\n");
  // Runs the full doctor each time, without repairs, so each call sees the agent files as they are
  // then.
  auto named = [&](const std::string& name) {
    for (doctorCheck& c : RunDoctorChecks(false, paths_)) {
      if (c.Name == name) return c;
    }
    return doctorCheck{};
  };
  doctorCheck inContainers = named("runtime_on_path");
  EXPECT_EQ(inContainers.Status, "ok");
  EXPECT_EQ(inContainers.Message,
            "no coding CLI on PATH, and none is needed here: the bots of this home (acme.alpha) run in Docker "
            "containers, which bring their own");
  EXPECT_EQ(named("runtime_auth").Status, "ok");
  // This profile has no binding, so it runs on the host. One such bot is enough to bring the error
  // back, though acme.alpha still runs in its container.
  Put("user/.pellmor-io/agents/acme.host.json", "{}\n");
  EXPECT_EQ(named("runtime_on_path").Status, "error");
  EXPECT_EQ(named("runtime_auth").Status, "warn");
}

// Takes away the two conditions in turn. Switching v2 back on in between finds the bot again,
// which shows that the first empty answers came from the switch and not from a lost binding.
TEST_F(PrincipalDoctorChecksTest, NoneForAHomeWithoutDockerHostedBots) {
  v2_ = false;
  EXPECT_TRUE(Checks().empty());
  EXPECT_TRUE(DockerHostedBots(paths_).empty());
  v2_ = true;
  EXPECT_EQ(DockerHostedBots(paths_), std::vector<std::string>{"acme.alpha"});
  // With v2 still on and every machine answer in order, only the emptied registry can account for
  // the empty result.
  ASSERT_FALSE(ps::SaveBindingRegistry(1, {}, paths_));
  EXPECT_TRUE(Checks().empty());
}

}  // namespace
}  // namespace pellmor::cmd
