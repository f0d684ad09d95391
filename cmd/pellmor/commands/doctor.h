// `pellmor doctor`: the checks of one account home and the readers of the
// installed service definition's pinned programs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/health/doctor.h"

namespace pellmor::cmd {

// The pinned tmux and zelk programs of a launch agent or systemd unit ("" when
// none).
std::string extractTmuxPinFromPlist(std::string_view bytes);
std::string extractZelkPinFromPlist(std::string_view bytes);
std::string extractTmuxPinFromSystemd(std::string_view bytes);
std::string extractZelkPinFromSystemd(std::string_view bytes);

// Every check of the home, in order (the --only codex run aside).
std::vector<pellmorbus::doctorCheck> RunDoctorChecks(bool fix, const Paths& paths);

// The wait between health probes after a reinstall.
extern base::Seam<void(std::chrono::nanoseconds)> DoctorSleep;

}  // namespace pellmor::cmd
