/*
 * Works out why a message's claim should be given up, as a reason text, or as an empty optional
 * when the claim stands. ClaimAbandonmentReason judges from the lease, the stored session record
 * and the capability file; DaemonClaimAbandonmentReason starts from that answer, reads the record
 * again and asks SessionLiveness where the files do not settle it. MarkDeliverySessionRecordStale
 * writes the stale state, and its refresh_retry_pending value later decides whether a Docker claim
 * is kept waiting.
 */
#include "internal/pellmorbus/store/repair_reasons.h"

#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/protocol/patterns.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {
namespace {

using Reason = std::optional<std::string>;

// A lease counts only in the claimed state; an old expiry on an acked or released message gives no
// reason.
bool leaseExpiredClaim(const MessageEnvelope& m, Time now) {
  return m.delivery.state == kStateClaimed && LeaseExpired(m.delivery.lease_expires_at, now);
}

// Returns a reference into the message, or to a static empty string that outlives the call, so the
// message must live as long as the result is used.
const std::string& sessionID(const MessageEnvelope& m) {
  static const std::string empty;
  return m.delivery.session_id ? *m.delivery.session_id : empty;
}

}  // namespace

bool IsSessionLossReason(std::string_view reason) {
  return reason == kReasonTmuxSessionMissing || reason == kReasonRuntimeNotRunning ||
         reason == kReasonRuntimeUntrusted || reason == kReasonSessionBotMismatch;
}

// The first match wins: an expired lease hides every session problem, and a claim without a
// session can fail only by its lease. An absent session_generation counts as a mismatch.
std::optional<std::string> ClaimAbandonmentReason(const Paths& paths, Time now, const MessageEnvelope& message) {
  if (leaseExpiredClaim(message, now)) return std::string(kReasonLeaseExpired);
  const std::string& sid = sessionID(message);
  if (sid.empty()) return std::nullopt;
  auto record = ReadSessionRecord(sid, paths);
  if (!record) return std::string(kReasonSessionUnavailable);
  if (record->state == kSessionStateAlive && record->profile == message.profile) {
    if (record->bot_name != message.bot_name) return std::string(kReasonSessionBotMismatch);
    if (message.delivery.session_generation && *message.delivery.session_generation == record->generation) {
      auto path = SessionCapabilityPathForRecord(paths, *record);
      if (!path) return std::string(kReasonSessionCapabilityUnavailable);
      auto cap = ReadPrivateCapability(paths.Home, *path, "managed-session capability file");
      if (!cap || !BusPatterns().capabilityTokenPattern.FullMatch(*cap)) {
        return std::string(kReasonSessionCapabilityUnavailable);
      }
      return std::nullopt;
    }
    return std::string(kReasonSessionGenerationMismatch);
  }
  // Reached when the record is not alive, and also when it is alive but belongs to another
  // profile.
  return std::string(kReasonSessionNotAlive);
}

// An empty session name means not alive, without a probe. Malformed names and targets are errors
// instead, so callers do not mistake them for a dead session.
base::Result<bool> InspectLiveSession(SessionLiveness& liveness, bool require_child, const SessionRecord& record) {
  if (record.session_name.empty()) return false;
  if (ValidateSessionNameForHost(record.host, record.session_name)) {
    return std::unexpected(base::Errorf("invalid session name"));
  }
  if (!record.pane_target.empty() && ValidatePaneTargetForHost(record.host, record.pane_target)) {
    return std::unexpected(base::Errorf("invalid session target"));
  }
  auto alive = liveness.HasLiveSession(record, require_child);
  if (!alive) return std::unexpected(base::Wrap(alive.error(), "could not inspect session"));
  return *alive;
}

// With strict set, a failed live probe is returned as an error; without it the claim is kept, so a
// passing fault does not abandon work. Recovery allows steps that act on the session, not just
// inspect it.
base::Result<std::optional<std::string>> DaemonClaimAbandonmentReason(const Paths& paths, SessionLiveness& liveness,
                                                                      Time now, bool strict, bool recovery,
                                                                      const MessageEnvelope& message) {
  Reason fileReason = ClaimAbandonmentReason(paths, now, message);
  const std::string& sid = sessionID(message);
  if (sid.empty()) return fileReason;

  auto record = ReadSessionRecord(sid, paths);
  if (!record) {
    // A record that exists but cannot be read is an error even when strict is false; only a record
    // that is really missing makes the session unavailable.
    if (!SessionRecordMissing(sid, paths)) return std::unexpected(record.error());
    if (!fileReason || *fileReason == kReasonSessionNotAlive) return std::string(kReasonSessionUnavailable);
    return fileReason;
  }
  const SessionRecord& rec = *record;
  const bool cloud = message.source == kSourceCloud;
  const std::string host = rec.EffectiveHost();

  // Principal session hook: a binding that is being retired or replaced
  // keeps its claim waiting.
  if (host == kSessionHostDocker && rec.sync_binding) {
    auto st = liveness.PrincipalSessionClaimState(rec);
    if (!st) {
      if (strict) return std::unexpected(st.error());
      return Reason{};
    }
    if (*st && **st == "transitioning") return Reason{};
  }

  // A Docker session about to come back from a refresh keeps its claim.
  const bool sameGeneration =
      message.delivery.session_generation && *message.delivery.session_generation == rec.generation;
  if (cloud && !LeaseExpired(message.delivery.lease_expires_at, now) && rec.profile == message.profile &&
      rec.bot_name == message.bot_name && sameGeneration && host == kSessionHostDocker) {
    // An unset flag means pending for a stale record but not pending for a starting one.
    if (rec.state == kSessionStateStale && rec.refresh_retry_pending.value_or(true)) return Reason{};
    if (rec.state == kSessionStateStarting && rec.refresh_retry_pending.value_or(false)) return Reason{};
  }

  // These reasons are final and skip the live probe. During recovery, an expired cloud lease on a
  // stale Zelk session first has that session cleaned up, and a failed cleanup is returned instead
  // of the reason.
  if (fileReason && *fileReason != kReasonSessionNotAlive) {
    if (recovery && *fileReason == kReasonLeaseExpired && cloud && host == kSessionHostZelk &&
        rec.state == kSessionStateStale && rec.bot_name == message.bot_name &&
        (!message.delivery.session_generation || sameGeneration)) {
      if (auto err = liveness.CleanupStaleSession(*fileReason, RefreshCleanupPolicy::kPlainStop, rec)) {
        return std::unexpected(base::Errorf("%s", err.Message()));
      }
    }
    return fileReason;
  }
  // An alive record can arrive here through a profile mismatch; it goes on to the live checks,
  // whose answer then replaces the file reason.
  if (fileReason) {  // session_not_alive
    if (rec.state == kSessionStateStale && cloud) return std::string(kReasonTmuxSessionMissing);
    if (rec.state != kSessionStateAlive) return std::string(kReasonSessionNotAlive);
  }

  base::Result<bool> alive = false;
  if (!recovery) {
    alive = InspectLiveSession(liveness, true, rec);
  } else if (host == kSessionHostDocker) {
    alive = InspectLiveSession(liveness, true, rec);
    if (alive && !*alive) {
      // A dead Docker session gives up its claim only if admission is known not to be blocked; a
      // failed query also keeps the claim.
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

// A message without a session or with no readable record is a success with nothing done.
base::Error MarkDeliverySessionRecordStale(const Paths& paths, SessionLiveness& liveness, std::string_view reason,
                                           const MessageEnvelope& message) {
  const std::string& sid = sessionID(message);
  if (sid.empty()) return {};
  auto record = ReadSessionRecord(sid, paths);
  if (!record) return {};
  SessionRecord rec = *record;

  RefreshCleanupPolicy policy = RefreshCleanupPolicy::kPlainStop;
  std::optional<bool> pending = false;
  if (rec.EffectiveHost() == kSessionHostDocker && rec.state != kSessionStateDead) {
    // Unset stays unset, true stays true, and false on an alive or starting record becomes unset.
    // Since unset on a stale record reads as pending above, such a claim can wait for the refresh.
    if (!rec.refresh_retry_pending) {
      policy = RefreshCleanupPolicy::kPreserveExistingRefresh;
      pending.reset();
    } else if (*rec.refresh_retry_pending) {
      policy = RefreshCleanupPolicy::kPreservePendingRefresh;
      pending = true;
    } else if (rec.state == kSessionStateAlive || rec.state == kSessionStateStarting) {
      policy = RefreshCleanupPolicy::kPreserveExistingRefresh;
      pending.reset();
    }
  }
  // The stale state is written before the cleanup, and a failed write stops it. A record that is
  // already stale is not rewritten, but its cleanup still runs.
  if (rec.state != kSessionStateStale) {
    rec.state = std::string(kSessionStateStale);
    rec.refresh_retry_pending = pending;
    if (auto err = WriteSessionRecord(paths, rec)) return err;
  }
  if (auto err = liveness.CleanupStaleSession(reason, policy, rec)) return base::Errorf("%s", err.Message());
  return {};
}

}  // namespace pellmorbus
