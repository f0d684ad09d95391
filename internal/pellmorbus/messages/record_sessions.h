// The handlers' session manager until the managed-session subsystem is
// plugged in: it knows the sessions whose records and capability files are
// on disk, verifies a session-mode request against them and treats every
// "alive" record as live. It launches nothing and nudges nothing, so ready
// messages wait in their queue.
#pragma once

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
  // left out).
  std::vector<SessionNudgeState> AutomaticNudgeBlockRecords() override;

 private:
  Paths paths_;
};

MessageSessionRecord MessageSessionRecordOf(const SessionRecord& record);
SessionNudgeState SessionNudgeStateOf(const SessionRecord& record);

}  // namespace pellmorbus
