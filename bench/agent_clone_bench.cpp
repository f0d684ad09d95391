// The clone of a live agent bundle into a stage with full budget accounting:
// 10,000 files holding 200 MiB in all (20 KiB each, in directories of 100),
// copied by descriptor with a heartbeat after every chunk and the budget's
// free-space check before every file. Counters: MB/s and files per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_temp_dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/generation_copy.h"
#include "internal/pellmorsync/seams.h"

namespace {

namespace fp = base::filepath;

// Creates one live bundle, then clones it into a stage directory once per iteration under a fresh
// budget. Each iteration begins the budget and removes the old stage with the clock stopped, times
// copyGenerationTree alone, then stops the clock again to read the budget's count and release it.
// The overrides for the agent root and free space must be in place before the first budget begins.
constexpr int kCloneBenchFiles = 10000;
constexpr size_t kCloneBenchFileBytes = 20 * 1024;

void BM_AgentGenerationClone(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-clone-bench");
  const std::string agents = dir.File("user/agents");
  std::filesystem::create_directories(dir.File("user/.pellmor-io/sync"));
  pellmorbus::Paths host;
  host.Home = dir.File("user/.pellmor-io");
  // The lambda holds agents by reference; agents is declared earlier, so it is destroyed after
  // this override.
  base::ScopedOverride<base::Result<std::string>(const pellmorbus::Paths&)> roots(
      pellmorsync::AgentRootsParent, [&](const pellmorbus::Paths&) -> base::Result<std::string> { return agents; });
  base::ScopedOverride<base::Result<int64_t>(const std::string&)> disk(
      pellmorsync::GenerationAvailableDiskBytes,
      [](const std::string&) -> base::Result<int64_t> { return int64_t{64} << 30; });
  pellmorsync::PrincipalBinding binding{.Version = 1, .PrincipalID = "ag_bench", .Kind = "agent",
                                        .Origin = "https://docs.example",
                                        .Root = agents + "/000000000000000000000001/current/docs",
                                        .CredentialID = "cred_1", .ConfigGeneration = 1, .Enabled = true};
  // Root ends in current/docs, so its parent is current and live + "/docs" names Root again.
  const std::string live = fp::Dir(binding.Root);
  const std::string body(kCloneBenchFileBytes, 'c');
  for (int i = 0; i < kCloneBenchFiles; ++i) {
    const std::string sub = live + "/docs/d" + std::to_string(i / 100);
    if (i % 100 == 0) std::filesystem::create_directories(sub);
    std::ofstream(sub + "/f" + std::to_string(i) + ".md") << body;
  }
  int64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto budget = pellmorsync::detail::beginAgentGenerationBudget(0, host, binding);
    if (!budget) {
      state.SkipWithError(budget.error().Message().c_str());
      return;
    }
    const std::string stage = dir.File("user/agents/000000000000000000000001/.generation-bench");
    // Without this, the second iteration would copy onto the first one's files instead of into an
    // absent stage.
    std::filesystem::remove_all(stage);
    state.ResumeTiming();
    auto err = pellmorsync::detail::copyGenerationTree(base::Background(), live + "/docs", stage + "/docs", nullptr,
                                                       true, **budget);
    state.PauseTiming();
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    // The count is taken while the budget is still held; the rates below use the last iteration's
    // value.
    files = (*budget)->cloned().Files;
    (*budget)->Release();
    // The clock must run again before the loop condition, because the next iteration starts with
    // PauseTiming.
    state.ResumeTiming();
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
  // Decimal megabytes: 10,000 files of 20,480 bytes make 204.8 MB per iteration, 409.6 MB over
  // two.
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(files) * kCloneBenchFileBytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AgentGenerationClone)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
