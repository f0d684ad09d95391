/*
 * Brings a bot's entry in the Ferlins registry in line with a cloud task that shows the bot under
 * a new slug or handle. A check on the ids decides whether the task speaks of the same bot; if so,
 * the new names are put into a copy of the entry and handed to the locked update. The update
 * merges the entries of that bot, plans the move of its agent profile, validates the result and
 * writes the registry before the profiles. Its locks are taken in the order lifecycle, registry,
 * profiles, and a failed profile write restores the registry.
 */
#include "internal/pellmorbus/notify/registry_repair.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/equal_fold.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/notify/metadata_lease.h"
#include "internal/pellmorbus/home/agent_text.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// Text of whitespace only counts as blank, so such an id never replaces a stored one below.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }
bool isTeamBotHandle(std::string_view h) { return BusPatterns().profileHandlePattern.FullMatch(h); }

// An entry carries an identity when its bot id equals the bot id, or else its
// bot agent id equals the bot agent id (each side not empty).
bool carriesIdentity(const BotRegistryEntry& e, std::string_view botID, std::string_view botAgentID) {
  if (!botID.empty() && !e.BotID.empty() && e.BotID == botID) return true;
  return !botAgentID.empty() && !e.BotAgentID.empty() && e.BotAgentID == botAgentID;
}

}  // namespace

// True only when the bot agent ids are equal, the bot ids do not contradict each other, and the
// slug or the handle differs by more than ASCII case. A new display name alone is no rename.
bool cloudFerlinsTaskSuggestsRegistryRename(const std::optional<CloudFerlinsTaskNotification>& task,
                                            const BotRegistryEntry& entry) {
  if (!task || entry.BotAgentID.empty() || !validateCloudFerlinsTaskNotification(task)) return false;
  const auto& t = *task;
  if (!detail::isBotNameText(t.BotSlug) || !isTeamBotHandle(t.BotHandle)) return false;
  bool botIDs = !t.BotID.empty() && !entry.BotID.empty();
  bool meet = (botIDs && t.BotID == entry.BotID) || (!t.BotAgentID.empty() && t.BotAgentID == entry.BotAgentID);
  if (!meet) return false;
  // A matching agent id does not outweigh two different bot ids: bot_1 with agt_a against bot_2
  // with agt_a is refused here. If either side has no bot id, the agent id decides alone.
  if (botIDs && t.BotID != entry.BotID) return false;
  if (t.BotAgentID != entry.BotAgentID) return false;
  return !base::EqualFoldASCII(entry.Name, t.BotSlug) || !base::EqualFoldASCII(entry.Handle, t.BotHandle);
}

base::Result<FerlinsRegistryRepair> repairFerlinsRegistryFromCloudTask(
    const base::Context& ctx, std::string_view ferlinsHome,
    const std::optional<CloudFerlinsTaskNotification>& task, const Paths& paths, const BotRegistryEntry& entry) {
  // No rename is not an error: the caller gets a default result. This check also refuses an empty
  // task, which the dereference below relies on.
  if (!cloudFerlinsTaskSuggestsRegistryRename(task, entry)) return FerlinsRegistryRepair{};
  const auto& t = *task;
  BotRegistryEntry desired = entry;
  desired.Name = t.BotSlug;
  desired.DisplayName = t.BotName;
  desired.Handle = t.BotHandle;
  desired.BotAgentID = t.BotAgentID;
  if (!blank(t.BotID)) desired.BotID = t.BotID;
  // The old name and handle go in with the existing aliases, so that the merge can keep the bot
  // known under them.
  desired.SlugAliases = mergeFerlinsRegistryAliases(desired.Name, {entry.Name}, entry.SlugAliases);
  desired.HandleAliases = mergeFerlinsRegistryAliases(desired.Handle, {entry.Handle}, entry.HandleAliases);
  BASE_ASSIGN_OR_RETURN(BotRegistryEntry written,
                        detail::upsertFerlinsRegistryEntryForRepair(ctx, ferlinsHome, paths, desired));
  // The entry as the update left it, which can differ from the desired one: other entries of the
  // bot are merged in and the credential profile may point to a new path.
  return FerlinsRegistryRepair{.Entry = std::move(written), .Repaired = true};
}

namespace detail {

// Works out which profile files a new handle needs and returns them as a plan for the caller to
// write. An unchanged result means that only the registry needs updating; an error stops the whole
// repair. The caller runs this twice, so it has to give the same answer as long as the files stay
// the same.
base::Result<ferlinsRenamePlanResult> planFerlinsRepairProfileRename(const std::string& ferlinsHome, const Paths& paths,
                                                                     const BotRegistryEntry& stored,
                                                                     const BotRegistryEntry& desired) {
  const ferlinsRenamePlanResult unchanged;
  if (base::EqualFoldASCII(stored.Handle, desired.Handle)) return unchanged;
  // The desired id wins and the stored one fills a gap. With no id on either side both strings are
  // empty, neither entry carries the identity, and the plan stays unchanged.
  std::string botID = !blank(desired.BotID) ? desired.BotID : !blank(stored.BotID) ? stored.BotID : "";
  std::string botAgentID =
      !blank(desired.BotAgentID) ? desired.BotAgentID : !blank(stored.BotAgentID) ? stored.BotAgentID : "";
  if (!carriesIdentity(stored, botID, botAgentID) || !carriesIdentity(desired, botID, botAgentID)) return unchanged;

  BASE_ASSIGN_OR_RETURN(auto oldPath, resolveFerlinsRegistryCredentialPathForRepair(ferlinsHome, stored.CredentialProfile));
  if (!oldPath) return unchanged;
  BASE_ASSIGN_OR_RETURN(auto old, loadFerlinsAgentProfileByPathForRepair(*oldPath, paths));
  // The profile on disk has to belong to the stored handle; otherwise the path leads to some other
  // agent's profile, whose secret must not be copied under the new handle.
  if (!old || !base::EqualFoldASCII(old->Handle, stored.Handle)) return unchanged;
  // None of these four fields is passed on to the new profile below, so a rename would lose the
  // binding. One of them being set is enough to stop.
  if (!old->AgentID.empty() || !old->CredentialID.empty() || !old->CredentialKind.empty() || !old->DaemonID.empty()) {
    return std::unexpected(base::Error::New("bound Ferlins profile rename requires CLI principal-binding repair"));
  }
  // The profile's own runtime and model come first; the entry's managed session supplies a value
  // only where the profile's is blank.
  std::string runtime = !blank(old->Runtime) ? old->Runtime : stored.ManagedSession.Runtime;
  std::string model = !blank(old->Model) ? old->Model : stored.ManagedSession.Model;
  BASE_ASSIGN_OR_RETURN(auto canonical, prepareFerlinsAgentProfileWithRuntimeAndModel(desired.Handle, old->AgentSecret,
                                                                                      old->BaseURL, runtime, model,
                                                                                      paths));
  BASE_ASSIGN_OR_RETURN(auto named, resolveFerlinsRegistryCredentialPathForRepair(ferlinsHome, desired.CredentialProfile));
  // The desired entry may name no profile, the old one or the canonical one. A third path is a
  // choice of its own, and the rename leaves it alone.
  if (named && *named != *oldPath && *named != canonical.Path) return unchanged;
  BASE_ASSIGN_OR_RETURN(bool writeCanonical, shouldWriteFerlinsCanonicalProfileRepairTarget(canonical.Path, desired.Handle));

  ferlinsRenamePlanResult out;
  out.Changed = true;
  out.Plan.Entry = desired;
  // The entry points to the canonical path even when that file needs no writing. This has to come
  // before the canonical profile is moved into the plan, which may leave its path empty.
  out.Plan.Entry.CredentialProfile = canonical.Path;
  BASE_ASSIGN_OR_RETURN(out.Plan.AliasWrites, prepareFerlinsAgentProfileAliases(ferlinsHome, desired.Handle,
                                                                               desired.HandleAliases, botID,
                                                                               botAgentID, paths));
  out.Plan.Canonical = std::move(canonical);
  out.Plan.WriteCanonical = writeCanonical;
  return out;
}

base::Result<profileLockRelease> acquireFerlinsRegistryRepairProfileLocks(const std::vector<std::string>& paths) {
  return acquireProfileFileLocksNamed(paths, "", "Ferlins repair profile");
}

// Tries until the lock is free, with no limit on the attempts. The context is checked before each
// one, so a cancelled call never takes the lock. Only a lock held elsewhere is waited for; another
// error is returned at once.
base::Result<agentEnrollmentLifecycleLock> acquireLifecycleLockForRepair(const base::Context& ctx,
                                                                         const Paths& paths) {
  for (int attempt = 1;; ++attempt) {
    if (base::Error err = ctx.Err()) {
      return std::unexpected(base::Errorf("wait for enrollment lifecycle lock: %w", err));
    }
    auto lock = acquireLifecycleLock(paths, false);
    if (lock) return lock;
    if (!base::Is(lock.error(), base::ErrWouldBlock)) return lock;
    if (!FerlinsRepairLifecycleBackoff(ctx, attempt)) {
      // The backoff can also give up while the context has no error. The canceled error then
      // stands in, so that the message wraps a real cause.
      return std::unexpected(base::Errorf("wait for enrollment lifecycle lock: %w",
                                          ctx.Err() ? ctx.Err() : base::ErrCanceled));
    }
  }
}

base::Result<BotRegistryEntry> upsertFerlinsRegistryEntryForRepair(const base::Context& ctx,
                                                                   std::string_view ferlinsHome,
                                                                   const Paths& paths,
                                                                   const BotRegistryEntry& desiredIn) {
  // The lifecycle lock first: no enrollment runs while the repair holds the
  // registry lock and waits for profile locks.
  BASE_ASSIGN_OR_RETURN(agentEnrollmentLifecycleLock lifecycle, acquireLifecycleLockForRepair(ctx, paths));

  // 1. and 2. The home and its registry lock; 3. the stored registry and a
  // copy for the rollback.
  BASE_ASSIGN_OR_RETURN(lockedFerlinsRegistry locked, lockAndReadFerlinsRegistry(ferlinsHome));
  // These are references into the locked registry, which therefore has to stay alive, and locked,
  // until the function returns.
  const std::string& home = locked.home;
  const std::string& registryPath = locked.registryPath;
  const ferlinsStoredRegistry& stored = locked.stored;

  // 4. and 5. Every entry of the bot merges into the desired one.
  BASE_ASSIGN_OR_RETURN(ferlinsRegistryMerge merge, mergeOverlappingFerlinsRegistryEntries(stored.entries, desiredIn));
  BotRegistryEntry desired = std::move(merge.merged);
  const std::optional<BotRegistryEntry>& storedEntry = merge.lastOverlapped;
  // The repair changes a bot that is already registered and does not add one: when no entry
  // overlaps, it ends before anything is written.
  if (!storedEntry) return std::unexpected(base::Error::New("Ferlins registry repair failed: bot was not found"));

  // 6. to 8. The profile rename, planned once to learn the lock set and
  // again under the locks.
  BASE_ASSIGN_OR_RETURN(auto first, planFerlinsRepairProfileRename(home, paths, *storedEntry, desired));
  // Locals are destroyed in reverse order, so being declared after the registry lock is what makes
  // the profile locks go first. Without a profile rename the guard stays empty.
  profileLockGuard profileLocks;  // released before the registry lock
  std::optional<ferlinsCredentialProfileRepairPlan> plan;
  if (first.Changed) {
    std::vector<std::string> lockSet{first.Plan.Canonical.Path};
    for (const auto& a : first.Plan.AliasWrites) lockSet.push_back(a.Path);
    BASE_ASSIGN_OR_RETURN(profileLocks.fn, acquireFerlinsRegistryRepairProfileLocks(lockSet));
    BASE_ASSIGN_OR_RETURN(auto again, planFerlinsRepairProfileRename(home, paths, *storedEntry, desired));
    // The first plan was made without profile locks, so the files may have changed since. A rename
    // that is no longer needed ends the repair here, with nothing written.
    if (!again.Changed) {
      return std::unexpected(
          base::Error::New("Ferlins registry repair profile state changed before locks were acquired"));
    }
    // Paths are cleaned before they are compared, so /a/./b and /a/b count as one. Within this
    // block the name stands for the set of paths, not for the registry lock above.
    std::set<std::string> locked;
    for (const auto& p : lockSet) locked.insert(fp::Clean(p));
    // The second plan may need fewer files than were locked, but not another one, which would be
    // written without its lock.
    if (!locked.contains(fp::Clean(again.Plan.Canonical.Path))) {
      return std::unexpected(base::Error::New("Ferlins registry repair profile lock set changed during validation"));
    }
    for (const auto& a : again.Plan.AliasWrites) {
      if (!locked.contains(fp::Clean(a.Path))) {
        return std::unexpected(base::Error::New("Ferlins registry repair alias lock set changed during validation"));
      }
    }
    // Takes over the canonical credential path. The entry is copied before the plan is moved from
    // on the next line.
    desired = again.Plan.Entry;
    plan = std::move(again.Plan);
  }

  // 9. and 10. The result validated as the profile loader would.
  AgentProfilesByHandle overlay;
  // The canonical profile is not on disk yet, but the entry already points to it. The overlay lets
  // validation see it before any file is written.
  if (plan && plan->WriteCanonical) overlay[plan->Canonical.Profile.Handle] = plan->Canonical.Profile;
  BASE_ASSIGN_OR_RETURN(std::vector<BotRegistryEntry> entries,
                        validatedFerlinsRegistryForWrite(ctx, home, paths, &overlay, std::move(merge.kept), desired));

  // 11. The registry, then 12. the profiles; a failed profile write puts the
  // registry back.
  BASE_RETURN_IF_ERROR(writeFerlinsRegistryFile(registryPath, EncodeFerlinsRegistry(entries)));
  // A plan can come out with no files to write, when the canonical profile needs no writing and
  // there are no aliases; the registry write was then the whole repair.
  if (plan && (plan->WriteCanonical || !plan->AliasWrites.empty())) {
    base::Error err =
        plan->WriteCanonical
            ? base::ErrorOf(writePreparedFerlinsAgentProfileSetTransactionAllLocked(plan->AliasWrites, plan->Canonical))
            : base::ErrorOf(writeFerlinsAgentProfileFilesTransactionWithLockedPath(plan->AliasWrites, "*"));
    if (err) {
      // The snapshot restores the old content, and the flag tells whether there was a registry
      // file at all. This happens with the registry lock still held, so the restore does not race
      // with another holder of that lock.
      if (base::Error restore = restoreFerlinsRegistryFile(registryPath, stored.snapshot, stored.existed)) {
        // The profile error stays the wrapped cause, and the failed rollback is added as text
        // only. In this case the registry may still hold the new entry.
        return std::unexpected(base::Errorf("%w (registry rollback failed: %v)", err, restore));
      }
      return std::unexpected(err);
    }
  }
  return desired;
}

}  // namespace detail
}  // namespace pellmorbus
