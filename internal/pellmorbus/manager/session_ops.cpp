// The session operations on existing sessions: sessions.stop,
// sessions.status (with the liveness sync that session-authorized message
// operations run too) and sessions.nudge.
#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/daemon/stages.h"
#include "internal/pellmorbus/manager/nudge_state.h"
#include "internal/pellmorbus/manager/lock_helpers.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/manager/runtime_verification.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/record_sessions.h"
#include "internal/pellmorbus/messages/session_select.h"
#include "internal/pellmorbus/protocol/request_params.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/runtime_program.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

// Recorded for the claim release and the log when a stop request gives no reason or an empty one.
constexpr std::string_view kReasonSessionStopped = "session_stopped";

// Host comparisons in this file go through the effective host, not the raw stored field.
// controllerForHost is still handed the raw field.
std::string_view hostOf(const SessionRecord& r) { return effectiveSessionHost(r.Host); }


// Goes through the record encoder's own text, so the answer carries the fields that encoder
// writes, and the ordered type keeps them in its order.
nlohmann::ordered_json recordJSON(const SessionRecord& r) {
  return nlohmann::ordered_json::parse(EncodeSessionRecord(r));
}

}  // namespace

// Settles a Docker session's principal binding before anything else acts on the record. If handled
// is set, the binding was retired or superseded, the retirement has already been carried out and
// the record was read back from the store. Callers must then answer with that record and do no
// further work on it. Otherwise they carry on with the record they get.
SocketResult<SessionManager::PreparedPrincipalRecord> SessionManager::preparePrincipalSessionRecordLocked(
    SessionRecord record) {
  PreparedPrincipalRecord out{.record = std::move(record)};
  PrincipalSessions& p = principals();
  // Without a Docker host, a binding or a configured claim state there is nothing to check, and
  // the record passes through unchanged.
  if (!sessionHostedOnDocker(out.record) || !out.record.SyncBinding || !p.claimStateConfigured()) return out;
  const PrincipalBindingClaim claim = *out.record.SyncBinding;
  auto state = p.principalSessionClaimState(claim);
  // An unknown or changing binding is an error, not a guess: acting on it could end a session that
  // is about to be current, or keep one that is about to be retired.
  if (!state || state->status == "transitioning") {
    return std::unexpected(UpstreamSocketError("principal session binding is unavailable or transitioning"));
  }
  if (state->status == "current") return out;
  // The retire calls change stored records, so the copy held here is out of date once they return.
  // Reading the record again gives callers the state that was really written.
  auto reread = [&](std::string_view failure) -> SocketResult<PreparedPrincipalRecord> {
    auto stored = ReadSessionRecord(d().paths(), out.record.SessionID);
    if (!stored) return std::unexpected(UpstreamSocketError(std::string(failure)));
    out.record = std::move(*stored);
    out.handled = true;
    return out;
  };
  if (state->status == "retired") {
    // Keyed by the claim's stable key and not by this session's id. The released messages are kept
    // because stopSession reports them as its own result.
    auto released = p.retirePrincipalSessionRecordsLocked(claim.stableKey(), kPrincipalBindingRetiredReason);
    if (!released) return std::unexpected(released.error());
    out.released = std::move(*released);
    return reread("could not read retired principal session");
  }
  if (state->status == "superseded") {
    if (!state->current) return std::unexpected(UpstreamSocketError("superseded principal session has no replacement binding"));
    auto retired = p.retireSupersededPrincipalSessionRecordsLocked(*state->current);
    if (!retired) return std::unexpected(retired.error());
    out.released = std::move(retired->released);
    // The retire call works from the replacement binding and returns the ids it ended. If this
    // session is not among them, its record was not retired, so it goes back unhandled and the
    // caller continues as for a current one.
    if (!retired->sessionIDs.contains(out.record.SessionID)) return out;
    return reread("could not read superseded principal session");
  }
  return std::unexpected(UpstreamSocketError("principal session binding state is invalid"));
}

// Answers whether the session is live without trying to recover it. On the zelk host a session can
// outlast the program in it, so there the child process decides.
SocketResult<bool> SessionManager::inspectLiveTmuxSessionLocked(const SessionRecord& record) {
  auto live = liveTmuxSessionLocked(record);
  if (!live) return std::unexpected(live.error());
  if (!live->live || hostOf(record) != kSessionHostZelk) return live->live;
  auto controller = controllerForHost(record.Host);
  auto* status = dynamic_cast<zelkStatusReader*>(controller.get());
  // A controller that cannot report a child status leaves only the first check to go by, and that
  // one said live.
  if (!status) return true;
  auto st = status->ZelkStatus(base::Background(), record.SessionName);
  if (!st) {
    // The session can end between the two checks. That counts as not live; other failures are
    // errors, so a session is not put aside because its host could not be asked.
    if (base::Is(st.error(), errTmuxSessionNotRunning)) return false;
    return std::unexpected(UpstreamSocketError("could not inspect session"));
  }
  return st->childAlive;
}

// Brings a record in line with what its host shows and returns it, possibly with a new state. A
// session found missing or not running is a success with state stale, so callers must look at the
// state and not just at the error. With recover set, a missing host session may be recovered
// first; without it the host is only inspected.
SocketResult<SessionRecord> SessionManager::syncSessionLivenessLockedWithOptions(SessionRecord record, bool recover) {
  auto prepared = preparePrincipalSessionRecordLocked(std::move(record));
  if (!prepared) return std::unexpected(prepared.error());
  record = std::move(prepared->record);
  // Ended records stay as they are: a sync can end a session or promote it, but does not bring an
  // ended one back.
  if (prepared->handled || !sessionStateLive(record.State)) return record;
  bool alive = false;
  if (recover) {
    auto live = recoverLiveTmuxSessionLockedWithOptions({.releaseClaimsOnFailure = true}, record);
    if (!live) return std::unexpected(live.error());
    record = live->record;
    alive = live->live;
  } else {
    auto live = inspectLiveTmuxSessionLocked(record);
    if (!live) return std::unexpected(live.error());
    alive = *live;
    if (sessionHostedOnDocker(record)) {
      // sessionStatus already holds the session mutex when it gets here, so the revalidation is
      // given a lent lock on it instead of locking it a second time.
      detail::lentSessionLock session(d().sessionMu());
      auto revalidated = revalidateMissingPrincipalDockerSessionLocked(record, session.get());
      if (!revalidated) return std::unexpected(revalidated.error());
      // Revalidation can itself end the session. Returning here keeps the steps below from marking
      // it stale again under another reason.
      if (!sessionStateLive(revalidated->record.State)) return revalidated->record;
      record = revalidated->record;
      alive = revalidated->present;
    }
  }
  // Marks the session stale in the store and then in the local copy, so the returned record agrees
  // with the stored one. An untrusted runtime is marked in the same way, but the caller gets an
  // error instead of a record.
  auto stale = [&](std::string_view reason) -> SocketResult<SessionRecord> {
    auto marked = markSessionStaleLockedWithOptions(reason, true, std::nullopt, record);
    if (!marked) return std::unexpected(marked.error());
    record.State = std::string(kSessionStateStale);
    if (reason == kReasonRuntimeUntrusted) return std::unexpected(UpstreamSocketError("could not verify session runtime"));
    return record;
  };
  // Recovery may have changed the state, so it is tested again before the missing-session check.
  if (!sessionStateLive(record.State)) return record;
  if (!alive) return stale(kReasonTmuxSessionMissing);
  // An alive session, or one being recovered, must have a sound runtime now, and any issue puts it
  // aside. A starting session that is merely inspected takes the other branch, because its program
  // may not have appeared yet.
  if (record.State == kSessionStateAlive || recover) {
    auto issue = sessionRuntimeIssueLocked(record.State == kSessionStateStarting, record);
    if (!issue) return std::unexpected(issue.error());
    if (!issue->empty()) return stale(*issue);
  } else {
    auto status = sessionRuntimeStatusLocked(record);
    if (!status) return std::unexpected(status.error());
    if (!status->issue.empty()) return stale(status->issue);
    if (!status->running) {
      // While grace time is left the record is returned still starting, and a later sync looks
      // again. With exactly zero left it is already overdue and goes stale.
      auto left = detail::managedSessionStartupRemaining(currentTime(), record, sessionManagerTimings().startupGrace);
      if (left <= std::chrono::nanoseconds(0)) return stale(kReasonRuntimeNotRunning);
      return record;
    }
  }
  // Reached only when the host session is live and the runtime check passed. The promotion is
  // stored before it is returned, so a failed write is not reported as alive.
  if (record.State == kSessionStateStarting) {
    record.State = std::string(kSessionStateAlive);
    if (writeSessionRecordLocked(record)) return std::unexpected(UpstreamSocketError("could not update session status"));
  }
  return record;
}

// The entry for message operations, called with a record whose capability was verified earlier. It
// reads the stored record again and compares generations, so a session replaced since then is
// refused. A missing record gets the same answer as a wrong generation.
SocketResult<MessageSessionRecord> SessionManager::SyncSessionLivenessLocked(bool recover,
                                                                           const MessageSessionRecord& verified) {
  auto record = ReadSessionRecord(d().paths(), verified.session_id);
  if (!record || record->Generation != verified.generation)
    return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
  auto synced = syncSessionLivenessLockedWithOptions(std::move(*record), recover);
  if (!synced) return std::unexpected(synced.error());
  return MessageSessionRecordOf(*synced);
}

// Lists sessions after syncing each selected one, so asking for status can itself promote a
// starting session or put one aside. One failed sync fails the whole answer.
OperationResult SessionManager::sessionStatus(const base::Context& ctx, const SocketRequest& req) {
  Daemon& daemon = d();
  std::unique_lock<std::mutex> session = lockSessionForContext(daemon, ctx);
  const auto bot = RequestParamText(req, "bot"), profile = RequestParamText(req, "profile"),
             id = RequestParamText(req, "session_id");
  // An absent parameter matches every record, and those given must all match.
  auto keep = [&](const SessionRecord& r) {
    return (!bot || *bot == r.BotName) && (!profile || *profile == r.Profile) && (!id || *id == r.SessionID);
  };
  std::vector<SessionRecord> records;
  // A session sees only itself. The filters still apply, so a session that asks for another id
  // gets an empty list and not a refusal.
  if (req.Auth && req.Auth->Mode == "session") {
    auto own =
        detail::verifySessionCapabilityForStates(daemon.paths(), *req.Auth, {kSessionStateAlive, kSessionStateStarting});
    if (!own) return OperationResult::Fail(MakeSocketError("FORBIDDEN", "invalid session capability"));
    auto synced = syncSessionLivenessLockedWithOptions(*own, false);
    if (!synced) return OperationResult::Fail(synced.error());
    if (keep(*synced)) records.push_back(std::move(*synced));
  } else {
    auto listed = listSessionRecords();
    if (!listed) return OperationResult::Fail(UpstreamSocketError("could not read sessions", false));
    for (auto& r : *listed) {
      // Filtering comes before the sync, so sessions outside the selection are neither inspected
      // nor changed.
      if (!keep(r)) continue;
      auto synced = syncSessionLivenessLockedWithOptions(r, false);
      if (!synced) return OperationResult::Fail(synced.error());
      records.push_back(std::move(*synced));
    }
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(recordJSON(r));
  nlohmann::ordered_json out;
  out["sessions"] = std::move(list);
  // An ended record does not say why; the owner also sees each bot whose
  // last launch failed, and until when its automatic launches pause.
  nlohmann::ordered_json pauses = nlohmann::ordered_json::array();
  // Sessions, and requests for one session id, get an empty launch_pauses list; the key is present
  // either way.
  if (!(req.Auth && req.Auth->Mode == "session") && !id) {
    const base::TimePoint now = currentTime();
    for (const auto& p : launchBackoff_.Pauses(
             [](std::string_view program) { return LookUpRuntimeProgram(program).fingerprint; })) {
      if ((bot && *bot != p.bot) || (profile && *profile != p.profile)) continue;
      nlohmann::ordered_json entry;
      entry["profile"] = p.profile;
      entry["bot"] = p.bot;
      entry["failed_launches"] = p.failures;
      // A pause that has run out stays listed with a null paused_until, next to its failure count
      // and last error. Fractions of a second are dropped: a pause until 12:00:05.9 is shown as
      // 12:00:05.
      entry["paused_until"] = p.until > now ? nlohmann::ordered_json(base::FormatRFC3339(
                                                  std::chrono::time_point_cast<std::chrono::seconds>(p.until)))
                                            : nlohmann::ordered_json();
      entry["last_failure"] = {{"code", p.error.Code}, {"message", p.error.Message}};
      pauses.push_back(std::move(entry));
    }
  }
  out["launch_pauses"] = std::move(pauses);
  return OperationResult::Ok(out);
}

// Ends a session in a fixed order: settle the binding, store the dead state, kill the host
// session, release the claims, log. Claims are released late so that a refused kill on an ordinary
// host leaves them with the session.
OperationResult SessionManager::stopSession(const base::Context& ctx, const SocketRequest& req) {
  Daemon& daemon = d();
  std::unique_lock<std::mutex> session = lockSessionForContext(daemon, ctx);
  auto selected = selectSessionForMutation(daemon.paths(), req);
  if (!selected) return OperationResult::Fail(selected.error());
  auto prepared = preparePrincipalSessionRecordLocked(std::move(*selected));
  if (!prepared) return OperationResult::Fail(prepared.error());
  SessionRecord record = std::move(prepared->record);
  // The session was already ended through its binding, so its stored state and the messages
  // released there are the answer, and the host is not touched.
  if (prepared->handled) {
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["session_id"] = record.SessionID;
    out["state"] = record.State;
    out["released_messages"] = prepared->released;
    return OperationResult::Ok(out);
  }
  std::string reason = RequestParamText(req, "reason").value_or("");
  if (reason.empty()) reason = std::string(kReasonSessionStopped);

  bool current = true;
  if (sessionHostedOnDocker(record)) {
    auto isCurrent = principalDockerCleanupRecordCurrent(record);
    if (!isCurrent) return OperationResult::Fail(isCurrent.error());
    current = *isCurrent;
    // A Docker record that is no longer the current one must not take down the runtime in use now,
    // so the kill below is skipped for it.
    if (!current) {
      auto converged = convergeTerminalNewerPrincipalRuntimeLocked(ctx, record);
      if (!converged) return OperationResult::Fail(converged.error());
    }
  }
  auto controller = controllerForHost(record.Host);
  bool liveBeforeStop = false;
  // A record without a session name has nothing on the host to ask about or to kill.
  if (!record.SessionName.empty()) {
    auto has = controller->HasSession(ctx, record.SessionName);
    if (!has) return OperationResult::Fail(UpstreamSocketError("could not inspect session"));
    liveBeforeStop = *has;
  }
  // Kept for the rollback after a failed kill and for the log entry.
  const std::string previous = record.State;
  // Stored before the kill, so a failed write ends the request while the host session is still
  // untouched.
  record.State = std::string(kSessionStateDead);
  if (writeSessionRecordLocked(record)) return OperationResult::Fail(UpstreamSocketError("could not stop session"));

  std::optional<SocketError> dockerCleanup;
  // These two hosts get the kill even when no live session was found; elsewhere it is sent only to
  // a live one.
  const bool alwaysCleaned = hostOf(record) == kSessionHostZelk || sessionHostedOnDocker(record);
  if (current && !record.SessionName.empty() && (liveBeforeStop || alwaysCleaned)) {
    base::Error killed = controller->KillSession(ctx, record.SessionName);
    // Already gone is the outcome wanted, so the stop goes on. The flag is cleared because the log
    // entry is given it.
    if (base::Is(killed, errTmuxSessionNotRunning)) {
      liveBeforeStop = false;
    } else if (killed && sessionHostedOnDocker(record)) {
      // The record stays dead and the error waits until the claims are released and the stop is
      // logged. The caller then learns that the cleanup is still pending.
      dockerCleanup = UpstreamSocketError("principal session authority was revoked but runtime cleanup is still pending");
    } else if (killed) {
      // On other hosts the program may still be running, so the former state is written back and
      // the claims are left alone.
      SessionRecord restored = record;
      restored.State = previous;
      (void)writeSessionRecordLocked(restored);
      return OperationResult::Fail(UpstreamSocketError("could not stop session"));
    }
  }
  auto released = releaseSessionClaimsLocked(reason, record);
  if (!released) return OperationResult::Fail(released.error());
  logSessionDead(daemon.logger(), previous, reason, released->size(), liveBeforeStop, record);
  if (dockerCleanup) return OperationResult::Fail(*dockerCleanup);
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["session_id"] = record.SessionID;
  out["state"] = record.State;
  out["released_messages"] = *released;
  return OperationResult::Ok(out);
}

// Announces one message to a live session on request. The session lock is held throughout, so the
// record cannot change between the checks and the send.
OperationResult SessionManager::nudgeSession(const base::Context&, const SocketRequest& req) {
  Daemon& daemon = d();
  std::unique_lock<std::mutex> session(daemon.sessionMu());
  auto selected = selectSessionForMutation(daemon.paths(), req);
  if (!selected) return OperationResult::Fail(selected.error());
  const SessionRecord& record = *selected;
  // A starting session is refused too; only alive will do.
  if (record.State != kSessionStateAlive) return OperationResult::Fail(ConflictSocketError("session is not alive"));
  if (record.DailyReset && record.DailyReset->State == "requested") {
    return OperationResult::Fail(ConflictSocketError("session is resetting"));
  }
  const Time now = currentTime();
  // The copy carries its own operation name, so the bus lock and store reads are traced as the
  // preflight while the request itself stays unchanged.
  SocketRequest preflight = req;
  preflight.Op = "sessions.nudge_preflight";
  const std::string id = RequestParamText(req, "message_id").value_or("");
  // Declared outside the block so both results outlive the bus lock. That lock covers only the two
  // reads and is dropped before errors are sorted out and the nudge is sent.
  base::Result<MessageEnvelope> message = std::unexpected(base::Error());
  base::Result<bool> other = false;
  {
    auto bus = lockBusForSocketRequest(daemon, preflight);
    const base::Context traced = contextWithDiagnosticSocketRequest(base::Background(), preflight);
    message = getInboxMessageForContext(daemon, traced, record.Profile, id, "session.nudge_get_message");
    (void)runSocketStage(daemon, preflight, "session.nudge_has_active_other", [&] {
      // A claim the session holds on a different message counts here and later makes this one not
      // receivable.
      other = daemon.store().HasActiveSessionClaimForBotExcluding(
          base::Background(), sessionClaimHolder(record.SessionID, record.Generation), record.BotName, record.BotID,
          record.BotAgentID, id, now);
      return other ? base::Error() : other.error();
    });
  }
  if (!message) return OperationResult::Fail(classifyMessageStoreError(message.error()));
  if (!other) return OperationResult::Fail(classifyMessageStoreError(other.error()));
  // Profile and name are only the label half of the match; the stable bot ids are passed along
  // with it.
  const bool label = message->profile == record.Profile && message->bot_name == record.BotName;
  if (!StableBotIdentityOrLegacyLabelMatch(label, message->bot_id, message->bot_agent_id, record.BotID,
                                           record.BotAgentID)) {
    return OperationResult::Fail(MakeSocketError("FORBIDDEN", "message bot does not match session"));
  }
  if (!detail::messageReceivableForSessionNudge(*other, now, *message, record)) {
    return OperationResult::Fail(ConflictSocketError("message is not receivable by session"));
  }
  const base::Context nudgeCtx = contextWithDiagnosticSocketRequest(base::Background(), preflight);
  auto nudged = sendSessionNudgeLockedWithContext(nudgeCtx, record, *message);
  if (!nudged) return OperationResult::Fail(nudged.error());
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["message_id"] = id;
  out["session_id"] = nudged->SessionID;
  // attempted_at is present even when empty, while succeeded_at appears only if the send
  // succeeded.
  out["attempted_at"] = nudged->LastNudge.AttemptedAt.value_or("");
  if (nudged->LastNudge.SucceededAt) out["succeeded_at"] = *nudged->LastNudge.SucceededAt;
  return OperationResult::Ok(out);
}

// Each handler holds a share of the manager, so it lives as long as the hooks can call it.
void InstallSessionOperations(DaemonHooks& hooks, std::shared_ptr<SessionManager> manager) {
  hooks.Operations["sessions.stop"] = [manager](Daemon&, const base::Context& ctx, const SocketRequest& req) {
    return manager->stopSession(ctx, req);
  };
  hooks.Operations["sessions.status"] = [manager](Daemon&, const base::Context& ctx, const SocketRequest& req) {
    return manager->sessionStatus(ctx, req);
  };
  hooks.Operations["sessions.nudge"] = [manager](Daemon&, const base::Context& ctx, const SocketRequest& req) {
    return manager->nudgeSession(ctx, req);
  };
}

}  // namespace pellmorbus
