// The daemon's team resync worker and owned-agents reconciler, with `pellmor
// bus run` against the fake service.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/teams/team_runtime.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ReadFileOrEmpty;

class TeamDaemonTest : public ServiceOriginProgramTest {
 protected:
  template <class F>
  bool WaitFor(F done) {
    return pellmorbus::testing::WaitUntil(done);
  }
};

TEST_F(TeamDaemonTest, TheResyncWorkerRegistersAStoredRunnersBots) {
  Pair();
  ASSERT_FALSE(pellmorsync::detail::writeConfig(
      HomePaths(), pellmorsync::Config{.Version = 1, .BaseURL = svc_->BaseURL(), .Root = P("docs"),
                                       .Scope = std::string(pellmorsync::kScopeReadTeamWiki), .ScopeLabel = "Wiki"}));
  const std::string team = pellmorbus::DefaultFerlinsHomeForPaths(HomePaths());
  std::string verifier = *pellmorbus::machineInstallVerifier("fw_r", team);
  auto runner = svc_->Ferlins().MintRunnerForTest("fw_r", "claude", verifier);
  svc_->Ferlins().SetManifest("fw_r",
                              {pellmorbus::testing::FakeTeamAgent{.Handle = "alice.scout", .BotSlug = "scout",
                                                                  .BotAgentID = "ag_scout", .OwnerAgentID = "ag_o",
                                                                  .AgentInstructions = "scout"}},
                              "mf_r");
  ASSERT_FALSE(pellmorbus::withFerlinsTeamRuntimeConfigLock(team, [&] {
    return pellmorbus::writeFerlinsTeamRuntimeConfigLocked(
        team, pellmorbus::ferlinsTeamRuntimeConfig{.WorkspaceID = "fw_r",
                                                   .RunnerID = runner.RunnerID,
                                                   .RunnerSecret = runner.RunnerSecret,
                                                   .BaseURL = svc_->BaseURL(),
                                                   .Runtime = "claude",
                                                   .LastManifestAgents = std::vector<std::string>{},
                                                   .InstallationID = verifier});
  }));
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& c : svc_->Ferlins().RunnerCalls()) {
      if (c.What == "team-manifest/ack") return true;
    }
    return false;
  })) << ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  ExpectReloadNames("alice.scout");
}

TEST_F(TeamDaemonTest, AnOwnedAgentMissingHereIsSelfEnrolledAndInstalled) {
  std::string daemonID = Pair();
  std::string token = svc_->Pairing().Daemon(daemonID)->Token;
  svc_->Agents().SetOwnedAgents(token, true, {pellmorbus::testing::FakeOwnedAgent{.AgentID = "ag_own", .Handle = "alice.writer"}});
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& a : svc_->Agents().Acks()) {
      if (nlohmann::json::parse(a.Body)["state"] == "installed") return true;
    }
    return false;
  })) << ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  EXPECT_EQ(svc_->Agents().SelfEnrollments().size(), 1u);
  EXPECT_TRUE(Has(ReadFileOrEmpty(home_ + "/agents/alice.writer.json"), "agent_secret"));
}

}  // namespace
}  // namespace pellmor::cmd
