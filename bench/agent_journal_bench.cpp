// The generation journal's save (encode, digest, reservation raise and
// restore under the host lock, atomic write with fsync) and load (no-follow
// read, decode, 12-step validation) for journals of 100, 1,000 and 5,000
// items of 10 KiB of Markdown each. The commit saves the whole journal after
// every staged write. Counter: the journal's size in bytes.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_temp_dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/generation/agent_journal.h"
#include "internal/pellmorsync/seams.h"

namespace {

namespace fp = base::filepath;

// Prepares a temporary host home, an agent binding and an in-memory journal with a chosen number
// of items, which the save and load benchmarks share. The constructor installs the path and disk
// overrides first, then derives the stage path and the journal from the binding. The save
// benchmark writes that one journal repeatedly; the load benchmark writes it once, untimed, and
// then reads it back through the same host and binding.
struct journalBenchHome {
  std::unique_ptr<pellmor::bench::TempDir> dir;
  pellmorbus::Paths host;
  pellmorsync::PrincipalBinding binding;
  pellmorsync::detail::agentGenerationJournal journal;
  // Optional because the replacement needs a path known only in the constructor body. Members are
  // destroyed in reverse order, so both overrides end before dir goes away.
  std::optional<base::ScopedOverride<base::Result<std::string>(const pellmorbus::Paths&)>> roots;
  std::optional<base::ScopedOverride<base::Result<int64_t>(const std::string&)>> disk;

  explicit journalBenchHome(int items) {
    dir = std::make_unique<pellmor::bench::TempDir>("pellmor-journal-bench");
    std::filesystem::create_directories(dir->File("user/.pellmor-io/sync"));
    host.Home = dir->File("user/.pellmor-io");
    const std::string agents = dir->File("user/agents");
    // Captured by value: agents is local to the constructor, while the override lives as long as
    // the struct.
    roots.emplace(pellmorsync::AgentRootsParent,
                  [agents](const pellmorbus::Paths&) -> base::Result<std::string> { return agents; });
    disk.emplace(pellmorsync::GenerationAvailableDiskBytes,
                 [](const std::string&) -> base::Result<int64_t> { return int64_t{64} << 30; });
    binding = pellmorsync::PrincipalBinding{.Version = 1, .PrincipalID = "ag_bench", .Kind = "agent",
                                            .Origin = "https://docs.example",
                                            .Root = agents + "/000000000000000000000001/current/docs",
                                            .CredentialID = "cred_1", .ConfigGeneration = 1, .Enabled = true};
    const std::string proof = "agp_" + std::string(48, 'b');
    // The snapshot ID, ETag, proof and binding here are the same ones the manifest and journal get
    // below, so the stage path belongs to the attempt the journal describes.
    auto stage = pellmorsync::detail::agentGenerationAttemptBundlePaths("snap", "\"e\"", proof, binding).Stage;
    pellmorsync::AgentManifest m{.SnapshotID = "snap", .ETag = "\"e\""};
    std::vector<pellmorsync::detail::agentPreparedProjection> prepared;
    // Each item carries its own copy, so 5,000 items hold 51,200,000 bytes of Markdown before
    // encoding.
    const std::string markdown(10 * 1024, 'm');
    for (int i = 0; i < items; ++i) {
      // The index keeps slugs, targets and instance IDs distinct: i = 7 gives doc-7, vi_doc-7 and
      // doc-7.md under Root.
      const std::string slug = "doc-" + std::to_string(i);
      pellmorsync::detail::agentPreparedProjection p;
      p.Target = fp::Join(binding.Root, slug + ".md");
      p.Row = pellmorsync::detail::snapshotRow{.VisibleInstanceID = "vi_" + slug, .Section = "direct-docs",
                                               .Kind = "document", .Name = slug, .DocSlug = slug};
      p.Projection = pellmorsync::detail::projectionResponse{.Slug = slug, .Markdown = markdown, .Revision = 1};
      prepared.push_back(std::move(p));
    }
    journal = pellmorsync::detail::newAgentGenerationJournal(m, prepared, {}, stage, proof, binding,
                                                            pellmorsync::Config{});
  }
};

void BM_AgentJournalSave(benchmark::State& state) {
  journalBenchHome h(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (auto err = pellmorsync::detail::saveAgentGenerationJournal(h.host, h.binding, h.journal)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  // Encodes once more after the loop, so measuring the size adds nothing to the timed saves.
  state.counters["journal_bytes"] =
      static_cast<double>(pellmorsync::detail::encodeAgentGenerationJournal(h.journal).size());
}
BENCHMARK(BM_AgentJournalSave)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_AgentJournalLoad(benchmark::State& state) {
  journalBenchHome h(static_cast<int>(state.range(0)));
  if (auto err = pellmorsync::detail::saveAgentGenerationJournal(h.host, h.binding, h.journal)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto loaded = pellmorsync::detail::loadAgentGenerationJournal(h.host, h.binding);
    // A load can fail or succeed with no journal. The error test comes first because *loaded may
    // be read only on success; the message below makes the same distinction.
    if (!loaded || !*loaded) {
      state.SkipWithError(loaded ? "no journal" : loaded.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_AgentJournalLoad)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
