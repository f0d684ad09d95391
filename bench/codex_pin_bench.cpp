// The hashing cost of every native Codex dispatch: pinning a 100 MB Codex
// executable to its snapshot (a hash of the live file, then a hash of the
// snapshot on the handle that will run), with the snapshot already made.
//
//   build/bench/codex_pin_bench
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_temp_dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/generations.h"

namespace {

void BM_PinCodexExecutable100MB(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-codex-pin");
  ::chmod(dir.File("").c_str(), 0700);
  ::mkdir(dir.File("bin").c_str(), 0700);
  ::mkdir(dir.File("codex-home").c_str(), 0700);
  const std::string codex = dir.File("bin/codex");
  {
    auto fd = base::Open(codex, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    if (!fd) std::abort();
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 100; i++) {
      chunk[0] = static_cast<char>(i);
      if (base::WriteAll(fd->get(), chunk)) std::abort();
    }
  }
  auto gen = pellmorbus::trustedExecutableGeneration(codex, "bound Codex binary");
  if (!gen) {
    fmt::print(stderr, "generation: {}\n", gen.error().Message());
    std::abort();
  }
  const std::string root = dir.File("generations");
  for (auto _ : state) {
    auto pin = pellmorbus::pinCodexExecutableForExec(root, dir.File("codex-home"), codex, gen->generation);
    if (!pin) {
      state.SkipWithError(pin.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(pin->handle.get());
  }
  state.SetBytesProcessed(state.iterations() * 2 * (100 << 20));
}
BENCHMARK(BM_PinCodexExecutable100MB)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
