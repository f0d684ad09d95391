// One full CallSocket round trip over a Unix socket (connect, request line,
// response line, close) against a minimal echo server that serves
// connections one after another: the baseline for the daemon's latency.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_serial_server.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/records.h"

namespace {

using namespace pellmorbus;

// Answers each request line with an empty success.
void echoRequest(base::Conn& conn) {
  base::LineReader reader(conn);
  auto line = detail::readSocketRequestLine(conn, reader);
  if (!line) return;
  auto req = DecodeSocketRequest(*line);
  SocketResponse resp;
  resp.ID = req ? req->ID : "";
  resp.OK = true;
  resp.Result = R"({"ok":true})";
  (void)detail::writeSocketResponse(conn, resp);
}

void BM_CallSocketUnixRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/pellmor-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  Paths paths;
  paths.Home = dir;
  paths.Socket = dir + "/daemon.sock";
  {
    pellmor::bench::SerialUnixServer server(paths.Socket, echoRequest);
    SocketRequest req;
    req.ID = "req_benchmark";
    req.Op = "messages.list";
    req.Auth = SocketAuth{.Mode = "owner", .Capability = "pcp_" + std::string(43, 'a')};
    req.Params = std::make_shared<const nlohmann::json>(nlohmann::json{{"limit", 50}});
    auto ctx = base::Background();
    for (auto _ : state) {
      auto resp = CallSocket(ctx, paths, req, std::chrono::seconds(5));
      if (!resp || !resp->OK) {
        state.SkipWithError("call failed");
        break;
      }
      benchmark::DoNotOptimize(resp);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CallSocketUnixRoundTrip)->UseRealTime();

}  // namespace
