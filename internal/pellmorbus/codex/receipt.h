// What native receipt returns to the pinned helper, and the follow-up
// commands that settle the delivered message.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/messages/cloud_records.h"
#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

// The result of "listen.codex.receive"; collaborator text is sanitised.
struct CodexListenContent {
  std::string attempt_id;
  std::string message_id;
  std::string notification_type;
  std::string from;
  std::string document;
  std::string body;
  std::map<std::string, std::string> refs;
  std::optional<CloudReplayProtection> replay_protection;  // null without a notification id
  std::string instructions;
};

// The JSON object of the result (compact).
std::string EncodeCodexListenContent(const CodexListenContent& content);

// The text naming the pinned ack, activity-complete and release commands,
// each quoted for a POSIX shell; "invalid native Codex follow-up command"
// for an unsafe path, profile or message id.
base::Result<std::string> codexListenFollowupInstructions(std::string_view helper_path, std::string_view message_id,
                                                          const CodexListenBinding& binding);

}  // namespace pellmorbus
