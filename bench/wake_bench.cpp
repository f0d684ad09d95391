// The notification wake socket against the fake service on loopback: the
// latency from the service sending a wake to WaitNotificationWake returning
// it (p50/p99, over ws and over wss through a TLS listener), and the CPU time
// an idle open socket costs per minute (at the real 30 s ping interval and at
// a short one that shows the cost of pings).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/wake.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/tls_listener.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr char kSecret[] = "as_benchwakesecret01";

// The fake, optionally behind TLS, and a profile pointing at it.
struct Setup {
  std::unique_ptr<pellmorbus::testing::FakeService> svc;
  std::unique_ptr<pellmorbus::testing::TLSListener> tls;
  std::string dir;
  pellmorbus::AgentProfile profile;
  pellmorbus::NotificationTransport transport;

  base::Error start(bool wss) {
    auto s = pellmorbus::testing::FakeService::Start();
    if (!s) return s.error();
    svc = std::move(*s);
    svc->Notifications().AddAgent("acme.alpha", "agt_1", kSecret);
    profile = {.Handle = "acme.alpha", .AgentSecret = kSecret, .BaseURL = svc->BaseURL()};
    transport.WakeReadTimeout = 1h;
    if (!wss) return {};
    char tmpl[] = "/tmp/pellmor-wake-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return base::Error::New("mkdtemp");
    dir = tmpl;
    auto certs = pellmorbus::testing::TestCertificates::Make(dir, {"localhost"});
    if (!certs) return certs.error();
    auto t = pellmorbus::testing::TLSListener::Start(*certs, svc->BaseURL().substr(7));
    if (!t) return t.error();
    tls = std::move(*t);
    transport.WakeTLSCAFile = certs->CAFile;
    profile.BaseURL = "https://localhost:" + tls->Port();
    return {};
  }
  ~Setup() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_WakeLatency(benchmark::State& state) {
  Setup s;
  if (base::Error err = s.start(state.range(0) == 1)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto client = pellmorbus::NewVersionedHTTPNotificationClient("bench", &s.transport);
  pellmorbus::NotificationWakeCursor cursor;
  auto& n = s.svc->Notifications();

  // The waiter calls again at once after every wake; the bench thread sends
  // the next wake only once the waiter is back in its call.
  std::mutex mu;
  std::condition_variable cv;
  bool inCall = false, stop = false, failed = false;
  uint64_t returned = 0;
  Clock::time_point returnedAt;
  auto cancel = base::WithCancel(base::Context());
  std::thread waiter([&] {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (stop) return;
        inCall = true;
      }
      cv.notify_all();
      auto w = client->WaitNotificationWake(cancel.ctx, cursor, {}, s.profile);
      auto at = Clock::now();
      std::lock_guard lock(mu);
      inCall = false;
      if (!w || !w->has_value()) {
        failed = !stop;
        stop = true;
      }
      ++returned;
      returnedAt = at;
      cv.notify_all();
    }
  });
  // The socket is open once the client's first frame has arrived.
  while (n.WakeTexts().empty()) std::this_thread::sleep_for(1ms);

  std::vector<double> micros;
  int64_t unread = 0;
  for (auto _ : state) {
    uint64_t before;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return inCall || stop; });
      if (stop) break;
      before = returned;
    }
    // A new tuple every time: nothing is suppressed.
    ++unread;
    auto sent = Clock::now();
    n.SendWake("acme.alpha", unread, "ntf_" + std::to_string(unread));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return returned > before; });
    if (stop) break;
    micros.push_back(std::chrono::duration<double, std::micro>(returnedAt - sent).count());
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cancel.cancel();
  waiter.join();
  cursor.reset();
  if (failed) state.SkipWithError("the wake wait failed");
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_WakeLatency)->ArgName("wss")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of the whole process (client and fake) while one socket stays
// open with nothing to say, scaled to a minute.
void BM_WakeIdleSocketCPU(benchmark::State& state) {
  Setup s;
  if (base::Error err = s.start(false)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  s.transport.WakePingInterval = std::chrono::milliseconds(state.range(0));
  auto client = pellmorbus::NewVersionedHTTPNotificationClient("bench", &s.transport);
  pellmorbus::NotificationWakeCursor cursor;
  constexpr auto kIdle = 3s;
  double cpuPerMinute = 0;
  for (auto _ : state) {
    auto cancel = base::WithCancel(base::Context());
    std::thread waiter([&] { (void)client->WaitNotificationWake(cancel.ctx, cursor, {}, s.profile); });
    while (s.svc->Notifications().WakeTexts().empty()) std::this_thread::sleep_for(1ms);
    double cpu0 = processCPUSeconds();
    std::this_thread::sleep_for(kIdle);
    double cpu = processCPUSeconds() - cpu0;
    cancel.cancel();
    waiter.join();
    cursor.reset();
    cpuPerMinute = cpu * (60.0 / std::chrono::duration<double>(kIdle).count());
  }
  state.counters["cpu_ms_per_min"] = cpuPerMinute * 1000;
  state.counters["pings"] = s.svc->Notifications().WakePings();
}
BENCHMARK(BM_WakeIdleSocketCPU)->ArgName("ping_ms")->Arg(30000)->Arg(50)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
