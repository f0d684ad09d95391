// The session poll interval and the submit delay of the session manager, as
// `bus run` offers them for its flags.
#pragma once

#include <chrono>

namespace pellmorbus {

// PELLMOR_IO_TMUX_POLL_INTERVAL / PELLMOR_IO_TMUX_SUBMIT_DELAY as durations;
// zero (the session manager's own default) when unset or unreadable.
std::chrono::nanoseconds DefaultTmuxPollInterval();
std::chrono::nanoseconds DefaultTmuxSubmitDelay();

}  // namespace pellmorbus
