// SIGTERM of a real `pellmor bus run` while clients keep it busy, again and
// again (the long form of the shutdown program test):
//   BM_SigtermUnderLoad: each iteration starts a daemon, lets eight clients
//     connect, ask and read as fast as they can, sends SIGTERM with a wait
//     request in flight and collects the process. Counters: stops, crashes
//     (a stop that did not end in exit status 0), unanswered (the wait in
//     flight got no answer) and answered (requests answered before the
//     signal, per stop).
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_bus_daemon.h"
#include "bench/bench_temp_dir.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string ownerLine(const std::string& cap, const std::string& id, const std::string& op, const json& params) {
  return json{{"id", id}, {"op", op}, {"auth", {{"mode", "owner"}, {"capability", cap}}}, {"params", params}}.dump() +
         "\n";
}

void BM_SigtermUnderLoad(benchmark::State& state) {
  long stops = 0, crashes = 0, unanswered = 0, answeredTotal = 0;
  for (auto _ : state) {
    pellmor::bench::TempDir dir("pellmor-shutdown-bench");
    pellmor::bench::BenchBusDaemon d(dir, {pellmorbus::testing::FixtureAgent{.handle = "acme.alpha", .bot_name = "alpha"}},
                                     {});
    if (!d.error().empty()) {
      state.SkipWithError(d.error().c_str());
      return;
    }
    auto cap = pellmorbus::ReadPrivateCapability(d.paths().Home, d.paths().OwnerCapability, "owner capability file");
    if (!cap) {
      state.SkipWithError("no owner capability");
      return;
    }
    const std::string list = ownerLine(*cap, "req_benchlist", "messages.list", {{"bot", "alpha"}});
    const std::string wait = ownerLine(*cap, "req_benchwait", "messages.wait", {{"bot", "alpha"}, {"timeout_ms", 2000}});
    const std::string health = R"({"id":"req_benchhealth","op":"health","params":{"brief":true}})" "\n";
    const std::string socket = d.paths().Socket;
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        while (!stop.load()) {
          auto conn = base::DialUnix(socket, 2s);
          if (!conn) continue;
          conn->SetDeadline(base::DeadlineAfter(20s));
          if (conn->Write(c % 2 ? list : health)) continue;
          base::LineReader reader(*conn);
          if (reader.ReadLine(1 << 22)) ++answered;
        }
      });
    }
    auto held = base::DialUnix(socket, 2s);
    bool waitSent = held && !held->Write(wait);
    for (int i = 0; i < 2000 && answered.load() < 20; ++i) std::this_thread::sleep_for(5ms);
    long before = answered.load();
    ::kill(d.pid(), SIGTERM);
    bool gotAnswer = false;
    if (waitSent) {
      held->SetDeadline(base::DeadlineAfter(20s));
      base::LineReader reader(*held);
      gotAnswer = static_cast<bool>(reader.ReadLine(1 << 20));
    }
    int status = d.stop(0);
    stop = true;
    for (auto& t : clients) t.join();
    ++stops;
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++crashes;
    if (!gotAnswer) ++unanswered;
    answeredTotal += before;
  }
  state.counters["stops"] = static_cast<double>(stops);
  state.counters["crashes"] = static_cast<double>(crashes);
  state.counters["unanswered"] = static_cast<double>(unanswered);
  state.counters["answered_per_stop"] = stops ? static_cast<double>(answeredTotal) / stops : 0;
}
BENCHMARK(BM_SigtermUnderLoad)->Iterations(45)->Unit(benchmark::kMillisecond);

}  // namespace
