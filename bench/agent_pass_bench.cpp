// Agent sync passes against the fake service on loopback.
//
// BM_AgentPassUnchanged: the path the supervisor takes every minute for
// every agent whose manifest did not change: one conditional manifest
// request answered 304, then the readiness check of the live generation.
// Counters: p50 and p99 of one pass in microseconds.
//
// BM_AgentGenerationBuild/<n>/<second>: the plan and commit of a new
// generation of n documents of 10 KiB, a tenth of them placed three times
// (second = 1: a second generation after every document changed; the first
// is not timed). Counters: all bytes the process wrote during the pass
// (bytes_written, beside the documents' own document_bytes), its fsyncs
// through the file steps, the journal's saves and the bytes they wrote
// (whole bases and log records), host admission walks, the peak resident
// size and its growth; the process's CPU time is the bench's own column. A generation that the per-generation file bound refuses is
// reported with quota_refused=1 and the time until the refusal.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_latency.h"
#include "bench/bench_temp_dir.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/generation/agent_budget.h"
#include "internal/pellmorsync/generation/agent_journal.h"
#include "internal/pellmorsync/generation/agent_pass.h"
#include "internal/pellmorsync/generation/publication.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_principal_docs.h"
#include "internal/testing/profile_fixture.h"

namespace {

long passBenchPeakKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A host home with one bound agent whose manifest the fake serves.
struct passBenchHome {
  pellmor::bench::TempDir dir{"pellmor-agent-pass-bench"};
  std::unique_ptr<pellmorbus::testing::FakeService> svc;
  pellmorbus::Paths host;
  pellmorbus::AgentProfile profile;
  pellmorsync::PrincipalBinding binding;
  std::optional<base::ScopedOverride<base::Result<std::string>(const pellmorbus::Paths&)>> roots;
  std::optional<base::ScopedOverride<base::Result<int64_t>(const std::string&)>> disk;
  std::optional<base::ScopedOverride<base::Error(const std::string&, const std::string&, const std::string&)>> keys;

  base::Error Init(int documents) {
    ::setenv("PELLMOR_IO_LOCAL_SYNC_V2", "1", 1);
    std::filesystem::create_directories(dir.File("user/.pellmor-io"));
    BASE_ASSIGN_OR_RETURN(host, pellmorbus::ResolvePaths(dir.File("user/.pellmor-io")));
    const std::string agents = dir.File("user/agents");
    roots.emplace(pellmorsync::AgentRootsParent,
                  [agents](const pellmorbus::Paths&) -> base::Result<std::string> { return agents; });
    disk.emplace(pellmorsync::GenerationAvailableDiskBytes,
                 [](const std::string&) -> base::Result<int64_t> { return int64_t{64} << 30; });
    keys.emplace(pellmorsync::KeyringStore, [](const std::string&, const std::string&, const std::string&) {
      return base::Error::New("no keyring");
    });
    BASE_ASSIGN_OR_RETURN(svc, pellmorbus::testing::FakeService::Start());
    pellmorbus::testing::FixtureAgent agent;
    agent.handle = "bench.alpha";
    agent.bot_name = "alpha";
    agent.secret = "as_secret_bench_0123456789";
    agent.bot_agent_id = "ag_bench";
    agent.base_url = svc->BaseURL();
    auto& docs = svc->PrincipalDocs();
    docs.AddAgent(agent.secret, agent.bot_agent_id);
    pellmorbus::testing::FakeAgentManifest m;
    const std::string body(10 * 1024 - 32, 'x');
    for (int i = 0; i < documents; ++i) {
      const std::string slug = "doc-" + std::to_string(i);
      docs.Put(slug, "# Document " + std::to_string(i) + "\n\n" + body + "\n", 1, "lin_" + slug);
      const int placements = i % 10 == 0 ? 3 : 1;
      for (int p = 0; p < placements; ++p) {
        auto row = pellmorbus::testing::FakeManifestRowFor("pl_" + std::to_string(i) + "_" + std::to_string(p), slug);
        row.Name = "Document " + std::to_string(i) + (p ? " copy " + std::to_string(p) : "");
        m.Rows.push_back(std::move(row));
      }
    }
    docs.SetManifest(agent.bot_agent_id, std::move(m));
    BASE_ASSIGN_OR_RETURN(profile, pellmorbus::testing::WriteFixtureBoundProfile(
                                       host, agent,
                                       pellmorbus::AgentProfileBinding{.AgentID = agent.bot_agent_id,
                                                                       .CredentialID = "cred_bench",
                                                                       .CredentialKind = std::string(
                                                                           pellmorbus::kCredentialKindAgentLocal),
                                                                       .DaemonID = "ld_bench"}));
    BASE_ASSIGN_OR_RETURN(binding, pellmorsync::UpsertAgentBindingWithLifecycle(base::Background(), nullptr, host,
                                                                                 profile));
    return base::Error();
  }
  base::Result<pellmorsync::OnceResult> Pass(std::shared_ptr<base::HTTPClient> client) {
    return pellmorsync::onceAgentBinding(base::Background(), std::move(client), nullptr, nullptr, host, binding,
                                         profile);
  }
};

void BM_AgentPassUnchanged(benchmark::State& state) {
  passBenchHome home;
  if (base::Error err = home.Init(20)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto client = std::make_shared<base::HTTPClient>();
  if (auto first = home.Pass(client); !first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto got = home.Pass(client);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!got || !got->SnapshotID.empty()) {
      state.SkipWithError(got ? "the manifest was not unchanged" : got.error().Message().c_str());
      return;
    }
  }
  pellmor::bench::ReportPercentiles(state, micros, "us");
}
BENCHMARK(BM_AgentPassUnchanged)->Unit(benchmark::kMicrosecond)->Iterations(300);

// Bytes this process has written through write(2) and its relatives.
int64_t passBenchWrittenBytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  long long v = 0;
  int64_t out = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "wchar: %lld", &v) == 1) out = v;
  }
  std::fclose(f);
  return out;
}

// Every document of the library changed (new text, revision 2) and a new
// manifest: the next pass builds a second generation that rewrites them all.
void passBenchChangeEverything(passBenchHome& home, int documents) {
  auto& docs = home.svc->PrincipalDocs();
  const std::string body(10 * 1024 - 40, 'y');
  for (int i = 0; i < documents; ++i) {
    const std::string slug = "doc-" + std::to_string(i);
    docs.Put(slug, "# Document " + std::to_string(i) + " (2)\n\n" + body + "\n", 2, "lin_" + slug);
  }
  docs.EditManifest("ag_bench", [](pellmorbus::testing::FakeAgentManifest& m) {
    m.SnapshotID = "snap_agent_2";
    m.ETag = "\"manifest-2\"";
  });
}

// What one pass costs: the fsyncs through the file steps, the journal's
// saves and the bytes they wrote (whole bases and log records), the bytes
// the process wrote and its processor time.
struct passBenchCounters {
  std::atomic<int64_t> journalBytes{0}, journalSaves{0}, fsyncs{0}, logSize{0};

  // Counts every fsync while it lives.
  base::ScopedOverride<base::Error(int)> Count() {
    return base::ScopedOverride<base::Error(int)>(pellmorsync::Fsync, [this](int fd) {
      ++fsyncs;
      // The journal's files (its base under temporary names, its log):
      // a save is one flush of either, and a base counts its size.
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096];
        ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n > 0) {
          target[n] = 0;
          std::string name(target);
          if (name.find("pending-generation.json") != std::string::npos) {
            journalBytes += st.st_size;
            ++journalSaves;
          } else if (name.find("pending-generation.log") != std::string::npos) {
            // An append flushes the log: what it added since the last one
            // (a new log starts from nothing).
            const int64_t grown = st.st_size - logSize.exchange(st.st_size);
            journalBytes += grown > 0 ? grown : st.st_size;
            ++journalSaves;
          }
        }
      }
      return base::Fsync(fd);
    });
  }
};

double passBenchCPUSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_AgentGenerationBuild(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  const bool second = state.range(1) != 0;
  passBenchCounters counters;
  int64_t walks = 0, written = 0;
  bool refused = false;
  // A generation holds at most 10,000 files, six charged to every new
  // placement: 2,000 documents (2,400 placements) are refused. Their rows
  // measure how the cost grows, with the bound raised for them alone.
  std::optional<base::ScopedOverride<int64_t()>> bound;
  if (documents > 1000) bound.emplace(pellmorsync::detail::agentGenerationMaxFiles, [] { return int64_t{20000}; });
  long before = passBenchPeakKiB();
  for (auto _ : state) {
    state.PauseTiming();
    passBenchHome home;
    if (base::Error err = home.Init(documents)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    if (second) {
      if (auto first = home.Pass(nullptr); !first) {
        state.SkipWithError(first.error().Message().c_str());
        return;
      }
      passBenchChangeEverything(home, documents);
    }
    auto fsync = counters.Count();
    const int64_t walksBefore = pellmorsync::detail::agentGenerationHostUsageWalks.load();
    const int64_t writtenBefore = passBenchWrittenBytes();
    state.ResumeTiming();
    auto got = home.Pass(nullptr);
    state.PauseTiming();
    written += passBenchWrittenBytes() - writtenBefore;
    walks += pellmorsync::detail::agentGenerationHostUsageWalks.load() - walksBefore;
    if (!got) {
      if (!base::Is(got.error(), pellmorsync::detail::errAgentGenerationQuotaExceeded)) {
        state.SkipWithError(got.error().Message().c_str());
        return;
      }
      refused = true;
    }
    benchmark::DoNotOptimize(got);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["quota_refused"] = refused ? 1 : 0;
  state.counters["journal_saves"] = static_cast<double>(counters.journalSaves.load()) / n;
  state.counters["journal_bytes"] = static_cast<double>(counters.journalBytes.load()) / n;
  state.counters["bytes_written"] = static_cast<double>(written) / n;
  state.counters["document_bytes"] = static_cast<double>(documents) * 10 * 1024;
  state.counters["fsyncs"] = static_cast<double>(counters.fsyncs.load()) / n;
  state.counters["host_admission_walks"] = static_cast<double>(walks) / n;
  state.counters["peak_rss_kib"] = static_cast<double>(passBenchPeakKiB());
  state.counters["peak_rss_growth_kib"] = static_cast<double>(passBenchPeakKiB() - before);
}
// Arguments: documents, then 0 for a first generation or 1 for a second one
// in which every document changed.
BENCHMARK(BM_AgentGenerationBuild)
    ->ArgsProduct({{100, 500, 1000, 2000}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// BM_AgentGenerationNearTheFileBound/<n>: a library of n documents of
// 10 KiB (a tenth placed three times) whose sealed generation holds close
// to the 10,000 files a generation may hold, and the next generation after
// one document changed, under that bound. A first generation of such a
// library is refused (six files are charged to every new placement), as a
// real library reaches this size over many generations; the bench builds
// it in one with the bound raised (not timed, flushes skipped), then puts
// the bound back. Counters: the live generation's files before the pass
// (sealed_files) and after it, wall seconds, the process's processor
// seconds, fsyncs, bytes written, the journal's saves and bytes, and the
// wall seconds of the unchanged pass after it (not timed).
void BM_AgentGenerationNearTheFileBound(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  passBenchCounters counters;
  int64_t written = 0, sealed = 0, after = 0;
  double cpu = 0, wall = 0, unchangedWall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    passBenchHome home;
    if (base::Error err = home.Init(documents)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    {
      base::ScopedOverride<int64_t()> raised(pellmorsync::detail::agentGenerationMaxFiles,
                                             [] { return int64_t{20000}; });
      base::ScopedOverride<base::Error(int)> unflushed(pellmorsync::Fsync, [](int) { return base::Error(); });
      if (auto first = home.Pass(nullptr); !first) {
        state.SkipWithError(first.error().Message().c_str());
        return;
      }
    }
    const std::string live = std::filesystem::path(home.binding.Root).parent_path().string();
    auto measure = [&]() -> int64_t {
      auto u = pellmorsync::detail::safeAgentTreeUsage(live, int64_t{1} << 40, 1 << 20);
      return u ? u->Files : -1;
    };
    sealed = measure();
    auto& docs = home.svc->PrincipalDocs();
    docs.Put("doc-7", "# Document 7 (2)\n\n" + std::string(10 * 1024 - 40, 'y') + "\n", 2, "lin_doc-7");
    docs.EditManifest("ag_bench", [](pellmorbus::testing::FakeAgentManifest& m) {
      m.SnapshotID = "snap_agent_2";
      m.ETag = "\"manifest-2\"";
    });
    auto fsync = counters.Count();
    const int64_t writtenBefore = passBenchWrittenBytes();
    const double cpuBefore = passBenchCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    auto got = home.Pass(nullptr);
    state.PauseTiming();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += passBenchCPUSeconds() - cpuBefore;
    written += passBenchWrittenBytes() - writtenBefore;
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    if (got->SnapshotID != "snap_agent_2") {
      state.SkipWithError("the second generation was not published");
      return;
    }
    after = measure();
    // The pass after it finds the manifest unchanged (every minute, for
    // every agent); it still scans the generation just retired.
    const auto quiet = std::chrono::steady_clock::now();
    auto unchanged = home.Pass(nullptr);
    unchangedWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet).count();
    if (!unchanged || !unchanged->SnapshotID.empty()) {
      state.SkipWithError(unchanged ? "the manifest was not unchanged" : unchanged.error().Message().c_str());
      return;
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sealed_files"] = static_cast<double>(sealed);
  state.counters["files_after"] = static_cast<double>(after);
  state.counters["wall_s"] = wall / n;
  state.counters["cpu_s"] = cpu / n;
  state.counters["fsyncs"] = static_cast<double>(counters.fsyncs.load()) / n;
  state.counters["bytes_written"] = static_cast<double>(written) / n;
  state.counters["journal_saves"] = static_cast<double>(counters.journalSaves.load()) / n;
  state.counters["journal_bytes"] = static_cast<double>(counters.journalBytes.load()) / n;
  state.counters["unchanged_pass_s"] = unchangedWall / n;
}
BENCHMARK(BM_AgentGenerationNearTheFileBound)->Arg(850)->Arg(1850)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
