// The supervisor's control socket and start-up: status round trips with many
// clients, status-all with many homes, and the registry load.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_temp_dir.h"
#include "internal/base/context.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/state.h"

namespace {

using pellmorsupervisor::Request;

// A root with n registered, stopped homes.
pellmorsupervisor::Paths SeedHomes(const pellmor::bench::TempDir& dir, int n, std::vector<std::string>* homes) {
  auto paths = pellmorsupervisor::ResolvePaths(dir.File("root"));
  if (!paths) std::abort();
  pellmorsupervisor::Registry reg;
  for (int i = 0; i < n; ++i) {
    std::string home = dir.File("homes/h" + std::to_string(i));
    pellmorsupervisor::HomeState s;
    s.Home = home;
    s.Generation = 1;
    s.Desired = "stopped";
    s.Active = "1.2.3";
    s.Versions["1.2.3"] = home + "/runtime/versions/1.2.3/pellmor";
    if (pellmorsupervisor::WriteHomeState(pellmorsupervisor::GenerationPath(home), s)) std::abort();
    reg.Homes.push_back(home);
    homes->push_back(home);
  }
  if (pellmorsupervisor::WriteRegistry(paths->Registry, reg)) std::abort();
  return *paths;
}

struct Running {
  pellmorsupervisor::Server srv;
  base::CancelContext cc = base::WithCancel(base::Background());
  std::thread thread;
  explicit Running(const pellmorsupervisor::Paths& paths) {
    srv.paths = paths;
    srv.UpdateInitialDelay = std::chrono::seconds(-1);
    thread = std::thread([this] { (void)srv.Serve(cc.ctx); });
    while (true) {
      Request r;
      r.Op = "status";
      r.Home = "/probe";
      auto res = pellmorsupervisor::Call(base::Background(), srv.paths.Socket, r);
      if (!base::Is(res.err, pellmorsupervisor::ErrSupervisorUnreachable)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Running() {
    cc.cancel();
    thread.join();
  }
};

void BM_StatusRoundTrips16Clients(benchmark::State& state) {
  pellmor::bench::TempDir dir("supervisor-status");
  std::vector<std::string> homes;
  auto paths = SeedHomes(dir, 20, &homes);
  Running running(paths);
  constexpr int kClients = 16, kPerClient = 50;
  for (auto _ : state) {
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) {
          Request r;
          r.ID = "bench";
          r.Op = "status";
          r.Home = homes[(c + i) % homes.size()];
          if (pellmorsupervisor::Call(base::Background(), paths.Socket, r).err) ++failures;
        }
      });
    }
    for (auto& t : clients) t.join();
    if (failures) state.SkipWithError("a status request failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClients * kPerClient);
}
BENCHMARK(BM_StatusRoundTrips16Clients)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusAll200Homes(benchmark::State& state) {
  pellmor::bench::TempDir dir("supervisor-status-all");
  std::vector<std::string> homes;
  auto paths = SeedHomes(dir, 200, &homes);
  Running running(paths);
  for (auto _ : state) {
    Request r;
    r.Op = "status-all";
    auto res = pellmorsupervisor::Call(base::Background(), paths.Socket, r);
    if (res.err || res.response.States.size() != 200) state.SkipWithError("status-all failed");
  }
}
BENCHMARK(BM_StatusAll200Homes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load50Homes(benchmark::State& state) {
  pellmor::bench::TempDir dir("supervisor-load");
  std::vector<std::string> homes;
  auto paths = SeedHomes(dir, 50, &homes);
  for (auto _ : state) {
    pellmorsupervisor::Server srv;
    srv.paths = paths;
    if (srv.load()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_Load50Homes)->Unit(benchmark::kMillisecond);

}  // namespace
