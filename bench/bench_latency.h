// The latency counters of a benchmark that times each iteration itself.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace pellmor::bench {

// Sets the counters p50_<unit> and p99_<unit> of state to the samples at
// those quantiles (the one at rank q·n counted from the smallest); none when
// there are no samples.
inline void ReportPercentiles(benchmark::State& state, std::vector<double> samples, const std::string& unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())))];
  };
  state.counters["p50_" + unit] = at(0.50);
  state.counters["p99_" + unit] = at(0.99);
}

}  // namespace pellmor::bench
