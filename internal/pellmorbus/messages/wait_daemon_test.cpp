// Waits through a running daemon: the rewake of a listen session against the
// daemon's listener registry, and profile reloads beside rewake waits that
// hold the profile-identity read lock.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/testing/profile_fixture.h"

namespace pellmorbus {
namespace {

using nlohmann::json;
using testing::FixtureAgent;
using namespace std::chrono_literals;

// Runs a real daemon with two fixture agents, so that waits, claims and reloads use its own
// registry and locks. A test sends from alpha to beta, then waits as beta's listen session.
class WaitDaemonTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_FALSE(testing::WriteFixtureAgents(paths_, {alpha_, beta_}));
    DaemonOptions o = Options();
    // The hooks have to be in the options before Start takes them over.
    InstallMessageHooks(o.Hooks);
    daemon_ = Start(std::move(o));
    ASSERT_TRUE(daemon_);
  }
  // Turns a failed response into an object with "error" and "message", so a test can compare or
  // search either outcome as JSON.
  json Result(const std::string& op, json params) {
    SocketResponse r = Call(op, std::move(params), Owner());
    if (!r.OK) return json{{"error", r.Error ? r.Error->Code : "?"}, {"message", r.Error ? r.Error->Message : ""}};
    return ResultOf(r);
  }
  std::string Send() {
    json sent = Result("messages.send", {{"from_bot", "alpha"}, {"to", {"beta"}}, {"body", {{"format", "markdown"}, {"content", "hi"}}}});
    EXPECT_TRUE(sent.contains("messages")) << sent;
    return sent["messages"][0]["id"];
  }
  // The token plays the listen session; whether the wait may receive depends on who holds the
  // claim of acme.beta at that moment.
  json Rewake(const std::string& token) {
    return Result("messages.wait", {{"profile", "acme.beta"},
                                    {"rewake", true},
                                    {"timeout_ms", 2000},
                                    {"listen_session", token},
                                    {"expected_credential_fingerprint", testing::FixtureFingerprint(beta_)}});
  }

  FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
  std::shared_ptr<Daemon> daemon_;
};

TEST_F(WaitDaemonTest, RewakeOfAListenSessionReceivesUnderItsClaim) {
  EXPECT_EQ(Rewake("launch-42"), (json{{"claim_lost", true}}));  // the handle is not claimed
  daemon_->listenerRegistry().claimListen("acme.beta", "launch-42", base::Now());
  std::string id = Send();
  json got = Rewake("launch-42");
  ASSERT_TRUE(got.contains("message")) << got;
  EXPECT_EQ(got["message"]["id"], id);
  EXPECT_EQ(got["message"]["delivery"]["state"], "claimed");
  EXPECT_EQ(Rewake("launch-43"), (json{{"claim_lost", true}}));  // another session holds the claim
  // The one message sent is already claimed by the first rewake, so a poll by the owner finds
  // nothing ready.
  EXPECT_EQ(Result("messages.wait", {{"profile", "acme.beta"}, {"timeout_ms", 0}}), (json{{"timeout", true}}));
}

// Reloads run without a pause while 60 rounds of send, rewake and acknowledge go on beside them.
TEST_F(WaitDaemonTest, ProfileReloadsBesideRewakeWaitsNeverDeadlock) {
  daemon_->listenerRegistry().claimListen("acme.beta", "launch-42", base::Now());
  constexpr int kIterations = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> reloads{0};
  auto reloader = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      // Counts only reloads that succeeded, so the final check shows that the two sides really ran
      // beside each other.
      if (!Result("reload-profiles", json::object()).contains("error")) reloads.fetch_add(1);
    }
  });
  auto waits = std::async(std::launch::async, [&] {
    int received = 0;
    for (int i = 0; i < kIterations; ++i) {
      std::string id = Send();
      json got = Rewake("launch-42");
      if (got.contains("message") && got["message"]["id"] == id) ++received;
      // Takes the message out of the queue, so that the next round's rewake meets its own message
      // and the id comparison holds.
      Result("messages.ack", {{"profile", "acme.beta"}, {"message_id", id}});
    }
    return received;
  });
  // The time limit turns a deadlock into a failure; a plain get() would block for good.
  bool finished = waits.wait_for(120s) == std::future_status::ready;
  stop.store(true);
  if (!finished) {
    ADD_FAILURE() << "rewake waits did not finish beside profile reloads";
    std::abort();  // stuck on a lock: end the test process instead of hanging
  }
  // Returns because stop was set above; the reloader leaves its loop after the reload in progress.
  reloader.get();
  // Every round must have received exactly the message it sent; one lost claim or timeout makes
  // the count fall short.
  EXPECT_EQ(waits.get(), kIterations);
  EXPECT_GT(reloads.load(), 0);
}

}  // namespace
}  // namespace pellmorbus
