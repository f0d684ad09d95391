/*
 * Carries an automatic update across daemon restarts, using three durable records: the state file,
 * the update journal and the store's drain on native Codex admission. The pre-start step counts
 * start attempts in the journal and begins a rollback or asks for repair; it returns nothing and
 * so cannot refuse the start. The post-start step certifies the running daemon, records the
 * result, deletes the journal and then reopens admission, or returns an error. Failures mostly end
 * in transitionAutoUpdateToRepair or an offer of the drain for repair, so admission is reopened
 * only through completeAutoUpdateStartup.
 */
#include "cmd/pellmor/workers/auto_update_reconcile.h"

#include <nlohmann/json.hpp>

#include "cmd/pellmor/seams.h"
#include "cmd/pellmor/shell/lifecycle_drain.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "cmd/pellmor/workers/auto_update_worker.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmor::cmd {

using nlohmann::json;

namespace {

// Versions, phases and results from the state and journal pass through here before they are
// compared, so surrounding white space cannot make equal values differ.
std::string reconcileTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Both texts end in a colon because the callers append the repair instruction.
constexpr std::string_view kJournalInvalidRepair =
    "automatic update journal is unreadable or invalid; native Codex admission remains drained until repair: ";
constexpr std::string_view kActivationMismatchRepair =
    "automatic rollback activation state does not match a certifiable restored daemon; native Codex admission "
    "remains drained until repair: ";

// The step "complete": reopens admission for the daemon's controlled
// generation, then clears finalized evidence of it.
base::Error completeAutoUpdateStartup(const base::Context& ctx, pellmorbus::Daemon* daemon, const Paths& paths) {
  if (daemon == nullptr) return {};
  const std::string generation = daemon->ControlledCodexStartupGeneration();
  // A daemon whose start-up was not a controlled one has nothing to complete
  // (its admission was never handed over).
  if (generation.empty()) return {};
  const std::string version = autoUpdateRunningVersion();
  // The caller may already have recorded success and deleted the journal, so a failure here is
  // also handed to the repair transition. The returned error alone would leave nothing durable
  // about it.
  if (base::Error err = daemon->CompleteControlledCodexStartup(ctx)) {
    (void)transitionAutoUpdateToRepair(ctx, generation, version,
                                       "certified daemon could not reopen native Codex admission; explicit repair is "
                                       "required: " + autoUpdateRepairInstruction(paths),
                                       false, paths);
    logAutoUpdate("error", "auto_update.native_codex_admission_resume_failed", {{"error", err.Message()}}, paths);
    return err;
  }
  // Admission is already open at this point, so a failed cleanup is logged and not returned.
  // Evidence left behind is looked at again by the post-start step of a later start that is not a
  // controlled one.
  if (auto cleared = pellmorbus::ClearFinalizedManualAutoUpdateRepair(paths, generation, version); !cleared) {
    logAutoUpdate("warn", "auto_update.manual_repair_evidence_cleanup_failed", {{"error", cleared.error().Message()}},
                  paths);
  }
  return {};
}

// Whether the store's drain is authorized for a controlled start-up of
// version.
bool controlledStartupAuthorizedFor(const base::Context& ctx, const std::string& version, const Paths& paths) {
  auto drain = pellmorbus::CodexListenDrainStateAtPath(ctx, paths);
  // A store that cannot be read counts as not authorized. The check for an empty version keeps an
  // unset StartupResetVersion from matching an unknown running version.
  return drain && drain->Draining && !version.empty() && drain->StartupResetVersion == version;
}

}  // namespace

// The reconciliation calls the health check through this seam, so a replacement put here decides
// every certification in the post-start step.
base::Seam<base::Error(const base::Context&, const std::string&, const Paths&)> autoUpdateHealthCheck(
    defaultAutoUpdateHealthCheck);

// Certification means that the base folders exist and the profiles load with this program. The
// error gives the number of failures but the text of the first alone: two failures, the first
// "bad" for profile "a", end in "(a: bad)" after a count of 2.
base::Error defaultAutoUpdateHealthCheck(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths) {
  BASE_RETURN_IF_ERROR(pellmorbus::EnsureBaseDirs(paths));
  const std::string teams = PersistedCLIFerlinsHome(ferlinsHome, paths);
  pellmorbus::ProfileStateLoad load = pellmorbus::LoadProfileState(ctx, paths, teams, paths.Principal.Origin);
  if (load.Errors.empty()) return {};
  const auto& first = load.Errors.front();
  std::string message = first.Profile.empty() ? first.Message : first.Profile + ": " + first.Message;
  return base::Errorf("%d profile(s) failed to load on the new binary (%s)", load.Errors.size(), message);
}

// Decides whether the schema has moved too far for the prior program. From schema 9, a store still
// at 9 may roll back and one at 10 may not. With fromSchema 0 there is nothing to compare, so a
// fixed bound decides: 5 may roll back, 6 may not.
bool autoUpdateRollbackUnsafe(int64_t currentSchema, int64_t fromSchema) {
  if (fromSchema == 0) return currentSchema >= 6;
  return currentSchema > fromSchema;
}

// Used when the attempt count could not be written. The text in what serves both as part of the
// repair message and as the logged phase, so it has to read well after "could not durably". The
// generation is empty because the pre-start callers hold none.
void failAutoUpdateJournalPersistence(const base::Context& ctx, std::string_view to, std::string_view what,
                                      const base::Error& err, const Paths& paths) {
  const std::string repair = "automatic update could not durably " + std::string(what) +
                             "; native Codex admission remains drained until repair: " + autoUpdateRepairInstruction(paths);
  (void)transitionAutoUpdateToRepair(ctx, "", to, repair, false, paths);
  logAutoUpdate("error", "auto_update.journal_persistence_failed",
                {{"phase", what}, {"error", err.Message()}, {"repair", repair}}, paths);
}

// Restores the prior version in an order that keeps admission closed throughout: hold a drain,
// check the schema, retain the drain, record the pending activation, install with npm, mark the
// journal, then hand over to the service. The journal is taken by value because its phase is
// changed here before it is written back.
void rollbackAutoUpdateWithDrain(const base::Context& ctx, const std::string& ferlinsHome, std::string generation,
                                 const Paths& paths, pellmorbus::AutoUpdateJournal journal) {
  const std::string instruction = autoUpdateRepairInstruction(paths);
  const std::string to = reconcileTrimmed(journal.ToVersion);
  const std::string from = reconcileTrimmed(journal.FromVersion);
  // The pre-start step passes an empty generation, so a drain is begun here. The post-start step
  // passes on the one its daemon was started under, if there is one.
  if (generation.empty()) {
    auto lease = beginCodexListenLifecycleDrainFunc(ctx, paths);
    // Without a drain nothing is changed, and the raised attempt count is not on disk either. A
    // journal holding 2 still holds 2, so the next start of that version tries the rollback again.
    if (!lease) {
      logAutoUpdate("warn", "auto_update.rollback_native_codex_drain_blocked", {{"error", lease.error().Message()}},
                    paths);
      return;
    }
    generation = lease->Generation;
  }
  // The prior program has to work with the store as it is now, so the schema is checked before npm
  // replaces anything. A schema that cannot be read stops the rollback just as one that is too new
  // does.
  auto schema = pellmorbus::StoreSchemaVersionAtPath(ctx, paths);
  if (!schema) {
    const std::string repair =
        "automatic rollback stopped because SQLite compatibility could not be verified; install a current fixed "
        "Pellmor version, then " + instruction;
    (void)transitionAutoUpdateToRepair(ctx, generation, to, repair, true, paths);
    logAutoUpdate("warn", "auto_update.rollback_schema_inspection_failed",
                  {{"error", schema.error().Message()}, {"repair", repair}}, paths);
    return;
  }
  if (autoUpdateRollbackUnsafe(*schema, journal.FromSchemaVersion)) {
    const std::string repair = base::Sprintf(
        "automatic rollback is unsafe after SQLite schema %d committed; install a fixed Pellmor version that supports "
        "schema %d or newer, then %s",
        *schema, *schema, instruction);
    (void)transitionAutoUpdateToRepair(ctx, generation, to, repair, true, paths);
    logAutoUpdate("error", "auto_update.roll_forward_required",
                  {{"from_version", from}, {"to_version", to}, {"schema", *schema}, {"repair", repair}}, paths);
    return;
  }
  // The direction is reversed against the journal: for an update from 1.1.0 to 1.2.0 this logs
  // from 1.2.0 to 1.1.0.
  logAutoUpdate("warn", "auto_update.rollback", {{"from_version", to}, {"to_version", from}, {"attempts", journal.Attempts}},
                paths);
  const std::string spec = reconcileTrimmed(journal.PackageName) + "@" + from;
  // The drain is retained before the npm install, so an interruption while the program is being
  // replaced still finds it held for repair.
  if (base::Error err = pellmorbus::retainCodexListenLifecycleDrainForRepair(ctx, generation, paths)) {
    (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                       "automatic rollback could not retain the native Codex repair fence before "
                                       "restoring the prior helper; " + instruction,
                                       false, paths);
    logAutoUpdate("warn", "auto_update.rollback_repair_fence_failed", {{"error", err.Message()}}, paths);
    return;
  }
  const std::string activation =
      "automatic rollback is restoring the prior Pellmor helper; native Codex admission remains drained until "
      "restoration and service activation finish: " + instruction;
  // Written before npm runs, so a rollback that stops halfway leaves a record. When the state
  // cannot be written the drain is offered for repair directly, without a transition.
  if (base::Error err = writeAutoUpdateRollbackActivationPending(to, activation, paths)) {
    logAutoUpdate("error", "auto_update.rollback_state_write_failed", {{"error", err.Message()}}, paths);
    (void)offerCodexListenLifecycleDrainForRepairFunc(ctx, generation, paths);
    return;
  }
  if (base::Error err = autoUpdateNpmInstallWithinLimit(ctx, spec)) {
    logAutoUpdate("warn", "auto_update.rollback_npm_failed", {{"spec", spec}, {"error", err.Message()}}, paths);
    (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                       "automatic rollback could not restore the prior Pellmor helper; " + instruction,
                                       false, paths);
    return;
  }
  // The next start accepts a pending activation only if the journal carries this phase and
  // FromVersion is the running version. A stop before this write leaves the old phase beside the
  // pending state, which the pre-start step turns into a repair.
  journal.Phase = std::string(pellmorbus::kAutoUpdatePhaseRollbackActivationPending);
  if (WriteAutoUpdateJournalFunc(paths, journal)) {
    (void)transitionAutoUpdateToRepair(
        ctx, generation, to,
        "automatic rollback restored the prior helper but could not persist activation-pending evidence; " + instruction,
        false, paths);
    return;
  }
  // The pending state is written a second time now that the journal has its phase. A failure ends
  // in repair before the service is touched.
  if (writeAutoUpdateRollbackActivationPending(to, activation, paths)) {
    (void)transitionAutoUpdateToRepair(
        ctx, generation, to,
        "automatic rollback restored the prior helper but could not persist activation-pending state; " + instruction,
        false, paths);
    return;
  }
  // Even a return without an error leads to the repair transition at the end: if this code is
  // still running after the hand-off, the restored daemon counts as not activated.
  base::Error err = autoUpdateServiceInstallWithinLimit(ctx, ferlinsHome, generation, from, paths);
  // A pending supervised hand-off is recognized by its exact message, so wrapping that error in
  // more text would turn it into a failure. The pending state and the journal stay as written for
  // the restored daemon to certify.
  if (err && err.Message() == kSupervisedHandoffPending) {
    logAutoUpdate("info", "auto_update.rollback_supervised_handoff_pending", {{"to_version", from}}, paths);
    return;
  }
  if (err) {
    logAutoUpdate("warn", "auto_update.rollback_bus_install_failed", {{"error", err.Message()}}, paths);
    (void)transitionAutoUpdateToRepair(
        ctx, generation, to,
        "automatic rollback restored the prior Pellmor helper but could not activate its daemon service; " + instruction,
        false, paths);
    return;
  }
  (void)transitionAutoUpdateToRepair(
      ctx, generation, to,
      "automatic rollback installed the prior helper but the daemon handoff returned without activating it; " + instruction,
      false, paths);
}

// The state is examined before the journal, because a required repair takes precedence over
// counting attempts. A return from here lets the start go on; the post-start step reads the same
// records again and can stop the daemon with an error.
void reconcileAutoUpdatePreStart(const base::Context& ctx, const std::string& ferlinsHome, const Paths& paths) {
  const std::string running = autoUpdateRunningVersion();
  const std::string instruction = autoUpdateRepairInstruction(paths);
  auto state = pellmorbus::ReadAutoUpdateStateDetailed(paths);
  // With an unreadable state it is unknown whether a repair is pending, so the drain is offered
  // and the journal is left untouched.
  if (state.err) {
    offerCurrentAutoUpdateDrainForRepair(ctx, paths);
    logAutoUpdate("error", "auto_update.state_invalid_prestart", {{"error", state.err.Message()}}, paths);
    return;
  }
  const pellmorbus::AutoUpdateState& s = state.value;
  const std::string result = reconcileTrimmed(s.LastUpdateResult);
  if (s.RepairRequired && result == pellmorbus::kAutoUpdateResultRollForwardRequired) {
    // A drain authorized for a controlled start-up of this very version is
    // the manual repair under way: offering it would clear its start-up
    // markers, and the post-start step, which offers the drain on every
    // failure, could never finalize the repair.
    if (!controlledStartupAuthorizedFor(ctx, running, paths)) offerCurrentAutoUpdateDrainForRepair(ctx, paths);
    logAutoUpdate("warn", "auto_update.repair_required_prestart", {{"repair", s.RepairMessage}}, paths);
    return;
  }
  auto read = pellmorbus::ReadAutoUpdateJournalDetailed(paths);
  // An invalid journal names no version that could be relied on, so the transition gets an empty
  // one.
  if (read.err) {
    const std::string repair = std::string(kJournalInvalidRepair) + instruction;
    (void)transitionAutoUpdateToRepair(ctx, "", "", repair, true, paths);
    logAutoUpdate("error", "auto_update.journal_invalid", {{"error", read.err.Message()}, {"repair", repair}}, paths);
    return;
  }
  pellmorbus::AutoUpdateJournal j = read.value;
  const bool rollbackPhase = reconcileTrimmed(j.Phase) == pellmorbus::kAutoUpdatePhaseRollbackActivationPending;
  if (s.RepairRequired && result == pellmorbus::kAutoUpdateResultRollbackActivationPending) {
    // A pending activation is believed only when the journal exists, carries the rollback phase
    // and names the running version as FromVersion. If all three hold, the code falls through to
    // the rollback branch below, which leaves the certification to the post-start step.
    if (!read.present || !rollbackPhase || reconcileTrimmed(j.FromVersion) != running) {
      (void)transitionAutoUpdateToRepair(ctx, "", s.LastBlockedVersion,
                                         std::string(kActivationMismatchRepair) + instruction, false, paths);
      return;
    }
  }
  if (!read.present) return;
  const std::string to = reconcileTrimmed(j.ToVersion);
  if (rollbackPhase) {
    // The restored version is running as intended. No attempt is counted, since the count belongs
    // to the new version.
    if (reconcileTrimmed(j.FromVersion) == running) return;
    (void)transitionAutoUpdateToRepair(ctx, "", to,
                                       "automatic rollback restored a helper but service activation is ambiguous; "
                                       "native Codex admission remains drained until repair: " + instruction,
                                       false, paths);
    return;
  }
  if (running == to) {
    const int64_t n = j.Attempts;
    j.Attempts = n + 1;
    // Attempts holds the starts already tried without a commit. With 0 and 1 the count is raised
    // to 1 and 2 and the start goes on; with 2 the third start rolls back instead.
    if (n >= 2) {
      rollbackAutoUpdateWithDrain(ctx, ferlinsHome, "", paths, j);
      return;
    }
    // The count is made durable before the daemon starts, so a crash during start-up is counted
    // too. If it cannot be written, repeated crashes would go unnoticed, and the update is sent to
    // repair.
    if (base::Error err = WriteAutoUpdateJournalFunc(paths, j)) {
      failAutoUpdateJournalPersistence(ctx, to, "persist boot attempt", err, paths);
      return;
    }
    logAutoUpdate("warn", "auto_update.boot_attempt", {{"to_version", to}, {"attempts", j.Attempts}}, paths);
    return;
  }
  // Here the running version is not the target, so the install did not take effect in this
  // process.
  const int64_t m = j.Attempts + 1;
  // A journal with 0 or 1 attempts is written back with 1 or 2 and left for a later start. With 2,
  // m is 3 and the update goes to repair, without a rollback.
  if (m < 3) {
    j.Attempts = m;
    if (base::Error err = WriteAutoUpdateJournalFunc(paths, j)) {
      failAutoUpdateJournalPersistence(ctx, to, "persist non-applied attempt", err, paths);
      return;
    }
    logAutoUpdate("warn", "auto_update.install_not_applied",
                  {{"current_version", running}, {"to_version", to}, {"attempts", m}}, paths);
    return;
  }
  (void)transitionAutoUpdateToRepair(ctx, "", to,
                                     "automatic update did not reach the intended helper version and prior mutation "
                                     "cannot be proven absent; " + instruction,
                                     true, paths);
  logAutoUpdate("warn", "auto_update.gave_up", {{"current_version", running}, {"to_version", to}, {"attempts", m}},
                paths);
}

// An error returned from here means that the daemon must not go on; a mismatched repair intent
// makes `bus run` exit that way. The repair branches come before the journal, since their proof
// lies in the state and in the daemon's controlled generation.
base::Error reconcileAutoUpdatePostStart(const base::Context& ctx, const std::string& ferlinsHome,
                                         pellmorbus::Daemon* daemon, const Paths& paths) {
  const std::string running = autoUpdateRunningVersion();
  const std::string instruction = autoUpdateRepairInstruction(paths);
  // The generation is empty both without a daemon and after a start-up that was not a controlled
  // one. Later branches use that to tell whether there is admission to hand over.
  const std::string generation = daemon ? daemon->ControlledCodexStartupGeneration() : "";
  const bool manual = daemon && daemon->ControlledCodexManualRepairRequired();
  auto state = pellmorbus::ReadAutoUpdateStateDetailed(paths);
  if (state.err) {
    offerCurrentAutoUpdateDrainForRepair(ctx, paths);
    return base::Errorf("read auto-update startup state: %w", state.err);
  }
  pellmorbus::AutoUpdateState s = state.value;
  // Evidence left by an earlier repair is cleared only if the drain is over and the store's last
  // completion has the same generation and version. Evidence for 1.1.9 stays when the completion
  // was for 1.2.0. A failed cleanup does not stop the daemon.
  if (daemon && generation.empty() && !s.ManualRepairFinalizedGeneration.empty()) {
    auto drain = pellmorbus::CodexListenDrainStateAtPath(ctx, paths);
    if (drain && !drain->Draining && drain->LastCompletedGeneration == s.ManualRepairFinalizedGeneration &&
        drain->LastCompletedVersion == s.ManualRepairFinalizedVersion) {
      auto cleared = pellmorbus::ClearFinalizedManualAutoUpdateRepair(paths, s.ManualRepairFinalizedGeneration,
                                                                      s.ManualRepairFinalizedVersion);
      if (!cleared) {
        logAutoUpdate("warn", "auto_update.manual_repair_evidence_cleanup_failed",
                      {{"error", cleared.error().Message()}}, paths);
      } else {
        // The cleanup changed the state on disk, so it is read again; the checks below would
        // otherwise work on the old copy.
        auto again = pellmorbus::ReadAutoUpdateStateDetailed(paths);
        if (again.err) return base::Errorf("re-read auto-update state after finalized evidence cleanup: %w", again.err);
        s = again.value;
      }
    }
  }
  // The repair was finalized for this generation and version, but admission has not been reopened,
  // as after a stop between those two steps. The daemon is certified again and completes without a
  // second finalization.
  if (manual && pellmorbus::ManualAutoUpdateRepairFinalizedMatches(s, generation, running)) {
    if (base::Error err = autoUpdateHealthCheck(ctx, ferlinsHome, paths)) {
      offerCurrentAutoUpdateDrainForRepair(ctx, paths);
      return base::Errorf("finalized manual repair daemon failed restart certification: %w", err);
    }
    return completeAutoUpdateStartup(ctx, daemon, paths);
  }
  const std::string result = reconcileTrimmed(s.LastUpdateResult);
  if (s.RepairRequired && result == pellmorbus::kAutoUpdateResultRollForwardRequired) {
    // Both the generation and the running version must match, so an intent written for another
    // repair cannot certify this daemon.
    if (pellmorbus::ManualAutoUpdateRepairIntentMatches(s, generation, running)) {
      if (base::Error err = autoUpdateHealthCheck(ctx, ferlinsHome, paths)) {
        offerCurrentAutoUpdateDrainForRepair(ctx, paths);
        return base::Errorf("manual repair daemon failed certification: %w", err);
      }
      // Finalization comes before admission reopens, so a stop between them is picked up by the
      // finalized branch above. A call that succeeds but returns false has finalized nothing and
      // is treated as a failure.
      auto finalized = pellmorbus::FinalizeManualAutoUpdateRepair(paths, generation, running, autoUpdateNow());
      if (finalized && *finalized) return completeAutoUpdateStartup(ctx, daemon, paths);
      offerCurrentAutoUpdateDrainForRepair(ctx, paths);
      return base::Errorf("finalize certified manual repair: %w",
                          finalized ? base::Error::New("durable manual repair intent was not finalized") : finalized.error());
    }
    offerCurrentAutoUpdateDrainForRepair(ctx, paths);
    return base::Error::New("automatic update repair is required");
  }
  const bool activationPending = s.RepairRequired && result == pellmorbus::kAutoUpdateResultRollbackActivationPending;
  // A manual start-up whose state holds neither a matching intent nor matching finalized evidence
  // is refused, unless it belongs to a pending rollback activation, which the journal has to
  // confirm below.
  if (manual && !activationPending) {
    offerCurrentAutoUpdateDrainForRepair(ctx, paths);
    return base::Error::New("controlled manual repair provenance requires exact durable intent");
  }
  auto read = pellmorbus::ReadAutoUpdateJournalDetailed(paths);
  if (read.err) {
    const std::string repair = std::string(kJournalInvalidRepair) + instruction;
    (void)transitionAutoUpdateToRepair(ctx, generation, "", repair, true, paths);
    logAutoUpdate("error", "auto_update.journal_invalid", {{"error", read.err.Message()}, {"repair", repair}}, paths);
    return base::Error::New("automatic update journal is invalid; repair required");
  }
  const pellmorbus::AutoUpdateJournal& j = read.value;
  const bool rollbackPhase = reconcileTrimmed(j.Phase) == pellmorbus::kAutoUpdatePhaseRollbackActivationPending;
  const std::string to = reconcileTrimmed(j.ToVersion);
  const std::string from = reconcileTrimmed(j.FromVersion);
  // These are the conditions of the pre-start step, checked again because here a mismatch can be
  // returned as an error.
  if (activationPending && (!read.present || !rollbackPhase || from != running)) {
    (void)transitionAutoUpdateToRepair(ctx, generation, s.LastBlockedVersion,
                                       std::string(kActivationMismatchRepair) + instruction, false, paths);
    return base::Error::New("automatic rollback activation is ambiguous; repair required");
  }
  if (!read.present) {
    // With no journal, an ordinary start has nothing to certify. A controlled one still holds the
    // drain, so it must pass the health check before admission reopens.
    if (daemon == nullptr || generation.empty()) return {};
    if (base::Error err = autoUpdateHealthCheck(ctx, ferlinsHome, paths)) {
      const std::string repair =
          "replacement daemon failed startup certification; native Codex admission remains drained until repair: " +
          instruction;
      (void)transitionAutoUpdateToRepair(ctx, generation, running, repair, false, paths);
      logAutoUpdate("error", "auto_update.controlled_startup_health_failed",
                    {{"error", err.Message()}, {"repair", repair}}, paths);
      return err;
    }
    return completeAutoUpdateStartup(ctx, daemon, paths);
  }
  if (rollbackPhase) {
    // Reached with another version only if the state no longer says that an activation is pending;
    // the check above has caught the other case.
    if (from != running) {
      (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                         "automatic rollback service activation reached an unexpected helper version; "
                                         "native Codex admission remains drained until repair: " + instruction,
                                         false, paths);
      return base::Error::New("automatic rollback activation is ambiguous; repair required");
    }
    if (base::Error err = autoUpdateHealthCheck(ctx, ferlinsHome, paths)) {
      (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                         "restored daemon failed rollback certification; native Codex admission "
                                         "remains drained until repair: " + instruction,
                                         false, paths);
      return base::Errorf("certify restored daemon: %w", err);
    }
    // The result names the version that was rolled back, not the restored one. It is written
    // before the journal is deleted, so a stop between the two leaves a journal from which the
    // next start can certify again.
    if (base::Error err = writeAutoUpdateRolledBack(to, paths)) {
      (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                         "restored daemon passed certification but its rollback result could not be "
                                         "persisted; native Codex admission remains drained until repair: " + instruction,
                                         false, paths);
      return base::Errorf("persist certified rollback: %w", err);
    }
    if (base::Error err = DeleteAutoUpdateJournalFunc(paths)) {
      (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                         "restored daemon passed certification but its rollback journal could not be "
                                         "cleared; native Codex admission remains drained until repair: " + instruction,
                                         false, paths);
      return base::Errorf("clear certified rollback journal: %w", err);
    }
    logAutoUpdate("info", "auto_update.rollback_committed", {{"from_version", to}, {"to_version", from}}, paths);
    // Admission reopens last, after the result is durable and the journal is gone.
    return completeAutoUpdateStartup(ctx, daemon, paths);
  }
  if (running == to) {
    // One failed health check is enough for a rollback here, whatever the attempt count. The
    // result is no error even though certification failed, because the rollback records its own
    // outcome.
    if (base::Error err = autoUpdateHealthCheck(ctx, ferlinsHome, paths)) {
      logAutoUpdate("warn", "auto_update.health_failed", {{"to_version", to}, {"attempts", j.Attempts}}, paths);
      rollbackAutoUpdateWithDrain(ctx, ferlinsHome, generation, paths, j);
      return {};
    }
    // Success is recorded while the journal still exists. After a stop at this point the next
    // start finds running equal to the target, counts another attempt and commits again.
    if (base::Error err = writeAutoUpdateResult(pellmorbus::kAutoUpdateResultSuccess, paths)) {
      (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                         "replacement daemon passed health certification but its success state could "
                                         "not be persisted; native Codex admission remains drained until repair: " +
                                             instruction,
                                         false, paths);
      return base::Errorf("persist certified auto-update result: %w", err);
    }
    // Deleting the journal is what ends the counting. Left in place, it would let later starts
    // that do not commit raise the count to 2 and then roll back a certified version.
    if (base::Error err = DeleteAutoUpdateJournalFunc(paths)) {
      (void)transitionAutoUpdateToRepair(ctx, generation, to,
                                         "replacement daemon passed health certification but its update journal could "
                                         "not be cleared; native Codex admission remains drained until repair: " +
                                             instruction,
                                         false, paths);
      return base::Errorf("clear certified auto-update journal: %w", err);
    }
    // Logged once both the result and the journal are settled, but before admission reopens.
    logAutoUpdate("info", "auto_update.committed", {{"from_version", from}, {"to_version", to}}, paths);
    logAutoUpdate("warn", "auto_update.skill_refresh_recommended",
                  {{"command", "pellmor skill install"},
                   {"message", "refresh marker-owned Pellmor skills so upgraded Codex installations discover $listen"}},
                  paths);
  }
  // Reached after a commit, and also when the journal names a version that is not running. In that
  // case the journal stays, and the pre-start step goes on counting its attempts.
  return completeAutoUpdateStartup(ctx, daemon, paths);
}

}  // namespace pellmor::cmd
