// Throughput of the transient runtime's output tail with the default limit:
// pane output read in full 32 KiB chunks (a busy runtime) and in small reads
// (a chatty one), the log replaced after every chunk as `__runtime-tail`
// does it.
//
//   build/bench/runtime_tail_bench
#include <algorithm>
#include <cstring>

#include <benchmark/benchmark.h>

#include "bench/bench_temp_dir.h"

#include "cmd/pellmor/run/output_tail.h"

namespace {

using pellmor::bench::TempDir;

void BM_RuntimeTail(benchmark::State& state) {
  const size_t total = 4 << 20;
  const size_t step = static_cast<size_t>(state.range(0));
  std::string input(total, 'x');
  for (size_t i = 0; i < total; i += 97) input[i] = '\n';
  TempDir dir("pellmor-tail-bench");
  const std::string log = dir.File("run.log");
  for (auto _ : state) {
    size_t pos = 0;
    auto read = [&](char* buf, size_t n) -> base::Result<size_t> {
      size_t k = std::min({n, step, total - pos});
      std::memcpy(buf, input.data() + pos, k);
      pos += k;
      return k;
    };
    base::Error err = pellmor::cmd::CopyRuntimeOutputTail(
        read, [](std::string_view) { return base::Error(); }, log, pellmor::cmd::kRuntimeTailDefaultBytes);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RuntimeTail)->Arg(32768)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
