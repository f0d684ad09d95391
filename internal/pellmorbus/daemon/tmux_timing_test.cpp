// The supervision intervals from the environment and from the daemon option.
#include "internal/pellmorbus/daemon/tmux_timing.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;

class TmuxPollIntervalTest : public testing::TempDirTest {};

TEST_F(TmuxPollIntervalTest, EnvironmentGivesTheIntervalAndTheSlowInterval) {
  struct Case {
    std::string env;
    std::chrono::nanoseconds interval, slow;
  } cases[] = {
      {"", 1s, 5s},        {"100ms", 250ms, 5s}, {" 2s ", 2s, 10s}, {"20s", 20s, 60s},
      {"5m", 60s, 60s},    {"junk", 1s, 5s},     {"0", 1s, 5s},     {"-3s", 1s, 5s},
  };
  for (const auto& c : cases) {
    SetEnv("PELLMOR_IO_TMUX_POLL_INTERVAL", c.env);
    // bus run passes the environment's value; the daemon option unset is 0.
    for (std::chrono::nanoseconds option : {DefaultTmuxPollInterval(), std::chrono::nanoseconds(0)}) {
      EXPECT_EQ(normalizeTmuxPollInterval(option), c.interval) << c.env;
      EXPECT_EQ(normalizeTmuxPollSlowInterval(option), c.slow) << c.env;
    }
  }
  SetEnv("PELLMOR_IO_TMUX_POLL_INTERVAL", "");
  EXPECT_EQ(normalizeTmuxPollInterval(90s), 60s);
  EXPECT_EQ(normalizeTmuxPollInterval(1ns), 250ms);
  EXPECT_EQ(normalizeTmuxPollSlowInterval(3s), 15s);
}

}  // namespace
}  // namespace pellmorbus
