/*
 * Builds and classifies claim holder strings, turns store errors into socket errors, and decides
 * whether a session record holds back an automatic nudge. The last takes two steps: one function
 * finds the record for a message and claim generation, the other turns it into a block with or
 * without an end.
 */
#include "internal/pellmorbus/daemon/authority.h"

#include "internal/base/disk_state.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

std::string sessionClaimHolder(std::string_view session_id, std::string_view generation) {
  // Session s1 in generation g2 gives "session:s1:g2", so a new generation of the same session is
  // a different holder.
  return "session:" + std::string(session_id) + ":" + std::string(generation);
}

std::string ownerClaimHolder(std::string_view profile_handle) { return "owner:" + std::string(profile_handle); }

std::string_view claimHolderType(std::string_view holder) {
  if (holder.starts_with("session:")) return "session";
  if (holder.starts_with("owner:")) return "owner";
  return "other";
}

SocketError classifyMessageStoreError(const base::Error& err) {
  if (base::Is(err, ErrMessageNotFound)) return MakeSocketError("NOT_FOUND", "message not found");
  if (base::Is(err, ErrMessageConflict)) return MakeSocketError("CONFLICT", "message state conflict");
  // A full or read-only disk is named with the store's path: the store is
  // sound, and freeing the disk mends it.
  if (auto disk = base::DiskRefusalSentenceOf(err)) {
    return MakeSocketError("UPSTREAM_ERROR", "message operation failed: " + *disk, true);
  }
  return MakeSocketError("UPSTREAM_ERROR", "message operation failed", true);
}

AutomaticNudgeRecord automaticNudgeState(std::string_view message_id, const std::optional<std::string>& generation,
                                         const SessionNudgeState& record) {
  // Message m1 with generation g2 is looked up as "m1|g2", without a generation as "m1". A keyed
  // entry wins over the last nudge.
  std::string key(message_id);
  if (generation) key += "|" + *generation;
  if (auto it = record.automatic_nudges.find(key); it != record.automatic_nudges.end()) return it->second;
  const auto& last = record.last_nudge;
  if (last.message_id == message_id && last.claim_generation == generation &&
      (last.attempts > 0 || last.next_eligible_at.has_value() || last.stuck))
    return last;
  return {};
}

NudgeBlock automaticNudgeBlockDeadline(std::string_view message_id, const std::optional<std::string>& generation,
                                       std::chrono::system_clock::time_point now, const SessionNudgeState& record) {
  AutomaticNudgeRecord state = automaticNudgeState(message_id, generation, record);
  // A keyed entry is returned without a look at its own fields, so they are compared here; an
  // entry that names another message or generation blocks nothing, like the empty record.
  if (state.message_id != message_id || state.claim_generation != generation) return {};
  // Stuck is tested before the time, so it blocks even when the eligibility time has passed.
  if (state.stuck) return {true, std::nullopt};
  if (!state.next_eligible_at) return {};
  auto t = ParseStoreTime(*state.next_eligible_at);
  // A time that cannot be parsed does not block, nor does one equal to now.
  if (!t || !(*t > now)) return {};
  return {true, *t};
}

}  // namespace pellmorbus
