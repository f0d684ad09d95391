// The process operations that make a zelk session safe to end across daemon
// restarts: an identity of a process that survives pid reuse, and ending the
// recorded child process group only while that identity still holds. The
// package reaches both through its seams (ZelkProcessIdentity,
// TerminatePersistedZelkChildProcessGroup); these are their defaults.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace base {
class Process;
}

namespace pellmorbus::detail {

// "linux:" + boot id + ":" + start time in clock ticks. A pid of 0, a gone
// process or a missing boot id give errTmuxSessionNotRunning.
base::Result<std::string> zelkProcessIdentity(uint32_t pid);

// SIGHUP, SIGTERM, SIGKILL to the group, 100 ms apart, but only while the
// pid still has the recorded identity and group; otherwise (or when the
// group is gone at the first signal) errTmuxSessionNotRunning.
base::Error terminatePersistedZelkChildProcessGroup(uint32_t pid, uint32_t pgid, const std::string& identity);

// Ends a just-started launch shell, the leader of its own process group:
// SIGTERM to the group, 100 ms, SIGKILL to the group and the shell; failures
// are ignored, and nothing is signalled once the shell has been collected.
void terminateDetachedZelkCommand(base::Process& shell);

}  // namespace pellmorbus::detail
