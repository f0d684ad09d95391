// The daemon installs an enrollment the service offers, with `pellmor bus
// run` against the fake service.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/testing/fake_service_agents.h"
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

}  // namespace
}  // namespace pellmor::cmd
