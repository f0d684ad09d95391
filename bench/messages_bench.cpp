// Local message round trips (send, receive, ack) against a real daemon: the
// `pellmor bus run` program in a throw-away home with two fixture agents.
//
//   BM_RoundTripCallSocket  one round trip = three CallSocket requests
//   BM_ListCallSocket       one messages.list request (a read, for comparison)
//   BM_RoundTripCLI         one round trip = three `pellmor messages` processes
//
// Both report round trips per second as items_per_second.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/net.h"
#include "internal/base/sys.h"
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

// One daemon for the whole program, in its own temporary home.
class BenchDaemon {
 public:
  BenchDaemon() { error_ = Start(); }

  // Empty on success, else what went wrong.
  std::string Start() {
    char tmpl[] = "/tmp/pellmor-msgbench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/user/.config");
    ::setenv("HOME", (dir_ + "/user").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/user/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", (dir_ + "/user/.pellmor-io").c_str(), 1);
    for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_BASE_URL",
                          "PELLMOR_IO_BUS_TCP_ADDR", "PELLMOR_IO_PROFILE", "PELLMOR_IO_SESSION_ID", "FERLINS_HOME"}) {
      ::unsetenv(v);
    }
    pellmorbus::Principal principal;
    principal.Home = dir_ + "/user/.pellmor-io";
    auto p = pellmorbus::ResolvePathsForPrincipal(principal);
    if (!p) return "resolve paths: " + p.error().Message();
    paths_ = *p;
    if (Run({"bus", "init"}) != 0) return "bus init failed";
    if (base::Error err = pellmorbus::testing::WriteFixtureAgents(paths_, {alpha_, beta_})) {
      return "fixture agents: " + err.Message();
    }
    auto cap = pellmorbus::ReadPrivateCapability(paths_.Home, paths_.OwnerCapability, "owner capability file");
    if (!cap) return "owner capability: " + cap.error().Message();
    owner_ = *cap;
    pid_ = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"bus", "run"}, {}, dir_ + "/daemon.out",
                                             dir_ + "/daemon.err");
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (base::DialUnix(paths_.Socket, 100ms)) return "";
      std::this_thread::sleep_for(10ms);
    }
    return "daemon did not come up";
  }
  ~BenchDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  const std::string& Error() const { return error_; }

  // One request with the owner's capability; the result, or null on failure.
  json Call(const std::string& op, const std::string& profile, json params) {
    pellmorbus::SocketRequest req;
    req.ID = "req_bench" + std::to_string(++seq_);
    req.Op = op;
    req.Auth = pellmorbus::SocketAuth{.Mode = "owner", .Capability = owner_, .Profile = profile};
    req.Params = std::make_shared<const json>(std::move(params));
    auto resp = pellmorbus::CallSocket(base::Background(), paths_, req, 10s);
    if (!resp || !resp->OK) return nullptr;
    auto result = pellmorbus::ResultJSON(*resp);
    return result ? *result : nullptr;
  }

  // Runs the program and returns its exit status; its standard output is in
  // *out when given.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string outPath = dir_ + "/cmd.out";
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, args, {}, outPath, dir_ + "/cmd.err");
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out != nullptr) *out = pellmorbus::testing::ReadFileOrEmpty(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& From() const { return alpha_.handle; }
  const std::string& To() const { return beta_.handle; }

 private:
  std::string dir_;
  std::string error_;
  pellmorbus::Paths paths_;
  std::string owner_;
  pid_t pid_ = -1;
  long seq_ = 0;
  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta"};
};

BenchDaemon& Daemon() {
  static BenchDaemon daemon;
  return daemon;
}

void BM_RoundTripCallSocket(benchmark::State& state) {
  BenchDaemon& d = Daemon();
  if (!d.Error().empty()) return state.SkipWithError(d.Error().c_str());
  for (auto _ : state) {
    json sent = d.Call("messages.send", d.From(),
                       {{"to", {d.To()}}, {"body", {{"format", "markdown"}, {"content", "bench"}}}});
    if (sent.is_null()) return state.SkipWithError("send failed");
    std::string id = sent["messages"][0]["id"];
    if (d.Call("messages.receive", d.To(), {{"profile", d.To()}, {"message_id", id}}).is_null()) {
      return state.SkipWithError("receive failed");
    }
    if (d.Call("messages.ack", d.To(), {{"profile", d.To()}, {"message_id", id}}).is_null()) {
      return state.SkipWithError("ack failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripCallSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One read-only request, for comparison with the three writes of a round trip.
void BM_ListCallSocket(benchmark::State& state) {
  BenchDaemon& d = Daemon();
  if (!d.Error().empty()) return state.SkipWithError(d.Error().c_str());
  for (auto _ : state) {
    if (d.Call("messages.list", d.To(), {{"profile", d.To()}, {"limit", 1}}).is_null()) {
      return state.SkipWithError("list failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListCallSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTripCLI(benchmark::State& state) {
  BenchDaemon& d = Daemon();
  if (!d.Error().empty()) return state.SkipWithError(d.Error().c_str());
  for (auto _ : state) {
    std::string out;
    if (d.Run({"messages", "send", "--profile", d.From(), "--to", d.To(), "--body", "bench"}, &out) != 0) {
      return state.SkipWithError("messages send failed");
    }
    std::string id = json::parse(out)["result"]["messages"][0]["id"];
    if (d.Run({"messages", "receive", "--profile", d.To(), id}) != 0) {
      return state.SkipWithError("messages receive failed");
    }
    if (d.Run({"messages", "ack", "--profile", d.To(), id}) != 0) return state.SkipWithError("messages ack failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripCLI)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
