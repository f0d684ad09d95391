// The runtime of an existing zelk or Docker session started again in place:
// same session id and generation (so its capability and claims stay), a
// new host session, the wait for the runtime and the startup instruction.
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/runtime_command.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

SocketError relaunchValidation(std::string m) { return MakeSocketError("VALIDATION_ERROR", std::move(m)); }

}  // namespace

base::Error SessionManager::killSessionForRefreshCleanupPolicy(TmuxController& controller, const base::Context& ctx,
                                                               const std::string& sessionName,
                                                               RefreshCleanupPolicy policy) {
  if (policy == RefreshCleanupPolicy::kPreservePendingRefresh) {
    if (auto* c = dynamic_cast<refreshPreservingSessionController*>(&controller)) {
      return c->KillSessionPreservingRefresh(ctx, sessionName);
    }
  } else if (policy == RefreshCleanupPolicy::kPreserveExistingRefresh) {
    if (auto* c = dynamic_cast<existingRefreshPreservingSessionController*>(&controller)) {
      return c->KillSessionPreservingExistingRefresh(ctx, sessionName);
    }
  }
  return controller.KillSession(ctx, sessionName);
}

SocketResult<SessionManager::Liveness> SessionManager::failManagedZelkRelaunchLockedWithOptions(
    std::string_view reason, const SocketError& relaunchError, const RecoveryOptions& options, SessionRecord record) {
  auto marked = markSessionStaleLockedWithOptions(reason, options.releaseClaimsOnFailure, options.refreshRetryPending,
                                                  record);
  if (!marked) return std::unexpected(marked.error());
  record.State = std::string(kSessionStateStale);
  record.RefreshRetryPending = sessionHostedOnDocker(record) ? options.refreshRetryPending : false;
  if (options.releaseClaimsOnFailure) return std::unexpected(relaunchError);
  return Liveness{std::move(record), false};
}

SocketResult<SessionManager::Liveness> SessionManager::relaunchManagedZelkSessionLocked(
    const base::Context& ctx, const RecoveryOptions& options, std::optional<bool> leaseHeld, SessionRecord record) {
  Daemon& daemon = d();
  const std::string host(effectiveSessionHost(record.Host));
  auto bot = managedSessionBot(record.Profile, record.BotName);
  if (!bot || !bot->managed || (host != kSessionHostZelk && host != kSessionHostDocker)) {
    return Liveness{std::move(record), false};
  }
  if (host == kSessionHostZelk && principals_->profileRequiresPrincipalIsolation(record.Profile)) {
    if (auto err = fencePrincipalIsolatedHostSession(record)) return std::unexpected(*err);
    return Liveness{std::move(record), false};
  }
  if (record.Runtime != kRuntimeClaude && record.Runtime != kRuntimeCodex) {
    return failManagedZelkRelaunchLockedWithOptions(kReasonRuntimeUntrusted, relaunchValidation("invalid session runtime"),
                                                    options, record);
  }
  if (!record.RuntimeSessionRef.empty() && !detail::isRuntimeSessionRef(record.Runtime, record.RuntimeSessionRef)) {
    return failManagedZelkRelaunchLockedWithOptions(kReasonRuntimeUntrusted, relaunchValidation("invalid runtime session ref"),
                                                    options, record);
  }

  // The record as it was stays on disk when the restart cannot be prepared.
  SessionRecord next = record;
  std::string mode = next.RuntimeSessionRef.empty() ? "fresh" : "resume";
  if (mode == "fresh" && next.Runtime == kRuntimeClaude) {
    auto uuid = GenerateUUIDv4();
    if (!uuid) return std::unexpected(UpstreamSocketError("could not allocate runtime session ref"));
    next.RuntimeSessionRef = *uuid;
  }
  next.FerlinsHome = bot->ferlinsHome;
  next.RuntimeCommand = detail::managedSessionRuntimeCommandForLaunch(
      next.Runtime, next.BotName, next.RuntimeSessionRef, mode,
      next.Model.empty() ? std::nullopt : std::optional<std::string_view>(next.Model));
  next.PaneTarget.clear();
  next.StartupStartedAt = BusTime(currentTime());
  next.State = std::string(kSessionStateStarting);
  next.RefreshRetryPending =
      host == kSessionHostDocker && (options.allowPendingRefresh || options.refreshRetryPending);
  if (writeSessionRecordLocked(next)) return std::unexpected(UpstreamSocketError("could not prepare session restart"));
  record = std::move(next);

  auto fail = [&](std::string_view reason, const SocketError& err) {
    return failManagedZelkRelaunchLockedWithOptions(reason, err, options, record);
  };
  auto launched = launchTmuxSessionLockedWithContext(ctx, options.allowPendingRefresh, leaseHeld, record);
  if (!launched) return fail("launch_failed", launched.error());
  record = std::move(*launched);

  // From here a failure stops the new host session first.
  auto controller = controllerForHost(host);
  const RefreshCleanupPolicy policy = host == kSessionHostDocker && leaseHeld.value_or(false)
                                          ? RefreshCleanupPolicy::kPreservePendingRefresh
                                          : RefreshCleanupPolicy::kPlainStop;
  auto killAndFail = [&](std::string_view reason, const SocketError& err) {
    (void)killSessionForRefreshCleanupPolicy(*controller, base::Background(), record.SessionName, policy);
    return fail(reason, err);
  };
  auto pane = controller->PaneTarget(ctx, record.SessionName);
  if (!pane) return killAndFail("pane_target_unavailable", UpstreamSocketError("could not resolve session target"));
  record.PaneTarget = *pane;
  if (writeSessionRecordLocked(record)) {
    return killAndFail("pane_target_unavailable", UpstreamSocketError("could not record session pane target"));
  }
  if (auto err = waitForSessionRuntimeLockedWithContext(ctx, sessionManagerTimings().startupWait, record)) {
    return killAndFail("runtime_start_failed", *err);
  }
  auto target = handlers_ ? handlers_->cloudNotificationTarget(record.Profile, record.BotName, true) : std::nullopt;
  if (!target) {
    daemon.logger().write(LogLevel::kWarn, "runtime.startup_instruction.profile_not_loaded",
                          {{"session_name", record.SessionName},
                           {"profile", record.Profile},
                           {"bot_name", record.BotName}});
  } else {
    auto sent = sendSessionStartupInstruction(ctx, target->first.BaseURL, target->first.Handle, record, bot->entry);
    if (!sent) {
      logStartupInstructionFailed(daemon.logger(), sent.error().Code, record);
      return killAndFail("startup_instruction_failed", sent.error());
    }
    record = std::move(*sent);
  }
  record.State = std::string(kSessionStateAlive);
  record.RefreshRetryPending = false;
  if (writeSessionRecordLocked(record)) return killAndFail("activate_failed", UpstreamSocketError("could not activate session"));
  logSessionStarted(daemon.logger(), true, record);
  return Liveness{std::move(record), true};
}

std::optional<SocketError> SessionManager::fencePrincipalIsolatedHostSession(const SessionRecord& record) {
  if (record.SessionName.empty()) return std::nullopt;
  base::Error err = controllerForHost(record.Host)->KillSession(base::Background(), record.SessionName);
  if (!err || base::Is(err, errTmuxSessionNotRunning)) return std::nullopt;
  return UpstreamSocketError("could not fence principal-isolated host session");
}

}  // namespace pellmorbus
