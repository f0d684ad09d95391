// Reconciliation of one managed bot's scope with 200 session records on
// disk (199 ended ones and the live one), in a real daemon, against a
// scripted host that answers at once: the cost is reading and judging the
// records, not the multiplexer.
//
//   build/bench/session_reconcile_bench
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/testing/fake_session_controller.h"
#include "internal/testing/profile_fixture.h"

namespace {

constexpr int kRecords = 200;

void BM_ReconcileScopeWith200Records(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-reconcile-bench");
  pellmorbus::testing::FixtureAgent beta{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
  auto paths = pellmor::bench::BenchHome(dir, {beta});
  if (!paths) return state.SkipWithError(paths.error().Message().c_str());
  auto controller = std::make_shared<pellmorbus::testing::ScriptedSessionController>();
  controller->ScriptCommands({"node"});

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

}  // namespace
