// The data objects that most daemon log lines share, and the event routines
// of the message and session code. Every builder takes only what may be
// shown: never a capability, a secret, a message body or a path of a
// capability file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

struct SessionRecord;
struct CloudNotificationClaimOperation;

// request_id, op, the auth's mode and its profile, session id and
// generation, then the safe message_id, op_id, bot and profile parameters.
nlohmann::json socketRequestLogData(const SocketRequest& req);

// The string parameter under key when it is non-empty, holds no
// secret-shaped token and has the form of its key (bot name, op id,
// profile handle, message id); nullopt otherwise.
std::optional<std::string> safeSocketStringParam(const nlohmann::json& params, std::string_view key);

nlohmann::json messageLogData(const MessageEnvelope& envelope);
// The request data, then the operation's operation, op_id, profile and
// local message_id, its attempt count and lease_ttl_ms (only when above 0).
nlohmann::json cloudClaimOperationLogData(const SocketRequest& req, const CloudNotificationClaimOperation& op);
// "" without an error; "deadline", "ambiguous", "http_<status>" or "error".
std::string cloudMutationErrorKind(const base::Error& err);
nlohmann::json sessionLogData(const SessionRecord& record);

// Event routines: each builds its data, adds its own keys and writes one
// line (two for a restarted session).
// The sender of a local write: its profile, bot name and stable identities.
struct localWriteSender {
  std::string profile;
  std::string bot;
  std::string bot_id;
  std::string bot_agent_id;
};
void logLocalBusWrite(const structuredLogger& log, const std::string& outboxID, bool replayed,
                      const MessageEnvelope& stored, const localWriteSender& sender);
void logLeaseAcquired(const structuredLogger& log, std::string_view mode, const MessageEnvelope& envelope);
void logLeaseRenewed(const structuredLogger& log, const MessageEnvelope& envelope);
void logMessageReceived(const structuredLogger& log, const MessageEnvelope& envelope);
void logMessageProxied(const structuredLogger& log, std::string_view op, const MessageEnvelope& envelope);
// A line whose data is the message's own (messageLogData).
void logMessageEvent(const structuredLogger& log, LogLevel level, std::string_view msg,
                     const MessageEnvelope& envelope);
void logCloudMutationStart(const structuredLogger& log, const SocketRequest& req,
                           const CloudNotificationClaimOperation& op);
// warn when the call failed or took 1,000 ms or more.
void logCloudMutationRemoteEnd(const structuredLogger& log, const SocketRequest& req, std::chrono::nanoseconds elapsed,
                               const base::Error& err, const CloudNotificationClaimOperation& op);
void logCloudMutationLocalComplete(const structuredLogger& log, const SocketRequest& req,
                                   std::chrono::nanoseconds elapsed, const CloudNotificationClaimOperation& op);
void logCloudMutationFailed(const structuredLogger& log, const SocketRequest& req, const base::Error& err,
                            const CloudNotificationClaimOperation& op);
void logSessionStarted(const structuredLogger& log, bool restarted, const SessionRecord& record);
void logSessionStale(const structuredLogger& log, std::string_view reason, size_t releasedMessages,
                     std::string_view errorCode, const SessionRecord& record);
void logSessionDead(const structuredLogger& log, std::string_view previousState, std::string_view reason,
                    size_t releasedMessages, bool liveBeforeStop, const SessionRecord& record);
void logNudgeAttempted(const structuredLogger& log, std::string_view messageID, const SessionRecord& record);
void logNudgeSucceeded(const structuredLogger& log, std::string_view messageID, const SessionRecord& record);
void logNudgeSkippedAsyncRewake(const structuredLogger& log, std::string_view messageID,
                                const SessionRecord& record);
void logNudgeFailed(const structuredLogger& log, std::string_view messageID, std::string_view stage,
                    std::string_view errorCode, const SessionRecord& record);
void logStartupInstructionFailed(const structuredLogger& log, std::string_view errorCode,
                                 const SessionRecord& record);

}  // namespace pellmorbus
