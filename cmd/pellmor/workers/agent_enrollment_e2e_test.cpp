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
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ReadFileOrEmpty;

class EnrollmentDaemonTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    SetEnv("PELLMOR_IO_BASE_URL", svc_->BaseURL());
  }
};

TEST_F(EnrollmentDaemonTest, AQueuedEnrollmentBecomesALoadedProfile) {
  std::string daemonID = Pair();
  std::string token = svc_->Pairing().Daemon(daemonID)->Token;
  std::string id = svc_->Agents().QueueEnrollment(token, {.Handle = "alice.helper", .Runtime = "claude"});
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  // The worker's first pass runs at once; wait for its acknowledgement.
  for (int i = 0; i < 1500 && svc_->Agents().Acks().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto acks = svc_->Agents().Acks();
  ASSERT_FALSE(acks.empty()) << ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  EXPECT_EQ(nlohmann::json::parse(acks[0].Body)["state"], "installed") << acks[0].Body;
  EXPECT_EQ(svc_->Agents().Enrollment(id)->State, "installed");
  EXPECT_TRUE(Has(ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl"), "agent_enrollment.installed"));
  auto reload = Run({"bus", "reload-profiles"});
  ASSERT_EQ(reload.code, 0) << reload.err;
  EXPECT_TRUE(Has(reload.out, "alice.helper")) << reload.out;
}

// The daemon's team install worker redeems a team install queued for it and
// stores the runner.
TEST_F(EnrollmentDaemonTest, AQueuedTeamInstallIsRedeemedAndStored) {
  std::string daemonID = Pair();
  std::string token = svc_->Pairing().Daemon(daemonID)->Token;
  svc_->Agents().AddTeamInstall(token, {.WorkspaceID = "fw_daemon", .Runtime = "claude"});
  StartDaemon(Env({{"PELLMOR_IO_LOCAL_SYNC_V2", "0"}}));
  for (int i = 0; i < 1500 && svc_->Agents().TeamInstallAcks().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
