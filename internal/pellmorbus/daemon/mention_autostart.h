// Mention auto-start: a mention or review request for an agent-team bot
// that responds to mentions starts the bot's agent runtime in the
// background (through DaemonOptions.MentionAutoStart) when no main runtime
// of it is live. One attempt at a time per profile, reservations spaced at
// least 30 s apart, doubling after each failure up to 300 s. The Daemon
// members live in mention_autostart.cpp; this header holds the rules.
#pragma once

#include <chrono>
#include <string_view>

namespace pellmorbus {

inline constexpr std::chrono::seconds kMentionAutoStartBaseSpacing{30};
inline constexpr std::chrono::seconds kMentionAutoStartMaxSpacing{300};
inline constexpr std::chrono::seconds kMentionAutoStartLaunchTimeout{180};

// The notification kinds that may start a runtime.
inline constexpr std::string_view kMentionAutoStartKinds[] = {"mention", "review_requested"};

// The minimum time between two reservations after `failures` consecutive
// failed attempts: 30 s doubled once per failure while below 300 s, then
// 300 s.
std::chrono::seconds mentionAutoStartSpacing(int failures);

}  // namespace pellmorbus
