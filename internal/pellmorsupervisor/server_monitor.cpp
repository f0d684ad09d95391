// Watching a supervised child: readiness, stability, health; marking it
// healthy (certifying a native Codex repair and settling an activation's
// probation); the activation's finalization; and the event log.

#include <thread>

#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"
#include "internal/pellmorsupervisor/update.h"

namespace pellmorsupervisor {

namespace {

// The longest the monitor sleeps at a time, and so the finest step of its probes: a HealthInterval
// of 200 ms still probes about every 250 ms. A child's exit ends the wait early.
constexpr std::chrono::milliseconds kMonitorTick{250};

StateTime monitorNow() { return StateTime::FromTimePoint(Now()); }

// Zero or a negative duration selects the fallback and does not switch the feature off: a
// HealthInterval of 0 probes every 15 s, a RollbackWindow of 0 settles after 10 minutes.
std::chrono::nanoseconds monitorPositive(std::chrono::nanoseconds d, std::chrono::nanoseconds fallback) {
  return d > std::chrono::nanoseconds::zero() ? d : fallback;
}

}  // namespace

std::string lifecycleEventLine(const std::string& event, const HomeState& s, const StateTime& now) {
  std::string line = "{\"component\":\"supervisor\",\"data\":{\"active\":";
  auto str = [&line](const std::string& v) { base::AppendJSONString(line, v); };
  str(s.Active);
  line += ",\"failure_count\":" + std::to_string(s.FailureCount) + ",\"home\":";
  str(s.Home);
  line += ",\"outcome\":";
  str(s.LastOutcome);
  line += ",\"target\":";
  str(s.TargetVersion);
  line += "},\"level\":\"info\",\"msg\":";
  str(event);
  StateTime utc = now;
  // Only the zone shown changes, not the instant: 05:06:07.120+02:00 is logged as 03:06:07.12Z.
  utc.offset_seconds = 0;
  line += ",\"ts\":";
  str(utc.Format());
  line += "}\n";
  return line;
}

// Best effort: a log that cannot be opened or written is passed over, so reporting never holds up
// supervision.
void Server::reportLifecycle(const std::string& event, const HomeState& state) {
  HomeState copy = cloneHomeState(state);
  std::string line = lifecycleEventLine(event, copy, monitorNow());
  if (auto log = openSafeAppendLog(paths.Logs, "supervisor-events.log")) {
    (void)base::WriteAll(log->get(), line);
    (void)log->Close();
  }
  if (copy.Environment.empty() && copy.BaseURL.empty()) return;
  // The service learns the phase from the request's headers; the task holds
  // only its own copy.
  base::Context lifeCtx = lifetime.ctx;
  // Captures copies and not the server, so later changes to the home cannot alter what is sent.
  // The request ends after 10 s or with the server's lifetime, whichever comes first.
  tasks.Go([copy, lifeCtx] {
    auto [ctx, cancel] = base::WithTimeout(lifeCtx, std::chrono::seconds(10));
    (void)FetchUpdatePolicy(ctx, copy);
    cancel();
  });
}

// Empty once another child has taken the home's place. Takes mu itself, so it is called without
// it.
std::string Server::childVersion(const std::string& home, const std::shared_ptr<childProcess>& child) {
  std::lock_guard lock(mu);
  auto c = children.find(home);
  return c != children.end() && c->second == child ? child->version : std::string();
}

// Tells the monitor whether to give up on this home. The stop is begun only if the child is still
// the home's current one, so a late monitor cannot stop its successor.
bool Server::stopExplicitlyUnregisteredChild(const std::string& home, const std::shared_ptr<childProcess>& child) {
  if (!HomeExplicitlyUnregistered(home)) return false;
  std::lock_guard lock(mu);
  auto c = children.find(home);
  if (c != children.end() && c->second == child) {
    child->restart = false;
    beginStopLocked(home, child);
  }
  // True even when the child was already replaced: the monitor loop has to end in either case.
  return true;
}

// Takes over when a termination left processes alive. It reports the failure only once the process
// tree is gone, so childFailed does not act on the home while the old processes still run.
void Server::watchFailedTermination(const std::string& home, const std::shared_ptr<childProcess>& child,
                                    const std::string& code) {
  std::optional<base::Context> parent;
  {
    std::lock_guard lock(mu);
    auto c = children.find(home);
    if (c == children.end() || c->second != child) return;
    parent = child->parent;
  }
  // A child without a launch context of its own is watched for as long as the server lives.
  base::Context p = parent.value_or(lifetime.ctx);
  tasks.Go([this, home, child, code, p] {
    while (processTreeAlive(child->pid, true)) {
      if (!base::SleepWithContext(p, std::chrono::milliseconds(250)) || lifetime.ctx.Done()) return;
    }
    (void)child->done->WaitFor(std::chrono::seconds(2));
    // A cancelled launch or a stopping server is no failure of the child, so nothing is recorded.
    if (p.Done() || lifetime.ctx.Done()) return;
    childFailed(p, home, child, code, errProcessDidNotExit);
  });
}

// Runs for the child's whole life through three phases: readiness, stability, health. Each return
// ends the monitoring for good, after a failure was handed on, the home was unregistered or the
// launch was cancelled.
void Server::monitorChild(const base::Context& launchCtx, const std::string& home, std::shared_ptr<childProcess> child,
                          std::shared_ptr<base::Fd> out, std::shared_ptr<base::Fd> err) {
  struct CloseLogs {
    std::shared_ptr<base::Fd> a, b;
    ~CloseLogs() {
      (void)a->Close();
      (void)b->Close();
    }
  } closeLogs{out, err};
  // Without a ReadinessCheck the answer is always false, so the child runs into the readiness
  // timeout.
  auto check = [&] {
    if (!ReadinessCheck) return false;
    return ReadinessCheck(home, childVersion(home, child), child->pid);
  };
  // Called only after done has fired, so Wait collects the result of a process that has already
  // ended.
  auto exitError = [&]() -> base::Error {
    base::CommandResult r = child->proc->Wait();
    return r.err;
  };
  // Ends the child on the monitor's own decision. mu is held just for the lookup, because
  // terminateProcessGroup may wait for the process to exit.
  auto terminate = [&](const std::string& code) {
    base::Error terr;
    {
      std::unique_lock lock(mu);
      auto c = children.find(home);
      bool current = c != children.end() && c->second == child;
      lock.unlock();
      if (current) terr = terminateProcessGroup(child->pid, child->done);
    }
    // The child outlived the termination: it is marked stuck and childFailed is left to the
    // watcher.
    if (base::Is(terr, errProcessDidNotExit)) {
      {
        std::lock_guard lock(mu);
        markTerminationStuck(home, child, code);
      }
      watchFailedTermination(home, child, code);
      return;
    }
    childFailed(launchCtx, home, child, code, terr);
  };
  // The child ended by itself: a failure with code, unless the launch is over.
  auto exited = [&](const char* code) {
    if (!launchCtx.Done()) childFailed(launchCtx, home, child, code, exitError());
  };
  // Waits one tick; true when the child exited meanwhile.
  auto tick = [&]() -> std::optional<bool> {
    // The exit is looked at before the launch context; when both hold, exited() sees the cancelled
    // launch and records no failure.
    if (child->done->WaitFor(kMonitorTick)) return true;
    if (launchCtx.Done()) return std::nullopt;
    return false;
  };

  // Readiness.
  auto deadline = std::chrono::steady_clock::now() + ReadinessTimeout;
  while (true) {
    if (launchCtx.Done()) return;
    if (child->done->Closed()) {
      exited("exited_before_ready");
      return;
    }
    // Tested before the probe, so a ReadinessTimeout of zero ends the child without a single
    // check.
    if (std::chrono::steady_clock::now() >= deadline) {
      terminate("readiness_timeout");
      return;
    }
    if (stopExplicitlyUnregisteredChild(home, child)) return;
    if (check()) break;
    // A true result needs no handling here: the next pass finds done closed and reports the exit.
    auto t = tick();
    if (!t) return;
  }
  // Stability.
  deadline = std::chrono::steady_clock::now() + StabilityWindow;
  while (true) {
    auto t = tick();
    if (!t) return;
    if (*t) {
      exited("exited_during_stability");
      return;
    }
    // With a window of 1 s and quick probes, checks run at about 250, 500 and 750 ms, and the tick
    // at 1 s ends the phase without another. One failed check is enough to end the child here.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (stopExplicitlyUnregisteredChild(home, child)) return;
    if (!check()) {
      terminate("unhealthy_during_stability");
      return;
    }
  }
  markHealthy(home, child);
  // Health.
  auto interval = monitorPositive(HealthInterval, std::chrono::seconds(15));
  auto next = std::chrono::steady_clock::now() + interval;
  int failures = 0;
  while (true) {
    auto t = tick();
    if (!t) return;
    if (*t) {
      exited("exited_after_healthy");
      return;
    }
    if (stopExplicitlyUnregisteredChild(home, child)) return;
    if (std::chrono::steady_clock::now() < next) continue;
    // Counted from now and not from the missed time, so a slow probe is not followed by a burst of
    // others.
    next = std::chrono::steady_clock::now() + interval;
    // Only failures in a row count: fail, fail, pass, fail leaves the count at 1. At the default
    // interval a hung child is ended after about 45 s.
    if (check()) {
      failures = 0;
    } else if (++failures >= 3) {
      terminate("health_probe_failed");
      return;
    }
  }
}

// Certifies the child and publishes the home as healthy. Each state is written to disk before the
// copy in homes is replaced, so a failed write leaves memory as it was and the whole function runs
// again a second later.
void Server::markHealthy(const std::string& home, const std::shared_ptr<childProcess>& child) {
  std::unique_lock lock(mu);
  auto c = children.find(home);
  auto it = homes.find(home);
  // Also drops retries that come too late: the child may have been replaced or be stopping, or the
  // home's launch settings may have changed since it started.
  if (c == children.end() || c->second != child || child->stopping || it == homes.end() ||
      child->launchKey != launchKeyOf(it->second)) {
    return;
  }
  auto retry = [this, home, child] {
    afterLocked(lifetime.ctx, std::chrono::seconds(1), [this, home, child] {
      // markHealthy takes mu itself: run it from a task.
      tasks.Go([this, home, child] { markHealthy(home, child); });
    });
  };
  HomeState state = cloneHomeState(it->second);
  std::string drain = state.CodexDrainGeneration;
  std::string active = state.Active;
  if (!drain.empty()) {
    // A retry finds the outcome already set and skips this write, so Generation rises once per
    // certification.
    if (state.LastOutcome != "certifying_native_admission") {
      state.LastOutcome = "certifying_native_admission";
      state.Generation += 1;
      state.UpdatedAt = monitorNow();
      if (HomeStateWriter(GenerationPath(home), state)) {
        lock.unlock();
        retry();
        return;
      }
      it->second = state;
    }
    auto bus = pathsForSupervisedHome(home);
    if (!bus) {
      lock.unlock();
      childFailed(base::Background(), home, child, "native_admission_resume_failed", bus.error());
      return;
    }
    // The home's automatic-update state says whether this start certifies a
    // repair or a rollback activation, and records it. A rollback whose
    // record was written but whose journal was not yet removed (the
    // supervisor stopped between the two) is finalized again, so the
    // journal does not outlive it.
    auto autoUpdate = pellmorbus::ReadAutoUpdateStateDetailed(*bus);
    bool rollbackPending = !autoUpdate.err && pellmorbus::AutoUpdateRollbackActivationPending(*bus, autoUpdate.value);
    // Decides whether a finalizer that found nothing to do is an error. An ordinary start under a
    // drain may get false; a required repair or a pending rollback may not.
    bool required = state.CodexManualRepair ||
                    (!autoUpdate.err && pellmorbus::AutoUpdateStateRequiresRepairCertification(autoUpdate.value) &&
                     !rollbackPending);
    base::Result<bool> finalized =
        rollbackPending ? pellmorbus::FinalizeAutoUpdateRollbackActivation(*bus, active, Now())
                        : pellmorbus::FinalizeManualAutoUpdateRepair(*bus, drain, active, Now());
    base::Error certErr;
    // The read error comes first, since without the record the choice of finalizer above means
    // nothing.
    if (autoUpdate.err) {
      certErr = autoUpdate.err;
    } else if (!finalized) {
      certErr = finalized.error();
    } else if ((required || rollbackPending) && !*finalized) {
      certErr = base::Error::New("native admission repair was not finalized by the certified startup");
    }
    if (certErr) {
      lock.unlock();
      childFailed(base::Background(), home, child, "native_admission_resume_failed", certErr);
      return;
    }
    auto [resumeCtx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
    // Admission reopens only after the record is finalized. On failure the state still names the
    // drain. mu stays held for the call, up to 15 s.
    base::Error err = resumeCodexLifecycle(resumeCtx, home, drain, active, child->pid);
    cancel();
    if (err) {
      lock.unlock();
      childFailed(base::Background(), home, child, "native_admission_resume_failed", err);
      return;
    }
  }
  HomeState next = cloneHomeState(homes[home]);
  bool hadCandidate = !next.Candidate.empty();
  next.Candidate.clear();
  next.CodexDrainGeneration.clear();
  next.CodexManualRepair = false;
  next.TargetVersion = next.Active;
  StateTime now = monitorNow();
  // Set once per activation, so a restart during probation does not start the rollback window
  // anew.
  if (hadCandidate && !next.Previous.empty() && !next.ActivatedAt) next.ActivatedAt = now;
  if (next.Previous.empty()) next.RollbackSchemaVersion.reset();
  next.BackoffUntil.reset();
  next.FailureCount = 0;
  next.LastOutcome = "healthy";
  std::optional<StateTime> finalizeAt;
  if (next.ActivatedAt && !next.Previous.empty()) {
    auto window = monitorPositive(RollbackWindow, std::chrono::minutes(10));
    auto at = next.ActivatedAt->ToTimePoint() + std::chrono::duration_cast<std::chrono::system_clock::duration>(window);
    // Activated at 12:00 with a 10 minute window, a child healthy at 12:03 is settled at 12:10;
    // one healthy at 12:15 is settled at once.
    finalizeAt = StateTime::FromTimePoint(std::max(at, now.ToTimePoint()));
  }
  next.Generation += 1;
  next.UpdatedAt = now;
  // homes still names the drain here, so the retry calls the finalizer and the resume a second
  // time.
  if (HomeStateWriter(GenerationPath(home), next)) {
    lock.unlock();
    retry();
    return;
  }
  homes[home] = next;
  // The repair's evidence goes last, once the written state no longer names the drain. A failure
  // to clear it is ignored.
  if (!drain.empty()) {
    if (ClearFinalizedManualAutoUpdateRepair) {
      (void)ClearFinalizedManualAutoUpdateRepair(home, drain, active);
    } else if (auto bus = pathsForSupervisedHome(home)) {
      (void)pellmorbus::ClearFinalizedManualAutoUpdateRepair(*bus, drain, active);
    }
  }
  child->ready = true;
  // finalizeActivation below takes mu itself and can run on this thread.
  lock.unlock();
  reportLifecycle("daemon_healthy", next);
  if (finalizeAt) {
    StateTime activatedAt = *next.ActivatedAt;
    auto wait = finalizeAt->ToTimePoint() - Now();
    if (wait <= std::chrono::nanoseconds::zero()) {
      finalizeActivation(home, active, activatedAt);
    } else {
      base::Context lifeCtx = lifetime.ctx;
      tasks.Go([this, home, active, activatedAt, wait, lifeCtx] {
        // If the server stops first, nothing is lost: ActivatedAt and Previous are on disk, and
        // the next markHealthy schedules the settlement again.
        if (base::SleepWithContext(lifeCtx, wait)) finalizeActivation(home, active, activatedAt);
      });
    }
  }
}

// Ends the probation: gives up the way back to the previous version and drops the runtimes no
// longer needed. Without the home's mutation lock within 20 s it leaves everything as it is.
void Server::finalizeActivation(const std::string& home, const std::string& version, const StateTime& activatedAt) {
  auto [ctx, cancel] = base::WithTimeout(lifetime.ctx, std::chrono::seconds(20));
  struct Cancel {
    base::CancelFunc c;
    ~Cancel() { c(); }
  } cancelOnReturn{cancel};
  auto held = lockHomeMutation(ctx, home);
  if (!held) return;
  std::vector<std::string> remove;
  {
    std::lock_guard lock(mu);
    auto it = homes.find(home);
    // ActivatedAt identifies the activation. A second timer for it, or one left from before a
    // rollback or a newer activation, finds a mismatch and does nothing.
    if (it == homes.end() || it->second.Active != version || !it->second.ActivatedAt ||
        !(*it->second.ActivatedAt == activatedAt) || it->second.Previous.empty()) {
      return;
    }
    HomeState next = cloneHomeState(it->second);
    std::string previous = next.Previous;
    next.Previous.clear();
    next.ActivatedAt.reset();
    next.RollbackSchemaVersion.reset();
    std::map<std::string, std::string> kept;
    for (const auto& [v, path] : next.Versions) {
      // The previous runtime is kept although Previous is cleared: with 1.2.3 active after 1.1.0,
      // only a leftover 1.3.0 is removed.
      if (v == version || v == previous) {
        kept[v] = path;
      } else {
        remove.push_back(v);
      }
    }
    next.Versions = kept;
    next.Generation += 1;
    next.UpdatedAt = monitorNow();
    if (WriteHomeState(GenerationPath(home), next)) return;
    it->second = next;
  }
  // Deleted only after the state without them is on disk. A stop in between leaves unused folders,
  // never a state that names a missing runtime.
  removeRuntimeGenerations(home, remove);
}

void removeRuntimeGenerations(const std::string& home, const std::vector<std::string>& versions) {
  for (const auto& v : versions) {
    auto path = RuntimeBinaryPath(home, v);
    // Removes the version's whole folder, for example versions/1.3.0 for versions/1.3.0/pellmor.
    // Errors are ignored and the folder stays.
    if (!path) continue;
    (void)base::RemoveAll(base::filepath::Dir(*path));
  }
}

}  // namespace pellmorsupervisor
