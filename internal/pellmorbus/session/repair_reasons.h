// Why a claim is abandoned. Two judges: ClaimAbandonmentReason looks only at
// files (the message, the session record and its capability file) and runs
// in a command process without a daemon; DaemonClaimAbandonmentReason starts
// from it and adds what only the daemon can know through SessionLiveness (the
// principal session hook, terminal sessions and the runtime in their pane).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

// The reasons, as stored in events, release reasons and repair reports.
inline constexpr std::string_view kReasonLeaseExpired = "lease_expired";
inline constexpr std::string_view kReasonSessionUnavailable = "session_unavailable";
inline constexpr std::string_view kReasonSessionBotMismatch = "session_bot_mismatch";
inline constexpr std::string_view kReasonSessionCapabilityUnavailable = "session_capability_unavailable";
inline constexpr std::string_view kReasonSessionGenerationMismatch = "session_generation_mismatch";
inline constexpr std::string_view kReasonSessionNotAlive = "session_not_alive";
inline constexpr std::string_view kReasonTmuxSessionMissing = "tmux_session_missing";
inline constexpr std::string_view kReasonRuntimeUntrusted = "runtime_untrusted";
inline constexpr std::string_view kReasonRuntimeNotRunning = "runtime_not_running";

// True only for an id of the session-id form whose record file does not exist.
bool SessionRecordMissing(std::string_view session_id, const Paths& paths);

// The four reasons after which a cloud claim is requeued locally (its cloud
// lease kept) instead of being released at the service.
bool IsSessionLossReason(std::string_view reason);

// How a stale session is stopped.
enum class RefreshCleanupPolicy {
  kPlainStop = 0,
  kPreservePendingRefresh = 1,
  kPreserveExistingRefresh = 2,
};

// What the daemon knows about managed sessions beyond their files. The
// session manager implements it; until then the daemon uses
// InertSessionLiveness. Every call runs with the session and bus locks held.
class SessionLiveness {
 public:
  virtual ~SessionLiveness() = default;
  // The principal session hook for a Docker record's binding claim: its
  // status ("transitioning" holds the claim back), or none when the daemon
  // has no hook.
  virtual base::Result<std::optional<std::string>> PrincipalSessionClaimState(const SessionRecord& record) = 0;
  // Whether the record's terminal session is live on its host (with a live
  // child when required). The record has a valid session name and target.
  virtual base::Result<bool> HasLiveSession(const SessionRecord& record, bool require_child) = 0;
  // Checks, and where the host allows recovers, a live session (tmux, zelk).
  virtual base::Result<bool> RecoverLiveSession(const SessionRecord& record) = 0;
  // Whether launches of a Docker record's principal runtime are held back.
  virtual base::Result<bool> PrincipalDockerAdmissionBlocked(const SessionRecord& record) = 0;
  // The runtime issue of the record's pane ("runtime_untrusted",
  // "tmux_session_missing"), or empty.
  virtual base::Result<std::string> SessionRuntimeIssue(const SessionRecord& record) = 0;
  // Stops a stale zelk or docker session under the policy.
  virtual base::Error CleanupStaleSession(std::string_view reason, RefreshCleanupPolicy policy,
                                          const SessionRecord& record) = 0;
};

// Answers "live, nothing to report" to every question and stops nothing: no
// claim is given up on a terminal-session guess while no session manager is
// configured. The file-based reasons still apply.
class InertSessionLiveness final : public SessionLiveness {
 public:
  base::Result<std::optional<std::string>> PrincipalSessionClaimState(const SessionRecord&) override {
    return std::optional<std::string>{};
  }
  base::Result<bool> HasLiveSession(const SessionRecord&, bool) override { return true; }
  base::Result<bool> RecoverLiveSession(const SessionRecord&) override { return true; }
  base::Result<bool> PrincipalDockerAdmissionBlocked(const SessionRecord&) override { return false; }
  base::Result<std::string> SessionRuntimeIssue(const SessionRecord&) override { return std::string(); }
  base::Error CleanupStaleSession(std::string_view, RefreshCleanupPolicy, const SessionRecord&) override {
    return {};
  }
};

// The file-only judge: the reason, or none.
std::optional<std::string> ClaimAbandonmentReason(const Paths& paths, Time now, const MessageEnvelope& message);

// The daemon's judge. strict turns hook and inspection errors into errors
// (else they count as no reason); recovery lets it recover live sessions and
// stop a stale zelk session (else it only reads). An existing but unreadable
// session record is an error in every mode.
base::Result<std::optional<std::string>> DaemonClaimAbandonmentReason(const Paths& paths, SessionLiveness& liveness,
                                                                      Time now, bool strict, bool recovery,
                                                                      const MessageEnvelope& message);

// Whether the record's terminal session is alive: no session name is "not
// alive"; an invalid name or target is a validation error; an inspection
// failure is "could not inspect session".
base::Result<bool> InspectLiveSession(SessionLiveness& liveness, bool require_child, const SessionRecord& record);

// Marks the claim's session record "stale" (once) and stops its session. An
// unreadable record is ignored; write and stop failures are returned.
base::Error MarkDeliverySessionRecordStale(const Paths& paths, SessionLiveness& liveness, std::string_view reason,
                                           const MessageEnvelope& message);

}  // namespace pellmorbus
