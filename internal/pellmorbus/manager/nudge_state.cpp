/*
 * Holds the rules the nudge pipeline consults without doing any I/O of its own: who may be told of
 * a message, which requests count as automatic, and when to repeat. After a successful automatic
 * nudge the sender asks for the next deadline, then stores the state under the message's key. Only
 * the record passed in changes, so the caller must write it afterwards.
 */
#include "internal/pellmorbus/manager/nudge_state.h"

#include <algorithm>
#include <vector>

#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/session/spool.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus::detail {

bool messageReceivableForSessionNudge(bool otherActiveClaim, Time now, const MessageEnvelope& message,
                                      const SessionRecord& record) {
  if (otherActiveClaim) return false;
  if (shouldWriteMessageSpool(now, message)) return true;
  // A cloud message that fails the spool test stops here, even if this session holds its claim;
  // the replay check below has no such bar.
  if (message.source == kSourceCloud) return false;
  return message.delivery.state == "claimed" &&
         message.delivery.claim_holder == sessionClaimHolder(record.SessionID, record.Generation) &&
         !LeaseExpired(message.delivery.lease_expires_at, now);
}

bool messageReplayableForSessionNudge(Time now, const MessageEnvelope& message, const SessionRecord& record) {
  return message.delivery.state == "claimed" &&
         message.delivery.claim_holder == sessionClaimHolder(record.SessionID, record.Generation) &&
         !LeaseExpired(message.delivery.lease_expires_at, now);
}

bool claimReplayNudgeContext(const base::Context& ctx) {
  const SocketRequest* req = socketRequestFromContext(ctx);
  return req && req->Op == kClaimReplayNudgeOp;
}

bool automaticNudgeContext(const base::Context& ctx) {
  const SocketRequest* req = socketRequestFromContext(ctx);
  // A context that carries no request counts as automatic.
  return !req || (req->Op != "sessions.nudge" && req->Op != "sessions.nudge_preflight");
}

// Message "m1" with claim generation "g2" gives "m1|g2", so a new claim starts its own attempt
// count.
std::string automaticNudgeKey(std::string_view messageID, const std::optional<std::string>& claimGeneration) {
  std::string key(messageID);
  if (claimGeneration && !claimGeneration->empty()) key += "|" + *claimGeneration;
  return key;
}

void setAutomaticNudgeState(SessionRecord& record, const LastNudgeRecord& state) {
  if (!state.MessageID || state.MessageID->empty()) return;
  record.AutomaticNudges[automaticNudgeKey(*state.MessageID, state.ClaimGeneration)] = state;
  pruneAutomaticNudgeStates(record);
}

void pruneAutomaticNudgeStates(SessionRecord& record) {
  auto& states = record.AutomaticNudges;
  if (states.size() <= kMaxAutomaticNudgeStates) return;
  struct keyedState {
    std::string key;
    std::string timestamp;
  };
  std::vector<keyedState> order;
  order.reserve(states.size());
  for (const auto& [key, s] : states) {
    std::string ts = s.AttemptedAt.value_or("");
    // Times are compared as text; an entry with neither time sorts first and is dropped first.
    if (s.SucceededAt && *s.SucceededAt > ts) ts = *s.SucceededAt;
    order.push_back({key, std::move(ts)});
  }
  std::sort(order.begin(), order.end(), [](const keyedState& a, const keyedState& b) {
    return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.key < b.key;
  });
  // Oldest entries go first, with ties broken by key.
  for (size_t i = 0; states.size() > kMaxAutomaticNudgeStates; ++i) states.erase(order[i].key);
}

AutomaticNudgeDeadline nextAutomaticNudgeDeadline(int64_t attemptCount, Time at) {
  if (attemptCount >= kAutomaticNudgeAttemptCap) return {std::nullopt, true};
  std::chrono::seconds interval = kAutomaticNudgeBaseInterval;
  // Doubles once per attempt after the first: count 3 waits four base intervals, while 0 and 1
  // both wait one.
  for (int64_t n = std::max<int64_t>(attemptCount, 1); n > 1; --n) interval *= 2;
  return {at + interval, false};
}

}  // namespace pellmorbus::detail
