// Which session records serve a managed bot's scope, whether one still fits
// the bot's configuration, the creation order of two records and the
// preference between them, and the creation sequence of principal-bound
// sessions. The fencing of duplicates is a SessionManager method.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

inline constexpr std::string_view kReasonDuplicateLiveSessionFenced = "duplicate_live_session_fenced";

namespace detail {

// The record serves (profile, bot, scope): same scope type, the bot by its
// stable identity (or its labels where one side has none), and the scope id
// (for a "profile" scope, a shared bot id or bot agent id also does).
bool sessionRecordMatchesTargetScope(std::string_view profile, std::string_view botName, std::string_view botID,
                                     std::string_view botAgentID, std::string_view scopeType,
                                     std::string_view scopeID, const SessionRecord& record);

// True when the record no longer fits the bot: another runtime (an empty
// request fits any), another model (blanks around ignored) or other
// instructions.
bool managedSessionConfigChanged(std::string_view runtime, std::string_view model, std::string_view fingerprint,
                                 const SessionRecord& record);

// SHA-256 (hex) of "ferlins-agent-instructions-v1", a zero byte and the
// text; empty without instructions.
std::string agentInstructionsFingerprint(const std::optional<std::string>& instructions);

// -1: a is older, +1: a is newer, 0; decided false when the records cannot
// be ordered.
struct CreationOrder {
  int order = 0;
  bool decided = false;
};
CreationOrder compareSessionRecordCreationOrder(const SessionRecord& a, const SessionRecord& b);
// The first record newer, decidedly, than every other one; null when none
// is.
const SessionRecord* strictlyNewestSessionRecord(const std::vector<const SessionRecord*>& records);

// a before b: newer by creation order, else the greater generation of one
// session, else the greater session id.
bool sessionRecordPreferredOver(const SessionRecord& a, const SessionRecord& b);

// One more than the largest creation sequence of the binding's Docker
// records (1 for the first).
base::Result<uint64_t> nextPrincipalSessionCreationSequence(const PrincipalBindingClaim& claim, const Paths& paths);

// The first live Docker record (session-id order) of the claim's principal
// and origin for which check answers live (without a check, the first);
// an unreadable record anywhere is an error.
base::Result<std::optional<SessionRecord>> liveSessionForPrincipal(
    const PrincipalBindingClaim& claim, const std::function<base::Result<bool>(const SessionRecord&)>& check,
    const Paths& paths);

}  // namespace detail
}  // namespace pellmorbus
