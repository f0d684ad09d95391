// Throughput of the bus store on a real file in WAL mode: local sends,
// claim + acknowledge, and the same rows written with plain SQLite
// statements (one transaction per send, prepared once) side by side, so the
// cost of the store's own work (validation, fingerprint, JSON, envelope reads,
// event ids) shows as the difference.
//
//   build/bench/store_bench --benchmark_filter=Store
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_plain_store.h"
#include "bench/bench_temp_dir.h"

#include "internal/base/context.h"
#include "internal/base/sqlite.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/store/store.h"

namespace {

using pellmorbus::Store;

using pellmor::bench::TempDir;

Store OpenOrDie(const base::Context& ctx, const std::string& path) {
  auto s = pellmorbus::OpenStoreFile(ctx, path);
  if (!s) {
    fmt::print(stderr, "open store: {}\n", s.error().Message());
    std::abort();
  }
  return std::move(*s);
}

pellmorbus::LocalMessageInput Send(int64_t i) {
  pellmorbus::LocalMessageInput in;
  in.from_profile = "sender.bot";
  in.recipients = {{"alpha.bot", "alpha", "bot-a", ""}};
  in.body_content = "Please review the section on deployment and answer in the doc thread.";
  in.refs = pellmorbus::Refs{{"doc_slug", std::string("abc123")}, {"line", 42.0}};
  in.idempotency_key = fmt::format("op_bench{:020}", i);
  return in;
}

void BM_StoreInsertLocal(benchmark::State& state) {
  TempDir dir("pellmor-store-bench");
  base::Context ctx;
  Store store = OpenOrDie(ctx, dir.File("history.sqlite"));
  int64_t i = 0;
  for (auto _ : state) {
    auto r = store.InsertLocalMessages(ctx, Send(i++));
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreInsertLocal)->Unit(benchmark::kMicrosecond);

void BM_StoreClaimAck(benchmark::State& state) {
  TempDir dir("pellmor-store-bench");
  base::Context ctx;
  Store store = OpenOrDie(ctx, dir.File("history.sqlite"));
  std::vector<std::string> ids;
  constexpr int kBatch = 2000;
  int64_t next = 0;
  size_t pos = 0;
  for (auto _ : state) {
    if (pos == ids.size()) {
      state.PauseTiming();
      ids.clear();
      pos = 0;
      for (int k = 0; k < kBatch; ++k) ids.push_back(store.InsertLocalMessages(ctx, Send(next++))->messages[0].id);
      state.ResumeTiming();
    }
    const std::string& id = ids[pos++];
    pellmorbus::ClaimRequest claim{"alpha.bot", id, "session:sess_bench:gen_bench", "sess_bench", "doc", "abc123",
                                   "gen_bench"};
    auto c = store.ClaimMessage(ctx, claim);
    auto a = store.FinishClaimedMessage(ctx, "alpha.bot", id, "session:sess_bench:gen_bench", "acked", "",
                                        pellmorbus::Time{});
    if (!c || !a) state.SkipWithError("claim or ack failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreClaimAck)->Unit(benchmark::kMicrosecond);

// The rows of one send (message, recipient, event, outbox) written with
// prepared statements and nothing else.
void BM_PlainSqliteInsertSameRows(benchmark::State& state) {
  TempDir dir("pellmor-store-bench");
  base::Context ctx;
  const std::string path = dir.File("history.sqlite");
  { OpenOrDie(ctx, path); }  // the same schema and pragmas
  auto plain = pellmor::bench::OpenPlainStoreSend(path);
  if (!plain) std::abort();
  const std::string body = Send(0).body_content;
  int64_t i = 0;
  for (auto _ : state) {
    const std::string id = fmt::format("msg_plain{:020}", i);
    const std::string now = base::FormatBusTime(std::chrono::system_clock::now());
    const std::string event_data = "{\"kind\":\"message\",\"message_id\":\"" + id +
                                   "\",\"profile\":\"alpha.bot\",\"source\":\"local\"}";
    const std::string payload = "{\"recipients\":[\"bot:bot-a\"],\"message_ids\":[\"" + id + "\"],\"fingerprint\":\"\"}";
    auto tx = base::sqlite::Transaction::Begin(plain->db);
    bool ok = tx.has_value();
    auto run = [&](base::sqlite::Statement& st, std::initializer_list<base::sqlite::Arg> args) {
      ok = ok && !st.Reset() && !st.BindAll(args) && !st.Run();
    };
    run(plain->message,
        {id, "@sender.bot", "alpha.bot", "alpha", "bot-a", body, "{\"doc_slug\":\"abc123\",\"line\":42}", now});
    run(plain->recipient, {id, "alpha.bot", "alpha.bot", "bot-a"});
    run(plain->event, {fmt::format("evt_plain{:020}", i), id, "alpha.bot", "message.sent", event_data, now});
    run(plain->outbox, {fmt::format("op_plain{:020}", i), "sender.bot", payload, now, now});
    ok = ok && !tx->Commit();
    if (!ok) state.SkipWithError("plain insert failed");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqliteInsertSameRows)->Unit(benchmark::kMicrosecond);

// n messages from another process's connection, spread over four profiles
// ("bot0.bot" ...), their recipient rows in state; a settled row names the
// profile's session as its last holder, and the history is checkpointed into
// the database file, as it would be after a while.
void SeedMessages(const std::string& path, int64_t n, std::string_view state) {
  auto db = base::sqlite::Database::Open(path);
  if (!db) std::abort();
  auto tx = base::sqlite::Transaction::Begin(*db);
  if (!tx) std::abort();
  const std::string now = base::FormatBusTime(std::chrono::system_clock::now());
  const bool settled = state != "unclaimed";
  for (int64_t i = 0; i < n; ++i) {
    const std::string id = fmt::format("msg_seed{:020}", i);
    const std::string profile = fmt::format("bot{}.bot", i % 4);
    std::optional<std::string> holder;
    if (settled) holder = fmt::format("session:sess_{}:gen_1", i % 4);
    if (!db->Exec("INSERT INTO messages (id, source, kind, sender, profile, bot_name, body_format, body_content, "
                  "refs_json, created_at, retention_bucket) VALUES (?, 'local', 'message', '@s.bot', ?, 'b', "
                  "'markdown', 'seeded body', '{}', ?, 'default')",
                  {id, profile, now}) ||
        !db->Exec("INSERT INTO message_recipients (message_id, profile, handle, delivery_state, claim_holder) "
                  "VALUES (?, ?, ?, ?, ?)",
                  {id, profile, profile, state, holder})) {
      std::abort();
    }
  }
  if (tx->Commit()) std::abort();
  if (settled && db->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
}

// Health's unclaimed counts on an empty store and on one of 20,000 unclaimed
// messages spread over four profiles: the store's kept counts, and the scan
// of every recipient row they replace. The kept counts cost the same at both
// sizes; the scan grows with the store.
void BM_StoreUnclaimedCounts(benchmark::State& state) {
  TempDir dir("pellmor-store-bench");
  base::Context ctx;
  const std::string path = dir.File("history.sqlite");
  Store store = OpenOrDie(ctx, path);
  SeedMessages(path, state.range(0), "unclaimed");
  if (!store.UnclaimedCountsByProfile(ctx)) std::abort();  // the one count after another process wrote
  for (auto _ : state) {
    auto counts = store.UnclaimedCountsByProfile(ctx);
    if (!counts) state.SkipWithError(counts.error().Message().c_str());
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_StoreUnclaimedCounts)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

// What a delivery reads of one bot's inbox on a store that holds a long
// history: the queue head a wait or a nudge asks for, and whether the bot's
// session still holds a live claim (asked before every nudge and by a
// session's claim). The history is 20,000 acked messages of the same bot and
// as many of three others; the reads should cost about the same as on an
// empty store.
void BM_StoreDeliveryReads(benchmark::State& state) {
  TempDir dir("pellmor-store-bench");
  base::Context ctx;
  const std::string path = dir.File("history.sqlite");
  Store store = OpenOrDie(ctx, path);
  SeedMessages(path, state.range(0) * 4, "acked");
  pellmorbus::InboxFilter head;
  head.profile = "bot0.bot";
  head.bot_name = "b";
  for (auto _ : state) {
    auto next = store.WaitMessageSummary(ctx, head);
    auto active = store.HasActiveSessionClaimForBot(ctx, "session:sess_0:gen_1", "b", "", "", std::chrono::system_clock::now());
    if (!next || !active) state.SkipWithError("delivery read failed");
    benchmark::DoNotOptimize(next);
    benchmark::DoNotOptimize(active);
  }
}
BENCHMARK(BM_StoreDeliveryReads)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_PlainSqliteUnclaimedScan(benchmark::State& state) {
  TempDir dir("pellmor-store-bench");
  base::Context ctx;
  const std::string path = dir.File("history.sqlite");
  { OpenOrDie(ctx, path); }
  SeedMessages(path, state.range(0), "unclaimed");
  auto db = base::sqlite::Database::Open(path);
  if (!db) std::abort();
  for (auto _ : state) {
    auto st = db->Query("SELECT profile, COUNT(*) FROM message_recipients "
                        "WHERE delivery_state = 'unclaimed' GROUP BY profile");
    if (!st) std::abort();
    int64_t total = 0;
    while (auto row = st->Step()) {
      if (!*row) break;
      total += st->Int64(1);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_PlainSqliteUnclaimedScan)->Arg(0)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
