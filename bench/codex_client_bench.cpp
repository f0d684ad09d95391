// What every native Codex operation pays before its first request: starting
// the Codex proxy child, the WebSocket handshake over its pipes, and
// "initialize" (ProbeEndpointAtGeneration against the fake app-server, with
// the executable pinned). Reports p50 and p99 of the per-call latency.
//
//   build/bench/codex_client_bench
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_latency.h"
#include "bench/bench_temp_dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/testing/codex_fixture.h"
#include "internal/testing/fake_codex_app_server.h"

namespace {

void BM_ProbeEndpointAtGeneration(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-codex-client");
  ::chmod(dir.File("").c_str(), 0700);
  const std::string home = dir.File("cx");
  if (base::MkdirAll(home, 0700)) std::abort();
  auto installed = pellmorbus::testing::InstallFakeCodex(home, "1.0.0");
  auto codex = installed ? base::Realpath(*installed) : base::Result<std::string>(std::unexpected(installed.error()));
  if (!codex) {
    state.SkipWithError(codex.error().Message().c_str());
    return;
  }
  auto gen = pellmorbus::trustedExecutableGeneration(*codex, "Codex proxy binary");
  if (!gen) {
    state.SkipWithError(gen.error().Message().c_str());
    return;
  }
  pellmorbus::testing::FakeCodexAppServer server;
  if (base::Error e = server.Start(home)) {
    state.SkipWithError(e.Message().c_str());
    return;
  }
  pellmorbus::ExecCodexAppServerClient client;
  client.Version = "bench";
  client.GenerationRoot = dir.File("generations");
  const base::Context ctx = base::Background();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto e = client.ProbeEndpointAtGeneration(ctx, home, *codex, gen->generation);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!e) {
      state.SkipWithError(e.error().Message().c_str());
      break;
    }
  }
  pellmor::bench::ReportPercentiles(state, ms, "ms");
}
BENCHMARK(BM_ProbeEndpointAtGeneration)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
