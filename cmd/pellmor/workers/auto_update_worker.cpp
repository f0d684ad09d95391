/*
 * Checks for a newer Pellmor version at an interval and installs it while native Codex admission
 * is drained. A background thread repeats rounds that fetch the version policy, record the target
 * and, unless the state file forbids it, perform the update. An update takes the drain, writes the
 * journal, retains the drain for repair, runs npm and then installs the service, in that order.
 * Failures before the retention reopen admission or hand an inherited drain back; failures of the
 * later installs record a repair and leave the drain on offer. The state and journal files carry
 * the outcome to later rounds and daemon starts.
 */
#include "cmd/pellmor/workers/auto_update_worker.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/version.h"
#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/worker_log.h"
#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/service/auto_update.h"
#include "internal/pellmorbus/service/trusted_npm.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {

using nlohmann::json;

namespace {

// Returns an owned copy, so that values stored in the state or compared as versions carry no stray
// whitespace and do not depend on the caller's buffer.
std::string autoUpdateTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Reads the state, applies change, stamps last_update_at and writes it.
template <class Change>
base::Error rewriteAutoUpdateState(const Paths& paths, Change change) {
  auto read = pellmorbus::ReadAutoUpdateStateDetailed(paths);
  // Stops before the write, so a state file that cannot be read is not replaced by defaults.
  if (read.err) return read.err;
  pellmorbus::AutoUpdateState s = std::move(read.value);
  change(s);
  // Stamped after the change, so every result written through here carries its own time.
  s.LastUpdateAt = base::FormatRFC3339(autoUpdateNow());
  return WriteAutoUpdateStateFunc(paths, s);
}

// Clears the request and the finalization together; a leftover half could be taken as belonging to
// a later repair.
void clearAutoUpdateManualRepair(pellmorbus::AutoUpdateState& s) {
  s.ManualRepairGeneration.clear();
  s.ManualRepairExpectedVersion.clear();
  s.ManualRepairRequestedAt.clear();
  s.ManualRepairFinalizedGeneration.clear();
  s.ManualRepairFinalizedVersion.clear();
  s.ManualRepairFinalizedAt.clear();
}

// A result that leaves the blocked version waiting for repair.
base::Error writeAutoUpdateRepairResult(std::string_view result, std::string_view blocked, std::string_view message,
                                        const Paths& paths) {
  return rewriteAutoUpdateState(paths, [&](pellmorbus::AutoUpdateState& s) {
    s.LastUpdateResult = std::string(result);
    s.LastBlockedVersion = autoUpdateTrimmed(blocked);
    // This flag makes runAutoUpdateWorkerOnce skip every target, not just the blocked version,
    // until another result clears it.
    s.RepairRequired = true;
    s.RepairMessage = autoUpdateTrimmed(message);
    // A manual repair recorded earlier answered an earlier failure and must not count for this
    // one.
    clearAutoUpdateManualRepair(s);
  });
}

// Best effort on both paths: a known generation is offered directly, and an empty one means the
// current drain has to be looked up first. Callers already have a more important error to return.
void offerAutoUpdateDrain(const base::Context& ctx, std::string_view generation, const Paths& paths) {
  if (!generation.empty()) {
    (void)offerCodexListenLifecycleDrainForRepairFunc(ctx, generation, paths);
  } else {
    offerCurrentAutoUpdateDrainForRepair(ctx, paths);
  }
}

}  // namespace

// Asked again at each use rather than cached, so a replacement takes effect for the next step.
base::Seam<AutoUpdateTimings()> autoUpdateTimings([] { return AutoUpdateTimings{}; });

base::Seam<base::Result<pellmorbus::CLIVersionPolicy>(const base::Context&, std::string_view, std::string_view,
                                                      std::string_view, std::string_view)>
    autoUpdateFetchCLIVersion([](const base::Context& ctx, std::string_view baseURL, std::string_view current,
                                 std::string_view id, std::string_view platform) {
      return pellmorbus::fetchCLIVersion(ctx, baseURL, current, id, platform);
    });

base::Seam<std::chrono::system_clock::time_point()> autoUpdateNow([] { return base::Now(); });

base::Seam<base::Error(const base::Context&, const std::string&)> autoUpdateNpmInstall(
    [](const base::Context& ctx, const std::string& spec) -> base::Error {
      // Resolved at each install; when no usable npm is found, that error becomes the result of
      // the install step and no command runs.
      BASE_ASSIGN_OR_RETURN(pellmorbus::AutoUpdateNpmInstallation npm, pellmorbus::resolveAutoUpdateNpmInstallation());
      auto r = pellmorbus::runUpgradeCommandWithEnv(ctx, autoUpdateTimings().npmLimit,
                                                    pellmorbus::autoUpdateNpmCommandEnv(npm.LauncherDir),
                                                    npm.NpmExecutable, {"install", "-g", spec});
      return r ? base::Error() : r.error();
    });

base::Seam<base::Error(const base::Context&, const std::string&, const std::string&, const std::string&, const Paths&)>
    autoUpdateServiceInstall([](const base::Context&, const std::string&, const std::string&, const std::string&,
                                const Paths&) { return base::Error::New("pellmor bus install is not available in this build yet"); });

base::Seam<std::string()> autoUpdateRunningVersion([] { return std::string(base::TrimSpace(VersionText())); });

// Bounds the whole step, including whatever replaces the seam, and still ends early when ctx is
// cancelled. The error is taken before cancel, so releasing the timer cannot change the result.
base::Error autoUpdateNpmInstallWithinLimit(const base::Context& ctx, const std::string& spec) {
  auto limited = base::WithTimeout(ctx, autoUpdateTimings().npmLimit);
  base::Error err = autoUpdateNpmInstall(limited.ctx, spec);
  limited.cancel();
  return err;
}

// Same bound as for npm, but with installLimit. The generation and the expected version go along
// so that the step knows which drain and which release it serves.
base::Error autoUpdateServiceInstallWithinLimit(const base::Context& ctx, const std::string& ferlinsHome,
                                                const std::string& generation, const std::string& expectedVersion,
                                                const Paths& paths) {
  auto limited = base::WithTimeout(ctx, autoUpdateTimings().installLimit);
  base::Error err = autoUpdateServiceInstall(limited.ctx, ferlinsHome, generation, expectedVersion, paths);
  limited.cancel();
  return err;
}

void logAutoUpdate(std::string_view level, std::string_view event, const json& data, const Paths& paths) {
  WriteDaemonWorkerLog("auto.update", level, event, data, paths);
}

std::string autoUpdatePackageName() { return pellmorbus::npmPackageNameFromSpec(pellmorbus::defaultUpgradePackage()); }

std::string autoUpdateRepairInstruction(const Paths& paths) {
  // Cleaned first and quoted last, because the text is meant to be pasted into a shell and a home
  // with spaces must stay one word.
  const std::string home = base::ShellQuoteWord(base::filepath::Clean(paths.Home));
  return base::Sprintf("run `pellmor upgrade --home %s` or `pellmor bus install --home %s`", home, home);
}

// Picks latest unless it is empty or older than minimum. Latest 2.0.0 with minimum 2.1.0 gives
// 2.1.0; latest 2.0.0 with no minimum gives 2.0.0; both empty gives an empty string, which the
// caller reads as no target.
std::string autoUpdateTargetVersion(std::string_view latest, std::string_view minimum) {
  const std::string l = autoUpdateTrimmed(latest), m = autoUpdateTrimmed(minimum);
  if (l.empty() || (!m.empty() && pellmorbus::cliVersionOutdated(l, m))) return m;
  return l;
}

// Writes the state itself instead of using rewriteAutoUpdateState, so a mere check leaves
// last_update_at at the time of the last result. A failure is only logged.
void recordAutoUpdateLatest(std::string_view target, bool available, const Paths& paths) {
  auto read = pellmorbus::ReadAutoUpdateStateDetailed(paths);
  base::Error err = read.err;
  if (!err) {
    pellmorbus::AutoUpdateState s = std::move(read.value);
    s.LatestVersion = std::string(target);
    s.UpdateAvailable = available;
    err = WriteAutoUpdateStateFunc(paths, s);
  }
  if (err) logAutoUpdate("warn", "auto_update.state_write_failed", {{"error", err.Message()}}, paths);
}

base::Error writeAutoUpdateResult(std::string_view result, const Paths& paths) {
  return rewriteAutoUpdateState(paths, [&](pellmorbus::AutoUpdateState& s) {
    s.LastUpdateResult = std::string(result);
    // Only success wipes the rollback, block and repair fields. Any other result changes just the
    // result and its time, so a repair already required stays required.
    if (result == pellmorbus::kAutoUpdateResultSuccess) {
      s.LastRolledBackVersion.clear();
      s.LastBlockedVersion.clear();
      s.RepairRequired = false;
      s.RepairMessage.clear();
      clearAutoUpdateManualRepair(s);
    }
  });
}

base::Error writeAutoUpdateRollForwardRequired(std::string_view blocked, std::string_view message, const Paths& paths) {
  return writeAutoUpdateRepairResult(pellmorbus::kAutoUpdateResultRollForwardRequired, blocked, message, paths);
}

// Marks the home for repair just as roll-forward does; the different result is what lets a
// starting daemon recognize a rollback that still waits for its activation.
base::Error writeAutoUpdateRollbackActivationPending(std::string_view blocked, std::string_view message,
                                                     const Paths& paths) {
  return writeAutoUpdateRepairResult(pellmorbus::kAutoUpdateResultRollbackActivationPending, blocked, message, paths);
}

base::Error writeAutoUpdateRolledBack(std::string_view version, const Paths& paths) {
  return rewriteAutoUpdateState(paths, [&](pellmorbus::AutoUpdateState& s) {
    s.LastUpdateResult = std::string(pellmorbus::kAutoUpdateResultRolledBack);
    // Kept so that the worker does not install the same version again: after a rollback from 2.0.0
    // a target of 2.0.0 is skipped, while 2.1.0 goes ahead.
    s.LastRolledBackVersion = autoUpdateTrimmed(version);
    s.LastBlockedVersion.clear();
    // The prior version is running again, so nothing is left to repair and later rounds may
    // update.
    s.RepairRequired = false;
    s.RepairMessage.clear();
    clearAutoUpdateManualRepair(s);
  });
}

// Finds the current drain's generation in the store and offers that drain for repair. Problems are
// logged and not returned, so callers cannot tell whether an offer was made.
void offerCurrentAutoUpdateDrainForRepair(const base::Context& ctx, const Paths& paths) {
  auto store = pellmorbus::OpenStore(ctx, paths);
  if (!store) {
    logAutoUpdate("warn", "auto_update.repair_drain_open_failed", {{"error", store.error().Message()}}, paths);
    return;
  }
  // The store is needed only for this one read and is closed before the result is looked at, so
  // each return below leaves it closed.
  auto st = store->CodexListenDrainState(ctx);
  (void)store->Close();
  if (!st) {
    logAutoUpdate("warn", "auto_update.repair_drain_inspect_failed", {{"error", st.error().Message()}}, paths);
    return;
  }
  // Without an active drain that has a generation there is nothing to take over, and that is not
  // an error.
  if (!st->Draining || st->AdmissionGeneration.empty()) return;
  auto offered = pellmorbus::OfferCodexListenDrainForRepairAtPath(ctx, st->AdmissionGeneration, autoUpdateNow(), paths);
  base::Error err;
  // The drain may change between the read and the offer. The offer names the generation that was
  // read and returns false when it no longer applies, which is logged like a failure.
  if (!offered) {
    err = offered.error();
  } else if (!*offered) {
    err = base::Error::New("native Codex drain changed before repair takeover was offered");
  }
  if (err) logAutoUpdate("warn", "auto_update.repair_drain_offer_failed", {{"error", err.Message()}}, paths);
}

// Records the repair, then clears the journal if asked, then offers the drain. The order matters:
// a stop after the first step leaves a home that already says it needs repair, whereas deleting
// the journal first could leave no trace of the update.
base::Error transitionAutoUpdateToRepair(const base::Context& ctx, std::string_view generation,
                                         std::string_view blocked, std::string_view message, bool deleteJournal,
                                         const Paths& paths) {
  // When the state cannot be written the journal is kept, even with deleteJournal set, since it is
  // then the only record of the update. The drain is still offered so that a repair can take it
  // over.
  if (base::Error err = writeAutoUpdateRollForwardRequired(blocked, message, paths)) {
    logAutoUpdate("error", "auto_update.repair_state_write_failed", {{"error", err.Message()}, {"repair", message}},
                  paths);
    offerAutoUpdateDrain(ctx, generation, paths);
    return base::Errorf("persist auto-update repair state: %w", err);
  }
  if (deleteJournal) {
    // The state already says repair at this point, so a failure here leaves both records in place,
    // and the caller gets the error.
    if (base::Error err = DeleteAutoUpdateJournalFunc(paths)) {
      logAutoUpdate("error", "auto_update.repair_journal_delete_failed", {{"error", err.Message()}, {"repair", message}},
                    paths);
      offerAutoUpdateDrain(ctx, generation, paths);
      return base::Errorf("clear terminal auto-update journal: %w", err);
    }
  }
  // With a known generation a failed offer is returned to the caller; the lookup used for an empty
  // one only logs, so that path reports success either way.
  if (!generation.empty()) {
    if (base::Error err = offerCodexListenLifecycleDrainForRepairFunc(ctx, generation, paths)) {
      logAutoUpdate("warn", "auto_update.native_codex_repair_fence_failed", {{"error", err.Message()}}, paths);
      return err;
    }
    return {};
  }
  offerCurrentAutoUpdateDrainForRepair(ctx, paths);
  return {};
}

// Ends the drain and, if that fails, offers it for repair so that admission does not stay closed
// with no one able to take over.
void reopenAutoUpdateCodexAdmission(const base::Context& ctx, std::string_view generation, std::string_view reason,
                                    const Paths& paths) {
  base::Error err = endCodexListenLifecycleDrainFunc(ctx, generation, paths);
  if (!err) return;
  logAutoUpdate("warn", "auto_update.native_codex_reopen_failed", {{"reason", reason}, {"error", err.Message()}}, paths);
  // Uses a fresh context because ctx may already be cancelled, which can be the very reason the
  // reopening failed. Five seconds keep a stopping daemon from hanging here.
  auto limited = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  base::Error offer = offerCodexListenLifecycleDrainForRepairFunc(limited.ctx, generation, paths);
  limited.cancel();
  if (offer) {
    logAutoUpdate("error", "auto_update.native_codex_repair_offer_failed",
                  {{"reason", reason}, {"resume_error", err.Message()}, {"error", offer.Message()}}, paths);
  }
}

// Runs one update from start to end. Until npm starts, the installed files are untouched and
// failures can be undone; afterwards each failure ends in a repair, because the installed helper
// may already differ from the running daemon.
void performAutoUpdate(const base::Context& ctx, const std::string& ferlinsHome, const std::string& from,
                       const std::string& to, const Paths& paths) {
  // Taken before anything else, so that the schema is read and the files are replaced with
  // admission closed. If it is refused nothing has changed, and a later round can try again.
  auto lease = beginCodexListenLifecycleDrainFunc(ctx, paths);
  if (!lease) {
    logAutoUpdate("info", "auto_update.native_codex_drain_blocked", {{"error", lease.error().Message()}}, paths);
    return;
  }
  const std::string generation = lease->Generation;
  // An inherited drain was already held for an earlier repair. The failure paths below must offer
  // it back rather than reopen admission, since that repair is not theirs to end.
  const bool inherited = lease->RetainedForRepair;
  // Read before the install, as the new version may migrate the store. A later rollback compares
  // it with the schema then in place: 8 recorded against 9 found means no automatic rollback.
  auto schema = pellmorbus::StoreSchemaVersionAtPath(ctx, paths);
  if (!schema) {
    logAutoUpdate("warn", "auto_update.schema_snapshot_failed", {{"error", schema.error().Message()}}, paths);
    if (inherited) {
      (void)offerCodexListenLifecycleDrainForRepairFunc(ctx, generation, paths);
    } else {
      reopenAutoUpdateCodexAdmission(ctx, generation, "schema_snapshot_failed", paths);
    }
    return;
  }
  const std::string package = autoUpdatePackageName();
  pellmorbus::AutoUpdateJournal journal{.FromVersion = from,
                                        .FromSchemaVersion = *schema,
                                        .ToVersion = to,
                                        .PackageName = package,
                                        .Attempts = 0,
                                        .StartedAt = autoUpdateNow()};
  // Must be on disk before npm changes anything, or the next daemon start would not know which
  // version to count boots for or return to.
  if (base::Error err = WriteAutoUpdateJournalFunc(paths, journal)) {
    logAutoUpdate("warn", "auto_update.journal_write_failed", {{"error", err.Message()}}, paths);
    if (inherited) {
      if (base::Error offer = offerCodexListenLifecycleDrainForRepairFunc(ctx, generation, paths)) {
        logAutoUpdate("warn", "auto_update.native_codex_repair_fence_failed", {{"error", offer.Message()}}, paths);
      }
    } else {
      reopenAutoUpdateCodexAdmission(ctx, generation, "journal_write_failed", paths);
    }
    return;
  }
  const std::string spec = package + "@" + to;
  logAutoUpdate("info", "auto_update.upgrade_started", {{"from_version", from}, {"to_version", to}, {"package", spec}},
                paths);
  // Last step before files change. If the drain cannot be retained for repair, npm does not run,
  // because a failed install would then have no fence around it.
  if (base::Error err = pellmorbus::retainCodexListenLifecycleDrainForRepair(ctx, generation, paths)) {
    logAutoUpdate("warn", "auto_update.native_codex_repair_fence_failed", {{"error", err.Message()}}, paths);
    if (base::Error offer = offerCodexListenLifecycleDrainForRepairFunc(ctx, generation, paths)) {
      logAutoUpdate("warn", "auto_update.native_codex_repair_offer_failed", {{"error", offer.Message()}}, paths);
    }
    return;
  }
  const std::string instruction = autoUpdateRepairInstruction(paths);
  // An error does not prove that nothing was installed, so admission stays drained and the journal
  // is cleared in favour of a repair.
  if (base::Error err = autoUpdateNpmInstallWithinLimit(ctx, spec)) {
    logAutoUpdate("warn", "auto_update.npm_install_failed", {{"spec", spec}, {"error", err.Message()}}, paths);
    (void)transitionAutoUpdateToRepair(
        ctx, generation, to,
        "automatic update may have partially replaced the Pellmor helper; native Codex admission remains drained "
        "until repair: " + instruction,
        true, paths);
    return;
  }
  base::Error err = autoUpdateServiceInstallWithinLimit(ctx, ferlinsHome, generation, to, paths);
  // Recognized by its message alone, so the text must match the constant exactly. It is no
  // failure: another process finishes the handoff, and journal and drain stay in place for it.
  if (err && err.Message() == kSupervisedHandoffPending) {
    logAutoUpdate("info", "auto_update.supervised_handoff_pending", {{"to_version", to}}, paths);
    return;
  }
  if (err) {
    logAutoUpdate("warn", "auto_update.bus_install_failed", {{"error", err.Message()}}, paths);
    (void)transitionAutoUpdateToRepair(
        ctx, generation, to, "automatic update replaced the Pellmor helper but daemon reinstall failed; " + instruction,
        true, paths);
    return;
  }
  // Even a return without error counts as incomplete: this process is still running, so the
  // replacement daemon has not taken over, and the home goes to repair.
  logAutoUpdate("info", "auto_update.bus_install_returned", {{"to_version", to}}, paths);
  (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                     "automatic update installed the helper but the daemon handoff returned without "
                                     "activating the replacement; " + instruction,
                                     true, paths);
}

// Runs one check. True means that performAutoUpdate was called, whatever came of it; skipped
// rounds, failed fetches and an up-to-date version all return false.
bool runAutoUpdateWorkerOnce(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths) {
  if (ctx.Err()) return false;
  const std::string running = autoUpdateRunningVersion();
  // A running version that is no version (a development build) is never
  // outdated: no answer could lead to an update, so the service is not asked.
  if (!pellmorbus::parseCLIVersion(running)) return false;
  base::Result<pellmorbus::CLIVersionPolicy> policy = [&] {
    // The time limit covers only the request, so a slow service cannot use up the time of the
    // update that may follow.
    auto limited = base::WithTimeout(ctx, autoUpdateTimings().fetchLimit);
    auto p = autoUpdateFetchCLIVersion(limited.ctx, pellmorbus::versionCheckBaseURL(), running,
                                       pellmorbus::cliInstanceID(), pellmorbus::cliPlatform());
    limited.cancel();
    return p;
  }();
  if (!policy) {
    logAutoUpdate("warn", "auto_update.fetch_failed", {{"error", policy.error().Message()}}, paths);
    return false;
  }
  const std::string target = autoUpdateTargetVersion(policy->Latest, policy->Minimum);
  const bool due = !target.empty() && pellmorbus::cliVersionOutdated(running, target);
  // Recorded even when no update is due, so that an availability flag from an earlier round is
  // cleared once the running version has caught up.
  recordAutoUpdateLatest(target, due, paths);
  if (!due) return false;
  auto read = pellmorbus::ReadAutoUpdateStateDetailed(paths);
  // Without a readable state a rollback or required repair could go unnoticed, so the round ends
  // rather than update blindly.
  if (read.err) {
    logAutoUpdate("error", "auto_update.state_invalid", {{"error", read.err.Message()}}, paths);
    return false;
  }
  const pellmorbus::AutoUpdateState& s = read.value;
  // Checked before the results below, as it holds back every target, including one newer than the
  // blocked version.
  if (s.RepairRequired) {
    logAutoUpdate("info", "auto_update.skip_repair_required", {{"result", s.LastUpdateResult}}, paths);
    return false;
  }
  const std::string result = autoUpdateTrimmed(s.LastUpdateResult);
  if (result == pellmorbus::kAutoUpdateResultRolledBack && autoUpdateTrimmed(s.LastRolledBackVersion) == target) {
    logAutoUpdate("info", "auto_update.skip_rolled_back", {{"target", target}}, paths);
    return false;
  }
  // Reached only when the repair flag is off, so it still holds back the one blocked version while
  // letting a newer target through.
  if (result == pellmorbus::kAutoUpdateResultRollForwardRequired && autoUpdateTrimmed(s.LastBlockedVersion) == target) {
    logAutoUpdate("info", "auto_update.skip_roll_forward_required", {{"target", target}}, paths);
    return false;
  }
  performAutoUpdate(ctx, ferlinsHome, running, target, paths);
  return true;
}

void runAutoUpdateWorker(const base::Context& ctx, const std::string& ferlinsHome, std::chrono::nanoseconds interval,
                         const Paths& paths) {
  // A zero or negative interval would make the loop ask the service without pause, so it becomes
  // one day. The first check runs at once, before any wait.
  if (interval < std::chrono::nanoseconds(1)) interval = std::chrono::hours(24);
  while (!ctx.Err()) {
    (void)runAutoUpdateWorkerOnce(ctx, ferlinsHome, paths);
    // False means that the context ended during the wait, so a stopping daemon does not sit out
    // the interval.
    if (!base::SleepWithContext(ctx, interval)) return;
  }
}

namespace {

// The worker tasks of this process. They end with the daemon's context; the
// process waits for them when it exits, so no task is still inside a request
// or a file write while the process tears its statics down.
class autoUpdateWorkerTasks {
 public:
  ~autoUpdateWorkerTasks() { Join(); }
  // Takes the threads out under the lock and joins them outside it, so Add is not blocked by a
  // long wait. A second call finds the list empty and returns at once, which lets the destructor
  // follow an explicit join.
  void Join() {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }
  void Add(std::thread t) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(t));
  }

 private:
  // Guards tasks_; never held while a thread is being joined.
  std::mutex mu_;
  std::vector<std::thread> tasks_;
};

// Built at first use and destroyed at process exit, where its destructor waits for the threads
// still listed.
autoUpdateWorkerTasks& autoUpdateTasks() {
  static autoUpdateWorkerTasks tasks;
  return tasks;
}

}  // namespace

void startAutoUpdateWorker(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths) {
  // Under a supervisor this process starts no update thread of its own.
  if (base::Getenv("PELLMOR_IO_SUPERVISED") == "1") return;
  autoUpdateWorkerTasks& tasks = autoUpdateTasks();
  // Everything is captured by value because the thread goes on after this function has returned
  // and its arguments are gone.
  tasks.Add(std::thread([ctx, ferlinsHome, paths] {
    runAutoUpdateWorker(ctx, ferlinsHome, autoUpdateTimings().interval, paths);
  }));
}

// Waits without a limit, so the contexts given to startAutoUpdateWorker must be cancelled first;
// otherwise the loops keep running and this does not return.
void joinAutoUpdateWorkers() { autoUpdateTasks().Join(); }

}  // namespace pellmor::cmd
