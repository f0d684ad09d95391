// Recovery of Docker (principal) sessions: under the principal runtime's
// lease the record is read again, and either it is the principal's current
// record (checked live, or its runtime relaunched in place) or a newer
// record of the principal exists (this one is retired when every newer one
// has ended; else the recovery gives way).
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/manager/fencing.h"
#include "internal/pellmorbus/manager/lock_helpers.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/protocol/host_rules.h"

namespace pellmorbus {

namespace {

constexpr std::string_view kReasonNewerTerminal = "newer_terminal_principal_session";



// Ended for good: "dead", or "stale" with its refresh explicitly off.
bool terminal(const SessionRecord& r) {
  return r.State == kSessionStateDead || (r.State == kSessionStateStale && r.RefreshRetryPending == false);
}

// The other Docker records of the record's principal, every record of the
// home readable.
base::Result<std::vector<SessionRecord>> samePrincipal(const Paths& paths, const SessionRecord& record) {
  BASE_ASSIGN_OR_RETURN(LenientSessionRecords listed, ListSessionRecordsLenient(paths));
  if (!listed.Unreadable.empty()) return std::unexpected(base::Error::New("unreadable session records"));
  const std::string key = record.SyncBinding->stableKey();
  std::vector<SessionRecord> out;
  for (auto& r : listed.Records) {
    if (r.SessionID == record.SessionID || !sessionHostedOnDocker(r) || !r.SyncBinding || r.SyncBinding->stableKey() != key) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

SocketResult<bool> SessionManager::principalDockerCleanupRecordCurrent(const SessionRecord& record) {
  if (!record.SyncBinding) return std::unexpected(UpstreamSocketError("stale Docker session is missing principal identity", false));
  auto others = samePrincipal(d().paths(), record);
  if (!others) return std::unexpected(UpstreamSocketError("could not verify current principal session before cleanup"));
  bool current = true;
  for (const auto& other : *others) {
    auto order = detail::compareSessionRecordCreationOrder(other, record);
    if (!order.decided) return std::unexpected(UpstreamSocketError("principal session cleanup order is ambiguous"));
    if (order.order > 0) current = false;
  }
  return current;
}

SocketResult<bool> SessionManager::newerTerminalPrincipalDockerRecord(const SessionRecord& record) {
  if (!record.SyncBinding) return std::unexpected(UpstreamSocketError("Docker session is missing principal identity", false));
  auto others = samePrincipal(d().paths(), record);
  if (!others) return std::unexpected(UpstreamSocketError("could not inspect newer principal session"));
  bool found = false;
  for (const auto& other : *others) {
    auto order = detail::compareSessionRecordCreationOrder(other, record);
    if (!order.decided) return std::unexpected(UpstreamSocketError("principal session recovery order is ambiguous"));
    if (order.order <= 0) continue;
    if (!terminal(other)) return false;
    found = true;
  }
  return found;
}

SocketResult<bool> SessionManager::convergeTerminalNewerPrincipalRuntimeLocked(const base::Context& ctx,
                                                                              const SessionRecord& record) {
  auto newer = newerTerminalPrincipalDockerRecord(record);
  if (!newer || !*newer) return false;
  auto controller = controllerForHost(record.Host);
  auto* leases = dynamic_cast<principalSessionLeaseController*>(controller.get());
  if (!leases) return std::unexpected(UnavailableSocketError("principal runtime lease controller is unavailable"));
  base::Result<std::function<void()>> taken = std::unexpected(base::Error());
  {
    detail::sessionUnlocked unlocked(d().sessionMu());
    taken = leases->AcquirePrincipalSessionLease(ctx, record);
  }
  if (!taken) return std::unexpected(UpstreamSocketError("principal runtime lease is unavailable"));
  detail::leaseGuard lease{std::move(*taken)};
  auto reread = ReadSessionRecord(d().paths(), record.SessionID);
  if (!reread || !samePrincipalSessionRecord(*reread, record)) {
    return std::unexpected(UpstreamSocketError("could not revalidate terminal principal cleanup"));
  }
  newer = newerTerminalPrincipalDockerRecord(*reread);
  if (!newer || !*newer) return false;
  auto* supersession = dynamic_cast<principalSessionSupersessionController*>(controller.get());
  if (!supersession) return std::unexpected(UnavailableSocketError("principal runtime retirement controller is unavailable"));
  SessionRecord probe;
  probe.Host = std::string(kSessionHostDocker);
  probe.SyncBinding = reread->SyncBinding;
  if (supersession->PreparePrincipalSessionSupersession(ctx, probe)) {
    return std::unexpected(UpstreamSocketError("could not stop terminally superseded principal runtime"));
  }
  return true;
}

SocketResult<SessionManager::Liveness> SessionManager::recoverLiveDockerSessionLocked(const RecoveryOptions& options,
                                                                                      const SessionRecord& record) {
  Daemon& daemon = d();
  if (auto plain = liveTmuxSessionLocked(record); !plain) return std::unexpected(plain.error());
  auto controller = controllerForHost(record.Host);
  auto* leases = dynamic_cast<principalSessionLeaseController*>(controller.get());
  if (!leases) return std::unexpected(UnavailableSocketError("principal runtime lease controller is unavailable"));
  const base::Context& base = daemon.baseContext();
  base::Result<std::function<void()>> taken = std::unexpected(base::Error());
  {
    detail::sessionUnlocked unlocked(daemon.sessionMu());
    taken = leases->AcquirePrincipalSessionLease(base, record);
  }
  if (!taken) return std::unexpected(UpstreamSocketError("principal runtime lease is unavailable"));
  detail::leaseGuard lease{std::move(*taken)};

  // Others may have worked on the record meanwhile.
  auto reread = ReadSessionRecord(daemon.paths(), record.SessionID);
  if (!reread) return std::unexpected(UpstreamSocketError("could not revalidate principal session recovery"));
  if (!samePrincipalSessionRecord(*reread, record) || !sessionStateLive(reread->State)) return Liveness{*reread, false};

  auto current = principalDockerCleanupRecordCurrent(*reread);
  if (!current) return std::unexpected(current.error());
  if (*current) {
    auto live = liveTmuxSessionLocked(*reread);
    if (!live) return std::unexpected(live.error());
    auto* admission = dynamic_cast<principalSessionAdmissionStateController*>(controller.get());
    if (!admission) return std::unexpected(UnavailableSocketError("principal runtime admission state is unavailable"));
    auto blocked = admission->PrincipalSessionLaunchBlocked(*reread);
    if (!blocked) return std::unexpected(UpstreamSocketError("could not inspect principal runtime admission state"));
    if (*blocked) return std::unexpected(UpstreamSocketError("principal session publication is in progress"));
    if (live->live) return Liveness{*reread, true};
    base::Error killed = controller->KillSession(base, reread->SessionName);
    if (killed && !base::Is(killed, errTmuxSessionNotRunning)) {
      nlohmann::json data = sessionLogData(*reread);
      data["error"] = killed.Message();
      daemon.logger().write(LogLevel::kWarn, "session.docker_recovery_cleanup_failed", data);
      return std::unexpected(UpstreamSocketError("could not stop stale principal runtime"));
    }
    return relaunchManagedZelkSessionLocked(base, options, true, *reread);
  }

  auto newer = newerTerminalPrincipalDockerRecord(*reread);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) return std::unexpected(ConflictSocketError("a newer principal session supersedes this recovery", true));
  auto* supersession = dynamic_cast<principalSessionSupersessionController*>(controller.get());
  if (!supersession) return std::unexpected(UnavailableSocketError("principal runtime retirement controller is unavailable"));
  SessionRecord probe;
  probe.Host = std::string(kSessionHostDocker);
  probe.SyncBinding = reread->SyncBinding;
  if (supersession->PreparePrincipalSessionSupersession(base, probe)) {
    return std::unexpected(UpstreamSocketError("could not stop terminally superseded principal runtime"));
  }
  SessionRecord retired = *reread;
  retired.State = std::string(kSessionStateStale);
  retired.RefreshRetryPending = false;
  if (writeSessionRecordLocked(retired)) return std::unexpected(UpstreamSocketError("could not retire superseded principal recovery"));
  auto released = releaseSessionClaimsLocked(kReasonNewerTerminal, retired);
  logSessionStale(daemon.logger(), kReasonNewerTerminal, released ? released->size() : 0,
                  released ? "" : released.error().Code, retired);
  if (!released) return std::unexpected(released.error());
  return Liveness{retired, false};
}

}  // namespace pellmorbus
