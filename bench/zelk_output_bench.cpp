// The output wait of a zelk session: how fast the marker search runs over a
// stream of output frames (a writer thread plays the server on a socket
// pair; the marker comes in the last frame).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/pellmorbus/session/zelk_protocol.h"

namespace {

void BM_ZelkWaitForOutputMarker(benchmark::State& state) {
  const size_t frameBytes = static_cast<size_t>(state.range(0));
  const int frames = 256;
  std::string noise(frameBytes, 'n');
  for (size_t i = 0; i < noise.size(); i += 64) noise[i] = '\x1b';  // near misses of the marker's first byte
  std::string payload = std::string(1, static_cast<char>(pellmorbus::kZelkFrameOutput)) + noise;
  const std::string marker = "\x1b[?2004h";
  for (auto _ : state) {
    auto pair = base::SocketPair();
    if (!pair) {
      state.SkipWithError("socketpair");
      return;
    }
    auto& [ours, peer] = *pair;
    std::thread server([&] {
      for (int i = 0; i < frames; ++i) (void)pellmorbus::writeZelkFrame(peer, payload);
      (void)pellmorbus::writeZelkFrame(peer, std::string(1, static_cast<char>(pellmorbus::kZelkFrameOutput)) + marker);
    });
    auto found = pellmorbus::detail::waitForZelkOutputOnConn(base::Background(), ours, marker,
                                                             base::DeadlineAfter(std::chrono::seconds(30)));
    server.join();
    if (!found || !*found) state.SkipWithError("marker not found");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frames * (frameBytes + 5)));
}
BENCHMARK(BM_ZelkWaitForOutputMarker)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace
