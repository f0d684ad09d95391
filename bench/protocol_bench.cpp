// Decoding one request line and encoding its response, per operation: the
// daemon's per-request protocol cost without I/O.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/protocol/records.h"

namespace {

using pellmorbus::SocketResponse;

const std::string kCapability = "pcp_" + std::string(43, 'a');

// The final newline is an ordinary literal because a raw string would hold a backslash and an n
// instead.
std::string AckLine() {
  return R"({"id":"req_abcdefghijklmnopqrstuvwxyz01","op":"messages.ack","auth":{"mode":"session","capability":")" +
         kCapability +
         R"(","profile":"alpha-bot.example-team","session_id":"sess_abcdefghijklmnopqrstuvwxyz01",)"
         R"("session_generation":"gen_abcdefghijklmnopqrstuvwx"},"params":{"message_id":)"
         R"("msg_abcdefghijklmnopqrstuvwxyz01","op_id":"op_abcdefghijklmnopqrstuvwxyz01"}})"
         "\n";
}

// The filler letter needs no JSON escaping, so the line grows by exactly body_bytes: 4096 adds
// 4096 bytes to a fixed envelope.
std::string SendLine(size_t body_bytes) {
  return R"({"id":"req_abcdefghijklmnopqrstuvwxyz01","op":"messages.send","auth":{"mode":"owner","capability":")" +
         kCapability + R"(","profile":"alpha-bot.example-team"},"params":{"to":["@beta-bot"],"body":)"
                       R"({"format":"markdown","content":")" +
         std::string(body_bytes, 'w') + R"("},"refs":{"pr":12,"done":true}}})" + "\n";
}

// The line and the result object are made once, outside the loop. Each iteration then decodes,
// validates, fills a response and encodes it.
void Run(benchmark::State& state, const std::string& line) {
  // The ordered type keeps the keys in the order they are inserted.
  nlohmann::ordered_json result;
  result["ok"] = true;
  result["message_id"] = "msg_abcdefghijklmnopqrstuvwxyz01";
  result["state"] = "acked";
  for (auto _ : state) {
    auto req = pellmorbus::DecodeSocketRequest(line);
    // Validation consumes the decoded request by move, so each iteration starts again from the
    // text line.
    auto decoded = pellmorbus::detail::validateAndDecodeSocketRequest(std::move(*req));
    if (!decoded) state.SkipWithError(decoded.error().Message().c_str());
    SocketResponse resp;
    resp.ID = decoded->ID;
    resp.OK = true;
    pellmorbus::SetResult(resp, result);
    auto out = pellmorbus::EncodeSocketResponse(resp);
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the request line only, not the encoded response.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_RequestDecodeResponseEncode_Ack(benchmark::State& state) { Run(state, AckLine()); }
BENCHMARK(BM_RequestDecodeResponseEncode_Ack);

void BM_RequestDecodeResponseEncode_Send(benchmark::State& state) {
  Run(state, SendLine(static_cast<size_t>(state.range(0))));
}
// From 64 bytes, where the envelope outweighs the body, to 262,144, where the body is nearly the
// whole line.
BENCHMARK(BM_RequestDecodeResponseEncode_Send)->Arg(64)->Arg(4096)->Arg(256 * 1024);

}  // namespace
