#include "internal/pellmorbus/messages/install.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorbus {
namespace {

using nlohmann::json;
using testing::FixtureAgent;

class MessageDaemonTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, beta_}));
  }
  std::shared_ptr<Daemon> StartWithMessages() {
    DaemonOptions o = Options();
    InstallMessageHooks(o.Hooks);
    return Start(std::move(o));
  }
  json Ok(const std::string& op, json params) {
    SocketResponse r = Call(op, std::move(params), Owner());
    EXPECT_TRUE(r.OK) << op << ": " << (r.Error ? r.Error->Code + " " + r.Error->Message : "");
    return ResultOf(r);
  }
  static json SendParams(std::string body) {
    return {{"from_bot", "alpha"}, {"to", {"beta"}}, {"body", {{"format", "markdown"}, {"content", body}}}};
  }

  FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
};

TEST_F(MessageDaemonTest, SendReceiveAckThroughTheSocket) {
  ASSERT_TRUE(StartWithMessages());
  json sent = Ok("messages.send", SendParams("hello"));
  ASSERT_EQ(sent["messages"].size(), 1u);
  std::string id = sent["messages"][0]["id"];
  EXPECT_EQ(sent["messages"][0]["profile"], "acme.beta");

  json got = Ok("messages.receive", {{"profile", "acme.beta"}, {"message_id", id}});
  EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
  EXPECT_EQ(got["message"]["delivery"]["claim_holder"], "owner:acme.beta");

  json acked = Ok("messages.ack", {{"profile", "acme.beta"}, {"message_id", id}});
  EXPECT_EQ(acked["state"], "acked");
  json list = Ok("messages.list", {{"profile", "acme.beta"}, {"state", "acked"}});
  ASSERT_EQ(list["messages"].size(), 1u);
  EXPECT_EQ(list["messages"][0]["id"], id);
}

TEST_F(MessageDaemonTest, ProfileViewFollowsReload) {
  ASSERT_TRUE(StartWithMessages());
  FixtureAgent gamma{.handle = "acme.gamma", .bot_name = "gamma"};
  json p = SendParams("hi");
  p["to"] = {"gamma"};
  SocketResponse before = Call("messages.send", p, Owner());
  ASSERT_FALSE(before.OK);
  EXPECT_EQ(before.Error->Code, "NOT_FOUND");

  ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, beta_, gamma}));
  json reload = Ok("reload-profiles", json::object());
  EXPECT_EQ(reload["added"], json::array({"acme.gamma"}));
  json sent = Ok("messages.send", p);
  EXPECT_EQ(sent["messages"][0]["profile"], "acme.gamma");
}

}  // namespace
}  // namespace pellmorbus
