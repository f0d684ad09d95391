// Reconciliation of one managed bot's scope with 200 session records on
// disk (199 ended ones and the live one), in a real daemon, against a
// scripted host that answers at once: the cost is reading and judging the
// records, not the multiplexer.
//
// Also the start of a session to "alive" (BM_SessionStartToAlive).
//
//   build/bench/session_reconcile_bench
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_home.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/testing/fake_session_controller.h"
#include "internal/testing/profile_fixture.h"

namespace {

constexpr int kRecords = 200;

// A daemon with the session manager, on the scripted host.
base::Result<std::shared_ptr<pellmorbus::Daemon>> startManagedDaemon(
    const pellmorbus::Paths& paths, std::shared_ptr<pellmorbus::testing::ScriptedSessionController> controller,
    std::shared_ptr<pellmorbus::SessionManager>& manager) {
  pellmorbus::DaemonOptions options;
  options.Paths = paths;
  options.ExpectedUID = static_cast<uint32_t>(::getuid());
  options.LogWriter = [](std::string_view) {};
  options.Tmux = std::move(controller);
  options.TmuxSubmitDelay = std::chrono::nanoseconds(-1);  // no pause before Enter
  pellmorbus::MessageServices services;
  manager = pellmorbus::InstallSessionManager(options.Hooks, paths, services);
  pellmorbus::InstallMessageHooks(options.Hooks, services);
  return pellmorbus::StartDaemon(base::Background(), std::move(options));
}

void BM_ReconcileScopeWith200Records(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-reconcile-bench");
  pellmorbus::testing::FixtureAgent beta{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
  auto paths = pellmor::bench::BenchHome(dir, {beta});
  if (!paths) return state.SkipWithError(paths.error().Message().c_str());
  auto controller = std::make_shared<pellmorbus::testing::ScriptedSessionController>();
  controller->ScriptCommands({"node"});
  std::shared_ptr<pellmorbus::SessionManager> manager;
  auto daemon = startManagedDaemon(*paths, controller, manager);
  if (!daemon) return state.SkipWithError(daemon.error().Message().c_str());

  std::string liveName;
  for (int i = 0; i < kRecords; ++i) {
    char id[32], gen[32];
    std::snprintf(id, sizeof id, "sess_%020d", i);
    std::snprintf(gen, sizeof gen, "gen_%016d", i);
    auto s = pellmorbus::testing::WriteFixtureSession(*paths, beta, id, gen);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    pellmorbus::SessionRecord r = s->record;
    r.SessionName = "pellmor-beta-" + std::string(id).substr(13);
    r.State = i == kRecords - 1 ? "alive" : "dead";
    if (i == kRecords - 1) liveName = r.SessionName;
    if (base::Error err = pellmorbus::WriteSessionRecord(*paths, r)) return state.SkipWithError(err.Message().c_str());
  }
  controller->SetSessions({liveName});

  bool found = false;
  for (auto _ : state) {
    std::lock_guard session((*daemon)->sessionMu());
    auto r = manager->reconcileLiveSessionForScopeLocked(beta.handle, "beta", "", beta.BotAgentID(), "profile",
                                                         beta.handle, "claude", "", "");
    if (!r) return state.SkipWithError(r.error().Message.c_str());
    found = r->record.has_value();
  }
  state.counters["found"] = found ? 1 : 0;
  (void)(*daemon)->Close();
}
BENCHMARK(BM_ReconcileScopeWith200Records)->Unit(benchmark::kMillisecond);

// Start of a managed session to "alive" through sessions.start on the
// daemon's socket, on the scripted host that starts at once and shows the
// runtime on the first look: the daemon's part (record and capability
// file, reconciliation, launch line, the startup instruction typed). Each
// iteration finds the last session gone, so the start launches anew.
void BM_SessionStartToAlive(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-launch-bench");
  pellmorbus::testing::FixtureAgent beta{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
  auto paths = pellmor::bench::BenchHome(dir, {beta});
  if (!paths) return state.SkipWithError(paths.error().Message().c_str());
  auto controller = std::make_shared<pellmorbus::testing::ScriptedSessionController>();
  controller->ScriptCommands({"claude"});

  std::shared_ptr<pellmorbus::SessionManager> manager;
  auto daemon = startManagedDaemon(*paths, controller, manager);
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
