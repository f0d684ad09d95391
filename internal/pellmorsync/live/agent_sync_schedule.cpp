#include "internal/pellmorsync/live/agent_sync_schedule.h"

#include <mutex>

#include "internal/base/text.h"
#include "internal/pellmorsync/live/agent_sync_pass.h"

namespace pellmorsync {

namespace {

struct agentSyncTimingState {
  std::mutex mu;
  bool running = false;
  bool passRunning = false;
  std::optional<base::TimePoint> nextPass;
  std::map<std::string, AgentSyncBackoff> backoff;
};

agentSyncTimingState& agentSyncTimingStore() {
  static agentSyncTimingState* s = new agentSyncTimingState();
  return *s;
}

}  // namespace

void agentSyncPassStarted() {
  agentSyncTimingState& s = agentSyncTimingStore();
  std::lock_guard lock(s.mu);
  s.running = true;
  s.passRunning = true;
}

void agentSyncPassEnded(base::TimePoint nextPass, std::map<std::string, AgentSyncBackoff> backoff) {
  agentSyncTimingState& s = agentSyncTimingStore();
  std::lock_guard lock(s.mu);
  s.running = true;
  s.passRunning = false;
  s.nextPass = nextPass;
  s.backoff = std::move(backoff);
}

void agentSyncSupervisorStopped() {
  agentSyncTimingState& s = agentSyncTimingStore();
  std::lock_guard lock(s.mu);
  s.running = false;
  s.passRunning = false;
  s.nextPass.reset();
  s.backoff.clear();
}

AgentSyncTiming agentSyncTimingFor(std::string_view origin, std::string_view principalID) {
  agentSyncTimingState& s = agentSyncTimingStore();
  std::lock_guard lock(s.mu);
  AgentSyncTiming t{.Running = s.running, .PassRunning = s.passRunning, .NextPassAt = s.nextPass, .Backoff = {}};
  if (auto it = s.backoff.find(agentSyncPrincipalKey(origin, principalID)); it != s.backoff.end()) {
    t.Backoff = it->second;
  }
  return t;
}

std::optional<base::TimePoint> agentSyncNextChance(const AgentSyncTiming& t, base::TimePoint now) {
  if (!t.Running) return std::nullopt;
  if (t.PassRunning && !t.Backoff) return now;
  std::optional<base::TimePoint> at = t.NextPassAt;
  // A principal in back-off waits for the first pass at or after its next
  // attempt.
  if (t.Backoff && (!at || *at < t.Backoff->NextAttemptAt)) at = t.Backoff->NextAttemptAt;
  if (!at) return t.PassRunning ? std::optional<base::TimePoint>(now) : std::nullopt;
  return *at;
}

std::string describeAgentSyncWhen(base::TimePoint at, base::TimePoint now) {
  if (at <= now) return "now";
  const auto left = std::chrono::ceil<std::chrono::seconds>(at - now).count();
  std::string in = left < 120 ? base::Sprintf("in about %d s", left)
                              : base::Sprintf("in about %d min", (left + 59) / 60);
  return in + " (at " + base::FormatRFC3339(at) + ")";
}

}  // namespace pellmorsync
