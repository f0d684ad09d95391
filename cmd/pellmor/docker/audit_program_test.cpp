// The start-up audit as `bus run` runs it, right after the singleton lock.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/ownership.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

class PrincipalAuditProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  PrincipalAuditProgramTest() : ProgramHomeTest(PELLMOR_BINARY) {}
};

TEST_F(PrincipalAuditProgramTest, BusRunRemovesOwnedLeftoversOrRefusesWithoutDocker) {
  InitHome({});
  pellmorbus::Paths paths = HomePaths();
  pellmorsync::PrincipalBinding b = testing::AddFixtureBinding(paths, "ag_alpha", "acme.alpha");
  auto key = pellmorsync::AgentBindingStableKey(b.Origin, b.PrincipalID);
  ASSERT_TRUE(key);
  // The daemon computes the digests from the real host name, as here.
  auto owner = principalDockerOwnershipFor(b.DaemonID, paths);
  ASSERT_TRUE(owner) << owner.error().Message();
  principalDockerTarget target = principalDockerTargetFor(*key, *owner);
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target, paths));
  ASSERT_FALSE(pellmorsync::setAgentRuntimeMarkerContent(b.Origin, b.PrincipalID, paths,
                                                         pellmorsync::kRuntimeStopRequiredMarker, true, "1\n"));
  pellmorbus::testing::FakeDocker docker(P("docker"), /*onPath=*/false);
  docker.AddContainer(target.container, testing::OwnershipLabels(target), true);
  const char* path = ::getenv("PATH");
  std::map<std::string, std::string> env = {{"PATH", docker.BinDir() + ":" + (path ? path : "")},
                                            {"PELLMOR_FAKE_DOCKER_DIR", docker.Dir()}};

  StartDaemon(env);
  EXPECT_FALSE(docker.HasContainer(target.container));
  auto marker = pellmorsync::agentRuntimeMarkerExists(b.Origin, b.PrincipalID, paths,
                                                      pellmorsync::kRuntimeStopRequiredMarker);
  ASSERT_TRUE(marker);
  EXPECT_FALSE(*marker);
  auto stopped = StopDaemon();
  EXPECT_EQ(stopped.code, 0) << stopped.err;

  // Markers again, and no docker on PATH: the start fails.
  ASSERT_FALSE(pellmorsync::setAgentRuntimeMarkerContent(b.Origin, b.PrincipalID, paths,
                                                         pellmorsync::kRuntimeStopRequiredMarker, true, "1\n"));
  ASSERT_FALSE(base::MkdirAll(P("empty-bin"), 0700));
  pid_t pid = Spawn({"bus", "run"}, "refused", {{"PATH", P("empty-bin")}});
  auto refused = Wait(pid, "refused");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("Docker is unavailable while principal runtime cleanup is pending"), std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace pellmor::cmd
