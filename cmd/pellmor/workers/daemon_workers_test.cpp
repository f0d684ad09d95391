#include "cmd/pellmor/workers/daemon_workers.h"

#include <gtest/gtest.h>

#include "cmd/pellmor/commands/bus_run.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/testing/profile_fixture.h"

namespace pellmor::cmd {
namespace {

// A start with local sync v2 off retires the Docker sessions a v2 run left:
// each principal's runtime gets its explicit stop committed, then the
// records go dead and the retirement marker goes.
class LocalSyncV2RetirementTest : public pellmorbus::testing::AccountHomeTest {
 protected:
  void WriteDockerSession() {
    pellmorbus::testing::FixtureAgent agent{.handle = "acme.alpha", .bot_name = "alpha"};
    auto s = pellmorbus::testing::WriteFixtureSession(paths_, agent);
    ASSERT_TRUE(s) << s.error().Message();
    pellmorbus::SessionRecord r = s->record;
    r.Host = "docker";
    r.SyncBinding = claim_;
    ASSERT_FALSE(pellmorbus::WriteSessionRecord(paths_, r));
  }
  bool RetirementPending() {
    auto pending = pellmorbus::LocalSyncV2RetirementPending(paths_);
    EXPECT_TRUE(pending);
    return pending && *pending;
  }
  std::string OnlyRecordState() {
    auto listed = pellmorbus::ListSessionRecords(paths_);
    EXPECT_TRUE(listed);
    return listed && listed->size() == 1 ? (*listed)[0].State : "<not one record>";
  }

  pellmorbus::PrincipalBindingClaim claim_{.PrincipalID = "ag_alpha",
                                           .Origin = "https://agents.example",
                                           .CredentialID = "cred_1",
                                           .DaemonID = "dmn_1",
                                           .ConfigGeneration = 1};
};

TEST_F(LocalSyncV2RetirementTest, CommitsTheExplicitStopOfEachPrincipal) {
  WriteDockerSession();
  ASSERT_FALSE(RetireLocalSyncV2DisabledSessionState(paths_));
  auto epoch = pellmorsync::AgentRuntimeExplicitStopEpoch(claim_.Origin, claim_.PrincipalID, paths_);
  ASSERT_TRUE(epoch) << epoch.error().Message();
  EXPECT_EQ(*epoch, 1u);
  EXPECT_FALSE(RetirementPending());
  EXPECT_EQ(OnlyRecordState(), "dead");
}

TEST_F(LocalSyncV2RetirementTest, AnUnfinishedRuntimeCleanupKeepsTheRetirementPending) {
  WriteDockerSession();
  ASSERT_FALSE(pellmorsync::SetAgentRuntimeCleanupPendingState(claim_.Origin, claim_.PrincipalID, paths_, true,
                                                               true, false));
  base::Error err = RetireLocalSyncV2DisabledSessionState(paths_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "agent runtime cleanup must be finalized before committing post-cleanup stop");
  EXPECT_TRUE(RetirementPending());
  EXPECT_EQ(OnlyRecordState(), "alive");
}

}  // namespace
}  // namespace pellmor::cmd
