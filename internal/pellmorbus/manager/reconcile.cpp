// The one live session of a managed bot's scope: every record of the scope
// is checked on its host, stale and broken records are put aside (their
// claims released), and duplicates are fenced.
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/manager/fencing.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/protocol/host_rules.h"

namespace pellmorbus {

namespace {

constexpr std::string_view kReasonStaleSessionReconciliation = "stale_session_reconciliation";
constexpr std::string_view kReasonDuplicatePrincipalHistory = "duplicate_principal_session_history";
constexpr std::string_view kReasonConfigChanged = "managed_session_config_changed";



// A Docker record that its principal runtime's refresh will bring back.
bool reconcileAwaitsRefresh(const SessionRecord& r) { return sessionHostedOnDocker(r) && sessionAwaitsRefresh(r); }

void reconcileAppend(std::vector<std::string>& to, const std::vector<std::string>& ids) { to.insert(to.end(), ids.begin(), ids.end()); }

// The record's session name and pane target are well formed for its host.
std::optional<SocketError> invalidSessionAddress(const SessionRecord& record) {
  std::string_view host = effectiveSessionHost(record.Host);
  if (detail::validateSessionNameForHost(host, record.SessionName)) {
    return MakeSocketError("VALIDATION_ERROR", "invalid session name");
  }
  if (!record.PaneTarget.empty() && detail::validatePaneTargetForHost(host, record.PaneTarget)) {
    return MakeSocketError("VALIDATION_ERROR", "invalid session target");
  }
  return std::nullopt;
}

}  // namespace

SocketResult<SessionManager::Liveness> SessionManager::liveTmuxSessionLocked(const SessionRecord& record) const {
  if (record.SessionName.empty()) return Liveness{record, false};
  if (auto err = invalidSessionAddress(record)) return std::unexpected(*err);
  auto controller = controllerForHost(record.Host);
  auto has = controller->HasSession(base::Background(), record.SessionName);
  if (!has) return std::unexpected(UpstreamSocketError("could not inspect session"));
  // A launch keeps the pane of a runtime that ends while it starts; a
  // daemon that stopped before it let go leaves a starting record whose
  // pane stays dead: that session is gone, and ends here.
  auto* exits = dynamic_cast<paneExitController*>(controller.get());
  if (*has && exits && record.State == kSessionStateStarting && !record.PaneTarget.empty()) {
    auto exited = exits->PaneExited(base::Background(), record.PaneTarget);
    if (exited && *exited) {
      (void)controller->KillSession(base::Background(), record.SessionName);
      return Liveness{record, false};
    }
  }
  return Liveness{record, *has};
}

SocketResult<SessionManager::Liveness> SessionManager::recoverLiveTmuxSessionLockedWithOptions(
    const RecoveryOptions& options, const SessionRecord& record) {
  const std::string_view host = effectiveSessionHost(record.Host);
  if (host != kSessionHostDocker && principals_->profileRequiresPrincipalIsolation(record.Profile)) {
    if (auto err = fencePrincipalIsolatedHostSession(record)) return std::unexpected(*err);
    return Liveness{record, false};
  }
  if (host == kSessionHostDocker) return recoverLiveDockerSessionLocked(options, record);
  if (host != kSessionHostZelk) return liveTmuxSessionLocked(record);
  if (record.SessionName.empty()) return Liveness{record, false};
  if (auto err = invalidSessionAddress(record)) return std::unexpected(*err);
  auto controller = controllerForHost(record.Host);
  auto* status = dynamic_cast<zelkStatusReader*>(controller.get());
  if (!status) return liveTmuxSessionLocked(record);
  auto st = status->ZelkStatus(base::Background(), record.SessionName);
  if (st && st->childAlive) return Liveness{record, true};
  if (!st && !base::Is(st.error(), errTmuxSessionNotRunning)) return std::unexpected(UpstreamSocketError("could not inspect session"));
  // The runtime inside has exited: its control session goes, and the
  // runtime starts again in place.
  base::Error killed = controller->KillSession(base::Background(), record.SessionName);
  if (killed && !base::Is(killed, errTmuxSessionNotRunning)) {
    nlohmann::json data = sessionLogData(record);
    data["error"] = killed.Message();
    d().logger().write(LogLevel::kWarn, "session.zelk_recovery_cleanup_failed", data);
    return std::unexpected(UpstreamSocketError("could not stop stale zelk session"));
  }
  return relaunchManagedZelkSessionLocked(base::Background(), options, std::nullopt, record);
}

SocketResult<SessionManager::Reconciled> SessionManager::reconcileLiveSessionForScopeLocked(
    std::string_view profile, std::string_view botName, std::string_view botID, std::string_view botAgentID,
    std::string_view scopeType, std::string_view scopeID, std::string_view runtime, std::string_view model,
    std::string_view fingerprint) {
  std::optional<PrincipalBindingClaim> claim;
  if (principals_->bindingsConfigured()) {
    auto binding = principals_->currentPrincipalBinding(profile);
    if (!binding || (binding->bound && !binding->claim)) {
      return std::unexpected(principalBindingUnavailable("UPSTREAM_ERROR", true, profile, base::ErrorOf(binding)));
    }
    claim = binding->claim;
  }
  auto listed = listSessionRecords();
  if (!listed) return std::unexpected(UpstreamSocketError("could not read sessions", false));
  Reconciled out;
  auto matches = [&](const SessionRecord& r) {
    return detail::sessionRecordMatchesTargetScope(profile, botName, botID, botAgentID, scopeType, scopeID, r);
  };
  // Put aside with the reason; the released ids join the result.
  auto stale = [&](std::string_view reason, const SessionRecord& r) -> std::optional<SocketError> {
    auto released = markSessionStaleLockedWithOptions(reason, true, std::nullopt, r);
    if (!released) return released.error();
    reconcileAppend(out.released, *released);
    out.restarted = true;
    return std::nullopt;
  };

  // Records of superseded bindings of the principal are retired first.
  std::set<std::string> retired;
  if (claim) {
    auto superseded = principals_->retireSupersededPrincipalSessionRecordsLocked(*claim);
    if (!superseded) return std::unexpected(superseded.error());
    retired = superseded->sessionIDs;
    reconcileAppend(out.released, superseded->released);
    out.restarted = !retired.empty();
  }

  // Older live Docker records of the target: only the strictly newest stays.
  std::vector<const SessionRecord*> history;
  for (const auto& r : *listed) {
    if (!retired.contains(r.SessionID) && matches(r) && sessionHostedOnDocker(r) && sessionStateLive(r.State)) history.push_back(&r);
  }
  if (history.size() >= 2) {
    const SessionRecord* newest = detail::strictlyNewestSessionRecord(history);
    if (!newest) return std::unexpected(UpstreamSocketError("duplicate principal session order is ambiguous"));
    for (const SessionRecord* r : history) {
      if (r == newest) continue;
      SessionRecord older = *r;
      older.State = std::string(kSessionStateStale);
      older.RefreshRetryPending = false;
      if (writeSessionRecordLocked(older)) {
        return std::unexpected(UpstreamSocketError("could not retire duplicate principal session history"));
      }
      auto released = releaseSessionClaimsLocked(kReasonDuplicatePrincipalHistory, older);
      if (!released) return std::unexpected(released.error());
      reconcileAppend(out.released, *released);
      retired.insert(older.SessionID);
      out.restarted = true;
    }
  }

  std::vector<SessionRecord> live;
  for (SessionRecord r : *listed) {
    if (retired.contains(r.SessionID) || !matches(r)) continue;
    if (r.State == kSessionStateStale) {
      if (reconcileAwaitsRefresh(r)) return std::unexpected(UpstreamSocketError("principal session publication is in progress"));
      if (auto err = cleanupStaleZelkControlSessionLockedWithPolicy(kReasonStaleSessionReconciliation,
                                                                    RefreshCleanupPolicy::kPlainStop, r)) {
        return std::unexpected(*err);
      }
      auto released = releaseSessionClaimsLocked(kReasonStaleSessionReconciliation, r);
      if (!released) return std::unexpected(released.error());
      reconcileAppend(out.released, *released);
      out.restarted = true;
      continue;
    }
    if (!sessionStateLive(r.State)) continue;
    if (!sessionHostedOnDocker(r) && principals_->sessionRecordRequiresPrincipalIsolation(r)) {
      auto released = principals_->retirePrincipalBoundHostSessionLocked("principal_binding_requires_isolation", r);
      if (!released) return std::unexpected(released.error());
      reconcileAppend(out.released, *released);
      out.restarted = true;
      continue;
    }
    auto recovered = recoverLiveTmuxSessionLockedWithOptions({.releaseClaimsOnFailure = true}, r);
    if (!recovered) return std::unexpected(recovered.error());
    r = recovered->record;
    if (!recovered->live) {
      if (auto err = stale(kReasonTmuxSessionMissing, r)) return std::unexpected(*err);
      continue;
    }
    if (detail::managedSessionConfigChanged(runtime, model, fingerprint, r)) {
      if (auto err = stale(kReasonConfigChanged, r)) return std::unexpected(*err);
      continue;
    }
    auto issue = sessionRuntimeIssueLocked(r.State == kSessionStateStarting, r);
    if (!issue) return std::unexpected(issue.error());
    if (!issue->empty()) {
      if (auto err = stale(*issue, r)) return std::unexpected(*err);
      continue;
    }
    if (r.State == kSessionStateStarting) {
      r.State = std::string(kSessionStateAlive);
      if (writeSessionRecordLocked(r)) return std::unexpected(UpstreamSocketError("could not update session status"));
    }
    live.push_back(std::move(r));
  }

  if (live.size() >= 2) {
    auto fenced = fenceDuplicateLiveSessionsLocked(std::move(live));
    if (!fenced) return std::unexpected(fenced.error());
    reconcileAppend(out.released, fenced->released);
    out.record = std::move(fenced->kept);
    out.restarted = true;
  } else if (live.size() == 1) {
    out.record = std::move(live.front());
  }
  return out;
}

}  // namespace pellmorbus

namespace pellmorbus {

SocketResult<bool> SessionManager::InspectLiveSessionLocked(const SessionRecord& record) {
  auto live = liveTmuxSessionLocked(record);
  if (!live) return std::unexpected(live.error());
  return live->live;
}

SocketResult<bool> SessionManager::RecoverLiveSessionLockedForClaimReopen(const SessionRecord& record) {
  auto live = recoverLiveTmuxSessionLockedWithOptions({}, record);
  if (!live) return std::unexpected(live.error());
  return live->live;
}

SocketResult<std::string> SessionManager::SessionRuntimeIssueLocked(const SessionRecord& record) {
  return sessionRuntimeIssueLocked(false, record);
}

std::optional<SocketError> SessionManager::CleanupStaleSessionLocked(const SessionRecord& record,
                                                                     std::string_view reason) {
  return cleanupStaleZelkControlSessionLockedWithPolicy(reason, RefreshCleanupPolicy::kPlainStop, record);
}

namespace {

base::Error plain(const SocketError& e) { return base::Error::New(e.Message); }

class managerLiveness final : public SessionLiveness {
 public:
  explicit managerLiveness(std::shared_ptr<SessionManager> m) : m_(std::move(m)) {}

  base::Result<std::optional<std::string>> PrincipalSessionClaimState(const SessionRecord& record) override {
    PrincipalSessions& principals = m_->principals();
    if (!m_->daemon() || !record.SyncBinding || !principals.claimStateConfigured()) return std::optional<std::string>{};
    auto state = principals.principalSessionClaimState(*record.SyncBinding);
    if (!state) return std::unexpected(state.error());
    return std::optional<std::string>(state->status);
  }
  base::Result<bool> HasLiveSession(const SessionRecord& record, bool requireChild) override {
    if (!m_->daemon()) return true;
    auto live = m_->liveTmuxSessionLocked(record);
    if (!live) return std::unexpected(plain(live.error()));
    if (!live->live || !requireChild || effectiveSessionHost(record.Host) != kSessionHostZelk) return live->live;
    auto controller = m_->controllerForHost(record.Host);
    auto* status = dynamic_cast<zelkStatusReader*>(controller.get());
    if (!status) return true;
    auto st = status->ZelkStatus(base::Background(), record.SessionName);
    if (!st) {
      if (base::Is(st.error(), errTmuxSessionNotRunning)) return false;
      return std::unexpected(st.error());
    }
    return st->childAlive;
  }
  base::Result<bool> RecoverLiveSession(const SessionRecord& record) override {
    if (!m_->daemon()) return true;
    auto live = m_->RecoverLiveSessionLockedForClaimReopen(record);
    if (!live) return std::unexpected(plain(live.error()));
    return *live;
  }
  base::Result<bool> PrincipalDockerAdmissionBlocked(const SessionRecord& record) override {
    if (!m_->daemon()) return false;
    auto controller = m_->controllerForHost(record.Host);
    auto* admission = dynamic_cast<principalSessionAdmissionStateController*>(controller.get());
    if (!admission) return false;
    return admission->PrincipalSessionLaunchBlocked(record);
  }
  base::Result<std::string> SessionRuntimeIssue(const SessionRecord& record) override {
    if (!m_->daemon()) return std::string();
    auto issue = m_->sessionRuntimeIssueLocked(false, record);
    if (!issue) return std::unexpected(plain(issue.error()));
    return *issue;
  }
  base::Error CleanupStaleSession(std::string_view reason, RefreshCleanupPolicy policy,
                                  const SessionRecord& record) override {
    if (!m_->daemon()) return {};
    auto err = m_->cleanupStaleZelkControlSessionLockedWithPolicy(reason, policy, record);
    return err ? plain(*err) : base::Error();
  }

 private:
  std::shared_ptr<SessionManager> m_;
};

}  // namespace

std::shared_ptr<SessionLiveness> SessionManagerLiveness(std::shared_ptr<SessionManager> manager) {
  return std::make_shared<managerLiveness>(std::move(manager));
}

}  // namespace pellmorbus
