// The handlers' session manager until the managed-session subsystem is
// plugged in: it knows the sessions whose records and capability files are
// on disk, verifies a session-mode request against them and treats every
// "alive" record as live. It launches nothing and nudges nothing, so ready
// messages wait in their queue.
#pragma once

#include <atomic>

#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/messages/services.h"

namespace pellmorbus {

struct SessionRecord;

class RecordSessionManager : public InertSessionManager {
 public:
  explicit RecordSessionManager(Paths paths) : paths_(std::move(paths)) {}

  // The record of a session auth in state "alive" or "starting" whose
  // capability file holds the auth's capability.
  SocketResult<MessageSessionRecord> VerifySessionCapability(const SocketAuth& auth) override;
  // The nudge bookkeeping of every readable record (unreadable ones are
  // left out), as SessionNudgeStateOf gives it for NudgeScheduleStart().
  std::vector<SessionNudgeState> AutomaticNudgeBlockRecords() override;

  // The start of the daemon served: automatic nudges that succeeded before
  // it were typed by an earlier daemon (SessionNudgeStateOf). Unset (the
  // epoch), every hold-back counts.
  void SetNudgeScheduleStart(Time start) { scheduleStart_.store(start, std::memory_order_release); }
  Time NudgeScheduleStart() const { return scheduleStart_.load(std::memory_order_acquire); }

 private:
  Paths paths_;
  std::atomic<Time> scheduleStart_{Time{}};
};

MessageSessionRecord MessageSessionRecordOf(const SessionRecord& record);
// The record's nudge bookkeeping. An automatic nudge whose success is
// recorded before scheduleStart keeps its count, but holds the message back
// only until kRestartAnnounceGrace after scheduleStart (or its own next
// eligible time when that is sooner), never for good: it was typed by an
// earlier daemon, and the agent's answer to it (its receive) may have gone
// down with that daemon, which a new one cannot tell from an agent that let
// the nudge pass. So after a restart a message whose answer never came is
// nudged again once the grace is over, rather than waiting out an interval
// or the cap for good while a daemon that keeps being restarted
// mid-delivery never sees an answer; and an agent that is still trying its
// receive against the restarted daemon is not handed a second nudge of the
// same message, one per restart, which it would run against a message it
// has settled meanwhile.
SessionNudgeState SessionNudgeStateOf(const SessionRecord& record, Time scheduleStart = {});

}  // namespace pellmorbus
