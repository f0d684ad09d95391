// One host admission check (checkAgentGenerationHostAdmission) against 20
// principals' reservations and agent trees of 48,000 files in all (20 agent
// roots of 2,400 one-byte files, in directories of 100): the walk of every
// tree, the bounded listing and the read of every reservation, and the
// free-space probe. The generation budgets run it on every charge.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_temp_dir.h"
#include "internal/base/seams.h"
#include "internal/pellmorsync/generation/admission.h"
#include "internal/pellmorsync/seams.h"

namespace {

// Builds a host tree in a temporary directory once, then times repeated admission checks against
// it. The two overrides replace the lookup of the agents' parent directory and of free disk space
// before any reservation is written, and both stay in force until the function returns. The files
// and reservations are laid down outside the timed loop, so an iteration covers the check alone.
constexpr int kAdmissionBenchPrincipals = 20;
constexpr int kAdmissionBenchFilesEach = 2400;

void BM_HostAdmissionCheck(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-admission-bench");
  const std::string home = dir.File("user/.pellmor-io");
  const std::string agents = dir.File("user/agents");
  std::filesystem::create_directories(home + "/sync");
  for (int p = 0; p < kAdmissionBenchPrincipals; ++p) {
    const std::string root = agents + "/" + std::to_string(100000 + p) + "/current/docs";
    for (int f = 0; f < kAdmissionBenchFilesEach; ++f) {
      const std::string sub = root + "/d" + std::to_string(f / 100);
      // Files arrive in index order, so each directory is made just before its first file: f = 0
      // makes d0, f = 100 makes d1, and f = 2399 lands in d23.
      if (f % 100 == 0) std::filesystem::create_directories(sub);
      std::ofstream(sub + "/f" + std::to_string(f) + ".md") << "x";
    }
  }
  pellmorbus::Paths paths;
  paths.Home = home;
  base::ScopedOverride<base::Result<std::string>(const pellmorbus::Paths&)> roots(
      pellmorsync::AgentRootsParent, [&](const pellmorbus::Paths&) -> base::Result<std::string> { return agents; });
  // A fixed 64 GiB keeps the outcome independent of the real disk. The shift needs int64_t, since
  // 64 << 30 overflows a 32-bit int.
  base::ScopedOverride<base::Result<int64_t>(const std::string&)> disk(
      pellmorsync::GenerationAvailableDiskBytes,
      [](const std::string&) -> base::Result<int64_t> { return int64_t{64} << 30; });
  const std::string reservations = pellmorsync::detail::agentGenerationHostAdmissionDir(paths);
  for (int p = 0; p < kAdmissionBenchPrincipals; ++p) {
    pellmorsync::detail::agentGenerationReservation r{.PrincipalID = "ag_" + std::to_string(p),
                                                      .Bytes = 1 << 20,
                                                      .Files = 50,
                                                      .UpdatedAt = std::chrono::system_clock::now()};
    // 24 zero-padded digits and the terminator need 25 of the 32 bytes.
    char key[32];
    ::snprintf(key, sizeof key, "%024d", p);
    if (auto err = pellmorsync::detail::writeAgentGenerationReservation(reservations + "/" + key + ".json", r)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  // The decimal keys above contain no letters, so this name cannot collide with one of them.
  const std::string own = reservations + "/ffffffffffffffffffffffff.json";
  pellmorsync::detail::agentGenerationReservation mine{.PrincipalID = "ag_me", .Bytes = 1 << 20, .Files = 10,
                                                       .UpdatedAt = std::chrono::system_clock::now()};
  for (auto _ : state) {
    if (auto err = pellmorsync::detail::checkAgentGenerationHostAdmission(own, mine, "no room", paths)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.counters["tree_files"] = kAdmissionBenchPrincipals * kAdmissionBenchFilesEach;
}
BENCHMARK(BM_HostAdmissionCheck)->Unit(benchmark::kMillisecond);

}  // namespace
