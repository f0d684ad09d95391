// Load on the daemon's Unix socket: 64 concurrent clients send 1,600 requests
// each, 102,400 in all (health and health.private, one connection per
// request, as the protocol has it). Reports requests per second and p50/p99 latency, the
// same for a minimal one-line echo server over a Unix socket measured in the
// same run, their ratio (and the same for an echo server that also makes the
// checks every request needs, the ceiling of that ratio), the daemon's
// resident memory growth between a warm-up round and the end, warn lines
// logged and unanswered requests.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "bench/bench_serial_server.h"
#include "internal/base/net.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClients = 64;
constexpr int kRequestsPerClient = 1600;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long residentKB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct LoadResult {
  double rps = 0;
  double p50us = 0;
  double p99us = 0;
  double meanus = 0;
  double serverCPUus = 0;  // processor time of everything but the clients, per request
  int64_t failed = 0;
};

// Every client sends its share of lines, each on a fresh connection, and
// expects one answer line containing want.
LoadResult runLoad(const std::string& socket, const std::vector<std::string>& lines, const std::string& want,
                   int perClient) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int64_t> failed{0};
  std::vector<double> clientCPU(kClients);
  auto start = Clock::now();
  const double processCPUStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      latencies[c].reserve(perClient);
      for (int i = 0; i < perClient; ++i) {
        const std::string& line = lines[(c + i) % lines.size()];
        auto t0 = Clock::now();
        auto conn = base::DialUnix(socket, std::chrono::seconds(5));
        bool ok = false;
        std::string got;
        if (conn) {
          conn->SetDeadline(base::DeadlineAfter(std::chrono::seconds(10)));
          if (!conn->Write(line)) {
            base::LineReader reader(*conn);
            auto resp = reader.ReadLine(1 << 20);
            ok = resp && resp->find(want) != std::string::npos;
            got = resp ? *resp : resp.error().Message();
          }
        }
        if (!ok && failed++ == 0) {
          std::fprintf(stderr, "first failure: %s\n", conn ? got.c_str() : conn.error().Message().c_str());
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      clientCPU[c] = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    });
  }
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double serverCPU = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCPUStart;
  for (double s : clientCPU) serverCPU -= s;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.rps = static_cast<double>(all.size()) / seconds;
  r.p50us = all[all.size() / 2];
  r.p99us = all[all.size() * 99 / 100];
  for (double us : all) r.meanus += us;
  r.meanus /= static_cast<double>(all.size());
  r.serverCPUus = serverCPU * 1e6 / static_cast<double>(all.size());
  r.failed = failed.load();
  return r;
}

// The baseline (on a SerialUnixServer): read one line, write it back, close:
// the socket's own cost.
void echoLine(base::Conn& conn) {
  base::LineReader reader(conn);
  conn.SetDeadline(base::DeadlineAfter(std::chrono::seconds(5)));
  if (auto line = reader.ReadLine(1 << 20)) (void)conn.Write(*line);
  (void)conn.Close();
}

// A second baseline: the echo server that also does the least every request
// must: the peer's credentials, the request line parsed as JSON, a look at
// the home and bus directories and the file the request's trust rests on
// (the owner capability of health.private, the pairing file of health)
// without following links, and the answer written from the parsed id. No
// authorization beyond that, no store, no log: a ceiling for the daemon
// that is closer to its work than the plain echo.
void checkedEchoLine(base::Conn& conn, const pellmorbus::Paths& paths) {
  base::LineReader reader(conn);
  conn.SetDeadline(base::DeadlineAfter(std::chrono::seconds(5)));
  auto line = reader.ReadLine(1 << 20);
  if (!line) return (void)conn.Close();
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return (void)conn.Close();
  nlohmann::json req = nlohmann::json::parse(*line, nullptr, false);
  if (req.is_discarded()) return (void)conn.Close();
  const bool owner = req.value("op", "") == "health.private";
  struct stat st{};
  bool ok = ::fstatat(AT_FDCWD, paths.Home.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstatat(AT_FDCWD, paths.Bus.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string trust = owner ? paths.OwnerCapability : paths.Bus + "/daemon-auth.json";
  ok = ok && (::fstatat(AT_FDCWD, trust.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT);
  nlohmann::json answer = {{"id", req.value("id", "")}, {"ok", ok}};
  (void)conn.Write(answer.dump() + "\n");
  (void)conn.Close();
}

void BM_DaemonUnixSocketLoad(benchmark::State& state) {
  char tmpl[] = "/tmp/pellmor-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("HOME", (dir + "/user").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/user/.config").c_str(), 1);
  ::setenv("PELLMOR_IO_HOME", (dir + "/user/.pellmor-io").c_str(), 1);
  (void)base::MkdirAll(dir + "/user", 0700);

  pellmorbus::Principal principal;
  principal.Home = dir + "/user/.pellmor-io";
  principal.Origin = "https://pellmor.example";
  auto paths = pellmorbus::ResolvePathsForPrincipal(principal);
  std::atomic<int64_t> warnLines{0};
  pellmorbus::DaemonOptions options;
  options.Paths = *paths;
  options.ExpectedUID = static_cast<uint32_t>(::getuid());
  options.LogWriter = [&](std::string_view line) {
    if (line.find("\"level\":\"warn\"") != std::string_view::npos) {
      if (warnLines++ < 3) std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
    }
  };
  auto daemon = pellmorbus::StartDaemon(base::Background(), std::move(options));
  if (!daemon) {
    state.SkipWithError(daemon.error().Message().c_str());
    return;
  }
  auto cap = pellmorbus::ReadPrivateCapability(paths->Home, paths->OwnerCapability, "owner capability file");
  std::vector<std::string> lines = {
      R"({"id":"req_load-health","op":"health","params":{}})" "\n",
      R"({"id":"req_load-private","op":"health.private","auth":{"mode":"owner","capability":")" + *cap +
          R"("},"params":{}})" "\n",
  };
  std::string echoPath = dir + "/echo.sock";
  pellmor::bench::SerialUnixServer echo(echoPath, echoLine);
  std::string checkedPath = dir + "/checked.sock";
  pellmor::bench::SerialUnixServer checkedEcho(checkedPath,
                                               [&](base::Conn& c) { checkedEchoLine(c, *paths); });

  LoadResult bus, base, checked;
  long rssWarm = 0, rssEnd = 0;
  for (auto _ : state) {
    (void)runLoad(paths->Socket, lines, "\"ok\":true", 50);  // warm-up round
    rssWarm = residentKB();
    bus = runLoad(paths->Socket, lines, "\"ok\":true", kRequestsPerClient);
    rssEnd = residentKB();
    base = runLoad(echoPath, lines, "\"id\":\"req_load-", kRequestsPerClient);
    checked = runLoad(checkedPath, lines, "\"ok\":true", kRequestsPerClient);
  }
  state.counters["bus_rps"] = bus.rps;
  state.counters["bus_p50_us"] = bus.p50us;
  state.counters["bus_p99_us"] = bus.p99us;
  // With every client sending its next request once answered, the mean is
  // clients over throughput (Little's law) however the requests are served;
  // a p50 well below the mean only shows that some requests wait far longer
  // than others (a tail), not a faster server.
  state.counters["bus_mean_us"] = bus.meanus;
  state.counters["echo_mean_us"] = base.meanus;
  // The processor time a request costs the server (the daemon, or the echo
  // server's one thread), system time included: the process's time during
  // the round less that of the client threads. Steadier than the rates on a
  // loaded machine.
  state.counters["bus_cpu_us"] = bus.serverCPUus;
  state.counters["echo_cpu_us"] = base.serverCPUus;
  state.counters["echo_rps"] = base.rps;
  state.counters["echo_p50_us"] = base.p50us;
  state.counters["echo_p99_us"] = base.p99us;
  state.counters["echo_over_bus_rps"] = base.rps / bus.rps;
  state.counters["bus_over_echo_p99"] = bus.p99us / base.p99us;
  // The goals: p50 at most 1.25x the echo server's, p99 at most 3x.
  state.counters["bus_over_echo_p50"] = bus.p50us / base.p50us;
  state.counters["bus_rps_share_of_echo"] = bus.rps / base.rps;
  // The checked echo's share of the plain echo's throughput: the most the
  // goal's ratio could be for a server that does only what every request must.
  state.counters["checked_echo_rps_share_of_echo"] = checked.rps / base.rps;
  // The goal: the daemon's throughput at least 0.9 of the checked echo's.
  state.counters["checked_echo_rps"] = checked.rps;
  state.counters["bus_rps_share_of_checked_echo"] = bus.rps / checked.rps;
  state.counters["checked_echo_p99_us"] = checked.p99us;
  state.counters["requests"] = static_cast<double>(kClients) * kRequestsPerClient;
  state.counters["checked_echo_p50_over_echo_p50"] = checked.p50us / base.p50us;
  state.counters["checked_echo_cpu_us"] = checked.serverCPUus;
  state.counters["unanswered"] = static_cast<double>(bus.failed);
  state.counters["warn_lines"] = static_cast<double>(warnLines.load());
  state.counters["rss_growth_kb"] = static_cast<double>(rssEnd - rssWarm);
  if (bus.failed != 0 || warnLines.load() != 0) {
    std::fprintf(stderr, "unanswered=%lld warn_lines=%lld\n", static_cast<long long>(bus.failed),
                 static_cast<long long>(warnLines.load()));
    state.SkipWithError("requests unanswered or warn lines logged");
    (void)(*daemon)->Close();
    (void)base::RemoveAll(dir);
    std::exit(1);  // a load run with failures is a failed run, not a skipped one
  }
  (void)(*daemon)->Close();
  (void)base::RemoveAll(dir);
}

BENCHMARK(BM_DaemonUnixSocketLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
