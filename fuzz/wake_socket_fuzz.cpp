// Fuzz target: the bytes the service's notification wake socket sends. The
// first byte's low bit says whether they start with the opening handshake's
// reply head (checked for the fixed key below); then frames are read with
// the socket's size limit and each one is classified as the waiter does.
// Nothing may crash; a frame never exceeds the limit; a wake always has a
// positive unread count; a close always ends with one of the wake socket's
// sentinels.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/base/websocket.h"
#include "internal/pellmorbus/notify/client.h"

using fuzzsupport::check;

extern "C" void PellmorFuzzCleanup() {}

namespace {
// The key of the handshake the seeds answer (RFC 6455's example).
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr int kMaxFrames = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool handshake = (data[0] & 1) != 0;
  fuzzsupport::InputSource source(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  base::BufferedReader reader([&](std::span<char> b) { return source(b); });
  namespace d = pellmorbus::detail;

  if (handshake) {
    auto head = base::ReadHTTPReplyHead(reader, d::kNotificationWakeReplyHeadLimit);
    if (!head) return 0;
    check(head->Status >= 0 && head->Status <= 999, "a reply head has a three-digit status");
    for (const auto& [name, value] : head->Headers) {
      for (char c : name) check(!(c >= 'A' && c <= 'Z'), "header names are lower case");
    }
    base::Error refused = d::checkNotificationWakeUpgrade(*head, kKey);
    if (head->Status != 101) check(pellmorbus::AsNotificationHTTPError(refused) != nullptr, "a refusal names its status");
    if (refused) return 0;
  }
  for (int i = 0; i < kMaxFrames; ++i) {
    auto frame = base::readWebSocketServerFrameWithLimit(reader, d::kNotificationWakeFrameLimit);
    if (!frame) return 0;
    check(static_cast<int64_t>(frame->Payload.size()) <= d::kNotificationWakeFrameLimit, "frame within the limit");
    check(frame->Opcode <= 0x0f, "opcode is four bits");
    d::notificationWakeFrameAction action = d::classifyNotificationWakeFrame(*frame);
    using Kind = d::notificationWakeFrameAction::Kind;
    switch (action.kind) {
      case Kind::kWake:
        check(frame->Opcode == base::kWebSocketText, "a wake comes in a text frame");
        check(action.wake.Type == "notification_wake" && action.wake.UnreadCount > 0, "a wake has unread messages");
        break;
      case Kind::kClosed:
        check(base::Is(action.closed, d::errNotificationWakeResponseUncertain) ||
                  base::Is(action.closed, d::errNotificationWakeAgentAuthRevoked) ||
                  base::Is(action.closed, d::errNotificationWakeDeliveryCursorInvalid),
              "a close ends with a wake sentinel");
        return 0;
      case Kind::kPing:
        check(frame->Opcode == base::kWebSocketPing, "only a ping wants a pong");
        break;
      case Kind::kNothingUnread:
      case Kind::kSkip:
        check(action.wake == pellmorbus::NotificationWake{}, "no wake but for a wake");
        break;
    }
  }
  return 0;
}
