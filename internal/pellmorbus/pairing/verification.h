// The service's side of pairing verification: whether the service accepts a
// stored daemon token and names the same daemon.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pellmorbus {

inline constexpr std::string_view kDaemonVerifyPath = "/daemon/verify";

// GET <base>/daemon/verify with the token as bearer. Success when the service
// answers 200 with ok and the given daemon id; a refusal that says the
// credential is invalid, unknown or replaced asks the person to pair again;
// any other status names it. The token is sent only to baseURL and never
// appears in an error.
base::Error verifyBusPairServerCredential(const base::Context& ctx, std::string_view daemonID,
                                          std::string_view daemonToken, std::string_view baseURL);

namespace detail {
// The verification's outcome from the answer's status and body (truncated:
// the body passed the size limit and is not read).
base::Error checkBusPairVerificationAnswer(int status, std::string_view answer, bool truncated,
                                           std::string_view daemonID, std::string_view base);
}  // namespace detail

}  // namespace pellmorbus
