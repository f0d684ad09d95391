// Who owns an admission drain: the identity of the owner process beyond its
// pid, so that a reused pid or a pid from before a reboot is not taken for
// the owner, and the liveness test of a recorded owner.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace pellmorbus {
namespace detail {

// "linux:<boot id>:<start time in clock ticks>", the zelk child's identity
// form. The default of the ProcessBirthIdentity seam.
base::Result<std::string> codexLifecycleProcessIdentity(pid_t pid);

// Whether the recorded owner still runs (the CodexLifecycleProcessAlive
// seam): false when the pid is invalid or a null signal to it fails other
// than for missing permission; true when no identity is expected or the
// current one cannot be read; otherwise whether the identities are equal.
bool codexLifecycleProcessAlive(pid_t pid, const std::string& expected_identity);

}  // namespace detail
}  // namespace pellmorbus
