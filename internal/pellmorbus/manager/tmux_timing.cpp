#include "internal/pellmorbus/manager/tmux_timing.h"

#include <algorithm>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace pellmorbus {

namespace {

std::chrono::nanoseconds durationFromEnv(std::string_view name) {
  std::string text(base::TrimSpace(base::Getenv(name)));
  if (text.empty()) return std::chrono::nanoseconds(0);
  auto d = base::ParseDuration(text);
  return d ? *d : std::chrono::nanoseconds(0);
}

}  // namespace

std::chrono::nanoseconds DefaultTmuxPollInterval() { return durationFromEnv("PELLMOR_IO_TMUX_POLL_INTERVAL"); }
std::chrono::nanoseconds DefaultTmuxSubmitDelay() {
  std::string text(base::TrimSpace(base::Getenv("PELLMOR_IO_TMUX_SUBMIT_DELAY")));
  if (text.empty()) return kDefaultTmuxSubmitDelay;
  auto d = base::ParseDuration(text);
  if (!d || *d < std::chrono::nanoseconds(0)) return kDefaultTmuxSubmitDelay;
  return std::min<std::chrono::nanoseconds>(*d, kMaxTmuxSubmitDelay);
}

std::chrono::nanoseconds normalizeTmuxSubmitDelay(std::chrono::nanoseconds delay) {
  if (delay < std::chrono::nanoseconds(0)) return std::chrono::nanoseconds(0);
  if (delay == std::chrono::nanoseconds(0)) return DefaultTmuxSubmitDelay();
  return std::min<std::chrono::nanoseconds>(delay, kMaxTmuxSubmitDelay);
}

}  // namespace pellmorbus
