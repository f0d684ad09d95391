// Local message round trips (send, receive, ack) against a real daemon: the
// `pellmor bus run` program in a throw-away home with two fixture agents.
//
//   BM_PlainSqliteRoundTrip the same rows written in the same three
//                           transactions by plain SQLite statements, in this
//                           process: the yardstick
//   BM_PlainSqliteRoundTripWithSpoolFiles
//                           the same, plus the durable file steps the daemon's
//                           message spool takes in a round trip (the entry
//                           written through a synced temporary file, renamed,
//                           its directory synced; on receive removed and the
//                           directory synced): what the store and the spool
//                           cost without the daemon
//   BM_RoundTripAlternating the daemon's round trips and the yardsticks in
//                           turns, a batch each a round; the ratios are the
//                           medians of the rounds' (what scripts/bench
//                           reports). The third yardstick serves the spooled
//                           one's steps over a Unix socket, one connection a
//                           step: its ratio is the ceiling for any server of
//                           one request a connection
//   BM_RoundTripCallSocket  one round trip = three CallSocket requests; the
//                           counter of_plain_sqlite is its rate as a share of
//                           the yardstick's (the goal is at least 0.5),
//                           of_plain_sqlite_and_spool_files the share of the
//                           second one, daemon_cpu_us the daemon's processor
//                           time per round trip
//   BM_ListCallSocket       one messages.list request (a read, for comparison)
//   BM_RoundTripCLI         one round trip = three `pellmor messages` processes
//   BM_ListLargePage        one page of 200 messages of 1 MB each: its time,
//                           the daemon's peak memory growth over the answer's
//                           size (the goal is below 2) and the time of
//                           `pellmor messages list --limit 200` (its time-out
//                           is 60 s)
//
// The round trips report round trips per second as items_per_second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_plain_store.h"
#include "bench/bench_serial_server.h"
#include "bench/bench_temp_dir.h"
#include "internal/base/net.h"
#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/store/store.h"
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
    // PELLMOR_BENCH_DAEMON_WRAPPER names a program that runs the daemon's
    // command line (a profiler's, say: valgrind --tool=callgrind "$@").
    const char* wrapper = ::getenv("PELLMOR_BENCH_DAEMON_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0') {
      pid_ = pellmorbus::testing::SpawnProgram(wrapper, {PELLMOR_BINARY, "bus", "run"}, {}, dir_ + "/daemon.out",
                                               dir_ + "/daemon.err");
    } else {
      pid_ = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, {"bus", "run"}, {}, dir_ + "/daemon.out",
                                               dir_ + "/daemon.err");
    }
    const int tries = wrapper != nullptr && *wrapper != '\0' ? 6000 : 500;
    for (int i = 0; i < tries && pid_ > 0; ++i) {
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

  // One request with the owner's capability; the response, or nothing on a
  // transport failure.
  std::optional<pellmorbus::SocketResponse> CallRaw(const std::string& op, const std::string& profile, json params,
                                                    std::chrono::milliseconds timeout = 10s) {
    pellmorbus::SocketRequest req;
    req.ID = "req_bench" + std::to_string(++seq_);
    req.Op = op;
    req.Auth = pellmorbus::SocketAuth{.Mode = "owner", .Capability = owner_, .Profile = profile};
    req.Params = std::make_shared<const json>(std::move(params));
    auto resp = pellmorbus::CallSocket(base::Background(), paths_, req, timeout);
    if (!resp) return std::nullopt;
    return std::move(*resp);
  }

  // One request with the owner's capability; the result, or null on failure.
  json Call(const std::string& op, const std::string& profile, json params) {
    auto resp = CallRaw(op, profile, std::move(params));
    if (!resp || !resp->OK) return nullptr;
    auto result = pellmorbus::ResultJSON(*resp);
    return result ? *result : nullptr;
  }

  // The daemon's processor time so far (user and system), in seconds.
  double DaemonCPUSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // A line of the daemon's /proc status ("VmRSS", "VmHWM") in kB.
  long DaemonStatusKB(const std::string& key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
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

// Seconds per round trip of the yardsticks, for the ratios of the real one.
double plainRoundTripSeconds = 0;
double plainWithSpoolRoundTripSeconds = 0;

// The spool's durable steps for one message: its entry written to a
// temporary file that is synced, renamed into place and its directory
// synced (on send), then removed and the directory synced (on receive).
struct spoolFileSteps {
  std::string dir;
  int dirfd = -1;
  explicit spoolFileSteps(std::string d) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
    dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~spoolFileSteps() {
    if (dirfd >= 0) ::close(dirfd);
  }
  bool write(const std::string& name, const std::string& text) const {
    std::string tmp = dir + "/." + name + ".tmp";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0 && ::fsync(dirfd) == 0;
  }
  bool remove(const std::string& name) const {
    return ::unlink((dir + "/" + name).c_str()) == 0 && ::fsync(dirfd) == 0;
  }
};

// The rows of a send (message, recipient, event, outbox) in one transaction,
// the claim (recipient, event) in a second and the acknowledgement in a
// third, with prepared statements on a store file of the same schema and
// pragmas, and nothing else; with spool files, the spool's steps after the
// send and the claim as the daemon takes them. One round trip a call.
class plainRoundTrips {
 public:
  explicit plainRoundTrips(bool withSpoolFiles, std::string prefix = "pellmor-msgbench-plain")
      : withSpoolFiles_(withSpoolFiles), dir_(prefix), spool_(dir_.File("spool/acme.beta")) {
    const std::string path = dir_.File("history.sqlite");
    { (void)pellmorbus::OpenStoreFile(base::Background(), path); }
    auto plain = pellmor::bench::OpenPlainStoreSend(path);
    if (!plain) {
      error_ = "plain sqlite open failed";
      return;
    }
    plain_.emplace(std::move(*plain));
    auto claim = plain_->db.Prepare(
        "UPDATE message_recipients SET delivery_state = 'claimed', claim_holder = ?, lease_expires_at = ?, "
        "read_at = ? WHERE message_id = ? AND profile = ? AND delivery_state = 'unclaimed'");
    auto ack = plain_->db.Prepare(
        "UPDATE message_recipients SET delivery_state = 'acked' WHERE message_id = ? AND profile = ? AND "
        "delivery_state = 'claimed' AND claim_holder = ?");
    if (!claim || !ack) {
      error_ = "plain sqlite prepare failed";
      return;
    }
    claim_.emplace(std::move(*claim));
    ack_.emplace(std::move(*ack));
  }

  // Empty when the yardstick is ready, else what went wrong.
  const std::string& Error() const { return error_; }

  // One round trip; false when a step failed.
  bool One() {
    const int64_t n = i_++;
    return Step(0, n) && Step(1, n) && Step(2, n);
  }

  // One third of round trip n: the send (0), the receive (1) or the ack (2).
  bool Step(int phase, int64_t i) {
    bool ok = true;
    auto run = [&](base::sqlite::Statement& st, std::initializer_list<base::sqlite::Arg> args) {
      ok = ok && !st.Reset() && !st.BindAll(args) && !st.Run();
    };
    auto inTransaction = [&](auto&& body) {
      auto tx = base::sqlite::Transaction::Begin(plain_->db);
      ok = ok && tx.has_value();
      if (!ok) return;
      body();
      ok = ok && !tx->Commit();
    };
    const std::string holder = "owner:acme.beta";
    const std::string n = std::to_string(i);
    const std::string id = "msg_plain" + n;
    const std::string now = base::FormatBusTime(std::chrono::system_clock::now());
    const std::string data = R"({"message_id":")" + id + R"(","profile":"acme.beta"})";
    if (phase == 0) {
      inTransaction([&] {
        run(plain_->message, {id, "@acme.alpha", "acme.beta", "beta", "", "bench", "{}", now});
        run(plain_->recipient, {id, "acme.beta", "acme.beta", ""});
        run(plain_->event, {"evt_plain_s" + n, id, "acme.beta", "message.sent", data, now});
        run(plain_->outbox, {"op_plain" + n, "acme.alpha", R"({"message_ids":[")" + id + R"("]})", now, now});
      });
      if (withSpoolFiles_) ok = ok && spool_.write(id + ".json", data + "\n");
    } else if (phase == 1) {
      inTransaction([&] {
        run(*claim_, {holder, now, now, id, "acme.beta"});
        run(plain_->event, {"evt_plain_r" + n, id, "acme.beta", "message.received", data, now});
      });
      if (withSpoolFiles_) ok = ok && spool_.remove(id + ".json");
    } else {
      inTransaction([&] {
        run(*ack_, {id, "acme.beta", holder});
        run(plain_->event, {"evt_plain_a" + n, id, "acme.beta", "message.acked", data, now});
      });
    }
    return ok;
  }

 private:
  bool withSpoolFiles_;
  pellmor::bench::TempDir dir_;
  spoolFileSteps spool_;
  std::optional<pellmor::bench::PlainStoreSend> plain_;
  std::optional<base::sqlite::Statement> claim_, ack_;
  int64_t i_ = 0;
  std::string error_;
};

// The same steps with the spool files, each served over the Unix socket as
// the daemon serves a request: one connection a step, a line in ("send 7"),
// a line out, on a server that accepts and serves on one thread. What any
// server of one request a connection pays on top of its durable work.
class socketPlainRoundTrips {
 public:
  socketPlainRoundTrips()
      : dir_("pellmor-msgbench-socket"),
        path_(dir_.File("s.sock")),
        steps_(true, "pellmor-msgbench-socket-store"),
        server_(path_, [this](base::Conn& c) { serve(c); }) {}

  const std::string& Error() const { return steps_.Error(); }

  bool One() {
    const std::string n = std::to_string(i_++);
    return call("0 " + n) && call("1 " + n) && call("2 " + n);
  }

 private:
  bool call(const std::string& line) {
    auto c = base::DialUnix(path_, std::chrono::seconds(5));
    if (!c || c->Write(line + "\n")) return false;
    char buf[64];
    auto got = c->Read(buf);
    return got && *got > 0 && buf[0] == 'o';
  }
  void serve(base::Conn& c) {
    std::string line;
    char buf[256];
    while (line.find('\n') == std::string::npos) {
      auto got = c.Read(buf);
      if (!got || *got == 0) return;
      line.append(buf, *got);
    }
    const int phase = line[0] - '0';
    const int64_t n = std::stoll(line.substr(2));
    (void)c.Write(steps_.Step(phase, n) ? "ok\n" : "failed\n");
  }

  pellmor::bench::TempDir dir_;
  std::string path_;
  plainRoundTrips steps_;
  pellmor::bench::SerialUnixServer server_;
  int64_t i_ = 0;
};

void plainSqliteRoundTrip(benchmark::State& state, bool withSpoolFiles, double* secondsPerRoundTrip) {
  plainRoundTrips plain(withSpoolFiles);
  if (!plain.Error().empty()) return state.SkipWithError(plain.Error().c_str());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!plain.One()) return state.SkipWithError("plain sqlite round trip failed");
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) *secondsPerRoundTrip = spent.count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// One round trip through the daemon: send, receive and ack, one request (and
// connection) each; empty on success, else the step that failed.
std::string daemonRoundTrip(BenchDaemon& d) {
  json sent =
      d.Call("messages.send", d.From(), {{"to", {d.To()}}, {"body", {{"format", "markdown"}, {"content", "bench"}}}});
  if (sent.is_null()) return "send failed";
  std::string id = sent["messages"][0]["id"];
  if (d.Call("messages.receive", d.To(), {{"profile", d.To()}, {"message_id", id}}).is_null()) {
    return "receive failed";
  }
  if (d.Call("messages.ack", d.To(), {{"profile", d.To()}, {"message_id", id}}).is_null()) return "ack failed";
  return "";
}

void BM_PlainSqliteRoundTrip(benchmark::State& state) { plainSqliteRoundTrip(state, false, &plainRoundTripSeconds); }
BENCHMARK(BM_PlainSqliteRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainSqliteRoundTripWithSpoolFiles(benchmark::State& state) {
  plainSqliteRoundTrip(state, true, &plainWithSpoolRoundTripSeconds);
}
BENCHMARK(BM_PlainSqliteRoundTripWithSpoolFiles)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTripCallSocket(benchmark::State& state) {
  BenchDaemon& d = Daemon();
  if (!d.Error().empty()) return state.SkipWithError(d.Error().c_str());
  auto start = std::chrono::steady_clock::now();
  const double cpuStart = d.DaemonCPUSeconds();
  for (auto _ : state) {
    if (std::string failed = daemonRoundTrip(d); !failed.empty()) return state.SkipWithError(failed.c_str());
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    const double perRoundTrip = spent.count() / static_cast<double>(state.iterations());
    if (plainRoundTripSeconds > 0) state.counters["of_plain_sqlite"] = plainRoundTripSeconds / perRoundTrip;
    if (plainWithSpoolRoundTripSeconds > 0) {
      state.counters["of_plain_sqlite_and_spool_files"] = plainWithSpoolRoundTripSeconds / perRoundTrip;
    }
    state.counters["daemon_cpu_us"] =
        (d.DaemonCPUSeconds() - cpuStart) * 1e6 / static_cast<double>(state.iterations());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripCallSocket)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The daemon's round trips and the two yardsticks' taken in turns, a batch of
// each a round, so that the disk's moods (its sync times wander by several
// times on a shared machine) reach all three alike; the ratios are the
// medians of the rounds' (a rate over a yardstick's rate, as above).
void BM_RoundTripAlternating(benchmark::State& state) {
  constexpr int kRounds = 21;
  constexpr int kBatch = 20;
  BenchDaemon& d = Daemon();
  if (!d.Error().empty()) return state.SkipWithError(d.Error().c_str());
  plainRoundTrips plain(false, "pellmor-msgbench-alt"), spooled(true, "pellmor-msgbench-alt-spool");
  if (!plain.Error().empty()) return state.SkipWithError(plain.Error().c_str());
  if (!spooled.Error().empty()) return state.SkipWithError(spooled.Error().c_str());
  socketPlainRoundTrips served;
  if (!served.Error().empty()) return state.SkipWithError(served.Error().c_str());
  using seconds = std::chrono::duration<double>;
  auto timed = [](auto&& one) -> std::optional<double> {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!one()) return std::nullopt;
    }
    return seconds(std::chrono::steady_clock::now() - start).count() / kBatch;
  };
  std::vector<double> ofPlain, ofSpooled, daemonTimes, spooledTimes, servedOfSpooled;
  double cpu = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double cpuStart = d.DaemonCPUSeconds();
      auto daemon = timed([&] { return daemonRoundTrip(d).empty(); });
      cpu += d.DaemonCPUSeconds() - cpuStart;
      auto withSpool = timed([&] { return spooled.One(); });
      auto bare = timed([&] { return plain.One(); });
      auto overSocket = timed([&] { return served.One(); });
      if (!daemon || !withSpool || !bare || !overSocket) return state.SkipWithError("a round trip failed");
      servedOfSpooled.push_back(*withSpool / *overSocket);
      ofPlain.push_back(*bare / *daemon);
      ofSpooled.push_back(*withSpool / *daemon);
      daemonTimes.push_back(*daemon);
      spooledTimes.push_back(*withSpool);
    }
  }
  // The sample at quantile q of the rounds (0.5: the median).
  auto quantile = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  };
  auto median = [&](const std::vector<double>& v) { return quantile(v, 0.5); };
  state.counters["of_plain_sqlite"] = median(ofPlain);
  state.counters["of_plain_sqlite_and_spool_files"] = median(ofSpooled);
  state.counters["min_of_plain_sqlite_and_spool_files"] = *std::min_element(ofSpooled.begin(), ofSpooled.end());
  state.counters["max_of_plain_sqlite_and_spool_files"] = *std::max_element(ofSpooled.begin(), ofSpooled.end());
  state.counters["q1_of_plain_sqlite_and_spool_files"] = quantile(ofSpooled, 0.25);
  state.counters["q3_of_plain_sqlite_and_spool_files"] = quantile(ofSpooled, 0.75);
  // The ceiling of the ratio above for a server of one request a connection.
  state.counters["socket_served_of_plain_sqlite_and_spool_files"] = median(servedOfSpooled);
  state.counters["daemon_round_trip_us"] = median(daemonTimes) * 1e6;
  state.counters["spooled_round_trip_us"] = median(spooledTimes) * 1e6;
  state.counters["daemon_cpu_us"] = cpu * 1e6 / (kRounds * kBatch);
  state.counters["rounds"] = kRounds;
}
BENCHMARK(BM_RoundTripAlternating)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// A full page of large messages: 200 bodies of 999 kB sent to the first
// agent (the round trips use the second), listed at once. Runs last, since it
// leaves the messages in the inbox.
void BM_ListLargePage(benchmark::State& state) {
  BenchDaemon& d = Daemon();
  if (!d.Error().empty()) return state.SkipWithError(d.Error().c_str());
  constexpr int kMessages = 200;
  const std::string body(999 * 1000, 'x');
  for (int i = 0; i < kMessages; ++i) {
    json sent = d.Call("messages.send", d.To(),
                       {{"to", {d.From()}}, {"body", {{"format", "markdown"}, {"content", body}}}});
    if (sent.is_null()) return state.SkipWithError("send failed");
  }
  const long before = d.DaemonStatusKB("VmRSS");
  double answerBytes = 0;
  for (auto _ : state) {
    auto resp = d.CallRaw("messages.list", d.From(), {{"profile", d.From()}, {"limit", kMessages}}, 60s);
    if (!resp || !resp->OK || !resp->Result) return state.SkipWithError("list failed");
    answerBytes = static_cast<double>(resp->Result->size());
  }
  const long peak = d.DaemonStatusKB("VmHWM");
  // The same page through the command, which must answer within its time-out.
  auto cliStart = std::chrono::steady_clock::now();
  int cliStatus = d.Run({"messages", "list", "--profile", d.From(), "--limit", std::to_string(kMessages)});
  std::chrono::duration<double> cliSeconds = std::chrono::steady_clock::now() - cliStart;
  if (cliStatus != 0) return state.SkipWithError("pellmor messages list failed");
  state.counters["cli_seconds"] = cliSeconds.count();
  state.counters["answer_mb"] = answerBytes / 1e6;
  state.counters["daemon_rss_before_mb"] = static_cast<double>(before) / 1e3;
  state.counters["daemon_peak_growth_over_answer"] = static_cast<double>(peak - before) * 1000 / answerBytes;
}
BENCHMARK(BM_ListLargePage)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
