/*
 * Turns the agent bindings of a home's registry into jobs, runs the scheduled ones on threads and
 * gathers their results. A pass sorts the bindings, reads profiles, epochs and cleanup states to
 * choose a class for each, and lets the scheduler pick. It then loops under the pool's mutex,
 * looking first for the context's end, then for completions, then for a free token to start a
 * thread with. The pool, the running keys, the cursors and the thread list are shared by all
 * passes of the process. A thread can outlive its pass, so it owns copies of its inputs, and
 * joinAgentSyncJobTasks waits for those left.
 */
#include "internal/pellmorsync/live/agent_sync_pass.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/text.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/generation/agent_manifest.h"
#include "internal/pellmorsync/live/broker_helpers.h"

namespace pellmorsync {

namespace {

// ---- Process-wide state ----

// The worker pool, the completion queues of the passes and the wake-ups of
// their wait loops share one mutex and one condition: a pass waits for a
// free token, a completion or its context's end in one wait.
struct agentSyncPool {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and kept between 0 and kAgentSyncWorkerSlots: a pass takes one before it starts
  // a thread, and the job's agentSyncSlot gives it back.
  int free = kAgentSyncWorkerSlots;
};
// Allocated once and never deleted, so a job thread still running during static destruction does
// not lock a destroyed mutex. The three accessors below follow the same pattern.
agentSyncPool& agentSyncWorkers() {
  static agentSyncPool* pool = new agentSyncPool();
  return *pool;
}

// Principal keys whose job task has not finished.
struct agentSyncRunningSet {
  std::mutex mu;
  // A key can outlast its pass: a cancelled pass gives the token back at once, but the key stays
  // until the job's work returns, which keeps a later pass from running the same principal beside
  // it.
  std::set<std::string> keys;
};
agentSyncRunningSet& agentSyncRunning() {
  static agentSyncRunningSet* set = new agentSyncRunningSet();
  return *set;
}

// The scheduler's cursors: (home NUL class) -> offset, home -> first class.
struct agentSyncScheduler {
  std::mutex mu;
  // Each offset was below the size of its class when stored; the next pass reduces it again,
  // because the list may have shrunk since.
  std::map<std::string, size_t> classCursor;
  std::map<std::string, size_t> classStart;
};
agentSyncScheduler& agentSyncSchedule() {
  static agentSyncScheduler* s = new agentSyncScheduler();
  return *s;
}

// Every job thread the process started, joined once it is done or at
// joinAgentSyncJobTasks.
struct agentSyncTaskList {
  std::mutex mu;
  struct task {
    std::thread thread;
    // Set as the thread's last step, so a join after reading true waits only for the thread to
    // exit.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<task> tasks;
  // Raised before the thread is created and lowered by the thread itself, so it never drops below
  // zero.
  std::atomic<int> running{0};

  void reapDone() {
    std::list<task> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load()) {
          // The post-increment steps past the node before splice moves it; advancing afterwards
          // would walk on through finished instead of tasks.
          finished.splice(finished.end(), tasks, it++);
        } else {
          ++it;
        }
      }
    }
    // Joined outside the mutex, so a pass that wants to register a new thread is not held up by
    // the joins.
    for (auto& t : finished) t.thread.join();
  }
};
agentSyncTaskList& agentSyncTasks() {
  static agentSyncTaskList* list = new agentSyncTaskList();
  return *list;
}

// One token of the pool held by one job; its release gives it back once,
// whoever calls it first.
class agentSyncSlot {
 public:
  void release() {
    // A cancelled pass and the job's own thread may both call this, and exchange lets only one
    // through. A second increment would lift the pool above its size and let a fifth job start.
    if (released_.exchange(true)) return;
    agentSyncPool& pool = agentSyncWorkers();
    {
      std::lock_guard lock(pool.mu);
      pool.free++;
    }
    // Passes with different needs wait on the one condition; waking a single waiter could pick a
    // pass with nothing left to start and leave the one that needs the token asleep.
    pool.cv.notify_all();
  }

 private:
  std::atomic<bool> released_{false};
};

// The completions of one pass, under the pool's mutex; room for every job.
struct agentSyncCompletions {
  std::deque<std::pair<std::string, agentSyncPassResult>> queue;
};

agentSyncPassResult agentSyncResultFor(const PrincipalBinding& b, base::Error err) {
  return agentSyncPassResult{.Origin = b.Origin, .PrincipalID = b.PrincipalID, .Err = std::move(err)};
}

// Status and body must match as a pair: a 401 with another body is an ordinary sync failure and
// leaves the binding enabled.
bool agentSyncRetiringError(const base::Error& err) {
  const auto* http = base::As<AgentManifestHTTPError>(err);
  if (!http) return false;
  return (http->StatusCode == 401 && http->Body == "AGENT_CREDENTIAL_REVOKED") ||
         (http->StatusCode == 403 && http->Body == "REGISTERED_AGENT_SYNC_NOT_ELIGIBLE");
}

// The work of one job task.
agentSyncPassResult agentSyncRunJob(const base::Context& passCtx, const pellmorbus::Paths& host,
                                    const agentSyncPassJob& job) {
  const PrincipalBinding& b = job.Binding;
  // A job with a preflight error still takes a token and a thread, but ends here before any hook
  // is called.
  if (job.PreflightErr) return agentSyncResultFor(b, job.PreflightErr);
  AgentSyncJob selection{.Paths = host, .Binding = b, .Profile = job.Profile};
  // The pass sets at most one of these flags on a job; an active job has none and goes on to the
  // sync below.
  if (job.Transition || job.RuntimeStop || job.Maintenance) {
    base::Error err = job.Transition    ? retireAgentBindingHook(passCtx, selection)
                      : job.RuntimeStop ? finishAgentRuntimeStopHook(passCtx, selection)
                                        : reconcileDisabledAgentGenerationHook(passCtx, selection);
    agentSyncPassResult r = agentSyncResultFor(b, err);
    r.SilentSuccess = !err;
    return r;
  }
  // The child context is cancelled as soon as the sync returns, so work tied to it ends with this
  // job and not with the whole pass.
  auto [ctx, cancel] = base::WithCancel(passCtx);
  auto once = runAgentSyncOnceWithCredentialRetirement(ctx, nullptr, selection);
  cancel();
  agentSyncPassResult r = agentSyncResultFor(b, once ? base::Error() : once.error());
  if (once) r.Result = std::move(*once);
  return r;
}

std::string agentSyncProfileIndexKey(std::string_view origin, std::string_view agentID) {
  return agentSyncPrincipalKey(origin, agentID);
}

}  // namespace

std::string agentSyncPrincipalKey(std::string_view origin, std::string_view principalID) {
  std::string key = canonicalAgentSyncOrigin(origin);
  key.push_back('\0');
  key += principalID;
  return key;
}

// The origin comes back in canonical form, which may differ from the spelling in the binding.
std::pair<std::string, std::string> splitAgentSyncPrincipalKey(std::string_view key) {
  size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return {"", std::string(key)};
  return {std::string(key.substr(0, nul)), std::string(key.substr(nul + 1))};
}

base::Error agentSyncProfileLoadError(std::string_view reason, std::string_view code, std::string_view message) {
  std::string_view c = base::TrimSpace(code), m = base::TrimSpace(message);
  return base::Errorf("%s (%s): %s", reason, c.empty() ? std::string_view("PROFILE_LOAD_FAILED") : c,
                      m.empty() ? std::string_view("profile loader returned an error") : m);
}

// Takes jobs in sweeps over the classes, starting each class at its saved cursor. With 40 active
// jobs and 1 transition the first call takes the transition and active jobs 1 to 31, and stores
// cursor 31, so job 32 leads next time. The lock is held throughout, so two passes over one home
// cannot read the same cursors and pick the same batch.
std::vector<agentSyncPassJob> scheduleAgentSyncJobs(const std::string& home,
                                                    const std::map<std::string, std::vector<agentSyncPassJob>>& byClass) {
  agentSyncScheduler& s = agentSyncSchedule();
  std::lock_guard lock(s.mu);
  constexpr size_t kClasses = kAgentSyncJobClasses.size();
  std::array<const std::vector<agentSyncPassJob>*, kClasses> lists{};
  std::array<size_t, kClasses> offset{}, taken{};
  size_t total = 0;
  auto cursorKey = [&](size_t c) { return home + '\0' + std::string(kAgentSyncJobClasses[c]); };
  for (size_t c = 0; c < kClasses; ++c) {
    auto it = byClass.find(std::string(kAgentSyncJobClasses[c]));
    lists[c] = it == byClass.end() ? nullptr : &it->second;
    size_t n = lists[c] ? lists[c]->size() : 0;
    if (n > 0) {
      auto cur = s.classCursor.find(cursorKey(c));
      // The modulo brings an old cursor into a shorter list: 31 against 10 jobs starts at index 1.
      // It also needs n above zero, hence the check.
      offset[c] = (cur == s.classCursor.end() ? 0 : cur->second) % n;
    }
    total += n;
  }
  std::vector<agentSyncPassJob> out;
  if (total == 0) return out;
  const size_t limit = std::min(total, kAgentSyncPassMaxJobs);
  const size_t first = s.classStart[home] % kClasses;
  while (out.size() < limit) {
    bool any = false;
    for (size_t i = 0; i < kClasses && out.size() < limit; ++i) {
      size_t c = (first + i) % kClasses;
      size_t n = lists[c] ? lists[c]->size() : 0;
      // A used-up class is skipped and its turns go to the others, so one busy class can fill the
      // whole limit.
      if (taken[c] >= n) continue;
      out.push_back((*lists[c])[(offset[c] + taken[c]) % n]);
      taken[c]++;
      any = true;
    }
    if (!any) break;
  }
  for (size_t c = 0; c < kClasses; ++c) {
    size_t n = lists[c] ? lists[c]->size() : 0;
    // A class taken completely keeps its cursor, since offset plus n is offset again modulo n. An
    // empty class keeps its old entry.
    if (n > 0) s.classCursor[cursorKey(c)] = (offset[c] + taken[c]) % n;
  }
  // Moves on by one even if the leading class had no jobs; a call without any job returned earlier
  // and leaves the turn as it was.
  s.classStart[home] = (first + 1) % kClasses;
  return out;
}

base::Result<OnceResult> runAgentSyncOnceWithCredentialRetirement(const base::Context& ctx,
                                                                  std::shared_ptr<base::HTTPClient> client,
                                                                  const AgentSyncSelection& selection) {
  auto once = onceAgentBindingHook(ctx, std::move(client), selection);
  // Success and errors that don't call for retirement pass through unchanged.
  if (once || !agentSyncRetiringError(once.error())) return once;
  const pellmorbus::Paths host = selection.Paths;
  // Holds its own copy of the paths and adds them to the call, because the lifecycle's stop
  // function has no parameter for them.
  AgentRuntimeStopFunc stop = [host](const base::Context& c, bool purge, const PrincipalBinding& b) {
    return stopPrincipalRuntimeHook(c, purge, host, b);
  };
  auto retired = logoutAgentBindingWithLifecycle(ctx, /*purge_local=*/true, /*purge=*/false,
                                                 /*preserve_roots=*/false, stop, host, selection.Binding);
  // The sync error stays first in the join and can still be found by type; the retirement's own
  // error comes last.
  if (!retired) {
    return std::unexpected(base::Join({once.error(),
                                       base::Error::New("credential was revoked but local binding retirement failed"),
                                       retired.error()}));
  }
  // A completed retirement is still reported as an error, since the sync itself did not happen.
  return std::unexpected(base::Join(
      {once.error(), base::Error::New("credential revoked; local binding disabled and cloud projections retired")}));
}

std::vector<agentSyncPassResult> runAgentSyncSupervisorPassFiltered(const base::Context& ctx,
                                                                     const agentSyncDueFilter& due,
                                                                     const pellmorbus::Paths& host) {
  // Threads that outlived earlier passes are collected here, so the task list does not grow with
  // every pass.
  agentSyncTasks().reapDone();
  auto [passCtx, cancelPass] = base::WithTimeout(ctx, kAgentSyncPassDeadline);
  // Covers the early returns as well, so the timeout is released on each way out.
  struct cancelOnReturn {
    base::CancelFunc f;
    ~cancelOnReturn() { f(); }
  } cancelGuard{cancelPass};
  auto admitted = [&](const PrincipalBinding& b) { return !due || due(b.Origin, b.PrincipalID); };

  auto registry = LoadBindingRegistry(host);
  if (!registry) return {agentSyncPassResult{.Err = registry.error()}};
  std::vector<PrincipalBinding> bindings = registry->Bindings;
  // A fixed order makes the scheduler's offsets point at the same principals from pass to pass, as
  // long as the set of bindings does not change.
  std::stable_sort(bindings.begin(), bindings.end(), [](const PrincipalBinding& a, const PrincipalBinding& b) {
    return agentSyncPrincipalKey(a.Origin, a.PrincipalID) < agentSyncPrincipalKey(b.Origin, b.PrincipalID);
  });

  pellmorbus::AgentProfilesLoad profiles = loadAgentProfilesHook(passCtx, "", host);
  std::map<std::string, std::vector<pellmorbus::ProfileReloadError>> loadErrors;
  std::optional<pellmorbus::ProfileReloadError> registryUnavailable;
  for (const auto& e : profiles.Errors) {
    std::string handle = base::ToLowerASCII(base::TrimSpace(e.Profile));
    // An error without a profile name speaks for the whole registry and overrides the errors of
    // single profiles, so the rest need not be read.
    if (handle.empty()) {
      registryUnavailable = e;
      break;
    }
    loadErrors[handle].push_back(e);
  }

  std::map<std::string, std::vector<agentSyncPassJob>> byClass;
  if (registryUnavailable) {
    base::Error unavailable = agentSyncProfileLoadError("agent profile registry is unavailable",
                                                        registryUnavailable->Code, registryUnavailable->Message);
    bool anyAgent = false;
    for (const auto& b : bindings) {
      if (b.Kind != kPrincipalKindAgent) continue;
      // Noted before the filter: if agents exist but none is due the pass returns nothing, while a
      // home without agents gets one result that names no principal.
      anyAgent = true;
      if (!admitted(b)) continue;
      byClass[std::string(kAgentSyncClassActive)].push_back(agentSyncPassJob{.Binding = b, .PreflightErr = unavailable});
    }
    // No thread runs on this path, but the scheduler still applies the limit and moves the
    // cursors, so a large home reports different bindings in turn.
    std::vector<agentSyncPassJob> scheduled = scheduleAgentSyncJobs(host.Home, byClass);
    std::vector<agentSyncPassResult> out;
    for (const auto& j : scheduled) out.push_back(agentSyncResultFor(j.Binding, unavailable));
    if (out.empty() && !anyAgent) out.push_back(agentSyncPassResult{.Err = unavailable});
    return out;
  }

  std::map<std::string, const pellmorbus::AgentProfile*> index;
  std::set<std::string> duplicates;
  for (const auto& [handle, p] : profiles.Profiles) {
    if (p.AgentID.empty()) continue;
    std::string key = agentSyncProfileIndexKey(p.BaseURL, p.AgentID);
    // The first profile stays in the index, so the duplicate check further down has to come before
    // the lookup or that profile would be used.
    if (!index.emplace(key, &p).second) duplicates.insert(key);
  }

  std::set<std::string> pending;
  for (const auto& b : bindings) {
    if (b.Kind != kPrincipalKindAgent) continue;
    const std::string key = agentSyncPrincipalKey(b.Origin, b.PrincipalID);
    auto epoch = loadAgentBindingEpoch(b.Origin, b.PrincipalID, host);
    if (!epoch || epoch->PurgePending || epoch->RetirePending) {
      // Recorded even if the filter refuses the binding; otherwise the loops below could sync or
      // maintain a principal whose retirement is still waiting. An unreadable epoch counts as
      // pending too.
      pending.insert(key);
      if (admitted(b)) {
        byClass[std::string(kAgentSyncClassTransition)].push_back(agentSyncPassJob{
            .Binding = b, .Transition = true, .PreflightErr = epoch ? base::Error() : epoch.error()});
      }
    }
  }
  for (const auto& b : bindings) {
    if (b.Kind != kPrincipalKindAgent || !b.Enabled) continue;
    const std::string key = agentSyncPrincipalKey(b.Origin, b.PrincipalID);
    if (pending.contains(key) || !admitted(b)) continue;
    auto cleanup = agentRuntimeCleanupState(b.Origin, b.PrincipalID, host);
    // An unreadable cleanup state goes the same way as a pending one, so the principal is not
    // synced while its runtime state is unknown.
    if (!cleanup || cleanup->pending) {
      byClass[std::string(kAgentSyncClassRuntimeStop)].push_back(agentSyncPassJob{
          .Binding = b, .RuntimeStop = true, .PreflightErr = cleanup ? base::Error() : cleanup.error()});
      continue;
    }
    agentSyncPassJob job{.Binding = b};
    // The order decides the message: a load error wins over a duplicate, and a duplicate over a
    // missing profile. Of several load errors the first is reported.
    if (auto errs = loadErrors.find(base::ToLowerASCII(b.Profile)); !b.Profile.empty() && errs != loadErrors.end()) {
      job.PreflightErr = agentSyncProfileLoadError("bound agent profile could not be loaded",
                                                   errs->second.front().Code, errs->second.front().Message);
    } else if (duplicates.contains(key)) {
      job.PreflightErr = base::Error::New("duplicate stable agent profile");
    } else if (auto p = index.find(key); p != index.end()) {
      job.Profile = *p->second;
    } else {
      job.PreflightErr = base::Error::New("bound agent profile is missing");
    }
    byClass[std::string(kAgentSyncClassActive)].push_back(std::move(job));
  }
  for (const auto& b : bindings) {
    if (b.Kind != kPrincipalKindAgent || b.Enabled) continue;
    const std::string key = agentSyncPrincipalKey(b.Origin, b.PrincipalID);
    if (pending.contains(key) || !admitted(b)) continue;
    byClass[std::string(kAgentSyncClassMaintenance)].push_back(agentSyncPassJob{.Binding = b, .Maintenance = true});
  }

  std::vector<agentSyncPassJob> scheduled = scheduleAgentSyncJobs(host.Home, byClass);
  std::vector<agentSyncPassResult> out;
  agentSyncPool& pool = agentSyncWorkers();
  auto completions = std::make_shared<agentSyncCompletions>();
  std::map<std::string, std::shared_ptr<agentSyncSlot>> started;
  size_t next = 0;
  // Wakes the wait loop when the pass context ends.
  base::Context::StopFunc stopWake = passCtx.AfterFunc([&pool] {
    { std::lock_guard lock(pool.mu); }
    pool.cv.notify_all();
  });

  std::unique_lock lock(pool.mu);
  while (next < scheduled.size() || !started.empty()) {
    // Looked at first in each round, so no job starts after the context has been seen to end.
    if (passCtx.Done()) {
      base::Error err = passCtx.Err();
      // The slots lock the same mutex to give their tokens back, so it must be free here; it is
      // taken again below because the code after the loop unlocks it.
      lock.unlock();
      for (auto& [key, slot] : started) {
        slot->release();
        auto [origin, id] = splitAgentSyncPrincipalKey(key);
        // The threads may still be working. Their late completions land in the shared queue, which
        // they keep alive and nobody reads any more.
        out.push_back(agentSyncPassResult{.Origin = origin, .PrincipalID = id, .Err = err});
      }
      started.clear();
      for (; next < scheduled.size(); ++next) out.push_back(agentSyncResultFor(scheduled[next].Binding, err));
      lock.lock();
      break;
    }
    if (!completions->queue.empty()) {
      auto [key, result] = std::move(completions->queue.front());
      completions->queue.pop_front();
      if (started.erase(key) > 0) out.push_back(std::move(result));
      continue;
    }
    if (next < scheduled.size() && pool.free > 0) {
      pool.free--;
      const agentSyncPassJob& job = scheduled[next++];
      const std::string key = agentSyncPrincipalKey(job.Binding.Origin, job.Binding.PrincipalID);
      bool already = false;
      {
        agentSyncRunningSet& running = agentSyncRunning();
        std::lock_guard rl(running.mu);
        already = !running.keys.insert(key).second;
      }
      if (already) {
        // Taken and returned under one hold of the mutex, so no other pass saw the token missing
        // and no signal is needed.
        pool.free++;
        out.push_back(agentSyncResultFor(job.Binding, base::Error::New("agent sync worker is already running")));
        continue;
      }
      auto slot = std::make_shared<agentSyncSlot>();
      started[key] = slot;
      auto done = std::make_shared<std::atomic<bool>>(false);
      agentSyncTaskList& tasks = agentSyncTasks();
      tasks.running++;
      // Everything is captured by value, as the thread may still run after the pass and its
      // vectors are gone.
      std::thread t([passCtx = passCtx, host, job, key, slot, completions, done] {
        agentSyncPassResult result = agentSyncRunJob(passCtx, host, job);
        {
          // The key is freed before the completion is queued, so once the pass has this result a
          // following pass can start the principal again.
          agentSyncRunningSet& running = agentSyncRunning();
          std::lock_guard rl(running.mu);
          running.keys.erase(key);
        }
        agentSyncPool& p = agentSyncWorkers();
        {
          std::lock_guard pl(p.mu);
          completions->queue.emplace_back(key, std::move(result));
        }
        // Does nothing if a cancelled pass already gave the token back, hence the separate signal
        // after it.
        slot->release();
        p.cv.notify_all();
        agentSyncTasks().running--;
        done->store(true);
      });
      std::lock_guard tl(tasks.mu);
      tasks.tasks.push_back({std::move(t), done});
      continue;
    }
    // Reached with nothing to collect and either no job left to start or no free token. A token
    // given back by another pass also ends the wait.
    pool.cv.wait(lock);
  }
  lock.unlock();
  // Called without the pool's mutex, which the wake function takes as well.
  stopWake();
  std::sort(out.begin(), out.end(), [](const agentSyncPassResult& a, const agentSyncPassResult& b) {
    return agentSyncPrincipalKey(a.Origin, a.PrincipalID) < agentSyncPrincipalKey(b.Origin, b.PrincipalID);
  });
  return out;
}

void joinAgentSyncJobTasks() {
  agentSyncTaskList& tasks = agentSyncTasks();
  std::list<agentSyncTaskList::task> all;
  {
    std::lock_guard lock(tasks.mu);
    // Moving the list out under the mutex gives each thread a single owner, so this and reapDone
    // cannot join the same one. Threads registered later are not waited for.
    all.swap(tasks.tasks);
  }
  for (auto& t : all) t.thread.join();
}

namespace detail {
int agentSyncJobsRunning() { return agentSyncTasks().running.load(); }
}  // namespace detail

}  // namespace pellmorsync
