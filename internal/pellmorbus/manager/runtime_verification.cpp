// Whether a managed session's pane still runs the agent runtime launched
// there: the pane status and its issues, the wait for a fresh runtime, the
// transcript idle check, the checks before a nudge and before the daily
// reset prompt, and the revalidation of a Docker principal session.
#include "internal/pellmorbus/manager/runtime_verification.h"

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/lifecycle.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/manager/runtime_command_names.h"
#include "internal/pellmorbus/manager/lock_helpers.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/pellmorbus/session/session_exec.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

SessionManagerTimings& sessionManagerTimings() {
  static SessionManagerTimings timings;
  return timings;
}

namespace detail {

std::set<std::string> expectedSessionRuntimeCommandNames(const SessionRecord& record) {
  std::string_view first = record.RuntimeCommand.empty() ? std::string_view() : record.RuntimeCommand[0];
  return expectedRuntimeCommandNames(first, record.RuntimeCommandPath, record.RuntimePath);
}

bool runtimeSessionFileChecked(const SessionRecord& record) {
  return effectiveSessionHost(record.Host) == kSessionHostZelk && record.Runtime == "claude" &&
         !record.RuntimeSessionRef.empty();
}

bool sessionPaneBusyRefusal(const SocketError& err) {
  return err.Code == "CONFLICT" &&
         (err.Message == "session pane is busy" || err.Message == "runtime session file is not ready");
}

bool sessionPaneRunsExpectedRuntime(std::string_view command, const SessionRecord& record,
                                    std::string_view launcher) {
  if (command.empty()) return false;
  if (record.RuntimeLaunchMode == "shell") return !isLoginShellCommandName(command) && command != launcher;
  return expectedSessionRuntimeCommandNames(record).contains(std::string(command));
}

std::chrono::nanoseconds managedSessionStartupRemaining(Time now, const SessionRecord& record,
                                                        std::chrono::nanoseconds grace) {
  if (now == Time{}) now = base::Now();
  const std::string& text = record.StartupStartedAt.empty() ? record.CreatedAt : record.StartupStartedAt;
  auto start = ParseStoreTime(text);
  if (!start || *start >= now) return grace;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start);
  return elapsed < grace ? grace - elapsed : std::chrono::nanoseconds(0);
}

}  // namespace detail

namespace {

bool verifyGone(const base::Error& err) { return base::Is(err, errTmuxSessionNotRunning); }

}  // namespace

std::string SessionManager::sessionLauncherCommandName() const {
  Daemon& daemon = d();
  auto own = daemon.pellmorExecutable() ? daemon.pellmorExecutable()() : detail::pellmorExecutablePath(daemon.paths());
  if (!own) return "";
  auto trusted = ResolveTrustedExecutable(*own, "pellmor binary");
  return trusted ? base::filepath::Base(*trusted) : "";
}

SocketResult<SessionManager::RuntimeStatus> SessionManager::sessionRuntimeStatusLocked(
    const SessionRecord& record) const {
  if (record.PaneTarget.empty()) return RuntimeStatus{false, std::string(kReasonTmuxSessionMissing)};
  if (sessionRuntimeResolvable(record)) return RuntimeStatus{false, std::string(kReasonRuntimeUntrusted)};
  auto command = controllerForHost(record.Host)->PaneCurrentCommand(base::Background(), record.PaneTarget);
  if (!command) {
    if (verifyGone(command.error())) return RuntimeStatus{false, std::string(kReasonTmuxSessionMissing)};
    return std::unexpected(UpstreamSocketError("could not inspect session foreground command"));
  }
  return RuntimeStatus{detail::sessionPaneRunsExpectedRuntime(*command, record, sessionLauncherCommandName()), ""};
}

SocketResult<std::string> SessionManager::sessionRuntimeIssueLocked(bool waitForStartup,
                                                                    const SessionRecord& record) const {
  const SessionManagerTimings& t = sessionManagerTimings();
  const auto deadline = std::chrono::steady_clock::now() +
                        detail::managedSessionStartupRemaining(currentTime(), record, t.startupGrace);
  for (;;) {
    auto status = sessionRuntimeStatusLocked(record);
    if (!status) return std::unexpected(status.error());
    if (!status->issue.empty() || !waitForStartup || status->running) return status->issue;
    if (std::chrono::steady_clock::now() >= deadline) return std::string(kReasonRuntimeNotRunning);
    base::Sleep(t.pollInterval);
  }
}

std::optional<SocketError> SessionManager::waitForSessionRuntimeLockedWithContext(
    const base::Context& ctx, std::chrono::nanoseconds timeout, const SessionRecord& record) const {
  if (record.PaneTarget.empty()) return ConflictSocketError("session pane is not available");
  if (sessionRuntimeResolvable(record)) return UpstreamSocketError("could not verify session runtime");
  auto controller = controllerForHost(record.Host);
  const std::string launcher = sessionLauncherCommandName();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool lastFailed = false;
  // Through the login shell any program but the shell counts, and the
  // shell's own start runs short-lived ones (its profile's helpers, a
  // command-not-found handler): the same one must show at two looks in a row.
  const bool shell = record.RuntimeLaunchMode == "shell";
  std::string seen;
  for (;;) {
    if (ctx.Done()) return ConflictSocketError("session startup canceled");
    auto command = controller->PaneCurrentCommand(ctx, record.PaneTarget);
    if (!command && verifyGone(command.error())) return ConflictSocketError("session is not running");
    if (command && detail::sessionPaneRunsExpectedRuntime(*command, record, launcher)) {
      if (!shell || *command == seen) return std::nullopt;
      seen = *command;
    } else {
      seen.clear();
    }
    lastFailed = !command;
    if (std::chrono::steady_clock::now() >= deadline) {
      return UpstreamSocketError(lastFailed ? "could not inspect session foreground command" : "session runtime did not start");
    }
    if (!sleepWithContext(ctx, sessionManagerTimings().pollInterval)) return ConflictSocketError("session startup canceled");
  }
}

base::Result<SessionFileSnapshot> SessionManager::claudeSessionFileSnapshot(const SessionRecord& record) const {
  BASE_ASSIGN_OR_RETURN(std::string home, runtimeSessionUserHome());
  std::string dir = !record.WorkingDir.empty() ? record.WorkingDir
                    : !record.FerlinsHome.empty() ? record.FerlinsHome
                                                  : d().paths().Home;
  return ReadClaudeSessionFileSnapshot(home, dir, record.RuntimeSessionRef);
}

std::optional<SocketError> SessionManager::verifyRuntimeSessionFileIdle(const SessionRecord& record) const {
  if (!detail::runtimeSessionFileChecked(record)) return std::nullopt;
  auto snapshot = claudeSessionFileSnapshot(record);
  if (!snapshot) {
    nlohmann::json data = sessionLogData(record);
    data["error"] = snapshot.error().Message();
    d().logger().write(LogLevel::kWarn, "runtime.session_file_idle_failed", data);
    return UpstreamSocketError("could not inspect runtime session file");
  }
  if (!snapshot->exists) return ConflictSocketError("runtime session file is not ready");
  auto age = std::chrono::system_clock::now() - snapshot->mod_time;
  if (age < sessionManagerTimings().sessionFileQuiet) return ConflictSocketError("session pane is busy");
  return std::nullopt;
}

SocketResult<bool> SessionManager::verifySessionRuntimeReadyForPrompt(const base::Context& ctx,
                                                                      const SessionRecord& record) const {
  if (record.PaneTarget.empty()) return true;
  auto command = controllerForHost(record.Host)->PaneCurrentCommand(ctx, record.PaneTarget);
  if (!command && verifyGone(command.error())) return true;
  if (sessionRuntimeResolvable(record)) return std::unexpected(UpstreamSocketError("could not verify session runtime"));
  if (!command) return std::unexpected(UpstreamSocketError("could not inspect session foreground command"));
  if (!detail::sessionPaneRunsExpectedRuntime(*command, record, sessionLauncherCommandName())) {
    return std::unexpected(ConflictSocketError("session pane is busy"));
  }
  if (auto err = verifyRuntimeSessionFileIdle(record)) return std::unexpected(*err);
  return false;
}

std::optional<SocketError> SessionManager::verifySessionRuntimeTrustLocked(const SessionRecord& record) {
  if (!sessionRuntimeResolvable(record)) return std::nullopt;
  auto marked = markSessionStaleLockedWithOptions(kReasonRuntimeUntrusted, true, std::nullopt, record);
  if (!marked) return marked.error();
  return UpstreamSocketError("could not verify session runtime");
}

std::optional<SocketError> SessionManager::VerifySessionRuntimeTrustLocked(const MessageSessionRecord& verified) {
  auto record = ReadSessionRecord(d().paths(), verified.session_id);
  if (!record || record->Generation != verified.generation) return UpstreamSocketError("could not verify session runtime");
  return verifySessionRuntimeTrustLocked(*record);
}

SocketResult<SessionManager::Revalidated> SessionManager::revalidateMissingPrincipalDockerSessionLocked(
    const SessionRecord& record, std::unique_lock<std::mutex>& session) {
  if (!sessionHostedOnDocker(record)) return Revalidated{false, record};
  auto controller = controllerForHost(record.Host);
  auto* leases = dynamic_cast<principalSessionLeaseController*>(controller.get());
  if (!leases) return std::unexpected(UnavailableSocketError("principal runtime lease controller is unavailable"));
  session.unlock();
  auto release = leases->AcquirePrincipalSessionLease(d().baseContext(), record);
  session.lock();
  if (!release) return std::unexpected(UpstreamSocketError("principal runtime lease is unavailable"));
  detail::leaseGuard lease{std::move(*release)};

  auto stored = ReadSessionRecord(d().paths(), record.SessionID);
  if (!stored) return std::unexpected(UpstreamSocketError("could not revalidate principal session"));
  if (!samePrincipalSessionRecord(*stored, record) || !sessionStateLive(stored->State))
    return Revalidated{false, *stored};
  auto* admission = dynamic_cast<principalSessionAdmissionStateController*>(controller.get());
  if (!admission) return std::unexpected(UnavailableSocketError("principal runtime admission state is unavailable"));
  auto blocked = admission->PrincipalSessionLaunchBlocked(*stored);
  if (!blocked) return std::unexpected(UpstreamSocketError("could not revalidate principal runtime admission"));
  if (*blocked) return std::unexpected(UpstreamSocketError("principal session publication is in progress"));
  auto present = controller->HasSession(d().baseContext(), stored->SessionName);
  if (!present) return std::unexpected(UpstreamSocketError("could not revalidate principal session liveness"));
  return Revalidated{*present, *stored};
}

std::optional<SocketError> SessionManager::verifySessionRuntimeForNudgeLocked(const SessionRecord& given,
                                                                              std::unique_lock<std::mutex>& session) {
  // A session found gone is put aside, and the nudge refused.
  auto staleAndRefuse = [&](const SessionRecord& r) -> std::optional<SocketError> {
    auto marked = markSessionStaleLockedWithOptions(kReasonTmuxSessionMissing, true, std::nullopt, r);
    if (!marked) return marked.error();
    return ConflictSocketError("session is not running");
  };
  SessionRecord record = given;
  if (sessionHostedOnDocker(record)) {
    auto revalidated = revalidateMissingPrincipalDockerSessionLocked(record, session);
    if (!revalidated) return revalidated.error();
    record = revalidated->record;
    if (!sessionStateLive(record.State)) return ConflictSocketError("session is not running");
    if (!revalidated->present) return staleAndRefuse(record);
  }
  if (record.PaneTarget.empty()) return ConflictSocketError("session pane is not available");
  if (auto err = verifySessionRuntimeTrustLocked(record)) return err;
  auto command = controllerForHost(record.Host)->PaneCurrentCommand(base::Background(), record.PaneTarget);
  if (!command) {
    if (!verifyGone(command.error())) return UpstreamSocketError("could not inspect session foreground command");
    auto revalidated = revalidateMissingPrincipalDockerSessionLocked(record, session);
    if (!revalidated) return revalidated.error();
    if (!sessionStateLive(revalidated->record.State)) return ConflictSocketError("session is not running");
    if (!revalidated->present) return staleAndRefuse(revalidated->record);
    return UpstreamSocketError("principal session runtime changed during nudge");
  }
  if (!detail::sessionPaneRunsExpectedRuntime(*command, record, sessionLauncherCommandName())) {
    return ConflictSocketError("session pane is busy");
  }
  return verifyRuntimeSessionFileIdle(record);
}

// ---- putting sessions aside ----

SocketResult<std::vector<std::string>> SessionManager::markSessionStaleLockedWithOptions(
    std::string_view reason, bool releaseClaims, std::optional<bool> refreshRetryPending, SessionRecord record) {
  record.State = std::string(kSessionStateStale);
  record.RefreshRetryPending = sessionHostedOnDocker(record) ? refreshRetryPending.value_or(false) : false;
  if (writeSessionRecordLocked(record)) return std::unexpected(UpstreamSocketError("could not mark session stale"));
  RefreshCleanupPolicy policy = refreshRetryPending.value_or(false) ? RefreshCleanupPolicy::kPreservePendingRefresh
                                                                    : RefreshCleanupPolicy::kPlainStop;
  if (auto err = cleanupStaleZelkControlSessionLockedWithPolicy(reason, policy, record)) return std::unexpected(*err);
  if (!releaseClaims) {
    logSessionStale(d().logger(), reason, 0, "", record);
    return std::vector<std::string>{};
  }
  auto released = releaseSessionClaimsLocked(reason, record);
  logSessionStale(d().logger(), reason, released ? released->size() : 0, released ? "" : released.error().Code,
                  record);
  return released;
}

std::optional<SocketError> SessionManager::cleanupStaleZelkControlSessionLockedWithPolicy(
    std::string_view reason, RefreshCleanupPolicy policy, const SessionRecord& record) {
  // A tmux session stays for its user to look at. A Docker runtime is
  // stopped only while the record is its principal's current one; a newer
  // record's runtime is left alone, converged to when that one has ended.
  const std::string_view host = effectiveSessionHost(record.Host);
  if ((host != kSessionHostZelk && host != kSessionHostDocker) || record.SessionName.empty()) return std::nullopt;
  if (host == kSessionHostDocker) {
    auto current = principalDockerCleanupRecordCurrent(record);
    if (!current) return current.error();
    if (!*current) {
      auto converged = convergeTerminalNewerPrincipalRuntimeLocked(base::Background(), record);
      if (!converged) return converged.error();
      return std::nullopt;
    }
  } else {
    policy = RefreshCleanupPolicy::kPlainStop;
  }
  auto controller = controllerForHost(record.Host);
  base::Error err = killSessionForRefreshCleanupPolicy(*controller, base::Background(), record.SessionName, policy);
  if (!err || verifyGone(err)) return std::nullopt;
  nlohmann::json data = sessionLogData(record);
  data["reason"] = reason;
  data["error"] = err.Message();
  d().logger().write(LogLevel::kWarn, "session.stale_cleanup_failed", data);
  return UpstreamSocketError("could not stop stale zelk session");
}

}  // namespace pellmorbus
