/*
 * Defines the daemon's replaceable sources for the real user id, the process id and the slow-stage
 * threshold, with their default functions.
 */
#include "internal/pellmorbus/daemon/seams.h"

#include <unistd.h>

#include "internal/base/base_seams.h"

namespace pellmorbus {

base::Seam<uint32_t()> DaemonRealUID([] { return static_cast<uint32_t>(::getuid()); });

base::Seam<pid_t()> DaemonPID([] { return base::Getpid(); });

base::Seam<std::chrono::nanoseconds()> SocketStageSlowThreshold(
    [] { return std::chrono::nanoseconds(std::chrono::milliseconds(250)); });

}  // namespace pellmorbus
