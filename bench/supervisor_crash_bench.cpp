// The supervisor killed with SIGKILL at a random moment of a supervised
// `bus install`, again and again (the long form of the crash table of
// cmd/pellmor/supervisor/supervised_install_program_test.cpp):
//   BM_SupervisorKilledDuringInstall: each iteration makes a fresh home, runs
//     the program's `bus install` (the copy whose systemctl is the stand-in,
//     answered by the fake user manager of this process, which ends the
//     whole unit when its main process dies and restarts it 0.5 s later),
//     kills the supervisor after a delay drawn from 0 to 8 s, and waits for
//     the install. Counters: installs, failed (exit status not 0), parked
//     (the home left stopped), closed (native Codex admission still closed
//     30 s after the install) and killed (the kill found a supervisor).
// Run as a plain user: the supervisor refuses root.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_temp_dir.h"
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
  std::mt19937 rng(161);
  std::uniform_int_distribution<int> delayMs(0, 8000);
  long installs = 0, failed = 0, parked = 0, closed = 0, killed = 0;
  for (auto _ : state) {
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
    pid_t install = pellmorbus::testing::SpawnProgram(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, {"bus", "install"}, {},
                                                      dir.File("install.out"), dir.File("install.err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    if (pid_t s = supervisorOf(*mgr); s > 0 && ::kill(s, SIGKILL) == 0) ++killed;
    int status = 0;
    ::waitpid(install, &status, 0);
    ++installs;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    auto st = pellmorsupervisor::ReadHomeState(pellmorsupervisor::GenerationPath(home));
    if (!st || st->Desired != "running") ++parked;
    pellmorbus::Principal principal;
    principal.Home = home;
    auto paths = pellmorbus::ResolvePathsForPrincipal(principal);
    const bool open = paths && pellmorbus::testing::WaitUntil(
                                   [&] {
                                     auto d = pellmorbus::CodexListenDrainStateAtPath(base::Background(), *paths);
                                     return d && !d->Draining;
                                   },
                                   std::chrono::seconds(30));
    if (!open) ++closed;
    relay.reset();
    mgr.reset();
  }
  state.counters["installs"] = static_cast<double>(installs);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["parked"] = static_cast<double>(parked);
  state.counters["closed"] = static_cast<double>(closed);
  state.counters["killed"] = static_cast<double>(killed);
}
BENCHMARK(BM_SupervisorKilledDuringInstall)->Iterations(20)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
