// Fuzz target: what the Codex app-server proxy writes back to the daemon.
// The first byte's low bit says whether the bytes start with the WebSocket
// upgrade reply (the key is fixed: the random source gives zeros); then the
// daemon's conversation runs over them as a real connection would:
// initialize, thread/read, a second thread/read and turn/start, each read
// through frames, pings, fragments and unrelated messages to its answer.
// The second bit instead feeds the bytes to the `daemon version` decoder.
// An accepted thread is the one asked for with a known status.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/app_server_wire.h"

using fuzzsupport::check;
using nlohmann::json;
namespace d = pellmorbus::detail;

extern "C" void PellmorFuzzCleanup() {}

namespace {
constexpr char kThread[] = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 2) {
    auto lifecycle = d::decodeCodexDaemonLifecycle(rest);
    if (lifecycle) check(!lifecycle->Status.empty() && !lifecycle->SocketPath.empty(), "lifecycle is whole");
    return 0;
  }
  static base::ScopedOverride zeros(base::RandomRead, [](std::span<uint8_t> b) {
    std::memset(b.data(), 0, b.size());
    return base::Error();
  });
  fuzzsupport::InputSource source(rest);
  size_t written = 0;
  d::codexAppServerWire wire(
      [&](std::string_view out) {
        written += out.size();
        return base::Error();
      },
      [&](std::span<char> b) { return source(b); });
  if (mode & 1) {
    if (wire.handshake()) return 0;
  }
  auto init = wire.request(1, "initialize", json::object());
  if (init) check(init->is_object(), "a result is an object");
  auto thread = d::readCodexThread(wire, kThread, true, 2);
  if (thread) {
    check(base::ToLowerASCII(thread->ID) == kThread, "the thread asked for");
    check(thread->Status == "notLoaded" || thread->Status == "idle" || thread->Status == "active" ||
              thread->Status == "systemError",
          "a known status");
    (void)thread->ContainingTurnForClientID("msg_fuzz");
    (void)thread->TurnContainsOnlyUserMessage(thread->Turns.empty() ? "" : thread->Turns[0].ID, "msg_fuzz");
    (void)thread->AllTurnItemsComplete();
  } else if (base::Is(thread.error(), pellmorbus::ErrCodexThreadUnavailable)) {
    // An unknown thread: the caller's answer.
  }
  (void)d::readCodexThread(wire, kThread, false, 3);
  auto started = wire.request(4, "turn/start", json::object());
  if (started) {
    std::string turn = d::codexTurnStartTurnID(*started);
    check(turn.empty() || !base::TrimSpace(turn).empty(), "a turn id is not blank");
  }
  check(written > 0, "the requests were written");
  return 0;
}
