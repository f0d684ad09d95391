#include "internal/pellmorbus/messages/record_sessions.h"

#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

MessageSessionRecord MessageSessionRecordOf(const SessionRecord& r) {
  MessageSessionRecord out;
  out.session_id = r.SessionID;
  out.generation = r.Generation;
  out.profile = r.Profile;
  out.bot_name = r.BotName;
  out.bot_id = r.BotID;
  out.bot_agent_id = r.BotAgentID;
  out.scope_type = r.ScopeType;
  out.scope_id = r.ScopeID;
  out.state = r.State;
  out.daily_reset_requested = r.DailyReset && r.DailyReset->State == "requested";
  return out;
}

SocketResult<MessageSessionRecord> RecordSessionManager::VerifySessionCapability(const SocketAuth& auth) {
  auto record = pellmorbus::VerifySessionCapability(paths_, auth);
  if (!record) return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
  return MessageSessionRecordOf(*record);
}

}  // namespace pellmorbus
