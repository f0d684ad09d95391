// The confirmed uninstall run: one account home torn down in a fixed order
// behind the native Codex drain and the enrollment lifecycle lock, then the
// home phase: the pairing state sealed, the home detached inside one
// saved-account registry transaction (with the machine-wide surfaces removed
// or kept in it), the detached tree removed, the saved account and the
// Ferlins home settled. Locks are taken in this order and never inverted:
// the drain, the lifecycle lock (released once the pairing is sealed), the
// registry lock with the Codex-home inventory lock inside it.
#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/pellmor/uninstall/uninstall.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/uninstall/docker.h"
#include "cmd/pellmor/uninstall/plugins.h"
#include "cmd/pellmor/uninstall/steps.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/codex/home_inventory.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/pellmorbus/uninstall/removal.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/uninstall_retention.h"
#include "internal/pellmorsupervisor/state.h"

namespace pellmor::cmd {

namespace {

namespace pb = pellmorbus;
namespace ps = pellmorsync;
using pb::uninstallAction;
using pb::uninstallOptions;
using pb::uninstallResult;

// The message comes before the error, so a failure with nothing to add passes an empty message. An
// empty path means that the row is not about one particular place.
uninstallAction runAction(std::string_view name, std::string_view status, std::string_view path = "",
                          std::string message = "", std::string error = "") {
  return pb::makeUninstallAction(name, status, path, std::move(message), std::move(error));
}

// The state the run carries from step to step.
struct uninstallRun {
  // The three references belong to the caller of performUninstallRun and have to outlive this
  // object, including its use by the exit handler and the final accounting.
  const base::Context& ctx;
  uninstallResult& result;
  const uninstallOptions& options;
  Paths paths;
  // Names the drain this run works under. It is needed to retain, cancel or offer that drain
  // later, and it is empty when step 2 got no generation.
  std::string generation;
  // True while a drain is still to be settled by this run. closeUninstallCodexDrain clears it,
  // after which the exit handler has nothing left to reopen.
  bool generationSet = false;
  // Copied from the lease in step 2. When it is set, step 13 does not retain the drain again, and
  // an early stop leaves it as it was found.
  bool drainRetained = false;
  // Marks the point of no return for admission: once the daemon is gone, a stop no longer reopens
  // it through the exit handler.
  bool daemonRemoved = false;
  bool retainedByRun = false;  // step 13 retained the drain
  // Step 2 went on without a drain: the store cannot be opened or read.
  std::optional<UnreadableStore> unreadableStore;
  // Held from step 6 until the pairing is sealed, or until the exit handler drops it on an early
  // stop. It is optional so that it can be released before the run ends.
  std::optional<pb::agentEnrollmentLifecycleLock> lock;
  // Step 3: the Codex homes and the first inspection error.
  std::vector<std::string> codexHomes;
  base::Error codexInspectionErr;
  // Steps 4 and 17: the home's own runtime marker.
  selectedDockerRuntimeMarker marker;
  // Step 7 and 8.
  std::vector<ps::PrincipalBinding> agents;
  // Set in step 8 from the warning status of the unpair action. The home phase then keeps the
  // credentials, since a retry could not revoke the pairing without them.
  bool revocationsUnconfirmed = false;
  // The pairing credentials could not be read, so nothing was revoked: why
  // the home was kept and the step that lets a retry revoke (or "").
  std::string pairingUnreadable;
  // Step 18: whether the prepare step of the registry transaction began.
  bool prepareRan = false;
  // Step 18 was reached; why the home stayed although the user asked for
  // its removal (empty when it went, was not there, or stayed by an option
  // the user gave), and the detached home that stayed, if any.
  bool homePhaseReached = false;
  std::string keptWhy;
  std::string keptDetached;
  // Step 6: the home's lifecycle state directories outside it.
  std::vector<std::string> lifecycleDirs;

  void add(uninstallAction a) { pb::appendUninstallAction(result, std::move(a)); }
};

// Reopens admission on every early return while the daemon is still there
// and the drain was not an earlier repair's.
struct uninstallCodexExitHandler {
  uninstallRun& run;
  ~uninstallCodexExitHandler() {
    // The lock handler first.
    run.lock.reset();
    // There is nothing to reopen when no generation was recorded or the drain was already settled.
    if (!run.generationSet || run.daemonRemoved || run.drainRetained) return;
    // The run may be ending because its context was cancelled. Reopening must still go through, or
    // the surviving daemon would keep refusing Codex work.
    const base::Context background = base::WithoutCancel(run.ctx);
    base::Error err;
    if (run.retainedByRun) {
      // A drain this run retained is no longer plain: only its owner's
      // cancel reopens it.
      auto cancelled = pb::CancelOwnedCodexListenDrainAtPath(background, run.generation, base::Getpid(),
                                                             std::chrono::system_clock::now(), run.paths);
      if (!cancelled) {
        // There are two ways to fail here: the call itself went wrong, or it worked but found that
        // the drain no longer belonged to this process. The second has no error of its own, so one
        // is made for the row.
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
  // Records the failure as one unpair_daemon row and returns false, so each check below can record
  // and stop in a single statement.
  auto fail = [&](std::string text) {
    run.add(runAction("unpair_daemon", pb::kUninstallError, "", "", std::move(text)));
    return false;
  };
  // This look is taken without the lock and serves as the baseline. A pairing that finishes while
  // the run waits for the lock shows up as a difference in the second look and is kept instead of
  // being torn down unseen.
  auto first = pb::ObserveDaemonAuth(run.paths);
  if (!first) return fail(base::Sprintf("inspect pairing state before uninstall: %v", first.error().Message()));
  auto epoch = pb::readAgentEnrollmentLifecycleEpoch(run.paths);
  if (!epoch) return fail(base::Sprintf("read pairing lifecycle epoch: %v", epoch.error().Message()));
  // Sits between the baseline and the lock, the window in which the pairing can change; a
  // replacement function can make such a change here on purpose.
  beforeUninstallLifecycleLock(run.paths);
  auto lock = pb::acquireAgentEnrollmentLifecycleLock(run.paths);
  if (!lock) {
    return fail(base::Sprintf("could not quiesce pairing and enrollment before uninstall: %v", lock.error().Message()));
  }
  // Moved into the run so that the lock outlives this function: revocation, the purges and the
  // daemon removal all happen while it is held.
  run.lock.emplace(std::move(*lock));
  // A failure is passed over because the directories are only needed later for the list of what
  // stays outside the home. It does not affect whether the run may go on.
  if (auto dirs = pb::agentEnrollmentLifecycleStateDirs(run.paths)) run.lifecycleDirs = std::move(*dirs);
  auto second = pb::ObserveDaemonAuth(run.paths);
  auto epochAgain = pb::readAgentEnrollmentLifecycleEpoch(run.paths);
  // The order of the tests matters: both results are known to be good before either is
  // dereferenced. If the epoch was 7 before the lock and is 8 under it, the run stops even when
  // the two observations look alike, since something went through in between.
  if (!second || !epochAgain || second->observation != first->observation || *epochAgain != *epoch) {
    // Stays empty when both reads worked and only their values differ; the message then explains
    // the stop alone.
    std::string error = !second ? second.error().Message() : !epochAgain ? epochAgain.error().Message() : "";
    run.add(runAction("unpair_daemon", pb::kUninstallError, "",
                      "pairing state changed while uninstall was starting; the newer pairing was preserved and "
                      "uninstall stopped — review the current pairing and retry",
                      std::move(error)));
    return false;
  }
  // Done only after the comparison, and still under the lock. Work that noted the old epoch, say
  // 7, can then tell from 8 that it began before this uninstall.
  if (auto bumped = pb::bumpAgentEnrollmentLifecycleEpoch(run.paths); !bumped) {
    return fail(base::Sprintf("advance pairing lifecycle epoch: %v", bumped.error().Message()));
  }
  return true;
}

// Step 17's seal row: seal the emptied store in the state volume, clear its
// identity files, prove the seal, then remove the artifacts.
bool sealAndRemoveDockerArtifacts(uninstallRun& run, const dockerUninstallTarget& target) {
  // Needs a teardown in the result, which the caller checks. It is taken as a copy because the
  // result's own value is replaced below once the seal is in place.
  const dockerDaemonTeardown td = *run.result.dockerDaemonTeardown;
  auto sealed = sealDockerDaemonTeardown(run.ctx, td.dockerBin, td.stateVol, td.images);
  // A failed call and a refused seal both keep the volumes; only the first has an error text to
  // show.
  if (!sealed || !sealed->sealed) {
    run.add(runAction("seal_docker_daemon_auth_teardown", pb::kUninstallWarning, td.stateVol,
                      "Docker pairing state changed before final artifact removal; retained its volumes",
                      sealed ? "" : sealed.error().Message()));
    return false;
  }
  // Stored before anything else can fail. If a later step returns false, unsealKeptDockerVolume
  // reads the seal from here to lift it again.
  run.result.dockerDaemonTeardown = sealed->teardown;
  const dockerDaemonTeardown& now = *sealed->teardown;
  (void)clearDockerVolumePaths(run.ctx, now.dockerBin, now.stateVol, now.image, kDockerTeardownClearPaths);
  // The outcome of the clearing is not looked at; this check decides whether removal may start. It
  // runs last, so that a seal that changed during the clearing still stops the removal.
  if (base::Error err = verifyDockerDaemonTeardown(run.ctx, now)) {
    run.add(runAction("verify_docker_daemon_auth_teardown", pb::kUninstallWarning, now.stateVol,
                      "Docker teardown seal changed before artifact removal; retained its volumes", err.Message()));
    return false;
  }
  return removeDockerArtifactsForUninstall(run.ctx, run.result, run.options, target);
}

// A sealed state volume that is still there gets its pairing writes back.
void unsealKeptDockerVolume(uninstallRun& run) {
  // An empty seal means that the state volume was never closed to pairing, for example because
  // step 17 stopped before sealing it.
  const auto& td = run.result.dockerDaemonTeardown;
  if (!td || td->seal.empty()) return;
  // There are three outcomes: the volume cannot be inspected, which is reported; it is gone, so
  // there is nothing to unseal; or it is still there, and its pairing writes are enabled again.
  auto exists = dockerVolumeExistsForUninstall(run.ctx, td->dockerBin, td->stateVol);
  if (!exists) {
    run.add(runAction("unseal_docker_daemon_auth", pb::kUninstallWarning, td->stateVol,
                      "Docker volume removal failed and the pairing state volume could not be inspected; pairing "
                      "writes were not re-enabled",
                      exists.error().Message()));
    return;
  }
  if (!*exists) return;
  if (base::Error err = unsealDockerDaemonTeardown(run.ctx, *td)) {
    run.add(runAction("unseal_docker_daemon_auth", pb::kUninstallWarning, td->stateVol,
                      "Docker volume removal failed and pairing writes could not be re-enabled", err.Message()));
  }
}

uninstallAction retainedHomeAction(std::string_view name, std::string_view path, std::string message) {
  return runAction(name, pb::kUninstallSkipped, path, std::move(message));
}

// The registry transaction's steps and what they leave for the actions
// after it.
struct uninstallHomeTransaction {
  uninstallRun& run;
  // Proves ownership of the seal: it is needed to renew the seal before the detach and to lift it
  // if the detach fails.
  std::string sealToken;
  // Passed to the plugin, home and Ferlins removals in turn, so that they share one record of what
  // this run has removed.
  pb::uninstallRemovedSet removed;
  std::vector<pb::Principal> remaining;
  // Starts as true because the machine-wide removal may not be scheduled at all. A run that keeps
  // the shared surfaces must still be able to delete its own home.
  bool codexCleanupOk = true;
  // Set at the very end of prepare, on the path that gives up the shared surfaces. after() does
  // nothing without it.
  bool scheduledAfter = false;
  std::string detached;

  // Given the accounts that will remain: weighs the shared surfaces, keeps
  // or schedules their removal.
  base::Error prepare(const std::vector<pb::Principal>& rest) {
    const uninstallOptions& o = run.options;
    // Under the registry lock: an account signed out since the layout
    // checks leaves its home here too.
    BASE_RETURN_IF_ERROR(signedOutAccountHomesRefusal(run.result.Home, rest));
    // Placed after the refusal above: if that returns, this stays false and step 19 itself records
    // that the plugins and the CLI were kept.
    run.prepareRan = true;
    remaining = rest;
    // Two things must hold before shared surfaces go: no account remains, and --all-accounts was
    // given. With one account left the flag makes no difference, and with none left its absence
    // still keeps them.
    const bool preserveShared = !rest.empty() || !o.AllAccounts;
    const std::string reason = !rest.empty()  ? base::Sprintf("shared with saved Pellmor account %s", rest.front().Name)
                               : !o.AllAccounts ? std::string("explicit --all-accounts intent was not provided")
                                                : std::string();
    // An inspection error from step 3 did not stop the run there. It does here, before the detach,
    // because the home holds discovery state that a retry needs to find every Codex home.
    if (run.codexInspectionErr) {
      run.add(runAction("inspect_codex_home_inventory", pb::kUninstallWarning, run.result.Home,
                        "historical Codex homes could not be inspected completely; retained account-local discovery "
                        "state, Pellmor CLI, and machine inventory for repair",
                        run.codexInspectionErr.Message()));
      return base::Error::New("Codex cleanup inventory is incomplete; retained account-local discovery state for retry");
    }
    if (o.SkipPlugins) {
      run.add(runAction("remove_plugins", pb::kUninstallSkipped, "", "--skip-plugins set"));
    } else if (preserveShared) {
      run.add(runAction("remove_plugins", pb::kUninstallSkipped, "", "shared machine-wide plugins preserved: " + reason));
      // These calls receive the preserve flag as true. They are made for the rows that tell which
      // skills and plugins stay and why.
      for (auto& a : removeCodexAgentSkillsForUninstall(true, reason, run.codexHomes)) run.add(std::move(a));
      for (auto& a : planCodexPluginRemovalsForUninstall(true, reason, run.codexHomes)) run.add(std::move(a));
    }
    if (preserveShared) {
      // The callback returns false because no cleanup took place. The call still brings this run's
      // homes together with the inventory, and an error from it stops the detach: otherwise the
      // only record of those homes could go with the account home.
      base::Error kept = pb::WithCodexHomeCleanup(run.codexHomes, [&](const std::vector<std::string>& merged) {
        run.codexHomes = merged;
        return base::Result<bool>(false);
      });
      if (kept) {
        run.add(runAction("preserve_codex_home_inventory", pb::kUninstallWarning, run.result.Home,
                          "shared Codex-home inventory could not be preserved; account-local state was retained for "
                          "retry",
                          kept.Message()));
        return kept;
      }
      run.add(runAction("uninstall_cli", pb::kUninstallSkipped, "",
                        o.SkipCLI ? std::string("--skip-cli set") : "shared machine-wide CLI preserved: " + reason));
      // Here the surfaces stayed only because --all-accounts was missing, so the user is given the
      // exact command. With another account remaining that advice would be wrong, and it is left
      // out.
      if (rest.empty()) {
        uninstallAction a = runAction("remove_shared_surfaces", pb::kUninstallSkipped);
        a.Args = uninstallAllAccountsCommand(run.result, o);
        a.Message = "Shared machine-wide surfaces were retained. Remove them explicitly with: " + RenderCommand(a.Args);
        // Also becomes the summary of the whole run; finishUninstallAccounting later puts its own
        // text in front of it if the home stayed.
        run.result.Message = a.Message;
        run.add(std::move(a));
      }
      return base::Error();
    }
    if (o.SkipCLI) run.add(runAction("uninstall_cli", pb::kUninstallSkipped, "", "--skip-cli set"));
    // Only a note for later. The removal itself waits for the detach, so a detach that fails
    // leaves plugins and CLI untouched.
    scheduledAfter = true;
    return base::Error();
  }

  base::Error detach() {
    pb::beforeUninstallHomeDetach(run.paths);
    // The seal lapses after a fixed time, and prepare may have used up part of it. Renewing it
    // directly before the move keeps pairing closed, and a seal that can no longer be renewed
    // stops the detach.
    BASE_RETURN_IF_ERROR(pb::RefreshDaemonAuthTeardownSeal(sealToken, run.paths));
    BASE_ASSIGN_OR_RETURN(detached, pb::detachSealedHomeForUninstall(run.result.Home));
    return base::Error();
  }

  // The machine-wide removal: after the detach, still under the registry
  // lock, with the inventory lock inside it.
  void after() {
    if (!scheduledAfter) return;
    const uninstallOptions& o = run.options;
    bool ok = true;
    base::Error err = pb::WithCodexHomeCleanup(run.codexHomes, [&](const std::vector<std::string>& merged) {
      // The merged list replaces the run's own, so that the removals below cover homes known only
      // to the inventory.
      run.codexHomes = merged;
      // Returning false reports that nothing was cleaned up, but `ok` stays true: a skip the user
      // asked for must not count as a failed cleanup and hold back the CLI or the home.
      if (o.SkipPlugins) return base::Result<bool>(false);
      const bool files = removePluginFilesForUninstall(run.result, removed, merged, false, "");
      // Failures of the Claude commands appear in the rows but do not enter `ok`. Only the plugin
      // files and the Codex removal decide whether the CLI and the home may go.
      runPluginCommandsForUninstall(run.ctx, run.result);
      // Run even if removing the files failed: both results are taken first and combined
      // afterwards, so one failure does not skip the other cleanup.
      const bool codex = runCodexPluginCommandsForUninstall(run.ctx, run.result, merged);
      ok = files && codex;
      return base::Result<bool>(ok);
    });
    if (err) {
      run.add(runAction("update_codex_home_inventory", pb::kUninstallWarning, run.result.Home,
                        "Codex-home retry inventory could not be updated; retained the detached home and CLI for repair",
                        err.Message()));
      ok = false;
    }
    // Must be set before the --skip-cli return, because the home phase reads it to decide whether
    // the detached tree may be deleted.
    codexCleanupOk = ok;
    if (o.SkipCLI) return;
    if (ok) {
      // The CLI goes last and only after a complete cleanup, since a retry is run with it.
      run.add(pb::uninstallCLIForUninstall(run.ctx, o.NPM));
    } else {
      run.add(runAction("uninstall_cli", pb::kUninstallSkipped, "",
                        "Pellmor CLI preserved because Codex artifact removal could not be completed safely"));
    }
  }
};

// Step 18: keeps the home for a reason, or seals, detaches and removes it.
void runUninstallHomePhase(uninstallRun& run) {
  uninstallResult& result = run.result;
  const uninstallOptions& options = run.options;
  const std::string home = result.Home;
  const std::string ferlins = result.FerlinsHome;
  // Either sign is enough: the registry was found to exist, or the resolved paths carry an account
  // name that is not blank. It only decides how the saved-account row is worded.
  const bool registryKnown = result.registryPresent || !base::TrimSpace(run.paths.Principal.Name).empty();

  run.homePhaseReached = true;
  if (run.revocationsUnconfirmed) {
    // The more exact reason wins: when the credentials could not be read, its text also says what
    // to do before a retry.
    run.keptWhy = !run.pairingUnreadable.empty()
                      ? run.pairingUnreadable
                      : "one or more daemon revocations were not confirmed, so the credentials in it were kept";
    run.add(retainedHomeAction("remove_pellmor_home", home, "retained because one or more daemon revocations were not confirmed"));
    run.add(retainedHomeAction("remove_ferlins_home", ferlins, "retained with Pellmor home for daemon revocation retry"));
    run.add(retainedHomeAction("remove_saved_account", home, "retained because daemon credentials remain"));
    return;
  }
  pb::uninstallRemovedSet removedSet;
  if (run.marker.present) {
    // When --skip-docker was given, the marker stays by the user's choice. The reason then remains
    // empty, so the final accounting does not turn the run into a failure.
    if (!options.SkipDocker) {
      run.keptWhy = base::Sprintf(
          "its Docker runtime marker %s is inside it and this origin's Docker agent artifacts were not removed "
          "(Docker must run for that)",
          run.marker.path);
    }
    // The marker is what a retry finds the Docker artifacts by, so both trees go through the
    // removal that spares it. The account stays saved because its home still exists in part.
    run.add(pb::removeTreePreservingDockerMarker("remove_pellmor_home", home, run.marker.path, removedSet));
    run.add(pb::removeTreePreservingDockerMarker("remove_ferlins_home", ferlins, run.marker.path, removedSet));
    run.add(retainedHomeAction("remove_saved_account", home, "Pellmor home was preserved for Docker runtime state"));
    return;
  }
  // Agent bindings in the home say who owns the runtime volumes that --skip-docker left alone.
  // Deleting the home would leave those volumes without an owner on record. No reason is set for
  // the accounting, because the user asked for this.
  if (options.SkipDocker && !run.agents.empty()) {
    const std::string message = "retained because --skip-docker preserved registered-agent runtime volume ownership ledgers";
    uninstallAction a = retainedHomeAction("remove_pellmor_home", home, message);
    a.SetDetail("agent_sync_roots", result.AgentSyncRoots);
    run.add(std::move(a));
    run.add(retainedHomeAction("remove_ferlins_home", ferlins, message));
    run.add(retainedHomeAction("remove_saved_account", home, message));
    return;
  }

  // A store that cannot be trusted goes with the home only once a copy of
  // it is kept outside, as a library state that cannot be opened is kept:
  // the home holds the only copy of what it committed.
  if (run.unreadableStore) {
    auto kept = ps::KeepDamagedFileForUninstall(run.paths.History, "store", run.paths);
    // Without a copy nothing has been sealed or detached yet, so the home can simply stay as it
    // is.
    if (!kept) {
      const std::string message = "Pellmor home was retained because its damaged store could not be copied out of it";
      run.keptWhy = "its store cannot be trusted, and it could not be copied out of the home (" +
                    kept.error().Message() + ")";
      run.add(runAction("retain_damaged_store", pb::kUninstallError, home, message, kept.error().Message()));
      run.add(retainedHomeAction("remove_pellmor_home", home, message));
      run.add(retainedHomeAction("remove_ferlins_home", ferlins, message));
      run.add(retainedHomeAction("remove_saved_account", home, message));
      return;
    }
    uninstallAction a = runAction("retain_damaged_store", pb::kUninstallRetained, *kept,
                                  "retained data: the damaged store, with the files SQLite keeps beside it, was "
                                  "copied as it stands outside the account home",
                                  unreadableStoreText(*run.unreadableStore));
    a.Paths = {*kept};
    run.add(std::move(a));
  }

  // Seal, or take over the seal an earlier run of this detached home left.
  pb::beforeUninstallTeardownSeal(run.paths);
  auto seal = pb::SealDaemonAuthTeardownIfEmpty(run.paths);
  // An existing seal is taken over only when both hold: this run was asked to resume a detached
  // home, and the error is exactly that one. In an ordinary run the seal may belong to an
  // uninstall that is still going on.
  if (!seal && options.ResumeDetached && base::Is(seal.error(), pb::errDaemonAuthSealedForTeardown)) {
    seal = pb::ResumeDaemonAuthTeardownIfEmpty(run.paths);
  }
  // A failed call and a refused grant both keep the home. The refusal carries no error, which is
  // why the texts below test `seal` again before reading one.
  if (!seal || !seal->granted) {
    // A fresh seal is one an earlier uninstall left: killed after it sealed
    // the home, or still running. Nothing about the pairing changed.
    const bool earlierSeal = !seal && base::Is(seal.error(), pb::errDaemonAuthSealedForTeardown);
    const std::string message =
        earlierSeal ? "Pellmor home was retained because an earlier uninstall sealed its daemon pairing state for "
                      "teardown and did not finish"
                    : "Pellmor home was retained because daemon pairing state changed during uninstall";
    if (earlierSeal) {
      run.keptWhy = base::Sprintf(
          "an earlier uninstall sealed its daemon pairing state for teardown and did not finish (it was stopped, or "
          "it is still running); the seal lapses %d s after its last renewal",
          static_cast<int>(pb::kDaemonAuthTeardownSealTTL.count()));
      // The file's modification time stands for the last renewal. With a lifetime of 600 s, for
      // example, a file written at 12:00:00 would be reported as lapsing at 12:10:00. If the file
      // cannot be read, the sentence simply ends without a time.
      auto sealed = base::Lstat(base::filepath::Join(run.paths.Bus, std::string(pb::kDaemonAuthTeardownSealFileName)));
      if (sealed) run.keptWhy += ", at " + base::FormatRFC3339(sealed->mtime + pb::kDaemonAuthTeardownSealTTL);
    } else {
      run.keptWhy = "its daemon pairing state changed during uninstall";
      if (!seal) run.keptWhy += " (" + seal.error().Message() + ")";
    }
    run.add(runAction("seal_daemon_auth_teardown", pb::kUninstallWarning, home, message,
                      seal ? "" : seal.error().Message()));
    run.add(retainedHomeAction("remove_pellmor_home", home, message));
    run.add(retainedHomeAction("remove_ferlins_home", ferlins, message));
    run.add(retainedHomeAction("remove_saved_account", home, message));
    return;
  }
  // Sealed: nothing can pair into the home any more.
  run.lock.reset();

  // Takes over the seal token and the record of removals. It has to live beyond the call below,
  // because the remaining accounts, the detached path and the cleanup result are read from it
  // afterwards.
  uninstallHomeTransaction tx{.run = run, .sealToken = seal->token, .removed = std::move(removedSet)};
  // The three steps are handed over as callbacks so that they run inside the registry transaction:
  // first what stays is weighed, then the home is moved, then the shared surfaces are removed. An
  // error from the first two ends up in `pruned`.
  auto pruned = pb::RemoveHomeAndPrunePrincipalsPrepared(
      home, [&](const std::vector<pb::Principal>& rest) { return tx.prepare(rest); }, [&] { return tx.detach(); },
      [&] { tx.after(); });
  if (!pruned) {
    // The home is still in use at its old place, so pairing into it has to work again. Without
    // this it would stay closed until the seal lapsed.
    if (base::Error err = pb::UnsealDaemonAuthTeardown(tx.sealToken, run.paths)) {
      run.add(runAction("unseal_daemon_auth_teardown", pb::kUninstallWarning, home,
                        "home detach failed and daemon pairing writes could not be re-enabled", err.Message()));
    }
    run.keptWhy = "it could not be atomically detached: " + pruned.error().Message();
    run.add(runAction("remove_pellmor_home", pb::kUninstallError, home, "", pruned.error().Message()));
    run.add(retainedHomeAction("remove_ferlins_home", ferlins, "Pellmor home could not be atomically detached"));
    run.add(retainedHomeAction("remove_saved_account", home, "Pellmor home could not be atomically detached"));
    return;
  }

  // The home.
  uninstallAction homeAction;
  // The detached tree is deleted only after a clean Codex cleanup. It holds the state that a retry
  // needs, and the retry command recorded below names the detached path because the old one no
  // longer exists.
  if (tx.codexCleanupOk) {
    pb::beforeUninstallDetachedHomeRemoval(home, tx.detached);
    homeAction = pb::removeTreeForUninstall("remove_pellmor_home", tx.detached, tx.removed);
    if (homeAction.Status == pb::kUninstallRemoved) {
      // The row names the path the user knows; the temporary name the tree had when it was deleted
      // goes into the detail.
      homeAction.Path = home;
      homeAction.SetDetail("detached_path", tx.detached);
    } else if (homeAction.Status == pb::kUninstallError) {
      homeAction.Message = "detached home removal failed; retained the sealed tombstone for safe manual cleanup";
      run.keptWhy = "the detached home could not be removed: " + homeAction.Error;
      // Tells the final accounting to name this path and to build the retry command for it, and
      // keeps recordRetainedOutsideHome from reporting the home as gone.
      run.keptDetached = tx.detached;
    }
  } else {
    homeAction = retainedHomeAction("remove_pellmor_home", home,
                                    "Codex plugin cleanup failed; retained the sealed detached home and historical "
                                    "Codex-home inventory. Correct the Codex installation, then retry with the "
                                    "detached home");
    homeAction.SetDetail("detached_path", tx.detached);
    homeAction.SetDetail("retry_command", pb::detachedUninstallRetryCommand(tx.detached, options));
    run.keptWhy = "Codex plugin cleanup failed, so the sealed detached home was kept";
    run.keptDetached = tx.detached;
  }
  const bool homeRemoved = homeAction.Status == pb::kUninstallRemoved;
  run.add(std::move(homeAction));

  // The saved account.
  std::vector<std::string> names;
  for (const auto& p : pruned->principals) names.push_back(p.Name);
  constexpr std::string_view kNotRegistered = "home is not registered to a saved account";
  // The registry transaction has already changed the registration; what follows only reports it.
  // "Not registered" is used when no registry was known or when the home went without any account
  // being dropped.
  if (!registryKnown || (homeRemoved && !pruned->pruned)) {
    run.add(retainedHomeAction("remove_saved_account", home, std::string(kNotRegistered)));
  } else if (homeRemoved) {
    uninstallAction a = runAction("remove_saved_account", pb::kUninstallRemoved, home);
    a.SetDetail("accounts", names);
    run.add(std::move(a));
  } else {
    // Reached when the detached tree stayed. The registration may be gone all the same, so the
    // status follows `pruned` and not the fate of the files.
    uninstallAction a = runAction(
        "remove_saved_account", pruned->pruned ? pb::kUninstallRemoved : pb::kUninstallSkipped, home,
        pruned->pruned ? "exact saved account registration removed during atomic home detach; detached sealed "
                         "tombstone remains for manual cleanup"
                       : std::string(kNotRegistered));
    a.SetDetail("accounts", names);
    run.add(std::move(a));
  }

  // The Ferlins home.
  if (pb::uninstallPathContains(home, ferlins)) {
    run.add(retainedHomeAction("remove_ferlins_home", ferlins, "covered by Pellmor home removal"));
  } else if (options.AllAccounts) {
    // Filled only if the callback below was run, which is how the code afterwards tells a removal
    // that was tried from one the registry refused.
    std::optional<uninstallAction> removal;
    base::Error err = pb::RemoveHomeIfNoSavedPrincipals(ferlins, [&]() -> base::Error {
      removal = pb::removeTreeForUninstall("remove_ferlins_home", ferlins, tx.removed);
      // Passed on so that the registry call also learns of the failure, although the row shown to
      // the user comes from `removal`.
      if (removal->Status == pb::kUninstallError) return base::Error::New(removal->Error);
      return base::Error();
    });
    // An attempted removal is reported with its own row, even a failed one. Only when nothing was
    // attempted is the cause sorted into accounts that remain and a registry error.
    if (removal) {
      run.add(std::move(*removal));
    } else if ((err && base::Is(err, pb::ErrSavedAccountsRemain)) || !tx.remaining.empty()) {
      run.add(retainedHomeAction("remove_ferlins_home", ferlins, "shared with another saved Pellmor account"));
    } else {
      run.add(runAction("remove_ferlins_home", pb::kUninstallError, ferlins, "",
                        err ? err.Message() : "account registry operation prevented Ferlins home removal"));
    }
  } else if (tx.remaining.empty()) {
    // No other account remains, so the shared home could go: the row gives the command that does
    // it. With accounts left, the last branch names only the missing flag.
    run.add(retainedHomeAction("remove_ferlins_home", ferlins,
                               "shared Ferlins home retained; remove all shared surfaces explicitly with: " +
                                   RenderCommand(uninstallAllAccountsCommand(result, options))));
  } else {
    run.add(retainedHomeAction("remove_ferlins_home", ferlins,
                               "shared Ferlins home retained because explicit --all-accounts intent was not provided"));
  }
}

// Step 20: close the drain of a kept home, or note the detached one.
void closeUninstallCodexDrain(uninstallRun& run) {
  if (!run.generationSet) return;
  const std::string home = run.result.Home;
  auto st = base::Lstat(run.paths.History);
  // The store's path no longer exists, so the drain went with the home and there is nothing to
  // cancel. Any other error leaves this open and is reported as a warning.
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
    // A call that failed and a drain that now belongs to someone else are handled alike: the drain
    // is offered for repair, so that a later run in this home can take it over.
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
  // The drain has been dealt with here, with whatever outcome, so the exit handler must not try a
  // second time.
  run.generationSet = false;
}

// Once the home is gone: what this program keeps of it outside, each with
// its reason.
void recordRetainedOutsideHome(uninstallRun& run) {
  // A home that still exists, or a detached one that was kept, is explained by the final
  // accounting. This list is only for what outlives a home that is really gone.
  if (base::Lstat(run.result.Home) || !run.keptDetached.empty()) return;
  std::vector<std::string> lifecycleDirs = run.lifecycleDirs;
  // A resumed run works on the detached home; the earlier run that moved it
  // aside held the lifecycle state of the home's own path, which stays too.
  if (run.options.ResumeDetached) {
    const std::string name = base::filepath::Base(run.result.Home);
    const size_t suffix = name.rfind(".uninstall-");
    // Recovers the original name from the detached one: in ".acct.uninstall-42" the suffix starts
    // at 5, so the four characters after the dot give "acct". A suffix starting at 1 would leave
    // an empty name and is refused. The search runs from the end, so a home whose own name
    // contains the suffix still works.
    if (name.size() > 1 && name[0] == '.' && suffix != std::string::npos && suffix > 1) {
      Paths original;
      original.Home = base::filepath::Join(base::filepath::Dir(run.result.Home), name.substr(1, suffix - 1));
      if (auto dirs = pb::existingAgentEnrollmentLifecycleStateDirs(original)) {
        lifecycleDirs.insert(lifecycleDirs.end(), dirs->begin(), dirs->end());
      }
    }
  }
  // Sorted first because unique drops only neighbouring duplicates; a resumed run can find the
  // same directory by both routes.
  std::sort(lifecycleDirs.begin(), lifecycleDirs.end());
  lifecycleDirs.erase(std::unique(lifecycleDirs.begin(), lifecycleDirs.end()), lifecycleDirs.end());
  if (!lifecycleDirs.empty()) {
    uninstallAction a = runAction(
        "retain_lifecycle_state", pb::kUninstallRetained, "",
        "kept outside the home on purpose: the enrollment lifecycle epoch and lock outlive the home, so that a "
        "pairing or enrollment begun before this uninstall cannot finish into a home made again at the same path");
    a.Paths = std::move(lifecycleDirs);
    run.add(std::move(a));
  }
  // The lock files beside the saved-account registry (the registry's own
  // and the Codex-home inventory's) and those of the per-user supervisor's
  // install and lifecycle, which lie beside its root and outlive it.
  std::vector<std::string> locks;
  // These lookups serve the report alone, so a path that cannot be worked out is left out without
  // a row.
  if (auto registry = pb::detail::principalRegistryPath()) locks.push_back(*registry + ".lock");
  if (auto inventory = pb::detail::codexHomeInventoryPath()) locks.push_back(*inventory + ".lock");
  if (auto supervisor = pellmorsupervisor::DefaultPaths()) {
    for (const char* suffix : {".install", ".lifecycle"}) {
      // The path is cleaned before the suffix is added: "/r/sup/" has to give "/r/sup.install", a
      // sibling of the root, and not "/r/sup/.install" inside it.
      const std::string lockHome = base::filepath::Clean(supervisor->Root) + suffix;
      locks.push_back(base::filepath::Join(pellmorsupervisor::RuntimeRoot(lockHome),
                                           std::string(pellmorsupervisor::kMutationLockName)));
    }
  }
  // Only files that can be found are listed, so the report does not mention locks that no command
  // ever created.
  std::erase_if(locks, [](const std::string& lock) { return !base::Lstat(lock); });
  if (!locks.empty()) {
    uninstallAction a = runAction("retain_shared_locks", pb::kUninstallRetained, "",
                                  "the lock files of the saved-account registry, the Codex-home inventory and the "
                                  "per-user supervisor are shared by every account of this user and never removed "
                                  "while another command may hold them");
    a.Paths = std::move(locks);
    run.add(std::move(a));
  }
}

// Steps 2 to 19; returns at each stop, the exit handlers run in the caller.
void runUninstallSteps(uninstallRun& run) {
  uninstallResult& result = run.result;
  const uninstallOptions& options = run.options;
  const std::string home = result.Home;

  // A drain an install left for a daemon that never served is taken over
  // as a repair takes it: it would refuse every opening otherwise.
  auto drain = beginCodexListenLifecycleDrainTakingOverUnserved(run.ctx, run.paths);
  if (!drain) {
    // Work in flight is something the user can end, so this case gets instructions; other errors
    // are passed on as they are.
    std::string error = base::Is(drain.error(), pb::ErrCodexNotificationWorkInFlight)
                            ? "native Codex notification work is in flight; " + CodexWorkInFlightSteps(run.paths) +
                                  " before uninstalling so the pinned helper remains available"
                            : drain.error().Message();
    run.add(runAction("drain_codex_listen", pb::kUninstallError, home, "", std::move(error)));
    result.OK = false;
    return;
  }
  run.generation = drain->lease.Generation;
  // An empty generation means that no drain was recorded, and then neither the exit handler nor
  // step 20 has anything to close.
  run.generationSet = !run.generation.empty();
  run.drainRetained = drain->lease.RetainedForRepair;
  run.unreadableStore = drain->unreadableStore;
  // The branches exclude each other, so one row describes the drain. The warnings do not stop the
  // run: it goes on without a published barrier.
  if (run.unreadableStore) {
    run.add(runAction("drain_codex_listen", pb::kUninstallWarning, home, unpublishedBarrierText(*run.unreadableStore)));
  } else if (drain->unusableLock) {
    run.add(
        runAction("drain_codex_listen", pb::kUninstallWarning, home, unpublishedBarrierText(*drain->unusableLock)));
  } else if (drain->unusableCapability) {
    run.add(
        runAction("drain_codex_listen", pb::kUninstallWarning, home, unpublishedBarrierText(*drain->unusableCapability)));
  } else if (!drain->refusingDisk.empty()) {
    run.add(runAction("drain_codex_listen", pb::kUninstallWarning, home,
                      "the native Codex barrier was not published: " + drain->refusingDisk));
  } else {
    run.add(
        runAction("drain_codex_listen", pb::kUninstallOK, home, "no admitted native Codex notification work remains"));
  }

  // Step 3: the Codex homes (kept for the home phase).
  auto snapshotHomes = pb::CodexExecutableGenerationSnapshotHomesForUninstall(run.ctx, run.paths);
  // Not a reason to stop yet. The error is kept, and prepare refuses the detach because of it,
  // after the pairing has been revoked and the daemon removed.
  if (!snapshotHomes) {
    run.add(runAction("inspect_codex_listen_skill_homes", pb::kUninstallWarning, home,
                      "could not inspect historical Codex homes; shared Codex skills will be preserved",
                      snapshotHomes.error().Message()));
    run.codexInspectionErr = snapshotHomes.error();
  } else {
    run.codexHomes = *snapshotHomes;
  }
  if (auto inventory = pb::CodexHomeInventoryForUninstall(); !inventory) {
    run.add(runAction("inspect_codex_home_inventory", pb::kUninstallWarning, home,
                      "could not inspect machine Codex-home inventory; Pellmor CLI and local discovery state were "
                      "preserved for repair",
                      inventory.error().Message()));
    // The first error is kept, as both failures lead to the same refusal and the second already
    // has its own row.
    if (!run.codexInspectionErr) run.codexInspectionErr = inventory.error();
  } else {
    run.codexHomes = unionUninstallPaths({run.codexHomes, *inventory});
  }

  // Step 4: Docker discovery.
  dockerUninstallTarget target = dockerUninstallTargetForHome(home);
  dockerRuntimeMarkerScan scan = dockerRuntimeMarkersForUninstall(home, target.target);
  run.marker = selectedDockerRuntimeMarkerForUninstall(run.paths);

  // Step 5.
  uninstallAction sessions = stopManagedSessionsForUninstall(run.ctx, options.SkipDocker, run.paths);
  // Only remembered here. The run returns on it in step 10, after the pairings have been revoked,
  // so sessions that will not stop do not keep the credentials valid.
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
    a.Paths = result.AgentSyncRoots;
    run.add(std::move(a));
    return;
  }
  std::vector<ps::PrincipalBinding>& agents = run.agents;
  // The list is built anew from the bindings read under the lifecycle lock, replacing whatever the
  // result carried before.
  result.AgentSyncRoots.clear();
  for (const auto& b : registry->Bindings) {
    if (b.Kind != ps::kPrincipalKindAgent) continue;
    agents.push_back(b);
    // A binding with a blank root stays among the agents, whose runtime artifacts still need
    // handling, but gives no path to show.
    if (!base::TrimSpace(b.Root).empty()) result.AgentSyncRoots.push_back(b.Root);
  }

  // Step 8.
  uninstallAction unpair = unpairDaemonForUninstallLocked(run.ctx, run.paths);
  run.revocationsUnconfirmed = unpair.Status == pb::kUninstallWarning;
  if (unpair.Message == kUninstallPairingUnreadableMessage) {
    // A retry reads the same file: it goes through only once the file is
    // replaced by a pairing it can revoke (or made private again, when only
    // the trusted opening refuses it).
    auto auths = pb::LoadDaemonAuths(run.paths);
    // The credentials are loaded again only for the reason they cannot be read. Should they load
    // this time, no text is set and the home phase falls back to its general wording.
    if (!auths) {
      const std::string next = base::Is(auths.error(), pb::ErrDaemonAuthUntrusted)
                                   ? pb::UntrustedDaemonAuthNextStep(run.paths)
                                   : "replace them with `" +
                                         pb::PellmorCommandFor(run.paths, "bus pair --force") +
                                         "` (the pairing they held stays listed under Settings -> Paired computers "
                                         "until you revoke it there)";
      run.pairingUnreadable = "the pairing credentials " + unpair.Path + " cannot be read (" +
                              auths.error().Message() + "), so this computer could not be unpaired and they were "
                              "kept; " + next;
    }
  }
  run.add(std::move(unpair));

  // Step 9: the Docker runtime's own pairing, revoked before anything else
  // of it is touched.
  bool dockerRevocationConfirmed = true;
  base::Error dockerQueryErr;
  // When Docker is skipped or its marker is not trusted, the revocation counts as confirmed by
  // default. That has no effect, since step 17 tests those two cases first.
  if (!options.SkipDocker && !target.untrusted) {
    dockerDaemonEarlyRevocation early = revokeDockerDaemonEarly(run.ctx, result, target);
    dockerRevocationConfirmed = early.proceed;
    dockerQueryErr = early.queryErr;
    result.dockerDaemonTeardown = std::move(early.teardown);
  }

  // Step 10.
  if (sessionsFailed) return;

  // Step 11.
  ps::RetainedRecoveryStores retained = ps::PreserveRecoveryStoresForUninstall(run.ctx, agents, run.paths);
  // The recovery data must be outside the homes before anything is deleted, so a failure ends the
  // run while every root is still whole.
  if (retained.Err) {
    run.add(runAction("retain_recovery_stores", pb::kUninstallError, "",
                      "recovery data could not be preserved before account teardown; no sync root or account home was "
                      "removed",
                      retained.Err.Message()));
    return;
  }
  result.RetainedRecoveries = retained.Dirs;
  // A state that cannot be opened was still kept, so this is a warning and the run goes on, naming
  // the damaged ones in the error text.
  if (!retained.Damaged.empty()) {
    uninstallAction a = runAction("retain_recovery_stores", pb::kUninstallWarning, "",
                                  "retained data: a sync state that cannot be opened was kept as it stands, with the "
                                  "recovery bytes of the others, outside every account home",
                                  fmt::format("{}", fmt::join(retained.Damaged, "; ")));
    a.Paths = retained.Dirs;
    run.add(std::move(a));
  } else if (!retained.Dirs.empty()) {
    uninstallAction a = runAction("retain_recovery_stores", pb::kUninstallRetained, "",
                                  "retained data: recovery bytes were preserved outside every account home before "
                                  "active configuration was deactivated");
    a.Paths = retained.Dirs;
    run.add(std::move(a));
  } else {
    run.add(runAction("retain_recovery_stores", pb::kUninstallSkipped, "", "no recovery data is currently recorded"));
  }

  // Step 12.
  const std::string damagedConfig = uninstallDamagedSyncConfig(run.paths.Home);
  // With a damaged configuration the location of the library is unknown, so the purge is skipped
  // even though it was asked for, and the reason goes into a warning.
  if (options.PurgeSyncRoot && damagedConfig.empty()) {
    uninstallAction library = purgeSyncRootForUninstall(run.ctx, run.paths);
    const bool failed = library.Status == pb::kUninstallError;
    run.add(std::move(library));
    // The agents' roots are not touched once the library purge has failed, and the daemon is still
    // there, so the exit handler can reopen admission.
    if (failed) return;
    uninstallAction roots = purgeAgentSyncRootsForUninstall(run.ctx, agents, !options.SkipDocker, run.paths);
    const bool rootsFailed = roots.Status == pb::kUninstallError;
    run.add(std::move(roots));
    if (rootsFailed) return;
  } else {
    if (!damagedConfig.empty()) {
      run.add(runAction("purge_sync_root", pb::kUninstallWarning, "",
                        "retained data: the local library sync root is not known, so nothing of it was removed",
                        damagedConfig));
    } else {
      run.add(runAction("purge_sync_root", pb::kUninstallSkipped, result.SyncRoot,
                        "retained data: local library sync root retained by default; active configuration is "
                        "deactivated with the account home"));
    }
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
      uninstallAction retire = retireAgentRuntimeArtifactsPreservingRootsForUninstall(run.ctx, agents, run.paths);
      const bool failed = retire.Status == pb::kUninstallError;
      run.add(std::move(retire));
      if (failed) return;
    }
  }

  // Step 13.
  if (!run.drainRetained) {
    // From here on things are destroyed, so the drain has to survive a crash of this process. It
    // is made durable before the daemon goes; if that fails, the daemon stays.
    if (base::Error err = pb::retainCodexListenLifecycleDrainForRepair(run.ctx, run.generation, run.paths)) {
      run.add(runAction("retain_codex_listen_drain", pb::kUninstallError, home,
                        "could not make native Codex uninstall admission crash-durable", err.Message()));
      return;
    }
    // Set only after success, as it switches the exit handler to the owner's cancel. Without a
    // generation there is no drain to cancel and it stays false.
    run.retainedByRun = run.generationSet;
  }
  run.add(runAction("retain_codex_listen_drain", pb::kUninstallOK, home,
                    "native Codex admission remains durable through destructive uninstall"));

  // Step 14. The service definition names the terminal programs the
  // sessions ran under; they are read before it goes.
  const uninstallSessionPrograms sessionPrograms = uninstallSessionProgramsForHome(run.paths);
  uninstallAction daemon = uninstallDaemonForUninstall(options.SkipDocker, run.generation, options.AllAccounts, run.paths);
  const bool daemonFailed = daemon.Status == pb::kUninstallError;
  run.add(std::move(daemon));
  if (daemonFailed) return;
  // Set before the next possible return, so that a stop right after this no longer tells the user
  // that admission was reopened.
  run.daemonRemoved = true;
  if (base::Error err = pb::afterUninstallDaemonRemoval(run.paths)) {
    run.add(runAction("after_daemon_removal", pb::kUninstallError, home, "", err.Message()));
    return;
  }

  // Steps 15 and 16.
  run.add(reclaimSocketForUninstall(run.paths));
  // With no daemon left to start or adopt a transient runtime, the terminal
  // sessions of the home's transient runtimes end (a kept home keeps their
  // records; a session already gone counts for nothing the next time).
  for (uninstallAction& a : stopTransientRuntimesForUninstall(run.ctx, sessionPrograms, run.paths)) run.add(std::move(a));
  // Left-over snapshots are worth a warning but not a stop: with the daemon already removed, the
  // run is better carried through to the home.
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
    bool removed = false;
    // The order of these cases matters. An untrusted marker rules out any removal; a confirmed
    // revocation with a teardown goes through the seal; one without a teardown removes the
    // artifacts directly; and a failed query is told apart from a revocation that was not
    // confirmed.
    if (target.untrusted) {
      run.add(runAction("remove_docker_containers", pb::kUninstallWarning, "",
                        "Docker runtime marker could not be trusted; leaving Docker agent containers, volumes, and "
                        "runtime markers in place",
                        fmt::format("{}", fmt::join(target.warnings, "; "))));
    } else if (dockerRevocationConfirmed && result.dockerDaemonTeardown) {
      removed = sealAndRemoveDockerArtifacts(run, target);
    } else if (dockerRevocationConfirmed) {
      removed = removeDockerArtifactsForUninstall(run.ctx, result, options, target);
    } else if (dockerQueryErr) {
      run.add(dockerUnreachableForUninstall(target, dockerQueryErr));
    } else {
      run.add(runAction("remove_docker_containers", pb::kUninstallWarning, "",
                        "Docker daemon revocation was not fully confirmed; leaving its container, volumes, and runtime "
                        "markers in place for retry"));
    }
    if (removed) {
      uninstallAction profiles = removeDockerProjectedProfilesForUninstall(scan.markers, target.target);
      const bool partial = profiles.Status == pb::kUninstallWarning;
      run.add(std::move(profiles));
      // The markers go last, after artifacts and profiles, because a retry finds its work through
      // them. Clearing `present` then lets step 18 remove the whole home instead of sparing a
      // marker that is no longer there.
      if (!partial) {
        run.add(removeDockerRuntimeMarkersForUninstall(scan.markers, scan.warnings));
        run.marker.present = false;
      } else {
        run.add(runAction("remove_docker_runtime_markers", pb::kUninstallSkipped, "",
                          "projected Docker agent profiles were not fully removed; Docker runtime markers left in "
                          "place for retry"));
      }
    } else {
      // Covers the case in which the volume was sealed but its removal then failed; a volume that
      // stays must be able to pair again.
      unsealKeptDockerVolume(run);
      run.add(runAction("remove_docker_runtime_markers", pb::kUninstallSkipped, "",
                        "Docker artifacts were not fully removed; Docker runtime markers left in place for retry"));
    }
  }

  // Step 18.
  runUninstallHomePhase(run);
  recordRetainedOutsideHome(run);

  // Step 19: without a prepare step the shared surfaces were never weighed.
  if (!run.prepareRan) {
    // Covers each way of keeping the home that never entered the transaction, such as an
    // unconfirmed revocation, so that the result still accounts for the plugins and the CLI.
    run.add(runAction("remove_plugins", pb::kUninstallSkipped, "",
                      "account-local state was retained; machine-global plugins preserved for retry"));
    run.add(runAction("uninstall_cli", pb::kUninstallSkipped, "",
                      "account-local state was retained; machine-global CLI preserved for retry"));
  }

  // Step 20.
  closeUninstallCodexDrain(run);
}

// After the run: when the home stayed although its removal was asked for,
// a result that is not ok and says what stayed, why, and the command that
// retries.
void finishUninstallAccounting(uninstallRun& run) {
  uninstallResult& result = run.result;
  const uninstallOptions& options = run.options;
  const bool homeThere = static_cast<bool>(base::Lstat(result.Home));
  std::string why = run.keptWhy;
  // This applies to runs that stopped before step 18. The first error row is taken as the cause,
  // since later ones, such as a failed reopening of admission, are consequences.
  if (why.empty() && !run.homePhaseReached && homeThere) {
    for (const auto& a : result.Actions) {
      if (a.Status != pb::kUninstallError) continue;
      why = "uninstall stopped at " + a.Name + ": " + (a.Error.empty() ? a.Message : a.Error);
      break;
    }
    if (why.empty()) why = "uninstall stopped before the home could be removed";
  }
  // Nothing to explain: the home is gone, was never there, or stayed because of an option the user
  // gave.
  if (why.empty()) return;
  // What the home needs of it before a retry can get further.
  if (run.unreadableStore) why += "; " + unreadableStoreText(*run.unreadableStore) + "; " + run.unreadableStore->mend;
  result.OK = false;
  const bool detached = !run.keptDetached.empty();
  std::string kept = "Kept the Pellmor home " + (detached ? run.keptDetached : result.Home);
  const bool registryKnown = result.registryPresent || !base::TrimSpace(run.paths.Principal.Name).empty();
  // A detached home is described without its account, because the registration is handled in the
  // same transaction that moves the home.
  if (registryKnown && !detached) kept += " with its saved account";
  // The Ferlins home is mentioned only when its removal was asked for, it lies outside the account
  // home, and it still exists.
  if (options.AllAccounts && !pb::uninstallPathContains(result.Home, result.FerlinsHome) &&
      base::Lstat(result.FerlinsHome)) {
    kept += " and the Ferlins home " + result.FerlinsHome;
  }
  const std::vector<std::string> retry = detached ? pb::detachedUninstallRetryCommand(run.keptDetached, options)
                                                  : pb::uninstallRetryCommand(result.Home, options);
  std::string message = kept + ": " + why + ". Once that is resolved, retry with: " + RenderCommand(retry);
  // The retry text goes first, and an earlier message, such as the command for the shared
  // surfaces, is kept behind it.
  result.Message = result.Message.empty() ? message : message + " " + result.Message;
}

}  // namespace

// Does nothing unless replaced. It is called in step 6 between the first look at the pairing and
// the lock.
base::Seam<void(const Paths&)> beforeUninstallLifecycleLock([](const Paths&) {});

void performUninstallRun(const base::Context& ctx, uninstallResult& result, const uninstallOptions& options) {
  auto paths = home::ResolvePaths(result.Home);
  if (!paths) {
    pb::appendUninstallAction(result, runAction("resolve_paths", pb::kUninstallError, "", "", paths.error().Message()));
    result.OK = false;
    return;
  }
  // The drain lays out the home with every missing parent; for a home that
  // was never there those parents are this run's own making and go again
  // once the home is gone, so that the run leaves nothing it did not list.
  std::vector<std::string> missingParents;
  // Collects missing parents from the deepest upwards and ends at the root, whose parent is
  // itself. For a home /a/b/c/d where only /a exists, the list is /a/b/c, then /a/b.
  for (std::string dir = base::filepath::Dir(result.Home); dir != base::filepath::Dir(dir);
       dir = base::filepath::Dir(dir)) {
    auto st = base::Lstat(dir);
    // A folder that exists ends the walk, and so does one that cannot be inspected: only those
    // known to be missing may be removed afterwards.
    if (st || !base::Is(st.error(), base::ErrNotExist)) break;
    missingParents.push_back(dir);
  }
  uninstallRun run{.ctx = ctx, .result = result, .options = options, .paths = *paths};
  {
    // The inner block makes the handler act before the home is checked and the accounting written,
    // so that its row is part of the result they work on.
    uninstallCodexExitHandler codexExit{run};
    runUninstallSteps(run);
  }
  if (!base::Lstat(result.Home)) {
    // Deepest first; a folder something else now uses stays.
    for (const std::string& dir : missingParents) {
      // Removing a directory fails if it is not empty, and then its parents cannot be empty
      // either, so the loop ends at the first failure.
      if (base::Rmdir(dir)) break;
    }
  }
  finishUninstallAccounting(run);
}

}  // namespace pellmor::cmd
