// The one HTTP client of pairing, verification and self-revocation: each
// request has the pairing limit (30 s, PairingHTTPTimeout in seams.h) and the
// environment's proxy settings, and keeps at most kPairingMaxBody bytes of
// the answer (the transfer ends there; a longer answer counts as unreadable
// to its callers).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"

namespace pellmorbus {

inline constexpr size_t kPairingMaxBody = 65536;
// The header that carries the program's version to the service.
inline constexpr std::string_view kPairingCLIVersionHeader = "X-Pellmor-CLI-Version";

base::Result<base::HTTPResponse> pairingHTTPDo(const base::Context& ctx, base::HTTPRequest req);

// The base URL without trailing slashes.
std::string pairingTrimBase(std::string_view baseURL);

}  // namespace pellmorbus
