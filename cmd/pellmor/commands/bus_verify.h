// `pellmor bus verify`: proves that the home's stored pairing, its running
// daemon and the service agree on one daemon.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// bus verify [--home] [--base-url].
base::Error RunBusPairVerify(const Args& args);

// The verification; on success one JSON line on out.
base::Error BusPairVerify(std::FILE* out, const std::string& home, const std::string& baseURL);

// Asks the home's daemon for its identity within limit: the full health
// answer, or, when the daemon answers only the public one, its private
// health with the owner's capability (which must name the paths' origin).
DaemonSocketIdentityResult DaemonSocketIdentity(std::chrono::milliseconds limit, const Paths& paths);

}  // namespace pellmor::cmd
