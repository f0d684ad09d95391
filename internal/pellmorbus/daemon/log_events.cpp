/*
 * Turns requests, messages, cloud claim operations and sessions into the data of daemon log lines
 * and hands it to the structured logger under an event name. Request, cloud and session lines
 * build a json object and go through write; message lines go through messageLineData, whose
 * finished text writeEncoded puts into the line as it stands. Event routines start from a shared
 * builder and then add their own keys, so a later value replaces a shared one. Builders copy named
 * fields one by one, so a new record field stays out of the log until it is added here.
 */
#include "internal/pellmorbus/daemon/log_events.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_text_writer.h"

#include "internal/base/text.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

using json = nlohmann::json;

// Works as an allow-list: ok starts false and only the branch of a known key can set it, so any
// other key gives nullopt whatever its value. The secret check runs before the form check, so a
// token that also fits the key's pattern is still refused.
std::optional<std::string> safeSocketStringParam(const json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  // A value of another type is refused, not converted: op_id 5 gives nullopt. The test has to come
  // before get_ref, which throws when the type does not match.
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const std::string& v = it->get_ref<const std::string&>();
  if (v.empty() || detail::containsSecretValue(v)) return std::nullopt;
  const Patterns& p = BusPatterns();
  bool ok = false;
  if (key == "bot") {
    // The length range is checked apart from the pattern: "ab" is refused at 2 characters,
    // whatever the pattern accepts.
    ok = v.size() >= 3 && v.size() <= 63 && p.botNamePattern.FullMatch(v);
  } else if (key == "op_id") {
    ok = p.opIDPattern.FullMatch(v);
  } else if (key == "profile") {
    ok = p.profileHandlePattern.FullMatch(v);
  } else if (key == "message_id") {
    ok = p.messageIDPattern.FullMatch(v);
  }
  if (!ok) return std::nullopt;
  return v;
}

// Auth and Params may both be absent; their keys are then left out rather than written as null.
// The auth's Capability is not copied, and of the parameters only the four listed keys are looked
// up, so a body parameter cannot reach the line.
json socketRequestLogData(const SocketRequest& req) {
  json data = json::object();
  data["request_id"] = req.ID;
  data["op"] = req.Op;
  if (req.Auth) {
    data["auth_mode"] = req.Auth->Mode;
    if (req.Auth->Profile) data["profile"] = *req.Auth->Profile;
    if (req.Auth->SessionID) data["session_id"] = *req.Auth->SessionID;
    if (req.Auth->SessionGeneration) data["session_generation"] = *req.Auth->SessionGeneration;
  }
  if (req.Params) {
    for (std::string_view key : {"message_id", "op_id", "bot", "profile"}) {
      // Runs after the auth fields on purpose: a well-formed profile parameter replaces the auth's
      // profile, while a refused one leaves the auth's value standing.
      if (auto v = safeSocketStringParam(*req.Params, key)) data[std::string(key)] = *v;
    }
  }
  return data;
}

// Absence follows two rules. Optional fields are written whenever they are set, even to an empty
// string, while bot_id and bot_agent_id are plain strings that count as absent when empty.
// messageLineData repeats this member list, so a change here has to be made there too.
json messageLogData(const MessageEnvelope& e) {
  json data = {{"message_id", e.id},     {"profile", e.profile}, {"bot_name", e.bot_name},
               {"source", e.source},     {"kind", e.kind},       {"delivery_state", e.delivery.state}};
  const MessageDelivery& d = e.delivery;
  if (d.lease_expires_at) data["lease_expires_at"] = *d.lease_expires_at;
  if (!e.bot_id.empty()) data["bot_id"] = e.bot_id;
  if (!e.bot_agent_id.empty()) data["bot_agent_id"] = e.bot_agent_id;
  if (d.session_id) data["session_id"] = *d.session_id;
  if (d.session_generation) data["session_generation"] = *d.session_generation;
  if (d.session_scope.type) data["session_scope_type"] = *d.session_scope.type;
  if (d.session_scope.id) data["session_scope_id"] = *d.session_scope.id;
  return data;
}

json cloudClaimOperationLogData(const SocketRequest& req, const CloudNotificationClaimOperation& op) {
  json data = socketRequestLogData(req);
  data["operation"] = op.Operation;
  // The operation's own op_id, profile and message_id replace what the request's parameters or
  // auth gave under the same keys. The request's op survives, because the operation's name goes
  // under operation.
  data["op_id"] = op.OpID;
  data["profile"] = op.Profile;
  data["message_id"] = op.LocalMessageID;
  data["attempt"] = op.Attempts;
  if (op.LeaseTTLMs > 0) data["lease_ttl_ms"] = op.LeaseTTLMs;
  return data;
}

// The two sentinel errors are tested before the HTTP status, so an error matching both is reported
// by its sentinel. An HTTP error with status 503 gives "http_503".
std::string cloudMutationErrorKind(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, detail::errNotificationMutationEndedBeforeResponse)) return "deadline";
  if (base::Is(err, detail::errNotificationMutationResponseUncertain)) return "ambiguous";
  if (const auto* http = AsNotificationHTTPError(err)) return "http_" + std::to_string(http->Status);
  return "error";
}

// Starts the data of both session and nudge lines. CapabilityFile is deliberately not among the
// copied fields and has to stay out.
json sessionLogData(const SessionRecord& r) {
  json data = {{"profile", r.Profile},
               {"bot_name", r.BotName},
               {"session_id", r.SessionID},
               {"session_generation", r.Generation},
               {"scope_type", r.ScopeType},
               {"scope_id", r.ScopeID},
               {"state", r.State},
               {"host", std::string(effectiveSessionHost(r.Host))},
               {"session_name", r.SessionName},
               {"pane_target", r.PaneTarget}};
  if (!r.BotID.empty()) data["bot_id"] = r.BotID;
  if (!r.BotAgentID.empty()) data["bot_agent_id"] = r.BotAgentID;
  return data;
}

namespace {

// The data object of a message's line, written as the text a json object of
// the same members encodes to (keys in byte order), without building one:
// every message operation writes one or two of these.
class messageLineData {
 public:
  // Mirrors messageLogData member for member, with the same conditions for leaving a key out.
  // Insertion order is free, since encode sorts.
  explicit messageLineData(const MessageEnvelope& e) {
    const MessageDelivery& d = e.delivery;
    text("message_id", e.id);
    text("profile", e.profile);
    text("bot_name", e.bot_name);
    text("source", e.source);
    text("kind", e.kind);
    text("delivery_state", d.state);
    if (d.lease_expires_at) text("lease_expires_at", *d.lease_expires_at);
    if (!e.bot_id.empty()) text("bot_id", e.bot_id);
    if (!e.bot_agent_id.empty()) text("bot_agent_id", e.bot_agent_id);
    if (d.session_id) text("session_id", *d.session_id);
    if (d.session_generation) text("session_generation", *d.session_generation);
    if (d.session_scope.type) text("session_scope_type", *d.session_scope.type);
    if (d.session_scope.id) text("session_scope_id", *d.session_scope.id);
  }

  // Sets a member (a later value of a key replaces the earlier one).
  void text(std::string_view key, std::string_view value) {
    std::string encoded;
    base::AppendJSONString(encoded, value);
    set(key, std::move(encoded));
  }
  // Stores a bare true or false; going through text would put quotes round it and make it a JSON
  // string.
  void flag(std::string_view key, bool value) { set(key, value ? "true" : "false"); }

  std::string encode() {
    // Restores byte order after callers have appended their keys: mode, added last, comes out
    // between message_id and profile. Keys are unique because of set, so an unstable sort cannot
    // change the result.
    std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    base::JSONTextWriter w(out);
    w.BeginObject();
    // Raw copies the value without escaping, so members_ must hold text that is already encoded
    // JSON.
    for (const auto& [key, value] : members_) w.Key(key).Raw(value);
    w.EndObject();
    return out;
  }

 private:
  // Expects encoded JSON, not plain text. The linear search keeps each key single, which is what
  // makes a later value replace an earlier one as in a json object.
  void set(std::string_view key, std::string encoded) {
    for (auto& m : members_) {
      if (m.first == key) {
        m.second = std::move(encoded);
        return;
      }
    }
    members_.emplace_back(key, std::move(encoded));
  }
  // The views do not own their keys: a key built at run time could dangle before encode reads it.
  // The values are owned.
  std::vector<std::pair<std::string_view, std::string>> members_;  // keys are literals
};

}  // namespace

void logLocalBusWrite(const structuredLogger& log, const std::string& outboxID, bool replayed,
                      const MessageEnvelope& stored, const localWriteSender& sender) {
  messageLineData data(stored);
  data.text("outbox_id", outboxID);
  data.text("from_profile", sender.profile);
  data.text("from_bot", sender.bot);
  if (!sender.bot_id.empty()) data.text("from_bot_id", sender.bot_id);
  if (!sender.bot_agent_id.empty()) data.text("from_bot_agent_id", sender.bot_agent_id);
  data.flag("replayed", replayed);
  log.writeEncoded(LogLevel::kInfo, "bus.local_write", data.encode());
}

void logLeaseAcquired(const structuredLogger& log, std::string_view mode, const MessageEnvelope& envelope) {
  messageLineData data(envelope);
  data.text("mode", mode);
  log.writeEncoded(LogLevel::kInfo, "lease.acquired", data.encode());
}

void logLeaseRenewed(const structuredLogger& log, const MessageEnvelope& envelope) {
  log.writeEncoded(LogLevel::kInfo, "lease.renewed", messageLineData(envelope).encode());
}

// Logs only the class of the claim holder, not the holder string: "session:sess_1:gen_1" becomes
// "session" and "owner:alpha" becomes "owner". Without a holder the key is still written, with an
// empty value, which keeps that case apart from "other".
void logMessageReceived(const structuredLogger& log, const MessageEnvelope& envelope) {
  messageLineData data(envelope);
  std::string type;
  if (envelope.delivery.claim_holder) {
    const std::string& h = *envelope.delivery.claim_holder;
    type = base::HasPrefix(h, "session:") ? "session" : base::HasPrefix(h, "owner:") ? "owner" : "other";
  }
  data.text("claim_holder_type", type);
  log.writeEncoded(LogLevel::kInfo, "message.received", data.encode());
}

// The event name is built from op: "ack" gives "message.ack_proxied".
void logMessageProxied(const structuredLogger& log, std::string_view op, const MessageEnvelope& envelope) {
  log.writeEncoded(LogLevel::kInfo, "message." + std::string(op) + "_proxied", messageLineData(envelope).encode());
}

void logMessageEvent(const structuredLogger& log, LogLevel level, std::string_view msg,
                     const MessageEnvelope& envelope) {
  log.writeEncoded(level, msg, messageLineData(envelope).encode());
}

void logCloudMutationStart(const structuredLogger& log, const SocketRequest& req,
                           const CloudNotificationClaimOperation& op) {
  log.write(LogLevel::kInfo, "notification.cloud_mutation.start", cloudClaimOperationLogData(req, op));
}

void logCloudMutationRemoteEnd(const structuredLogger& log, const SocketRequest& req, std::chrono::nanoseconds elapsed,
                               const base::Error& err, const CloudNotificationClaimOperation& op) {
  json data = cloudClaimOperationLogData(req, op);
  data["duration_ms"] = durationMillis(elapsed);
  data["ok"] = !err;
  if (err) data["error_kind"] = cloudMutationErrorKind(err);
  // Compared in nanoseconds, not in the truncated duration_ms: 999,999,999 ns logs 999 and is not
  // slow, while exactly one second is. A slow success is therefore a warn line with ok true.
  const bool slow = elapsed >= std::chrono::milliseconds(1000);
  log.write(err || slow ? LogLevel::kWarn : LogLevel::kInfo, "notification.cloud_mutation.remote_end", data);
}

void logCloudMutationLocalComplete(const structuredLogger& log, const SocketRequest& req,
                                   std::chrono::nanoseconds elapsed, const CloudNotificationClaimOperation& op) {
  json data = cloudClaimOperationLogData(req, op);
  data["duration_ms"] = durationMillis(elapsed);
  log.write(LogLevel::kInfo, "notification.cloud_mutation.local_complete", data);
}

void logCloudMutationFailed(const structuredLogger& log, const SocketRequest& req, const base::Error& err,
                            const CloudNotificationClaimOperation& op) {
  json data = cloudClaimOperationLogData(req, op);
  // Written without a check, so an empty error would give an empty error_kind here, whereas
  // logCloudMutationRemoteEnd leaves the key out.
  data["error_kind"] = cloudMutationErrorKind(err);
  log.write(LogLevel::kWarn, "notification.cloud_mutation.failed", data);
}

// A restart writes two lines with the same data, session.started first, so counting
// session.started covers restarts as well.
void logSessionStarted(const structuredLogger& log, bool restarted, const SessionRecord& record) {
  json data = sessionLogData(record);
  log.write(LogLevel::kInfo, "session.started", data);
  if (restarted) log.write(LogLevel::kInfo, "session.restarted", data);
}

// errorCode decides two things: when empty, the key is left out and the line is info; otherwise
// the key is present and the line is warn.
void logSessionStale(const structuredLogger& log, std::string_view reason, size_t releasedMessages,
                     std::string_view errorCode, const SessionRecord& record) {
  json data = sessionLogData(record);
  data["reason"] = reason;
  data["released_messages"] = releasedMessages;
  if (!errorCode.empty()) data["error_code"] = errorCode;
  log.write(errorCode.empty() ? LogLevel::kInfo : LogLevel::kWarn, "session.stale", data);
}

void logSessionDead(const structuredLogger& log, std::string_view previousState, std::string_view reason,
                    size_t releasedMessages, bool liveBeforeStop, const SessionRecord& record) {
  json data = sessionLogData(record);
  data["previous_state"] = previousState;
  data["reason"] = reason;
  data["released_messages"] = releasedMessages;
  data["live_before_stop"] = liveBeforeStop;
  log.write(LogLevel::kInfo, "session.dead", data);
}

namespace {

// Shared body of the nudge lines. extra must be a json object, because key() throws on an array
// iterator; the default empty object adds nothing.
void nudgeLine(const structuredLogger& log, LogLevel level, std::string_view msg, std::string_view messageID,
               const SessionRecord& record, json extra = json::object()) {
  json data = sessionLogData(record);
  data["message_id"] = messageID;
  // Copied last, so a key in extra would replace a session field or message_id of the same name.
  for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
  log.write(level, msg, data);
}

}  // namespace

void logNudgeAttempted(const structuredLogger& log, std::string_view messageID, const SessionRecord& record) {
  nudgeLine(log, LogLevel::kInfo, "tmux.nudge_attempted", messageID, record);
}

void logNudgeSucceeded(const structuredLogger& log, std::string_view messageID, const SessionRecord& record) {
  nudgeLine(log, LogLevel::kInfo, "tmux.nudge_succeeded", messageID, record);
}

void logNudgeSkippedAsyncRewake(const structuredLogger& log, std::string_view messageID,
                                const SessionRecord& record) {
  // The doubled braces make an object with one member; a single pair would make an array of two
  // strings, which nudgeLine cannot iterate by key.
  nudgeLine(log, LogLevel::kInfo, "tmux.nudge_skipped", messageID, record, {{"reason", "async_rewake"}});
}

void logNudgeFailed(const structuredLogger& log, std::string_view messageID, std::string_view stage,
                    std::string_view errorCode, const SessionRecord& record) {
  // stage is present on each failure line, even when empty; error_code only when there is one.
  json extra = {{"stage", stage}};
  if (!errorCode.empty()) extra["error_code"] = errorCode;
  nudgeLine(log, LogLevel::kWarn, "tmux.nudge_failed", messageID, record, extra);
}

void logStartupInstructionFailed(const structuredLogger& log, std::string_view errorCode,
                                 const SessionRecord& record) {
  json data = sessionLogData(record);
  if (!errorCode.empty()) data["error_code"] = errorCode;
  log.write(LogLevel::kWarn, "tmux.startup_instruction_failed", data);
}

}  // namespace pellmorbus
