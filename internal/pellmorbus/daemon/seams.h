// The daemon package's touch points with the outside world.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "internal/base/seams.h"

namespace pellmorbus {

// The process's real user id: the only Unix peer the daemon accepts unless
// its options name another.
extern base::Seam<uint32_t()> DaemonRealUID;

// This process's id, written to the PID file and reported by health.
extern base::Seam<pid_t()> DaemonPID;

// How long a stage of a diagnostic request may run before it is logged as
// slow (250 ms); tests shorten it to see every stage.
extern base::Seam<std::chrono::nanoseconds()> SocketStageSlowThreshold;

}  // namespace pellmorbus
