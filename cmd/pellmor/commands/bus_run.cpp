// The daemon process's composition: the credential check, the options from
// the flags and the environment, the start-up hooks, the daemon and the
// command package's workers beside it, and the one place where SIGINT and
// SIGTERM are handled.
#include "cmd/pellmor/commands/bus_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/session.h"
#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/workers/auto_update_worker.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/runtime_request_worker.h"
#include "cmd/pellmor/workers/sync_worker.h"
#include "cmd/pellmor/workers/worker_tasks.h"
#include "internal/base/base_seams.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/admission_hooks.h"
#include "internal/pellmorbus/codex/app_server_client.h"
#include "internal/pellmorbus/codex/delivery.h"
#include "internal/pellmorbus/codex/install.h"
#include "internal/pellmorbus/daemon/controlled_codex.h"
#include "internal/pellmorbus/daemon/listen_registry.h"
#include "internal/pellmorbus/daemon/mint.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/set_aside.h"
#include "internal/pellmorbus/manager/session_manager.h"
#include "internal/pellmorbus/messages/cloud_ingest.h"
#include "internal/pellmorbus/messages/install.h"
#include "internal/pellmorbus/messages/repair.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/zelk_controller.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/live/agent_sync_pass.h"
#include "internal/pellmorsync/live/broker.h"
#include "cmd/pellmor/shell/stop_signals.h"

namespace pellmor::cmd {

namespace {

std::atomic<bool> selfHostedDaemon{false};

bool envIsOne(std::string_view name) { return base::Getenv(name) == "1"; }

}  // namespace

bool IsSelfHostedDaemon() { return selfHostedDaemon.load(); }

base::Error RunDaemon(const DaemonRunFlags& flags) {
  StopSignalContext signals(base::Background());
  return RunDaemonWithContext(signals.ctx(), flags);
}

base::Error ValidateDaemonPrincipalBinding(const Paths& paths) {
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(paths.Principal.Origin, paths);
  if (!auth) return base::Errorf("cannot start daemon: stored daemon credentials are unreadable: %w", auth.error());
  if (!*auth) return base::Error();
  const pellmorbus::DaemonAuth& stored = **auth;
  std::string credentialOrigin;
  std::string_view baseURL = base::TrimSpace(stored.BaseURL);
  if (!baseURL.empty()) {
    auto normalized = pellmorbus::NormalizeOrigin(baseURL);
    if (!normalized || normalized->empty()) {
      return base::Errorf("cannot start daemon: stored daemon credential origin is invalid");
    }
    credentialOrigin = *normalized;
    std::string_view accountOrigin = base::TrimSpace(paths.Principal.Origin);
    if (!accountOrigin.empty() && !pellmorbus::sameBusPairBaseURL(accountOrigin, credentialOrigin)) {
      return base::Errorf("cannot start daemon: selected account origin %s does not match credential origin %s",
                          accountOrigin, credentialOrigin);
    }
  }
  if (!pellmorbus::daemonAuthMatchesSavedAccount(paths.Principal.Account, stored)) {
    return base::Errorf("cannot start daemon: selected account does not match the stored daemon credentials");
  }
  return base::Error();
}

base::Error RetireLocalSyncV2DisabledSessionState(const Paths& paths) {
  BASE_RETURN_IF_ERROR(pellmorbus::SetLocalSyncV2RetirementPending(true, paths));
  BASE_ASSIGN_OR_RETURN(pellmorbus::LenientSessionRecords listed, pellmorbus::ListSessionRecordsLenient(paths));
  if (!listed.Unreadable.empty()) return base::Errorf("could not verify all Docker session bindings after cleanup");
  std::map<std::string, pellmorbus::PrincipalBindingClaim> claims;
  for (const auto& r : listed.Records) {
    if (pellmorbus::effectiveSessionHost(r.Host) != pellmorbus::kSessionHostDocker) continue;
    if (!r.SyncBinding) return base::Errorf("Docker session record is missing principal binding");
    claims[r.SyncBinding->Origin + std::string(1, '\0') + r.SyncBinding->PrincipalID] = *r.SyncBinding;
  }
  for (const auto& [_, claim] : claims) {
    BASE_RETURN_IF_ERROR(CommitAgentRuntimeExplicitStopAfterCleanup(claim.Origin, claim.PrincipalID, paths));
  }
  BASE_RETURN_IF_ERROR(pellmorbus::RetireDockerSessionRecordsAfterCleanup(paths));
  return pellmorbus::SetLocalSyncV2RetirementPending(false, paths);
}

namespace {
std::atomic<int64_t> principalShutdownHookLimitNs{0};

// Carried by the shutdown hook's error when it returned before the Docker
// runtimes' stop had ended: the stop's own result, to be asked only once
// the shutdown barrier has fired.
struct principalStopLeftRunning {
  std::function<base::Error()> result;
};

// err with the hook's early return replaced by result. The errors on the
// way to it are joins (the daemon's Close, the hook's own).
base::Error settlePrincipalStop(const base::Error& err, const base::Error& result) {
  if (!err || !base::As<principalStopLeftRunning>(err)) return err;
  if (err.Payload() && std::any_cast<principalStopLeftRunning>(err.Payload())) return result;
  std::vector<base::Error> causes;
  for (const base::Error& cause : err.Causes()) causes.push_back(settlePrincipalStop(cause, result));
  return base::Join(causes);
}
}  // namespace

void setPrincipalShutdownHookLimit(std::chrono::nanoseconds limit) { principalShutdownHookLimitNs = limit.count(); }

void InstallPrincipalDockerShutdown(pellmorbus::DaemonOptions& options, const Paths& paths,
                                    std::shared_ptr<principalDockerController> controller) {
  options.ShutdownCleanup = [paths, controller]() -> base::Error {
    std::chrono::nanoseconds limit(principalShutdownHookLimitNs.load());
    if (limit <= std::chrono::nanoseconds::zero()) limit = kPrincipalShutdownHookLimit;
    auto [limited, cancel] = base::WithTimeout(base::Background(), limit);
    principalPreserveRequest preserve = principalRuntimePreserveOnShutdownRequested(paths);
    base::Error closed = controller->close(limited, preserve.requested);
    cancel();
    if (closed && !controller->ShutdownDone().Done()) {
      closed = base::Error::WithPayload(closed.Message(), principalStopLeftRunning{[controller] {
                                          return controller->close(base::Background(), false);
                                        }});
    }
    return base::Join({preserve.err, closed});
  };
  options.ShutdownBarrier = [controller]() -> std::optional<base::Context> { return controller->ShutdownDone(); };
}

bool WaitForDaemonShutdownBarrier(pellmorbus::Daemon& daemon, std::chrono::nanoseconds bound) {
  if (daemon.WaitForShutdownBarrier(std::chrono::nanoseconds::zero())) return true;
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
  std::fprintf(stderr, "bus run: waiting up to %llds for the principal Docker runtimes to stop\n", seconds);
  if (daemon.WaitForShutdownBarrier(bound)) return true;
  std::fprintf(stderr,
               "bus run: principal Docker runtimes still stopping after %llds; exiting, the next `pellmor bus run` "
               "removes what is left\n",
               seconds);
  return false;
}

base::Error CloseDaemonForExit(pellmorbus::Daemon& daemon) {
  base::Error err = daemon.Close();
  // Requests in flight are answered before the process exits: a connection
  // still logging its answer must not meet the program's torn-down globals.
  // So are the workers, which meet the same globals.
  const auto waitEnds = std::chrono::steady_clock::now() + pellmorbus::kShutdownTaskWait;
  if (!daemon.WaitForTasks(pellmorbus::kShutdownTaskWait)) {
    std::fprintf(stderr, "bus run: requests still running %llds after shutdown; exiting without them\n",
                 static_cast<long long>(pellmorbus::kShutdownTaskWait.count()));
  } else if (!WaitForDaemonWorkerTasks(std::max<std::chrono::nanoseconds>(
                 waitEnds - std::chrono::steady_clock::now(), std::chrono::nanoseconds::zero()))) {
    std::fprintf(stderr, "bus run: workers still running %llds after shutdown; exiting without them\n",
                 static_cast<long long>(pellmorbus::kShutdownTaskWait.count()));
  }
  // The Docker runtimes' stop may outlast the hook's limit: it goes on behind
  // the singleton lock, which this process holds until the stop has ended.
  if (!WaitForDaemonShutdownBarrier(daemon, kPrincipalShutdownWait)) return err;
  // The stop has ended: what it left to report is its own result.
  if (const auto* left = base::As<principalStopLeftRunning>(err)) err = settlePrincipalStop(err, left->result());
  return err;
}

void DispatchReadyQueueOfPrincipal(const base::Context& ctx, pellmorbus::Daemon& daemon, const std::string& origin,
                                   const std::string& principalID, const Paths& paths) {
  auto registry = pellmorsync::LoadBindingRegistry(paths);
  if (!registry) return;
  const std::string key = pellmorsync::agentSyncPrincipalKey(origin, principalID);
  for (const auto& b : registry->Bindings) {
    if (b.Kind != pellmorsync::kPrincipalKindAgent || !b.Enabled || b.Profile.empty() ||
        pellmorsync::agentSyncPrincipalKey(b.Origin, b.PrincipalID) != key) {
      continue;
    }
    nlohmann::json failed = nlohmann::json::array();
    for (const auto& e : daemon.DispatchReadyQueueHeadsOf(ctx, b.Profile)) {
      failed.push_back({{"message_id", e.message_id}, {"code", e.code}, {"message", e.message},
                        {"retryable", e.retryable}});
    }
    daemon.logger().write(failed.empty() ? pellmorbus::LogLevel::kInfo : pellmorbus::LogLevel::kWarn,
                          "session.dispatch_after_publication",
                          {{"profile", b.Profile}, {"principal_id", principalID}, {"dispatch_errors", failed}});
    return;
  }
}

void ConfigureLocalSyncV2DaemonOptions(const base::Context& ctx, bool unixDisabled, pellmorbus::DaemonOptions& options,
                                       const Paths& paths) {
  // One principal Docker controller per daemon. With local sync v2 on it is
  // the daemon's Docker session controller, with its shutdown; with it off
  // it serves only the start-up retirement of what a v2 run may have left.
  const bool enabled = LocalSyncV2EnabledForOrigin(paths.Principal.Origin);
  pellmorsync::InstallPrincipalSyncHooks(options, paths, enabled);
  auto controller = newPrincipalDockerController(ctx, paths, unixDisabled);
  if (enabled) {
    options.Docker = controller;
    options.AfterSingletonAcquired = [paths, controller](const base::Context&) -> base::Error {
      BASE_RETURN_IF_ERROR(controller->auditStaleContainers());
      BASE_ASSIGN_OR_RETURN(bool pending, pellmorbus::LocalSyncV2RetirementPending(paths));
      if (pending) return RetireLocalSyncV2DisabledSessionState(paths);
      return base::Error();
    };
    InstallPrincipalDockerShutdown(options, paths, controller);
    options.Hooks.Services.StopPrincipalProxy = [controller](const std::string& key) {
      return controller->StopPrincipalProxy(key);
    };
    return;
  }
  options.AfterSingletonAcquired = [paths, controller](const base::Context&) -> base::Error {
    BASE_RETURN_IF_ERROR(pellmorbus::SetLocalSyncV2RetirementPending(true, paths));
    BASE_RETURN_IF_ERROR(controller->auditStaleContainers());
    return RetireLocalSyncV2DisabledSessionState(paths);
  };
}

base::Error RunDaemonWithContext(const base::Context& ctx, const DaemonRunFlags& flags) {
  // What the daemon tells to type is typed in the person's shell, never in
  // the daemon's environment: its commands name the home's account.
  pellmorbus::PrintCommandLinesForAnotherShell(true);
  // 1. to 3.
  BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(flags.Home));
  BASE_RETURN_IF_ERROR(ValidateDaemonPrincipalBinding(paths));
  bool supervised = envIsOne("PELLMOR_IO_SUPERVISED");
  if (!supervised) ReconcileAutoUpdatePreStart(ctx, flags.FerlinsHome, paths);

  // 4. The options.
  pellmorbus::DaemonOptions options;
  options.EnableNotificationPollers = true;
  options.DeferControlledCodexAdmission = true;
  options.Paths = paths;
  options.Version = VersionText();
  options.NotificationClient = pellmorbus::NewVersionedHTTPNotificationClient(options.Version);
  {
    auto codex = std::make_shared<pellmorbus::ExecCodexAppServerClient>();
    codex->Version = options.Version.empty() ? "dev" : options.Version;
    codex->GenerationRoot = paths.CodexGenerations;
    options.CodexAppServerClient = std::move(codex);
  }
  options.FerlinsHome = flags.FerlinsHome;
  options.ExternallyManaged = DaemonExternallyManaged(paths);
  options.TmuxBinary = flags.TmuxBinary;
  // The daemon's tmux: the configured program, resolved anew (trusted
  // directories only) at every command.
  options.Tmux = std::make_shared<pellmorbus::ExecTmuxController>(pellmorbus::ResolveConfiguredTmuxBinary(flags.TmuxBinary));
  options.ZelkBinary = flags.ZelkBinary;
  // The daemon's zelk: the configured program and this home's control
  // directory.
  options.Zelk = std::make_shared<pellmorbus::ExecZelkController>(
      pellmorbus::ResolveConfiguredZelkBinary(flags.ZelkBinary), paths);
  options.TmuxPollInterval = flags.TmuxPollInterval;
  options.TmuxSubmitDelay = flags.TmuxSubmitDelay;
  options.TCPListenAddr = std::string(base::TrimSpace(base::Getenv("PELLMOR_IO_BUS_TCP_LISTEN")));
  options.AllowNonLoopbackTCP = envIsOne("PELLMOR_IO_BUS_TCP_ALLOW_NONLOOPBACK");
  options.DisableUnixListener = envIsOne("PELLMOR_IO_BUS_DISABLE_UNIX");
  // A mention of a bot without a session starts it as `run <handle>` would.
  options.MentionAutoStart = [](const base::Context& ctx, const Paths& p, const std::string& handle) {
    return LaunchAgentRuntimeDetachedWithModelIntent(ctx, handle, "", false, p);
  };

  // 5. Only a development build (the one the tests run) lets its
  // environment shorten the Docker runtimes' shutdown hook; a release build
  // always gives it its 10 s.
  // So may it the agent sync supervisor's pace (its 60 s interval and back-off
  // base).
  if (base::TrimSpace(PellmorBuildVersion()) == "dev") {
    if (auto ms = DevMillisecondsFromEnv("PELLMOR_IO_DEV_PRINCIPAL_SHUTDOWN_HOOK_MS")) setPrincipalShutdownHookLimit(*ms);
    if (auto ms = DevMillisecondsFromEnv("PELLMOR_IO_DEV_AGENT_SYNC_INTERVAL_MS")) setAgentSyncPace(*ms);
    // And the store watch's pace (a test of a daemon that still answers on a
    // damaged store sets it long).
    if (auto ms = DevMillisecondsFromEnv("PELLMOR_IO_DEV_STORE_WATCH_MS")) options.StoreWatchInterval = *ms;
  }
  ConfigureLocalSyncV2DaemonOptions(ctx, options.DisableUnixListener, options, paths);

  // 6. A signal during start-up ends the command quietly.
  // Cloud claim operations are journalled on disk (bus/ops).
  pellmorbus::MessageServices messageServices;
  // Native Codex delivery's guards: the handlers' and pollers' view of bound
  // profiles, and the daemon's hooks of native listening.
  auto codexDelivery = std::make_shared<pellmorbus::CodexListenDelivery>();
  codexDelivery->codexClient = options.CodexAppServerClient;
  messageServices.codex = codexDelivery;
  messageServices.claim_journal = std::make_shared<pellmorbus::FileClaimOperationJournal>(paths);
  messageServices.cloud_metadata = std::make_shared<pellmorbus::FilePrivateCloudMetadataStore>(paths);
  codexDelivery->cloudMetadata = messageServices.cloud_metadata;
  // Cloud intake: the pollers and an owner's waits lease notifications into
  // local messages.
  auto cloudIngest = std::make_shared<pellmorbus::HandlersCloudIngest>();
  messageServices.cloud_ingest = cloudIngest;
  // A bind's notification cutoff is serialised against the ingest.
  codexDelivery->cloudIngest = cloudIngest;
  // The session manager is the handlers' view of managed sessions, and the
  // repair's judge of whether a claiming session is still live.
  auto sessions = pellmorbus::InstallSessionManager(options.Hooks, paths, messageServices);
  pellmorbus::RepairServices repairServices;
  pellmorbus::ConnectCodexListenRepair(codexDelivery, repairServices);
  repairServices.liveness = pellmorbus::SessionManagerLiveness(sessions);
  // Start-up repair and messages.repair replay the claim journal's pending
  // operations against the service.
  repairServices.cloud = pellmorbus::SessionManagerCloudClaimRepair(sessions, repairServices.liveness, repairServices.codex);
  pellmorbus::ConnectCodexListenTerminalReplays(*codexDelivery, messageServices.claim_journal, repairServices);
  pellmorbus::InstallRepairHooks(options.Hooks, std::move(repairServices));
  pellmorbus::InstallMessageHooks(options.Hooks, std::move(messageServices));
  // Admission before the controlled hand-off, which captures its row hook.
  pellmorbus::InstallCodexAdmissionHooks(options.Hooks);
  pellmorbus::InstallControlledCodexHooks(options.Hooks, options.Paths, options.Version);
  pellmorbus::InstallCodexListenHooks(options.Hooks, codexDelivery);
  pellmorbus::InstallPrincipalReloadSweep(options.Hooks, sessions);
  pellmorbus::InstallListenHooks(options.Hooks);
  pellmorbus::InstallMintHooks(options.Hooks);
  auto daemon = pellmorbus::StartDaemon(ctx, std::move(options));
  if (!daemon) {
    if (ctx.Done() && (base::Is(daemon.error(), base::ErrCanceled) || base::Is(ctx.Err(), base::ErrCanceled))) {
      return base::Error();
    }
    // A start that ends at its store, whichever step met the damage, names
    // the store: the error log and the manager's status tell it so.
    if (pellmorbus::StoreFileUnreadable(daemon.error())) {
      if (auto store = unreadableStore(daemon.error(), paths)) return base::Error::New(unreadableStoreText(*store));
    }
    return daemon.error();
  }

  // 7. After the start. Each file the start set aside, where the user runs
  // the daemon (doctor lists them until they are removed).
  for (const pellmorbus::SetAsideFile& f : (*daemon)->filesSetAsideAtStart()) {
    std::fprintf(stderr, "bus run: set aside %s, which could not be read (%s): it is now %s\n",
                 base::Quote(f.Path).c_str(), base::Quote(f.Reason).c_str(), base::Quote(f.AsidePath).c_str());
  }
  selfHostedDaemon = true;
  struct clearFlag {
    ~clearFlag() { selfHostedDaemon = false; }
  } clear;
  if (!supervised) {
    if (base::Error err = ReconcileAutoUpdatePostStart(ctx, flags.FerlinsHome, **daemon, paths)) {
      (void)(*daemon)->Close();
      (void)(*daemon)->WaitForTasks(pellmorbus::kShutdownTaskWait);
      return err;
    }
  }
  // A bot whose documents the agent sync has just published may now be
  // launched: what waits in its queue is handed to it.
  setAgentGenerationPublishedHandler(
      [d = *daemon, paths](const base::Context& c, const std::string& origin, const std::string& principalID) {
        DispatchReadyQueueOfPrincipal(c, *d, origin, principalID, paths);
      });
  StartSyncWorker(ctx, "", paths);
  // The workers end with the daemon as well as with the command, and the
  // process waits for them before it exits.
  auto [workersCtx, stopWorkers] = base::WithCancel(ctx);
  StartFerlinsTeamResyncWorker(workersCtx, flags.FerlinsHome, paths);
  StartFerlinsTeamInstallWorker(workersCtx, flags.FerlinsHome, paths);
  StartAgentEnrollmentWorker(workersCtx, flags.FerlinsHome, paths);
  StartAgentRuntimeRequestWorker(workersCtx, "", paths);
  StartOwnedAgentsReconciler(workersCtx, flags.FerlinsHome, paths);
  if (!supervised) StartAutoUpdateWorker(workersCtx, flags.FerlinsHome, paths);

  // The daemon's own context ends with ours, and also when the daemon shuts
  // itself down (a socket that cannot be recovered): the process must not
  // stay alive, unreachable, after that.
  // Old done records of the operation journals go at start-up and daily.
  std::optional<pellmorbus::DoneCloudOperationPruner> pruner;
  pruner.emplace((*daemon)->baseContext(), paths);
  (*daemon)->baseContext().WaitDone();
  stopWorkers();
  joinAutoUpdateWorkers();
  StopSyncWorker();
  setAgentGenerationPublishedHandler(nullptr);
  pruner.reset();
  bool stoppedItself = !ctx.Done();
  const std::string storeFault = (*daemon)->storeFault();
  base::Error err = CloseDaemonForExit(**daemon);
  if (err && base::Is(err, base::ErrCanceled)) err = base::Error();
  // Its store's file damaged under it: the daemon stopped rather than admit
  // work it cannot record. Its error log names the store, and every start
  // from here on ends at the store, which the home's statuses tell.
  if (!storeFault.empty()) {
    return base::Error::New(unreadableStoreText(UnreadableStore{.path = paths.History, .error = storeFault}));
  }
  if (!err && stoppedItself) return base::Errorf("bus daemon shut itself down; see %s", paths.Logs + "/pellmord.jsonl");
  return err;
}

}  // namespace pellmor::cmd
