// Fuzz target: the service's answers to the notification lease, the claim
// renewal, acknowledgement and release, handling activity and the delivery
// cursor, and the error bodies of refusing statuses. The first byte picks
// the answer (and, for error bodies, the status). A decoding failure of a
// lease or claim answer is always "response uncertain" (the caller keeps the
// operation journalled); an accepted answer has what its caller relies on.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/pellmorbus/notify/client.h"

using fuzzsupport::check;
namespace d = pellmorbus::detail;

extern "C" void PellmorFuzzCleanup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [which, body] = fuzzsupport::select(data, size, 7);
  switch (which) {
    case 0: {
      auto lease = d::decodeNotificationLeaseReply(body);
      if (!lease) check(base::Is(lease.error(), d::errNotificationLeaseResponseUncertain), "lease failure uncertain");
      break;
    }
    case 1: {
      auto renewed = d::decodeNotificationRenewReply(body);
      if (!renewed) {
        check(base::Is(renewed.error(), d::errNotificationMutationResponseUncertain), "renew failure uncertain");
      } else {
        check(!renewed->ClaimID.empty() && !renewed->NotificationID.empty() && !renewed->LeaseExpiresAt.empty(),
              "a renewal names its claim, notification and expiry");
      }
      break;
    }
    case 2:
    case 3: {
      auto settled = d::decodeNotificationSettleReply(body, which == 2 ? "ack" : "release");
      if (!settled) {
        check(base::Is(settled.error(), d::errNotificationMutationResponseUncertain), "settle failure uncertain");
      } else {
        check(settled->OK && !settled->ClaimID.empty() && !settled->NotificationID.empty(), "a settlement is whole");
      }
      break;
    }
    case 4: {
      auto handled = d::decodeNotificationHandlingReply(body);
      if (!handled) {
        check(base::Is(handled.error(), d::errNotificationMutationResponseUncertain), "handling failure uncertain");
      } else {
        check(handled->OK, "accepted handling says ok");
      }
      break;
    }
    case 5: {
      auto cursor = d::decodeNotificationDeliveryCursorReply(body);
      if (cursor) check(!cursor->empty(), "a delivery cursor is not empty");
      break;
    }
    default: {
      // A refusing status and its body.
      const int status = 400 + (size > 1 ? data[1] % 200 : 0);
      base::Error err = pellmorbus::notificationHTTPStatusError(status, body.empty() ? body : body.substr(1));
      check(static_cast<bool>(err), "a refusal is an error");
      if (const auto* http = pellmorbus::AsNotificationHTTPError(err)) check(http->Status == status, "status kept");
      break;
    }
  }
  return 0;
}
