/*
 * Sends pairing requests through base::HTTPDo after overwriting the request's own timeout and body
 * limit, so callers cannot loosen them; the static_assert stops the build if the two version
 * header constants ever differ.
 */
#include "internal/pellmorbus/pairing/pairing_http.h"

#include "internal/pellmorbus/pairing/ephemeral_cred.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

static_assert(kPairingCLIVersionHeader == kCLIVersionHeader);

base::Result<base::HTTPResponse> pairingHTTPDo(const base::Context& ctx, base::HTTPRequest req) {
  req.Timeout = PairingHTTPTimeout();
  req.MaxBodyBytes = kPairingMaxBody;
  return base::HTTPDo(ctx, req);
}

std::string pairingTrimBase(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL);
}

}  // namespace pellmorbus
