// `pellmor messages list` on a store that holds a long history: one
// profile's inbox and sent listing while the other profiles' messages pile
// up beside them. The profile acme.reader3 holds the same 10,000 acked
// messages (and sent 500) in every run; the argument is how many messages
// the 19 other profiles hold besides (0, or 190,000 for a store of 200,000
// messages across 20 profiles). A listing should take about as long in both.
//
//   BM_MessagesList/<listing>/<others>     one messages.list (or
//                                          messages.sent) request to the
//                                          daemon over its socket
//   BM_MessagesListCLI/<listing>/<others>  the same through the command, one
//                                          `pellmor messages list --profile
//                                          acme.reader3 ...` process a time
//
// The listings: 0 `--state acked` (a full page of 50 of the profile's
// acked messages), 1 `--state unclaimed` (none: an empty answer), 2 `messages
// sent` (a page of the 500 it sent).
//
//   build/bench/messages_list_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_bus_daemon.h"
#include "bench/bench_temp_dir.h"
#include "internal/base/sqlite.h"
#include "internal/base/time.h"

namespace {

using pellmor::bench::BenchBusDaemon;
using pellmor::bench::TempDir;

constexpr int kProfiles = 20;
constexpr int kOwnInbox = 10000;
constexpr int kOwnSent = 500;
const std::string kReader = "acme.reader3";

std::string profileName(int i) { return fmt::format("acme.reader{}", i); }

// The history written straight into the store before the daemon starts:
// the reader's own inbox and sent messages, then others messages spread over
// the 19 other profiles, all acked, in creation order.
std::string seed(const pellmorbus::Paths& paths, int others) {
  auto db = base::sqlite::Database::Open(paths.History);
  if (!db) return "open store: " + db.error().Message();
  auto tx = base::sqlite::Transaction::Begin(*db);
  if (!tx) return "begin: " + tx.error().Message();
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 90);
  int64_t n = 0;
  auto insert = [&](const std::string& sender, const std::string& profile) -> std::string {
    const std::string id = fmt::format("msg_hist{:022}", n);
    const std::string at = base::FormatBusTime(start + std::chrono::milliseconds(n * 37));
    ++n;
    // With the bot's identities, as the daemon writes them (so that its
    // start-up finds nothing to fill in).
    const std::string bot = profile.substr(5);
    auto m = db->Exec(
        "INSERT INTO messages (id, source, kind, sender, profile, bot_name, bot_id, bot_agent_id, body_format, "
        "body_content, refs_json, created_at, retention_bucket) VALUES (?, 'local', 'message', ?, ?, ?, ?, ?, "
        "'markdown', ?, '{}', ?, 'default')",
        {id, sender, profile, bot, "bot_" + bot, "ag_fixture_" + bot,
         "a message body of about the length agents write to each other", at});
    if (!m) return m.error().Message();
    auto r = db->Exec(
        "INSERT INTO message_recipients (message_id, profile, handle, bot_id, bot_agent_id, delivery_state, "
        "claim_holder, read_at) VALUES (?, ?, ?, ?, ?, 'acked', ?, ?)",
        {id, profile, profile, "bot_" + bot, "ag_fixture_" + bot, "owner:" + profile, at});
    return r ? "" : r.error().Message();
  };
  // Interleaved as a real history is: the reader's rows among the others'.
  std::vector<int> kinds(kOwnInbox, 0);
  kinds.insert(kinds.end(), kOwnSent, 1);
  kinds.insert(kinds.end(), others, 2);
  std::shuffle(kinds.begin(), kinds.end(), std::mt19937(185));
  int other = 0;
  for (int kind : kinds) {
    std::string err;
    if (kind == 0) {
      err = insert("@acme.writer", kReader);
    } else if (kind == 1) {
      err = insert("@" + kReader, "acme.reader0");
    } else {
      const int p = other++ % (kProfiles - 1);
      err = insert("@acme.writer", profileName(p < 3 ? p : p + 1));  // every profile but the reader's
    }
    if (!err.empty()) return "seed: " + err;
  }
  if (base::Error err = tx->Commit()) return "commit: " + err.Message();
  if (base::Error err = db->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)")) return "checkpoint: " + err.Message();
  return "";
}

// One daemon per store size for the whole program.
BenchBusDaemon& daemonFor(int others) {
  static std::map<int, std::pair<std::unique_ptr<TempDir>, std::unique_ptr<BenchBusDaemon>>> daemons;
  auto& slot = daemons[others];
  if (!slot.second) {
    daemons.erase(others == 0 ? 190000 : 0);  // one at a time
    slot.first = std::make_unique<TempDir>("pellmor-list-bench");
    std::vector<pellmorbus::testing::FixtureAgent> agents;
    for (int i = 0; i < kProfiles; ++i) {
      const std::string bot = profileName(i).substr(5);
      agents.push_back({.handle = profileName(i), .bot_name = bot, .bot_id = "bot_" + bot});
    }
    slot.second = std::make_unique<BenchBusDaemon>(*slot.first, agents, std::vector<std::pair<std::string, std::string>>{},
                                                   [others](BenchBusDaemon& d) { return seed(d.paths(), others); });
    // Once it answers, its start-up is over.
    if (slot.second->error().empty()) (void)slot.second->call("messages.list", kReader, {{"profile", kReader}, {"limit", 1}});
  }
  return *slot.second;
}

struct Listing {
  std::string op;
  nlohmann::json params;
  std::vector<std::string> args;
  size_t rows;
};

Listing listing(int which) {
  switch (which) {
    case 0:
      return {"messages.list", {{"profile", kReader}, {"state", "acked"}},
              {"messages", "list", "--profile", kReader, "--state", "acked"}, 50};
    case 1:
      return {"messages.list", {{"profile", kReader}, {"state", "unclaimed"}},
              {"messages", "list", "--profile", kReader, "--state", "unclaimed"}, 0};
    default:
      return {"messages.sent", {{"profile", kReader}}, {"messages", "sent", "--profile", kReader}, 50};
  }
}

void BM_MessagesList(benchmark::State& state) {
  BenchBusDaemon& d = daemonFor(static_cast<int>(state.range(1)));
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  const Listing l = listing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json result = d.call(l.op, kReader, l.params);
    if (result.is_null() || result["messages"].size() != l.rows) return state.SkipWithError("unexpected listing");
  }
}
BENCHMARK(BM_MessagesList)
    ->ArgsProduct({{0, 1, 2}, {0, 190000}})
    ->ArgNames({"listing", "others"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_MessagesListCLI(benchmark::State& state) {
  BenchBusDaemon& d = daemonFor(static_cast<int>(state.range(1)));
  if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
  const Listing l = listing(static_cast<int>(state.range(0)));
  TempDir out("pellmor-list-bench-out");
  for (auto _ : state) {
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, l.args, {}, out.File("out"), out.File("err"));
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("pellmor messages list failed");
    }
  }
}
BENCHMARK(BM_MessagesListCLI)
    ->ArgsProduct({{0, 1, 2}, {0, 190000}})
    ->ArgNames({"listing", "others"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
