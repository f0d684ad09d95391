// The start-up audit as `bus run` runs it, right after the singleton lock.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/docker/stop.h"
#include "cmd/pellmor/program_test_fixture.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using PrincipalAuditProgramTest = PellmorProgramTest;

// Two starts on one home, both with the stop-required marker set. With a fake docker on its PATH
// the daemon removes the leftover container and clears the marker; with no docker to find, it must
// exit instead of running.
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
  // markPrincipalRuntimeVolumeOwned returns an error value, so ASSERT_FALSE reads as "no error"
  // here and in the marker calls.
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target, paths));
  ASSERT_FALSE(pellmorsync::setAgentRuntimeMarkerContent(b.Origin, b.PrincipalID, paths,
                                                         pellmorsync::kRuntimeStopRequiredMarker, true, "1\n"));
  // Kept off this process's PATH: only the daemon started with env below is pointed at the fake.
  pellmorbus::testing::FakeDocker docker(P("docker"), /*onPath=*/false);
  docker.AddContainer(target.container, testing::OwnershipLabels(target), true);
  // getenv returns null when PATH is unset, and a std::string must not be built from null.
  const char* path = ::getenv("PATH");
  std::map<std::string, std::string> env = {{"PATH", docker.BinDir() + ":" + (path ? path : "")},
                                            {"PELLMOR_FAKE_DOCKER_DIR", docker.Dir()}};

  StartDaemon(env);
  EXPECT_FALSE(docker.HasContainer(target.container));
  // Two answers in one value: the result says whether the lookup worked, the bool inside whether
  // the marker is there. Both are read while the daemon still runs, so the clearing belongs to the
  // start and not to the stop.
  auto marker = pellmorsync::agentRuntimeMarkerExists(b.Origin, b.PrincipalID, paths,
                                                      pellmorsync::kRuntimeStopRequiredMarker);
  ASSERT_TRUE(marker);
  EXPECT_FALSE(*marker);
  // The first daemon has to be gone before the second start, or the singleton lock would refuse
  // that one and the audit would not be what is tested.
  auto stopped = StopDaemon();
  EXPECT_EQ(stopped.code, 0) << stopped.err;

  // Markers again, and no docker on PATH: the start fails.
  ASSERT_FALSE(pellmorsync::setAgentRuntimeMarkerContent(b.Origin, b.PrincipalID, paths,
                                                         pellmorsync::kRuntimeStopRequiredMarker, true, "1\n"));
  ASSERT_FALSE(base::MkdirAll(P("empty-bin"), 0700));
  pid_t pid = Spawn({"bus", "run"}, "refused", {{"PATH", P("empty-bin")}});
  auto refused = Wait(pid, "refused");
  EXPECT_EQ(refused.code, 1);
  // Exit code 1 is also what a start refused by the singleton lock gives, so the message is what
  // tells the two apart.
  EXPECT_NE(refused.err.find("Docker is unavailable while principal runtime cleanup is pending"), std::string::npos)
      << refused.err;
}

// The stop runs in this process and the competing daemon in another, so the test covers a lock
// between processes.
TEST_F(PrincipalAuditProgramTest, ADaemonStartedDuringAStopWaitsForIt) {
  InitHome({});
  pellmorbus::Paths paths = HomePaths();
  pellmorsync::PrincipalBinding b = testing::AddFixtureBinding(paths, "ag_alpha", "acme.alpha");
  auto key = pellmorsync::AgentBindingStableKey(b.Origin, b.PrincipalID);
  auto owner = principalDockerOwnershipFor(b.DaemonID, paths);
  ASSERT_TRUE(key && owner);
  principalDockerTarget target = principalDockerTargetFor(*key, *owner);
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(target, paths));
  ASSERT_FALSE(pellmorsync::setAgentRuntimeMarkerContent(b.Origin, b.PrincipalID, paths,
                                                         pellmorsync::kRuntimeCreatedMarker, true, "1\n"));
  pellmorbus::testing::FakeDocker docker(P("docker"));
  docker.AddContainer(target.container, testing::OwnershipLabels(target), true);
  // At the stop's first docker command the lock is held: a daemon started
  // then must refuse.
  pellmorbus::testing::ProgramOutcome during;
  // The override below is called for every docker command of the stop; the flag lets just the
  // first one launch a daemon.
  bool started = false;
  base::ScopedOverride run(principalDockerRun, [&](const base::Context& c, const std::string& prog,
                                                   const principalDockerArgs& a) {
    if (!started) {
      started = true;
      pid_t pid = Spawn({"bus", "run"}, "during");
      // Waiting here keeps the stop inside its docker command until the other daemon has exited,
      // so the refusal surely falls within the time the lock is held.
      during = Wait(pid, "during");
    }
    // Passed on to the real runner, so the stop still does its work against the fake docker.
    return principalDockerCombinedOutput(c, prog, a);
  });
  ASSERT_FALSE(stopPrincipalRuntime(base::Background(), false, paths, b));
  EXPECT_EQ(during.code, 1);
  EXPECT_NE(during.err.find("another pellmor daemon appears to be running for home"), std::string::npos)
      << during.err;
  // The refused daemon did not keep the stop from finishing its removal.
  EXPECT_FALSE(docker.HasContainer(target.container));
  // Once the stop returned, a daemon starts.
  StartDaemon();
  EXPECT_EQ(StopDaemon().code, 0);
}

}  // namespace
}  // namespace pellmor::cmd
