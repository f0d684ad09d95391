// A leased notification turned into the two records the intake stores: the
// local message (the store's CloudMessageInput) and its private metadata.
// Refused, with one fixed text per reason, is a lease that belongs to
// another profile or bot, is malformed or already expired, or whose visible
// parts (sender, body, refs) would carry a secret-looking value or the
// notification's access token into the local message. Nothing is written
// here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/metadata.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

struct CloudMessageFromLeaseResult {
  CloudMessageInput message;
  PrivateCloudMessageMetadata metadata;
};

// Checks the lease in a fixed order (target, notification id, ids, type,
// agent-team task, sender, timestamps, expiry, content, metadata) and builds
// both records; the timestamps are stored as bus time (UTC, nine digits).
base::Result<CloudMessageFromLeaseResult> CloudMessageFromLease(std::string_view local_message_id,
                                                                std::string_view profile, base::TimePoint now,
                                                                const BotRegistryEntry& bot,
                                                                const AgentProfile& agent_profile,
                                                                const CloudNotificationLease& lease);

// The refs of a cloud message: the task's keys for an agent-team task, the
// document's keys otherwise.
Refs NormalizeNotificationRefs(const CloudNotification& notification);

bool validateCloudFerlinsTaskNotification(const std::optional<CloudFerlinsTaskNotification>& task);
bool validateCloudFerlinsTaskTarget(const std::optional<CloudFerlinsTaskNotification>& task,
                                    const BotRegistryEntry& bot, const AgentProfile& agent_profile);
// True when a non-empty token occurs in the sender, the body or a text ref.
bool notificationVisibleFieldsContainAccessToken(std::string_view token, std::string_view sender,
                                                 std::string_view body, const Refs& refs);

}  // namespace pellmorbus
