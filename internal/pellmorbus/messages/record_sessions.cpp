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

namespace {

AutomaticNudgeRecord nudgeRecordOf(const LastNudgeRecord& n) {
  AutomaticNudgeRecord out;
  out.message_id = n.MessageID.value_or("");
  out.claim_generation = n.ClaimGeneration;
  out.attempts = static_cast<int>(n.AttemptCount);
  out.next_eligible_at = n.NextEligibleAt;
  out.stuck = n.Stuck;
  return out;
}

}  // namespace

SessionNudgeState SessionNudgeStateOf(const SessionRecord& r) {
  SessionNudgeState out;
  out.state = r.State;
  out.profile = r.Profile;
  out.bot_name = r.BotName;
  out.bot_id = r.BotID;
  out.bot_agent_id = r.BotAgentID;
  for (const auto& [key, n] : r.AutomaticNudges) out.automatic_nudges[key] = nudgeRecordOf(n);
  out.last_nudge = nudgeRecordOf(r.LastNudge);
  return out;
}

std::vector<SessionNudgeState> RecordSessionManager::AutomaticNudgeBlockRecords() {
  std::vector<SessionNudgeState> out;
  auto listed = ListSessionRecordsLenient(paths_);
  if (!listed) return out;
  for (const auto& r : listed->Records) out.push_back(SessionNudgeStateOf(r));
  return out;
}

SocketResult<MessageSessionRecord> RecordSessionManager::VerifySessionCapability(const SocketAuth& auth) {
  auto record = pellmorbus::VerifySessionCapability(paths_, auth);
  if (!record) return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
  return MessageSessionRecordOf(*record);
}

}  // namespace pellmorbus
