// When the daemon's agent sync supervisor acts next, as it last said: for
// the refusals and checks that wait on a principal's pass (a Docker launch
// that waits for the agent's first published generation, say) to tell the
// user when that comes. It lives in the memory of the process the
// supervisor runs in (the daemon); elsewhere nothing is known.
//
//   agentSyncPassStarted();                       // the supervisor, per pass
//   agentSyncPassEnded(next, backoffByPrincipal);
//   AgentSyncTiming t = agentSyncTimingFor(origin, principalID);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace pellmorsync {

// One principal held back after a failed pass.
struct AgentSyncBackoff {
  base::TimePoint NextAttemptAt;
  std::string LastError;
};

// What is known of one principal's next pass.
struct AgentSyncTiming {
  bool Running = false;      // a supervisor runs in this process
  bool PassRunning = false;  // one of its passes runs now
  std::optional<base::TimePoint> NextPassAt;  // when its next pass starts
  // The principal's back-off: no pass takes it before NextAttemptAt.
  std::optional<AgentSyncBackoff> Backoff;
};

// The supervisor's reports: a pass begins; a pass ended, the next one starts
// at nextPass, and these principals (by agentSyncPrincipalKey) are in
// back-off; the supervisor stopped.
void agentSyncPassStarted();
void agentSyncPassEnded(base::TimePoint nextPass, std::map<std::string, AgentSyncBackoff> backoff);
void agentSyncSupervisorStopped();

AgentSyncTiming agentSyncTimingFor(std::string_view origin, std::string_view principalID);

// When the principal's next pass can take it: now while a pass runs (it
// may be in it), else the later of the next pass and its back-off; none
// when no supervisor runs here.
std::optional<base::TimePoint> agentSyncNextChance(const AgentSyncTiming& t, base::TimePoint now);

// "in about 48 s (at 2026-03-04T19:04:35Z)", "in about 3 min (at …)", or
// "now" for a time that has come.
std::string describeAgentSyncWhen(base::TimePoint at, base::TimePoint now);

}  // namespace pellmorsync
