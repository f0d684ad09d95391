// `pellmor diagnose` on a home used for months: a daemon log of 400 MB (lines
// as the daemon writes them, about 3.6 KB for each message it handled), never
// rotated. The bundle must stay within the upload's 25 MiB, hold the log's
// newest lines, say how much it left out, and be built in bounded memory;
// its upload to the fake service must succeed.
//
//   BM_DiagnoseLongUsedHome  one `diagnose --no-upload`, then one
//                            `diagnose --upload`; counters: the log's size,
//                            the bundle's, how much of the log it kept and
//                            left out, each run's seconds and peak resident
//                            set (the goal is below 100 MB), and whether the
//                            bundle ends with the log's last line and the
//                            upload answered with a reference id (1 = yes)
//
//   build/bench/diagnose_bench [--benchmark_filter=...] (PELLMOR_DIAGNOSE_BENCH_LOG_MB
//   sets the log's size in MB; 400 when unset)
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_temp_dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_diagnostics.h"
#include "internal/testing/program.h"
#include "internal/testing/tar_gz_members.h"
#include "pellmor_build_info.h"
#include "pellmor_testing_tools.h"

namespace {

using pellmor::bench::TempDir;

// Lines in the shape of the daemon's request log: each message's send,
// receive and ack with their stages; ids are random, times advance. They
// compress about as well as a real daemon log (13 to 1; a soak's log was
// 11 to 1).
int64_t writeLog(const std::string& path, int64_t bytes, std::string* lastLine) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return -1;
  std::mt19937_64 rng(185);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto id = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(alphabet[rng() % 62]);
    return s;
  };
  int64_t written = 0;
  int64_t ms = 0;
  std::string line;
  std::vector<std::string> sessions;
  for (int i = 0; i < 8; ++i) sessions.push_back("sess_" + id(20));
  auto at = [&](int64_t t) {
    const int64_t secs = 1767225600 + t / 1000;
    return fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.{:09}Z", 1 + (secs / 86400) % 28, (secs / 3600) % 24,
                       (secs / 60) % 60, secs % 60, rng() % 1000000000);
  };
  while (written < bytes) {
    const std::string msg = "msg_" + id(26);
    const int pair = static_cast<int>(rng() % 8);
    for (const char* op : {"send", "receive", "ack"}) {
      const std::string req = "req_" + id(20), opID = "op_" + id(24);
      const std::string profile = fmt::format("acme.{}{}", std::string(op) == "send" ? "writer" : "reader", pair);
      for (const char* event : {"socket.request.start", "socket.lock_wait", "socket.stage.start", "socket.stage.end",
                                "socket.request.end"}) {
        ms += 1 + static_cast<int64_t>(rng() % 40);
        line = fmt::format(
            R"({{"component":"pellmorbus","data":{{"auth_mode":"owner","duration_ms":{},"lease_expires_at":"{}",)"
            R"("message_id":"{}","op":"messages.{}","op_id":"{}","profile":"{}","request_id":"{}",)"
            R"("session_id":"{}","stage":"local.{}"}},"level":"info","msg":"{}","ts":"{}"}})"
            "\n",
            rng() % 30, at(ms + 600000), msg, op, opID, profile, req, sessions[pair], op, event, at(ms));
        if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) {
          std::fclose(f);
          return -1;
        }
        written += static_cast<int64_t>(line.size());
      }
    }
  }
  *lastLine = line;
  return std::fclose(f) == 0 ? written : -1;
}

struct Run {
  int status = -1;
  double seconds = 0;
  double peakMB = 0;
  std::string out, err;
};

// The program in the bench's environment, started through the program that
// reports its peak resident set (this process's own would count in a child
// it starts itself).
Run runProgram(const TempDir& dir, const std::vector<std::string>& args) {
  Run r;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> all = {dir.File("peak-rss.txt"), PELLMOR_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_TEST_PEAK_RSS_PROGRAM, all, {}, dir.File("run.out"),
                                                dir.File("run.err"));
  if (pid < 0) return r;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.peakMB = static_cast<double>(std::atol(pellmorbus::testing::ReadFileOrEmpty(dir.File("peak-rss.txt")).c_str())) *
             1024 / 1e6;
  r.out = pellmorbus::testing::ReadFileOrEmpty(dir.File("run.out"));
  r.err = pellmorbus::testing::ReadFileOrEmpty(dir.File("run.err"));
  return r;
}

void BM_DiagnoseLongUsedHome(benchmark::State& state) {
  const char* mbEnv = std::getenv("PELLMOR_DIAGNOSE_BENCH_LOG_MB");
  const int64_t logMB = mbEnv != nullptr ? std::atoll(mbEnv) : 400;
  TempDir dir("pellmor-diagnose-bench");
  const std::string account = dir.File("user/.pellmor-io");
  ::setenv("HOME", dir.File("user").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.File("user/.config").c_str(), 1);
  ::setenv("PELLMOR_IO_HOME", account.c_str(), 1);
  ::setenv("TMPDIR", dir.File("tmp").c_str(), 1);
  for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT", "PELLMOR_IO_BASE_URL"}) ::unsetenv(v);
  (void)base::MkdirAll(dir.File("tmp"), 0700);
  (void)base::MkdirAll(account + "/logs", 0700);
  std::string lastLine;
  const int64_t logBytes = writeLog(account + "/logs/pellmord.jsonl", logMB * 1000 * 1000, &lastLine);
  if (logBytes < 0) return state.SkipWithError("write the log");
  std::FILE* err = std::fopen((account + "/logs/pellmord.err.log").c_str(), "w");
  std::fputs("pellmord: started\n", err);
  std::fclose(err);

  auto svc = pellmorbus::testing::FakeService::Start();
  if (!svc) return state.SkipWithError("fake service");
  pellmorbus::testing::FakeDiagnostics diag(**svc);

  Run local, upload;
  std::vector<std::pair<std::string, std::string>> bundle;
  for (auto _ : state) {
    local = runProgram(dir, {"diagnose", "--no-upload", "--output", dir.File("bundle.tar.gz")});
    if (local.status != 0) return state.SkipWithError(("diagnose --no-upload: " + local.err).c_str());
    bundle = pellmorbus::testing::TarGzMembers(dir.File("bundle.tar.gz"));
    upload = runProgram(dir, {"diagnose", "--upload", "--output", dir.File("uploaded.tar.gz"), "--base-url",
                              (*svc)->BaseURL()});
  }
  std::string log, system;
  for (const auto& [name, body] : bundle) {
    if (name == "logs/pellmord.jsonl") log = body;
    if (name == "system.json") system = body;
  }
  auto info = nlohmann::json::parse(system, nullptr, false);
  const auto st = base::StatPath(dir.File("bundle.tar.gz"));
  double leftOut = -1;
  if (info.is_object() && info.contains("log_bytes_left_out") && info["log_bytes_left_out"].is_object()) {
    leftOut = info["log_bytes_left_out"].value("logs/pellmord.jsonl", -1.0);
  }
  state.counters["log_mb"] = static_cast<double>(logBytes) / 1e6;
  state.counters["bundle_mib"] = st ? static_cast<double>(st->size) / (1024.0 * 1024.0) : -1;
  state.counters["kept_log_mb"] = static_cast<double>(log.size()) / 1e6;
  state.counters["left_out_mb"] = leftOut / 1e6;
  state.counters["left_out_matches"] = leftOut == static_cast<double>(logBytes) - static_cast<double>(log.size());
  state.counters["ends_with_newest_line"] = !lastLine.empty() && log.ends_with(lastLine);
  state.counters["starts_at_a_line"] = log.starts_with("{\"component\"");
  state.counters["no_upload_seconds"] = local.seconds;
  state.counters["no_upload_peak_rss_mb"] = local.peakMB;
  state.counters["upload_seconds"] = upload.seconds;
  state.counters["upload_peak_rss_mb"] = upload.peakMB;
  state.counters["upload_ok"] = upload.status == 0 && upload.out.find("Uploaded. Reference ID: diag_") != std::string::npos &&
                                diag.Uploads().size() == 1;
  if (upload.status != 0) {
    std::string last = upload.err.substr(0, upload.err.find_last_not_of('\n') + 1);
    state.SetLabel("diagnose --upload: " + last.substr(last.find_last_of('\n') + 1));
  }
}
BENCHMARK(BM_DiagnoseLongUsedHome)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
