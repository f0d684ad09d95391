// Adoption of re-leased messages: when the service leases a notification
// that already has a local message, whether that message may be refreshed
// with the new lease and taken back from the session that claimed it.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/path.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

constexpr std::string_view kReasonClaimReopen = "stale_cloud_claim_reopen";
constexpr std::string_view kReasonSessionMissing = "tmux_session_missing";

}  // namespace

// True only when lstat itself reports ENOENT. An id that fails the pattern, or any other lstat
// error such as a denied directory, answers false, so an unreadable record is never taken for a
// missing one.
bool sessionRecordMissing(std::string_view session_id, const Paths& paths) {
  if (!BusPatterns().sessionIDPattern.FullMatch(session_id)) return false;
  const std::string path = base::filepath::Join(paths.Sessions, std::string(session_id) + ".json");
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

SocketResult<bool> MessageHandlers::principalDockerAdmissionBlockedForObservation(const SessionRecord& record) {
  // The answer is nested: no outer value means the state is unavailable, no inner value means the
  // inspection failed, and only the innermost bool says whether launching is blocked.
  auto state = sessions().PrincipalSessionLaunchBlocked(record);
  if (!state)
    return std::unexpected(UnavailableSocketError("principal runtime admission state is unavailable"));
  if (!*state)
    return std::unexpected(
        UpstreamSocketError("could not inspect principal runtime admission state"));
  return **state;
}

SocketResult<MessageHandlers::LeaseAdoption> MessageHandlers::shouldAdoptCloudNotificationLease(
    Time now, const MessageEnvelope& message) {
  // The fields are adopt, then refresh, so kRefresh renews the lease without taking the message
  // from a session. The numbered exits below are tried in order and the first match decides.
  constexpr LeaseAdoption kNeither{false, false}, kRefresh{false, true}, kBoth{true, true};
  const auto& d = message.delivery;
  if (message.source != kSourceCloud) return kRefresh;                                           // 1
  if (d.state == kStateUnclaimed || d.state == kStateReleased) return kRefresh;                 // 2
  if (d.state != kStateClaimed) return kNeither;                                                // 3
  const bool lease_over = LeaseExpired(d.lease_expires_at, now);
  const std::string session_id = d.session_id.value_or("");
  // With no session to inspect, the lease's expiry alone decides: a running lease keeps the claim,
  // an expired one frees it.
  if (session_id.empty()) return lease_over ? kBoth : kNeither;                                 // 4, 5
  auto read = ReadSessionRecord(refs_.paths, session_id);
  if (!read) {
    if (sessionRecordMissing(session_id, refs_.paths)) return kBoth;                           // 6
    return std::unexpected(UpstreamSocketError("could not read session"));                     // 7
  }
  SessionRecord record = std::move(*read);
  const auto& generation = d.session_generation;
  // This cleanup only prepares the ground; the exits after it still decide. A message without a
  // generation passes here, yet counts as a mismatch in exit 9.
  if (effectiveSessionHost(record.Host) == kSessionHostZelk && record.State == kSessionStateStale &&
      record.BotName == message.bot_name && (!generation || *generation == record.Generation)) {
    if (auto err = sessions().CleanupStaleSessionLocked(record, kReasonClaimReopen)) return std::unexpected(*err);
  }
  if (lease_over) return kBoth;                                                                 // 8
  // The session must still be the one that claimed: a claim made under generation "g1" is reopened
  // once the record says "g2", even if that session is alive.
  if (record.Profile != message.profile || record.BotName != message.bot_name || !generation ||
      generation->empty() || *generation != record.Generation)
    return kBoth;                                                                               // 9
  const bool docker = sessionHostedOnDocker(record);
  // This has to precede the state check below, which would otherwise take the message from a
  // docker session that is only waiting for its refresh.
  if (docker && sessionAwaitsRefresh(record)) return kNeither;                                  // 10
  if (record.State != kSessionStateAlive) return kBoth;                                         // 11

  // 12 and 13: is the claiming session still live and healthy?
  auto live = docker ? sessions().InspectLiveSessionLocked(record)
                     : sessions().RecoverLiveSessionLockedForClaimReopen(record);
  if (!live) return std::unexpected(UpstreamSocketError("could not inspect tmux session"));
  std::string reason;
  if (*live) {
    // A live session keeps its claim only with an empty issue text; any other text becomes the
    // reason for the cleanup.
    auto issue = sessions().SessionRuntimeIssueLocked(record);
    if (!issue) return std::unexpected(issue.error());
    if (issue->empty()) return kNeither;  // 12
    reason = *issue;
  } else {
    if (docker) {
      auto blocked = principalDockerAdmissionBlockedForObservation(record);
      if (!blocked) return std::unexpected(blocked.error());
      if (*blocked) return kNeither;  // 12: its runtime may not be launched now
    }
    reason = std::string(kReasonSessionMissing);
  }
  // The stale mark is written before the cleanup. If that write fails, the function returns
  // without cleaning up and without granting adoption.
  record.State = std::string(kSessionStateStale);
  record.RefreshRetryPending = false;
  if (WriteSessionRecord(refs_.paths, record))
    return std::unexpected(UpstreamSocketError("could not mark session stale"));
  if (auto err = sessions().CleanupStaleSessionLocked(record, reason)) return std::unexpected(*err);
  return kBoth;  // 13
}

}  // namespace pellmorbus
