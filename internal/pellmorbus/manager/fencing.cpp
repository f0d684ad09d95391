/*
 * Decides which of several session records for one bot counts as the current one, and puts the
 * others aside. The comparison by creation is the base: the search for the strictly newest record
 * uses it alone, while the preference adds tie-breaks so that two different sessions can be
 * ranked. Fencing keeps one record and takes the others through a fixed order: mark stale, stop
 * the host session, release the claimed messages. The functions in detail read and change nothing;
 * the two SessionManager methods write to the store and need the session lock held by their
 * caller.
 */
#include "internal/pellmorbus/manager/fencing.h"

#include <algorithm>
#include <limits>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace detail {

namespace {

// An absent id matches nothing, so two records that both lack one do not pass for the same bot.
bool bothSet(std::string_view a, std::string_view b) { return !a.empty() && a == b; }


// A fenced record (stale, RefreshRetryPending false) gets 1, like a dead one. A stale record whose
// flag is absent counts as still pending and gets 2.
int livenessRank(const SessionRecord& r) {
  if (sessionStateLive(r.State)) return 3;
  if (r.State == kSessionStateStale && r.RefreshRetryPending.value_or(true)) return 2;
  return 1;
}

// Compares without subtracting, as the difference of two uint64_t values would wrap.
int compare(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

bool sessionRecordMatchesTargetScope(std::string_view profile, std::string_view botName, std::string_view botID,
                                     std::string_view botAgentID, std::string_view scopeType,
                                     std::string_view scopeID, const SessionRecord& r) {
  if (r.ScopeType != scopeType) return false;
  const bool label = r.Profile == profile && r.BotName == botName;
  if (!StableBotIdentityOrLegacyLabelMatch(label, r.BotID, r.BotAgentID, botID, botAgentID)) return false;
  if (scopeType != "profile") return r.ScopeID == scopeID;
  // A record of bot_1 with scope id "acme.beta" still serves "acme.renamed" when the request names
  // bot_1, so a renamed profile keeps its session.
  return r.ScopeID == scopeID || bothSet(r.BotID, botID) || bothSet(r.BotAgentID, botAgentID);
}

bool managedSessionConfigChanged(std::string_view runtime, std::string_view model, std::string_view fingerprint,
                                 const SessionRecord& r) {
  if (!runtime.empty() && runtime != r.Runtime) return true;
  // Unlike an empty runtime, an empty model is a request of its own: "" against a recorded "gpt-5"
  // is a change.
  if (base::TrimSpace(model) != base::TrimSpace(r.Model)) return true;
  return fingerprint != r.AgentInstructionsFingerprint;
}

std::string agentInstructionsFingerprint(const std::optional<std::string>& instructions) {
  // No instructions and an empty text differ: the latter is hashed and gives 64 hex digits.
  if (!instructions) return "";
  std::string data("ferlins-agent-instructions-v1");
  // Appended by itself because constructing from the literal stops at the first zero byte.
  data.push_back('\0');
  data += *instructions;
  return base::SHA256Hex(data);
}

CreationOrder compareSessionRecordCreationOrder(const SessionRecord& a, const SessionRecord& b) {
  // One sequence is enough to leave times and liveness out: 5 against none is newer even if
  // created earlier.
  if (a.CreationSequence != 0 || b.CreationSequence != 0) {
    if (a.CreationSequence == b.CreationSequence) return {0, false};
    return {compare(a.CreationSequence, b.CreationSequence), true};  // none (0) is the older
  }
  auto createdA = ParseStoreTime(a.CreatedAt), createdB = ParseStoreTime(b.CreatedAt);
  const bool bothCreated = createdA && createdB;
  // With a Docker record on either side differing times decide nothing, and liveness comes next.
  if (!sessionHostedOnDocker(a) && !sessionHostedOnDocker(b) && bothCreated && *createdA != *createdB) {
    return {compare(*createdA, *createdB), true};
  }
  if (int rank = compare(livenessRank(a), livenessRank(b)); rank != 0) return {rank, true};
  // The last resort for equal creation times; a default time point means that none is known.
  if (bothCreated && *createdA == *createdB && a.creationOrderAt != base::TimePoint{} &&
      b.creationOrderAt != base::TimePoint{} && a.creationOrderAt != b.creationOrderAt) {
    return {compare(a.creationOrderAt, b.creationOrderAt), true};
  }
  return {0, false};
}

// Each candidate must beat every other, so one undecided pair rules it out: two records with
// sequence 7 give null. A lone record wins unopposed.
const SessionRecord* strictlyNewestSessionRecord(const std::vector<const SessionRecord*>& records) {
  for (const SessionRecord* candidate : records) {
    bool newerThanAll = true;
    for (const SessionRecord* other : records) {
      if (other == candidate) continue;
      auto o = compareSessionRecordCreationOrder(*candidate, *other);
      if (!o.decided || o.order <= 0) newerThanAll = false;
    }
    if (newerThanAll) return candidate;
  }
  return nullptr;
}

bool sessionRecordPreferredOver(const SessionRecord& a, const SessionRecord& b) {
  CreationOrder o = compareSessionRecordCreationOrder(a, b);
  if (o.decided && o.order != 0) return o.order > 0;
  // Equal records give false in both directions, which sorting requires.
  if (a.SessionID == b.SessionID) return a.Generation > b.Generation;
  return a.SessionID > b.SessionID;
}

base::Result<uint64_t> nextPrincipalSessionCreationSequence(const PrincipalBindingClaim& claim, const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(LenientSessionRecords listed, ListSessionRecordsLenient(paths));
  // The unreadable record might hold the largest sequence, so no number is given out.
  if (!listed.Unreadable.empty()) return std::unexpected(base::Errorf("principal session creation order is unverifiable"));
  // The number is not reserved here: the caller must keep other launches of this principal out
  // until its record is written.
  const std::string key = claim.stableKey();
  uint64_t largest = 0;
  for (const auto& r : listed.Records) {
    if (sessionHostedOnDocker(r) && r.SyncBinding && r.SyncBinding->stableKey() == key) largest = std::max(largest, r.CreationSequence);
  }
  // Adding one would wrap to 0, which the comparison reads as having no sequence.
  if (largest == std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(base::Errorf("principal session creation order is exhausted"));
  }
  return largest + 1;
}

base::Result<std::optional<SessionRecord>> liveSessionForPrincipal(
    const PrincipalBindingClaim& claim, const std::function<base::Result<bool>(const SessionRecord&)>& check,
    const Paths& paths) {
  BASE_ASSIGN_OR_RETURN(LenientSessionRecords listed, ListSessionRecordsLenient(paths));
  if (!listed.Unreadable.empty()) {
    return std::unexpected(base::Errorf("one or more managed session records could not be inspected"));
  }
  for (const auto& r : listed.Records) {
    if (!sessionHostedOnDocker(r) || !r.SyncBinding || !sessionStateLive(r.State)) continue;
    // The rest of the claim may differ, so a session started under another claim of the principal
    // is found too.
    if (r.SyncBinding->PrincipalID != claim.PrincipalID || r.SyncBinding->Origin != claim.Origin) continue;
    if (!check) return r;
    // A failed check ends the search; skipping the record could hide a live session.
    BASE_ASSIGN_OR_RETURN(bool live, check(r));
    if (live) return r;
  }
  return std::optional<SessionRecord>{};
}

}  // namespace detail

SocketResult<std::vector<std::string>> SessionManager::fenceDuplicateLiveSessionLocked(SessionRecord record) {
  const std::string previous = record.State;
  auto controller = controllerForHost(record.Host);
  bool live = false;
  if (!record.SessionName.empty()) {
    auto has = controller->HasSession(base::Background(), record.SessionName);
    // Nothing is written yet, so a host that cannot answer leaves the record as it was.
    if (!has) return std::unexpected(UpstreamSocketError("could not inspect duplicate session"));
    live = *has;
  }
  record.State = std::string(kSessionStateStale);
  record.RefreshRetryPending = false;
  // Written before the stop, so an interruption in between does not leave a stopped session
  // recorded as live.
  if (writeSessionRecordLocked(record)) return std::unexpected(UpstreamSocketError("could not fence duplicate session"));
  auto restore = [&] {
    SessionRecord back = record;
    back.State = previous;
    (void)writeSessionRecordLocked(back);
  };
  // Zelk cleanup runs whether or not the host still lists the session.
  if (effectiveSessionHost(record.Host) == kSessionHostZelk) {
    if (auto err = cleanupStaleZelkControlSessionLockedWithPolicy(kReasonDuplicateLiveSessionFenced,
                                                                  RefreshCleanupPolicy::kPlainStop, record)) {
      restore();
      return std::unexpected(*err);
    }
  } else if (live) {
    base::Error err = controller->KillSession(base::Background(), record.SessionName);
    // A session that ended by itself since the check counts as stopped.
    if (err && !base::Is(err, errTmuxSessionNotRunning)) {
      nlohmann::json data = sessionLogData(record);
      data["previous_state"] = previous;
      data["error"] = err.Message();
      d().logger().write(LogLevel::kWarn, "session.duplicate_kill_failed", data);
      restore();
      return std::unexpected(UpstreamSocketError("could not stop duplicate session"));
    }
  }
  // Claims go back last, once the old session can no longer work on those messages.
  auto released = releaseSessionClaimsLocked(kReasonDuplicateLiveSessionFenced, record);
  logSessionStale(d().logger(), kReasonDuplicateLiveSessionFenced, released ? released->size() : 0,
                  released ? "" : released.error().Code, record);
  return released;
}

// Needs at least one record, since the front of the sorted list is kept.
SocketResult<SessionManager::Fenced> SessionManager::fenceDuplicateLiveSessionsLocked(
    std::vector<SessionRecord> records) {
  const auto dockers = std::count_if(records.begin(), records.end(), sessionHostedOnDocker);
  // Refused before any record or host session is touched.
  if (dockers >= 2) return std::unexpected(UpstreamSocketError("duplicate principal session order is unsafe to fence"));
  Fenced out;
  if (dockers == 1) {
    // The Docker record stays, however old it is beside the others.
    out.kept = *std::find_if(records.begin(), records.end(), sessionHostedOnDocker);
  } else {
    std::stable_sort(records.begin(), records.end(), detail::sessionRecordPreferredOver);
    out.kept = records.front();
  }
  size_t fenced = 0;
  for (const auto& r : records) {
    // Skips by session id, so another generation of the kept session is not stopped either.
    if (r.SessionID == out.kept.SessionID) continue;
    auto released = fenceDuplicateLiveSessionLocked(r);
    if (!released) return std::unexpected(released.error());
    ++fenced;
    out.released.insert(out.released.end(), released->begin(), released->end());
  }
  if (dockers == 0) {
    nlohmann::json data = sessionLogData(out.kept);
    data["duplicates_fenced"] = fenced;
    data["released_messages"] = out.released.size();
    d().logger().write(LogLevel::kWarn, "session.duplicates_fenced", data);
  }
  return out;
}

}  // namespace pellmorbus
