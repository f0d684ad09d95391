// Whether a message may still be announced to a session, and the
// bookkeeping of automatic nudges in a session record: the key of a
// message's entry, storing and pruning entries, and when the next automatic
// nudge of a message is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

// A record keeps at most this many automatic entries.
inline constexpr size_t kMaxAutomaticNudgeStates = 256;
// The first automatic nudge of a message may be repeated after this long;
// every further one doubles it, up to the attempt cap.
inline constexpr std::chrono::seconds kAutomaticNudgeBaseInterval{30};
inline constexpr int64_t kAutomaticNudgeAttemptCap = 3;
inline constexpr std::string_view kAutomaticNudgeAttemptCapReason = "automatic_nudge_attempt_cap";

namespace detail {

// In order: another active claim of the session blocks; a message the spool
// would list is receivable; a cloud message otherwise is not; a local
// message claimed by this very session (id and generation) under a live
// lease is.
bool messageReceivableForSessionNudge(bool otherActiveClaim, Time now, const MessageEnvelope& message,
                                      const SessionRecord& record);

// The internal operation under which the start-up replay nudges a session
// for a claim it holds and has not settled.
inline constexpr std::string_view kClaimReplayNudgeOp = "sessions.claim_replay_nudge";

// A message (local or cloud) that this very session (id and generation)
// holds claimed under a live lease: what a claim replay nudge may announce.
bool messageReplayableForSessionNudge(Time now, const MessageEnvelope& message, const SessionRecord& record);

// True when ctx carries the claim replay's operation.
bool claimReplayNudgeContext(const base::Context& ctx);

// False only for the manual nudge operations ("sessions.nudge" and
// "sessions.nudge_preflight") carried by ctx.
bool automaticNudgeContext(const base::Context& ctx);

// The message id, with "|" and the claim generation when there is one.
std::string automaticNudgeKey(std::string_view messageID, const std::optional<std::string>& claimGeneration);

// Stores state under the key of its message id and claim generation, then
// prunes; a state without a message id is ignored.
void setAutomaticNudgeState(SessionRecord& record, const LastNudgeRecord& state);

// Above 256 entries, drops the oldest (by succeeded_at when later than
// attempted_at, else attempted_at; ties by key) until 256 remain.
void pruneAutomaticNudgeStates(SessionRecord& record);

// When the automatic nudge after attemptCount successful ones is due: 30 s
// after at for a count of 1 or less, doubling per further count; none, and
// capped, from the third on.
struct AutomaticNudgeDeadline {
  std::optional<Time> at;
  bool capped = false;
};
AutomaticNudgeDeadline nextAutomaticNudgeDeadline(int64_t attemptCount, Time at);

}  // namespace detail
}  // namespace pellmorbus
