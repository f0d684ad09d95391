#include "cmd/pellmor/supervisor/bus_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/bus_pair.h"
#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/sync.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/service/daemon_start.h"
#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/pins.h"
#include "cmd/pellmor/shell/daemon_probe.h"
#include "cmd/pellmor/shell/errors.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/profile_problems.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/supervisor/handoff.h"
#include "cmd/pellmor/supervisor/install.h"
#include "cmd/pellmor/supervisor/service.h"
#include "internal/base/base_seams.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/service/service_seams.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/session/tmux.h"
#include "internal/pellmorbus/session/tmux_install.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/migrate.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/version.h"
#include "internal/pellmorsupervisor/helper.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

using nlohmann::json;
namespace sup = pellmorsupervisor;

namespace {

constexpr std::chrono::seconds kInstallSettleLimit{5};
constexpr std::chrono::seconds kInstallVersionLimit{15};

// What one run knows of its barrier, and the clean-up it owes at return.
struct busInstallRun {
  std::string generation;
  bool inherited = false;
  bool ownsFreshDrain = false;
  bool retained = false;
  bool authorizing = false;     // the restart handoff for expectedVersion was asked for
  bool serviceChanged = false;  // the route went past the service's old state
  bool succeeded = false;
  std::string expectedVersion;
  int64_t fenced = 0;
  std::optional<Paths> paths;
  std::optional<sup::HomeMutationLock> homeLock;
  std::optional<sup::HomeMutationLock> installLock;
  std::optional<sup::Paths> leasePaths;

  // Whether native Codex admission is open again: a daemon started by this
  // run certified its start before the run failed (a failure after the
  // commit, say), so there is no drain left to offer for repair.
  bool drainReopened(const base::Context& ctx) const {
    auto state = pellmorbus::CodexListenDrainStateAtPath(ctx, *paths);
    return state && !state->Draining;
  }

  // A drain this run opened and retained, with the service still as it was:
  // the restart handoff is taken back and admission reopens, through the
  // daemon when it answers, so that the running daemon delivers again.
  base::Error reopenUnchanged(const base::Context& ctx) const {
    base::Error takeBack;
    if (authorizing) {
      auto adopted = pellmorbus::AdoptControlledCodexListenDrainAtPath(ctx, generation, ::getpid(), ::getpid(),
                                                                       expectedVersion, base::Now(), *paths);
      if (!adopted) takeBack = adopted.error();
    }
    base::Error err = cancelOwnedCodexListenLifecycleDrain(ctx, generation, *paths);
    if (err && takeBack) return base::Errorf("take back the native Codex restart handoff: %v; %w", takeBack, err);
    return err;
  }

  // Fenced keys, home lock, lease, install lock, settlement, in that order.
  base::Error finish(base::Result<json>& result, base::Error err) {
    if (fenced > 0 && result) {
      (*result)["native_codex_rearm_required"] = true;
      (*result)["native_codex_fenced_bindings"] = fenced;
    }
    homeLock.reset();
    if (leasePaths) (void)sup::clearSupervisorPendingInstall(*leasePaths);
    leasePaths.reset();
    installLock.reset();
    if (succeeded || generation.empty() || !paths) return err;
    auto [settle, cancel] = base::WithTimeout(base::WithoutCancel(base::Background()), kInstallSettleLimit);
    if (retained && ownsFreshDrain && !serviceChanged) {
      // Nothing of the service changed: the home delivers as before. Where
      // admission cannot be reopened the drain waits for the repair.
      if (base::Error e = reopenUnchanged(settle); e && !drainReopened(settle)) {
        err = base::Errorf("%w; reopen native Codex admission: %v", err, e);
        if (base::Error o = offerCodexListenLifecycleDrainForRepairFunc(settle, generation, *paths);
            o && !drainReopened(settle)) {
          err = base::Errorf("%w; offer native Codex repair takeover: %v", err, o);
        }
      }
    } else if (retained) {
      if (base::Error e = offerCodexListenLifecycleDrainForRepairFunc(settle, generation, *paths);
          e && !drainReopened(settle)) {
        err = base::Errorf("%w; offer native Codex repair takeover: %v", err, e);
      }
    } else if (ownsFreshDrain) {
      if (base::Error e = endCodexListenLifecycleDrainFunc(settle, generation, *paths)) {
        err = base::Errorf("%w; reopen native Codex admission: %v", err, e);
      }
    } else if (inherited) {
      if (base::Error e = offerCodexListenLifecycleDrainForRepairFunc(settle, generation, *paths)) {
        err = base::Errorf("%w; return inherited native Codex repair takeover: %v", err, e);
      }
    }
    cancel();
    return err;
  }
};

// How long the refusal below waits for the home's daemon to end once its
// service was stopped, and how often it looks.
constexpr std::chrono::seconds kDamagedStoreDaemonEndWait{15};
constexpr std::chrono::milliseconds kDamagedStoreDaemonEndPoll{50};

// Whether no process holds the home's singleton lock: its daemon, if one
// ran, has closed its store and ended.
bool busInstallHomeDaemonEnded(const Paths& paths) {
  return pellmorbus::detail::acquireDaemonLock(paths).has_value();
}

// The refusal of an install whose store cannot be opened or read: no
// daemon can start on it, and one still running on it (its connection
// hides the damage for a while) holds its files open. The home's service is
// stopped and kept from starting again, as after a failed install, and the
// refusal returns once the daemon has ended, so that the mend it prints
// moves files no daemon holds. The file is the user's and stays as it is.
base::Error unreadableStoreInstallRefusal(const base::Context& ctx, const UnreadableStore& store,
                                          const Paths& paths) {
  std::string text = unreadableStoreText(store) + "; nothing was installed";
  auto left = leaveHomeServiceStoppedContext(ctx, paths);
  text += left ? *left : disableServiceFailedText(left.error());
  const auto deadline = std::chrono::steady_clock::now() + kDamagedStoreDaemonEndWait;
  while (!busInstallHomeDaemonEnded(paths)) {
    if (std::chrono::steady_clock::now() >= deadline || !base::SleepWithContext(ctx, kDamagedStoreDaemonEndPoll)) {
      text += ". Its daemon still runs with the store open: let it end before you move the store";
      break;
    }
  }
  return base::Error::New(text + ". The store is left as it is: " + store.mend + "; then run `" +
                          busInstallCommandFor(paths) + "` again");
}

// The refusal of an install that a file of the home keeps every daemon from
// starting past (homeFileRefusingStart): the daemon it started would end at
// once, and its service would start it again and again. Where no daemon
// answers, the home's service is stopped and kept from starting again, as
// after a failed install; a daemon that answers goes on serving. The file
// is the user's and stays as it is.
base::Error startRefusingFileInstallRefusal(const base::Context& ctx, const DaemonStartFailure& file,
                                            const Paths& paths, bool live) {
  std::string text = file.cause + "; nothing was installed";
  if (live) {
    text += " or stopped (the running daemon goes on serving)";
  } else {
    auto left = leaveHomeServiceStoppedContext(ctx, paths);
    text += left ? *left : disableServiceFailedText(left.error());
  }
  return base::Error::New(text + ". The file is left as it is: " + file.mend + "; then run `" +
                          busInstallCommandFor(paths) + "` again");
}

// The daemon an install starts checks, before it is certified, that every
// profile of the home loads; one that cannot would fail that check and the
// install would take the serving daemon down with it. Refused before the
// barrier or any change of the service: the running daemon goes on serving
// what it loaded, and the files are left as they are.
base::Error profileProblemsInstallRefusal(const base::Context& ctx, const BusInstallRequest& req,
                                          const Paths& paths) {
  const std::string ferlinsHome = req.ferlinsHome.empty() ? base::Getenv("FERLINS_HOME") : req.ferlinsHome;
  std::vector<ProfileFileProblem> problems = ProfileFileProblems(ctx, ferlinsHome, paths);
  if (problems.empty()) return {};
  const std::string list = ProfileFileProblemsText(problems);
  return base::Errorf(
      "%d profile file(s) cannot be loaded, and a daemon started on them would fail its start-up check: %s. Nothing "
      "was installed or stopped (a running daemon goes on serving the profiles it loaded); mend them, then run `%s` "
      "again",
      problems.size(), list, busInstallCommandFor(paths));
}

base::Error busInstallBarrierError(const base::Error& err, const Paths& paths) {
  if (base::Is(err, pellmorbus::ErrCodexNotificationWorkInFlight)) {
    return base::Error::New(CodexWorkInFlightRefusal(paths, "update the Pellmor daemon"));
  }
  return base::Errorf("inspect native Codex update barrier: %w", err);
}

// Steps 4.3 to 4.5; the expected version and program may be set by 4.4.
base::Error busInstallOpenBarrier(const base::Context& ctx, busInstallRun& run, const BusInstallRequest& req,
                                  int64_t schema, std::string& expectedVersion, std::optional<std::string>& program,
                                  std::optional<std::string>& programVersion) {
  const Paths& paths = *run.paths;
  const std::string handed(base::TrimSpace(req.drainGeneration));
  if (!handed.empty()) {
    auto adopted = pellmorbus::adoptCodexListenLifecycleDrain(ctx, handed, ::getppid(), ::getpid(), expectedVersion,
                                                              paths);
    if (!adopted) return busInstallBarrierError(adopted.error(), paths);
    // The answer says whether the parent had retained it for repair; a
    // plain handed-down drain stays the parent's to settle.
    run.inherited = *adopted;
    run.generation = handed;
    return {};
  }
  auto orphanedDrain = [&]() -> base::Result<bool> {
    if (schema == 7 || schema == 8) {
      BASE_ASSIGN_OR_RETURN(auto legacy, pellmorbus::LegacyOrphanedControlledCodexListenDrainVersionAtPath(ctx, paths));
      return legacy.found;
    }
    if (schema == 9) {
      BASE_ASSIGN_OR_RETURN(auto state, pellmorbus::CodexListenDrainStateAtPath(ctx, paths));
      return !state.StartupResetVersion.empty();
    }
    return false;
  };
  auto orphaned = orphanedDrain();
  if (!orphaned) return busInstallBarrierError(orphaned.error(), paths);
  if (*orphaned) {
    auto resolved = resolveLaunchdBinaryPath(req.binaryPath);
    if (!resolved) return resolved.error();
    program = *resolved;
    auto version = pellmorBinaryVersionForRepair(ctx, *program);
    if (!version) return base::Errorf("identify replacement helper version: %w", version.error());
    programVersion = *version;
    // The replacement that a moment ago started this home's own unit may
    // still be starting: it is waited for, not refused.
    auto adoption = adoptOrphanedControlledCodexListenDrainAfterStartup(ctx, *version, orphanedDrain, paths);
    if (!adoption) return busInstallBarrierError(adoption.error(), paths);
    if (adoption->Adopted) {
      run.generation = adoption->Lease.Generation;
      run.inherited = true;
      expectedVersion = *version;
    }
  }
  if (run.generation.empty()) {
    auto lease = beginCodexListenLifecycleDrainFunc(ctx, paths);
    if (!lease) return busInstallBarrierError(lease.error(), paths);
    run.generation = lease->Generation;
    run.inherited = lease->RetainedForRepair;
  }
  run.ownsFreshDrain = !run.inherited;
  return {};
}

SupervisedInstallOptions busInstallSupervisedOptions(const BusInstallRequest& req, const std::string& ferlinsHome,
                                                     const std::string& generation, bool rollForward,
                                                     std::optional<int64_t> snapshot) {
  SupervisedInstallOptions o;
  o.home = req.home;
  o.ferlinsHome = ferlinsHome;
  o.binary = req.binaryPath;
  o.dryRun = req.dryRun;
  o.explicitInstall = req.explicitInstall;
  o.codexDrainGeneration = generation;
  o.codexManualRepair = rollForward;
  o.rollbackSchemaVersion = req.dryRun ? std::nullopt : snapshot;
  return o;
}

base::Result<json> busInstallRoute(const base::Context& ctx, busInstallRun& run, const BusInstallRequest& req,
                                   const std::string& ferlinsHome, bool rollForward, std::optional<int64_t> snapshot) {
  const bool systemdOnly = useSystemdUserServices() && !useLaunchdServices();
  const std::function<void()> changed = [&run] { run.serviceChanged = true; };
  if (!supervisorLifecycleEnabled()) {
    if (systemdOnly) {
      return busInstallSystemdResultContext(ctx, req.home, ferlinsHome, req.binaryPath, req.dryRun, changed);
    }
    if (useLaunchdServices()) {
      return busInstallLaunchdResultContext(ctx, req.home, ferlinsHome, req.binaryPath, req.dryRun, changed);
    }
    return std::unexpected(unsupportedPersistentServiceError("install"));
  }
  if (systemdOnly || useLaunchdServices()) {
    SupervisedInstallOptions o = busInstallSupervisedOptions(req, ferlinsHome, run.generation, rollForward, snapshot);
    o.serviceChanged = changed;
    return installSupervisedHomeWithCodexDrainContext(ctx, o);
  }
  return std::unexpected(unsupportedPersistentServiceError("install"));
}

// Steps 1 to 11 of the flow; the clean-up is the caller's.
base::Result<json> busInstallSteps(const base::Context& ctx, busInstallRun& run, const BusInstallRequest& req) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  if (!useLaunchdServices() && !useSystemdUserServices()) {
    return std::unexpected(unsupportedPersistentServiceError("install"));
  }
  if (supervisorLifecycleEnabled() && !useLaunchdServices()) {
    // Before the barrier, the lease, any file or any call to the manager: a
    // service systemd would refuse to start must not cost the running daemon
    // anything.
    BASE_ASSIGN_OR_RETURN(sup::Paths supPaths, sup::DefaultPaths());
    if (base::Error err = supervisorSystemdProgramPathError(supPaths)) {
      return std::unexpected(base::Errorf("%w; nothing was written or stopped", err));
    }
  }
  if (!req.dryRun && !useLaunchdServices() && useSystemdUserServices() && !systemdUserManagerAvailable(ctx)) {
    return std::unexpected(base::Error::New(noSystemdUserManagerText("install")));
  }
  std::string expectedVersion;
  if (!base::TrimSpace(req.drainGeneration).empty()) expectedVersion = base::TrimSpace(req.expectedVersion);

  std::optional<int64_t> snapshot;
  std::optional<std::string> program, programVersion;
  if (!req.dryRun) {
    BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(req.home));
    run.paths = paths;
    auto schema = foregroundRollbackSchemaVersion(ctx, paths);
    if (!schema) {
      if (auto store = unreadableStore(schema.error(), paths)) {
        return std::unexpected(unreadableStoreInstallRefusal(ctx, *store, paths));
      }
      return std::unexpected(base::Errorf("snapshot rollback schema before install: %w", schema.error()));
    }
    snapshot = *schema;
    const bool live = daemonSocketLive(paths);
    if (auto file = homeFileRefusingStart(paths, live)) {
      return std::unexpected(startRefusingFileInstallRefusal(ctx, *file, paths, live));
    }
    BASE_RETURN_IF_ERROR(profileProblemsInstallRefusal(ctx, req, paths));
    BASE_RETURN_IF_ERROR(busInstallOpenBarrier(ctx, run, req, *schema, expectedVersion, program, programVersion));
  }
  if (supervisorLifecycleEnabled() && !req.dryRun) {
    BASE_ASSIGN_OR_RETURN(sup::Paths supPaths, sup::DefaultPaths());
    auto lock = sup::AcquireSupervisorInstallLockContext(ctx, supPaths);
    if (!lock) return std::unexpected(base::Errorf("serialize supervisor install: %w", lock.error()));
    run.installLock.emplace(std::move(*lock));
    if (base::Error err = sup::markSupervisorPendingInstall(supPaths, base::Now())) {
      return std::unexpected(base::Errorf("publish supervisor install lease: %w", err));
    }
    run.leasePaths = supPaths;
  }
  std::string ferlinsHome = req.ferlinsHome.empty() ? base::Getenv("FERLINS_HOME") : req.ferlinsHome;
  if (req.explicitInstall && !supervisorLifecycleEnabled() && !req.dryRun) {
    BASE_ASSIGN_OR_RETURN(Paths paths, ResolveCLIPaths(req.home));
    BASE_ASSIGN_OR_RETURN(sup::HomeMutationLock lock, sup::AcquireHomeMutationLock(paths.Home));
    run.homeLock.emplace(std::move(lock));
  }
  bool rollForward = false;
  if (!req.dryRun) {
    if (!program) {
      BASE_ASSIGN_OR_RETURN(std::string resolved, resolveLaunchdBinaryPath(req.binaryPath));
      program = resolved;
    }
    if (!programVersion) {
      auto version = pellmorBinaryVersionForRepair(ctx, *program);
      if (!version) return std::unexpected(base::Errorf("identify replacement helper version: %w", version.error()));
      programVersion = *version;
    }
    if (expectedVersion.empty()) expectedVersion = *programVersion;
    // A drain this run opened only guards the replacement of the daemon. When
    // the supervisor already runs this home committed and healthy with the
    // same program and settings, and its own executable and service are as
    // they would be written, nothing gets replaced: admission opens again
    // and the install takes the committed road, which stops nothing.
    if (supervisorLifecycleEnabled() && run.ownsFreshDrain && !run.generation.empty() &&
        supervisedInstallChangesNothing(ctx, busInstallSupervisedOptions(req, ferlinsHome, "", false, snapshot))) {
      if (base::Error err = endCodexListenLifecycleDrainFunc(ctx, run.generation, *run.paths)) {
        return std::unexpected(base::Errorf("reopen native Codex admission: %w", err));
      }
      run.generation.clear();
      run.ownsFreshDrain = false;
    }
    if (!run.generation.empty()) {
      const Paths& paths = *run.paths;
      if (base::Error err = pellmorbus::retainCodexListenLifecycleDrainForRepair(ctx, run.generation, paths)) {
        return std::unexpected(base::Errorf("preserve native Codex barrier before service mutation: %w", err));
      }
      run.retained = true;
      auto outcome = pellmorbus::PrepareAutoUpdateStateForManualRepair(paths, base::Now());
      if (!outcome) {
        return std::unexpected(
            base::Errorf("normalize durable auto-update repair state under retained barrier: %w", outcome.error()));
      }
      rollForward = *outcome == "roll_forward";
      if (rollForward) {
        if (base::Error err =
                pellmorbus::WriteManualAutoUpdateRepairIntent(paths, run.generation, expectedVersion, base::Now())) {
          return std::unexpected(base::Errorf("persist exact manual repair startup intent: %w", err));
        }
      }
      if (!supervisorLifecycleEnabled()) {
        run.authorizing = true;
        run.expectedVersion = expectedVersion;
        auto authorized = pellmorbus::authorizeCodexListenStartupResetAtPath(ctx, run.generation, expectedVersion,
                                                                             rollForward, base::Now(), paths);
        if (!authorized) {
          return std::unexpected(base::Errorf("authorize native Codex daemon restart handoff: %w", authorized.error()));
        }
        if (!*authorized) {
          return std::unexpected(base::Errorf("authorize native Codex daemon restart handoff: %w",
                                              base::Error::New("native Codex update barrier changed")));
        }
      }
      auto fenced = pellmorbus::FenceCodexListenBindingsForHelperChangeAtPath(ctx, run.generation, base::Now(), paths);
      if (!fenced) {
        return std::unexpected(
            base::Errorf("fence native Codex bindings before service helper mutation: %w", fenced.error()));
      }
      run.fenced = *fenced;
    }
  }
  BASE_ASSIGN_OR_RETURN(json result, busInstallRoute(ctx, run, req, ferlinsHome, rollForward, snapshot));

  if (run.homeLock && run.paths) {
    if (base::Error err = run.homeLock->ClearHomeUnregistrationIntent(run.paths->Home)) {
      return std::unexpected(base::Errorf("clear superseded supervisor uninstall intent: %w", err));
    }
  }
  std::string tmux = installTmuxBinaryPin();
  if (!pellmorbus::ResolveDaemonTmuxBinary(tmux.empty() ? "tmux" : tmux)) {
    result["tmux"] = json{{"ok", false}, {"hint", pellmorbus::TmuxInstallHintShort()}};
  }
  if (req.pair && !req.dryRun) {
    if (auto paths = ResolveCLIPaths(req.home)) {
      const std::string home = paths->Home;
      busInstallPairChain(result, busInstallStdinInteractive(), [home] { return busInstallPairRunner(home); },
                          *paths);
    }
  }
  run.succeeded = true;
  return result;
}

}  // namespace

base::Seam<base::Error(const std::string&)> busInstallPairRunner(
    [](const std::string& home) { return RunBusPair({"--home", home}); });
base::Seam<bool()> busInstallStdinInteractive([] { return StdinIsInteractive(); });

bool supervisorLifecycleEnabled() {
  const std::string version = sup::ProgramVersion();
  if (version != "dev") return true;
  return base::Getenv("PELLMOR_IO_FORCE_SUPERVISOR") == "1";
}

base::Error unsupportedPersistentServiceError(std::string_view command) {
  return base::Error::New(unsupportedPersistentServiceText(command));
}

base::Result<int64_t> foregroundRollbackSchemaVersion(const base::Context& ctx, const Paths& paths) {
  const std::string inherited(base::TrimSpace(base::Getenv("PELLMOR_IO_ROLLBACK_SCHEMA_VERSION")));
  if (!inherited.empty()) {
    bool digits = inherited.size() <= 18;
    for (char c : inherited) digits = digits && c >= '0' && c <= '9';
    if (!digits) return std::unexpected(base::Error::New("invalid inherited rollback schema version"));
    return std::stoll(inherited);
  }
  return pellmorbus::StoreSchemaVersionAtPath(ctx, paths);
}

base::Result<std::string> pellmorBinaryVersionForRepair(const base::Context& ctx, const std::string& binaryPath) {
  std::vector<std::string> env = pellmorbus::upgradeMinimalExecEnv({base::filepath::Dir(binaryPath)});
  BASE_ASSIGN_OR_RETURN(std::string out,
                        pellmorbus::runUpgradeOutputStringWithEnv(ctx, kInstallVersionLimit, env, binaryPath, {"version"}));
  std::string version(base::TrimSpace(out));
  if (version.empty() || version.size() > 256 || version.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return std::unexpected(base::Error::New("replacement helper returned an invalid version"));
  }
  return version;
}

void busInstallPairChain(json& result, bool interactive, const std::function<base::Error()>& runPair,
                         const Paths& paths) {
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(paths.Principal.Origin, paths);
  if (!auth) {
    result["pair_warning"] = "daemon pairing credentials are unreadable: " + auth.error().Message() +
                             "; run `" + pellmorbus::PellmorCommandFor(paths, "bus pair --force") +
                             "` to replace them";
    return;
  }
  if (auth->has_value()) return;
  if (!interactive) {
    result["pair_followup"] = std::string(kPairFollowupText);
    return;
  }
  if (base::Error err = runPair()) result["pair_warning"] = err.Message();
}

base::Result<json> busInstallWithCodexDrainContext(const base::Context& ctx, const BusInstallRequest& req) {
  busInstallRun run;
  base::Result<json> result = busInstallSteps(ctx, run, req);
  base::Error err = result ? base::Error() : result.error();
  err = run.finish(result, err);
  if (err) return std::unexpected(err);
  return result;
}

base::Result<json> busInstall(std::string_view home, std::string_view ferlinsHome, std::string_view binaryPath,
                              bool dryRun, bool pair, bool explicitInstall) {
  BusInstallRequest req;
  req.home = std::string(home);
  req.ferlinsHome = std::string(ferlinsHome);
  req.binaryPath = std::string(binaryPath);
  req.dryRun = dryRun;
  req.pair = pair;
  req.explicitInstall = explicitInstall;
  req.drainGeneration = std::string(base::TrimSpace(base::Getenv("PELLMOR_IO_CODEX_DRAIN_GENERATION")));
  req.expectedVersion = std::string(base::TrimSpace(base::Getenv("PELLMOR_IO_CONTROLLED_STARTUP_EXPECTED_VERSION")));
  return busInstallWithCodexDrainContext(base::Background(), req);
}

base::Error runBusInstall(const Args& args) {
  base::FlagSet fs("pellmor bus install");
  auto* home = fs.String("home", "", "Pellmor home directory");
  auto* ferlins = fs.String("ferlins-home", "", "Ferlins home directory");
  auto* bin = fs.String("bin", "", "pellmor binary path");
  auto* dry = fs.Bool("dry-run", false, "print the service definition without installing");
  base::Error err = fs.Parse(args);
  if (err && base::Is(err, base::ErrHelp)) return NewCliExitError(1, "");
  BASE_RETURN_IF_ERROR(err);
  if (fs.NArg() > 0) return base::Error::New("bus install does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(json result, busInstall(*home, *ferlins, *bin, *dry, true, true));
  return PrintJSON(result);
}

bool backgroundExecutionClearlyAbsent(const Paths& paths) {
  if (DaemonExternallyManaged(paths)) return false;
  auto supPaths = sup::DefaultPaths();
  if (!supPaths) return false;
  auto registry = sup::ReadRegistry(supPaths->Registry);
  bool absent = sup::RegistryCopiesAbsent(supPaths->Registry);
  if (!registry && !absent) return false;
  if (absent) {
    auto st = base::Lstat(supPaths->Socket);
    if (st && S_ISSOCK(st->mode)) return false;
    if (sup::HasHomeRecoveryEvidence(paths.Home)) return false;
  }
  if (registry) {
    const std::string want = base::filepath::Clean(paths.Home);
    for (const auto& h : registry->Homes) {
      if (base::filepath::Clean(h) == want) return false;
    }
  }
  auto legacy = legacyHomeServiceRestorable(paths.Home);
  if (!legacy || *legacy) return false;
  if (!useLaunchdServices() && !useSystemdUserServices()) return false;
  return !daemonSocketLive(paths);
}

void InstallBusInstallHooks() {
  pellmorbus::busInstall.Swap([](std::string_view home, std::string_view ferlinsHome, std::string_view bin,
                                 bool dryRun, bool pair, bool explicitInstall) -> base::Result<std::string> {
    BASE_ASSIGN_OR_RETURN(json result, busInstall(home, ferlinsHome, bin, dryRun, pair, explicitInstall));
    return result.dump();
  });
  RunBusInstallCommand.Swap([](const Args& args) { return runBusInstall(args); });
  syncBackgroundExecutionClearlyAbsent.Swap([](const Paths& paths) { return backgroundExecutionClearlyAbsent(paths); });
}

}  // namespace pellmor::cmd
