/*
 * Narrows the stored session records to the one a request may act on, or answers the error that
 * explains why none qualifies. A session caller is settled first from its own verified capability
 * and doesn't reach the listing. For other callers the selectors filter the list, then the
 * caller's profile, then the record state. Each step refuses or leaves at least one record, so the
 * final pick has something to return.
 */
#include "internal/pellmorbus/messages/session_select.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>


namespace pellmorbus {

namespace {

// The parameter when it is a text.
std::optional<std::string> textParam(const SocketRequest& req, const char* key) {
  if (!req.Params) return std::nullopt;
  auto it = req.Params->find(key);
  // A value that is not a string reads as not given, while an empty string counts as given and
  // must equal the field.
  if (it == req.Params->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string ambiguousSelection(const std::vector<SessionRecord>& found) {
  std::string out = "session selector is ambiguous: ";
  for (size_t i = 0; i < found.size(); ++i) {
    out += (i ? ", " : "") + found[i].SessionID + " (" + found[i].State + ")";
  }
  return out + "; choose one with --session-id <id>";
}

}  // namespace

SocketResult<SessionRecord> selectSessionForMutation(const Paths& paths, const SocketRequest& req) {
  const auto bot = textParam(req, "bot"), profile = textParam(req, "profile"), id = textParam(req, "session_id");
  auto matches = [&](const SessionRecord& r) {
    // An absent selector matches every record, so a session caller may send none.
    return (!bot || *bot == r.BotName) && (!profile || *profile == r.Profile) && (!id || *id == r.SessionID);
  };
  if (req.Auth && req.Auth->Mode == "session") {
    auto own = detail::verifySessionCapabilityForStates(paths, *req.Auth, {kSessionStateAlive, kSessionStateStarting});
    if (!own) return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
    if (!matches(*own)) return std::unexpected(MakeSocketError("FORBIDDEN", "session profile mismatch"));
    return *own;
  }
  if (!bot && !profile && !id) {
    return std::unexpected(MakeSocketError("VALIDATION_ERROR", "session operation requires a session selector"));
  }
  auto listed = ListSessionRecords(paths);
  if (!listed) return std::unexpected(UpstreamSocketError("could not read sessions", false));
  std::vector<SessionRecord> found;
  for (auto& r : *listed) {
    if (matches(r)) found.push_back(std::move(r));
  }
  if (found.empty()) return std::unexpected(MakeSocketError("NOT_FOUND", "session not found"));
  // Runs after the selectors, so NOT_FOUND means nothing matched them and FORBIDDEN that only
  // other profiles' records did.
  if (req.Auth && req.Auth->Profile && !req.Auth->Profile->empty()) {
    std::erase_if(found, [&](const SessionRecord& r) { return r.Profile != *req.Auth->Profile; });
    if (found.empty()) return std::unexpected(MakeSocketError("FORBIDDEN", "owner profile does not match session"));
  }
  // A record named by id is returned whatever its state, even dead.
  if (!id) {
    // An ended record is never what the selector means while another
    // record is there; of ended ones only, the latest is.
    auto isState = [](std::string_view state) {
      return [state](const SessionRecord& r) { return r.State == state; };
    };
    if (std::all_of(found.begin(), found.end(), isState(kSessionStateDead))) {
      return *std::max_element(found.begin(), found.end(), SessionRecordCreatedBefore);
    }
    std::erase_if(found, isState(kSessionStateDead));
    // One alive and two starting records leave the alive one; without an alive one, both starting
    // records stay and the request is refused as ambiguous.
    if (std::any_of(found.begin(), found.end(), isState(kSessionStateAlive))) {
      std::erase_if(found, [](const SessionRecord& r) { return r.State != kSessionStateAlive; });
    }
  }
  if (found.size() > 1) return std::unexpected(ConflictSocketError(ambiguousSelection(found)));
  return found.front();
}

}  // namespace pellmorbus
