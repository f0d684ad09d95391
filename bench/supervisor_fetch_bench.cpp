// Fetching a release: extracting a tarball with a 64 MiB executable among
// 1,000 small entries, and the whole DownloadAndInstallPackage over the
// loopback TLS fake with both validations.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_temp_dir.h"
#include "internal/base/context.h"
#include "internal/pellmorsupervisor/registry.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/testing/fake_npm_registry.h"

namespace {

using pellmorbus::testing::TarEntry;

void BM_ExtractTarball64MiB(benchmark::State& state) {
  pellmor::bench::TempDir dir("supervisor-extract");
  std::string target = pellmorsupervisor::RuntimeTargetName().value_or("pellmor-linux-amd64");
  std::string binary(64 << 20, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<TarEntry> entries = {{.name = "package/package.json",
                                    .content = R"({"name":"@pellmor-io/cli","version":"1.2.3"})"}};
  for (int i = 0; i < 1000; ++i) entries.push_back({.name = "package/lib/f" + std::to_string(i), .content = "small"});
  entries.push_back({.name = "package/dist/" + target, .mode = 0755, .content = binary});
  std::string tarball = pellmorbus::testing::WriteTarGz(entries);
  pellmorsupervisor::PackageMetadata meta{"@pellmor-io/cli", "1.2.3", "", ""};
  for (auto _ : state) {
    if (auto err = pellmorsupervisor::extractValidatedRuntime(tarball, meta, dir.File("out"))) {
      state.SkipWithError(err.Message().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(binary.size()));
  state.counters["compressed_MiB"] = static_cast<double>(tarball.size()) / (1 << 20);
}
BENCHMARK(BM_ExtractTarball64MiB)->Unit(benchmark::kMillisecond);

void BM_DownloadAndInstallOverTLS(benchmark::State& state) {
  pellmorbus::testing::UseTestTrust();
  auto reg = pellmorbus::testing::FakeNPMRegistry::Start();
  if (!reg) {
    state.SkipWithError(reg.error().Message().c_str());
    return;
  }
  (*reg)->Publish("1.2.3", pellmorbus::testing::FakeDaemonPackage("1.2.3"));
  base::ScopedOverride origin(pellmorsupervisor::RegistryOrigin, [o = (*reg)->Origin()] { return o; });
  auto meta = pellmorsupervisor::ResolvePackageMetadata(base::Background(), "1.2.3");
  if (!meta) {
    state.SkipWithError(meta.error().Message().c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    pellmor::bench::TempDir dir("supervisor-install");
    auto installed = pellmorsupervisor::DownloadAndInstallPackage(base::Background(), dir.File("home" + std::to_string(n++)), *meta);
    if (!installed) state.SkipWithError(installed.error().Message().c_str());
  }
}
BENCHMARK(BM_DownloadAndInstallOverTLS)->Unit(benchmark::kMillisecond);

}  // namespace
