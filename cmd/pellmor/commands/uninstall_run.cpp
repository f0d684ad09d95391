// The confirmed uninstall run: one account home torn down in a fixed order
// behind the native Codex drain and the enrollment lifecycle lock. The home
// phase (seal, detach, saved account, shared surfaces) is not in this build:
// the run stops there with the home retained and says so.
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/pellmor/commands/uninstall.h"
#include "cmd/pellmor/commands/uninstall_docker.h"
#include "cmd/pellmor/commands/uninstall_steps.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/codex/home_inventory.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/uninstall_retention.h"

namespace pellmor::cmd {

namespace {

namespace pb = pellmorbus;
namespace ps = pellmorsync;
using pb::uninstallAction;
using pb::uninstallOptions;
using pb::uninstallResult;

// Reported as the error of the remove_pellmor_home action, which is recorded once a run gets as
// far as step 18.
inline constexpr std::string_view kUninstallHomePhaseNotAvailable =
    "removing the Pellmor home is not available in this build yet; the home was retained";

// Path, message and error are separate fields in that order, so a caller with only an error passes
// empty strings for the other two.
uninstallAction runAction(std::string_view name, std::string_view status, std::string_view path = "",
                          std::string message = "", std::string error = "") {
  uninstallAction a;
  a.Name = std::string(name);
  a.Status = std::string(status);
  a.Path = std::string(path);
  a.Message = std::move(message);
  a.Error = std::move(error);
  return a;
}

// The state the run carries from step to step.
struct uninstallRun {
  // The first three members are references: the context, result and options must outlive this
  // struct and the exit handler that points to it.
  const base::Context& ctx;
  uninstallResult& result;
  const uninstallOptions& options;
  Paths paths;
  // Names the drain opened in step 2; the later retain, cancel and daemon removal calls pass it on
  // so that they act on that same drain.
  std::string generation;
  // True while this run has a drain to settle. It becomes true in step 2 if the lease carries a
  // generation, and false again once step 20 has dealt with it.
  bool generationSet = false;
  // Copied from the lease: the drain had already been retained for repair when this run began.
  // Step 13 then does not retain it again, and the exit handler does not reopen it.
  bool drainRetained = false;
  // The point of no return for the drain: once set, an early stop leaves native Codex admission
  // closed.
  bool daemonRemoved = false;
  bool retainedByRun = false;  // step 13 retained the drain
  // Empty until step 6 takes the lock, then held across the teardown steps. Resetting it releases
  // the lock; a second reset does nothing.
  std::optional<pb::agentEnrollmentLifecycleLock> lock;

  void add(uninstallAction a) { pb::appendUninstallAction(result, std::move(a)); }
};

// Reopens admission on every early return while the daemon is still there
// and the drain was not an earlier repair's.
struct uninstallCodexExitHandler {
  uninstallRun& run;
  // Runs on each way out of runUninstallSteps, including a normal finish, so it has to work out
  // from the flags whether anything is left to undo.
  ~uninstallCodexExitHandler() {
    // The lock handler first.
    run.lock.reset();
    // Three cases need no reopening: no drain was opened or step 20 has settled it, the daemon is
    // already gone, or the drain belongs to an earlier repair.
    if (!run.generationSet || run.daemonRemoved || run.drainRetained) return;
    // A run may be stopping because its context was cancelled or timed out; the reopening must
    // still go through, so it uses a context without that cancellation.
    const base::Context background = base::WithoutCancel(run.ctx);
    base::Error err;
    // Which call reopens admission depends on how far the run got. A stop in step 10 finds a plain
    // drain and ends it below; a stop in step 14 finds one that step 13 retained and must cancel
    // it as its owner.
    if (run.retainedByRun) {
      // A drain this run retained is no longer plain: only its owner's
      // cancel reopens it.
      auto cancelled = pb::CancelOwnedCodexListenDrainAtPath(background, run.generation, base::Getpid(),
                                                             std::chrono::system_clock::now(), run.paths);
      if (!cancelled) {
        // Two outcomes count as failure: the call itself failed, or it worked but returned false
        // because the drain was no longer the one this process owned.
        err = cancelled.error();
      } else if (!*cancelled) {
        err = base::Error::New("owned native Codex drain changed before admission could be reopened");
      }
    } else {
      err = endCodexListenLifecycleDrainFunc(background, run.generation, run.paths);
    }
    if (err) {
      run.add(runAction("resume_codex_listen", pb::kUninstallError, run.result.Home,
                        "uninstall aborted before daemon removal and native Codex admission could not be reopened",
                        err.Message()));
    } else {
      run.add(runAction("resume_codex_listen", pb::kUninstallOK, run.result.Home,
                        "uninstall aborted before daemon removal; native Codex admission reopened"));
    }
  }
};

// Step 6: observe, lock, observe again; false when the run must stop.
bool quiesceUninstallPairing(uninstallRun& run) {
  // Records the failure and returns false, so that each check can report and stop in one
  // statement.
  auto fail = [&](std::string text) {
    run.add(runAction("unpair_daemon", pb::kUninstallError, "", "", std::move(text)));
    return false;
  };
  // This first look is taken without the lock. It is the baseline that the second look is compared
  // with, and so shows whether another process changed the pairing while this one waited for the
  // lock.
  auto first = pb::ObserveDaemonAuth(run.paths);
  if (!first) return fail(base::Sprintf("inspect pairing state before uninstall: %v", first.error().Message()));
  auto epoch = pb::readAgentEnrollmentLifecycleEpoch(run.paths);
  if (!epoch) return fail(base::Sprintf("read pairing lifecycle epoch: %v", epoch.error().Message()));
  beforeUninstallLifecycleLock(run.paths);
  auto lock = pb::acquireAgentEnrollmentLifecycleLock(run.paths);
  if (!lock) {
    return fail(base::Sprintf("could not quiesce pairing and enrollment before uninstall: %v", lock.error().Message()));
  }
  // Stored in the run rather than in a local variable, so the lock outlives this function and
  // covers the steps that follow. If a later check fails, the exit handler releases it.
  run.lock.emplace(std::move(*lock));
  auto second = pb::ObserveDaemonAuth(run.paths);
  auto epochAgain = pb::readAgentEnrollmentLifecycleEpoch(run.paths);
  // Both the observation and the epoch must be unchanged. The epoch also catches a change that
  // ended in an equal-looking pairing. A failed second read counts as a change, because equality
  // can't be shown; the error text is empty when both reads worked and only the values differ.
  if (!second || !epochAgain || second->observation != first->observation || *epochAgain != *epoch) {
    std::string error = !second ? second.error().Message() : !epochAgain ? epochAgain.error().Message() : "";
    run.add(runAction("unpair_daemon", pb::kUninstallError, "",
                      "pairing state changed while uninstall was starting; the newer pairing was preserved and "
                      "uninstall stopped — review the current pairing and retry",
                      std::move(error)));
    return false;
  }
  // Comes after the comparison, since this run's own bump would otherwise look like a foreign
  // change. Another process that compares epochs in the same way will then see that the state has
  // moved on.
  if (auto bumped = pb::bumpAgentEnrollmentLifecycleEpoch(run.paths); !bumped) {
    return fail(base::Sprintf("advance pairing lifecycle epoch: %v", bumped.error().Message()));
  }
  return true;
}

// Step 20: close the drain of a kept home, or note the detached one.
void closeUninstallCodexDrain(uninstallRun& run) {
  if (!run.generationSet) return;
  const std::string home = run.result.Home;
  // The history path stands for the whole home: if it is missing, the home counts as detached and
  // there is no drain to cancel. Any other error proves neither case, so it gives a warning and
  // the drain is left alone.
  auto st = base::Lstat(run.paths.History);
  if (!st && base::Is(st.error(), base::ErrNotExist)) {
    run.add(runAction("clear_codex_listen_drain", pb::kUninstallRemoved, home,
                      "native Codex admission remained fenced until the Pellmor home was detached"));
  } else if (!st) {
    run.add(runAction("clear_codex_listen_drain", pb::kUninstallWarning, home,
                      "could not verify native Codex drain teardown after destructive uninstall",
                      st.error().Message()));
  } else {
    const base::Context background = base::WithoutCancel(run.ctx);
    auto cancelled = pb::CancelOwnedCodexListenDrainAtPath(background, run.generation, base::Getpid(),
                                                           std::chrono::system_clock::now(), run.paths);
    // Covers a failed call as well as a drain that changed hands. In both cases the drain is
    // offered for repair; the outcome of that offer is dropped, as the warning below already tells
    // the user that takeover is needed.
    if (!cancelled || !*cancelled) {
      std::string error =
          !cancelled ? cancelled.error().Message() : "owned native Codex drain changed before successful uninstall cleanup";
      (void)offerCodexListenLifecycleDrainForRepairFunc(background, run.generation, run.paths);
      run.add(runAction("clear_codex_listen_drain", pb::kUninstallWarning, home,
                        "destructive uninstall finished but the preserved home's native Codex drain needs takeover if "
                        "this home is reused",
                        std::move(error)));
    } else {
      run.add(runAction("clear_codex_listen_drain", pb::kUninstallOK, home,
                        "destructive uninstall finished; native Codex admission reopened for the preserved home"));
    }
  }
  // Marks the drain as settled whatever the outcome was, so the exit handler does not act on it
  // again.
  run.generationSet = false;
}

// Steps 2 to 19; returns at each stop, the exit handlers run in the caller.
void runUninstallSteps(uninstallRun& run) {
  uninstallResult& result = run.result;
  const uninstallOptions& options = run.options;
  const std::string home = result.Home;

  // The drain comes first so that no new Codex notification work is admitted during the teardown.
  // When it is refused, generationSet is still false and the exit handler has nothing to reopen.
  auto lease = beginCodexListenLifecycleDrainFunc(run.ctx, run.paths);
  if (!lease) {
    std::string error = base::Is(lease.error(), pb::ErrCodexNotificationWorkInFlight)
                            ? "native Codex notification work is in flight; finish or release claimed content, or for "
                              "accepted pre-content work run a fresh `pellmor listen codex status` followed by exact "
                              "`pellmor listen codex abandon --generation ... --attempt ...` before uninstalling so "
                              "the pinned helper remains available"
                            : lease.error().Message();
    run.add(runAction("drain_codex_listen", pb::kUninstallError, home, "", std::move(error)));
    result.OK = false;
    return;
  }
  run.generation = lease->Generation;
  run.generationSet = !run.generation.empty();
  run.drainRetained = lease->RetainedForRepair;
  run.add(runAction("drain_codex_listen", pb::kUninstallOK, home, "no admitted native Codex notification work remains"));

  // Step 3: the Codex homes (kept for the home phase).
  auto snapshotHomes = pb::CodexExecutableGenerationSnapshotHomesForUninstall(run.ctx, run.paths);
  // Neither inspection stops the run: a failure is recorded as a warning and the steps go on.
  if (!snapshotHomes) {
    run.add(runAction("inspect_codex_listen_skill_homes", pb::kUninstallWarning, home,
                      "could not inspect historical Codex homes; shared Codex skills will be preserved",
                      snapshotHomes.error().Message()));
  }
  if (auto inventory = pb::CodexHomeInventoryForUninstall(); !inventory) {
    run.add(runAction("inspect_codex_home_inventory", pb::kUninstallWarning, home,
                      "could not inspect machine Codex-home inventory; Pellmor CLI and local discovery state were "
                      "preserved for repair",
                      inventory.error().Message()));
  }

  // Step 4: Docker discovery.
  dockerUninstallTarget target = dockerUninstallTargetForHome(home);
  // Scanned before anything is removed and kept until step 17, where the same marker list is used
  // to remove the projected profiles and then the markers themselves.
  dockerRuntimeMarkerScan scan = dockerRuntimeMarkersForUninstall(home, target.target);

  // Step 5.
  uninstallAction sessions = stopManagedSessionsForUninstall(run.ctx, options.SkipDocker, run.paths);
  // Read before the action is moved into the result. The failure is acted on only in step 10, so
  // pairing is still quiesced and the daemon unpaired when sessions could not be stopped.
  const bool sessionsFailed = sessions.Status == pb::kUninstallError;
  run.add(std::move(sessions));

  // Step 6.
  if (!quiesceUninstallPairing(run)) return;

  // Step 7.
  auto registry = ps::LoadBindingRegistry(run.paths);
  if (!registry) {
    uninstallAction a = runAction("purge_agent_sync_roots", pb::kUninstallError, "", "",
                                  base::Sprintf("read principal sync bindings before uninstall: %v",
                                                registry.error().Message()));
    // The list is cleared only after the registry has loaded, so this error still reports the
    // roots that the result held before.
    a.Paths = result.AgentSyncRoots;
    run.add(std::move(a));
    return;
  }
  std::vector<ps::PrincipalBinding> agents;
  // Rebuilt from the registry. An agent with a blank root stays in agents, which the later steps
  // work on, but adds no path here: agents with roots "/a" and " " give two agents and one listed
  // root.
  result.AgentSyncRoots.clear();
  for (const auto& b : registry->Bindings) {
    if (b.Kind != ps::kPrincipalKindAgent) continue;
    agents.push_back(b);
    if (!base::TrimSpace(b.Root).empty()) result.AgentSyncRoots.push_back(b.Root);
  }

  // Step 8.
  uninstallAction unpair = unpairDaemonForUninstallLocked(run.ctx, run.paths);
  run.add(std::move(unpair));

  // Step 9: the Docker runtime's own pairing. Its revocation is not in this
  // build, so only a machine without docker counts as confirmed.
  bool dockerRevocationConfirmed = options.SkipDocker || target.untrusted || !pb::uninstallLookPath("docker");

  // Step 10.
  if (sessionsFailed) return;

  // Step 11.
  ps::RetainedRecoveryStores retained = ps::PreserveRecoveryStoresForUninstall(run.ctx, agents, run.paths);
  // Recovery data must be copied out before step 12, which may purge the roots. If that fails the
  // run stops here, with the sync roots and the daemon still in place.
  if (retained.Err) {
    run.add(runAction("retain_recovery_stores", pb::kUninstallError, "",
                      "recovery data could not be preserved before account teardown; no sync root or account home was "
                      "removed",
                      retained.Err.Message()));
    return;
  }
  result.RetainedRecoveries = retained.Dirs;
  if (!retained.Dirs.empty()) {
    uninstallAction a = runAction("retain_recovery_stores", pb::kUninstallRetained, "",
                                  "retained data: recovery bytes were preserved outside every account home before "
                                  "active configuration was deactivated");
    a.Paths = retained.Dirs;
    run.add(std::move(a));
  } else {
    run.add(runAction("retain_recovery_stores", pb::kUninstallSkipped, "", "no recovery data is currently recorded"));
  }

  // Step 12.
  if (options.PurgeSyncRoot) {
    // The library root goes first, and a failure there returns before any agent root is touched.
    // Each status is read before its action is moved away.
    uninstallAction library = purgeSyncRootForUninstall(run.ctx, run.paths);
    const bool failed = library.Status == pb::kUninstallError;
    run.add(std::move(library));
    if (failed) return;
    uninstallAction roots = purgeAgentSyncRootsForUninstall(run.ctx, agents, !options.SkipDocker, run.paths);
    const bool rootsFailed = roots.Status == pb::kUninstallError;
    run.add(std::move(roots));
    if (rootsFailed) return;
  } else {
    // The default, with or without --keep-sync-root, which this run never reads. Both kinds of
    // root are reported as kept so that the user can find them afterwards.
    run.add(runAction("purge_sync_root", pb::kUninstallSkipped, result.SyncRoot,
                      "retained data: local library sync root retained by default; active configuration is "
                      "deactivated with the account home"));
    uninstallAction roots = runAction("purge_agent_sync_roots", pb::kUninstallSkipped, "",
                                      "retained data: registered-agent document roots and recovery stores retained by "
                                      "default; active bindings are deactivated");
    roots.Paths = result.AgentSyncRoots;
    run.add(std::move(roots));
    if (options.SkipDocker) {
      uninstallAction retire = runAction("retire_agent_runtime_artifacts", pb::kUninstallSkipped, "",
                                         "--skip-docker set; binding metadata and ownership ledgers will be retained");
      retire.Paths = result.AgentSyncRoots;
      run.add(std::move(retire));
    } else {
      // Also given the full agent list, but leaves the document roots in place. An error stops the
      // run while the daemon is still installed, so the exit handler can reopen admission.
      uninstallAction retire = retireAgentRuntimeArtifactsPreservingRootsForUninstall(run.ctx, agents, run.paths);
      const bool failed = retire.Status == pb::kUninstallError;
      run.add(std::move(retire));
      if (failed) return;
    }
  }

  // Step 13.
  if (!run.drainRetained) {
    // Has to succeed before the daemon is removed: from then on the drain must survive a crash of
    // this process. On failure retainedByRun is still false, and the exit handler ends the drain
    // as a plain one.
    if (base::Error err = pb::retainCodexListenLifecycleDrainForRepair(run.ctx, run.generation, run.paths)) {
      run.add(runAction("retain_codex_listen_drain", pb::kUninstallError, home,
                        "could not make native Codex uninstall admission crash-durable", err.Message()));
      return;
    }
    // Tells the exit handler that a stop from here until the daemon is removed needs the owner's
    // cancel.
    run.retainedByRun = run.generationSet;
  }
  run.add(runAction("retain_codex_listen_drain", pb::kUninstallOK, home,
                    "native Codex admission remains durable through destructive uninstall"));

  // Step 14.
  uninstallAction daemon = uninstallDaemonForUninstall(options.SkipDocker, run.generation, options.AllAccounts, run.paths);
  const bool daemonFailed = daemon.Status == pb::kUninstallError;
  run.add(std::move(daemon));
  if (daemonFailed) return;
  // Set before the hook below, so a stop at that hook keeps the drain closed instead of reopening
  // admission for a home without a daemon.
  run.daemonRemoved = true;
  if (base::Error err = pb::afterUninstallDaemonRemoval(run.paths)) {
    run.add(runAction("after_daemon_removal", pb::kUninstallError, home, "", err.Message()));
    return;
  }

  // Steps 15 and 16.
  run.add(reclaimSocketForUninstall(run.paths));
  // A snapshot that can't be removed gives only a warning; with the daemon gone the run carries on
  // to the Docker artifacts.
  if (auto removed = pb::RemoveCodexExecutableGenerationSnapshotsForUninstall(run.ctx, run.paths); !removed) {
    run.add(runAction("remove_codex_generation_snapshots", pb::kUninstallWarning, home,
                      "could not remove every Pellmor-owned Codex executable generation snapshot",
                      removed.error().Message()));
  } else {
    uninstallAction a = runAction("remove_codex_generation_snapshots", pb::kUninstallRemoved, home);
    a.SetDetail("codex_homes", *removed);
    run.add(std::move(a));
  }

  // Step 17: the Docker artifacts.
  if (options.SkipDocker) {
    run.add(runAction("remove_docker_containers", pb::kUninstallSkipped, "", "--skip-docker set"));
    run.add(runAction("remove_docker_runtime_markers", pb::kUninstallSkipped, "",
                      "--skip-docker set; Docker runtime markers left in place"));
  } else {
    // Stays false in the untrusted and unconfirmed branches, and that alone keeps the markers and
    // projected profiles in place below.
    bool removed = false;
    // Must be tested before the revocation flag, because an untrusted target also sets that flag
    // to true. In the other order, an untrusted marker would lead to the removal call.
    if (target.untrusted) {
      run.add(runAction("remove_docker_containers", pb::kUninstallWarning, "",
                        "Docker runtime marker could not be trusted; leaving Docker agent containers, volumes, and "
                        "runtime markers in place",
                        fmt::format("{}", fmt::join(target.warnings, "; "))));
    } else if (dockerRevocationConfirmed) {
      removed = removeDockerArtifactsForUninstall(run.ctx, result, options, target);
    } else {
      run.add(runAction("remove_docker_containers", pb::kUninstallWarning, "",
                        "Docker daemon revocation was not fully confirmed; leaving its container, volumes, and runtime "
                        "markers in place for retry"));
    }
    if (removed) {
      // The order is artifacts, then profiles, then markers. The marker list is the input for
      // finding the profiles, so markers go last and stay behind if profile removal was only
      // partial, which lets a retry find the rest.
      uninstallAction profiles = removeDockerProjectedProfilesForUninstall(scan.markers, target.target);
      const bool partial = profiles.Status == pb::kUninstallWarning;
      run.add(std::move(profiles));
      if (!partial) {
        run.add(removeDockerRuntimeMarkersForUninstall(scan.markers, scan.warnings));
      } else {
        run.add(runAction("remove_docker_runtime_markers", pb::kUninstallSkipped, "",
                          "projected Docker agent profiles were not fully removed; Docker runtime markers left in "
                          "place for retry"));
      }
    } else {
      run.add(runAction("remove_docker_runtime_markers", pb::kUninstallSkipped, "",
                        "Docker artifacts were not fully removed; Docker runtime markers left in place for retry"));
    }
  }

  // Step 18: the home phase is not in this build; the home stays.
  run.add(runAction("remove_pellmor_home", pb::kUninstallError, home, "", std::string(kUninstallHomePhaseNotAvailable)));
  // Released before the drain is closed in step 20, in the same order as in the exit handler,
  // whose own reset then has no effect.
  run.lock.reset();

  // Step 19: the home phase never prepared, so the shared surfaces stay.
  run.add(runAction("remove_plugins", pb::kUninstallSkipped, "",
                    "account-local state was retained; machine-global plugins preserved for retry"));
  run.add(runAction("uninstall_cli", pb::kUninstallSkipped, "",
                    "account-local state was retained; machine-global CLI preserved for retry"));

  // Step 20.
  closeUninstallCodexDrain(run);
}

}  // namespace

// Called between the first pairing observation and the lock. The default does nothing; a
// replacement can change the pairing in that gap to bring about the "state changed" stop.
base::Seam<void(const Paths&)> beforeUninstallLifecycleLock([](const Paths&) {});

// Returns nothing: each outcome, including failure to resolve the paths, is reported through
// result.
void performUninstallRun(const base::Context& ctx, uninstallResult& result, const uninstallOptions& options) {
  auto paths = home::ResolvePaths(result.Home);
  if (!paths) {
    pb::appendUninstallAction(result, runAction("resolve_paths", pb::kUninstallError, "", "", paths.error().Message()));
    result.OK = false;
    return;
  }
  uninstallRun run{.ctx = ctx, .result = result, .options = options, .paths = *paths};
  // Declared after run and therefore destroyed before it, so its reference is still valid when it
  // reopens admission. Its actions land in the caller's result before this function returns.
  uninstallCodexExitHandler codexExit{run};
  runUninstallSteps(run);
}

}  // namespace pellmor::cmd
