// Undoing exactly the local install of an enrollment the service closed.
#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/reload_profiles.h"
#include "cmd/pellmor/workers/agent_enrollment.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/unpair.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/teams/registry_upsert.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// Returned when the journal can't be read. That is kept apart from an entry that isn't there: a
// missing entry means nothing was installed under this enrollment and the cleanup may finish,
// while a failed read proves nothing and leaves it pending.
const char* const kJournalUnreadable = "enrollment journal is unreadable";
const char* const kAttributionIndeterminate = "profile attribution is indeterminate";

// Compares cleaned paths, so two spellings of one profile path still count as the journal's own.
bool cleanupSamePath(std::string_view a, std::string_view b) { return fp::Clean(a) == fp::Clean(b); }

// Uses Lstat, so a symlink at the backup name counts as a backup even when its target is gone. A
// failed lookup reads as no backup.
bool cleanupBackupExists(const std::string& profilePath) {
  return base::Lstat(profilePath + std::string(kEnrollBackupSuffix)).has_value();
}

// Ignores case and outer blanks, so a journaled "ALICE.helper" finds a registry entry written as "
// alice.helper ".
bool cleanupHandleEq(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(base::TrimSpace(a)) == base::ToLowerASCII(base::TrimSpace(b));
}

// Builds the callback that the binding lifecycle calls use to stop a principal's runtime. It
// captures paths by value, so the callback does not depend on the caller's reference staying
// alive.
pellmorsync::AgentRuntimeStopFunc cleanupStopHook(const pellmorbus::Paths& paths) {
  return [paths](const base::Context& ctx, bool purge, const pellmorsync::PrincipalBinding& binding) {
    return EnrollmentStopPrincipalRuntime(ctx, purge, paths, binding);
  };
}

}  // namespace

// Logs out the binding this enrollment created, found by matching its journal entry against the
// binding registry. Finding nothing to retire is success, so a retry after an earlier partial run
// passes through here again without an error.
base::Error AgentEnrollmentWorker::RetireClosedEnrollmentBinding(const base::Context& ctx,
                                                                 const std::string& enrollmentID) {
  auto found = pellmorbus::enrollJournalLookup(paths_, enrollmentID);
  if (found.readFailed) return base::Error::New(kJournalUnreadable);
  const auto& e = found.entry;
  // An entry that lacks one of these four fields can't identify a binding, so there is nothing to
  // retire and the cleanup goes on to the profile.
  if (!found.found || e.AgentID.empty() || e.CredentialID.empty() || e.BaseURL.empty() || e.DaemonID.empty()) return {};
  BASE_ASSIGN_OR_RETURN(pellmorsync::BindingRegistry reg, pellmorsync::LoadBindingRegistry(paths_));
  // Points into reg.Bindings, so reg must stay alive and unmodified until the logout call below
  // has used it.
  const pellmorsync::PrincipalBinding* owned = nullptr;
  for (const auto& b : reg.Bindings) {
    if (EnrollJournalEntryOwnsBinding(e, b)) {
      owned = &b;
      break;
    }
  }
  if (!owned) return {};
  // A disabled binding may still have work left over. It is skipped when its epoch shows neither a
  // pending purge nor a pending retirement; otherwise the logout runs again to finish it.
  if (!owned->Enabled) {
    BASE_ASSIGN_OR_RETURN(pellmorsync::agentBindingEpoch epoch,
                          pellmorsync::loadAgentBindingEpoch(owned->Origin, owned->PrincipalID, paths_));
    if (!epoch.PurgePending && !epoch.RetirePending) return {};
  }
  return base::ErrorOf(pellmorsync::logoutAgentBindingWithLifecycle(ctx, false, false, false, cleanupStopHook(paths_),
                                                                    paths_, *owned));
}

// Puts back the binding that the backed-up profile describes. It runs after
// RetireClosedEnrollmentBinding and before the profile files are touched, because it reads the
// identity from the backup, which the later steps move back or delete.
base::Error AgentEnrollmentWorker::RestoreClosedEnrollmentPreviousBinding(const base::Context& ctx,
                                                                          const std::string& enrollmentID,
                                                                          const std::string& profilePath) {
  auto found = pellmorbus::enrollJournalLookup(paths_, enrollmentID);
  if (found.readFailed) return base::Error::New(kJournalUnreadable);
  if (!found.found) return {};
  BASE_ASSIGN_OR_RETURN(EnrollmentBackupIdentity backup, EnrollmentBackupProfile(profilePath));
  // Without a backup, or with one that names no agent, there was no earlier binding to bring back.
  if (!backup.Found || backup.Profile.AgentID.empty()) return {};
  BASE_ASSIGN_OR_RETURN(pellmorsync::BindingRegistry reg, pellmorsync::LoadBindingRegistry(paths_));
  for (const auto& b : reg.Bindings) {
    // Looks just at agent bindings for the backup's own agent and origin; other principals have no
    // say in whether the restore may go ahead.
    if (b.Kind != pellmorsync::kPrincipalKindAgent || b.PrincipalID != backup.Profile.AgentID ||
        !pellmorsync::AgentBindingOriginsEqual(b.Origin, backup.Profile.BaseURL)) {
      continue;
    }
    bool identity = BindingIdentityMatchesEnrollmentProfile(b, backup.Profile);
    // The earlier binding is already in force, so a repeated cleanup leaves it as it is.
    if (b.Enabled && identity) return {};
    // A binding for the same agent that belongs to neither this enrollment nor the backup was put
    // there by something else. The restore stops with an error rather than overwrite it.
    if (!EnrollJournalEntryOwnsBinding(found.entry, b) && !identity) {
      return base::Error::New("principal binding no longer belongs to this enrollment");
    }
  }
  // Reached when no binding matched, or when the matches were the enrollment's own or a disabled
  // copy of the backup's. The upsert then writes the backup's identity.
  return base::ErrorOf(
      pellmorsync::UpsertAgentBindingWithLifecycle(ctx, cleanupStopHook(paths_), paths_, backup.Profile));
}

// Takes one closed enrollment from the listing through local undo, acknowledgement and journal
// removal. Returns true while the item must be tried again and false once it is finished, which is
// the reverse of CleanupClosedEnrollment, where true means done.
bool AgentEnrollmentWorker::ProcessCleanup(const base::Context& ctx, const pellmorbus::DaemonAuth& snapshot,
                                           const AgentEnrollmentListItem& item) {
  const std::string& id = item.EnrollmentID;
  // 1. The lifecycle lock, held through the acknowledgement and the journal
  // removal.
  auto lock = pellmorbus::acquireAgentEnrollmentLifecycleLock(paths_);
  if (!lock) {
    Log("warn", "agent_enrollment.cleanup_lifecycle_lock_failed", {{"enrollment_id", id}, {"error", lock.error().Message()}});
    return true;
  }
  // 2. The pairing is still the listing's.
  if (!pairingUnchanged(snapshot)) {
    // Drops the cached listing tag so that the next listing is unconditional. The item was listed
    // under the old pairing and must be fetched again with the current daemon auth.
    listETag_.clear();
    Log("warn", "agent_enrollment.cleanup_pairing_changed",
        {{"enrollment_id", id}, {"message", "pairing changed after cleanup list; retrying with current daemon auth"}});
    return true;
  }
  // 3. and 4. The journal's attribution; the enrolled binding retired first.
  auto found = pellmorbus::enrollJournalLookup(paths_, id);
  if (found.readFailed) {
    Log("warn", "agent_enrollment.cleanup_journal_indeterminate", {{"enrollment_id", id}, {"handle", item.Handle}});
    return true;
  }
  bool attributed = false;
  if (found.found) {
    // The binding is matched by the journal's own identity fields, not by the profile's secret. It
    // is therefore retired even if the profile turns out to belong to someone else.
    if (base::Error err = RetireClosedEnrollmentBinding(ctx, id)) {
      Log("warn", "agent_enrollment.binding_cleanup_failed", {{"enrollment_id", id}, {"error", err.Message()}});
      return true;
    }
    auto proof = pellmorbus::enrollJournalProfileSecretMatches(found.entry);
    // An unreadable profile might hold the enrolled secret or a foreign one, so neither undoing
    // nor confirming would be justified yet.
    if (proof.unreadable) {
      Log("warn", "agent_enrollment.cleanup_attribution_indeterminate",
          {{"enrollment_id", id}, {"handle", item.Handle}, {"profile_path", found.entry.ProfilePath}});
      return true;
    }
    // Attributed when the profile's secret matches the journaled hash, or when there is nothing to
    // attribute. A readable profile with a different secret is foreign and stays untouched.
    attributed = proof.matches || !proof.attributable;
  }
  // 5.
  if (attributed) {
    if (!CleanupClosedEnrollment(ctx, id, found.entry.ProfilePath, found.entry.FerlinsHandle, found.entry.FerlinsHome)) {
      return true;
    }
  } else {
    // An unattributed enrollment is still confirmed below: there is no local install of its own
    // left to undo, so waiting would change nothing.
    Log("info", "agent_enrollment.cleanup_unattributed",
        {{"enrollment_id", id}, {"handle", item.Handle}, {"journaled", found.found}});
  }
  // 6. and 7.
  if (!ConfirmEnrollmentCleanup(ctx, id, item.CredentialID, snapshot)) return true;
  // Comes after the confirmation. If the acknowledgement fails, the entry must survive, since the
  // next attempt finds the profile path, secret hash and previous registry entry there.
  if (found.found) pellmorbus::enrollJournalRemove(paths_, id);
  Log("info", "agent_enrollment.cleanup_reconciled",
      {{"enrollment_id", id}, {"handle", item.Handle}, {"state", item.State}, {"attributed", attributed}});
  return false;
}

// Undoes the local install under the profile's lock and returns true when nothing is left to do. A
// non-empty ferlinsHandle selects the path that also edits the team registry; otherwise the
// profile alone is handled.
bool AgentEnrollmentWorker::CleanupClosedEnrollment(const base::Context& ctx, const std::string& enrollmentID,
                                                    const std::string& profilePath, const std::string& ferlinsHandle,
                                                    const std::string& ferlinsHome) {
  (void)ferlinsHome;  // the journal entry names it again under the locks
  if (profilePath.empty()) return true;
  if (ferlinsHandle.empty()) return cleanupPlainTransaction(ctx, enrollmentID, profilePath);
  base::Error err;
  // The suffix is checked before a lock is requested, so a journaled path such as
  // "alice.helper.txt" fails here and no sidecar file is made beside it.
  if (!profilePath.ends_with(".json")) {
    err = base::Error::New("invalid agent profile lock request");
  } else {
    // The transaction lock is the outermost of the Ferlins path. The registry lock and then the
    // profile file locks are taken inside it by MutateFerlinsEnrollmentCleanupLocked, and that
    // order must stay the same.
    err = pellmorbus::detail::withAgentProfileSidecarLock(profilePath, ".transaction.lock", [&]() -> base::Error {
      if (!cleanupFerlinsTransaction(ctx, enrollmentID, profilePath, ferlinsHandle)) {
        return base::Error::New("Ferlins enrollment cleanup remains incomplete");
      }
      return {};
    });
  }
  if (!err) return true;
  Log("warn", "agent_enrollment.profile_transaction_lock_failed",
      {{"enrollment_id", enrollmentID}, {"profile_path", profilePath}, {"error", err.Message()}});
  return false;
}

// Undoes an install that has no team bot. The steps run under the profile's ".lock" and go from
// journal to binding to attribution to files; the first error ends the run and leaves the
// remaining steps for a retry.
bool AgentEnrollmentWorker::cleanupPlainTransaction(const base::Context& ctx, const std::string& enrollmentID,
                                                    const std::string& profilePath) {
  // Names the step in progress, so that one error exit can pick the right log event. It stays
  // empty until the lock is held, which is how a lock failure is told apart from a failed step.
  std::string stage;
  bool attributed = true, journaled = false;
  // Also accepts a profile that equals its backup. Such a profile no longer carries the enrolled
  // secret, yet the leftover backup still has to be cleared away.
  auto attributionOK = [&](const pellmorbus::enrollJournalEntry& entry, bool backupMatches) -> base::Result<bool> {
    auto proof = pellmorbus::enrollJournalProfileSecretMatches(entry);
    if (proof.unreadable) return std::unexpected(base::Error::New(kAttributionIndeterminate));
    return proof.matches || !proof.attributable || backupMatches;
  };
  base::Error err;
  if (!profilePath.ends_with(".json")) {
    err = base::Error::New("invalid agent profile lock request");
  } else {
    err = pellmorbus::detail::withAgentProfileSidecarLock(profilePath, ".lock", [&]() -> base::Error {
      stage = "journal";
      auto found = pellmorbus::enrollJournalLookup(paths_, enrollmentID);
      if (found.readFailed) return base::Error::New(kJournalUnreadable);
      journaled = found.found;
      // The caller's path is checked again under the lock. If the entry is gone or now names
      // another profile, the file is no longer this enrollment's to change.
      if (!found.found || !cleanupSamePath(found.entry.ProfilePath, profilePath)) {
        attributed = false;
        return {};
      }
      stage = "binding_cleanup";
      BASE_RETURN_IF_ERROR(RetireClosedEnrollmentBinding(ctx, enrollmentID));
      bool backupMatches = cleanupBackupExists(profilePath) && EnrollProfileMatchesBackup(profilePath);
      stage = "attribution";
      auto ok = attributionOK(found.entry, backupMatches);
      if (!ok) return ok.error();
      if (!*ok) {
        attributed = false;
        return {};
      }
      stage = "binding_restore";
      BASE_RETURN_IF_ERROR(RestoreClosedEnrollmentPreviousBinding(ctx, enrollmentID, profilePath));
      // Proves the profile a second time, because the binding restore ran in between and the next
      // step replaces or deletes the file. backupMatches keeps its value from the first look.
      stage = "attribution";
      ok = attributionOK(found.entry, backupMatches);
      if (!ok) return ok.error();
      if (!*ok) {
        attributed = false;
        return {};
      }
      stage = "profile_cleanup";
      return base::ErrorOf(RestoreOrRemoveEnrollProfile(profilePath));
    });
  }
  if (err) {
    // Each stage set above needs a key here, since at() throws on an unknown one. A path without
    // ".json" leaves the stage empty and logs profile_lock_failed.
    static const std::map<std::string, std::string> kEvents = {
        {"journal", "agent_enrollment.cleanup_journal_indeterminate"},
        {"binding_cleanup", "agent_enrollment.binding_cleanup_failed"},
        {"attribution", "agent_enrollment.cleanup_attribution_indeterminate"},
        {"binding_restore", "agent_enrollment.binding_restore_failed"},
        {"profile_cleanup", "agent_enrollment.profile_cleanup_failed"},
        {"", "agent_enrollment.profile_lock_failed"},
    };
    Log("warn", kEvents.at(stage), {{"enrollment_id", enrollmentID}, {"profile_path", profilePath}, {"error", err.Message()}});
    return false;
  }
  if (!attributed) {
    Log("info", "agent_enrollment.cleanup_unattributed", {{"enrollment_id", enrollmentID}, {"journaled", journaled}});
    return true;
  }
  // Runs after the profile lock is released. A failed reload is logged and does not undo the
  // result, because the files on disk are already in their final state.
  std::string problem = ReloadAgentProfilesViaSocket(ctx, "", paths_);
  if (!problem.empty()) {
    Log("warn", "agent_enrollment.cleanup_reload_failed", {{"enrollment_id", enrollmentID}, {"error", problem}});
  }
  return true;
}

// Undoes an install that also wrote a team registry entry. It expects the caller to hold the
// transaction lock, and hands the locked registry work two callbacks: check decides whether to go
// on, cleanup changes binding and profile.
bool AgentEnrollmentWorker::cleanupFerlinsTransaction(const base::Context& ctx, const std::string& enrollmentID,
                                                      const std::string& profilePath,
                                                      const std::string& ferlinsHandle) {
  auto first = pellmorbus::enrollJournalLookup(paths_, enrollmentID);
  if (first.readFailed) {
    Log("warn", "agent_enrollment.cleanup_journal_indeterminate", {{"enrollment_id", enrollmentID}});
    return false;
  }
  if (!first.found || !cleanupSamePath(first.entry.ProfilePath, profilePath)) {
    Log("info", "agent_enrollment.cleanup_unattributed", {{"enrollment_id", enrollmentID}, {"journaled", first.found}});
    return true;
  }
  // Looked at before the registry and profile locks are taken, because it decides whether the
  // bot's entry is removed or replaced. The check below compares it with the state seen under the
  // locks.
  const bool backupAtStart = cleanupBackupExists(profilePath);
  (void)AgentEnrollmentInstallPoint("cleanup_backup_seen", profilePath);
  // Filled by check and read by cleanup and the log line below, so check must have run before
  // cleanup does.
  bool backupNow = false, backupMatches = false, checkFound = false;
  auto check = [&]() -> base::Error {
    auto again = pellmorbus::enrollJournalLookup(paths_, enrollmentID);
    if (again.readFailed) return base::Error::New(kJournalUnreadable);
    checkFound = again.found;
    // This sentinel ends the cleanup as finished but unattributed, while the plain errors in this
    // callback keep it pending.
    if (!again.found || !cleanupSamePath(again.entry.ProfilePath, profilePath)) return ErrEnrollmentNoLongerAttributable;
    backupNow = cleanupBackupExists(profilePath);
    // The remove flag was already derived from the first look. If a backup has appeared or
    // vanished since, that choice is stale, so the run stops before the registry is written.
    if (backupNow != backupAtStart) return base::Error::New("enrollment backup state changed before registry cleanup");
    backupMatches = backupNow && EnrollProfileMatchesBackup(profilePath);
    auto proof = pellmorbus::enrollJournalProfileSecretMatches(again.entry);
    if (proof.unreadable) return base::Error::New(kAttributionIndeterminate);
    if (proof.matches || !proof.attributable || backupMatches) return {};
    return ErrEnrollmentNoLongerAttributable;
  };
  auto cleanup = [&]() -> base::Error {
    BASE_RETURN_IF_ERROR(RetireClosedEnrollmentBinding(ctx, enrollmentID));
    BASE_RETURN_IF_ERROR(RestoreClosedEnrollmentPreviousBinding(ctx, enrollmentID, profilePath));
    // Checks the secret again after the binding calls, as the last gate before the profile is
    // changed. An error from here on makes the caller put the registry back.
    auto proof = pellmorbus::enrollJournalProfileSecretMatches(first.entry);
    if (proof.unreadable) return base::Error::New(kAttributionIndeterminate);
    if (proof.attributable && !proof.matches && !backupMatches) return ErrEnrollmentNoLongerAttributable;
    if (backupNow) {
      // When the profile already equals the backup, its bytes need no restore and just the backup
      // file is removed. Otherwise the bytes go back first, so a failure leaves the backup in
      // place for another attempt.
      if (!backupMatches) BASE_RETURN_IF_ERROR(RestoreEnrollProfilePreservingBackup(profilePath));
      base::Error removed = base::Remove(profilePath + std::string(kEnrollBackupSuffix));
      if (removed && !base::Is(removed, base::ErrNotExist)) return removed;
      return {};
    }
    return base::ErrorOf(RestoreOrRemoveEnrollProfile(profilePath));
  };
  // The remove argument is the absence of a backup: without one the bot did not exist before and
  // its entry goes; with one the journaled previous entry takes its place.
  base::Error err = MutateFerlinsEnrollmentCleanupLocked(first.entry.FerlinsHome, ferlinsHandle, profilePath,
                                                         first.entry.PrevFerlinsRegistry, !backupAtStart, check, cleanup,
                                                         paths_);
  if (err && base::Is(err, ErrEnrollmentNoLongerAttributable)) {
    Log("info", "agent_enrollment.cleanup_unattributed", {{"enrollment_id", enrollmentID}, {"journaled", checkFound}});
    return true;
  }
  if (err) {
    Log("warn", "agent_enrollment.registry_cleanup_failed",
        {{"enrollment_id", enrollmentID}, {"profile_path", profilePath}, {"error", err.Message()}});
    return false;
  }
  std::string problem = ReloadAgentProfilesViaSocket(ctx, "", paths_);
  if (!problem.empty()) {
    Log("warn", "agent_enrollment.cleanup_reload_failed", {{"enrollment_id", enrollmentID}, {"error", problem}});
  }
  return true;
}

// Rewrites the team registry and runs cleanup as one unit under the registry and profile locks.
// check runs before the first registry write, and a failing cleanup causes the old registry bytes
// to be written back.
base::Error MutateFerlinsEnrollmentCleanupLocked(std::string_view ferlinsHome, std::string_view handle,
                                                 const std::string& profilePath, std::string_view prev, bool remove,
                                                 const std::function<base::Error()>& check,
                                                 const std::function<base::Error()>& cleanup,
                                                 const pellmorbus::Paths& paths) {
  // 1. and 2.
  BASE_ASSIGN_OR_RETURN(std::string home, pellmorbus::ValidateFerlinsRegistryWriteTarget(ferlinsHome));
  base::Error made;
  do {
    made = base::Mkdir(home, 0700);
  } while (made && base::HasErrno(made, EINTR));
  // An existing directory is the normal case, and an interrupted call was retried above. Other
  // errors end the run before a lock is taken.
  if (made && !base::HasErrno(made, EEXIST)) return made;
  // Validated a second time because the directory may have just come into being, and the lock and
  // registry path below are built from this result.
  BASE_ASSIGN_OR_RETURN(home, pellmorbus::ValidateFerlinsRegistryWriteTarget(home));
  BASE_ASSIGN_OR_RETURN(pellmorbus::ferlinsRegistryLock registryLock, pellmorbus::acquireFerlinsRegistryLock(home));

  // 3. The registry and its bytes.
  const std::string registryPath = fp::Join(home, pellmorbus::kFerlinsRegistryFileName);
  // Kept beside the bytes so that a rollback can tell a registry that was missing from one that
  // was empty.
  bool existed = true;
  std::string before;
  if (auto data = base::ReadFile(registryPath)) {
    before = std::move(*data);
  } else if (base::Is(data.error(), base::ErrNotExist)) {
    existed = false;
  } else {
    return data.error();
  }
  std::vector<pellmorbus::BotRegistryEntry> entries;
  if (existed) {
    BASE_ASSIGN_OR_RETURN(entries, pellmorbus::DecodeFerlinsRegistryEntries(before));
  }

  // 4. and 5. The profile locks of every profile of the bot.
  std::vector<std::string> lockSet{profilePath};
  for (const auto& e : entries) {
    if (!cleanupHandleEq(e.Handle, handle)) continue;
    std::vector<std::string> names{e.Handle};
    names.insert(names.end(), e.HandleAliases.begin(), e.HandleAliases.end());
    for (const auto& name : names) {
      // One handle or alias that does not validate ends the whole run, while registry and profiles
      // are still unchanged.
      BASE_ASSIGN_OR_RETURN(std::string path, pellmorbus::ValidateAgentProfileWriteTarget(base::TrimSpace(name), paths));
      lockSet.push_back(std::move(path));
    }
  }
  pellmorbus::profileLockGuard profileLocks;
  BASE_ASSIGN_OR_RETURN(profileLocks.fn, pellmorbus::acquireFerlinsAgentProfileFileLocks(lockSet, ""));

  // 6. and 7.
  BASE_RETURN_IF_ERROR(check());
  bool changed = false;
  std::vector<pellmorbus::BotRegistryEntry> kept;
  for (const auto& e : entries) {
    // With a backup but no journaled previous entry, remove is false and prev is empty: the bot's
    // entry is kept and the registry file is not rewritten.
    if (cleanupHandleEq(e.Handle, handle) && (remove || !prev.empty())) {
      changed = true;
      continue;
    }
    kept.push_back(e);
  }
  if (!remove && !prev.empty()) {
    // prev is one bare entry, so it is wrapped as {"bots":[...]} to go through the regular
    // decoder. Text holding two entries would decode to a size of 2 and be refused.
    BASE_ASSIGN_OR_RETURN(auto decoded, pellmorbus::DecodeFerlinsRegistryEntries("{\"bots\":[" + std::string(prev) + "]}"));
    if (decoded.size() != 1) return base::Error::New("invalid previous Ferlins registry entry");
    kept.push_back(decoded[0]);
    changed = true;
  }
  // 8.
  if (changed) {
    // The restored entry was appended last, so sorting by name moves it into place: "alpha",
    // "helper" rather than "helper" at the end of whatever was kept.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    BASE_RETURN_IF_ERROR(pellmorbus::writeFerlinsRegistryFile(registryPath, pellmorbus::EncodeFerlinsRegistry(kept)));
  }
  // 9. and 10.
  base::Error err = cleanup();
  // The registry needs putting back just when it was rewritten above. Without a change, cleanup's
  // error is passed on as it is.
  if (!err || !changed) return err;
  if (base::Error restore = pellmorbus::restoreFerlinsRegistryFile(registryPath, before, existed)) {
    return base::Errorf("%w (registry rollback failed: %v)", err, restore);
  }
  return err;
}

// Runs the local undo alone for the unpair path. The acknowledgement, the journal removal and the
// lifecycle lock of ProcessCleanup are not part of it.
bool CleanupClosedEnrollmentForUnpair(const base::Context& ctx, const pellmorbus::Paths& paths,
                                      const std::string& enrollmentID, const std::string& profilePath,
                                      const std::string& ferlinsHandle, const std::string& ferlinsHome) {
  AgentEnrollmentWorker worker(paths, "");
  return worker.CleanupClosedEnrollment(ctx, enrollmentID, profilePath, ferlinsHandle, ferlinsHome);
}

// Plugs this cleanup into the pairing code through a replaceable hook, so that pellmorbus can call
// it without depending on the command layer. It has to run before an unpair that should undo
// closed enrollments.
void InstallAgentEnrollmentCleanupHooks() {
  pellmorbus::cleanupClosedEnrollment.Swap(
      [](const base::Context& ctx, const pellmorbus::Paths& paths, const pellmorbus::closedEnrollment& e) {
        return CleanupClosedEnrollmentForUnpair(ctx, paths, e.EnrollmentID, e.ProfilePath, e.FerlinsHandle,
                                                e.FerlinsHome);
      });
}

}  // namespace pellmor::cmd
