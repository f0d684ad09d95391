/*
 * Runs the daemon's background sync as up to four threads under one cancellable context, which
 * startSyncWorker creates and stopSyncWorker cancels and joins. The three library tasks read the
 * sync status again as they go round, so a configuration change takes effect without a restart.
 * The supervisor keeps its health map in memory, feeds it into the next pass through a due filter
 * and writes it out after each pass. One mutex guards the shared task record; it is not held while
 * a thread is joined or the publication handler runs. Waits go through sleepContext, so cancelling
 * ends them early.
 */
#include "cmd/pellmor/workers/sync_worker.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/worker_log.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "internal/base/base_seams.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/human_migration.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/live/agent_sync_hooks.h"
#include "internal/pellmorsync/live/agent_sync_schedule.h"
#include "internal/pellmorsync/live/live_sync.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using std::chrono::nanoseconds;

// Wait reports that ctx ended, so its result is turned round: true means the caller may go on,
// false that it must return.
base::Seam<bool(const base::Context&, nanoseconds)> sleepContext(
    [](const base::Context& ctx, nanoseconds d) { return !ctx.Wait(d); });

base::Seam<pellmorsync::LiveSyncEnd(const base::Context&, const pellmorsync::SyncOptions&)> runLiveSyncSession(
    [](const base::Context& ctx, const pellmorsync::SyncOptions& options) { return pellmorsync::RunLiveSync(ctx, options); });

base::Seam<std::chrono::steady_clock::time_point()> syncLiveClock([] { return std::chrono::steady_clock::now(); });

namespace {

void syncWorkerLog(std::string_view level, std::string_view msg, const json& data, const Paths& paths) {
  WriteDaemonWorkerLog(kSyncWorkerLogComponent, level, msg, data, paths);
}

pellmorsync::SyncOptions syncWorkerOptions(const Paths& paths) { return pellmorsync::SyncOptions{.Home = paths.Home}; }

bool syncWorkerV2(const Paths& paths) { return LocalSyncV2EnabledForOrigin(paths.Principal.Origin); }

nanoseconds syncWorkerIdle(const Paths& paths) {
  return syncWorkerV2(paths) ? nanoseconds(kSyncPeriodicIntervalV2) : nanoseconds(kSyncPeriodicInterval);
}

bool syncBackgroundOn(const pellmorsync::Status& s) { return s.Configured && s.BackgroundSync; }
bool syncLiveOn(const pellmorsync::Status& s) { return syncBackgroundOn(s) && s.LiveSyncEnabled; }

std::string syncHealthTime(base::TimePoint t) { return base::FormatRFC3339Nano(t); }

// The tasks of the running workers, joined by stopSyncWorker.
struct syncWorkerTasks {
  std::mutex mu;
  base::CancelFunc cancel;
  std::vector<std::thread> threads;
  agentGenerationPublishedHandler published;
};
syncWorkerTasks& syncWorkers() {
  // Allocated once and not freed, so the thread objects are not destroyed at process exit, where
  // destroying one that is still joinable would call std::terminate.
  static syncWorkerTasks* t = new syncWorkerTasks();
  return *t;
}

// The sync status; one that cannot be read is logged as failedEvent.
std::optional<pellmorsync::Status> syncWorkerStatus(std::string_view failedEvent, const Paths& paths) {
  auto status = pellmorsync::ReadStatus(syncWorkerOptions(paths));
  if (status) return std::move(*status);
  syncWorkerLog("warn", failedEvent, json{{"error", status.error().Message()}}, paths);
  return std::nullopt;
}

// The supervisor's interval and back-off base (kAgentSyncInterval unless a
// development build was told otherwise).
std::atomic<int64_t> agentSyncPaceNs{nanoseconds(kAgentSyncInterval).count()};

// The principals whose generation the pass published.
std::vector<const pellmorsync::agentSyncPassResult*> publishedBy(
    const std::vector<pellmorsync::agentSyncPassResult>& results) {
  std::vector<const pellmorsync::agentSyncPassResult*> out;
  for (const auto& r : results) {
    // A silent success or an empty snapshot id leaves nothing to announce. The pointers lead into
    // results, so the caller must keep that vector alive and unchanged while it uses them.
    if (!r.Err && !r.SilentSuccess && !r.Result.SnapshotID.empty()) out.push_back(&r);
  }
  return out;
}

}  // namespace

void setAgentSyncPace(nanoseconds pace) {
  agentSyncPaceNs = (pace > nanoseconds(0) ? pace : nanoseconds(kAgentSyncInterval)).count();
}

void setAgentGenerationPublishedHandler(agentGenerationPublishedHandler handler) {
  syncWorkerTasks& tasks = syncWorkers();
  std::lock_guard lock(tasks.mu);
  tasks.published = std::move(handler);
}

// ---- Agent sync supervisor ----

nanoseconds agentSyncBackoffDelay(int64_t failures, const base::Error& err) {
  // With a pace of 60 s, failure 3 gives shift 2 and 60 x 4 = 240 s, while failure 9 is held at
  // shift 5 and 60 x 32 = 1920 s. The clamp also keeps a count of 0 from shifting by a negative
  // number, which is undefined.
  const int64_t shift = std::clamp<int64_t>(failures - 1, 0, 5);
  nanoseconds delay = nanoseconds(agentSyncPaceNs.load()) * (int64_t{1} << shift);
  // The cap does not apply to RetryAfter, which replaces the computed delay only when it is
  // longer: at failure 1 a RetryAfter of 10 minutes beats 60 s, at failure 6 the computed 32
  // minutes stay.
  if (const auto* http = base::As<pellmorsync::AgentManifestHTTPError>(err); http && http->RetryAfter > delay) {
    delay = http->RetryAfter;
  }
  return delay;
}

agentSyncHealth recordAgentSyncSuccess(agentSyncHealth previous, const pellmorsync::agentSyncPassResult& result,
                                       base::TimePoint now) {
  agentSyncHealth h = std::move(previous);
  h.Origin = result.Origin;
  h.PrincipalID = result.PrincipalID;
  h.State = "healthy";
  h.Failures = 0;
  h.LastError.clear();
  h.NextAttemptAt.clear();
  if (!result.SilentSuccess) h.LastSuccessAt = syncHealthTime(now);
  return h;
}

agentSyncHealth recordAgentSyncFailure(agentSyncHealth previous, const pellmorsync::agentSyncPassResult& result,
                                       base::TimePoint now) {
  agentSyncHealth h = std::move(previous);
  h.Origin = result.Origin;
  h.PrincipalID = result.PrincipalID;
  h.State = "backoff";
  h.Failures++;
  h.LastErrorAt = syncHealthTime(now);
  h.LastError = result.Err.Message();
  nanoseconds delay = pellmorsync::agentSyncBackoffJitter(agentSyncBackoffDelay(h.Failures, result.Err));
  // The delay runs from the now passed in, which the supervisor reads before its pass, so the time
  // the pass took counts towards the back-off.
  h.NextAttemptAt = syncHealthTime(now + std::chrono::duration_cast<base::TimePoint::duration>(delay));
  return h;
}

// The keys of a health entry, in file order.
constexpr base::JSONField<agentSyncHealth> kAgentSyncHealthFields[] = {
    {"origin", &agentSyncHealth::Origin},
    {"principal_id", &agentSyncHealth::PrincipalID},
    {"state", &agentSyncHealth::State},
    {"failures", &agentSyncHealth::Failures},
    {"last_success_at", &agentSyncHealth::LastSuccessAt, base::kJSONOmitEmpty},
    {"last_error_at", &agentSyncHealth::LastErrorAt, base::kJSONOmitEmpty},
    {"last_error", &agentSyncHealth::LastError, base::kJSONOmitEmpty},
    {"next_attempt_at", &agentSyncHealth::NextAttemptAt, base::kJSONOmitEmpty},
};

std::string encodeAgentSyncHealth(const agentSyncHealthMap& health) {
  std::vector<const agentSyncHealth*> entries;
  for (const auto& [key, h] : health) entries.push_back(&h);
  // The map is ordered by principal key, the file by principal id. The stable sort leaves entries
  // with the same id under different origins in map order, so equal maps give equal text.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const agentSyncHealth* a, const agentSyncHealth* b) { return a->PrincipalID < b->PrincipalID; });
  // Starts as an array, so that an empty map is written as [] and not as null.
  ojson principals = ojson::array();
  for (const agentSyncHealth* h : entries) {
    ojson j;
    base::WriteJSONFields(j, *h, kAgentSyncHealthFields);
    principals.push_back(std::move(j));
  }
  ojson doc;
  doc["principals"] = std::move(principals);
  doc["version"] = 1;
  return base::JSONFile(doc);
}

agentSyncHealthMap decodeAgentSyncHealth(std::string_view text) {
  agentSyncHealthMap out;
  auto doc = base::ParseJSON(text);
  if (!doc) return out;
  const json* principals = base::JSONMember(*doc, "principals");
  if (!principals || !principals->is_array()) return out;
  for (const json& p : *principals) {
    agentSyncHealth h;
    if (!p.is_object() || base::ReadJSONFields(p, h, kAgentSyncHealthFields) || h.PrincipalID.empty()) continue;
    // The map key is not in the file, so it is rebuilt from origin and id as the supervisor builds
    // it. Of two entries with the same key the later one wins.
    out[pellmorsync::agentSyncPrincipalKey(h.Origin, h.PrincipalID)] = std::move(h);
  }
  return out;
}

agentSyncHealthMap readAgentSyncHealth(const Paths& paths) {
  auto text = base::ReadRegularFileNoFollow(fp::Join(paths.Home, "sync", "principal-health.json"), pellmorsync::kSyncConfigFileLimit);
  return text ? decodeAgentSyncHealth(*text) : agentSyncHealthMap{};
}

void writeAgentSyncHealth(const agentSyncHealthMap& health, const Paths& paths) {
  const std::string dir = fp::Join(paths.Home, "sync");
  if (base::MkdirAll(dir, 0700)) return;
  (void)pellmorbus::WritePrivateFileAtomic(fp::Join(dir, "principal-health.json"), encodeAgentSyncHealth(health),
                                           0600);
}

void runAgentSyncSupervisor(const base::Context& ctx, const Paths& paths) {
  agentSyncHealthMap health;
  nanoseconds wait{0};
  struct stopped {
    ~stopped() { pellmorsync::agentSyncSupervisorStopped(); }
  } reportStop;
  while (true) {
    if (wait > nanoseconds(0) ? !sleepContext(ctx, wait) : ctx.Done()) return;
    pellmorsync::agentSyncPassStarted();
    const base::TimePoint now = pellmorsync::agentSyncNow();
    // The readers of the schedule go by the wall clock, the pass by its own.
    const auto toWall = base::Now() - now;
    auto due = [&](std::string_view origin, std::string_view principalID) {
      auto it = health.find(pellmorsync::agentSyncPrincipalKey(origin, principalID));
      // A principal without an entry or a next attempt is due. So is one whose time cannot be
      // parsed, which would otherwise be held back for good. After a failure at 05:06:07.5 with a
      // 60 s delay, a pass 30 s later skips the principal and one 61 s later takes it.
      if (it == health.end() || it->second.NextAttemptAt.empty()) return true;
      auto next = base::ParseRFC3339(it->second.NextAttemptAt);
      return !next || *next <= now;
    };
    auto results = pellmorsync::runAgentSyncSupervisorPassFiltered(ctx, due, paths);
    for (const auto& r : results) {
      const std::string key = pellmorsync::agentSyncPrincipalKey(r.Origin, r.PrincipalID);
      // A principal seen for the first time gets an empty entry here, so its failures count from
      // 0. One without a result in this pass is not touched and keeps its back-off.
      agentSyncHealth previous = health[key];
      if (r.Err) {
        health[key] = recordAgentSyncFailure(std::move(previous), r, now);
        syncWorkerLog("warn", "sync.agent.failed", json{{"principal_id", r.PrincipalID}, {"error", r.Err.Message()}},
                      paths);
        continue;
      }
      health[key] = recordAgentSyncSuccess(std::move(previous), r, now);
      if (!r.SilentSuccess) {
        syncWorkerLog("info", "sync.agent.complete",
                      json{{"principal_id", r.PrincipalID},
                           {"snapshot_id", r.Result.SnapshotID},
                           {"documents_written", r.Result.DocumentsWritten},
                           {"documents_removed", r.Result.DocumentsRemoved}},
                      paths);
      }
    }
    // Written even after a pass without results, so a home with no agents still gets a file with
    // an empty list.
    writeAgentSyncHealth(health, paths);
    // A principal whose first (or a new) generation was just published may
    // have work waiting that could not start before it. Its handler may
    // take a while (a launch), so the next pass is told after it.
    agentGenerationPublishedHandler published;
    {
      // Copied under the lock and called outside it: stopSyncWorker needs the same mutex to
      // cancel, and a slow handler would keep it waiting.
      std::lock_guard lock(syncWorkers().mu);
      published = syncWorkers().published;
    }
    if (published) {
      for (const auto* r : publishedBy(results)) published(ctx, r->Origin, r->PrincipalID);
    }
    wait = pellmorsync::agentSyncPassJitter(nanoseconds(agentSyncPaceNs.load()));
    if (wait <= nanoseconds(0)) wait = nanoseconds(1);
    // Told on the wall clock (the back-offs, kept on the pass's clock, move
    // by the difference).
    std::map<std::string, pellmorsync::AgentSyncBackoff> backoff;
    for (const auto& [key, h] : health) {
      if (h.State != "backoff") continue;
      auto next = base::ParseRFC3339(h.NextAttemptAt);
      // toWall is the wall clock less the pass's clock, taken at the start of the pass: with the
      // wall clock 10 s ahead, an attempt due at 05:07:07.5 is told as 05:07:17.5.
      if (next) backoff[key] = {*next + toWall, h.LastError};
    }
    pellmorsync::agentSyncPassEnded(base::Now() + std::chrono::duration_cast<base::TimePoint::duration>(wait),
                                    std::move(backoff));
  }
}

// ---- Library workers ----

void runSyncWorkerOnce(const base::Context& ctx, const Paths& paths) {
  auto status = syncWorkerStatus("sync.status_failed", paths);
  if (!status || !syncBackgroundOn(*status)) return;
  auto once = pellmorsync::Once(ctx, syncWorkerOptions(paths));
  if (!once) {
    syncWorkerLog("error", "sync.once_failed", json{{"error", once.error().Message()}}, paths);
    return;
  }
  syncWorkerLog("info", "sync.once_complete",
                json{{"snapshot_id", once->SnapshotID},
                     {"documents_written", once->DocumentsWritten},
                     {"documents_removed", once->DocumentsRemoved},
                     {"recoveries_preserved", once->RecoveriesPreserved}},
                paths);
}

void runSyncPeriodicWorker(const base::Context& ctx, const Paths& paths) {
  while (!ctx.Done()) {
    runSyncWorkerOnce(ctx, paths);
    if (!sleepContext(ctx, syncWorkerIdle(paths))) return;
  }
}

void runSyncFileWatchWorker(const base::Context& ctx, const Paths& paths) {
  // Waits first, so every continue below comes back to the interval, and a status or scan that
  // keeps failing is tried every 2 s rather than in a tight loop.
  while (sleepContext(ctx, kSyncWatchInterval)) {
    auto status = syncWorkerStatus("sync.watch.status_failed", paths);
    if (!status || !syncBackgroundOn(*status)) continue;
    auto scan = pellmorsync::RecoverDirtyProjections(ctx, syncWorkerOptions(paths));
    if (!scan) {
      syncWorkerLog("warn", "sync.watch.recovery_failed", json{{"error", scan.error().Message()}}, paths);
      continue;
    }
    if (scan->ProjectionRefreshes > 0 || scan->SnapshotRefreshes > 0 || scan->RecoveriesPreserved > 0) {
      syncWorkerLog("info", "sync.watch.recovery_complete",
                    json{{"checked", scan->Checked},
                         {"projection_refreshes", scan->ProjectionRefreshes},
                         {"snapshot_refreshes", scan->SnapshotRefreshes},
                         {"recoveries_preserved", scan->RecoveriesPreserved},
                         {"not_modified", scan->NotModified},
                         {"scan_interval_millisecs",
                          std::chrono::duration_cast<std::chrono::milliseconds>(kSyncWatchInterval).count()}},
                    paths);
    }
  }
}

std::function<void()> monitorLiveSyncConfig(const base::Context& session, int64_t generation,
                                            base::CancelFunc cancel, const Paths& paths) {
  std::thread monitor([session, generation, cancel, paths] {
    while (sleepContext(session, kSyncLiveMonitorInterval)) {
      auto status = pellmorsync::ReadStatus(syncWorkerOptions(paths));
      // A status that cannot be read also ends the session. The live worker then reads the status
      // itself and decides whether to connect again or to idle.
      if (status && syncLiveOn(*status) && status->ConfigGeneration == generation) continue;
      cancel();
      return;
    }
  });
  // std::function needs a copyable target and std::thread can only be moved, so the thread is held
  // through a shared pointer.
  auto shared = std::make_shared<std::thread>(std::move(monitor));
  return [shared, cancel] {
    // Cancelling first wakes a monitor that is in its wait; a join alone would last as long as the
    // configuration stayed the same.
    cancel();
    if (shared->joinable()) shared->join();
  };
}

void runSyncLiveWorker(const base::Context& ctx, const Paths& paths) {
  nanoseconds backoff = kSyncLiveBackoffStart;
  while (!ctx.Done()) {
    auto status = syncWorkerStatus("sync.live.status_failed", paths);
    if (!status || !syncLiveOn(*status)) {
      if (!sleepContext(ctx, syncWorkerIdle(paths))) return;
      continue;
    }
    const auto started = syncLiveClock();
    auto [session, cancel] = base::WithCancel(ctx);
    // The generation comes from the same status that let the session start, so a change made
    // between that reading and the connection is found at the monitor's first check.
    std::function<void()> stopMonitor = monitorLiveSyncConfig(session, status->ConfigGeneration, cancel, paths);
    pellmorsync::LiveSyncEnd end = runLiveSyncSession(session, syncWorkerOptions(paths));
    stopMonitor();
    cancel();
    const auto& r = end.Result;
    // A session that lasted long enough or did some work counts as a good connection, and the next
    // delay is 2 s again. Sessions that fail at once go through 2, 4, 8, 16, 32 and 60 s.
    if (syncLiveClock() - started >= kSyncLiveResetAfter || r.EventsProcessed > 0 ||
        r.ProjectionRefreshes > 0 || r.SnapshotRefreshes > 0 || r.NotModified > 0) {
      backoff = kSyncLiveBackoffStart;
    }
    // A session always ends with a cause; a cancellation (the monitor, or
    // the daemon stopping) starts again at once, anything else backs off.
    if (base::Is(end.Err, base::ErrCanceled) || ctx.Done()) {
      backoff = kSyncLiveBackoffStart;
      continue;
    }
    syncWorkerLog("warn", "sync.live.disconnected",
                  json{{"error", end.Err.Message()},
                       {"reconnect_after_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()},
                       {"events_processed", r.EventsProcessed},
                       {"projection_refreshes", r.ProjectionRefreshes},
                       {"snapshot_refreshes", r.SnapshotRefreshes},
                       {"not_modified", r.NotModified}},
                  paths);
    if (!sleepContext(ctx, backoff)) return;
    // Doubled only after the wait, so the delay logged above is the one used. After 32 s the
    // double would be 64 s and is cut to 60 s.
    backoff = std::min<nanoseconds>(backoff * 2, kSyncLiveBackoffMax);
  }
}

void startSyncWorker(const base::Context& parent, const std::string&, const Paths& paths) {
  syncWorkerTasks& tasks = syncWorkers();
  std::lock_guard lock(tasks.mu);
  auto [ctx, cancel] = base::WithCancel(parent);
  tasks.cancel = cancel;
  bool supervisor = false;
  if (syncWorkerV2(paths)) {
    // Runs on the caller's thread before the tasks below are started, so they do not run alongside
    // the migration. A failure only keeps the supervisor off; the three library tasks start all
    // the same.
    if (base::Error err = pellmorsync::EnsureHumanBindingMigration(ctx, paths)) {
      syncWorkerLog("error", "sync.binding_migration_failed", json{{"error", err.Message()}}, paths);
    } else {
      supervisor = true;
    }
  }
  if (supervisor) tasks.threads.emplace_back([ctx, paths] { runAgentSyncSupervisor(ctx, paths); });
  tasks.threads.emplace_back([ctx, paths] { runSyncLiveWorker(ctx, paths); });
  tasks.threads.emplace_back([ctx, paths] { runSyncFileWatchWorker(ctx, paths); });
  tasks.threads.emplace_back([ctx, paths] { runSyncPeriodicWorker(ctx, paths); });
}

void stopSyncWorker() {
  syncWorkerTasks& tasks = syncWorkers();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(tasks.mu);
    if (tasks.cancel) tasks.cancel();
    tasks.cancel = nullptr;
    // The threads are joined outside the lock: the supervisor takes the same mutex to copy the
    // handler, so joining it with the mutex held could deadlock. A second call finds nothing left
    // here to cancel or join.
    threads.swap(tasks.threads);
  }
  for (auto& t : threads) t.join();
  // Comes after the joins, when the supervisor can no longer begin another pass.
  pellmorsync::joinAgentSyncJobTasks();
}

}  // namespace pellmor::cmd
