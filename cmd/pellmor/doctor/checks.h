// The checks `pellmor doctor` makes of one account home that need more than
// its files (the file checks are the health package's): the coding CLIs and
// their sign-in, tmux, the service definition, the pairing, the running
// daemon and the profiles it loaded, each with the safe repair of --fix.
// The readers of the installed definition's pinned programs are
// service/pins.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/health/doctor.h"

namespace pellmor::cmd {

// Every check of the home, in order (the --only codex run aside).
std::vector<pellmorbus::doctorCheck> RunDoctorChecks(bool fix, const Paths& paths);

// The wait between health probes after a reinstall.
extern base::Seam<void(std::chrono::nanoseconds)> DoctorSleep;

}  // namespace pellmor::cmd
