// One live quota sample of a principal on the host script path, as the
// monitor takes it every second for each running principal: the freeze
// script over /proc (for an id with no processes here, so nothing is
// stopped), the measure of a 10,000-file document root with the frozen
// additions, and the resume script.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_temp_dir.h"
#include "cmd/pellmor/docker/admission.h"
#include "internal/base/exec.h"
#include "internal/pellmorsync/generation/admission.h"

namespace {

constexpr int kQuotaBenchFiles = 10000;

void BM_PrincipalQuotaSample(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-quota-bench");
  const std::string docs = dir.File("docs");
  for (int d = 0; d < kQuotaBenchFiles / 100; ++d) {
    const std::string sub = docs + "/d" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 100; ++f) std::ofstream(sub + "/f" + std::to_string(f) + ".md") << "x";
  }
  const std::string freeze = pellmor::cmd::principalQuotaFreezeScript(docs, 48999);
  const std::string resume = pellmor::cmd::principalQuotaResumeScript();
  for (auto _ : state) {
    base::Command c;
    c.argv = {"bash", "-c", freeze};
    base::CommandResult r = base::RunCommand(base::Background(), c);
    auto out = pellmor::cmd::parsePrincipalQuotaFreezeOutput(r.stdout_data);
    if (!out) {
      state.SkipWithError("freeze failed");
      break;
    }
    base::Error quota = pellmorsync::CheckAgentRuntimeRootQuotaWithAdditional(docs, out->bytes, out->files);
    benchmark::DoNotOptimize(quota);
    base::Command rc;
    rc.argv = {"bash", "-c", resume, "quota-resume", std::to_string(out->watchdogPID),
               std::to_string(out->watchdogStart), out->pids};
    benchmark::DoNotOptimize(base::RunCommand(base::Background(), rc));
  }
}
BENCHMARK(BM_PrincipalQuotaSample)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
