// Enqueue-to-acked latency of a cloud notification through the whole road:
// the fake service on loopback queues a mention for the managed bot beta and
// wakes its poller; the real daemon (`pellmor bus run`) leases it, nudges
// beta's agent (the fake runtime in a tmux server of its own), which runs
// `pellmor messages receive` and `pellmor messages ack`; the clock stops
// when the fake holds the claim acked. Nudges are submitted without the
// pause before Enter (PELLMOR_IO_TMUX_SUBMIT_DELAY=1ms) that a real agent's
// screen needs, so the figure is the road's own cost.
//
//   BM_EnqueueToAcked   one notification per iteration; counters p50_ms and
//                       p99_ms over the iterations (the first, which also
//                       launches the session, is left out)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/net.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The daemon, the fake service and beta's runtime home for the whole run.
class CloudRoad {
 public:
  CloudRoad() { error_ = Start(); }
  ~CloudRoad() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    runtimes_.KillTmuxServers();
    if (svc_) svc_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& Error() const { return error_; }

  // Queues one mention, wakes the poller and waits until the fake holds its
  // claim acked; the latency, or none after 60 s.
  std::optional<Clock::duration> Deliver() {
    const std::string id = "ntf_bench" + std::to_string(++seq_);
    if (!waitingWake()) return std::nullopt;
    socketsAtLastWake_ = svc_->Notifications().WakeConnections();
    const auto start = Clock::now();
    if (!svc_->Notifications().Queue(beta_.handle, mention(id))) return std::nullopt;
    svc_->Notifications().SendWake(beta_.handle, 1, id, "wk_" + id);
    while (Clock::now() - start < 60s) {
      for (const auto& c : svc_->Notifications().Claims())
        if (c.NotificationID == id && c.Acked) return Clock::now() - start;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  std::string Start() {
    std::string why;
    if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) return why;
    char tmpl[] = "/tmp/pellmor-cloudbench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/user/.config");
    ::setenv("HOME", (dir_ + "/user").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/user/.config").c_str(), 1);
    ::setenv("PELLMOR_IO_HOME", (dir_ + "/user/.pellmor-io").c_str(), 1);
    for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_BUS_TCP_ADDR",
                          "PELLMOR_IO_PROFILE", "PELLMOR_IO_SESSION_ID", "FERLINS_HOME"}) {
      ::unsetenv(v);
    }
    auto svc = pellmorbus::testing::FakeService::Start();
    if (!svc) return "fake service: " + svc.error().Message();
    svc_ = std::move(*svc);
    ::unsetenv("PELLMOR_IO_BASE_URL");
    beta_.base_url = svc_->BaseURL();
    svc_->Notifications().AddAgent(beta_.handle, beta_.BotAgentID(), beta_.Secret());
    pellmorbus::Principal principal;
    principal.Home = dir_ + "/user/.pellmor-io";
    auto p = pellmorbus::ResolvePathsForPrincipal(principal);
    if (!p) return "resolve paths: " + p.error().Message();
    paths_ = *p;
    if (run({"bus", "init"}) != 0) return "bus init failed";
    if (base::Error err = pellmorbus::testing::WriteFixtureAgents(paths_, {beta_})) return err.Message();
    if (std::string e = runtimes_.Install(dir_ + "/user", paths_.Home); !e.empty()) return e;
    if (!pellmorbus::testing::WriteFakeRuntimeSettings(dir_ + "/user", "settings",
                                                       std::string("pellmor=") + PELLMOR_BINARY + "\nagent=ack\n"))
      return "fake runtime settings";
    // The daemon speaks to the fake (the home was made for the default origin).
    pid_ = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"bus", "run"},
                                             {{"PELLMOR_IO_BASE_URL", svc_->BaseURL()},
                                              {"PELLMOR_IO_TMUX_SUBMIT_DELAY", "1ms"}},
                                             dir_ + "/daemon.out",
                                             dir_ + "/daemon.err");
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (base::DialUnix(paths_.Socket, 100ms)) return "";
      std::this_thread::sleep_for(10ms);
    }
    return "daemon did not come up";
  }

  int run(const std::vector<std::string>& args) {
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, args, {}, dir_ + "/cmd.out", dir_ + "/cmd.err");
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Until the poller waits on a wake socket opened after the last lease (a
  // wake sent to none is lost; the poller reports "waiting_wake" just before
  // it connects); false after 60 s.
  bool waitingWake() {
    const auto start = Clock::now();
    while (Clock::now() - start < 60s) {
      if (svc_->Notifications().WakeConnections() > socketsAtLastWake_) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::string mention(const std::string& id) const {
    return json{{"id", id},
                {"type", "mention"},
                {"doc_slug", "plan"},
                {"doc_title", "Plan"},
                {"from_handle", "bob"},
                {"from_name", "Bob"},
                {"recipient_agent_id", beta_.BotAgentID()},
                {"recipient_handle", beta_.handle},
                {"context", "please look"},
                {"created_at", "2026-12-15T10:00:00Z"}}
        .dump();
  }

  std::string dir_, error_;
  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
  pellmorbus::Paths paths_;
  pellmorbus::testing::RuntimeHome runtimes_;
  pellmorbus::testing::FixtureAgent beta_{.handle = "acme.beta", .bot_name = "beta", .managed_session = true};
  pid_t pid_ = -1;
  long seq_ = 0;
  int socketsAtLastWake_ = 0;

};

double percentileMs(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void BM_EnqueueToAcked(benchmark::State& state) {
  CloudRoad road;
  if (!road.Error().empty()) return state.SkipWithError(road.Error().c_str());
  // The first delivery also launches beta's session.
  if (!road.Deliver()) return state.SkipWithError("the first notification was not acked");
  std::vector<double> ms;
  for (auto _ : state) {
    auto took = road.Deliver();
    if (!took) return state.SkipWithError("a notification was not acked within 60 s");
    ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
  state.counters["p50_ms"] = percentileMs(ms, 0.50);
  state.counters["p99_ms"] = percentileMs(ms, 0.99);
}
BENCHMARK(BM_EnqueueToAcked)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
