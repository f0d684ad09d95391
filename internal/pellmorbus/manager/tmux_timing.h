// The session poll interval and the submit delay of the session manager, as
// `bus run` offers them for its flags.
#pragma once

#include <chrono>

namespace pellmorbus {

inline constexpr std::chrono::milliseconds kDefaultTmuxSubmitDelay{750};
inline constexpr std::chrono::seconds kMaxTmuxSubmitDelay{5};

// PELLMOR_IO_TMUX_POLL_INTERVAL as a duration; zero (the session manager's
// own default) when unset or unreadable.
std::chrono::nanoseconds DefaultTmuxPollInterval();
// PELLMOR_IO_TMUX_SUBMIT_DELAY, trimmed, as a duration capped at 5 s (0
// stays 0); 750 ms when unset, unreadable or negative.
std::chrono::nanoseconds DefaultTmuxSubmitDelay();
// The daemon's submit delay from its option: negative gives none, zero the
// default above, above 5 s gives 5 s.
std::chrono::nanoseconds normalizeTmuxSubmitDelay(std::chrono::nanoseconds delay);

}  // namespace pellmorbus
