// The principal runtime proxy: a messages.list round trip through the Unix
// proxy and straight on the daemon's socket (a scripted daemon answering a
// small line), a 100 MiB sync.read reply relayed, and a TCP handshake with one
// sealed round trip.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_latency.h"
#include "bench/bench_temp_dir.h"
#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/protocol/handshake.h"
#include "internal/pellmorbus/protocol/test_server.h"

namespace {

using nlohmann::json;
using pellmor::cmd::principalDockerTarget;

constexpr const char* kBenchCap = "pbcap_proxy_bench_capability_0123456789";

// Without the capability the field is still sent, as an empty string; the TCP handshake uses that
// form.
json benchAuth(bool withCap = true) {
  return {{"mode", "session"}, {"capability", withCap ? kBenchCap : ""}, {"profile", "acme.alpha"},
          {"session_id", "sess_aaaaaaaaaaaaaaaaaaaa"}, {"session_generation", "gen_0123456789abcdef"}};
}

// The newline ends the request, since the scripted daemon reads by line.
std::string benchLine(const std::string& op, json params = json::object()) {
  return json{{"id", "req_bench"}, {"op", op}, {"auth", benchAuth()}, {"params", params}}.dump() + "\n";
}

// Runs while benchRig's members are initialised, so the home directory exists before the daemon
// member is constructed.
pellmorbus::Paths benchPaths(const pellmor::bench::TempDir& dir) {
  pellmorbus::Principal p;
  p.Home = dir.File("home");
  pellmorbus::Paths paths = *pellmorbus::ResolvePathsForPrincipal(p);
  std::filesystem::create_directories(paths.Home);
  return paths;
}

// Member order matters: paths needs dir, and the daemon's handler reads big through this.
// Destruction runs in reverse, so the daemon goes before big, and the directory goes last.
struct benchRig {
  pellmor::bench::TempDir dir{"pellmor-proxy-bench"};
  pellmorbus::Paths paths = benchPaths(dir);
  // The payload is 100 << 20 = 104,857,600 characters, built once per rig rather than in the timed
  // loop.
  std::string big = "{\"id\":\"req_bench\",\"ok\":true,\"result\":{\"data\":\"" + std::string(100 << 20, 'x') + "\"}}\n";
  pellmorbus::testing::SocketTestServer daemon;
  std::shared_ptr<pellmor::cmd::principalDockerController> controller;
  std::shared_ptr<pellmor::cmd::principalRuntimeProxy> proxy;

  explicit benchRig(const std::string& transport)
      : daemon(pellmorbus::testing::SocketTestServer::Unix(paths.Socket, [this](base::Conn& c) {
          // The handler answers one line and returns, so the benchmarks dial anew for each
          // exchange. It picks the reply by searching for the quoted op name, without parsing the
          // JSON.
          base::LineReader r(c);
          auto line = r.ReadLine(1 << 22);
          if (!line) return;
          bool read = line->find("\"sync.read\"") != std::string::npos;
          (void)c.Write(read ? big : std::string("{\"id\":\"req_bench\",\"ok\":true,\"result\":{\"messages\":[]}}\n"));
        })) {
    ::setenv("TMPDIR", dir.File("").c_str(), 1);
    controller = pellmor::cmd::newPrincipalDockerController(base::Background(), paths, false);
    // Set before startProxy, so the transport is already chosen when the proxy starts.
    pellmor::cmd::principalRuntimeTransportForHost.Swap(
        [transport]() -> base::Result<std::string> { return transport; });
    principalDockerTarget t;
    t.key = std::string(24, 'a');
    t.container = "bench";
    (void)controller->startProxy(controller->proxySocketPath(t.key), "acme.alpha", "sess_aaaaaaaaaaaaaaaaaaaa",
                                 "gen_0123456789abcdef", kBenchCap, t);
    // The lock covers the lookup in the shared map; the benchmarks later use the copied pointer
    // without it.
    std::lock_guard lock(controller->mu);
    proxy = controller->proxies[t.key];
  }
  // The body runs before any member is destroyed, so the proxy is stopped and pending operations
  // are waited for while the daemon, its reply and the directory still exist.
  ~benchRig() {
    (void)controller->stopPrincipalProxy(std::string(24, 'a'));
    (void)controller->waitForOperations(base::Background());
  }
};

std::string benchExchange(base::Conn& c, const std::string& data) {
  (void)c.Write(data);
  base::LineReader r(c);
  // The limit of 300 MiB leaves room for the 100 MiB reply and its JSON envelope. A failed read
  // gives an empty string, which the caller sees as size 0.
  auto line = r.ReadLine(size_t(300) << 20);
  return line ? *line : "";
}

// The round trip's median and 99th percentile over all iterations, in
// microseconds (Google Benchmark itself reports means only).
void BM_ProxyListRoundTrip(benchmark::State& state) {
  benchRig rig("unix");
  const std::string line = benchLine("messages.list");
  // Argument 1 dials the daemon's own socket and 0 the proxy's, so the difference between the two
  // is the cost of the relay.
  const bool direct = state.range(0) == 1;
  std::vector<double> micros;
  // Room for 65,536 samples up front keeps reallocation out of the loop until then.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto c = base::DialUnix(direct ? rig.paths.Socket : rig.proxy->path, std::chrono::seconds(5));
    if (!c) {
      state.SkipWithError("dial");
      break;
    }
    benchmark::DoNotOptimize(benchExchange(*c, line));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  pellmor::bench::ReportPercentiles(state, micros, "us");
}
BENCHMARK(BM_ProxyListRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProxySyncRead100MiB(benchmark::State& state) {
  benchRig rig("unix");
  const std::string line = benchLine("sync.read", json{{"slug", "notes"}});
  // Taken after the rig is built, so the memory of its 100 MiB reply is already in the first
  // reading.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto c = base::DialUnix(rig.proxy->path, std::chrono::seconds(5));
    if (!c) {
      state.SkipWithError("dial");
      break;
    }
    std::string reply = benchExchange(*c, line);
    if (reply.size() < (size_t(100) << 20)) state.SkipWithError("short reply");
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  state.SetBytesProcessed(state.iterations() * int64_t(rig.big.size()));
  // ru_maxrss is a high-water mark for the whole process, in KiB on Linux: a rise of 204,800
  // reports as 200 MiB.
  state.counters["peak_rss_growth_MiB"] = double(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ProxySyncRead100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ProxyTCPHandshakeAndSealedRoundTrip(benchmark::State& state) {
  benchRig rig("tcp");
  const std::string plain = benchLine("messages.list");
  const std::string cn(32, 'b');
  // Built once, as the client nonce is fixed for the run. The capability is left out here and
  // serves as an argument to the sealing below.
  const std::string hs = json{{"hs_nonce", cn}, {"auth", benchAuth(false)}}.dump() + "\n";
  for (auto _ : state) {
    auto c = base::DialTCP("127.0.0.1:" + rig.proxy->address, std::chrono::seconds(5));
    if (!c) {
      state.SkipWithError("dial");
      break;
    }
    (void)c->Write(hs);
    // One reader serves both replies on the connection, so bytes it buffered past the first line
    // are not lost.
    base::LineReader r(*c);
    auto reply = r.ReadLine(1 << 20);
    if (!reply) break;
    std::string sn = json::parse(*reply)["hs_server_nonce"];
    // Sealing has to happen inside the loop, because it takes the server nonce from this
    // connection's handshake reply.
    auto sealed = pellmorbus::SealBoundTCPFrame(kBenchCap, cn, sn, pellmorbus::kBoundTCPDirectionRequest, plain);
    (void)c->Write(*sealed + "\n");
    auto out = r.ReadLine(1 << 22);
    // The reply is kept as received; opening it is not part of the measurement.
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ProxyTCPHandshakeAndSealedRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
