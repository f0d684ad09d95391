// `messages wait` of the real program under a real daemon, waiting for a
// cloud profile's notifications on the fake service's wake socket.
#include <gtest/gtest.h>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

class MessagesWakeProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    alpha_.base_url = svc_->BaseURL();
    InitHome({alpha_});
    n().AddAgent(alpha_.handle, alpha_.BotAgentID(), alpha_.Secret());
  }
  pellmorbus::testing::FakeNotifications& n() { return svc_->Notifications(); }
  int firstPings() {
    int k = 0;
    for (const auto& t : n().WakeTexts()) k += t == R"({"type":"ping"})";
    return k;
  }

  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
};

// The wait keeps one socket across the wakes it is given, and a close for
// revoked credentials ends it with AGENT_AUTH_REVOKED.
TEST_F(MessagesWakeProgramTest, AWaitHoldsOneWakeSocketUntilTheServiceRevokesIt) {
  StartDaemon();
  pid_t waiter = Spawn({"messages", "wait", "--profile", "acme.alpha", "--timeout", "10s"}, "wait");
  ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return firstPings() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(n().WakeTargets().at(0), "/agents/me/notifications/connect?client=daemon");
  for (int unread = 1; unread <= 3; ++unread) n().SendWake("acme.alpha", unread, "ntf_" + std::to_string(unread));
  n().CloseWakes("acme.alpha", 4431);
  auto out = Wait(waiter, "wait");
  EXPECT_NE(out.code, 0) << out.out << out.err;
  EXPECT_TRUE(Has(out.out + out.err, "AGENT_AUTH_REVOKED")) << out.out << out.err;
  EXPECT_EQ(n().WakeConnections(), 1);
  EXPECT_EQ(firstPings(), 1);
}

}  // namespace
}  // namespace pellmor::cmd
