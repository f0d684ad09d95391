// The one-line texts the daemon types into an agent's pane: the startup
// instruction, once after a managed session's runtime has started (a general
// one, or the agent-team one built from a bot's agent instructions), and the
// nudge, each time a message is ready. Every text is a single line; the
// general instruction also carries no secret-looking value and fits in 512
// bytes, and a nudge holds no shell metacharacter.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus {

inline constexpr size_t kMaxStartupInstructionBytes = 512;
inline constexpr size_t kMaxAgentInstructionsRunes = 8000;

// Characters a nudge may not contain. The transient form quotes the command
// path in single quotes, so only the managed form refuses a single quote.
inline constexpr std::string_view kManagedNudgeRefusedCharacters{"`\"'$;&|<>\r\n\0", 13};
inline constexpr std::string_view kTransientNudgeRefusedCharacters{"`\"$;&|<>\r\n\0", 12};

namespace detail {

// The general instruction: the first of (docs root, sync root), (docs root
// only), (neither) that renders and validates; else the last error.
base::Result<std::string> formatTmuxStartupInstruction(std::string_view origin, std::string_view handle,
                                                       std::string_view docsRoot, std::string_view syncRoot,
                                                       bool principalRuntime);
// One candidate, validated.
base::Result<std::string> renderTmuxStartupInstruction(std::string_view origin, std::string_view handle,
                                                       std::string_view docsRoot, std::string_view syncRoot,
                                                       bool principalRuntime);
// "invalid tmux startup instruction" for CR, LF, NUL, a secret-looking value
// or more than 512 bytes.
base::Error validateStartupInstruction(std::string_view text);

// The agent-team instruction: who the bot is and its agent instructions,
// collapsed to one line.
base::Result<std::string> formatFerlinsAgentInstructionsStartupInstruction(std::string_view botName,
                                                                           std::string_view displayName,
                                                                           std::string_view handle,
                                                                           std::string_view agentInstructions);

// The nudge of a managed session.
base::Result<std::string> formatTmuxNudge(std::string_view botName, std::string_view messageID);
// "unsafe nudge text" when text holds one of the refused characters.
base::Error checkNudgeCharacters(std::string_view text, std::string_view refused);

// Agent instructions: no control character but tab, LF and CR, and at most
// 8000 code points.
bool isAcceptableAgentInstructions(std::string_view text);
// The trimmed display name, or the bot name when that is blank.
std::string orientationDisplayName(std::string_view displayName, std::string_view botName);

}  // namespace detail
}  // namespace pellmorbus
