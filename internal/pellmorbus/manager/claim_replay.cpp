// The start-up replay of claims that live sessions hold and have not
// settled.
//
// A daemon killed after an agent's receive or ack reached it, but before
// the claim changed or its settlement was journalled, leaves the agent
// with a dropped connection and its session with the claim. The session
// then counts as busy: none of its bot's later messages is nudged, and the
// poller leases nothing new while the claimed message waits, until the
// claim's lease runs out. So once start-up repair has judged the claims
// (claims of sessions that are gone were taken back there), every live
// session that still holds a claim under a running lease, with no ack or
// release of it journalled, gets one nudge for that message again. The
// nudge is the ordinary line: the agent runs `messages receive`, which
// hands the holder its own claim back unchanged (MessageHandlers::
// receiveCloudMessage; a local claim is renewed by its holder), and then
// settles it. No claim is made, moved or settled here, so what the service
// sees is unchanged: its ack still goes out once, under the journal's
// operation id.
//
// One replay per claim and daemon start. It runs once per daemon (the
// handlers call it from the first ready-queue dispatch), and never types
// into a pane that is busy: it waits a short grace after the daemon's start
// first (an agent that tries its receive or ack again settles the claim by
// itself meanwhile, and a second nudge would only send it after a message
// it has settled), and a pane whose runtime is running a command
// (the agent's own receive or ack of this claim, queued while the daemon
// started) is waited for, and the claim looked at again once it is idle,
// so an agent that is settling the claim by itself is not nudged for it a
// second time. A replay is not an automatic nudge: it leaves the automatic
// schedule (and its attempt cap) as it was and reports nothing to the
// service. A further restart replays a claim that is still unsettled once
// more: the daemon cannot tell a lost answer from a slow agent, and a
// receive that returns the same claim does no harm.
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/diagnostics.h"
#include "internal/pellmorbus/daemon/logger.h"
#include "internal/pellmorbus/manager/nudge_state.h"
#include "internal/pellmorbus/manager/runtime_verification.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/cloud_util.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/identity_lock.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

// How long a busy pane is waited for before its claim is left alone.
constexpr auto kClaimReplayBusyPause = std::chrono::milliseconds(100);
constexpr int kClaimReplayBusyChecks = 100;

bool replayResetRequested(const SessionRecord& r) { return r.DailyReset && r.DailyReset->State == "requested"; }

// An ack, or a release other than that of a declined duplicate lease.
bool replaySettlingOperation(const CloudNotificationClaimOperation& op) {
  if (op.Operation == kClaimOperationAck) return true;
  return op.Operation == kClaimOperationRelease && op.ReleaseReason != kReleaseReasonDuplicateDeclined;
}

}  // namespace

void SessionManager::ReplayUnsettledClaimNudges(const base::Context& ctx) {
  Daemon* daemon = this->daemon();
  if (!daemon || !handlers_ || ctx.Done()) return;
  std::vector<ClaimReplay> claims;
  {
    std::unique_lock<std::mutex> session = lockSessionForContext(*daemon, ctx);
    auto records = listSessionRecords();
    if (!records) {
      daemon->logger().write(LogLevel::kWarn, "session.claim_replay_failed", {{"error", records.error().Message()}});
      return;
    }
    base::Result<std::vector<MessageEnvelope>> claimed = std::vector<MessageEnvelope>{};
    {
      auto bus = lockBusForContext(*daemon, ctx);
      claimed = daemon->store().ListClaimedMessages(base::Background());
    }
    if (!claimed) {
      daemon->logger().write(LogLevel::kWarn, "session.claim_replay_failed", {{"error", claimed.error().Message()}});
      return;
    }
    const Time now = currentTime();
    for (const SessionRecord& r : *records) {
      if (r.State != kSessionStateAlive || replayResetRequested(r)) continue;
      for (const MessageEnvelope& m : *claimed) {
        if (m.profile == r.Profile && detail::messageReplayableForSessionNudge(now, m, r))
          claims.push_back({r.SessionID, r.Generation, m.profile, m.id});
      }
    }
  }
  if (claims.empty()) return;
  // Off the start-up path: a pane may have to be waited for until the
  // daemon serves the command its agent is running.
  base::Context bg = ctx;
  const base::TimePoint due = daemon->startedAt() + kRestartAnnounceGrace;
  auto run = [this, bg, claims, due] {
    // An agent whose receive or ack met the daemon down and tries again
    // settles the claim itself within the grace; only then is a claim
    // still unsettled announced again (each claim is looked at anew).
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - currentTime());
    if (wait > std::chrono::nanoseconds::zero() && !base::SleepWithContext(bg, wait)) return;
    for (const ClaimReplay& c : claims) {
      if (bg.Done()) return;
      replayClaimNudge(bg, c);
    }
  };
  if (!daemon->startBackgroundTask(run)) {
    daemon->logger().write(LogLevel::kWarn, "session.claim_replay_failed", {{"error", "daemon is closing"}});
  }
}

void SessionManager::replayClaimNudge(const base::Context& ctx, const ClaimReplay& c) {
  Daemon& daemon = d();
  SocketRequest req = detail::internalCloudReleaseSocketRequest(detail::kClaimReplayNudgeOp, c.profile, c.message_id);
  const base::Context replayCtx = base::WithValue(ctx, socketRequestContextKey, req);
  auto logged = [&](LogLevel level, std::string_view event, nlohmann::json extra) {
    extra["profile"] = c.profile;
    extra["message_id"] = c.message_id;
    extra["session_id"] = c.session_id;
    extra["session_generation"] = c.generation;
    daemon.logger().write(level, event, extra);
  };
  for (int check = 0;; ++check) {
    if (ctx.Done()) return;
    {
      ProfileIdentityReadLock identity(&daemon.profileIdentityMu());
      std::unique_lock<std::mutex> session = lockSessionForContext(daemon, replayCtx);
      auto record = ReadSessionRecord(daemon.paths(), c.session_id);
      if (!record || record->State != kSessionStateAlive || record->Generation != c.generation ||
          replayResetRequested(*record)) {
        return logged(LogLevel::kInfo, "session.claim_replay_skipped", {{"reason", "session_changed"}});
      }
      base::Result<MessageEnvelope> message = std::unexpected(base::Error());
      {
        auto bus = lockBusForContext(daemon, replayCtx);
        message = daemon.store().GetMessage(base::Background(), c.profile, c.message_id);
      }
      if (!message) return logged(LogLevel::kWarn, "session.claim_replay_failed", {{"error", message.error().Message()}});
      // Settled, released or taken back since it was listed.
      if (!detail::messageReplayableForSessionNudge(currentTime(), *message, *record)) {
        return logged(LogLevel::kInfo, "session.claim_replay_skipped", {{"reason", "claim_settled"}});
      }
      if (message->source == kSourceCloud && claimJournal_) {
        auto pending = claimJournal_->ListPendingCloudNotificationClaimOperationsForLocalMessage(c.profile, c.message_id);
        if (!pending) return logged(LogLevel::kWarn, "session.claim_replay_failed", {{"error", pending.error().Message()}});
        for (const auto& op : *pending) {
          if (replaySettlingOperation(op)) {
            return logged(LogLevel::kInfo, "session.claim_replay_skipped", {{"reason", "settlement_journalled"}});
          }
        }
      }
      auto notReady = verifySessionRuntimeForNudgeLocked(*record, session);
      if (!notReady) {
        auto nudged = sendSessionNudgeLockedWithContext(replayCtx, *record, *message);
        if (!nudged) {
          if (!detail::sessionPaneBusyRefusal(nudged.error()))
            return logged(LogLevel::kWarn, "session.claim_replay_failed",
                          {{"error_code", nudged.error().Code}, {"error", nudged.error().Message}});
        } else {
          return logged(LogLevel::kInfo, "session.claim_replayed", nlohmann::json::object());
        }
      } else if (!detail::sessionPaneBusyRefusal(*notReady)) {
        return logged(LogLevel::kWarn, "session.claim_replay_failed",
                      {{"error_code", notReady->Code}, {"error", notReady->Message}});
      }
    }
    // The agent is running something (perhaps its own receive or ack of
    // this claim): look again once it is done.
    if (check + 1 >= kClaimReplayBusyChecks) {
      return logged(LogLevel::kWarn, "session.claim_replay_skipped", {{"reason", "pane_busy"}});
    }
    if (!base::SleepWithContext(ctx, kClaimReplayBusyPause)) return;
  }
}

}  // namespace pellmorbus
