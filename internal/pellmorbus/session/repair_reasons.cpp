#include "internal/pellmorbus/session/repair_reasons.h"

#include <cerrno>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

using Reason = std::optional<std::string>;

bool leaseExpiredClaim(const MessageEnvelope& m, Time now) {
  return m.delivery.state == kStateClaimed && LeaseExpired(m.delivery.lease_expires_at, now);
}

const std::string& sessionID(const MessageEnvelope& m) {
  static const std::string empty;
  return m.delivery.session_id ? *m.delivery.session_id : empty;
}

std::string hostOf(const SessionRecord& r) { return std::string(effectiveSessionHost(r.Host)); }

}  // namespace

bool SessionRecordMissing(std::string_view session_id, const Paths& paths) {
  if (!BusPatterns().sessionIDPattern.FullMatch(session_id)) return false;
  auto st = base::Lstat(base::filepath::Join(paths.Sessions, std::string(session_id) + ".json"));
  return !st && base::HasErrno(st.error(), ENOENT);
}

bool IsSessionLossReason(std::string_view reason) {
  return reason == kReasonTmuxSessionMissing || reason == kReasonRuntimeNotRunning ||
         reason == kReasonRuntimeUntrusted || reason == kReasonSessionBotMismatch;
}

std::optional<std::string> ClaimAbandonmentReason(const Paths& paths, Time now, const MessageEnvelope& message) {
  if (leaseExpiredClaim(message, now)) return std::string(kReasonLeaseExpired);
  const std::string& sid = sessionID(message);
  if (sid.empty()) return std::nullopt;
  auto record = ReadSessionRecord(paths, sid);
  if (!record) return std::string(kReasonSessionUnavailable);
  if (record->State == kSessionStateAlive && record->Profile == message.profile) {
    if (record->BotName != message.bot_name) return std::string(kReasonSessionBotMismatch);
    if (message.delivery.session_generation && *message.delivery.session_generation == record->Generation) {
      auto path = detail::sessionCapabilityPathForRecord(paths, *record);
      if (!path) return std::string(kReasonSessionCapabilityUnavailable);
      auto cap = ReadPrivateCapability(paths.Home, *path, "managed-session capability file");
      if (!cap || !BusPatterns().capabilityTokenPattern.FullMatch(*cap)) {
        return std::string(kReasonSessionCapabilityUnavailable);
      }
      return std::nullopt;
    }
    return std::string(kReasonSessionGenerationMismatch);
  }
  return std::string(kReasonSessionNotAlive);
}

base::Result<bool> InspectLiveSession(SessionLiveness& liveness, bool require_child, const SessionRecord& record) {
  if (record.SessionName.empty()) return false;
  if (detail::validateSessionNameForHost(record.Host, record.SessionName)) {
    return std::unexpected(base::Errorf("invalid session name"));
  }
  if (!record.PaneTarget.empty() && detail::validatePaneTargetForHost(record.Host, record.PaneTarget)) {
    return std::unexpected(base::Errorf("invalid session target"));
  }
  auto alive = liveness.HasLiveSession(record, require_child);
  if (!alive) return std::unexpected(base::Wrap(alive.error(), "could not inspect session"));
  return *alive;
}

base::Result<std::optional<std::string>> DaemonClaimAbandonmentReason(const Paths& paths, SessionLiveness& liveness,
                                                                      Time now, bool strict, bool recovery,
                                                                      const MessageEnvelope& message) {
  Reason fileReason = ClaimAbandonmentReason(paths, now, message);
  const std::string& sid = sessionID(message);
  if (sid.empty()) return fileReason;

  auto record = ReadSessionRecord(paths, sid);
  if (!record) {
    if (!SessionRecordMissing(sid, paths)) return std::unexpected(record.error());
    if (!fileReason || *fileReason == kReasonSessionNotAlive) return std::string(kReasonSessionUnavailable);
    return fileReason;
  }
  const SessionRecord& rec = *record;
  const bool cloud = message.source == kSourceCloud;
  const std::string host = hostOf(rec);

  // Principal session hook: a binding that is being retired or replaced
  // keeps its claim waiting.
  if (host == kSessionHostDocker && rec.SyncBinding) {
    auto st = liveness.PrincipalSessionClaimState(rec);
    if (!st) {
      if (strict) return std::unexpected(st.error());
      return Reason{};
    }
    if (*st && **st == "transitioning") return Reason{};
  }

  // A Docker session about to come back from a refresh keeps its claim.
  const bool sameGeneration =
      message.delivery.session_generation && *message.delivery.session_generation == rec.Generation;
  if (cloud && !LeaseExpired(message.delivery.lease_expires_at, now) && rec.Profile == message.profile &&
      rec.BotName == message.bot_name && sameGeneration && host == kSessionHostDocker) {
    if (sessionAwaitsRefresh(rec)) return Reason{};
  }

  if (fileReason && *fileReason != kReasonSessionNotAlive) {
    if (recovery && *fileReason == kReasonLeaseExpired && cloud && host == kSessionHostZelk &&
        rec.State == kSessionStateStale && rec.BotName == message.bot_name &&
        (!message.delivery.session_generation || sameGeneration)) {
      if (auto err = liveness.CleanupStaleSession(*fileReason, RefreshCleanupPolicy::kPlainStop, rec)) {
        return std::unexpected(base::Errorf("%s", err.Message()));
      }
    }
    return fileReason;
  }
  if (fileReason) {  // session_not_alive
    if (rec.State == kSessionStateStale && cloud) return std::string(kReasonTmuxSessionMissing);
    if (rec.State != kSessionStateAlive) return std::string(kReasonSessionNotAlive);
  }

  base::Result<bool> alive = false;
  if (!recovery) {
    alive = InspectLiveSession(liveness, true, rec);
  } else if (host == kSessionHostDocker) {
    alive = InspectLiveSession(liveness, true, rec);
    if (alive && !*alive) {
      auto blocked = liveness.PrincipalDockerAdmissionBlocked(rec);
      if (!blocked || *blocked) return Reason{};
    }
  } else {
    alive = liveness.RecoverLiveSession(rec);
  }
  if (!alive) {
    if (strict) return std::unexpected(base::Errorf("%s", alive.error().Message()));
    return Reason{};
  }
  if (!*alive) return std::string(kReasonTmuxSessionMissing);

  auto issue = liveness.SessionRuntimeIssue(rec);
  if (!issue) {
    if (strict) return std::unexpected(base::Errorf("%s", issue.error().Message()));
    return Reason{};
  }
  if (!issue->empty()) return *issue;
  return Reason{};
}

base::Error MarkDeliverySessionRecordStale(const Paths& paths, SessionLiveness& liveness, std::string_view reason,
                                           const MessageEnvelope& message) {
  const std::string& sid = sessionID(message);
  if (sid.empty()) return {};
  auto record = ReadSessionRecord(paths, sid);
  if (!record) return {};
  SessionRecord rec = *record;

  RefreshCleanupPolicy policy = RefreshCleanupPolicy::kPlainStop;
  std::optional<bool> pending = false;
  if (hostOf(rec) == kSessionHostDocker && rec.State != kSessionStateDead) {
    if (!rec.RefreshRetryPending) {
      policy = RefreshCleanupPolicy::kPreserveExistingRefresh;
      pending.reset();
    } else if (*rec.RefreshRetryPending) {
      policy = RefreshCleanupPolicy::kPreservePendingRefresh;
      pending = true;
    } else if (sessionStateLive(rec.State)) {
      policy = RefreshCleanupPolicy::kPreserveExistingRefresh;
      pending.reset();
    }
  }
  if (rec.State != kSessionStateStale) {
    rec.State = std::string(kSessionStateStale);
    rec.RefreshRetryPending = pending;
    if (auto err = WriteSessionRecord(paths, rec)) return err;
  }
  if (auto err = liveness.CleanupStaleSession(reason, policy, rec)) return base::Errorf("%s", err.Message());
  return {};
}

}  // namespace pellmorbus
