// What runs next after a child or a launch fails: rollback to the previous
// version during an activation's probation, a local fallback, the schema
// guard, the back-off and the restart timer, and the restart authorization
// under a native Codex drain.

#include "internal/base/path.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

StateTime recoveryNow() { return StateTime::FromTimePoint(Now()); }

std::chrono::nanoseconds recoveryWindow(std::chrono::nanoseconds d) {
  return d > std::chrono::nanoseconds::zero() ? d : std::chrono::minutes(10);
}

bool recoveryOnProbation(const HomeState& s, std::chrono::nanoseconds window) {
  if (!s.Candidate.empty()) return true;
  if (!s.ActivatedAt) return false;
  return Now() < s.ActivatedAt->ToTimePoint() + std::chrono::duration_cast<std::chrono::system_clock::duration>(window);
}

void recoverySetBackoff(HomeState& s) {
  int64_t seconds = std::min<int64_t>(s.FailureCount, 10);
  s.BackoffUntil = StateTime::FromTimePoint(Now() + std::chrono::seconds(seconds));
}

void recoveryRecord(HomeState& s) {
  s.Generation += 1;
  s.UpdatedAt = recoveryNow();
}

// Backs the home off, counts the change and stores it through write. When
// the store fails the home is stopped instead, its last outcome saying which
// recovery did not commit, and the answer is false.
bool recoveryCommit(HomeState& s, const std::string& home,
                    const std::function<base::Error(const std::string&, const HomeState&)>& write,
                    std::string_view what) {
  recoverySetBackoff(s);
  recoveryRecord(s);
  if (!write(GenerationPath(home), s)) return true;
  s.Desired = std::string(kDesiredStopped);
  s.LastOutcome = "state_persist_failed: " + std::string(what) + " recovery was not durably committed";
  return false;
}

}  // namespace

base::Result<pellmorbus::CodexListenDrainLease> Server::beginCodexLifecycle(const base::Context& ctx,
                                                                            const std::string& home,
                                                                            const std::string& version) {
  if (!CodexLifecycleBegin) return beginSupervisorCodexLifecycle(ctx, home, version);
  return CodexLifecycleBegin(ctx, home, version);
}

base::Error Server::resumeCodexLifecycle(const base::Context& ctx, const std::string& home,
                                         const std::string& generation, const std::string& version, pid_t pid) {
  if (!CodexLifecycleResume) return resumeSupervisorCodexAdmission(ctx, home, generation, version, pid);
  return CodexLifecycleResume(ctx, home, generation, version, pid);
}

base::Error authorizeSupervisorCodexLifecycleRestart(const base::Context& ctx, const std::string& home,
                                                     const std::string& generation, const std::string& version,
                                                     bool manual) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pathsForSupervisedHome(home));
  auto ok = pellmorbus::authorizeCodexListenStartupResetAtPath(ctx, generation, version, manual, Now(), paths);
  if (!ok) return ok.error();
  if (!*ok) {
    return base::Error::New(manual ? "native Codex drain changed before supervisor manual repair restart"
                                   : "native Codex drain changed before supervisor rollback restart");
  }
  return {};
}

std::string Server::supervisorRollbackSchemaBlockReason(const base::Context& ctx, const HomeState& state) {
  if (!state.RollbackSchemaVersion) return "pre-activation SQLite schema compatibility was not recorded";
  auto current = supervisedHomeStoreSchemaVersion(ctx, state.Home);
  if (!current) return "current SQLite schema could not be inspected: " + current.error().Message();
  if (*state.RollbackSchemaVersion >= *current) return "";
  return base::Sprintf("SQLite schema advanced from %d to %d", *state.RollbackSchemaVersion, *current);
}

HomeState Server::retainSchemaRollForwardRepairLocked(const base::Context& ctx, const std::string& home,
                                                      const std::string& failed, const std::string& code,
                                                      const std::string& reason, HomeState state) {
  HomeState next = cloneHomeState(state);
  next.Quarantined[failed] = code;
  next.Desired = std::string(kDesiredStopped);
  next.BackoffUntil.reset();
  next.LastOutcome = "schema_roll_forward_required: " + reason;
  recoveryRecord(next);
  if (HomeStateWriter(GenerationPath(home), next)) {
    next.LastOutcome = "state_persist_failed: schema roll-forward repair was not durably committed";
  }
  if (!next.CodexDrainGeneration.empty()) {
    offerCodexLifecycleRepair(base::WithoutCancel(ctx), home, next.CodexDrainGeneration);
  }
  return next;
}

bool Server::rollbackEndedLocked(const base::Context& ctx, const std::string& home, const std::string& failed,
                                 const std::string& code, HomeState& s, std::string& target) {
  base::Context quiet = base::WithoutCancel(ctx);
  if (!target.empty() && s.CodexDrainGeneration.empty()) {
    auto lease = beginCodexLifecycle(quiet, home, target);
    if (!lease) {
      s.LastOutcome = "rollback_deferred_native_admission: " + lease.error().Message();
      target.clear();
    } else {
      s.CodexDrainGeneration = lease->Generation;
    }
  }
  if (target.empty()) return false;
  std::string reason = supervisorRollbackSchemaBlockReason(quiet, s);
  if (reason.empty()) return false;
  s = retainSchemaRollForwardRepairLocked(ctx, home, failed, code, reason, s);
  homes[home] = s;
  reportLifecycle("schema_roll_forward_required", s);
  return true;
}

void Server::scheduleRestart(const base::Context& ctx, const std::string& home, const StateTime& at) {
  auto wait = at.ToTimePoint() - Now();
  if (wait < std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds::zero();
  afterLocked(ctx, wait, [this, ctx, home] {
    auto it = homes.find(home);
    if (it != homes.end() && it->second.Desired == kDesiredRunning) startLocked(ctx, home);
  });
}

void Server::childFailed(const base::Context& ctx, const std::string& home, const std::shared_ptr<childProcess>& child,
                         const std::string& code, const base::Error& err) {
  {
    std::lock_guard lock(mu);
    auto c = children.find(home);
    if (c == children.end() || c->second != child || child->stopping) return;
  }
  if (processTreeAlive(child->pid, true)) {
    if (base::Is(terminateProcessGroup(child->pid, child->done), errProcessDidNotExit)) {
      {
        std::lock_guard lock(mu);
        markTerminationStuck(home, child, code);
      }
      watchFailedTermination(home, child, code);
      return;
    }
  }
  std::unique_lock lock(mu);
  auto c = children.find(home);
  if (c == children.end() || c->second != child || child->stopping) return;
  children.erase(c);
  auto it = homes.find(home);
  if (it == homes.end() || it->second.Desired != kDesiredRunning) return;
  HomeState s = cloneHomeState(it->second);
  const std::string failed = child->version;
  s.FailureCount += 1;
  s.LastOutcome = code + (err ? ": " + err.Message() : std::string());
  base::Context quiet = base::WithoutCancel(ctx);
  auto offer = [&](const HomeState& st) {
    if (!st.CodexDrainGeneration.empty()) offerCodexLifecycleRepair(quiet, home, st.CodexDrainGeneration);
  };
  if (code == "native_admission_resume_failed") {
    s.Desired = std::string(kDesiredStopped);
    s.BackoffUntil.reset();
    s.LastOutcome = "native_admission_repair_required: " + s.LastOutcome;
    recoveryRecord(s);
    offer(s);
    if (HomeStateWriter(GenerationPath(home), s)) {
      s.LastOutcome = "state_persist_failed: native admission certification failure was not durably committed";
    }
    it->second = s;
    reportLifecycle("native_admission_repair_required", s);
    return;
  }
  auto window = recoveryWindow(RollbackWindow);
  // A daemon that failed before it was healthy is rolled back; one that
  // exited after it had been healthy only within the window.
  bool eligible = code != "exited_after_healthy" && DaemonFailureOutcome(code);
  if (code == "exited_after_healthy" && s.ActivatedAt &&
      Now() <= s.ActivatedAt->ToTimePoint() + std::chrono::duration_cast<std::chrono::system_clock::duration>(window)) {
    eligible = true;
  }
  bool probation = recoveryOnProbation(s, window);
  std::string target;
  if (probation && eligible) {
    target = s.Previous;
    if (target.empty() || target == failed) target = selectLocalFallback(failed, s).first;
  }
  eligible = eligible && probation;
  const bool hadTarget = !target.empty();
  if (rollbackEndedLocked(ctx, home, failed, code, s, target)) return;
  if (hadTarget && target.empty()) eligible = false;  // native admission deferred it
  if (eligible) {
    if (!s.Previous.empty() && s.Previous != failed) {
      s.Quarantined[failed] = code;
      rollBackToPreviousVersion(s, code);
    } else {
      auto [fallback, path] = selectLocalFallback(failed, s);
      if (!fallback.empty()) {
        s.Quarantined[failed] = code;
        adoptLocalFallback(s, fallback, path, code, true);
      }
    }
  }
  if (!recoveryCommit(s, home, HomeStateWriter, "child")) {
    offer(s);
    it->second = s;
    return;
  }
  it->second = s;
  reportLifecycle("daemon_failed", s);
  StateTime at = *s.BackoffUntil;
  lock.unlock();
  scheduleRestart(ctx, home, at);
}

void Server::recoverLaunchFailureLocked(const base::Context& ctx, const std::string& home, const std::string& code,
                                        const base::Error& err, const HomeState& state) {
  HomeState s = cloneHomeState(state);
  const std::string failed = s.Active;
  s.FailureCount += 1;
  s.LastOutcome = code + ": " + err.Message();
  base::Context quiet = base::WithoutCancel(ctx);
  auto window = recoveryWindow(RollbackWindow);
  bool probation = recoveryOnProbation(s, window);
  std::string target;
  if (probation && !s.Previous.empty() && s.Previous != failed) {
    target = s.Previous;
  } else {
    target = selectLocalFallback(failed, s).first;
  }
  if (rollbackEndedLocked(ctx, home, failed, code, s, target)) return;
  if (!target.empty() && probation && target == s.Previous && target != failed) {
    s.Quarantined[failed] = code;
    rollBackToPreviousVersion(s, code);
  } else {
    auto [fallback, path] = selectLocalFallback(failed, s);
    if (!target.empty() && fallback == target) {
      s.Quarantined[failed] = code;
      adoptLocalFallback(s, fallback, path, code, false);
    }
  }
  if (!recoveryCommit(s, home, HomeStateWriter, "launch")) {
    if (!s.CodexDrainGeneration.empty()) offerCodexLifecycleRepair(quiet, home, s.CodexDrainGeneration);
    homes[home] = s;
    return;
  }
  homes[home] = s;
  reportLifecycle("daemon_launch_recovery", s);
  scheduleRestart(ctx, home, *s.BackoffUntil);
}

void Server::recoverInfrastructureFailureLocked(const base::Context& ctx, const std::string& home,
                                                const std::string& code, const base::Error& err,
                                                const HomeState& state) {
  HomeState s = cloneHomeState(state);
  s.FailureCount += 1;
  s.LastOutcome = code + ": " + err.Message();
  if (!recoveryCommit(s, home, HomeStateWriter, "socket")) {
    homes[home] = s;
    return;
  }
  homes[home] = s;
  reportLifecycle("daemon_infrastructure_blocked", s);
  scheduleRestart(ctx, home, *s.BackoffUntil);
}

}  // namespace pellmorsupervisor
