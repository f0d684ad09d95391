// The runtime store's costs: hashing an executable (the supervisor verifies
// every stored runtime at start-up and at each launch) and verifying the
// installed real program, the per-home cost of a supervisor start.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_temp_dir.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/sys.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "pellmor_build_info.h"

namespace {

void BM_HashRuntimeFile128MiB(benchmark::State& state) {
  pellmor::bench::TempDir dir("supervisor-hash");
  std::string path = dir.File("runtime");
  {
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    if (!fd) std::abort();
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 128; ++i) {
      if (base::WriteAll(fd->get(), chunk)) std::abort();
    }
  }
  for (auto _ : state) {
    auto d = pellmorsupervisor::hashRuntimeFileContext(base::Background(), path);
    if (!d) state.SkipWithError(d.error().Message().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (128LL << 20));
}
BENCHMARK(BM_HashRuntimeFile128MiB)->Unit(benchmark::kMillisecond);

void BM_ValidateInstalledRealProgram(benchmark::State& state) {
  pellmor::bench::TempDir dir("supervisor-verify");
  std::string root = dir.File("runtime");
  auto installed = pellmorsupervisor::InstallLocalRuntimeAtRoot(root, "1.2.3", PELLMOR_BINARY);
  if (!installed) {
    state.SkipWithError(installed.error().Message().c_str());
    return;
  }
  auto st = base::Lstat(*installed);
  for (auto _ : state) {
    bool ok = pellmorsupervisor::ValidateInstalledRuntimePathAtRoot(base::Background(), root, "1.2.3", *installed);
    if (!ok) state.SkipWithError("not valid");
  }
  state.counters["binary_MiB"] = st ? static_cast<double>(st->size) / (1 << 20) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (st ? st->size : 0));
}
BENCHMARK(BM_ValidateInstalledRealProgram)->Unit(benchmark::kMillisecond);

}  // namespace
