#include "internal/pellmorbus/messages/record_sessions.h"

#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/store.h"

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

// Whether the nudge's success is recorded before start.
bool succeededBefore(const LastNudgeRecord& n, Time start) {
  if (!n.SucceededAt) return false;
  auto at = ParseStoreTime(*n.SucceededAt);
  return at && *at < start;
}

AutomaticNudgeRecord nudgeRecordOf(const LastNudgeRecord& n, Time scheduleStart) {
  AutomaticNudgeRecord out;
  out.message_id = n.MessageID.value_or("");
  out.claim_generation = n.ClaimGeneration;
  out.attempts = static_cast<int>(n.AttemptCount);
  if (!succeededBefore(n, scheduleStart)) {
    out.next_eligible_at = n.NextEligibleAt;
    out.stuck = n.Stuck;
    return out;
  }
  // An earlier daemon's automatic nudge holds the message back no longer
  // than the grace after this daemon's start (sooner when it was due
  // sooner), and never for good: the answer to it may have gone down with
  // that daemon. Within the grace an agent that met the daemon down and
  // tries again comes back, and is not nudged a second time for it.
  if (n.AttemptCount <= 0 && !n.NextEligibleAt && !n.Stuck) return out;
  Time until = scheduleStart + kRestartAnnounceGrace;
  if (!n.Stuck && n.NextEligibleAt) {
    auto due = ParseStoreTime(*n.NextEligibleAt);
    if (due && *due < until) until = *due;
  }
  out.next_eligible_at = BusTime(until);
  return out;
}

}  // namespace

SessionNudgeState SessionNudgeStateOf(const SessionRecord& r, Time scheduleStart) {
  SessionNudgeState out;
  out.state = r.State;
  out.profile = r.Profile;
  out.bot_name = r.BotName;
  out.bot_id = r.BotID;
  out.bot_agent_id = r.BotAgentID;
  for (const auto& [key, n] : r.AutomaticNudges) out.automatic_nudges[key] = nudgeRecordOf(n, scheduleStart);
  out.last_nudge = nudgeRecordOf(r.LastNudge, scheduleStart);
  return out;
}

std::vector<SessionNudgeState> RecordSessionManager::AutomaticNudgeBlockRecords() {
  std::vector<SessionNudgeState> out;
  auto listed = ListSessionRecordsLenient(paths_);
  if (!listed) return out;
  const Time start = NudgeScheduleStart();
  for (const auto& r : listed->Records) out.push_back(SessionNudgeStateOf(r, start));
  return out;
}

SocketResult<MessageSessionRecord> RecordSessionManager::VerifySessionCapability(const SocketAuth& auth) {
  auto record = pellmorbus::VerifySessionCapability(paths_, auth);
  if (!record) return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
  return MessageSessionRecordOf(*record);
}

}  // namespace pellmorbus
