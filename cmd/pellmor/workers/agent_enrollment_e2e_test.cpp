// The daemon installs an enrollment the service offers, with `pellmor bus
// run` against the fake service.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/teams/team_runtime.h"
#include "internal/testing/fake_service_agents.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/fake_service_sync_credential.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ReadFileOrEmpty;

using EnrollmentDaemonTest = ServiceOriginProgramTest;

TEST_F(EnrollmentDaemonTest, AQueuedEnrollmentBecomesALoadedProfile) {
  std::string daemonID = Pair();
  std::string token = svc_->Pairing().Daemon(daemonID)->Token;
  std::string id = svc_->Agents().QueueEnrollment(token, {.Handle = "alice.helper", .Runtime = "claude"});
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  // The worker's first pass runs at once; wait for its acknowledgement.
  (void)pellmorbus::testing::WaitUntil([&] { return !svc_->Agents().Acks().empty(); });
  auto acks = svc_->Agents().Acks();
  ASSERT_FALSE(acks.empty()) << ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  EXPECT_EQ(nlohmann::json::parse(acks[0].Body)["state"], "installed") << acks[0].Body;
  EXPECT_EQ(svc_->Agents().Enrollment(id)->State, "installed");
  // The worker logs the install once the service has answered its ack.
  EXPECT_TRUE(pellmorbus::testing::WaitUntil(
      [&] { return Has(ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl"), "agent_enrollment.installed"); }));
  ExpectReloadNames("alice.helper");
}

// With local sync v2 a team bot comes in bound: library sync provisioned
// with the daemon token, the profile carrying the daemon's identity, its
// binding published, the registry entry written and the profile loaded.
TEST_F(EnrollmentDaemonTest, ATeamBotWithLocalSyncV2IsInstalledBoundAndLoaded) {
  std::string daemonID = Pair();
  std::string token = svc_->Pairing().Daemon(daemonID)->Token;
  pellmorbus::testing::FakeSyncCredentials creds(*svc_);
  creds.Grant(token, "pmlsk2." + alice_ + ".key_1.enrollment-secret");
  pellmorbus::testing::FakeFerlinsHint hint{.Runtime = "claude", .AgentInstructions = "triage",
                                            .BotAgentID = "ag_bot1", .OwnerAgentID = "ag_owner"};
  std::string id = svc_->Agents().QueueEnrollment(token, {.Handle = "alice.helper", .Ferlins = hint});
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "1"}}));
  // The install line follows the service's answer to the ack.
  (void)pellmorbus::testing::WaitUntil([&] {
    return !svc_->Agents().Acks().empty() &&
           Has(ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl"), "agent_enrollment.installed");
  });
  const std::string log = ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  auto acks = svc_->Agents().Acks();
  ASSERT_FALSE(acks.empty()) << log;
  EXPECT_EQ(nlohmann::json::parse(acks[0].Body)["state"], "installed") << acks[0].Body << log;
  EXPECT_EQ(svc_->Agents().Enrollment(id)->State, "installed");
  EXPECT_TRUE(Has(log, "agent_enrollment.installed")) << log;
  EXPECT_GE(creds.Count(), 1u);

  auto profile = nlohmann::json::parse(ReadFileOrEmpty(home_ + "/agents/alice.helper.json"), nullptr, false);
  ASSERT_TRUE(profile.is_object());
  EXPECT_EQ(profile.value("daemon_id", ""), daemonID);
  EXPECT_EQ(profile.value("agent_id", ""), svc_->Agents().Enrollment(id)->AgentID);
  EXPECT_FALSE(profile.value("credential_kind", "").empty());
  auto bindings = nlohmann::json::parse(ReadFileOrEmpty(home_ + "/sync/bindings.json"), nullptr, false);
  ASSERT_TRUE(bindings.is_object()) << ReadFileOrEmpty(home_ + "/sync/bindings.json");
  bool bound = false;
  for (const auto& b : bindings["bindings"]) {
    bound = bound || (b["profile"] == "alice.helper" && b["enabled"] == true && b["daemon_id"] == daemonID);
  }
  EXPECT_TRUE(bound) << bindings.dump();
  auto registry = pellmorbus::DecodeFerlinsRegistryEntries(
      ReadFileOrEmpty(pellmorbus::DefaultFerlinsHomeForPaths(HomePaths()) + "/registry.json"));
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->size(), 1u);
  EXPECT_EQ((*registry)[0].Handle, "alice.helper");
  EXPECT_EQ((*registry)[0].AgentInstructions, "triage");

  ExpectReloadNames("alice.helper");
}

// The daemon's team install worker redeems a team install queued for it and
// stores the runner.
TEST_F(EnrollmentDaemonTest, AQueuedTeamInstallIsRedeemedAndStored) {
  std::string daemonID = Pair();
  std::string token = svc_->Pairing().Daemon(daemonID)->Token;
  svc_->Agents().AddTeamInstall(token, {.WorkspaceID = "fw_daemon", .Runtime = "claude"});
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  (void)pellmorbus::testing::WaitUntil([&] { return !svc_->Agents().TeamInstallAcks().empty(); });
  auto acks = svc_->Agents().TeamInstallAcks();
  ASSERT_FALSE(acks.empty()) << ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  EXPECT_EQ(nlohmann::json::parse(acks[0].Body)["state"], "installed");
  auto [record, err] = pellmorbus::readFerlinsTeamRuntimeConfig(pellmorbus::DefaultFerlinsHomeForPaths(HomePaths()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(record.WorkspaceID, "fw_daemon");
  EXPECT_EQ(record.RunnerID, svc_->Ferlins().Runners().at(0).RunnerID);
}

}  // namespace
}  // namespace pellmor::cmd
