// Nudges: the one line typed into a managed session's pane that tells the
// agent a message waits, the pipeline that delivers it (checks, the
// attempt recorded, typed, submitted, proven, the success recorded), and
// the queue-head nudges the launch, the dispatch and the end of a message
// operation ask for.
//
// Locks: the caller holds the session lock; a session's nudge lock is held
// from typing to the end of the submission, and is given up before the
// session lock is (the missing-session revalidation waits for a Docker
// lease with the session lock released).
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/log_events.h"
#include "internal/pellmorbus/daemon/stages.h"
#include "internal/pellmorbus/manager/nudge_state.h"
#include "internal/pellmorbus/manager/lock_helpers.h"
#include "internal/pellmorbus/manager/runtime_verification.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/manager/timings.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/messages/ready_dispatch.h"
#include "internal/pellmorbus/messages/record_sessions.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/session_files.h"
#include "internal/pellmorbus/session/startup_prompt.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

constexpr std::string_view kNudgeAction = "session nudge";


bool nudgeGone(const base::Error& err) { return base::Is(err, errTmuxSessionNotRunning); }
bool resetRequested(const SessionRecord& r) { return r.DailyReset && r.DailyReset->State == "requested"; }


}  // namespace

SocketResult<SessionRecord> SessionManager::sendSessionNudgeLockedWithContext(const base::Context& ctx,
                                                                             SessionRecord record,
                                                                             const MessageEnvelope& given) {
  Daemon& daemon = d();
  const bool automatic = detail::automaticNudgeContext(ctx);
  // A claim replay re-announces a claim after a restart: it is neither
  // counted against the automatic schedule nor reported to the service (the
  // agent's receive reports the handling again).
  const bool replay = detail::claimReplayNudgeContext(ctx);
  if (ctx.Done()) return record;
  const std::string messageID = given.id;
  auto fail = [&](std::string_view stage, const SocketError& err) -> SocketResult<SessionRecord> {
    logNudgeFailed(daemon.logger(), messageID, stage, err.Code, record);
    return std::unexpected(err);
  };
  if (record.State != kSessionStateAlive) return fail("preflight", ConflictSocketError("session is not alive"));
  if (resetRequested(record)) return fail("preflight", ConflictSocketError("session is resetting"));
  if (messageID.empty()) return std::unexpected(MakeSocketError("VALIDATION_ERROR", "invalid message id"));

  detail::lentSessionLock session(daemon.sessionMu());
  auto message = currentReceivableMessageForSessionNudge(ctx, messageID, record, session.get());
  if (!message) return fail("preflight", message.error());

  auto live = recoverLiveTmuxSessionLockedWithOptions({.releaseClaimsOnFailure = true}, record);
  if (!live) return fail("liveness", live.error());
  record = live->record;
  if (!live->live) {
    auto marked = markSessionStaleLockedWithOptions(kReasonTmuxSessionMissing, true, std::nullopt, record);
    if (!marked) return fail("liveness", marked.error());
    record.State = std::string(kSessionStateStale);
    return fail("liveness", ConflictSocketError("session is not running"));
  }
  if (auto err = verifySessionRuntimeForNudgeLocked(record, session.get())) return fail("runtime", *err);
  message = currentReceivableMessageForSessionNudge(ctx, messageID, record, session.get());
  if (!message) return fail("pre_send", message.error());

  const std::optional<std::string> generation = claimGeneration(*message);
  const std::string key = detail::automaticNudgeKey(messageID, generation);
  const std::string now = BusTime(currentTime());

  // A Claude runtime blocked in `messages wait --rewake` for this session
  // takes the message itself: nothing is typed.
  if (record.Runtime == "claude" &&
      daemon.listenerRegistry().hasPullWaiter(record.Profile, record.SessionID, record.Generation)) {
    record.LastNudge = LastNudgeRecord{};
    record.LastNudge.MessageID = messageID;
    record.LastNudge.PaneTarget = record.PaneTarget;
    record.LastNudge.AttemptedAt = now;
    record.LastNudge.SucceededAt = now;
    record.LastNudge.ClaimGeneration = generation;
    record.AutomaticNudges.erase(key);
    if (writeSessionRecordLocked(record)) return fail("record_async_rewake", UpstreamSocketError("could not record nudge"));
    logNudgeSkippedAsyncRewake(daemon.logger(), messageID, record);
    return record;
  }

  auto text = detail::formatTmuxNudge(record.BotName, messageID);
  if (!text) return fail("format", MakeSocketError("VALIDATION_ERROR", "invalid nudge text"));
  std::optional<LastNudgeRecord> previous;
  if (auto it = record.AutomaticNudges.find(key); it != record.AutomaticNudges.end()) previous = it->second;

  record.LastNudge = LastNudgeRecord{};
  record.LastNudge.MessageID = messageID;
  record.LastNudge.PaneTarget = record.PaneTarget;
  record.LastNudge.AttemptedAt = now;
  record.LastNudge.ClaimGeneration = generation;
  if (writeSessionRecordLocked(record)) return fail("record_attempt", UpstreamSocketError("could not record nudge"));
  if (ctx.Done()) return record;
  logNudgeAttempted(daemon.logger(), messageID, record);

  // Typing: under the session's nudge lock, given up before anything that
  // may give up the session lock.
  std::unique_lock<std::mutex> nudgeLock = nudgeLocks_.lock(record.SessionName);
  auto controller = controllerForHost(record.Host);
  auto missingSession = [&](std::string_view stage) -> SocketResult<SessionRecord> {
    nudgeLock.unlock();
    auto revalidated = revalidateMissingPrincipalDockerSessionLocked(record, session.get());
    if (!revalidated) return fail(stage, revalidated.error());
    if (!sessionStateLive(revalidated->record.State)) return fail(stage, ConflictSocketError("session is not running"));
    if (revalidated->present) return fail(stage, UpstreamSocketError("principal session runtime changed during nudge"));
    record = revalidated->record;
    auto marked = markSessionStaleLockedWithOptions(kReasonTmuxSessionMissing, true, std::nullopt, record);
    if (!marked) return fail(stage, marked.error());
    record.State = std::string(kSessionStateStale);
    return fail(stage, ConflictSocketError("session is not running"));
  };

  std::optional<SessionFileSnapshot> snapshot;
  if (detail::runtimeSessionFileChecked(record)) {
    auto taken = claudeSessionFileSnapshot(record);
    if (!taken) return fail("session_file", UpstreamSocketError("could not inspect runtime session file"));
    snapshot = *taken;
  }
  detail::PromptResult typed = sendPrompt(ctx, *controller, record.PaneTarget, *text);
  if (typed.err) {
    if (nudgeGone(typed.err)) return missingSession(typed.step);
    return fail(typed.step, UpstreamSocketError("could not nudge session"));
  }
  if (ctx.Done() || waitForTmuxSubmitSettle(ctx)) return record;
  if (base::Error err = controller->SendEnter(ctx, record.PaneTarget)) {
    if (nudgeGone(err)) return missingSession("send_enter");
    return fail("send_enter", UpstreamSocketError("could not submit session nudge"));
  }
  if (snapshot) {
    const SessionManagerTimings& t = sessionManagerTimings();
    auto grew = WaitForSessionFileGrowth(ctx, snapshot->path, *snapshot, t.submissionProofWait, t.submissionProofPoll);
    if (!grew) return fail("session_file", UpstreamSocketError("could not verify runtime received " + std::string(kNudgeAction)));
    if (!*grew) return fail("session_file", UpstreamSocketError("runtime did not record " + std::string(kNudgeAction)));
  }
  nudgeLock.unlock();

  const std::string succeeded = BusTime(currentTime());
  record.LastNudge.SucceededAt = succeeded;
  bool repeat = false;
  if (replay) {
    // The automatic entries stay as they were.
  } else if (automatic) {
    const bool same = previous && previous->MessageID == messageID && previous->ClaimGeneration == generation;
    repeat = same && previous->SucceededAt.has_value();
    // The attempt cap counts the nudges of this daemon: answers to an
    // earlier daemon's nudges may have gone down with it, so a count carried
    // across restarts would leave a message stuck after its first nudge
    // here, never repeated however that nudge fares.
    const bool earlierDaemon = same && previous->SucceededAt && [&] {
      auto at = ParseStoreTime(*previous->SucceededAt);
      return at && *at < NudgeScheduleStart();
    }();
    record.LastNudge.AttemptCount = same && !earlierDaemon ? previous->AttemptCount + 1 : 1;
    auto next = detail::nextAutomaticNudgeDeadline(record.LastNudge.AttemptCount, currentTime());
    if (next.capped) {
      record.LastNudge.Stuck = true;
      record.LastNudge.FailureReason = std::string(kAutomaticNudgeAttemptCapReason);
    } else if (next.at) {
      record.LastNudge.NextEligibleAt = BusTime(*next.at);
    }
    detail::setAutomaticNudgeState(record, record.LastNudge);
  } else {
    record.AutomaticNudges.erase(key);
  }
  if (writeSessionRecordLocked(record)) return fail("record_success", UpstreamSocketError("could not record nudge"));
  refreshMessageSpoolNudgeAfterSend(ctx, messageID, record);
  logNudgeSucceeded(daemon.logger(), messageID, record);

  if (message->source == kSourceCloud && handlers_ && !replay && !(automatic && repeat && !record.LastNudge.Stuck)) {
    if (record.LastNudge.Stuck) {
      handlers_->publishCloudHandlingClearBestEffortAsyncForProfiles(record.Profile, message->profile, messageID,
                                                                     "failed");
    } else {
      handlers_->publishCloudHandlingStartBestEffortAsyncForProfiles(record.Profile, message->profile, messageID);
    }
  }
  return record;
}

// ---- queue-head nudges ----

SocketResult<bool> SessionManager::sessionHasActiveClaimLocked(const base::Context& ctx, const SessionRecord& record) {
  Daemon& daemon = d();
  auto bus = lockBusForContext(daemon, ctx);
  base::Result<bool> has = false;
  base::Error err = runSocketStageForContext(daemon, ctx, "nudge.has_active_claim", [&] {
    has = daemon.store().HasActiveSessionClaimForBot(base::Background(),
                                                     sessionClaimHolder(record.SessionID, record.Generation),
                                                     record.BotName, record.BotID, record.BotAgentID, Time{});
    return has ? base::Error() : has.error();
  });
  if (err || !has) return std::unexpected(classifyMessageStoreError(err ? err : has.error()));
  return *has;
}

SocketResult<std::pair<SessionRecord, bool>> SessionManager::refreshNudgeSessionRecordLocked(
    const SessionRecord& record) {
  auto fresh = ReadSessionRecord(d().paths(), record.SessionID);
  if (!fresh) return std::unexpected(UpstreamSocketError("could not read session"));
  bool usable = fresh->State == kSessionStateAlive && fresh->Generation == record.Generation && !resetRequested(*fresh);
  return std::pair<SessionRecord, bool>{*fresh, usable};
}

SocketResult<bool> SessionManager::nudgeReadyQueueHeadLockedWithContext(const base::Context& ctx,
                                                                       SessionRecord record, bool replayed) {
  Daemon& daemon = d();
  if (ctx.Done() || resetRequested(record)) return false;
  const SocketRequest* carried = socketRequestFromContext(ctx);
  const SocketRequest req = carried ? *carried : ReadyQueueDispatchRequest(record.Profile, "");
  InboxFilter filter;
  filter.profile = record.Profile;
  filter.bot_name = record.BotName;
  std::optional<MessageWaitSummary> head;
  for (;;) {
    std::vector<SessionNudgeState> states;
    if (auto listed = listSessionRecords()) {
      for (const auto& r : *listed) states.push_back(SessionNudgeStateOf(r, NudgeScheduleStart()));
    }
    base::Result<std::optional<MessageWaitSummary>> found;
    {
      auto bus = lockBusForContext(daemon, ctx);
      found = handlers_->waitReadyMessageSummaryForDispatchLocked(req, currentTime(), states, filter);
    }
    if (found) {
      head = *found;
      break;
    }
    const auto* stale = AsStaleFerlinsTaskTargetError(found.error());
    if (!stale) return std::unexpected(classifyMessageStoreError(found.error()));
    const std::string profile = stale->Profile, id = stale->MessageID;
    base::Result<MessageEnvelope> quarantined = std::unexpected(base::Error());
    {
      detail::sessionUnlocked unlocked(daemon.sessionMu());
      quarantined = handlers_->quarantineCloudMessageForStaleFerlinsTaskTarget(req, profile, id, currentTime());
    }
    if (!quarantined) return std::unexpected(classifyMessageStoreError(quarantined.error()));
    auto fresh = refreshNudgeSessionRecordLocked(record);
    if (!fresh) return std::unexpected(fresh.error());
    record = fresh->first;
    if (!fresh->second || ctx.Done()) return false;
  }
  if (!head || ctx.Done()) return false;

  if (replayed && record.LastNudge.MessageID == head->message_id && record.LastNudge.SucceededAt) {
    auto live = recoverLiveTmuxSessionLockedWithOptions({.releaseClaimsOnFailure = true}, record);
    if (!live) return std::unexpected(live.error());
    if (live->live) {
      record = live->record;
      if (record.LastNudge.MessageID == head->message_id && record.LastNudge.SucceededAt &&
          !record.PaneTarget.empty() && record.LastNudge.PaneTarget == record.PaneTarget) {
        detail::lentSessionLock session(daemon.sessionMu());
        if (auto err = verifySessionRuntimeForNudgeLocked(record, session.get())) return std::unexpected(*err);
        return true;
      }
    }
  }
  base::Result<MessageEnvelope> message = std::unexpected(base::Error());
  {
    auto bus = lockBusForContext(daemon, ctx);
    message = getInboxMessageForContext(daemon, ctx, record.Profile, head->message_id, "nudge.queue_get_message");
  }
  if (!message) return std::unexpected(classifyMessageStoreError(message.error()));
  if (ctx.Done()) return false;
  auto nudged = sendSessionNudgeLockedWithContext(ctx, record, *message);
  if (!nudged) return std::unexpected(nudged.error());
  return true;
}

SocketResult<bool> SessionManager::nudgeIdleHeadLocked(const base::Context& ctx, const SessionRecord& record,
                                                       bool replayed, bool& refused) {
  refused = false;
  auto active = sessionHasActiveClaimLocked(ctx, record);
  if (!active) return std::unexpected(active.error());
  if (*active || resetRequested(record)) return false;
  auto nudged = nudgeReadyQueueHeadLockedWithContext(ctx, record, replayed);
  if (!nudged && detail::sessionPaneBusyRefusal(nudged.error())) {
    refused = true;
    return false;
  }
  return nudged;
}

SocketResult<bool> SessionManager::nudgeReadyQueueHeadIfIdleLockedWithContext(const base::Context& ctx,
                                                                             const SessionRecord& record,
                                                                             bool replayed) {
  bool refused = false;
  auto nudged = nudgeIdleHeadLocked(ctx, record, replayed, refused);
  if (refused && detail::runtimeSessionFileChecked(record)) scheduleBusyHeadNudgeLocked(record, replayed);
  return nudged;
}

// A zelk Claude session counts as busy for a while after each line of its
// transcript, and the startup instruction's proof is that very line: the
// launch's nudge of the message that started the session, and the nudge
// of the next message right after the agent's ack, are refused by
// construction. Nothing else comes for a local message (the poller's
// passes may be far apart or, for a profile without cloud intake, never
// reach the queue), so the refusal is followed up here: once the transcript
// has been quiet, and then at growing pauses while it is not, within the
// retry window.
void SessionManager::scheduleBusyHeadNudgeLocked(const SessionRecord& record, bool replayed) {
  Daemon* daemon = this->daemon();
  if (!daemon) return;
  const std::string key = record.SessionID + "|" + record.Generation;
  {
    std::lock_guard l(busyNudgeMu_);
    auto [it, added] = busyNudgeSessions_.try_emplace(key, replayed);
    // One try pending per session; it nudges as a replay only when every
    // refused nudge was one.
    if (!added) {
      it->second = it->second && replayed;
      return;
    }
  }
  if (!daemon->startBackgroundTask([this, key, record] { retryBusyHeadNudge(key, record); })) {
    std::lock_guard l(busyNudgeMu_);
    busyNudgeSessions_.erase(key);
  }
}

std::chrono::nanoseconds SessionManager::transcriptQuietRemaining(const SessionRecord& record) const {
  const std::chrono::nanoseconds quiet = sessionManagerTimings().sessionFileQuiet;
  auto snapshot = claudeSessionFileSnapshot(record);
  if (!snapshot || !snapshot->exists) return quiet;
  // A modification time ahead of the clock counts as written just now.
  const auto age = std::max<std::chrono::nanoseconds>(std::chrono::system_clock::now() - snapshot->mod_time,
                                                      std::chrono::nanoseconds::zero());
  return std::max<std::chrono::nanoseconds>(quiet - age, sessionManagerTimings().pollInterval);
}

void SessionManager::retryBusyHeadNudge(const std::string& key, SessionRecord record) {
  Daemon& daemon = d();
  const base::Context& ctx = daemon.baseContext();
  const SessionManagerTimings& timings = sessionManagerTimings();
  const base::TimePoint until = currentTime() + timings.busyNudgeRetryWindow;
  const std::string sessionID = record.SessionID, generation = record.Generation;
  // Called with the session lock held, so that a refusal after the decision
  // to stop schedules a try of its own.
  auto finish = [&] {
    std::lock_guard l(busyNudgeMu_);
    busyNudgeSessions_.erase(key);
  };
  std::chrono::nanoseconds pause = std::chrono::nanoseconds::zero();
  for (;;) {
    if (!base::SleepWithContext(ctx, std::max(pause, transcriptQuietRemaining(record)))) return finish();
    ProfileIdentityReadLock identity(&daemon.profileIdentityMu());
    std::unique_lock<std::mutex> session = lockSessionForContext(daemon, ctx);
    auto fresh = ReadSessionRecord(daemon.paths(), sessionID);
    if (ctx.Done() || !fresh || fresh->State != kSessionStateAlive || fresh->Generation != generation) return finish();
    record = *fresh;
    bool replayed = false;
    {
      std::lock_guard l(busyNudgeMu_);
      replayed = busyNudgeSessions_[key];
    }
    bool refused = false;
    // Nudged, nothing due, a claim taken meanwhile, or a failure that the
    // pipeline has logged: this try is over.
    (void)nudgeIdleHeadLocked(ctx, record, replayed, refused);
    if (!refused) return finish();
    if (currentTime() >= until) {
      daemon.logger().write(LogLevel::kWarn, "session.busy_nudge_abandoned", sessionLogData(record));
      return finish();
    }
    pause = pause == std::chrono::nanoseconds::zero() ? timings.sessionFileQuiet
                                                      : std::min(pause * 2, timings.busyNudgeRetryPauseLongest);
  }
}

SocketResult<bool> SessionManager::nudgeStaleReadyMessagesLockedWithContext(const base::Context& ctx, bool,
                                                                           const std::vector<std::string>& released,
                                                                           const SessionRecord& record) {
  if (released.empty()) return false;
  return nudgeReadyQueueHeadIfIdleLockedWithContext(ctx, record, false);
}

std::optional<SocketError> SessionManager::NudgeReadyQueueHeadIfIdleLocked(const base::Context& ctx, bool replayed,
                                                                          const MessageSessionRecord& verified) {
  auto record = ReadSessionRecord(d().paths(), verified.session_id);
  if (!record || record->Generation != verified.generation) return std::nullopt;
  auto nudged = nudgeReadyQueueHeadIfIdleLockedWithContext(ctx, *record, replayed);
  if (!nudged) return nudged.error();
  return std::nullopt;
}

void SessionManager::NudgeNextReadyForAuthority(const messageAuthority& authority) {
  Daemon* daemon = this->daemon();
  if (!daemon) return;
  if (!authority.IsSession()) {
    if (auto* handlers = messageHandlers()) handlers->wakeCodexListenPoller(authority.profile, authority.bot_name);
    return;
  }
  const base::Context ctx = base::Background();
  ProfileIdentityReadLock identity(&daemon->profileIdentityMu());
  std::unique_lock<std::mutex> session = lockSessionForContext(*daemon, ctx);
  auto record = ReadSessionRecord(daemon->paths(), *authority.session_id);
  if (!record || record->State != kSessionStateAlive || record->Generation != authority.session_generation ||
      resetRequested(*record)) {
    return;
  }
  (void)nudgeReadyQueueHeadIfIdleLockedWithContext(ctx, *record, false);
}

}  // namespace pellmorbus
