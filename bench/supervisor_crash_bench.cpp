// The supervisor killed with SIGKILL at a random moment of a supervised
// `bus install`, again and again (the long form of the crash table of
// cmd/pellmor/supervisor/supervised_install_program_test.cpp):
//   BM_SupervisorKilledDuringInstall: each iteration makes a fresh home, runs
//     the program's `bus install` (the copy whose systemctl is the stand-in,
//     answered by the fake user manager of this process, which ends the
//     whole unit when its main process dies and restarts it 0.5 s later),
//     kills the supervisor after a delay drawn from 0 to 4 s once it runs,
//     and waits for the install. Every other iteration the home first runs under a unit of
//     its own, so that the install is a handoff from that unit. Counters:
//     installs, migrations (of those, handoffs from the home's own unit),
//     killed (the kill found a supervisor), during (the install was still
//     running then), failed (exit status not 0), parked (the home left
//     stopped) and unhealthy (a minute after the supervisor came back, the
//     home is not running committed with its daemon answering and native
//     Codex admission open); slowest is the longest wait, in seconds, from
//     the supervisor's return to a healthy home.
// Run as a plain user: the supervisor refuses root.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_temp_dir.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/supervisor/service.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_systemctl_fixture.h"

namespace {

using pellmorbus::testing::ReadFileOrEmpty;

pid_t supervisorOf(const pellmorbus::testing::FakeUserManager& mgr) {
  const pid_t launcher = mgr.MainPID(std::string(pellmor::cmd::kSupervisorUnitName));
  if (launcher <= 0) return -1;
  const std::string l = std::to_string(launcher);
  const std::string children(base::TrimSpace(ReadFileOrEmpty("/proc/" + l + "/task/" + l + "/children")));
  if (children.empty() || children.find(' ') != std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(children));
}

void BM_SupervisorKilledDuringInstall(benchmark::State& state) {
  if (::geteuid() == 0) {
    state.SkipWithError("run as a plain user: the supervisor refuses root");
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::mt19937 rng(161);
  std::uniform_int_distribution<int> delayMs(0, 4000);
  long installs = 0, migrations = 0, failed = 0, parked = 0, unhealthy = 0, killed = 0, during = 0;
  double slowest = 0;
  for (auto _ : state) {
    const bool migration = installs % 2 == 1;
    pellmor::bench::TempDir dir("pellmor-supervisor-crash-bench");
    const std::string user = dir.File("user"), home = dir.File("user/.pellmor-io");
    if (base::MkdirAll(user, 0700)) std::abort();
    ::setenv("HOME", user.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (user + "/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", home.c_str(), 1);
    ::setenv("PELLMOR_IO_FORCE_SUPERVISOR", "1", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    std::optional<pellmorbus::testing::FakeUserManager> mgr;
    mgr.emplace(user + "/.config/systemd/user",
                std::vector<std::string>{"HOME=" + user, "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + user + "/.config",
                                         "PELLMOR_IO_HOME=" + home, "PELLMOR_IO_DEV_SUPERVISOR_STABILITY_MS=2000"});
    mgr->SetRestartScale(0.1);
    std::optional<pellmorbus::testing::FakeSystemctlRelay> relay;
    relay.emplace(*mgr, user);
    pellmorbus::Principal principal;
    principal.Home = home;
    auto paths = pellmorbus::ResolvePathsForPrincipal(principal);
    if (!paths) std::abort();
    if (migration) {
      // A development build without the supervisor writes the home's own unit.
      pid_t direct = pellmorbus::testing::SpawnProgram(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, {"bus", "install"},
                                                       {{"PELLMOR_IO_FORCE_SUPERVISOR", "0"}}, dir.File("direct.out"),
                                                       dir.File("direct.err"));
      int status = 0;
      ::waitpid(direct, &status, 0);
      // Running as a home under its own unit does: answering, its controlled
      // start certified and native Codex admission open.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
          !pellmorbus::testing::WaitUntil(
              [&] {
                auto d = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *paths);
                return d && !d->Draining && pellmor::cmd::daemonSocketLive(*paths);
              },
              std::chrono::seconds(30))) {
        state.SkipWithError(("the home's own unit did not start: " + ReadFileOrEmpty(dir.File("direct.err"))).c_str());
        return;
      }
      ++migrations;
    }
    pid_t install = pellmorbus::testing::SpawnProgram(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, {"bus", "install"}, {},
                                                      dir.File("install.out"), dir.File("install.err"));
    // The random moment is drawn once the supervisor runs (a kill before it
    // exists hits nothing).
    int status = 0;
    bool running = true;
    pellmorbus::testing::WaitUntil(
        [&] {
          running = ::waitpid(install, &status, WNOHANG) == 0;
          return !running || supervisorOf(*mgr) > 0;
        },
        std::chrono::seconds(60));
    if (running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
      running = ::waitpid(install, &status, WNOHANG) == 0;
    }
    const pid_t victim = supervisorOf(*mgr);
    if (victim > 0 && ::kill(victim, SIGKILL) == 0) {
      ++killed;
      if (running) ++during;
    }
    // The supervisor back under the manager: the minute starts there.
    pellmorbus::testing::WaitUntil(
        [&] {
          const pid_t now = supervisorOf(*mgr);
          return now > 0 && now != victim;
        },
        std::chrono::seconds(30));
    const auto back = Clock::now();
    if (running) ::waitpid(install, &status, 0);
    ++installs;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    auto healthy = [&] {
      auto st = pellmorsupervisor::ReadHomeState(pellmorsupervisor::GenerationPath(home));
      if (!st || st->Desired != "running" || !st->HandoffID.empty()) return false;
      auto d = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *paths);
      return d && !d->Draining && pellmor::cmd::daemonSocketLive(*paths);
    };
    const bool ok = pellmorbus::testing::WaitUntil(
        healthy, std::chrono::duration_cast<std::chrono::milliseconds>(back + std::chrono::seconds(60) - Clock::now()));
    if (!ok) {
      ++unhealthy;
      auto st = pellmorsupervisor::ReadHomeState(pellmorsupervisor::GenerationPath(home));
      if (!st || st->Desired != "running") ++parked;
      std::fprintf(stderr, "iteration %ld (%s): not healthy a minute after the restart; install exit %d\n%s\n%s\n",
                   installs, migration ? "migration" : "first install", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   ReadFileOrEmpty(dir.File("install.err")).c_str(),
                   ReadFileOrEmpty(user + "/.pellmor-io-supervisor/logs/supervisor.err.log").c_str());
    } else {
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - back).count());
    }
    relay.reset();
    mgr.reset();
  }
  state.counters["installs"] = static_cast<double>(installs);
  state.counters["migrations"] = static_cast<double>(migrations);
  state.counters["killed"] = static_cast<double>(killed);
  state.counters["during"] = static_cast<double>(during);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["parked"] = static_cast<double>(parked);
  state.counters["unhealthy"] = static_cast<double>(unhealthy);
  state.counters["slowest"] = slowest;
}
BENCHMARK(BM_SupervisorKilledDuringInstall)->Iterations(20)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
