// `docs import` of 2,000 documents in 200 folders into the fake service on
// loopback: a first run that creates everything, then a re-run that skips
// everything. Counters: requests sent, manifest saves, bytes and fsyncs.
#include <fcntl.h>
#include <stdlib.h>

#include <sstream>

#include <benchmark/benchmark.h>

#include "bench/bench_temp_dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/docs/docs_import.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_docs.h"
#include "internal/testing/profile_fixture.h"

namespace {

using namespace pellmorbus;

constexpr int kFolders = 200;
constexpr int kDocsPerFolder = 10;

// Members are destroyed in reverse order of declaration: lib goes before the service it was built
// on, and the temporary directory last, so keep dir first and svc ahead of lib.
struct importFixture {
  pellmor::bench::TempDir dir{"pellmor-docs-import-bench"};
  std::unique_ptr<testing::FakeService> svc;
  std::unique_ptr<testing::FakeLibraryDocs> lib;
  Paths paths;

  // HOME points into the temporary directory before any paths are resolved, and the service starts
  // before the profile is written, because the profile carries its base URL.
  importFixture() {
    ::setenv("HOME", dir.File("home").c_str(), 1);
    (void)base::MkdirAll(dir.File("home"), 0700);
    svc = std::move(*testing::FakeService::Start());
    lib = std::make_unique<testing::FakeLibraryDocs>(*svc);
    paths = *ResolvePathsForPrincipal(Principal{.Home = dir.File("home/.pellmor-io")});
    (void)EnsureBaseDirs(paths);
    testing::FixtureAgent agent{.handle = "acme.alpha", .bot_name = "alpha", .base_url = svc->BaseURL()};
    (void)testing::WriteFixtureProfile(paths, agent);
    // The handle given here, the one in the profile and the one run() imports as must agree; all
    // three are acme.alpha.
    lib->AddAgent(agent.Secret(), agent.handle);
    for (int f = 0; f < kFolders; ++f) {
      // Twenty folders share a group: f = 37 gives group-1/folder-37, and 200 folders fill group-0
      // to group-9.
      std::string folder = dir.File("tree/group-" + std::to_string(f / 20) + "/folder-" + std::to_string(f));
      (void)base::MkdirAll(folder, 0700);
      for (int d = 0; d < kDocsPerFolder; ++d) {
        auto fd = base::Open(folder + "/doc-" + std::to_string(d) + ".md", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)base::WriteAll(fd->get(), "# Doc " + std::to_string(d) + "\n\nSome text of the document.\n");
      }
    }
  }
  // Takes the same profile and tree on each call, so a second call on one fixture is a re-run. The
  // command's printed output is dropped.
  base::Error run() {
    docsImportOptions opts{.Profile = "acme.alpha", .Dir = dir.File("tree")};
    std::ostringstream out;
    return docsImportCommand(base::Background(), [this](std::string_view) -> base::Result<Paths> { return paths; },
                             opts, out);
  }
};

// Reports differences from the snapshots taken before the run. Assigning a counter replaces its
// value, so with several iterations the last one's figures remain.
void report(benchmark::State& state, const importManifestWriteStats& before, size_t requestsBefore,
            const importFixture& fx) {
  importManifestWriteStats after = importManifestWrites();
  state.counters["requests"] = static_cast<double>(fx.lib->Requests().size() - requestsBefore);
  state.counters["manifest_saves"] = static_cast<double>(after.Saves - before.Saves);
  state.counters["manifest_MB"] = static_cast<double>(after.Bytes - before.Bytes) / 1e6;
  state.counters["fsyncs"] = static_cast<double>(after.Fsyncs - before.Fsyncs);
}

void BM_DocsImportFirstRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new fixture for each iteration keeps this a first run; building and removing it happen
    // while the clock is paused.
    auto fx = std::make_unique<importFixture>();
    importManifestWriteStats before = importManifestWrites();
    state.ResumeTiming();
    base::Error err = fx->run();
    state.PauseTiming();
    if (err) state.SkipWithError(err.Message().c_str());
    // The service is as new as the fixture, so its request count starts from 0.
    report(state, before, 0, *fx);
    fx.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DocsImportFirstRun)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DocsImportReRun(benchmark::State& state) {
  importFixture fx;
  // This untimed import creates the documents, leaving the loop to measure repeats only.
  if (base::Error err = fx.run()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    importManifestWriteStats before = importManifestWrites();
    size_t requests = fx.lib->Requests().size();
    base::Error err = fx.run();
    state.PauseTiming();
    if (err) state.SkipWithError(err.Message().c_str());
    report(state, before, requests, fx);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DocsImportReRun)->Unit(benchmark::kMillisecond);

}  // namespace
