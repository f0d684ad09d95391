// Whom a message operation acts for, the claim holders that the store records,
// the mapping of store errors to socket errors, and the automatic-nudge state
// of a session record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <expected>

#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

template <class T>
using SocketResult = std::expected<T, SocketError>;

inline SocketError MakeSocketError(std::string code, std::string message, bool retryable = false) {
  return SocketError{std::move(code), std::move(message), retryable, {}};
}

// The claim holder of a managed session and of the owner acting for a bot.
std::string sessionClaimHolder(std::string_view session_id, std::string_view generation);
std::string ownerClaimHolder(std::string_view profile_handle);
// "session", "owner" or "other" by the holder's prefix (log field).
std::string_view claimHolderType(std::string_view holder);

struct messageAuthority {
  std::string profile;
  std::string bot_name;
  std::string bot_id;
  std::string bot_agent_id;
  std::string claim_holder;
  std::string session_holder;  // empty for the owner
  std::optional<std::string> session_id;
  std::optional<std::string> scope_type;
  std::optional<std::string> scope_id;
  std::optional<std::string> session_generation;

  bool IsSession() const { return session_id.has_value(); }
};

// Not found → NOT_FOUND "message not found"; conflict → CONFLICT "message
// state conflict" (both also when wrapped); anything else a retryable
// UPSTREAM_ERROR "message operation failed", followed by ": the disk holding
// <store> is full (<free> free); free space on it" (or "… is read-only; …")
// when a full or read-only disk refused the store's write.
SocketError classifyMessageStoreError(const base::Error& err);

// One automatic nudge of a message as a session record keeps it.
struct AutomaticNudgeRecord {
  std::string message_id;
  std::optional<std::string> claim_generation;
  int attempts = 0;
  std::optional<std::string> next_eligible_at;
  bool stuck = false;
  bool operator==(const AutomaticNudgeRecord&) const = default;
};

// The nudge bookkeeping of one session record.
struct SessionNudgeState {
  std::string state;  // the record's state ("alive", ...)
  std::string profile, bot_name, bot_id, bot_agent_id;
  // Keyed by message id, or message id + "|" + claim generation.
  std::map<std::string, AutomaticNudgeRecord> automatic_nudges;
  AutomaticNudgeRecord last_nudge;
};

// The record's nudge state for the message and claim generation: the keyed
// automatic nudge, else the last nudge when it names the message and
// generation and carries attempts, an eligibility time or the stuck mark;
// else an empty record.
AutomaticNudgeRecord automaticNudgeState(std::string_view message_id, const std::optional<std::string>& generation,
                                         const SessionNudgeState& record);

// Whether the record blocks an automatic nudge of the message now, and until
// when (absent: blocked with no end, the stuck mark).
struct NudgeBlock {
  bool blocked = false;
  std::optional<std::chrono::system_clock::time_point> until;
};
NudgeBlock automaticNudgeBlockDeadline(std::string_view message_id, const std::optional<std::string>& generation,
                                       std::chrono::system_clock::time_point now, const SessionNudgeState& record);

}  // namespace pellmorbus
