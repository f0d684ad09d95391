// The daemon's library sync workers: a periodic full pass of the human
// library (every 180 s with local sync v2, else 30 s), a scan of the local
// projection files every 2 s, the live-events session (with its 5 s
// configuration monitor and a back-off of 2 s to 60 s), and, with local sync
// v2 and a migrated human binding, the agent sync supervisor, which runs a
// supervisor pass about every minute and keeps each agent's health with
// exponential back-off in sync/principal-health.json.
//
// startSyncWorker starts them and returns; they end with the run context,
// or at stopSyncWorker, which joins them. None holds a daemon lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/time.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/live/agent_sync_pass.h"
#include "internal/pellmorsync/live/live_sync.h"

namespace pellmor::cmd {

inline constexpr std::string_view kSyncWorkerLogComponent = "sync.library";
inline constexpr std::chrono::seconds kSyncPeriodicIntervalV2{180};
inline constexpr std::chrono::seconds kSyncPeriodicInterval{30};
inline constexpr std::chrono::seconds kSyncWatchInterval{2};
inline constexpr std::chrono::seconds kSyncLiveBackoffStart{2};
inline constexpr std::chrono::seconds kSyncLiveBackoffMax{60};
inline constexpr std::chrono::seconds kSyncLiveMonitorInterval{5};
inline constexpr std::chrono::seconds kSyncLiveResetAfter{60};
inline constexpr std::chrono::seconds kAgentSyncInterval{60};

// Waits d unless ctx ends first: true when the whole time passed. The
// workers' every wait goes through it.
extern base::Seam<bool(const base::Context& ctx, std::chrono::nanoseconds d)> sleepContext;

// One live session (RunLiveSync), replaceable so the back-off can be
// followed in-process.
extern base::Seam<pellmorsync::LiveSyncEnd(const base::Context& ctx, const pellmorsync::SyncOptions& options)>
    runLiveSyncSession;

// The steady clock that measures a live session's length (one of 60 s or
// more resets the back-off).
extern base::Seam<std::chrono::steady_clock::time_point()> syncLiveClock;

// One principal's health, in the order of its file keys.
struct agentSyncHealth {
  std::string Origin;
  std::string PrincipalID;
  std::string State;  // "healthy" or "backoff"
  int64_t Failures = 0;
  std::string LastSuccessAt;  // RFC 3339 UTC, "" when none
  std::string LastErrorAt;
  std::string LastError;
  std::string NextAttemptAt;

  bool operator==(const agentSyncHealth&) const = default;
};
// By principal key.
using agentSyncHealthMap = std::map<std::string, agentSyncHealth>;

// A success: healthy, no failures, error and next attempt cleared; the
// last success moves to now unless the result is a silent one.
agentSyncHealth recordAgentSyncSuccess(agentSyncHealth previous, const pellmorsync::agentSyncPassResult& result,
                                       base::TimePoint now);
// A failure: back-off for 60 s x 2^min(failures - 1, 5), or a longer
// RetryAfter of an agent manifest error in the chain, plus the back-off
// jitter.
agentSyncHealth recordAgentSyncFailure(agentSyncHealth previous, const pellmorsync::agentSyncPassResult& result,
                                       base::TimePoint now);
// The back-off delay of the failures-th failure in a row (without jitter).
std::chrono::nanoseconds agentSyncBackoffDelay(int64_t failures, const base::Error& err);

// {"principals": [...sorted by principal_id], "version": 1}, indented, one
// line feed.
std::string encodeAgentSyncHealth(const agentSyncHealthMap& health);
// The entries of a principal-health.json text by principal key; an entry
// that is not an object, has no principal id or holds a field of another
// type is passed over (empty for a text that is not such a document).
agentSyncHealthMap decodeAgentSyncHealth(std::string_view text);
// The home's sync/principal-health.json decoded; empty when unreadable.
agentSyncHealthMap readAgentSyncHealth(const Paths& paths);
// Writes principal-health.json (0600) in the home's sync directory; errors
// are ignored.
void writeAgentSyncHealth(const agentSyncHealthMap& health, const Paths& paths);

// The supervisor task: a pass at once, then one 48 to 72 s after each ends.
// After each pass it says when the next one comes (agent_sync_schedule.h)
// and hands every principal whose generation the pass published to the
// publication handler.
void runAgentSyncSupervisor(const base::Context& ctx, const Paths& paths);

// Called by the supervisor, on its task, for a principal whose generation a
// pass published (origin and principal id of the binding).
using agentGenerationPublishedHandler =
    std::function<void(const base::Context& ctx, const std::string& origin, const std::string& principalID)>;
// Sets the handler (none: nothing is called); set before the workers start
// and cleared after they stopped.
void setAgentGenerationPublishedHandler(agentGenerationPublishedHandler handler);

// The supervisor's interval and the base of its back-off (60 s); a value
// that is not above zero restores 60 s. Only a development build's
// PELLMOR_IO_DEV_AGENT_SYNC_INTERVAL_MS sets another.
void setAgentSyncPace(std::chrono::nanoseconds pace);

// One periodic run (status, then the human pass when background sync is on).
void runSyncWorkerOnce(const base::Context& ctx, const Paths& paths);
// The periodic task, the file-watch task and the live task.
void runSyncPeriodicWorker(const base::Context& ctx, const Paths& paths);
void runSyncFileWatchWorker(const base::Context& ctx, const Paths& paths);
void runSyncLiveWorker(const base::Context& ctx, const Paths& paths);
// Cancels the live session (cancel) when the configuration generation
// changes or live sync goes off, checking every 5 s. The returned stop
// function cancels the session and waits for the monitor to end.
std::function<void()> monitorLiveSyncConfig(const base::Context& session, int64_t generation,
                                            base::CancelFunc cancel, const Paths& paths);

// Starts the tasks and returns at once.
void startSyncWorker(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths);
// Ends the tasks started here and waits for them (and for agent sync job
// tasks still running).
void stopSyncWorker();

}  // namespace pellmor::cmd
