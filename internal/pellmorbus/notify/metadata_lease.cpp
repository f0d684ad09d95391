/*
 * Turns a leased cloud notification into two records: the local message, and the private metadata
 * that keeps the claim and the access token apart from it. CloudMessageFromLease runs the checks
 * in a fixed order and returns at the first failure, so the error text tells which stage refused.
 * The task validators run before the refs are built, and the refs are judged before they move into
 * the message. Nothing is stored here; the caller gets both records together or an error.
 */
#include "internal/pellmorbus/notify/metadata_lease.h"

#include "internal/base/text.h"
#include "internal/pellmorbus/notify/metadata_json.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

// Bytes, counted after senderOf has added the "@": a bare handle of 255 bytes still fits, one of
// 256 does not.
constexpr size_t kMaxSender = 256;
constexpr size_t kMaxBody = 1000000;
constexpr std::string_view kLeaseFerlinsTaskType = "ferlins_task";

base::Error refuse(std::string_view text) { return base::Error::New(std::string(text)); }

// Four document types share the kind "doc.mention"; the exact type survives in the ref
// "notification_type". An unknown type gives nullopt, which the caller refuses.
std::optional<std::string> kindOf(std::string_view type) {
  if (type == "comment" || type == "mention" || type == "reply" || type == "suggestion") return "doc.mention";
  if (type == "review_requested") return "doc.review_requested";
  if (type == kLeaseFerlinsTaskType) return "ferlins.task";
  return std::nullopt;
}

// "@" and the handle without one leading "@"; "@pellmor" for none.
std::string senderOf(std::string_view from_handle) {
  // Strips one "@" at most, then puts one back: "ada" and "@ada" both give "@ada", "@@ada" stays
  // "@@ada", and a lone "@" counts as no handle.
  if (from_handle.starts_with('@')) from_handle.remove_prefix(1);
  if (from_handle.empty()) return "@pellmor";
  return "@" + std::string(from_handle);
}

// Controls other than line feed, carriage return and tab (C0, DEL, C1).
bool hasForbiddenControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return true;
    if (c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

bool parsesTime(std::string_view s) { return !s.empty() && base::ParseRFC3339(s).has_value(); }

}  // namespace

// Builds the refs without judging them. A ferlins task returns early with its own set of keys; the
// other types get the document keys. The body and the access token are never put in.
Refs NormalizeNotificationRefs(const CloudNotification& n) {
  Refs refs;
  // A task type without its task would fall through to the document keys; CloudMessageFromLease
  // refuses that case before calling.
  if (n.Type == kLeaseFerlinsTaskType && n.FerlinsTask) {
    const auto& t = *n.FerlinsTask;
    refs["notification_type"] = n.Type;
    refs["task_id"] = t.RunID;
    refs["run_id"] = t.RunID;
    refs["task_kind"] = t.Kind;
    refs["owner_agent_id"] = t.OwnerAgentID;
    refs["bot_agent_id"] = t.BotAgentID;
    refs["bot_slug"] = t.BotSlug;
    refs["bot_name"] = t.BotName;
    refs["bot_handle"] = t.BotHandle;
    refs["scheduled_for"] = t.ScheduledFor;
    refs["enqueued_at"] = t.EnqueuedAt;
    refs["cron"] = t.Cron;
    refs["timezone"] = t.Timezone;
    // Refs hold numbers as doubles, which represent integers exactly up to 2^53.
    refs["schedule_version"] = static_cast<double>(t.ScheduleVersion);
    refs["execution_generation"] = static_cast<double>(t.ExecutionGeneration);
    // Two tests of absence: an empty bot id leaves its key out, while instructions that are
    // present but empty are still written as "".
    if (!t.BotID.empty()) refs["bot_id"] = t.BotID;
    if (t.AgentInstructions) refs["agent_instructions"] = *t.AgentInstructions;
    return refs;
  }
  refs["doc_slug"] = n.DocSlug;
  refs["doc_title"] = n.DocTitle;
  refs["notification_type"] = n.Type;
  const std::pair<const char*, const std::string*> optional_texts[] = {
      {"recipient_handle", &n.RecipientHandle},
      {"recipient_agent_id", &n.RecipientAgentID},
      {"reply_parent_author", &n.ReplyParentAuthor},
      {"reply_parent_agent_id", &n.ReplyParentAgentID},
      {"from_name", &n.FromName}};
  // These keys appear only when they have text, so a reader must treat a missing key as "not
  // given".
  for (const auto& [key, value] : optional_texts) {
    if (!value->empty()) refs[key] = *value;
  }
  if (n.ReplyParentIdentityCaptured) refs["reply_parent_identity_captured"] = true;
  if (n.CommentID) refs["comment_id"] = *n.CommentID;
  if (n.SuggestionID) refs["suggestion_id"] = *n.SuggestionID;
  return refs;
}

// Checks the task by itself, without knowing the bot; validateCloudFerlinsTaskTarget then compares
// it with the registry entry.
bool validateCloudFerlinsTaskNotification(const std::optional<CloudFerlinsTaskNotification>& task) {
  if (!task) return false;
  const auto& t = *task;
  if (!BusPatterns().ferlinsRunIDPattern.FullMatch(t.RunID)) return false;
  if (t.Kind != "scheduled" && t.Kind != "manual") return false;
  for (const std::string* s : {&t.OwnerAgentID, &t.BotAgentID, &t.BotSlug, &t.BotName, &t.BotHandle, &t.ScheduledFor,
                               &t.EnqueuedAt, &t.Cron, &t.Timezone}) {
    // Trimming first means a value made only of spaces counts as empty.
    if (base::TrimSpace(*s).empty() || base::HasLineBreakOrNUL(*s)) return false;
  }
  if (t.ScheduleVersion <= 0 || t.ExecutionGeneration <= 0) return false;
  if (!t.BotID.empty() && !detail::isSafeRegistryIdentity(t.BotID)) return false;
  // Instructions must be present but may be empty. They may span lines, hence the looser control
  // check instead of the line-break check used above.
  if (!t.AgentInstructions || hasForbiddenControl(*t.AgentInstructions)) return false;
  return parsesTime(t.ScheduledFor) && parsesTime(t.EnqueuedAt);
}

// Ties the task to the local bot: handle, slug and agent id must all agree. An empty BotAgentID on
// the bot is refused at the start, so two empty ids can't count as a match at the end.
bool validateCloudFerlinsTaskTarget(const std::optional<CloudFerlinsTaskNotification>& task,
                                    const BotRegistryEntry& bot, const AgentProfile& agent_profile) {
  if (!task || bot.BotAgentID.empty() || !bot.AgentInstructions) return false;
  if (agent_profile.Handle.empty() || agent_profile.Handle != bot.Handle) return false;
  if (!bot.MatchesProfile(task->BotHandle)) return false;
  // Bot ids are compared only when both sides have one; a missing id is no mismatch, as the agent
  // id still decides.
  if (!task->BotID.empty() && !bot.BotID.empty() && task->BotID != bot.BotID) return false;
  if (!bot.MatchesSlug(task->BotSlug)) return false;
  return task->BotAgentID == bot.BotAgentID;
}

bool notificationVisibleFieldsContainAccessToken(std::string_view token, std::string_view sender,
                                                 std::string_view body, const Refs& refs) {
  // An empty needle is found in every string, so without this line each notification lacking a
  // token would be refused.
  if (token.empty()) return false;
  if (sender.find(token) != std::string_view::npos || body.find(token) != std::string_view::npos) return true;
  for (const auto& [key, value] : refs) {
    if (const auto* s = std::get_if<std::string>(&value); s && s->find(token) != std::string::npos) return true;
  }
  return false;
}

base::Result<CloudMessageFromLeaseResult> CloudMessageFromLease(std::string_view local_message_id,
                                                                std::string_view profile, base::TimePoint now,
                                                                const BotRegistryEntry& bot,
                                                                const AgentProfile& agent_profile,
                                                                const CloudNotificationLease& lease) {
  const auto& n = lease.Notification;
  // 1. The target.
  if (!BusPatterns().messageIDPattern.FullMatch(local_message_id) ||
      !BusPatterns().profileHandlePattern.FullMatch(profile) || bot.Handle != profile ||
      agent_profile.Handle != profile) {
    return std::unexpected(refuse("invalid cloud notification target"));
  }
  // 2. and 3. The ids.
  std::string notification_id = lease.NotificationID.empty() ? n.ID : lease.NotificationID;
  // The lease's own id wins and n.ID fills in when it is empty. If both are set they must agree:
  // "" with "ntf_1" gives "ntf_1", "ntf_1" with "ntf_2" is refused.
  if (!lease.NotificationID.empty() && !n.ID.empty() && lease.NotificationID != n.ID) {
    return std::unexpected(refuse("cloud notification id mismatch"));
  }
  if (!isSafeCloudID("notification", notification_id) || !isSafeCloudID("claim", lease.ClaimID)) {
    return std::unexpected(refuse("invalid cloud notification lease"));
  }
  // 4. and 5. The kind, and an agent-team task's checks.
  auto kind = kindOf(n.Type);
  if (!kind) return std::unexpected(refuse("invalid cloud notification type"));
  // Validation comes before the target check, which relies on the task's fields being filled in.
  if (n.Type == kLeaseFerlinsTaskType) {
    if (!validateCloudFerlinsTaskNotification(n.FerlinsTask)) {
      return std::unexpected(refuse("invalid ferlins task notification"));
    }
    if (!validateCloudFerlinsTaskTarget(n.FerlinsTask, bot, agent_profile)) {
      return std::unexpected(refuse("ferlins task target mismatch"));
    }
  }
  // 6. The sender.
  const std::string sender = senderOf(n.FromHandle);
  if (sender.size() > kMaxSender || base::HasLineBreakOrNUL(sender) || detail::containsSecretValue(sender)) {
    return std::unexpected(refuse("invalid cloud notification sender"));
  }
  // 7. and 8. The times.
  auto created = base::ParseRFC3339(n.CreatedAt.empty() ? lease.ClaimedAt : n.CreatedAt);
  auto claimed = base::ParseRFC3339(lease.ClaimedAt);
  // A missing CreatedAt falls back to ClaimedAt above, but one that is present and unparsable is
  // refused, not replaced.
  if (!created || lease.ClaimedAt.empty() || !claimed) {
    return std::unexpected(refuse("invalid cloud notification timestamp"));
  }
  auto expires = base::ParseRFC3339(lease.LeaseExpiresAt);
  if (lease.LeaseExpiresAt.empty() || !expires) {
    return std::unexpected(refuse("invalid cloud notification lease timestamp"));
  }
  // A lease that ends exactly at now already counts as expired.
  if (!(*expires > now)) return std::unexpected(refuse("expired cloud notification lease"));
  // 9. The content.
  Refs refs = NormalizeNotificationRefs(n);
  const std::string& body = n.Context;
  // The token is searched for in the same sender, body and refs that go into the message, so a
  // token quoted in a document title, for example, stops the whole lease.
  if (body.size() > kMaxBody || body.find('\0') != std::string::npos || detail::containsSecretValue(body) ||
      !detail::cloudMessageRefsAreSafe(refs) ||
      notificationVisibleFieldsContainAccessToken(n.AccessToken, sender, body, refs)) {
    return std::unexpected(refuse("invalid cloud notification content"));
  }
  // 10. The records.
  CloudMessageFromLeaseResult out;
  auto& m = out.message;
  m.id = std::string(local_message_id);
  m.profile = std::string(profile);
  m.bot_name = bot.Name;
  m.bot_id = bot.BotID;
  m.bot_agent_id = bot.BotAgentID;
  m.kind = *kind;
  m.sender = sender;
  m.body_format = "markdown";
  m.body_content = body;
  // The move empties refs, so checks on them must stay above this point.
  m.refs = std::move(refs);
  m.notification_id = notification_id;
  m.created_at = BusTime(*created);
  m.lease_expires_at = BusTime(*expires);
  m.ingested_at = now;
  auto& md = out.metadata;
  md.LocalMessageID = std::string(local_message_id);
  md.Source = std::string(kSourceCloud);
  md.Profile = std::string(profile);
  md.BaseURL = agent_profile.BaseURL;
  md.NotificationID = notification_id;
  md.ClaimID = lease.ClaimID;
  md.ClaimedAt = BusTime(*claimed);
  // Taken from the message, so both records carry the identical expiry text.
  md.LeaseExpiresAt = m.lease_expires_at;
  // The token goes into the metadata only; the message has no field set from it.
  md.AccessToken = n.AccessToken;
  // 11. The metadata.
  if (base::Error err = validatePrivateCloudMessageMetadata(md)) {
    // Wraps the cause with %w, so callers can still match the underlying error.
    return std::unexpected(base::Errorf("invalid cloud notification metadata: %w", err));
  }
  return out;
}

}  // namespace pellmorbus
