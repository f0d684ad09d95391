// Transient runtimes of a real `pellmor bus run`: one main runtime (the fake
// runtime as "claude" in a tmux session of its own) started with
// runtime.start, then
//   BM_RuntimeStatus: the latency of runtime.status on the socket (p50 and
//     p99 in milliseconds; each answer verifies the runtime in its pane);
//   BM_IdleMainPollerCPU: the daemon's CPU time per minute while that main
//     runtime has nothing to be nudged with (user + system, from /proc).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_temp_dir.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TransientBenchDaemon {
 public:
  explicit TransientBenchDaemon(const pellmor::bench::TempDir& dir) : dir_(dir) { error_ = start(); }
  ~TransientBenchDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    runtimes_.KillTmuxServers();
  }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  json call(const std::string& op, json params) {
    pellmorbus::SocketRequest req;
    req.ID = "req_transientbench" + std::to_string(++seq_);
    req.Op = op;
    req.Auth = pellmorbus::SocketAuth{.Mode = "owner", .Capability = owner_, .Profile = "acme.alpha"};
    req.Params = std::make_shared<const json>(std::move(params));
    auto resp = pellmorbus::CallSocket(base::Background(), paths_, req, 30s);
    if (!resp || !resp->OK) return nullptr;
    auto result = pellmorbus::ResultJSON(*resp);
    return result ? *result : nullptr;
  }

  // The daemon's CPU time so far (user + system), in clock ticks.
  long cpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) {
        stime = std::stol(f);
        break;
      }
    }
    return utime + stime;
  }

 private:
  std::string start() {
    const std::string home = dir_.File("user"), account = dir_.File("user/.pellmor-io");
    (void)base::MkdirAll(dir_.File("user/.config"), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.File("user/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", account.c_str(), 1);
    ::setenv("PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms", 1);
    for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_BASE_URL",
                          "PELLMOR_IO_BUS_TCP_ADDR", "PELLMOR_IO_PROFILE", "PELLMOR_IO_SESSION_ID", "FERLINS_HOME",
                          "PELLMOR_IO_TMUX_POLL_INTERVAL"}) {
      ::unsetenv(v);
    }
    std::string why;
    if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) return why;
    pellmorbus::Principal principal;
    principal.Home = account;
    auto p = pellmorbus::ResolvePathsForPrincipal(principal);
    if (!p) return "resolve paths: " + p.error().Message();
    paths_ = *p;
    pid_t init = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"bus", "init"}, {}, dir_.File("init.out"),
                                                   dir_.File("init.err"));
    int status = 0;
    if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "bus init failed";
    pellmorbus::testing::FixtureAgent alpha{.handle = "acme.alpha", .bot_name = "alpha"};
    if (base::Error err = pellmorbus::testing::WriteFixtureAgents(paths_, {alpha}))
      return "fixture agents: " + err.Message();
    if (std::string err = runtimes_.Install(home, account); !err.empty()) return err;
    auto cap = pellmorbus::ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    if (!cap) return "owner capability: " + cap.error().Message();
    owner_ = *cap;
    pid_ = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"bus", "run"}, {}, dir_.File("daemon.out"),
                                             dir_.File("daemon.err"));
    bool up = false;
    for (int i = 0; i < 500 && pid_ > 0 && !up; ++i) {
      up = base::DialUnix(paths_.Socket, 100ms).has_value();
      if (!up) std::this_thread::sleep_for(10ms);
    }
    if (!up) return "daemon did not come up";
    json started = call("runtime.start", {{"profile", "acme.alpha"},
                                          {"cwd", home},
                                          {"runtime_command", {"claude"}},
                                          {"runtime_command_path", runtimes_.BinDir() + "/claude"}});
    if (!started.is_object() || started["runtime"]["state"] != "alive") return "runtime.start failed";
    runtimes_.TrackTmuxServer(started["runtime"]["session_name"]);
    return "";
  }

  const pellmor::bench::TempDir& dir_;
  std::string error_, owner_;
  pellmorbus::Paths paths_;
  pellmorbus::testing::RuntimeHome runtimes_;
  pid_t pid_ = -1;
  long seq_ = 0;
};

void BM_RuntimeStatus(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-transient-bench");
  TransientBenchDaemon d(dir);
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    json r = d.call("runtime.status", {{"profile", "acme.alpha"}});
    if (!r.is_object() || r["health"] != "healthy") return state.SkipWithError("runtime.status failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_RuntimeStatus)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleMainPollerCPU(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-transient-bench");
  TransientBenchDaemon d(dir);
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double cpuSeconds = 0, wallSeconds = 0;
  for (auto _ : state) {
    // The measurement window itself: the daemon is left alone.
    const long before = d.cpuTicks();
    const auto start = Clock::now();
    std::this_thread::sleep_for(15s);
    const long after = d.cpuTicks();
    if (before < 0 || after < 0) return state.SkipWithError("cannot read the daemon's CPU time");
    cpuSeconds += (after - before) / tick;
    wallSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (wallSeconds > 0) state.counters["cpu_ms_per_min"] = cpuSeconds * 1000 * 60 / wallSeconds;
}
BENCHMARK(BM_IdleMainPollerCPU)->Iterations(2)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
