// Finishing a daily reset: sessions.reset-complete from the agent, or the
// daemon's fallback after the deadline. The old session is written "dead"
// with its reset "replacing" before it is stopped, its claims released and a
// replacement found or launched; only then is the reset "completed" with the
// replacement's id. Each step is on disk before the next begins.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/base/sys.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/manager/daily_reset.h"
#include "internal/pellmorbus/manager/fencing.h"
#include "internal/pellmorbus/manager/lock_helpers.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

constexpr std::string_view kResetComplete = "daily_reset_complete";

SocketError forbidden(std::string m) { return MakeSocketError("FORBIDDEN", std::move(m)); }
SocketError notPending() { return ConflictSocketError("no daily reset is pending for this session"); }

bool resetGone(const base::Error& err) { return base::Is(err, errTmuxSessionNotRunning); }

DailyResetResult resultOf(const SessionRecord& record, std::vector<std::string> released) {
  return DailyResetResult{record.SessionID, record.State, record.DailyReset ? record.DailyReset->LogPath : "",
                          record.DailyReset ? record.DailyReset->ReplacementSessionID : "", std::move(released)};
}

nlohmann::json toJSON(const DailyResetResult& r) {
  return nlohmann::json{{"ok", true},
                        {"session_id", r.sessionID},
                        {"state", r.state},
                        {"log_path", r.logPath},
                        {"replacement_session_id", r.replacementSessionID},
                        {"released_messages", r.released}};
}

std::string_view resetRuntimeOf(const BotRegistryEntry& bot) {
  return bot.ManagedSession.Runtime.empty() ? std::string_view("claude") : std::string_view(bot.ManagedSession.Runtime);
}

}  // namespace

std::string effectiveDailyResetLogPath(const DailyResetRecord& reset) {
  return !reset.HostLogPath.empty() ? reset.HostLogPath : reset.LogPath;
}

base::Error verifyDailyResetLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("stat %s: %s", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return base::Error::New("daily reset log is empty");
  return {};
}

base::Error writeDailyResetFallbackLog(std::string_view reason, base::TimePoint now, const BotRegistryEntry& bot,
                                       const SessionRecord& record, const DailyResetRecord& reset) {
  const std::string path = effectiveDailyResetLogPath(reset);
  // The agent's own summary is never written over.
  if (!verifyDailyResetLog(path)) return {};
  std::string text = "# Daily Reset Fallback: " + reset.Date + "\n\n";
  text += "- Bot handle: " + bot.Handle + "\n";
  text += "- Bot name: " + bot.Name + "\n";
  text += "- Date: " + reset.Date + "\n";
  text += "- Runtime: " + record.Runtime + "\n";
  text += "- Session ID: " + record.SessionID + "\n";
  text += "- Reset reason: " + std::string(reason) + "\n";
  text += "- Requested at: " + reset.RequestedAt + "\n";
  text += "- Fallback written at: " + BusTime(now) + "\n\n";
  text +=
      "The runtime did not complete the daily reset handoff before the daemon fallback. Existing message claims "
      "were released or requeued before the replacement session was launched.\n";
  return WritePrivateFileAtomic(path, text, 0600);
}

// ---- the operation ----

OperationResult DailyResets::completeSessionDailyReset(const base::Context&, const SocketRequest& req) {
  Daemon* dp = m_.daemon();
  if (!dp) return OperationResult::Fail(UnavailableSocketError("session manager is unavailable"));
  Daemon& d = *dp;
  if (!req.Auth || req.Auth->Mode != "session") {
    return OperationResult::Fail(forbidden("ferlins session reset requires managed session auth"));
  }
  // The replacement may be launched: identity read lock, then the session
  // lock, for the whole operation.
  ProfileIdentityReadLock identity(&d.profileIdentityMu());
  std::unique_lock session = lockSessionForSocketRequest(d, req);
  auto verified = VerifySessionCapabilityForResetComplete(d.paths(), *req.Auth);
  if (!verified) return OperationResult::Fail(forbidden("invalid session capability"));
  SessionRecord record = *verified;
  for (auto [key, want] : {std::pair<std::string_view, const std::string*>{"bot", &record.BotName},
                           {"profile", &record.Profile},
                           {"session_id", &record.SessionID}}) {
    if (auto given = RequestParamText(req, key); given && *given != *want) {
      return OperationResult::Fail(forbidden("session profile mismatch"));
    }
  }
  if (!record.DailyReset) return OperationResult::Fail(notPending());
  DailyResetRecord& reset = *record.DailyReset;
  if (auto given = RequestParamText(req, "log_path"); given && *given != reset.LogPath) {
    return OperationResult::Fail(forbidden("daily reset log path does not match pending reset"));
  }
  if (sessionHostedOnDocker(record) && reset.State == "requested") {
    auto markdown = RequestParamText(req, "log_markdown");
    if (!markdown || markdown->empty()) {
      return OperationResult::Fail(MakeSocketError("VALIDATION_ERROR", "isolated daily reset requires log_markdown"));
    }
    if (reset.HostLogPath.empty() || reset.HostLogPath == reset.LogPath) {
      return OperationResult::Fail(UpstreamSocketError("isolated daily reset host path is unavailable", false));
    }
    if (WritePrivateFileAtomicExistingDir(reset.HostLogPath, *markdown, 0600)) {
      return OperationResult::Fail(UpstreamSocketError("could not store isolated daily reset log"));
    }
  }
  // Not the request's own context: the finish goes on if the agent leaves.
  const base::Context bg = contextWithDiagnosticSocketRequest(base::Background(), req);
  SocketResult<std::optional<DailyResetResult>> finished = std::nullopt;
  if (reset.State == "completed") {
    finished = finishDailyResetLocked(bg, kResetComplete, false, managedSessionResetTarget{}, record);
  } else if (reset.State == "requested" || reset.State == "replacing") {
    if (reset.State == "requested" && verifyDailyResetLog(effectiveDailyResetLogPath(reset))) {
      return OperationResult::Fail(ConflictSocketError("daily reset log is not ready"));
    }
    auto bot = m_.sessionBot(record.Profile, record.BotName);
    if (!bot) return OperationResult::Fail(bot.error());
    managedSessionResetTarget target{record.Profile, record.BotName, bot->entry, bot->ferlinsHome};
    finished = finishDailyResetLocked(bg, kResetComplete, false, target, record);
  } else {
    return OperationResult::Fail(notPending());
  }
  if (!finished) return OperationResult::Fail(finished.error());
  if (!*finished) return OperationResult::Fail(UpstreamSocketError("daily reset replacement is not running yet"));
  return OperationResult::Ok(toJSON(**finished));
}

// ---- finishing ----

SocketResult<std::optional<DailyResetResult>> DailyResets::finishDailyResetLocked(
    const base::Context& ctx, std::string_view reason, bool fallback, const managedSessionResetTarget& target,
    SessionRecord record) {
  Daemon& d = *m_.daemon();
  const base::Context work =
      contextWithDiagnosticSocketRequest(ctx, detail::internalCloudReleaseSocketRequest("sessions.daily_reset", record.Profile, ""));
  if (!record.DailyReset) return std::unexpected(notPending());
  const std::string resetState = record.DailyReset->State;
  if (resetState == "completed") return resultOf(record, {});
  if (resetState == "replacing") {
    return completeDailyResetReplacementLocked(work, reason, fallback, {}, false, target, record);
  }
  if (resetState != "requested") return std::unexpected(notPending());

  if (fallback) {
    if (writeDailyResetFallbackLog(reason, m_.currentTime(), target.Bot, record, *record.DailyReset)) {
      return std::unexpected(UpstreamSocketError("could not write daily reset fallback log"));
    }
  } else if (verifyDailyResetLog(effectiveDailyResetLogPath(*record.DailyReset))) {
    return std::unexpected(ConflictSocketError("daily reset log is not ready"));
  }

  // A Docker session is stopped under its principal's lease.
  detail::leaseGuard lease;
  if (sessionHostedOnDocker(record)) {
    auto controller = m_.controllerForHost(kSessionHostDocker);
    auto* leases = dynamic_cast<principalSessionLeaseController*>(controller.get());
    if (!leases) {
      return std::unexpected(UnavailableSocketError("principal runtime lease controller is unavailable"));
    }
    base::Result<std::function<void()>> taken = std::unexpected(base::Error());
    {
      detail::locksReleasedForLease released(d.sessionMu(), d.profileIdentityMu());
      taken = leases->AcquirePrincipalSessionLease(work, record);
    }
    if (!taken) return std::unexpected(UpstreamSocketError("principal runtime lease is unavailable"));
    lease.release = std::move(*taken);
    auto again = ReadSessionRecord(d.paths(), record.SessionID);
    const bool changed = !again || !samePrincipalSessionRecord(*again, record);
    if (changed || !sessionStateLive(again->State) || !again->DailyReset || again->DailyReset->State != "requested") {
      return std::unexpected(ConflictSocketError("daily reset authority changed while waiting for principal lease", true));
    }
    auto current = m_.principalDockerCleanupRecordCurrent(*again);
    if (!current) return std::unexpected(current.error());
    if (!*current) return std::unexpected(ConflictSocketError("a newer principal session supersedes this daily reset", true));
    PrincipalSessions& principals = m_.principals();
    if (principals.claimStateConfigured()) {
      auto state = principals.principalSessionClaimState(*again->SyncBinding);
      if (!state || state->status != "current" || !state->current || *state->current != *again->SyncBinding) {
        return std::unexpected(ConflictSocketError("principal binding changed while waiting for daily reset lease", true));
      }
    }
    record = *again;
  }

  auto controller = m_.controllerForHost(record.Host);
  bool live = false;
  if (!sessionHostedOnDocker(record) && !record.SessionName.empty()) {
    auto has = controller->HasSession(base::Background(), record.SessionName);
    if (!has) return std::unexpected(UpstreamSocketError("could not inspect resetting session"));
    live = *has;
  }
  const SessionRecord before = record;
  record.State = std::string(kSessionStateDead);
  record.DailyReset->State = "replacing";
  record.DailyReset->CompletedAt.clear();
  record.DailyReset->ReplacementSessionID.clear();
  if (m_.writeSessionRecordLocked(record)) return std::unexpected(UpstreamSocketError("could not stop resetting session"));

  const std::string host(effectiveSessionHost(record.Host));
  if (!record.SessionName.empty() && (live || host == kSessionHostZelk || host == kSessionHostDocker)) {
    base::Error killed = sessionHostedOnDocker(record) ? controller->KillSession(d.baseContext(), record.SessionName)
                                          : controller->KillSession(base::Background(), record.SessionName);
    if (killed && resetGone(killed)) {
      live = false;
    } else if (killed) {
      nlohmann::json data = sessionLogData(record);
      data["error"] = killed.Message();
      d.logger().write(LogLevel::kWarn, "session.daily_reset_kill_failed", data);
      if (sessionHostedOnDocker(record)) {
        auto released = m_.releaseSessionClaimsLocked(reason, record);
        if (!released) return std::unexpected(released.error());
        logSessionDead(d.logger(), before.State, reason, released->size(), live, record);
        return std::unexpected(UpstreamSocketError("principal session authority was revoked but daily reset cleanup is still pending"));
      }
      SessionRecord restored = before;
      restored.DailyReset->State = "requested";
      restored.DailyReset->CompletedAt.clear();
      restored.DailyReset->ReplacementSessionID.clear();
      (void)m_.writeSessionRecordLocked(restored);
      return std::unexpected(UpstreamSocketError("could not stop session for daily reset"));
    }
  }
  if (lease.release) {
    lease.release();
    lease.release = nullptr;
  }
  auto released = m_.releaseSessionClaimsLocked(reason, record);
  if (!released) return std::unexpected(released.error());
  logSessionDead(d.logger(), before.State, reason, released->size(), live, record);
  return completeDailyResetReplacementLocked(work, reason, fallback, *released, true, target, record);
}

SocketResult<std::optional<DailyResetResult>> DailyResets::completeDailyResetReplacementLocked(
    const base::Context& ctx, std::string_view reason, bool fallback, std::vector<std::string> released,
    bool claimsReleased, const managedSessionResetTarget& target, SessionRecord record) {
  Daemon& d = *m_.daemon();
  auto add = [&](const std::vector<std::string>& ids) { released.insert(released.end(), ids.begin(), ids.end()); };
  if (!claimsReleased) {
    auto again = m_.releaseSessionClaimsLocked(reason, record);
    if (!again) return std::unexpected(again.error());
    add(*again);
  }
  const BotRegistryEntry& bot = target.Bot;
  auto reconciled = m_.reconcileLiveSessionForScopeLocked(
      target.Profile, target.BotName, bot.BotID, bot.BotAgentID, "profile", target.Profile, resetRuntimeOf(bot),
      bot.ManagedSession.Model, detail::agentInstructionsFingerprint(bot.AgentInstructions));
  if (!reconciled) return std::unexpected(reconciled.error());
  add(reconciled->released);
  std::optional<SessionRecord> replacement = reconciled->record;
  if (!replacement) {
    auto launched = m_.createAndLaunchSessionLockedWithContext(ctx, target.Profile, target.BotName, "profile",
                                                               target.Profile, target.FerlinsHome, true, bot);
    if (!launched) return std::unexpected(launched.error());
    replacement = *launched;
  }
  if (!replacement || replacement->SessionID.empty()) return std::optional<DailyResetResult>{};

  record.State = std::string(kSessionStateDead);
  record.DailyReset->State = "completed";
  record.DailyReset->CompletedAt = BusTime(m_.currentTime());
  record.DailyReset->ReplacementSessionID = replacement->SessionID;
  if (m_.writeSessionRecordLocked(record)) return std::unexpected(UpstreamSocketError("could not record daily reset replacement"));
  auto nudged = m_.nudgeReadyQueueHeadIfIdleLockedWithContext(ctx, *replacement, false);
  if (!nudged) return std::unexpected(nudged.error());
  nlohmann::json data = sessionLogData(record);
  data["replacement_session_id"] = replacement->SessionID;
  data["released_messages"] = released.size();
  data["fallback"] = fallback;
  data["log_path"] = record.DailyReset->LogPath;
  d.logger().write(LogLevel::kInfo, "session.daily_reset_completed", data);
  return resultOf(record, std::move(released));
}

// ---- hooks ----

void InstallDailyResetHooks(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager) {
  auto resets = std::make_shared<DailyResets>(*manager);
  hooks.RunManagedSessionDailyResetLoop = [manager, resets](Daemon&, const base::Context& ctx) {
    resets->runManagedSessionDailyResetLoop(ctx);
  };
  hooks.Operations["sessions.reset-complete"] = [manager, resets](Daemon&, const base::Context& ctx,
                                                                  const SocketRequest& req) {
    return resets->completeSessionDailyReset(ctx, req);
  };
}

}  // namespace pellmorbus
