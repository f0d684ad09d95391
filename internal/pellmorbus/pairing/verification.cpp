#include "internal/pellmorbus/pairing/verification.h"

#include <nlohmann/json.hpp>

#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/pairing/pairing_http.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {

base::Error verifyBusPairServerCredential(const base::Context& ctx, std::string_view daemonID,
                                          std::string_view daemonToken, std::string_view baseURL) {
  std::string base = pairingTrimBase(baseURL);
  base::HTTPRequest req{.Method = "GET", .URL = base + std::string(kDaemonVerifyPath)};
  req.Headers.push_back({"Authorization", "Bearer " + std::string(daemonToken)});
  req.Headers.push_back({std::string(kPairingCLIVersionHeader), Version()});
  auto resp = pairingHTTPDo(ctx, std::move(req));
  if (!resp) {
    if (base::Is(resp.error(), base::ErrHTTPInvalidRequest)) {
      return base::Errorf("could not prepare server pairing verification: %w", resp.error());
    }
    return base::Errorf("could not verify the pairing with %s: %w", base, resp.error());
  }
  return detail::checkBusPairVerificationAnswer(resp->Status, resp->Truncated ? std::string_view() : resp->Body,
                                                resp->Truncated, daemonID, base);
}

namespace detail {

base::Error checkBusPairVerificationAnswer(int status, std::string_view answer, bool truncated,
                                           std::string_view daemonID, std::string_view base) {
  nlohmann::json body;
  bool decoded = false;
  if (!truncated) {
    if (auto parsed = base::ParseJSON(answer); parsed && parsed->is_object()) {
      body = std::move(*parsed);
      decoded = true;
    }
  }
  if (status == 200) {
    bool ok = false;
    std::string id;
    if (!decoded || base::JSONDecodeBool(body, "ok", ok) || base::JSONDecodeString(body, "daemon_id", id) || !ok ||
        base::TrimSpace(id).empty()) {
      return base::Error::New("the Pellmor server returned an unreadable pairing verification response");
    }
    std::string verified(base::TrimSpace(id));
    if (verified == daemonID) return {};
    return base::Errorf("the Pellmor server verified daemon %s, not the selected pairing %s", verified, daemonID);
  }
  std::string code, message;
  if (decoded) {
    // A field of another type leaves the refusal without it.
    if (base::JSONDecodeString(body, "code", code) || base::JSONDecodeString(body, "error", message)) {
      code.clear();
      message.clear();
    }
  }
  bool rejected = (status == 401 && code == "INVALID_DAEMON_TOKEN") ||
                  (status == 404 && code == "DAEMON_NOT_FOUND") ||
                  (status == 409 && code == "DAEMON_REPLACED");
  if (rejected) {
    std::string reason(base::TrimSpace(message));
    if (reason.empty()) reason = "this pairing is no longer active";
    return base::Errorf(
        "the Pellmor server rejected this computer's pairing credentials because %s; pair this computer again",
        reason);
  }
  return base::Errorf("could not verify the pairing with %s: HTTP %d", base, status);
}

}  // namespace detail

}  // namespace pellmorbus
