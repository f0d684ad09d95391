// JSON reader and writer on socket-sized values.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace {

// The adjacent raw strings join into one line without a newline. The parsing and splitting
// benchmarks share it, so their times compare directly, and an edit here shifts them all.
const std::string kRequestLine =
    R"({"id":"req_AbCdEfGhIjKlMnOpQrStUvWxYz12","op":"messages.receive","auth":{"mode":"session",)"
    R"("capability":"capx_0123456789abcdefghijklmnopqrstuv","profile":"alpha-bot.owner-team",)"
    R"("session_id":"sess_0123456789abcdefghijklmn","session_generation":"gen_0123456789abcdefghij"},)"
    R"("params":{"bot":"alpha-bot","profile":"alpha-bot.owner-team","message_id":"msg_0123456789abcdefghijklmnop",)"
    R"("lease_ttl_ms":600000,"refs":{"doc":"abc123","line":42}}})";

// Keys keep insertion order. The body's tail after 2000 plain characters holds quotes and a
// newline, which JSON must escape, so a writer cannot copy the string straight through.
nlohmann::ordered_json Response() {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["id"] = "req_AbCdEfGhIjKlMnOpQrStUvWxYz12";
  r["ok"] = true;
  nlohmann::ordered_json msg = nlohmann::ordered_json::object();
  msg["id"] = "msg_0123456789abcdefghijklmnop";
  msg["version"] = 3;
  msg["kind"] = "task";
  msg["body"] = std::string(2000, 'x') + "<tag> & more text with \"quotes\"\n";
  // A braced list whose elements are all pairs starting with a string becomes an object, not an
  // array.
  msg["refs"] = {{"doc", "abc123"}, {"line", 42}};
  r["result"] = {{"message", msg}};
  return r;
}

// The temporary result dies within each iteration, so freeing it is timed too.
void BM_ParseRequestLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::ParseJSON(kRequestLine));
}
BENCHMARK(BM_ParseRequestLine);

void BM_SplitRequestLineRaw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::SplitJSONObjectRaw(kRequestLine));
}
BENCHMARK(BM_SplitRequestLineRaw);

// Unlike the ordered type in Response, this one stores object keys sorted.
void BM_NlohmannParseRequestLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kRequestLine));
}
BENCHMARK(BM_NlohmannParseRequestLine);

void BM_CompactResponse(benchmark::State& state) {
  // Built before the loop, so only the writing is timed.
  auto r = Response();
  for (auto _ : state) benchmark::DoNotOptimize(base::JSONCompact(r));
}
BENCHMARK(BM_CompactResponse);

void BM_NlohmannDumpResponse(benchmark::State& state) {
  auto r = Response();
  for (auto _ : state) benchmark::DoNotOptimize(r.dump());
}
BENCHMARK(BM_NlohmannDumpResponse);

}  // namespace
