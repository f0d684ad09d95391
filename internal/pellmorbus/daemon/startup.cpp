// StartDaemon and Daemon::Close.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/daemon/lifecycle.h"
#include "internal/pellmorbus/daemon/profiles.h"
#include "internal/pellmorbus/daemon/seams.h"
#include "internal/pellmorbus/daemon/worker_pool.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/publication_leftovers.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/notify/journal.h"
#include "internal/pellmorbus/notify/journal_wait.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/daemon/tmux_timing.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

namespace {

// What the limited init step hands over.
struct initResult {
  std::shared_ptr<Store> store;
  std::shared_ptr<structuredLogger> logger;
  CodexDrainRecovery codex;
};

std::chrono::nanoseconds positiveOr(std::chrono::nanoseconds v, std::chrono::nanoseconds dflt) {
  return v > std::chrono::nanoseconds(0) ? v : dflt;
}

}  // namespace

Daemon::~Daemon() = default;

namespace {

// The threads of every daemon in this process: up to 16 stay idle for 30 s
// after a task, so a request usually finds a thread ready.
WorkerPool& daemonWorkers() {
  static const std::shared_ptr<WorkerPool> pool = WorkerPool::Make(16, std::chrono::seconds(30));
  return *pool;
}

}  // namespace

bool Daemon::startThread(std::function<void()> fn) {
  std::shared_ptr<taskCount> count = tasks_;
  {
    std::lock_guard lock(count->mu);
    ++count->running;
  }
  // The task ends only once its captures are gone: the daemon it holds may
  // be destroyed here, and must be before the process exits.
  auto ended = [](const std::shared_ptr<taskCount>& c) {
    std::lock_guard lock(c->mu);
    if (--c->running == 0) c->cv.notify_all();
  };
  std::string why;
  auto task = [self = shared_from_this(), fn = std::move(fn), count, ended]() mutable {
    fn();
    fn = nullptr;
    self.reset();
    ended(count);
  };
  if (daemonWorkers().Run(std::move(task), &why)) return true;
  ended(count);
  // Out of threads: the caller decides; nothing is lost silently.
  if (logger_) logger_->write(LogLevel::kWarn, "bus.thread_start_failed", {{"error", why}});
  return false;
}

bool Daemon::WaitForTasks(std::chrono::nanoseconds bound) {
  std::unique_lock lock(tasks_->mu);
  return tasks_->cv.wait_for(lock, bound, [&] { return tasks_->running == 0; });
}

bool Daemon::startAcceptLoop(std::shared_ptr<base::Listener> listener) {
  const base::Listener* key = listener.get();
  {
    std::lock_guard lock(acceptMu_);
    if (acceptStopped_) return false;
    ++acceptLoops_;
    ++acceptWaiting_[key];
  }
  bool started = startThread([this, listener] { serveListener(listener); });  // it uncounts itself
  if (!started) {
    std::lock_guard lock(acceptMu_);
    --acceptLoops_;
    if (--acceptWaiting_[key] == 0) acceptWaiting_.erase(key);
  }
  return started;
}

bool Daemon::startBackgroundTask(std::function<void()> fn) {
  {
    std::lock_guard lock(backgroundSyncMu_);
    if (backgroundSyncClosing_) return false;
    ++backgroundTasks_;
  }
  auto task = [this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(backgroundSyncMu_);
    if (--backgroundTasks_ == 0) backgroundCv_.notify_all();
  };
  if (!startThread(task)) task();
  return true;
}

base::Result<std::shared_ptr<Daemon>> StartDaemon(const base::Context& ctx, DaemonOptions opts) {
#if defined(__GLIBC__)
  // Blocks of a quarter mebibyte and more (the bodies of a large listing and
  // its answer) are taken from the system and given back the moment they
  // are freed. glibc's own threshold moves up after the first such block, and
  // the freed bodies would then stay in the heap while the answer is built,
  // so a large page would hold its bodies twice.
  static std::once_flag largeBlocks;
  std::call_once(largeBlocks, [] { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
#endif
  // 1. The home.
  if (opts.Paths.Home.empty()) {
    BASE_ASSIGN_OR_RETURN(opts.Paths, ResolvePaths(""));
  }
  const Paths& paths = opts.Paths;

  // 2. Defaults.
  if (opts.Version.empty()) opts.Version = "dev";
  if (!opts.Now) opts.Now = [] { return base::Now(); };
  base::Error busConfigUnreadable;
  std::string ferlinsHome = resolveStartupFerlinsHome(opts.FerlinsHome, paths, &busConfigUnreadable);
  uint32_t expectedUID = opts.ExpectedUID ? *opts.ExpectedUID : DaemonRealUID();
  if (!opts.PeerCredentialFunc) opts.PeerCredentialFunc = [](const base::Conn& c) { return PeerCredentialFor(c); };
  std::chrono::nanoseconds startupLimit = positiveOr(opts.StartupInitTimeout, kDefaultStartupInitTimeout);

  // 3. and 4. Base directories, then the socket path (a live daemon stops us
  // before the lock is tried).
  BASE_RETURN_IF_ERROR(EnsureBaseDirs(paths));
  BASE_RETURN_IF_ERROR(detail::prepareSocketPath(paths.Socket, paths.PID));

  // 5. The singleton lock; until the daemon record exists every failing
  // return closes it (the Fd's destructor).
  BASE_ASSIGN_OR_RETURN(base::Fd lockFile, detail::acquireDaemonLock(paths));

  // A file an older version's writer left under two names (killed between
  // its hard link and the removal of the temporary name) would be refused
  // as hard-linked by every reader: the temporary name goes (and is logged
  // below).
  BASE_ASSIGN_OR_RETURN(std::vector<RemovedPublicationName> secondNames, RemoveInterruptedPublicationNames(paths));

  // A session record that cannot be read would fail every listing of the
  // sessions from here on: it is moved aside (and logged below) and its
  // claims are left to start-up repair.
  BASE_ASSIGN_OR_RETURN(std::vector<SetAsideFile> setAside, SetAsideUnreadableSessionRecords(paths));
  // So is a pending claim operation file that does not read as one: every
  // start would otherwise stop at it. Its claim is left to start-up repair.
  BASE_ASSIGN_OR_RETURN(std::vector<SetAsideFile> setAsideOps, SetAsideUnreadablePendingCloudClaimOperations(paths));
  // And a pending wait operation that does not read: it would stop its
  // bot's intake. Its next wait begins afresh.
  BASE_ASSIGN_OR_RETURN(std::vector<SetAsideFile> setAsideWaits,
                        SetAsideUnreadablePendingCloudNotificationWaitOperations(paths));

  // 6.
  if (opts.AfterSingletonAcquired) BASE_RETURN_IF_ERROR(opts.AfterSingletonAcquired(ctx));

  // 7. Store, native Codex recovery, log and owner capability, limited.
  // Everything the step uses is copied: after a time-out it outlives this
  // call.
  struct initHooks {
    decltype(DaemonHooks::RecoverCodexListenDrainOnStartup) RecoverCodexListenDrainOnStartup;
    decltype(DaemonHooks::InspectControlledCodexRepair) InspectControlledCodexRepair;
    decltype(DaemonHooks::RecoverCodexListenAttemptsOnStartup) RecoverCodexListenAttemptsOnStartup;
  } hooks{opts.Hooks.RecoverCodexListenDrainOnStartup, opts.Hooks.InspectControlledCodexRepair,
          opts.Hooks.RecoverCodexListenAttemptsOnStartup};
  std::string version = opts.Version;
  Clock now = opts.Now;
  LogWriter logWriter = opts.LogWriter;
  auto init = runWithStartupTimeoutValue<initResult>(
      startupLimit,
      [hooks, version, now, logWriter, paths]() -> base::Result<initResult> {
        runStartupInitProbe();
        base::Context bg = base::Background();
        BASE_ASSIGN_OR_RETURN(Store opened, OpenStore(bg, paths));
        auto store = std::make_shared<Store>(std::move(opened));
        initResult r;
        if (hooks.RecoverCodexListenDrainOnStartup) {
          auto rec = hooks.RecoverCodexListenDrainOnStartup(*store, bg, version, now());
          if (!rec) {
            (void)store->Close();
            return std::unexpected(base::Errorf("recover native Codex admission barrier: %w", rec.error()));
          }
          r.codex = *rec;
        }
        if (!r.codex.PendingGeneration.empty() && hooks.InspectControlledCodexRepair) {
          if (base::Error err = hooks.InspectControlledCodexRepair(*store, bg, r.codex)) {
            (void)store->Close();
            return std::unexpected(base::Errorf("inspect controlled native Codex repair provenance: %w", err));
          }
        }
        if (hooks.RecoverCodexListenAttemptsOnStartup) {
          if (base::Error err = hooks.RecoverCodexListenAttemptsOnStartup(*store, bg, now())) {
            (void)store->Close();
            return std::unexpected(base::Errorf("recover native Codex attempts: %w", err));
          }
        }
        auto logger = newStructuredLogger(logWriter, now, paths);
        if (!logger) {
          (void)store->Close();
          return std::unexpected(logger.error());
        }
        auto cap = EnsureOwnerCapability(paths);
        if (!cap) {
          (void)(*logger)->close();
          (void)store->Close();
          return std::unexpected(cap.error());
        }
        r.store = std::move(store);
        r.logger = std::move(*logger);
        return r;
      },
      [](initResult& late) {
        (void)late.store->Close();
        (void)late.logger->close();
        runLateSuccessProbe();
      });
  if (!init) return std::unexpected(init.error());
  auto closeInit = [&] {
    (void)init->logger->close();
    (void)init->store->Close();
  };

  // 8. The Unix socket.
  std::shared_ptr<base::Listener> listener;
  std::optional<base::Stat> socketInfo;
  if (!opts.DisableUnixListener) {
    auto bound = bindUnixSocket(paths.Socket);
    if (!bound) {
      closeInit();
      return std::unexpected(bound.error());
    }
    listener = std::make_shared<base::Listener>(std::move(bound->listener));
    socketInfo = bound->info;
  }
  auto dropSocket = [&] {
    if (!listener) return;
    listener->Close();
    (void)detail::removeIfSameFileStatus(paths.Socket, socketInfo);
  };

  // 9. and 10. The PID file and its identity.
  pid_t pid = DaemonPID();
  if (base::Error err = WritePrivateFileAtomic(paths.PID, std::to_string(pid) + "\n", 0600)) {
    (void)init->logger->close();
    dropSocket();
    (void)init->store->Close();
    return std::unexpected(err);
  }
  auto pidInfo = base::Lstat(paths.PID);
  if (!pidInfo) {
    (void)init->logger->close();
    dropSocket();
    (void)init->store->Close();
    (void)base::Unlink(paths.PID);
    return std::unexpected(pidInfo.error());
  }

  // 11. and 12. The daemon record.
  std::shared_ptr<Daemon> d(new Daemon());
  auto [baseCtx, cancel] = base::WithCancel(ctx);
  d->baseCtx_ = baseCtx;
  d->shutdownCancel_ = cancel;
  d->startedAt_ = opts.Now();
  d->startedAtText_ = base::FormatRFC3339(d->startedAt_);
  d->paths_ = paths;
  d->version_ = opts.Version;
  d->expectedUID_ = expectedUID;
  d->pid_ = pid;
  d->now_ = opts.Now;
  d->listener_ = listener;
  d->socketFileInfo_ = socketInfo;
  d->pidFileInfo_ = *pidInfo;
  d->socketWatchdogInterval_ = opts.SocketWatchdogInterval;
  if (d->socketWatchdogInterval_ == std::chrono::nanoseconds(0)) d->socketWatchdogInterval_ = kDefaultSocketWatchdogInterval;
  d->socketRebindTimeout_ = positiveOr(opts.SocketRebindTimeout, kDefaultSocketRebindTimeout);
  d->lockFile_ = std::move(lockFile);
  d->store_ = init->store;
  if (auto st = base::Lstat(paths.History)) d->storeFileInfo_ = *st;
  d->storeWatchInterval_ = opts.StoreWatchInterval;
  if (d->storeWatchInterval_ == std::chrono::nanoseconds(0)) d->storeWatchInterval_ = kDefaultStoreWatchInterval;
  d->logger_ = init->logger;
  for (const RemovedPublicationName& r : secondNames) {
    d->logger_->write(LogLevel::kWarn, "home.temporary_name_removed", {{"path", r.Path}, {"temp_path", r.TempPath}});
  }
  // What was set aside, each logged as what it was.
  auto logSetAside = [&](const std::vector<SetAsideFile>& files, const char* event) {
    for (const SetAsideFile& r : files) d->reportFileSetAside(event, r);
  };
  logSetAside(setAside, "session.record_set_aside");
  if (busConfigUnreadable) {
    // It is replaced below with one naming the agent-team home in use.
    d->logger_->write(LogLevel::kWarn, "bus.config_unreadable",
                      {{"path", base::filepath::Join(paths.Bus, kBusConfigFileName)},
                       {"reason", busConfigUnreadable.Message()},
                       {"ferlins_home", ferlinsHome}});
  }
  logSetAside(setAsideOps, "notification.claim_operation_set_aside");
  logSetAside(setAsideWaits, "notification.wait_operation_set_aside");
  d->profiles_ = emptyServedProfiles(ferlinsHome);
  d->ferlinsHome_ = ferlinsHome;
  d->defaultBaseURL_ = opts.DefaultBaseURL;
  d->pellmorExecutable_ = opts.PellmorExecutable;
  d->tmux_ = opts.Tmux;
  d->zelk_ = opts.Zelk;
  d->zelkBinary_ = std::string(base::TrimSpace(opts.ZelkBinary));
  d->docker_ = opts.Docker;
  d->tmuxPollInterval_ = normalizeTmuxPollInterval(opts.TmuxPollInterval);
  d->tmuxPollSlowInterval_ = normalizeTmuxPollSlowInterval(opts.TmuxPollInterval);
  d->tmuxSubmitDelay_ = normalizeTmuxSubmitDelay(opts.TmuxSubmitDelay);
  d->codexAppServerClient_ = opts.CodexAppServerClient;
  d->peerCredentialFunc_ = opts.PeerCredentialFunc;
  d->notificationClient_ = opts.NotificationClient;
  d->notificationPollersEnabled_ = opts.EnableNotificationPollers;
  d->externallyManaged_ = opts.ExternallyManaged || !base::TrimSpace(paths.BusTCPAddr).empty();
  d->codexLifecycleBlockedAll_ = init->codex.BlockedAll;
  d->hooks_ = std::move(opts.Hooks);
  d->shutdownCleanup_ = opts.ShutdownCleanup;
  d->shutdownBarrier_ = opts.ShutdownBarrier;
  d->mentionAutoStart_ = opts.MentionAutoStart;
  d->principalSyncBinding_ = opts.PrincipalSyncBinding;
  d->principalSessionClaimState_ = opts.PrincipalSessionClaimState;
  d->principalSyncBroker_ = opts.PrincipalSyncBroker;

  // 13. From here on failures go through Close.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Daemon>> {
    (void)d->Close();
    return std::unexpected(err);
  };

  // 14. and 15. The optional loopback TCP listener.
  if (!opts.TCPListenAddr.empty()) {
    if (!isLoopbackTCPAddr(opts.TCPListenAddr) && !opts.AllowNonLoopbackTCP) {
      return fail(base::Errorf(kNonLoopbackTCPRefusal, opts.TCPListenAddr));
    }
    auto tcp = base::ListenTCP(opts.TCPListenAddr);
    if (!tcp) return fail(tcp.error());
    d->tcpListener_ = std::make_shared<base::Listener>(std::move(*tcp));
  }
  if (!d->listener_ && !d->tcpListener_) return fail(base::Errorf(kNoListenerRefusal));

  // 16. and 17. The agent-team home and the profiles.
  if (base::Error err = persistStartupFerlinsHome(ferlinsHome, paths)) {
    return fail(base::Errorf("persist initial Ferlins home: %w", err));
  }
  (void)d->reloadProfiles(d->baseCtx_, ferlinsHome);

  // 18. to 23. What the previous daemon left behind.
  base::Context bg = d->baseCtx_;
  if (d->hooks_.RetireSupersededPrincipalSessions) {
    if (base::Error err = d->hooks_.RetireSupersededPrincipalSessions(*d, bg)) return fail(err);
  }
  if (d->hooks_.SyncCodexListenCredentialProfiles) d->hooks_.SyncCodexListenCredentialProfiles(*d, bg);
  if (base::Error err = d->backfillStoreBotIdentityColumns(bg)) return fail(err);
  if (d->hooks_.ReconcileStartup) {
    auto actions = d->hooks_.ReconcileStartup(*d, bg);
    if (!actions) return fail(actions.error());
    d->logger_->write(LogLevel::kInfo, "bus.startup_repair", {{"actions", *actions}});
  } else {
    d->logger_->write(LogLevel::kInfo, "bus.startup_repair", {{"actions", 0}});
  }
  if (d->hooks_.RestartCodexListenLeaseKeepers) {
    if (base::Error err = d->hooks_.RestartCodexListenLeaseKeepers(*d, bg)) {
      return fail(base::Errorf("restart native Codex lease keepers: %w", err));
    }
  }
  if (d->hooks_.ReconcileTransientRuntimes) {
    if (base::Error err = d->hooks_.ReconcileTransientRuntimes(*d, bg)) return fail(err);
  }

  // 24. and 25. The controlled native-Codex hand-off, then the ready queues
  // and the pollers unless it was deferred.
  auto decision = d->hooks_.ControlledCodexStartup
                      ? d->hooks_.ControlledCodexStartup(*d, bg, init->codex)
                      : d->decideControlledCodexStartup(bg, init->codex, opts.DeferControlledCodexAdmission);
  if (!decision) return fail(decision.error());
  if (!*decision) d->dispatchReadyQueuesAndActivatePollers(bg);

  // 26. The background tasks.
  if (d->listener_) {
    std::shared_ptr<base::Listener> unix = d->listener_;
    if (!d->startAcceptLoop(unix)) {
      return fail(base::Errorf("start the Unix accept loop: no thread available"));
    }
    d->socketWatchdogDone_ = std::make_shared<base::CancelContext>(base::WithCancel(base::Background()));
    if (!d->startThread([d = d.get()] { d->runSocketWatchdog(d->baseCtx_); })) d->socketWatchdogDone_->cancel();
  }
  d->storeWatchDone_ = std::make_shared<base::CancelContext>(base::WithCancel(base::Background()));
  if (!d->startThread([d = d.get()] { d->runStoreWatch(d->baseCtx_); })) d->storeWatchDone_->cancel();
  if (d->tcpListener_) {
    std::shared_ptr<base::Listener> tcp = d->tcpListener_;
    if (!d->startAcceptLoop(tcp)) {
      return fail(base::Errorf("start the TCP accept loop: no thread available"));
    }
  }
  if (d->hooks_.RunManagedSessionDailyResetLoop) {
    d->startThread([d = d.get()] { d->hooks_.RunManagedSessionDailyResetLoop(*d, d->baseCtx_); });
  }
  d->logger_->write(LogLevel::kInfo, "bus.started",
                    {{"pid", d->pid_},
                     {"socket", d->listener_ ? paths.Socket : std::string()},
                     {"bus_tcp_addr", d->TCPAddr()},
                     {"version", d->version_}});
  {
    std::lock_guard lock(d->setAsideMu_);
    d->started_ = true;
  }
  // The closer: the end of the base context closes the daemon.
  std::weak_ptr<Daemon> weak = d;
  d->baseCtx_.AfterFunc([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Without a thread to spare the closer runs here rather than not at all.
    if (!self->startThread([raw = self.get()] { (void)raw->Close(); })) (void)self->Close();
  });
  return d;
}

void Daemon::reportFileSetAside(std::string_view event, const SetAsideFile& file) {
  logger_->write(LogLevel::kWarn, event, {{"path", file.Path}, {"aside_path", file.AsidePath}, {"reason", file.Reason}});
  std::lock_guard lock(setAsideMu_);
  if (!started_) setAsideAtStart_.push_back(file);
}

base::Error Daemon::Close() {
  {
    std::unique_lock lock(closeMu_);
    if (closeStarted_) {
      closeCv_.wait(lock, [&] { return closeDone_; });
      return closeErr_;
    }
    closeStarted_ = true;
  }
  std::vector<base::Error> errs;

  // 1. Every loop under the base context begins to end.
  if (shutdownCancel_) shutdownCancel_();
  // 2.
  if (shutdownCleanup_) errs.push_back(shutdownCleanup_());
  // 3. No new background task; wait for the running ones.
  {
    std::unique_lock lock(backgroundSyncMu_);
    backgroundSyncClosing_ = true;
    backgroundCv_.wait(lock, [&] { return backgroundTasks_ == 0; });
  }
  // 4. and 5.
  if (socketWatchdogDone_) socketWatchdogDone_->ctx.WaitDone();
  if (storeWatchDone_) storeWatchDone_->ctx.WaitDone();
  if (hooks_.WaitPrincipalRetirementRetry) hooks_.WaitPrincipalRetirementRetry(*this);
  // 6.
  if (hooks_.StopAllTransientRuntimes) hooks_.StopAllTransientRuntimes(*this);
  if (hooks_.StopAllNotificationPollers) hooks_.StopAllNotificationPollers(*this);
  // 7. Listeners (their paths stay), store and log. Requests still running
  // keep the store object; it answers "closed" from here on.
  std::shared_ptr<base::Listener> unix;
  std::optional<base::Stat> socketInfo;
  {
    std::lock_guard lock(socketMu_);
    unix = listener_;
    socketInfo = socketFileInfo_;
  }
  {
    std::lock_guard lock(acceptMu_);
    acceptStopped_ = true;  // a thread done with a request accepts no more
  }
  if (unix) unix->Close();
  if (tcpListener_) tcpListener_->Close();
  // The accept loops end once their listener is closed; none may outlive
  // Close (the process may exit right after it).
  {
    std::unique_lock lock(acceptMu_);
    acceptCv_.wait(lock, [&] { return acceptLoops_ == 0; });
  }
  if (logger_) logger_->write(LogLevel::kInfo, "bus.stopped", {{"pid", pid_}});
  if (store_) {
    // A store whose fault was found keeps its -wal already. One damaged
    // under the daemon before the watch found it (a stop came first)
    // writes nothing back either: the close writes the -wal back only into
    // a file whose every page reads (a command may have found one that does
    // not, and be stopping the daemon for it: its mend moves the files as
    // they are).
    if (storeFault().empty() && !lookAtStoreFile(base::Background(), StoreLook::kEveryPage).error.empty()) {
      (void)store_->KeepWalOnClose();
    }
    errs.push_back(store_->Close());
  }
  if (logger_) errs.push_back(logger_->close());
  // 8. Our own files only.
  if (socketInfo) {
    auto removed = detail::removeIfSameFileStatus(paths_.Socket, socketInfo);
    if (!removed) errs.push_back(removed.error());
  }
  if (pidFileInfo_) {
    auto removed = detail::removeIfSameFileStatus(paths_.PID, pidFileInfo_);
    if (!removed) errs.push_back(removed.error());
  }
  // 9. The singleton lock, after the shutdown barrier when one is given.
  base::Fd lock = std::move(lockFile_);
  std::optional<base::Context> barrier;
  if (shutdownBarrier_) barrier = shutdownBarrier_();
  if (barrier && !barrier->Done()) {
    auto held = std::make_shared<base::Fd>(std::move(lock));
    base::CancelContext released = base::WithCancel(base::Background());
    barrier->AfterFunc([held, done = released.cancel] {
      (void)held->Close();
      done();
    });
    std::lock_guard guard(closeMu_);
    lockReleased_ = released.ctx;
  } else {
    errs.push_back(lock.Close());
  }

  base::Error err = base::Join(errs);
  {
    std::lock_guard guard(closeMu_);
    closeErr_ = err;
    closeDone_ = true;
  }
  closeCv_.notify_all();
  return err;
}

bool Daemon::WaitForShutdownBarrier(std::chrono::nanoseconds bound) {
  std::optional<base::Context> barrier;
  {
    std::lock_guard guard(closeMu_);
    barrier = lockReleased_;
  }
  return !barrier || barrier->Wait(bound);
}

}  // namespace pellmorbus
