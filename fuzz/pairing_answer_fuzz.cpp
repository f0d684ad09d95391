// Fuzz target: the service's answers during pairing: the device-code start
// answer, the redeem answer, the verification answer (the second byte picks
// its status) and a minted credential record. The first byte picks the
// answer. An accepted start answer is safe to show and poll (it passes the
// same checks as a stored pending pairing), and a decoded credential record
// survives its own encoding.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/pellmorbus/pairing/device_code.h"
#include "internal/pellmorbus/pairing/ephemeral_cred.h"
#include "internal/pellmorbus/pairing/verification.h"

using fuzzsupport::check;

extern "C" void PellmorFuzzCleanup() {}

namespace {
constexpr std::string_view kBase = "https://pellmor.example";
constexpr std::string_view kDaemonID = "dmn_fuzz";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [which, body] = fuzzsupport::select(data, size, 4);
  switch (which) {
    case 0: {
      auto start = pellmorbus::decodeBusPairStartResponse(kBase, body);
      if (start) {
        check(start->Interval > 0 && start->ExpiresIn > 0, "an accepted start has its timing");
        check(!pellmorbus::validateBusPairStart(kBase, *start), "an accepted start is safe");
      }
      break;
    }
    case 1: {
      pellmorbus::busPairRedeemResponse r = pellmorbus::decodeBusPairRedeemResponse(body);
      (void)r;
      break;
    }
    case 2: {
      static constexpr int kStatuses[] = {200, 200, 401, 404, 409, 500, 403, 429};
      const int status = body.empty() ? 200 : kStatuses[static_cast<uint8_t>(body[0]) % 8];
      std::string_view answer = body.empty() ? body : body.substr(1);
      base::Error err = pellmorbus::detail::checkBusPairVerificationAnswer(status, answer, false, kDaemonID, kBase);
      if (!err) check(status == 200, "only a 200 verifies");
      base::Error truncated = pellmorbus::detail::checkBusPairVerificationAnswer(status, answer, true, kDaemonID, kBase);
      check(static_cast<bool>(truncated), "a truncated answer never verifies");
      break;
    }
    default: {
      auto cred = pellmorbus::decodeDaemonEphemeralCred(body);
      if (cred) {
        auto again = pellmorbus::decodeDaemonEphemeralCred(pellmorbus::encodeDaemonEphemeralCred(*cred));
        check(again.has_value() && *again == *cred, "a credential record survives its encoding");
      }
      break;
    }
  }
  return 0;
}
