// A daemon killed with SIGKILL while claims are held, then started again:
// the real program in a throw-away home, its store checked through a
// connection of the test's own.
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using std::chrono::milliseconds;
using Outcome = pellmorbus::testing::ProgramOutcome;

// The result of a command that prints the daemon's whole response.
nlohmann::json ResultOf(const std::string& out) {
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  return j.is_object() && j.contains("result") ? j["result"] : j;
}

class RepairProgramTest : public PellmorProgramTest {
 protected:
  // The data of every "bus.startup_repair" line of the daemon log.
  std::vector<nlohmann::json> StartupRepairs() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(pellmorbus::testing::ReadFileOrEmpty(home_ + "/logs/pellmord.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j["msg"] == "bus.startup_repair") out.push_back(j["data"]);
    }
    return out;
  }

  pellmorbus::Store OpenStore() {
    auto s = pellmorbus::OpenExistingStoreFile(ctx_, home_ + "/bus/history.sqlite");
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) std::abort();
    return std::move(*s);
  }

  // A local message for acme.alpha, claimed by its owner at `at` for `lease`.
  std::string Claimed(pellmorbus::Store& store, pellmorbus::Time at, std::chrono::seconds lease) {
    auto sent = store.InsertLocalMessages(ctx_, pellmorbus::testing::SenderMessage("acme.alpha", "alpha", at));
    EXPECT_TRUE(sent) << sent.error().Message();
    const std::string id = sent->messages[0].id;
    pellmorbus::ClaimRequest c{"acme.alpha", id, "owner:acme.alpha", "", "", "", "", lease, at};
    auto claimed = store.ClaimMessage(ctx_, c);
    EXPECT_TRUE(claimed) << claimed.error().Message();
    return id;
  }

  std::string State(pellmorbus::Store& store, const std::string& id) {
    auto m = store.GetMessage(ctx_, "acme.alpha", id);
    return m ? m->delivery.state : m.error().Message();
  }

  base::Context ctx_ = base::Background();
};

TEST_F(RepairProgramTest, KilledDaemonLeavesNoMessageStuck) {
  ASSERT_NO_FATAL_FAILURE(InitHome({{.handle = "acme.alpha", .bot_name = "alpha"},
                                    {.handle = "acme.beta", .bot_name = "beta"}}));
  StartDaemon();

  // Claims held when the daemon is killed: two received through the daemon
  // (one of them then acknowledged), and one whose lease ran out a while
  // ago (made in the store directly, so the test need not wait for it).
  std::string live, acked;
  for (std::string* id : {&live, &acked}) {
    Outcome sent = Run({"messages", "send", "--bot", "beta", "--to", "alpha", "--body", "hello"});
    ASSERT_EQ(sent.code, 0) << sent.err << sent.out;
    *id = ResultOf(sent.out)["messages"][0]["id"];
    Outcome got = Run({"messages", "receive", "--bot", "alpha", "--message-id", *id});
    ASSERT_EQ(got.code, 0) << got.err << got.out;
  }
  ASSERT_EQ(Run({"messages", "ack", "--bot", "alpha", "--message-id", acked}).code, 0);
  std::string expired;
  {
    pellmorbus::Store store = OpenStore();
    expired = Claimed(store, std::chrono::system_clock::now() - std::chrono::seconds(3), std::chrono::seconds(1));
    ASSERT_FALSE(store.Close());
  }
  ASSERT_EQ(StopDaemon(SIGKILL).signal, SIGKILL);
  ASSERT_TRUE(base::Lstat(socket_)) << "SIGKILL leaves the socket file behind";

  // Without a daemon the dry run reports what start-up will do.
  Outcome dry = Run({"messages", "repair", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  const nlohmann::json requeue = {{"action", "requeue_message"}, {"from_state", "claimed"}, {"message_id", expired},
                                  {"reason", "lease_expired"},    {"to_state", "unclaimed"}};
  EXPECT_EQ(nlohmann::json::parse(dry.out),
            (nlohmann::json{{"actions", {requeue}}, {"dry_run", true}, {"initialized", true}, {"ok", true}}));

  StartDaemon();
  auto repairs = StartupRepairs();
  ASSERT_EQ(repairs.size(), 2u);
  EXPECT_EQ(repairs[0], (nlohmann::json{{"actions", 0}}));
  EXPECT_EQ(repairs[1], (nlohmann::json{{"actions", 1}}));
  {
    pellmorbus::Store store = OpenStore();
    EXPECT_EQ(State(store, expired), "unclaimed");
    EXPECT_EQ(State(store, live), "claimed");
    EXPECT_EQ(State(store, acked), "acked") << "an acknowledged message never comes back";
    ASSERT_FALSE(store.Close());
  }

  // Nothing is left for a repair through the daemon.
  Outcome applied = Run({"messages", "repair"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(nlohmann::json::parse(applied.out),
            (nlohmann::json{{"actions", nlohmann::json::array()}, {"dry_run", false}}));
}

TEST_F(RepairProgramTest, LapsedLeaseFromTheCommandLineIsReportedRepairedAndCountedAtStartup) {
  ASSERT_NO_FATAL_FAILURE(InitHome({{.handle = "acme.alpha", .bot_name = "alpha"},
                                    {.handle = "acme.beta", .bot_name = "beta"}}));
  StartDaemon();
  // Two messages received, their leases renewed to 1 s (receive itself
  // always leases for 600 s), and left until those leases have run out.
  auto send = [&]() -> std::string {
    Outcome sent = Run({"messages", "send", "--bot", "beta", "--to", "alpha", "--body", "hello"});
    EXPECT_EQ(sent.code, 0) << sent.err << sent.out;
    return ResultOf(sent.out)["messages"][0]["id"];
  };
  const std::string first = send(), second = send();
  pellmorbus::Time lapsed{};
  for (const auto& id : {first, second}) {
    Outcome got = Run({"messages", "receive", "--bot", "alpha", "--message-id", id});
    ASSERT_EQ(got.code, 0) << got.err << got.out;
    Outcome renewed = Run({"messages", "renew", "--bot", "alpha", "--message-id", id, "--lease", "1s"});
    ASSERT_EQ(renewed.code, 0) << renewed.err << renewed.out;
    auto expiry = pellmorbus::ParseStoreTime(ResultOf(renewed.out)["lease_expires_at"].get<std::string>());
    ASSERT_TRUE(expiry);
    lapsed = std::max(lapsed, *expiry);
  }
  std::this_thread::sleep_until(lapsed + milliseconds(20));

  auto requeue = [](const std::string& id) {
    return nlohmann::json{{"action", "requeue_message"}, {"from_state", "claimed"}, {"message_id", id},
                          {"reason", "lease_expired"},    {"to_state", "unclaimed"}};
  };
  Outcome dry = Run({"messages", "repair", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(nlohmann::json::parse(dry.out)["actions"], nlohmann::json::array({requeue(first), requeue(second)}));
  Outcome applied = Run({"messages", "repair", "--message-id", first});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(ResultOf(applied.out), (nlohmann::json{{"actions", {requeue(first)}}, {"dry_run", false}}));

  // The first is received again and acknowledged; the second is still
  // claimed under its lapsed lease when the daemon stops.
  Outcome again = Run({"messages", "receive", "--bot", "alpha", "--message-id", first});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(Run({"messages", "ack", "--bot", "alpha", "--message-id", first}).code, 0);
  StopDaemon();
  StartDaemon();
  auto repairs = StartupRepairs();
  ASSERT_EQ(repairs.size(), 2u);
  EXPECT_EQ(repairs[1], (nlohmann::json{{"actions", 1}}));
  pellmorbus::Store store = OpenStore();
  auto a = store.GetMessage(ctx_, "acme.alpha", first);
  auto b = store.GetMessage(ctx_, "acme.alpha", second);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->delivery.state, "acked");
  EXPECT_EQ(b->delivery.state, "unclaimed");
  ASSERT_FALSE(store.Close());
}

}  // namespace
}  // namespace pellmor::cmd
