// The life of a supervised daemon child: deciding a start, reclaiming the
// home's socket, the launch under the home mutation lock with its native
// Codex admission check, the environment and logs of the child, the wait
// task and its watcher, stops, restarts and the recorded failures.

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

StateTime childNow() { return StateTime::FromTimePoint(Now()); }

const char* const kChildDroppedNames[] = {
    "FERLINS_HOME",        "PELLMOR_IO_ENV",        "PELLMOR_IO_HOME",           "PELLMOR_IO_ACCOUNT",
    "PELLMOR_IO_BASE_URL", "PELLMOR_IO_ZELK_BIN",   "PELLMOR_IO_TMUX_BIN",       "PELLMOR_IO_SUPERVISED",
    "PELLMOR_IO_LOCAL_SYNC_V2", "PELLMOR_IO_STAGING_BASE_URL",
};

}  // namespace

// ---- Small primitives ----

void serverTasks::Go(std::function<void()> fn) {
  {
    std::lock_guard g(m_);
    ++active_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard g(m_);
    if (--active_ == 0) cv_.notify_all();
  }).detach();
}

void serverTasks::Wait() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return active_ == 0; });
}

std::vector<std::string> supervisedChildEnv(const HomeState& s) {
  std::vector<std::string> out;
  for (const auto& e : Environ()) {
    std::string name = e.substr(0, e.find('='));
    bool dropped = false;
    for (const char* n : kChildDroppedNames) dropped = dropped || name == n;
    if (!dropped) out.push_back(e);
  }
  out.push_back("PELLMOR_IO_SUPERVISED=1");
  out.push_back("PELLMOR_IO_HOME=" + s.Home);
  auto pin = [&](const char* name, const std::string& v) {
    if (!v.empty()) out.push_back(std::string(name) + "=" + v);
  };
  pin("PELLMOR_IO_ENV", s.Environment);
  pin("PELLMOR_IO_LOCAL_SYNC_V2", s.LocalSyncV2);
  pin("PELLMOR_IO_BASE_URL", s.BaseURL);
  pin("PELLMOR_IO_TMUX_BIN", s.TmuxBinary);
  pin("PELLMOR_IO_ZELK_BIN", s.ZelkBinary);
  return out;
}

base::Result<base::Fd> openSafeAppendLog(const std::string& dirPath, const std::string& name) {
  BASE_ASSIGN_OR_RETURN(std::string dir, ensureRealDirectory(dirPath));
  std::string path = base::filepath::Join(dir, name);
  auto before = base::Lstat(path);
  if (before) {
    if (before->IsSymlink() || !before->IsRegular()) {
      return std::unexpected(base::Errorf("log %s is not a regular non-symlink file", path));
    }
  } else if (!base::Is(before.error(), base::ErrNotExist)) {
    return std::unexpected(before.error());
  }
  auto fd = base::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) {
    if (base::HasErrno(fd.error(), ELOOP)) return std::unexpected(base::Errorf("log %s changed while opening", path));
    return std::unexpected(fd.error());
  }
  auto fdStat = base::Fstat(fd->get());
  auto pathStat = base::Lstat(path);
  if (!fdStat || !pathStat || pathStat->IsSymlink() || !pathStat->IsRegular() || !fdStat->SameFile(*pathStat)) {
    return std::unexpected(base::Errorf("log %s changed while opening", path));
  }
  // Appends block like any log write.
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  BASE_RETURN_IF_ERROR(base::Fchmod(fd->get(), 0600));
  return fd;
}

base::Result<base::Fd> openSupervisedDaemonLog(const std::string& home, const std::string& name) {
  return openSafeAppendLog(base::filepath::Join(home, "logs"), name);
}

base::Result<int64_t> supervisedHomeStoreSchemaVersion(const base::Context& ctx, const std::string& home) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pathsForSupervisedHome(home));
  return pellmorbus::StoreSchemaVersionAtPath(ctx, paths);
}

bool waitForProcessGroupExit(pid_t pid, const std::shared_ptr<base::OnceSignal>&, std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (processTreeAlive(pid, true)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

base::Error terminateProcessGroup(pid_t pid, const std::shared_ptr<base::OnceSignal>& done) {
  if (pid <= 0) return {};
  (void)terminateProcessTree(pid, false);
  if (waitForProcessGroupExit(pid, done, std::chrono::seconds(3))) return {};
  (void)terminateProcessTree(pid, true);
  if (waitForProcessGroupExit(pid, done, std::chrono::seconds(2))) return {};
  return errProcessDidNotExit;
}

// ---- Timers ----

void Server::afterLocked(const base::Context& ctx, std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto body = [this, ctx, fn = std::move(fn)]() {
    std::lock_guard lock(mu);
    if (ctx.Done() || lifetime.ctx.Done()) return;
    fn();
  };
  if (StartTimer) {
    StartTimer(ctx, delay, body);
    return;
  }
  tasks.Go([this, ctx, delay, body] {
    auto [tctx, tcancel] = base::WithCancel(ctx);
    auto stop = lifetime.ctx.AfterFunc(tcancel);
    bool slept = base::SleepWithContext(tctx, delay);
    stop();
    tcancel();
    if (slept) body();
  });
}

// ---- Start ----

void Server::startLocked(const base::Context& ctx, const std::string& home) {
  if (ctx.Done() || lifetime.ctx.Done()) return;
  auto c = children.find(home);
  if (HomeExplicitlyUnregistered(home)) {
    if (c != children.end()) {
      c->second->restart = false;
      beginStopLocked(home, c->second);
    }
    return;
  }
  if (c != children.end()) {
    if (c->second->stopping) {
      c->second->restart = true;
      c->second->parent = ctx;
    }
    return;
  }
  auto it = homes.find(home);
  if (it == homes.end() || it->second.Desired != kDesiredRunning || it->second.Active.empty()) return;
  if (starting.count(home)) return;
  if (auto q = quiescing.find(home); q != quiescing.end() && q->second > 0) return;
  auto [startCtx, cancel] = base::WithCancel(ctx);
  auto op = std::make_shared<startOperation>();
  op->cancel = cancel;
  op->done = std::make_shared<base::WakeSignal>();
  starting[home] = op;
  uint64_t generation = it->second.Generation;
  tasks.Go([this, startCtx = startCtx, ctx, home, generation, op] { prepareStart(startCtx, ctx, home, generation, op); });
}

void Server::prepareStart(const base::Context& startCtx, const base::Context& ctx, const std::string& home,
                          uint64_t generation, std::shared_ptr<startOperation> op) {
  base::Error reclaimErr = ReclaimDaemon ? ReclaimDaemon(home) : reclaimOrphanedDaemonContext(startCtx, home);
  {
    std::lock_guard lock(mu);
    [&] {
      if (auto s = starting.find(home); s != starting.end() && s->second == op) starting.erase(s);
      if (startCtx.Done() || ctx.Done() || lifetime.ctx.Done() || HomeExplicitlyUnregistered(home)) return;
      auto it = homes.find(home);
      if (it == homes.end() || it->second.Desired != kDesiredRunning || it->second.Active.empty()) return;
      if (it->second.Generation != generation) {
        startLocked(ctx, home);
        return;
      }
      if (children.count(home)) return;
      if (reclaimErr) {
        recoverInfrastructureFailureLocked(ctx, home, "socket_reclaim_failed", reclaimErr, it->second);
        return;
      }
      launchLocked(ctx, home, it->second);
    }();
    op->finished = true;
  }
  op->done->Notify();
}

void Server::launchLocked(const base::Context& ctx, const std::string& home, HomeState state) {
  if (ctx.Done()) return;
  auto lock = TryAcquireHomeMutationLock(home);
  if (!lock) {
    if (base::Is(lock.error(), ErrHomeMutationLockBusy)) {
      afterLocked(ctx, std::chrono::milliseconds(25), [this, ctx, home] { startLocked(ctx, home); });
      return;
    }
    recoverInfrastructureFailureLocked(ctx, home, "runtime_lock_failed", lock.error(), state);
    return;
  }
  if (HomeExplicitlyUnregistered(home)) return;
  std::string runtime;
  if (auto v = state.Versions.find(state.Active); v != state.Versions.end()) runtime = v->second;
  if (runtime.empty()) {
    recoverLaunchFailureLocked(ctx, home, "runtime_missing", base::Error::New("active runtime path is absent"), state);
    return;
  }
  if (!validateInstalledRuntimePath(home, state.Active, runtime)) {
    recoverLaunchFailureLocked(ctx, home, "runtime_invalid",
                               base::Error::New("active runtime path is not a validated immutable runtime"), state);
    return;
  }
  auto busPaths = pathsForSupervisedHome(home);
  if (!busPaths) {
    failCodexLifecycleLaunchLocked(ctx, home, busPaths.error(), state);
    return;
  }
  bool retryLater = false;
  if (auto err = codexAdmissionCheckLocked(ctx, home, state, *busPaths, retryLater)) {
    failCodexLifecycleLaunchLocked(ctx, home, err, state);
    return;
  }
  if (retryLater) {
    afterLocked(ctx, std::chrono::seconds(1), [this, ctx, home] { startLocked(ctx, home); });
    return;
  }

  auto [launchCtx, launchCancel] = base::WithCancel(ctx);
  std::vector<std::string> args = {"bus", "run", "--home", home};
  if (!state.FerlinsHome.empty()) {
    args.push_back("--ferlins-home");
    args.push_back(state.FerlinsHome);
  }
  base::Command cmd;
  if (CommandFactory) {
    cmd = CommandFactory(launchCtx, runtime, args);
  } else {
    cmd.argv.push_back(runtime);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.path = runtime;
  }
  configureProcessTree(cmd);
  cmd.cancel_signal = SIGTERM;
  cmd.kill_grace = std::chrono::seconds(5);
  cmd.env = supervisedChildEnv(state);
  cmd.stdin_mode = base::Stdio::Null();
  auto out = openSupervisedDaemonLog(home, "pellmord.out.log");
  if (!out) {
    launchCancel();
    recoverInfrastructureFailureLocked(ctx, home, "log_path_invalid", out.error(), state);
    return;
  }
  auto err = openSupervisedDaemonLog(home, "pellmord.err.log");
  if (!err) {
    launchCancel();
    recoverInfrastructureFailureLocked(ctx, home, "log_path_invalid", err.error(), state);
    return;
  }
  auto outFd = std::make_shared<base::Fd>(std::move(*out));
  auto errFd = std::make_shared<base::Fd>(std::move(*err));
  cmd.stdout_mode = base::Stdio::FromFd(outFd->get());
  cmd.stderr_mode = base::Stdio::FromFd(errFd->get());
  auto proc = base::StartCommand(launchCtx, cmd);
  if (!proc) {
    launchCancel();
    recoverLaunchFailureLocked(ctx, home, "start_failed", proc.error(), state);
    return;
  }
  auto child = std::make_shared<childProcess>();
  child->proc = std::make_shared<base::Process>(std::move(*proc));
  child->pid = child->proc->Pid();
  child->cancel = launchCancel;
  child->parent = ctx;
  child->version = state.Active;
  child->generation = state.Generation;
  child->launchKey = launchKeyOf(state);
  children[home] = child;
  tasks.Go([child] {
    (void)child->proc->Wait();
    child->done->Close();
  });
  tasks.Go([this, launchCtx = launchCtx, home, child, outFd, errFd] { monitorChild(launchCtx, home, child, outFd, errFd); });
}

base::Error Server::codexAdmissionCheckLocked(const base::Context& ctx, const std::string& home, HomeState& state,
                                              const pellmorbus::Paths& busPaths, bool& retryLater) {
  auto store = pellmorbus::CodexListenDrainStateAtPath(ctx, busPaths);
  if (state.CodexDrainGeneration.empty()) {
    if (store && store->Draining && store->RetainedForRepair) {
      // An install that holds the install lock and its lease retains its
      // drain before it restarts this supervisor, and names the drain to it
      // in its handoff right after: the home waits for that instead of being
      // stopped for repair.
      if (!store->RepairTakeoverReady && supervisorPendingInstallRemaining(paths, LeaseNow()).pending &&
          SupervisorInstallLockHeld(paths)) {
        retryLater = true;
        return {};
      }
      state.CodexDrainGeneration = store->AdmissionGeneration;
      return base::Error::New("retained native Codex drain is missing from supervisor state");
    }
    return {};
  }
  if (!store) return store.error();
  if (!store->Draining) {
    if (state.CodexDrainGeneration == store->LastCompletedGeneration && state.Active == store->LastCompletedVersion) {
      HomeState next = cloneHomeState(state);
      next.CodexDrainGeneration.clear();
      next.CodexManualRepair = false;
      next.LastOutcome = "native_admission_completion_recovered";
      next.Generation += 1;
      next.UpdatedAt = childNow();
      if (HomeStateWriter(GenerationPath(home), next)) {
        retryLater = true;
        return {};
      }
      homes[home] = next;
      state = next;
      if (ClearFinalizedManualAutoUpdateRepair) {
        (void)ClearFinalizedManualAutoUpdateRepair(home, store->LastCompletedGeneration, store->LastCompletedVersion);
      } else {
        (void)pellmorbus::ClearFinalizedManualAutoUpdateRepair(busPaths, store->LastCompletedGeneration,
                                                               store->LastCompletedVersion);
      }
      return {};
    }
    return base::Error::New("native Codex lifecycle state does not match the persisted supervisor generation");
  }
  // The authorization of a restart clears the drain's owner, so a drain that
  // this supervisor authorized for the active version reads as ownerless
  // once the supervisor was restarted between that authorization and the
  // certified start. That drain is still this home's own. An offer for
  // repair clears the authorization (and none is given after it), so only
  // an offer, or an owner gone before any authorization, hands it on.
  const bool authorizedForActive = !store->StartupResetVersion.empty() && store->StartupResetVersion == state.Active;
  const bool takenOver = store->RepairTakeoverReady && !authorizedForActive;
  if (state.CodexDrainGeneration != store->AdmissionGeneration || !store->RetainedForRepair || takenOver) {
    return base::Error::New("native Codex lifecycle state does not match the persisted supervisor generation");
  }
  if (state.CodexManualRepair &&
      (store->ManualRepairGeneration != state.CodexDrainGeneration || store->ManualRepairVersion != state.Active)) {
    return base::Error::New("native Codex manual repair provenance does not match supervisor state");
  }
  auto fenced = pellmorbus::FenceCodexListenBindingsForHelperChangeAtPath(ctx, state.CodexDrainGeneration,
                                                                         Now(), busPaths);
  if (!fenced) return fenced.error();
  if (!state.CodexDrainGeneration.empty()) {
    BASE_RETURN_IF_ERROR(authorizeCodexLifecycleRestart(ctx, home, state.CodexDrainGeneration, state.Active,
                                                        state.CodexManualRepair));
  }
  return {};
}

void Server::failCodexLifecycleLaunchLocked(const base::Context& ctx, const std::string& home, const base::Error& err,
                                            HomeState state) {
  if (!state.CodexDrainGeneration.empty()) {
    offerCodexLifecycleRepair(base::WithoutCancel(ctx), home, state.CodexDrainGeneration);
  }
  HomeState next = cloneHomeState(state);
  next.Desired = std::string(kDesiredStopped);
  next.LastOutcome = "native_admission_repair_required: " + err.Message();
  next.Generation += 1;
  next.UpdatedAt = childNow();
  if (HomeStateWriter(GenerationPath(home), next)) {
    next.LastOutcome = "state_persist_failed: native lifecycle launch failure was not durably committed";
  }
  homes[home] = next;
}

base::Error Server::authorizeCodexLifecycleRestart(const base::Context& ctx, const std::string& home,
                                                   const std::string& generation, const std::string& version,
                                                   bool manual) {
  if (!CodexLifecycleAuthorizeRestart) {
    return authorizeSupervisorCodexLifecycleRestart(ctx, home, generation, version, manual);
  }
  return CodexLifecycleAuthorizeRestart(ctx, home, generation, version, manual);
}

void Server::offerCodexLifecycleRepair(const base::Context& ctx, const std::string& home,
                                       const std::string& generation) {
  if (CodexLifecycleOfferRepair) {
    CodexLifecycleOfferRepair(ctx, home, generation);
  } else {
    offerSupervisorCodexRepair(ctx, home, generation);
  }
}

// ---- Stop and restart ----

void Server::restartLocked(const base::Context& ctx, const std::string& home) {
  auto c = children.find(home);
  if (c != children.end()) {
    c->second->restart = true;
    c->second->parent = ctx;
    beginStopLocked(home, c->second);
    return;
  }
  startLocked(ctx, home);
}

void Server::stopLocked(const std::string& home) {
  auto c = children.find(home);
  if (c == children.end()) return;
  c->second->restart = false;
  beginStopLocked(home, c->second);
}

void Server::beginStopLocked(const std::string& home, std::shared_ptr<childProcess> child) {
  if (child->stopping) return;
  child->stopping = true;
  if (child->cancel) child->cancel();
  tasks.Go([this, home, child] {
    base::Error err = terminateProcessGroup(child->pid, child->done);
    if (base::Is(err, errProcessDidNotExit)) {
      {
        std::lock_guard lock(mu);
        markTerminationStuck(home, child, "planned_stop");
      }
      while (processTreeAlive(child->pid, true)) {
        std::optional<base::Context> parent;
        {
          std::lock_guard lock(mu);
          parent = child->parent;
        }
        if (!parent || parent->Done() || lifetime.ctx.Done()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    child->done->Wait(base::Background());
    child->terminated->Close();
    std::lock_guard lock(mu);
    if (auto c = children.find(home); c != children.end() && c->second == child) children.erase(c);
    if (!child->restart || !child->parent || child->parent->Done()) return;
    auto it = homes.find(home);
    if (it == homes.end() || it->second.Desired != kDesiredRunning) return;
    (void)base::Unlink(base::filepath::Join(home, "daemon.sock"));
    startLocked(*child->parent, home);
  });
}

void Server::stopAll() {
  std::vector<std::shared_ptr<startOperation>> ops;
  {
    std::lock_guard lock(mu);
    for (auto& [home, op] : starting) {
      if (op->cancel) op->cancel();
      ops.push_back(op);
    }
  }
  for (auto& op : ops) {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (op->finished) break;
      }
      base::SleepWithContextOrWake(base::Background(), op->done.get(), std::chrono::milliseconds(50));
    }
  }
  std::vector<std::shared_ptr<childProcess>> stopped;
  {
    std::lock_guard lock(mu);
    for (auto& [home, child] : children) {
      child->restart = false;
      beginStopLocked(home, child);
      stopped.push_back(child);
    }
  }
  for (auto& child : stopped) (void)child->terminated->WaitFor(StopAllWait);
}

void Server::markTerminationStuck(const std::string& home, const std::shared_ptr<childProcess>& child,
                                  const std::string& code) {
  auto c = children.find(home);
  if (c == children.end() || c->second != child) return;
  auto it = homes.find(home);
  if (it == homes.end()) return;
  HomeState next = cloneHomeState(it->second);
  next.LastOutcome = "termination_failed: " + code;
  next.FailureCount += 1;
  next.Generation += 1;
  next.UpdatedAt = childNow();
  if (HomeStateWriter(GenerationPath(home), next)) return;
  it->second = next;
  reportLifecycle("termination_failed", next);
}

}  // namespace pellmorsupervisor
