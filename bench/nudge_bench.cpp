// Send to settled for a managed bot: `messages.send` on the socket of a real
// `pellmor bus run`, the daemon's nudge typed into the bot's tmux pane (submit
// delay 0), and the fake runtime in that pane acting as the agent (`pellmor
// messages receive`, then `pellmor activity complete`). One iteration is one
// message, from its send until the store shows it acknowledged. Reports the
// p50 and p99 of those latencies in milliseconds. The session is launched
// (and its startup instruction typed) by a warm-up message first.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_bus_daemon.h"
#include "bench/bench_latency.h"
#include "bench/bench_temp_dir.h"
#include "internal/testing/fake_runtime.h"
#include "pellmor_build_info.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NudgeBenchDaemon {
 public:
  explicit NudgeBenchDaemon(const pellmor::bench::TempDir& dir)
      : d_(dir,
           {pellmorbus::testing::FixtureAgent{.handle = "acme.alpha", .bot_name = "alpha"},
            pellmorbus::testing::FixtureAgent{.handle = "acme.beta", .bot_name = "beta", .managed_session = true}},
           {{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "0"}}, [](pellmor::bench::BenchBusDaemon& d) -> std::string {
             return pellmorbus::testing::WriteFakeRuntimeSettings(
                        d.home(), "settings", std::string("pellmor=") + PELLMOR_BINARY + "\nagent=complete\n")
                        ? ""
                        : "fake runtime settings";
           }) {}
  const std::string& error() const { return d_.error(); }

  // Sends one message from alpha to beta; its id ("" on failure).
  std::string send() {
    json r = d_.call("messages.send", "acme.alpha",
                     {{"to", {"acme.beta"}}, {"body", {{"format", "markdown"}, {"content", "bench"}}}});
    return r.is_null() ? "" : r["messages"][0]["id"].get<std::string>();
  }
  // Waits until the message, sent after the last one settled, is
  // acknowledged (false after the bound).
  bool waitAcked(const std::string& id, std::chrono::seconds bound = 60s) {
    json params = {{"profile", "acme.beta"}, {"state", "acked"}, {"limit", 1}};
    if (!lastAcked_.empty()) params["cursor"] = lastAcked_;
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      json r = d_.call("messages.list", "acme.beta", params);
      if (!r.is_null() && !r["messages"].empty() && r["messages"][0]["id"] == id) {
        lastAcked_ = id;
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  pellmor::bench::BenchBusDaemon d_;
  std::string lastAcked_;
};

void BM_SendToSettled(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-nudge-bench");
  NudgeBenchDaemon d(dir);
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  const std::string warm = d.send();
  if (warm.empty() || !d.waitAcked(warm, 120s)) return state.SkipWithError("the warm-up message was not settled");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string id = d.send();
    if (id.empty()) return state.SkipWithError("send failed");
    if (!d.waitAcked(id)) return state.SkipWithError("a message was not settled");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (ms.empty()) return;
  pellmor::bench::ReportPercentiles(state, ms, "ms");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendToSettled)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
