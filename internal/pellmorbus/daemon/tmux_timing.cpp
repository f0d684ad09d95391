/*
 * Settles the poll interval and submit delay from an option value, falling back to the environment
 * and then to a built-in default, and holds the result within fixed bounds. The environment is
 * read afresh at each fallback, and text that does not parse is passed over without a report.
 */
#include "internal/pellmorbus/daemon/tmux_timing.h"

#include <algorithm>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace pellmorbus {

namespace {

std::chrono::nanoseconds clampPollInterval(std::chrono::nanoseconds d) {
  return std::clamp<std::chrono::nanoseconds>(d, kMinTmuxPollInterval, kMaxTmuxPollInterval);
}

}  // namespace

std::chrono::nanoseconds DefaultTmuxPollInterval() {
  std::string text(base::TrimSpace(base::Getenv("PELLMOR_IO_TMUX_POLL_INTERVAL")));
  if (text.empty()) return kDefaultTmuxPollInterval;
  auto d = base::ParseDuration(text);
  if (!d || *d <= std::chrono::nanoseconds(0)) return kDefaultTmuxPollInterval;
  return clampPollInterval(*d);
}

std::chrono::nanoseconds normalizeTmuxPollInterval(std::chrono::nanoseconds interval) {
  if (interval < std::chrono::nanoseconds(1)) interval = DefaultTmuxPollInterval();
  return clampPollInterval(interval);
}

std::chrono::nanoseconds normalizeTmuxPollSlowInterval(std::chrono::nanoseconds interval) {
  // The inner call has already capped the interval at 60 s, so the product cannot overflow: 250 ms
  // gives 1.25 s, raised to 5 s, and 20 s gives 100 s, cut to 60 s.
  return std::clamp<std::chrono::nanoseconds>(5 * normalizeTmuxPollInterval(interval), kMinTmuxPollSlowInterval,
                                              kMaxTmuxPollInterval);
}
std::chrono::nanoseconds DefaultTmuxSubmitDelay() {
  std::string text(base::TrimSpace(base::Getenv("PELLMOR_IO_TMUX_SUBMIT_DELAY")));
  if (text.empty()) return kDefaultTmuxSubmitDelay;
  auto d = base::ParseDuration(text);
  // Zero passes here, unlike for the poll interval, so the environment can switch the delay off.
  if (!d || *d < std::chrono::nanoseconds(0)) return kDefaultTmuxSubmitDelay;
  return std::min<std::chrono::nanoseconds>(*d, kMaxTmuxSubmitDelay);
}

std::chrono::nanoseconds normalizeTmuxSubmitDelay(std::chrono::nanoseconds delay) {
  if (delay < std::chrono::nanoseconds(0)) return std::chrono::nanoseconds(0);
  // Zero counts as unset, so only a negative option rules out the delay whatever the environment
  // holds.
  if (delay == std::chrono::nanoseconds(0)) return DefaultTmuxSubmitDelay();
  return std::min<std::chrono::nanoseconds>(delay, kMaxTmuxSubmitDelay);
}

}  // namespace pellmorbus
