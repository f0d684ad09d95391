// The agent manifest client against the fake service on loopback: one fetch
// of a manifest of 10,000 rows in 8 pages (1,250 rows a page), decoded,
// validated and merged. Counters: rows per fetch and the growth of the
// process's peak resident size over the whole run (the fake's own page
// building, in the same process, included).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_principal_docs.h"

namespace {

constexpr size_t kManifestBenchRows = 10000;
constexpr size_t kManifestBenchPageSize = 1250;

long manifestBenchPeakKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_AgentManifestFetch(benchmark::State& state) {
  auto svc = pellmorbus::testing::FakeService::Start();
  if (!svc) {
    state.SkipWithError(svc.error().Message().c_str());
    return;
  }
  auto& docs = (*svc)->PrincipalDocs();
  docs.AddAgent("as_bench_secret", "ag_bench");
  pellmorbus::testing::FakeAgentManifest m;
  for (size_t i = 0; i < kManifestBenchRows; ++i) {
    auto row = pellmorbus::testing::FakeManifestRowFor("pl_" + std::to_string(i), "doc-" + std::to_string(i),
                                                       i % 3 ? "direct-acl" : "container-grant");
    row.Name = "Document number " + std::to_string(i);
    row.Revision = static_cast<int64_t>(i);
    row.ContentHash = std::string(64, 'a');
    m.Rows.push_back(std::move(row));
  }
  m.PageSize = kManifestBenchPageSize;
  docs.SetManifest("ag_bench", std::move(m));
  pellmorsync::PrincipalBinding binding{.Version = 1, .PrincipalID = "ag_bench",
                                        .Kind = std::string(pellmorsync::kPrincipalKindAgent),
                                        .Origin = (*svc)->BaseURL(), .Enabled = true};
  base::HTTPClient client;
  long before = manifestBenchPeakKiB();
  size_t rows = 0;
  for (auto _ : state) {
    auto got = pellmorsync::FetchAgentManifest(base::Background(), client, "as_bench_secret", "", binding);
    if (!got || !got->Manifest) {
      state.SkipWithError(got ? "no manifest" : got.error().Message().c_str());
      return;
    }
    rows = got->Manifest->Rows.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_growth_kib"] = static_cast<double>(manifestBenchPeakKiB() - before);
}
BENCHMARK(BM_AgentManifestFetch)->Unit(benchmark::kMillisecond);

}  // namespace
