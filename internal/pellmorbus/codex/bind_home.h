// The Codex home that `listen codex bind` hands to the daemon, derived from
// the environment of the Codex session it runs in; the doctor's Codex check
// derives it the same way.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace pellmorbus {

// CODEX_HOME trimmed (else ".codex" in the user's home), made absolute
// against the working directory and cleaned, with a control-socket path
// that fits a Unix socket address. A path that is too long carries
// ErrCodexAppServerSocketPathTooLong.
base::Result<std::string> currentCodexHomeForBind();

}  // namespace pellmorbus
