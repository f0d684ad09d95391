// Send to settled for a managed bot: `messages.send` on the socket of a real
// `pellmor bus run`, the daemon's nudge typed into the bot's tmux pane (submit
// delay 0), and the fake runtime in that pane acting as the agent (`pellmor
// messages receive`, then `pellmor activity complete`). One iteration is one
// message, from its send until the store shows it acknowledged. Reports the
// p50 and p99 of those latencies in milliseconds. The session is launched
// (and its startup instruction typed) by a warm-up message first.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "internal/testing/fake_runtime.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NudgeBenchDaemon {
 public:
  explicit NudgeBenchDaemon(const pellmor::bench::TempDir& dir) : dir_(dir) { error_ = start(); }
  ~NudgeBenchDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    runtimes_.KillTmuxServers();
  }
  const std::string& error() const { return error_; }

  // Sends one message from alpha to beta; its id ("" on failure).
  std::string send() {
    json r = call("messages.send", "acme.alpha",
                  {{"to", {"acme.beta"}}, {"body", {{"format", "markdown"}, {"content", "bench"}}}});
    return r.is_null() ? "" : r["messages"][0]["id"].get<std::string>();
  }
  // Waits until the message, sent after the last one settled, is
  // acknowledged (false after the bound).
  bool waitAcked(const std::string& id, std::chrono::seconds bound = 60s) {
    json params = {{"profile", "acme.beta"}, {"state", "acked"}, {"limit", 1}};
    if (!lastAcked_.empty()) params["cursor"] = lastAcked_;
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      json r = call("messages.list", "acme.beta", params);
      if (!r.is_null() && !r["messages"].empty() && r["messages"][0]["id"] == id) {
        lastAcked_ = id;
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  std::string start() {
    const std::string home = dir_.File("user"), account = dir_.File("user/.pellmor-io");
    (void)base::MkdirAll(dir_.File("user/.config"), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir_.File("user/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", account.c_str(), 1);
    ::setenv("PELLMOR_IO_TMUX_SUBMIT_DELAY", "0", 1);
    for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_BASE_URL",
                          "PELLMOR_IO_BUS_TCP_ADDR", "PELLMOR_IO_PROFILE", "PELLMOR_IO_SESSION_ID", "FERLINS_HOME"}) {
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
    pellmorbus::testing::FixtureAgent beta{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
    if (base::Error err = pellmorbus::testing::WriteFixtureAgents(paths_, {alpha, beta}))
      return "fixture agents: " + err.Message();
    if (std::string err = runtimes_.Install(home, account); !err.empty()) return err;
    if (!pellmorbus::testing::WriteFakeRuntimeSettings(home, "settings",
                                                       std::string("pellmor=") + PELLMOR_BINARY + "\nagent=complete\n"))
      return "fake runtime settings";
    auto cap = pellmorbus::ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    if (!cap) return "owner capability: " + cap.error().Message();
    owner_ = *cap;
    pid_ = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"bus", "run"}, {}, dir_.File("daemon.out"),
                                             dir_.File("daemon.err"));
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (base::DialUnix(paths_.Socket, 100ms)) return "";
      std::this_thread::sleep_for(10ms);
    }
    return "daemon did not come up";
  }

  json call(const std::string& op, const std::string& profile, json params) {
    pellmorbus::SocketRequest req;
    req.ID = "req_nudgebench" + std::to_string(++seq_);
    req.Op = op;
    req.Auth = pellmorbus::SocketAuth{.Mode = "owner", .Capability = owner_, .Profile = profile};
    req.Params = std::make_shared<const json>(std::move(params));
    auto resp = pellmorbus::CallSocket(base::Background(), paths_, req, 30s);
    if (!resp || !resp->OK) return nullptr;
    auto result = pellmorbus::ResultJSON(*resp);
    return result ? *result : nullptr;
  }

  const pellmor::bench::TempDir& dir_;
  std::string error_, owner_, lastAcked_;
  pellmorbus::Paths paths_;
  pellmorbus::testing::RuntimeHome runtimes_;
  pid_t pid_ = -1;
  long seq_ = 0;
};

void BM_SendToSettled(benchmark::State& state) {
  pellmor::bench::TempDir dir("pellmor-nudge-bench");
  NudgeBenchDaemon d(dir);
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  const std::string warm = d.send();
  if (warm.empty() || !d.waitAcked(warm, 120s)) return state.SkipWithError("the warm-up message was not settled");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string id = d.send();
    if (id.empty()) return state.SkipWithError("send failed");
    if (!d.waitAcked(id)) return state.SkipWithError("a message was not settled");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendToSettled)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
