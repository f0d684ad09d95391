#include "internal/pellmorbus/manager/tmux_timing.h"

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
std::chrono::nanoseconds DefaultTmuxSubmitDelay() { return durationFromEnv("PELLMOR_IO_TMUX_SUBMIT_DELAY"); }

}  // namespace pellmorbus
