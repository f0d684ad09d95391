// How a daemon credential revokes itself at the service, and how a pairing
// that will not be kept is revoked with its own token.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/daemon_auth.h"

namespace pellmorbus {

inline constexpr std::string_view kSelfRevokePath = "/daemon/self-revoke";

// POST <base>/daemon/self-revoke with the credential's token as bearer; the
// HTTP status (not interpreted), or a transport error. A base URL that is
// empty or only slashes sends nothing and fails.
base::Result<int> busUnpairSelfRevoke(const base::Context& ctx, const DaemonAuth& auth);

// Revokes the credential of the token at the origin; 200 is success.
base::Error revokeUnusedLoginPairing(std::string_view origin, std::string_view daemonToken);

// err alone when the cleanup went well, else "<err>; <cleanup>" wrapping the
// cleanup error.
base::Error combineUnusedLoginCleanup(const base::Error& err, const base::Error& cleanup);

}  // namespace pellmorbus
