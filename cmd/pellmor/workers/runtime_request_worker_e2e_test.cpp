// The runtime-request worker of a real daemon (`bus run`) paired with the
// fake service: a requested runtime is started as `pellmor run <handle>`
// (real tmux, the fake runtime) and acknowledged.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/testing/fake_service_runtime_requests.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::FakeRuntimeRequest;
using pellmorbus::testing::WaitUntil;

class RuntimeRequestProgramTest : public ServiceOriginProgramTest {
 protected:
  void SetUp() override {
    ServiceOriginProgramTest::SetUp();
    // The profile is an ordinary one (no stable agent id): with local sync
    // v2 on, which a loopback origin turns on, only registered agents may
    // run, in Docker.
    SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "0");
  }
  void TearDown() override {
    runtimes_.KillTmuxServers();
    ServiceOriginProgramTest::TearDown();
  }
  pellmorbus::testing::RuntimeHome runtimes_;
};

TEST_F(RuntimeRequestProgramTest, RequestedRuntimeStartsDetachedAndIsAcknowledged) {
  std::string why;
  if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
  InitHome({{.handle = "alice.beta", .bot_name = "beta", .managed_session = true, .base_url = svc_->BaseURL()}});
  ASSERT_EQ(runtimes_.Install(P("user"), home_), "");
  std::string daemon = Pair();
  std::string token = svc_->Pairing().Daemons().back().Token;
  svc_->RuntimeRequests().Add(token, FakeRuntimeRequest{"rr_bad", "pending", "ag_x", "../../etc", daemon, ""});
  svc_->RuntimeRequests().Add(token, FakeRuntimeRequest{"rr_beta", "pending", "ag_beta", "alice.beta", daemon, ""});
  StartDaemon(Env());

  std::vector<pellmorbus::testing::FakeRuntimeRequestAck> acks;
  ASSERT_TRUE(WaitUntil([&] {
    acks = svc_->RuntimeRequests().Acks();
    return acks.size() >= 2;
  })) << pellmorbus::testing::ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].RequestID, "rr_bad");
  EXPECT_EQ(acks[0].State, "failed");
  EXPECT_EQ(acks[1].RequestID, "rr_beta");
  EXPECT_EQ(acks[1].State, "started") << acks[1].Body;

  // The managed session runs; nothing was launched for the bad handle.
  auto status = Run({"sessions", "status", "--bot", "beta"}, Env());
  ASSERT_EQ(status.code, 0) << status.err;
  auto sessions = status.Out()["result"]["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << status.out;
  EXPECT_EQ(sessions[0]["state"], "alive");
}

}  // namespace
}  // namespace pellmor::cmd
