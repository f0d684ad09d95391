// One tmux controller operation against a real tmux server of its own (-L,
// killed by that name at the end): its latency, and the share of it that the
// trusted resolution of the tmux program takes (repeated on every command).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/base/context.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"

namespace {

using Clock = std::chrono::steady_clock;

// A temporary HOME with the fake runtime, and one tmux session running it.
struct TmuxFixture {
  TmuxFixture() {
    char tmpl[] = "/tmp/pellmor-tmux-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    for (const char* d : {"/home", "/work"}) ::mkdir((dir + d).c_str(), 0700);
    if (!runtimes.Install(dir + "/home", dir + "/home/.pellmor-io").empty()) return;
    tmux = pellmorbus::testing::RuntimeHome::TmuxProgram();
    if (tmux.empty()) return;
    controller.Binary = tmux;
    name = "pellmor-bench-" + std::to_string(::getpid());
    runtimes.TrackTmuxServer(name);
    pellmorbus::TmuxNewSessionOptions o;
    o.SessionName = name;
    o.WorkingDir = dir + "/work";
    o.PellmorHome = dir + "/home";
    o.FerlinsHome = dir + "/home";
    o.Command = base::ShellQuote(runtimes.BinDir() + "/claude");
    ok = !controller.NewSession(ctx, o);
    target = name + ":0.0";
  }
  ~TmuxFixture() {
    runtimes.KillTmuxServers();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }

  bool ok = false;
  std::string dir, tmux, name, target;
  base::Context ctx;
  pellmorbus::testing::RuntimeHome runtimes;
  pellmorbus::ExecTmuxController controller;
};

void BM_TmuxPaneCurrentCommand(benchmark::State& state) {
  TmuxFixture f;
  if (!f.ok) {
    state.SkipWithError("no tmux session could be started");
    return;
  }
  // The resolution alone, as each command repeats it.
  pellmorbus::ExecTmuxController byName;  // the configured default, searched
  constexpr int kResolutions = 200;
  auto start = Clock::now();
  for (int i = 0; i < kResolutions; ++i) benchmark::DoNotOptimize(byName.binaryPath());
  double resolutionNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kResolutions;

  int64_t ops = 0;
  auto opsStart = Clock::now();
  for (auto _ : state) {
    auto cmd = byName.PaneCurrentCommand(f.ctx, f.target);
    if (!cmd) {
      state.SkipWithError(cmd.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(cmd);
    ++ops;
  }
  double opNs = std::chrono::duration<double, std::nano>(Clock::now() - opsStart).count() / std::max<int64_t>(ops, 1);
  state.counters["resolution_us"] = resolutionNs / 1000;
  state.counters["resolution_share"] = resolutionNs / opNs;
}
BENCHMARK(BM_TmuxPaneCurrentCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
