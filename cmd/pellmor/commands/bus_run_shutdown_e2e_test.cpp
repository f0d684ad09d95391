// `bus run` stopped by SIGTERM while clients keep it busy: the real
// program, many connections in flight, stopped again and again.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using std::chrono::seconds;

class BusRunShutdownTest : public PellmorProgramTest {
 protected:
  // The rounds of the suite run; PELLMOR_TEST_SHUTDOWN_ROUNDS asks for more.
  static int Rounds() {
    const char* v = std::getenv("PELLMOR_TEST_SHUTDOWN_ROUNDS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 5;
  }

  std::string OwnerLine(const std::string& id, const std::string& op, const nlohmann::json& params) {
    auto cap = pellmorbus::ReadPrivateCapability(HomePaths().Home, HomePaths().OwnerCapability, "owner capability file");
    EXPECT_TRUE(cap);
    nlohmann::json req{{"id", id}, {"op", op}, {"auth", {{"mode", "owner"}, {"capability", cap ? *cap : ""}}},
                       {"params", params}};
    return req.dump() + "\n";
  }
};

// Clients connect, ask and read as fast as they can while the daemon gets
// SIGTERM. Every stop ends in a clean exit (no crash of a connection still
// logging its answer while the process tears down), and a request that was
// in flight when the signal came is answered before the process ends.
TEST_F(BusRunShutdownTest, SigtermWithManyClientsInFlightExitsCleanlyAndAnswersThem) {
  InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
  const std::string list = OwnerLine("req_shutdownlist", "messages.list", {{"bot", "alpha"}});
  const std::string wait = OwnerLine("req_shutdownwait", "messages.wait", {{"bot", "alpha"}, {"timeout_ms", 2000}});
  const std::string health = R"({"id":"req_shutdownhealth","op":"health","params":{"brief":true}})" "\n";
  for (int round = 0, rounds = Rounds(); round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartDaemon();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        while (!stop.load()) {
          auto conn = base::DialUnix(socket_, seconds(2));
          if (!conn) continue;  // the socket is gone: the daemon is stopping
          conn->SetDeadline(base::DeadlineAfter(seconds(20)));
          if (conn->Write(c % 2 ? list : health)) continue;
          base::LineReader reader(*conn);
          if (reader.ReadLine(1 << 22)) ++answered;
        }
      });
    }
    // A wait that is still running when the signal comes.
    auto held = base::DialUnix(socket_, seconds(2));
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_FALSE(held->Write(wait));
    ASSERT_TRUE(pellmorbus::testing::WaitUntil([&] { return answered.load() >= 20; }));
    ::kill(daemon_, SIGTERM);
    held->SetDeadline(base::DeadlineAfter(seconds(20)));
    base::LineReader reader(*held);
    auto line = reader.ReadLine(1 << 20);
    pellmorbus::testing::ProgramOutcome out = StopDaemon(0);
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(out.signal, 0) << out.err;
    EXPECT_EQ(out.code, 0) << out.err;
    ASSERT_TRUE(line) << "the wait in flight got no answer: " << line.error().Message();
    EXPECT_EQ(nlohmann::json::parse(*line)["id"], "req_shutdownwait") << *line;
  }
}

}  // namespace
}  // namespace pellmor::cmd
