// Start of a managed session to "alive" through sessions.start on the
// daemon's socket, against a scripted host that starts at once and shows
// the runtime on the first look: the cost is the daemon's part (record and
// capability file, reconciliation, launch line, the startup instruction
// typed), not the multiplexer or the runtime. Each iteration ends the
// session first, so the next start launches anew.
//
//   build/bench/session_launch_bench
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_home.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/testing/fake_session_controller.h"
#include "internal/testing/profile_fixture.h"

namespace {

void BM_SessionStartToAlive(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-launch-bench");
  pellmorbus::testing::FixtureAgent beta{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
  auto paths = pellmor::bench::BenchHome(dir, {beta});
  if (!paths) return state.SkipWithError(paths.error().Message().c_str());
  auto controller = std::make_shared<pellmorbus::testing::ScriptedSessionController>();
  controller->ScriptCommands({"claude"});

  pellmorbus::DaemonOptions options;
  options.Paths = *paths;
  options.ExpectedUID = static_cast<uint32_t>(::getuid());
  options.LogWriter = [](std::string_view) {};
  options.Tmux = controller;
  pellmorbus::MessageServices services;
  auto manager = pellmorbus::InstallSessionManager(options.Hooks, *paths, services);
  pellmorbus::InstallMessageHooks(options.Hooks, services);
  auto daemon = pellmorbus::StartDaemon(base::Background(), std::move(options));
  if (!daemon) return state.SkipWithError(daemon.error().Message().c_str());
  auto cap = pellmorbus::ReadPrivateCapability(paths->Home, paths->OwnerCapability, "owner capability file");
  if (!cap) return state.SkipWithError(cap.error().Message().c_str());

  pellmorbus::SocketRequest req;
  req.ID = "req_bench000000000000000000000";
  req.Op = "sessions.start";
  req.Auth = pellmorbus::SocketAuth{};
  req.Auth->Mode = "owner";
  req.Auth->Capability = *cap;
  req.Params = std::make_shared<const nlohmann::json>(nlohmann::json{{"bot", "beta"}});
  for (auto _ : state) {
    state.PauseTiming();
    controller->SetSessions({});  // the last session is gone: start launches anew
    state.ResumeTiming();
    auto resp = pellmorbus::CallSocket(base::Background(), *paths, req, std::chrono::seconds(30));
    if (!resp || !resp->OK) return state.SkipWithError("sessions.start failed");
  }
  (void)(*daemon)->Close();
}
BENCHMARK(BM_SessionStartToAlive)->Unit(benchmark::kMillisecond);

}  // namespace
