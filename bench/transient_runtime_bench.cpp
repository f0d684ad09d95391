// Transient runtimes of a real `pellmor bus run`: one main runtime (the fake
// runtime as "claude" in a tmux session of its own) started with
// runtime.start, then
//   BM_RuntimeStatus: the latency of runtime.status on the socket (p50 and
//     p99 in milliseconds; each answer verifies the runtime in its pane);
//   BM_IdleMainPollerCPU: the daemon's CPU time per minute while that main
//     runtime has nothing to be nudged with (user + system, from /proc).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_bus_daemon.h"
#include "bench/bench_latency.h"
#include "bench/bench_temp_dir.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The daemon with one main runtime of acme.alpha started.
class TransientBenchDaemon {
 public:
  explicit TransientBenchDaemon(const pellmor::bench::TempDir& dir)
      : d_(dir, {pellmorbus::testing::FixtureAgent{.handle = "acme.alpha", .bot_name = "alpha"}},
           {{"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}}) {
    error_ = d_.error().empty() ? startRuntime() : d_.error();
  }
  const std::string& error() const { return error_; }
  json call(const std::string& op, json params) { return d_.call(op, "acme.alpha", std::move(params)); }

  // The daemon's CPU time so far (user + system), in clock ticks.
  long cpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(d_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) {
        stime = std::stol(f);
        break;
      }
    }
    return utime + stime;
  }

 private:
  std::string startRuntime() {
    json started = call("runtime.start", {{"profile", "acme.alpha"},
                                          {"cwd", d_.home()},
                                          {"runtime_command", {"claude"}},
                                          {"runtime_command_path", d_.runtimes().BinDir() + "/claude"}});
    if (!started.is_object() || started["runtime"]["state"] != "alive") return "runtime.start failed";
    d_.runtimes().TrackTmuxServer(started["runtime"]["session_name"]);
    return "";
  }

  pellmor::bench::BenchBusDaemon d_;
  std::string error_;
};

void BM_RuntimeStatus(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-transient-bench");
  TransientBenchDaemon d(dir);
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    json r = d.call("runtime.status", {{"profile", "acme.alpha"}});
    if (!r.is_object() || r["health"] != "healthy") return state.SkipWithError("runtime.status failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  pellmor::bench::ReportPercentiles(state, ms, "ms");
}
BENCHMARK(BM_RuntimeStatus)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleMainPollerCPU(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-transient-bench");
  TransientBenchDaemon d(dir);
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double cpuSeconds = 0, wallSeconds = 0;
  for (auto _ : state) {
    // The measurement window itself: the daemon is left alone.
    const long before = d.cpuTicks();
    const auto start = Clock::now();
    std::this_thread::sleep_for(15s);
    const long after = d.cpuTicks();
    if (before < 0 || after < 0) return state.SkipWithError("cannot read the daemon's CPU time");
    cpuSeconds += (after - before) / tick;
    wallSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (wallSeconds > 0) state.counters["cpu_ms_per_min"] = cpuSeconds * 1000 * 60 / wallSeconds;
}
BENCHMARK(BM_IdleMainPollerCPU)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
