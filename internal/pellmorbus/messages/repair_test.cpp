// Start-up reconciliation and messages.repair through a real daemon with a
// real store file.
#include "internal/pellmorbus/messages/repair.h"

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

using testing::DaemonTest;

class RepairDaemonTest : public DaemonTest {
 protected:
  // A local message for alpha.bot claimed by its owner 10 s ago with a 1 s
  // lease (expired now).
  std::string ExpiredClaim(Store& store) {
    const Time then = std::chrono::system_clock::now() - std::chrono::seconds(10);
    LocalMessageInput in;
    in.from_profile = "sender.bot";
    in.recipients = {{"alpha.bot", "alpha", "", ""}};
    in.body_content = "body";
    in.created_at = then;
    auto sent = store.InsertLocalMessages(ctx_, in);
    EXPECT_TRUE(sent) << sent.error().Message();
    const std::string id = sent->messages[0].id;
    ClaimRequest c{"alpha.bot", id, "owner:alpha.bot", "", "", "", "", std::chrono::seconds(1), then};
    EXPECT_TRUE(store.ClaimMessage(ctx_, c).has_value());
    return id;
  }
  std::string State(Store& store, const std::string& id) {
    auto e = store.GetMessage(ctx_, "alpha.bot", id);
    return e ? e->delivery.state : e.error().Message();
  }
  base::Context ctx_ = base::Background();
};

TEST_F(RepairDaemonTest, StartupRequeuesExpiredClaimsAndRepairAppliesThroughTheSocket) {
  std::string left;
  {
    auto store = OpenStore(ctx_, paths_);
    ASSERT_TRUE(store) << store.error().Message();
    left = ExpiredClaim(*store);
    ASSERT_FALSE(store->Close());
  }
  DaemonOptions o = Options();
  InstallRepairHooks(o.Hooks);
  auto d = Start(std::move(o));
  ASSERT_TRUE(d);
  ASSERT_EQ(log_.WithMsg("bus.startup_repair").size(), 1u);
  EXPECT_EQ(log_.WithMsg("bus.startup_repair")[0]["data"], (nlohmann::json{{"actions", 1}}));
  EXPECT_EQ(State(d->store(), left), "unclaimed");

  const std::string id = ExpiredClaim(d->store());
  SocketResponse dry = Call("messages.repair", {{"dry_run", true}}, Owner());
  ASSERT_TRUE(dry.OK);
  nlohmann::json want = nlohmann::json::parse(R"({"actions":[{"action":"requeue_message","from_state":"claimed",
      "message_id":")" + id + R"(","reason":"lease_expired","to_state":"unclaimed"}],"dry_run":true})");
  EXPECT_EQ(ResultOf(dry), want);
  EXPECT_EQ(State(d->store(), id), "claimed");

  SocketResponse applied = Call("messages.repair", {{"dry_run", false}, {"message_id", id}}, Owner());
  ASSERT_TRUE(applied.OK);
  want["dry_run"] = false;
  EXPECT_EQ(ResultOf(applied), want);
  EXPECT_EQ(State(d->store(), id), "unclaimed");
}

}  // namespace
}  // namespace pellmorbus
