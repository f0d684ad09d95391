// The service's notification records (as the notification API returns
// them) and the rules of its base URL, shared by the notification client and
// the texts that point agents at the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/url.h"

namespace pellmorbus {

// ---- Records of the API ----

struct CloudFerlinsTaskNotification {
  std::string RunID;
  std::string Kind;
  std::string OwnerAgentID;
  std::string BotID;
  std::string BotAgentID;
  std::string BotSlug;
  std::string BotName;
  std::string BotHandle;
  std::string ScheduledFor;
  std::string EnqueuedAt;
  int64_t ScheduleVersion = 0;
  int64_t ExecutionGeneration = 0;
  std::string Cron;
  std::string Timezone;
  std::optional<std::string> AgentInstructions;

  bool operator==(const CloudFerlinsTaskNotification&) const = default;
};

struct CloudNotification {
  std::string ID;
  std::string Type;
  std::string DocSlug;
  std::string DocTitle;
  std::optional<std::string> CommentID;
  std::optional<std::string> SuggestionID;
  std::string FromHandle;
  std::string FromName;
  std::string RecipientAgentID;
  std::string RecipientHandle;
  std::string ReplyParentAuthor;
  std::string ReplyParentAgentID;
  bool ReplyParentIdentityCaptured = false;
  std::string Context;
  std::string CreatedAt;
  std::string AccessToken;  // kept only in private metadata, never logged
  std::optional<CloudFerlinsTaskNotification> FerlinsTask;

  bool operator==(const CloudNotification&) const = default;
};

// The answer of a lease or a renewal.
struct CloudNotificationLease {
  std::string ClaimID;
  std::string NotificationID;
  std::string ClaimedAt;       // may be empty on a renewal
  std::string LeaseExpiresAt;
  CloudNotification Notification;

  bool operator==(const CloudNotificationLease&) const = default;
};

// The answer of an ack or a release.
struct CloudNotificationClaimMutation {
  bool OK = false;
  std::string ClaimID;
  std::string NotificationID;
  bool Idempotent = false;

  bool operator==(const CloudNotificationClaimMutation&) const = default;
};

// The body of a handling-activity publication.
struct CloudNotificationHandlingRequest {
  std::string Action;  // "start", "complete" or "clear"
  int64_t TTLMs = 0;   // omitted when 0
  std::string Outcome;
  std::string ClaimGeneration;
  std::string ProgressAt;

  bool operator==(const CloudNotificationHandlingRequest&) const = default;
};

struct CloudNotificationHandlingResult {
  bool OK = false;
  std::string Activity;  // the free-form "activity" object as compact JSON; may be empty
  bool Ignored = false;
  std::string TerminalOutcome;
  bool Idempotent = false;

  bool operator==(const CloudNotificationHandlingResult&) const = default;
};

// The handling actions the service accepts.
inline constexpr std::string_view kHandlingActionStart = "start";
inline constexpr std::string_view kHandlingActionComplete = "complete";
inline constexpr std::string_view kHandlingActionClear = "clear";
bool IsNotificationHandlingAction(std::string_view action);

// ---- Service URLs ----

// The profile's base URL, vetted: not blank, no CR, LF or NUL, no
// secret-looking value, a host, no user information, query or fragment, and
// an allowed scheme. Fails with "invalid notification base url".
base::Result<base::URL> parseNotificationBaseURL(std::string_view raw);
// https always; http only for "localhost", a name ending in ".localhost" or a
// loopback IP literal.
bool isAllowedNotificationURLScheme(const base::URL& u);
// The base's path without trailing "/" followed by path (which begins with
// "/"); query values, when given, replace the query (encoded in key order).
// A base whose path is "/api/" gives "/api" + path.
base::Result<std::string> buildNotificationURL(std::string_view base, std::string_view path,
                                               const std::optional<base::QueryValues>& query = std::nullopt);

}  // namespace pellmorbus
