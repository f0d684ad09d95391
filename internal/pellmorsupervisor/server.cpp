// The supervisor's start-up, registry load and shutdown.

#include "internal/pellmorsupervisor/server.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"

namespace pellmorsupervisor {

// The connection tasks of one Serve: Serve waits for them before it returns.
struct Server::ConnTracker {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. Serve may return only once this is back at zero, because the detached connection
  // threads use the Server.
  int active = 0;
};

namespace {

StateTime serverNow() { return StateTime::FromTimePoint(Now()); }

// Stands in for a home whose state could not be used, so that the home still appears in homes with
// the reason in LastOutcome.
HomeState serverPlaceholderState(const std::string& home, std::string_view desired, const std::string& outcome) {
  HomeState s;
  s.SchemaVersion = 0;
  s.Home = home;
  s.Desired = std::string(desired);
  s.LastOutcome = outcome;
  s.UpdatedAt = serverNow();
  return s;
}

}  // namespace

Server::Server() : conns_(std::make_shared<ConnTracker>()) {}
// Cancelling first tells running work to end, then the children are stopped, and the wait keeps
// the members alive until the last task has finished with them.
Server::~Server() {
  lifetime.cancel();
  stopAll();
  tasks.Wait();
}

// Identifies what a child was started with: the active version and every launch setting. The zero
// byte between parts keeps neighbours apart, so "ab" then "c" differs from "a" then "bc".
std::string launchKeyOf(const HomeState& s) {
  std::string key = s.Active;
  for (const auto& f : kLaunchSettingFields) {
    key.push_back('\0');
    key += s.*f.member;
  }
  return key;
}

HomeState cloneHomeState(const HomeState& s) { return s; }

base::Result<HomeState> readRegisteredHomeState(const std::string& home, const std::string& path) {
  BASE_ASSIGN_OR_RETURN(HomeState s, ReadHomeState(path));
  // A state file copied from another home must not be taken for this one's. Both paths are cleaned
  // first, so a doubled slash is no mismatch, but a relative path is refused.
  if (!base::filepath::IsAbs(s.Home) || base::filepath::Clean(s.Home) != base::filepath::Clean(home)) {
    return std::unexpected(base::Errorf("home state belongs to %q, not registry home %q", s.Home, home));
  }
  return s;
}

// Picks the highest usable version other than the failed one, or two empty strings when none is
// left. With 1.9.0, 1.10.0 and a failed 1.11.0, the answer is 1.10.0, since versions are compared
// as versions and not as text.
std::pair<std::string, std::string> selectLocalFallback(const std::string& failed, const HomeState& s) {
  std::string bestVersion, bestPath;
  for (const auto& [version, path] : s.Versions) {
    if (version == failed) continue;
    // An entry with an empty reason does not count as quarantined.
    if (auto q = s.Quarantined.find(version); q != s.Quarantined.end() && !q->second.empty()) continue;
    if (ValidateVersion(version)) continue;
    // Hashes the stored executable, so it comes after the cheap checks.
    if (!validateInstalledRuntimePath(s.Home, version, path)) continue;
    if (bestVersion.empty() || CompareVersions(version, bestVersion) > 0) {
      bestVersion = version;
      bestPath = path;
    }
  }
  return {bestVersion, bestPath};
}

// Previous becomes the active version and is then cleared, so a second rollback has nothing to
// return to. The caller must make sure Previous is set.
void rollBackToPreviousVersion(HomeState& s, const std::string& reason) {
  s.Active = s.Previous;
  s.TargetVersion = s.Previous;
  s.Previous.clear();
  s.Candidate.clear();
  s.ActivatedAt.reset();
  s.LastOutcome = "rolled_back: " + reason;
}

void adoptLocalFallback(HomeState& s, const std::string& fallback, const std::string& path, const std::string& reason,
                        bool onProbation) {
  s.Active = fallback;
  s.TargetVersion = fallback;
  // On probation the fallback is also the Candidate; otherwise it is active with no candidate
  // pending.
  if (onProbation) {
    s.Candidate = fallback;
  } else {
    s.Candidate.clear();
  }
  s.Versions[fallback] = path;
  s.Previous.clear();
  s.ActivatedAt.reset();
  s.LastOutcome = "recovered_local_fallback: " + reason;
}

// The caller holds mu. Running and Ready are worked out from the live child, not taken from the
// stored state. A child that is stopping, or that was started with an older version or settings,
// counts as not running.
HomeState Server::statusStateLocked(const std::string& home) const {
  auto it = homes.find(home);
  if (it == homes.end()) return HomeState{};
  HomeState s = cloneHomeState(it->second);
  s.Running = false;
  s.Ready = false;
  if (auto c = children.find(home); c != children.end() && c->second && !c->second->stopping &&
                                    c->second->launchKey == launchKeyOf(it->second)) {
    s.Running = true;
    s.Ready = c->second->ready;
  }
  return s;
}

// The caller holds mu. The result says whether the home may be started. homes changes only after
// the new state is on disk, so a failed write returns the old state and memory never runs ahead of
// the file.
std::pair<bool, HomeState> Server::recoverStartupRuntimeLocked(const std::string& home, HomeState state) {
  HomeState next = cloneHomeState(state);
  auto [fallback, path] = selectLocalFallback(next.Active, next);
  next.Generation += 1;
  next.UpdatedAt = serverNow();
  if (!fallback.empty()) {
    // Quarantining the missing version keeps later fallback searches from choosing it again.
    if (!next.Active.empty()) next.Quarantined[next.Active] = "runtime_missing_on_startup";
    adoptLocalFallback(next, fallback, path, "runtime_missing_on_startup", false);
    if (HomeStateWriter(GenerationPath(home), next)) return {false, state};
    homes[home] = next;
    reportLifecycle("startup_local_fallback", next);
    return {true, next};
  }
  next.LastOutcome = "runtime_missing: no validated local fallback";
  if (HomeStateWriter(GenerationPath(home), next)) return {false, state};
  homes[home] = next;
  reportLifecycle("startup_recovery_blocked", next);
  return {false, next};
}

// ---- Load ----

base::Result<std::tuple<bool, bool>> Server::reconcileHomeUnregistration(const base::Context& ctx,
                                                                         const std::string& registryPath,
                                                                         const std::string& home,
                                                                         uint64_t generation) {
  // Held for the whole decision, so no other holder of the home's lock can change the markers
  // between the checks and the action taken.
  auto lock = AcquireHomeMutationLockContext(ctx, home);
  if (!lock) return std::unexpected(base::Errorf("lock supervisor home %s: %w", home, lock.error()));
  // keep, pending cleanup
  auto answer = [](bool keep, bool pending) { return std::make_tuple(keep, pending); };
  bool tombstone = static_cast<bool>(base::Lstat(unregistrationTombstonePath(home)));
  bool origin = static_cast<bool>(base::Lstat(explicitIntentOriginPath(home)));
  // Neither marker exists, so no removal was under way and the home stays.
  if (!tombstone && !origin) return answer(true, false);
  // A registration of this generation with a readable state is newer than the removal, so the
  // leftover markers are cleared and the home is kept.
  if (registrationMarkerMatches(home, generation) && readRegisteredHomeState(home, GenerationPath(home))) {
    if (auto err = clearHomeUnregistration(home)) {
      return std::unexpected(base::Errorf("finish superseding registration for %s: %w", home, err));
    }
    return answer(true, false);
  }
  // A staged explicit removal is the user's request too: it is finished, not
  // undone, so the home does not come back after a crash.
  if (publishedExplicitUnregistration(home) || unregistrationIntent(home) == "explicit-staged") {
    if (auto err = commitHomeRemovalIntent(home, true)) {
      return std::unexpected(base::Errorf("restore explicit unregister intent for %s: %w", home, err));
    }
    // The home leaves the registry either way. An error here only means that cleanup has to be
    // tried again, hence the pending flag.
    if (finalizeHomeUnregistrationWithIndex(registryPath, home)) return answer(false, true);
    return answer(false, false);
  }
  // The removal was never confirmed as the user's request, so it is undone.
  BASE_RETURN_IF_ERROR(rollbackPendingHomeUnregistration(home));
  return answer(true, false);
}

base::Error Server::load() {
  auto read = ReadRegistryWithFallback(paths.Registry);
  Registry reg;
  if (!read) {
    BASE_ASSIGN_OR_RETURN(reg, recoverRegistryFromKnownHomesFiltered(false));
  } else {
    reg = read->registry;
    // A read can succeed though no registry copy exists. That is normal on a first start, so the
    // registry is rebuilt only if some known home shows evidence of earlier use.
    if (RegistryCopiesAbsent(paths.Registry)) {
      BASE_ASSIGN_OR_RETURN(std::set<std::string> candidates, knownHomeCandidatesAt(paths.Registry));
      bool evidence = false;
      for (const auto& h : candidates) evidence = evidence || HasHomeRecoveryEvidence(h);
      if (evidence) {
        BASE_ASSIGN_OR_RETURN(reg, recoverRegistryFromKnownHomesFiltered(true));
      }
    }
  }
  for (const auto& h : reg.Homes) (void)publishHomeRecoveryEvidence(paths.Registry, h);

  std::vector<std::string> kept;
  std::set<std::string> deferred;
  std::map<std::string, base::Error> remembered;
  std::vector<std::string> pending = reg.PendingCleanup;
  for (const auto& h : reg.Homes) {
    // The short limit keeps one home locked by another process from holding up the start of all
    // the others.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(250));
    auto answer = reconcileHomeUnregistration(ctx, paths.Registry, h, reg.Generation);
    cancel();
    if (!answer) {
      kept.push_back(h);
      // A timeout says nothing bad about the home: it is kept and loaded normally, and only its
      // handoff recovery is skipped. Any other error is remembered and isolates the home below.
      if (base::Is(answer.error(), base::ErrContextDeadlineExceeded) || base::Is(answer.error(), base::ErrCanceled)) {
        deferred.insert(h);
      } else {
        remembered[h] = answer.error();
      }
      continue;
    }
    auto [keep, pendingCleanup] = *answer;
    if (pendingCleanup) pending.push_back(h);
    if (keep) kept.push_back(h);
  }
  if (kept.size() < reg.Homes.size()) {
    Registry next = reg;
    next.Homes = kept;
    next.PendingCleanup = pending;
    next.Generation = reg.Generation + 1;
    base::Error err = RegistryWriter(paths.Registry, next);
    // A write can report an error after the new content has landed. If the file already matches,
    // the change counts as made.
    if (err && !registryCommitMatches(paths.Registry, next)) {
      return base::Errorf("finish interrupted unregister: %w", err);
    }
    reg = next;
  } else {
    reg.PendingCleanup = pending;
  }

  std::vector<std::string> notDeferred;
  for (const auto& h : reg.Homes) {
    if (!deferred.count(h)) notDeferred.push_back(h);
  }
  for (auto& [h, err] : recoverInterruptedHandoffs(notDeferred, Now(), HandoffLease)) {
    if (err && !remembered.count(h)) remembered[h] = err;
  }

  if (!reg.PendingCleanup.empty()) {
    std::vector<std::string> still;
    for (const auto& h : cleanHomes(reg.PendingCleanup)) {
      // A returned error keeps the home on the list for another try.
      if (finalizeHomeUnregistrationWithIndex(paths.Registry, h)) still.push_back(h);
    }
    if (still.size() < cleanHomes(reg.PendingCleanup).size()) {
      Registry next = reg;
      next.PendingCleanup = still;
      next.Generation = reg.Generation + 1;
      base::Error err = RegistryWriter(paths.Registry, next);
      // If this write fails, the old list stays in use and the cleanup is simply repeated at the
      // next load, so the start goes on.
      if (!err || registryCommitMatches(paths.Registry, next)) reg = next;
    }
  }
  registry = reg;

  StateTime now = serverNow();
  for (const auto& h : registry.Homes) {
    if (auto it = remembered.find(h); it != remembered.end()) {
      // Desired is stopped, so Serve does not start a home whose removal or handoff could not be
      // settled.
      HomeState s = serverPlaceholderState(h, kDesiredStopped, "state_isolated: " + it->second.Message());
      s.UpdatedAt = now;
      homes[h] = s;
      continue;
    }
    auto state = readRegisteredHomeState(h, GenerationPath(h));
    if (state) {
      homes[h] = *state;
      continue;
    }
    // Rebuilding gets far more time than the lock attempt above, but is still bounded so that the
    // start cannot hang on one home.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(45));
    auto rebuilt = recoverHomeState(ctx, h);
    cancel();
    if (rebuilt) {
      homes[h] = *rebuilt;
      continue;
    }
    HomeState s = serverPlaceholderState(h, kDesiredRunning, "state_load_failed: " + state.error().Message());
    s.UpdatedAt = now;
    homes[h] = s;
  }
  return {};
}

// ---- Serve ----

base::Error Server::Serve(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(EnsurePaths(paths));
  auto lockStat = base::Lstat(paths.Lock);
  if (lockStat) {
    if (lockStat->IsSymlink()) return base::Error::New("supervisor lock path is a symlink");
  } else if (!base::Is(lockStat.error(), base::ErrNotExist)) {
    return lockStat.error();
  }
  BASE_ASSIGN_OR_RETURN(base::Fd lockFile, base::Open(paths.Lock, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  {
    auto fdStat = base::Fstat(lockFile.get());
    auto pathStat = base::Lstat(paths.Lock);
    // Compares the opened file with what the path names now. If the path was swapped in between,
    // the lock would be on a file that other supervisors do not see.
    if (!fdStat || !pathStat || pathStat->IsSymlink() || !fdStat->SameFile(*pathStat)) {
      return base::Error::New("supervisor lock path changed while opening");
    }
  }
  if (auto err = lockSupervisorFile(lockFile.get())) {
    if (base::Is(err, base::ErrWouldBlock)) return base::Error::New("another Pellmor supervisor already owns this user");
    return err;
  }
  auto releaseLock = [&] {
    (void)unlockSupervisorFile(lockFile.get());
    (void)lockFile.Close();
  };
  // Runs only under the lock, since it may rewrite the registry and home states. Every early
  // return from here on must release the lock.
  if (auto err = load()) {
    releaseLock();
    return err;
  }
  // Holding the lock means no other supervisor is serving, so a socket found here is a leftover
  // and would make the bind fail.
  if (auto err = removeIfExists(paths.Socket)) {
    releaseLock();
    return err;
  }
  auto listened = base::ListenUnix(paths.Socket, 0600);
  if (!listened) {
    releaseLock();
    return listened.error();
  }
  auto listener = std::make_shared<base::Listener>(std::move(*listened));
  if (auto err = base::Chmod(paths.Socket, 0600)) {
    listener->Close();
    releaseLock();
    return err;
  }

  // Everything the server starts runs under this context, which ends with
  // the serve context or the server.
  auto served = base::WithCancel(ctx);
  base::Context::StopFunc stopWithServer = lifetime.ctx.AfterFunc(served.cancel);
  const base::Context& sctx = served.ctx;
  {
    std::lock_guard lock(mu);
    for (auto& [home, state] : homes) {
      if (!state.HandoffID.empty()) scheduleHandoffRecovery(sctx, home);
      if (state.Desired != kDesiredRunning) continue;
      std::string path;
      if (auto v = state.Versions.find(state.Active); v != state.Versions.end()) path = v->second;
      // The executable is verified again before each start. If it is missing or altered, a local
      // fallback is tried, and without one the home stays down while the others still start.
      if (!state.Active.empty() && validateInstalledRuntimePath(home, state.Active, path)) {
        startLocked(sctx, home);
      } else if (recoverStartupRuntimeLocked(home, state).first) {
        startLocked(sctx, home);
      }
    }
  }

  // A negative initial delay turns the update loop off.
  if (UpdateInitialDelay >= Duration::zero()) tasks.Go([this, sctx] { runUpdateLoop(sctx); });
  // Accept blocks without watching the context; closing the listener is what wakes it and ends the
  // loop.
  base::Context::StopFunc stopWatch = sctx.AfterFunc([listener] { listener->Close(); });
  base::Error acceptErr;
  std::shared_ptr<ConnTracker> tracker = conns_;
  while (true) {
    auto conn = listener->Accept();
    if (!conn) {
      acceptErr = conn.error();
      break;
    }
    {
      // Counted before the thread starts, so the wait at shutdown cannot miss a connection that
      // was just accepted.
      std::lock_guard g(tracker->m);
      ++tracker->active;
    }
    // The thread holds its own reference to the tracker, which therefore outlives the final unlock
    // even if the Server is already gone.
    std::thread([this, sctx, tracker, c = std::move(*conn)]() mutable {
      handleConn(sctx, std::move(c));
      std::lock_guard g(tracker->m);
      if (--tracker->active == 0) tracker->cv.notify_all();
    }).detach();
  }
  stopWatch();

  // Shutdown.
  listener->Close();
  (void)base::Unlink(paths.Socket);
  {
    std::unique_lock g(tracker->m);
    tracker->cv.wait(g, [&] { return tracker->active == 0; });
  }
  // Read before the cancel below, which would make it true in every case and hide a real accept
  // error.
  bool ended = sctx.Done();
  served.cancel();
  stopWithServer();
  stopAll();
  tasks.Wait();
  // Released last, so that the next supervisor cannot begin while this one's children or tasks are
  // still running.
  releaseLock();
  // A requested stop, or a listener closed on purpose, is a normal end; only another accept error
  // is returned.
  if (!ended && !base::Is(acceptErr, base::ErrClosed)) return acceptErr;
  return {};
}

}  // namespace pellmorsupervisor
