// Notification targets: the profile-only bot that stands in when the
// agent-team registry names no bot for a profile, the agent-team task a
// cloud message carries in its refs, and whether such a task still targets
// the bot that is current now.
#pragma once

#include <optional>
#include <string_view>

#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

// Handle = the profile; name = the profile's last "."-separated label when
// that is a valid bot name, else "agent". Nothing else is set.
MessageBot profileOnlyNotificationBot(std::string_view profile);

// The agent-team task of refs whose "notification_type" is "ferlins_task";
// none otherwise. Texts of another JSON type read as empty; the two integers
// read a whole number (3.0 is 3) and anything else as 0; the instructions
// are present only when they are text. Not validated here.
std::optional<CloudFerlinsTaskNotification> ferlinsTaskFromMessageRefs(const Refs& refs);

// The registry entry a handlers' bot was made from (the fields it keeps).
BotRegistryEntry registryEntryOfMessageBot(const MessageBot& bot);

// The task fits the target (validateCloudFerlinsTaskTarget) and carries
// byte-for-byte the instructions the registry entry carries now.
bool ferlinsTaskNotificationMatchesCurrentTarget(const CloudFerlinsTaskNotification& task, const MessageBot& bot,
                                                 const AgentProfile& profile);

}  // namespace pellmorbus
