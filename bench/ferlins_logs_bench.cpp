// `pellmor ferlins logs`: the transcript search over a large tree of Claude
// and Codex JSON-lines files with one matching line near the end, and the
// listing of a bot's task messages from a store that holds 20,000 of them.
//
//   build/bench/ferlins_logs_bench
//
// The search reports MB/s and how many lines it decoded as JSON; the listing
// the pages it read.
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_temp_dir.h"
#include "cmd/pellmor/commands/ferlins_logs.h"
#include "internal/base/context.h"
#include "internal/pellmorbus/store/store.h"

namespace {

using pellmor::bench::TempDir;

// WriteTree plants these two ids and BM_TranscriptSearch looks for them, so both must use the same
// constants.
constexpr const char* kBenchMessageID = "msg_benchbenchbench0000000001";
constexpr const char* kBenchRunID = "flr_benchrun000001";

// About `mb` megabytes of transcript lines in `files` files under dir; the
// last file's second to last line is the task's.
int64_t WriteTree(const std::string& dir, const char* runtime, int files, int64_t mb) {
  std::filesystem::create_directories(dir);
  // 100 MB over 50 files gives 2,097,152 bytes a file. Whole lines are written until that is
  // reached, so a file runs over by less than one line.
  const int64_t perFile = mb * 1024 * 1024 / files;
  int64_t bytes = 0;
  // Doubled braces are fmt's escape for a literal brace; the single pair takes the 400 characters
  // of padding.
  std::string claudeLine = fmt::format(
      R"({{"type":"assistant","sessionId":"ses_bench","cwd":"/work","message":{{"role":"assistant","content":"{}"}}}})",
      std::string(400, 'x'));
  std::string codexLine = fmt::format(
      R"({{"type":"response_item","payload":{{"type":"message","role":"assistant","content":"{}"}}}})",
      std::string(400, 'y'));
  const std::string& filler = std::string(runtime) == "claude" ? claudeLine : codexLine;
  for (int f = 0; f < files; ++f) {
    std::FILE* out = std::fopen(fmt::format("{}/s{:04}.jsonl", dir, f).c_str(), "w");
    if (!out) std::abort();
    if (std::string(runtime) == "codex") {
      fmt::print(out, R"({{"type":"session_meta","payload":{{"id":"ses_codex","cwd":"/srv"}}}})" "\n");
    }
    int64_t written = 0;
    while (written < perFile) {
      // Holds only in the last file of a claude tree, once no more than two filler lines' worth of
      // room is left. A search going through the files in name order therefore meets the ids after
      // nearly all the text. A codex tree never gets them.
      if (f == files - 1 && written + 2 * static_cast<int64_t>(filler.size()) >= perFile &&
          std::string(runtime) == "claude") {
        fmt::print(out, R"({{"type":"user","sessionId":"ses_bench","message":{{"role":"user","content":"Ferlins Task {} {}"}}}})" "\n",
                   kBenchMessageID, kBenchRunID);
      }
      fmt::print(out, "{}\n", filler);
      // Counts filler lines and their newlines only. The codex header and the task's text are left
      // out, so the returned size is slightly below what is on disk.
      written += static_cast<int64_t>(filler.size()) + 1;
    }
    std::fclose(out);
    bytes += written;
  }
  return bytes;
}

void BM_TranscriptSearch(benchmark::State& state) {
  TempDir tmp("ferlins-logs-bench");
  int64_t bytes = WriteTree(tmp.File("claude/projects"), "claude", 50, 100) +
                  WriteTree(tmp.File("codex/sessions"), "codex", 50, 100);
  int64_t decoded = 0;
  for (auto _ : state) {
    // Starts again in each iteration but not between the two roots, so the counter stands for one
    // pass over both trees.
    decoded = 0;
    for (auto [root, runtime] : {std::pair{tmp.File("claude/projects"), "claude"},
                                 std::pair{tmp.File("codex/sessions"), "codex"}}) {
      auto found = pellmor::cmd::FindFerlinsTranscriptInRoot(root, runtime, "claude", kBenchMessageID, kBenchRunID,
                                                             &decoded);
      // The codex tree holds neither id, so a search without a match has to pass this check; it is
      // there for a search that fails.
      if (!found) std::abort();
      benchmark::DoNotOptimize(found);
    }
  }
  // Both trees are searched in each iteration, so the rate is based on their combined size.
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["decoded_lines"] = static_cast<double>(decoded);
  state.counters["tree_mb"] = static_cast<double>(bytes) / (1024 * 1024);
}
BENCHMARK(BM_TranscriptSearch)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ListTaskMessages(benchmark::State& state) {
  TempDir tmp("ferlins-logs-store");
  base::Context ctx = base::Background();
  auto store = pellmorbus::OpenStoreFile(ctx, tmp.File("history.sqlite"));
  if (!store) std::abort();
  // The store is filled before the timed loop. All rows share one created_at, so time alone cannot
  // order them or mark where a page ends; the zero-padded ids differ, and sort as text in
  // insertion order.
  for (int i = 0; i < 20000; ++i) {
    pellmorbus::CloudMessageInput in;
    in.id = fmt::format("msg_benchlist{:020}", i);
    in.profile = "alice.helper";
    in.bot_name = "helper";
    in.bot_id = "bot_1";
    in.kind = "ferlins.task";
    in.sender = "writer@pellmor";
    in.body_content = "run";
    in.refs = pellmorbus::Refs{{"run_id", fmt::format("flr_benchlist{:08}", i)}};
    in.notification_id = fmt::format("ntf_{:08}", i);
    in.created_at = "2031-05-07T07:00:00Z";
    // Far enough ahead that no lease runs out during the benchmark.
    in.lease_expires_at = "2099-01-01T00:00:00Z";
    if (!store->InsertCloudNotificationMessage(ctx, in)) std::abort();
  }
  // Name, handle and bot id repeat the bot_name, profile and bot_id of the inserted rows; change
  // them together.
  pellmorbus::BotRegistryEntry bot;
  bot.Name = "helper";
  bot.Handle = "alice.helper";
  bot.BotID = "bot_1";
  int pages = 0;
  for (auto _ : state) {
    pages = 0;
    auto all = pellmor::cmd::ListAllFerlinsTaskMessages(ctx, *store, bot, &pages);
    // The exact count catches a listing that stops after an early page or returns a row twice.
    if (!all || all->size() != 20000) std::abort();
  }
  state.counters["pages"] = pages;
}
BENCHMARK(BM_ListTaskMessages)->Unit(benchmark::kMillisecond);

}  // namespace
