// The session poll interval and the submit delay of the session manager, as
// `bus run` offers them for its flags.
#pragma once

#include <chrono>

namespace pellmorbus {

inline constexpr std::chrono::milliseconds kDefaultTmuxSubmitDelay{750};
inline constexpr std::chrono::seconds kMaxTmuxSubmitDelay{5};

inline constexpr std::chrono::seconds kDefaultTmuxPollInterval{1};
inline constexpr std::chrono::milliseconds kMinTmuxPollInterval{250};
inline constexpr std::chrono::seconds kMaxTmuxPollInterval{60};
inline constexpr std::chrono::seconds kMinTmuxPollSlowInterval{5};

// PELLMOR_IO_TMUX_POLL_INTERVAL, trimmed, as a duration clamped to
// 250 ms..60 s; 1 s when unset, unreadable, zero or negative.
std::chrono::nanoseconds DefaultTmuxPollInterval();
// The daemon's poll interval of supervised runtimes from its option: below
// 1 ns gives DefaultTmuxPollInterval; clamped to 250 ms..60 s.
std::chrono::nanoseconds normalizeTmuxPollInterval(std::chrono::nanoseconds interval);
// Its slow interval (an unhealthy runtime): five times the normalised
// interval, clamped to 5 s..60 s.
std::chrono::nanoseconds normalizeTmuxPollSlowInterval(std::chrono::nanoseconds interval);
// PELLMOR_IO_TMUX_SUBMIT_DELAY, trimmed, as a duration capped at 5 s (0
// stays 0); 750 ms when unset, unreadable or negative.
std::chrono::nanoseconds DefaultTmuxSubmitDelay();
// The daemon's submit delay from its option: negative gives none, zero the
// default above, above 5 s gives 5 s.
std::chrono::nanoseconds normalizeTmuxSubmitDelay(std::chrono::nanoseconds delay);

}  // namespace pellmorbus
