// After `ferlins setup` reported completion: the identity the service now
// gives the bot (a new handle, bot id, slug or old names) folded into its
// registry entry and, for a new handle, a primary profile under it.
#include <map>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/ferlins_setup/setup.h"
#include "cmd/pellmor/workers/daemon_workers.h"
#include "cmd/pellmor/workers/ferlins_register.h"
#include "internal/base/json_string_member.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/teams/profile_files.h"
#include "internal/pellmorbus/teams/registry_upsert.h"

namespace pellmor::cmd {

namespace fp = base::filepath;
using json = nlohmann::json;

namespace {

// Gives two alias lists a form that can be compared as one string. Order counts: "a", "b" and "b",
// "a" differ, so a mere reordering is treated as a change.
std::string reconcileJoined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "\n" : "") + list[i];
  return out;
}

std::vector<std::string> reconcileMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::vector<std::string>{} : FerlinsStringSliceFromAny(*it);
}

}  // namespace

// Keeps the strings that aren't blank and skips everything else, so a list of "a", " ", 3 and "b"
// gives "a" and "b". Trimming is only the test: a kept string retains its surrounding spaces. A
// value that isn't an array gives an empty list.
std::vector<std::string> FerlinsStringSliceFromAny(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string() && !base::TrimSpace(e.get<std::string>()).empty()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Called with "states_read" once the profile states have been recorded and before the registry
// upsert starts. A replacement can act in that gap, where a profile change has to be caught by the
// comparison in preflight. The default does nothing.
base::Seam<void(std::string_view)> FerlinsReconcilePoint([](std::string_view) {});

// Works on a copy of the entry and writes only if something changed. An unchanged entry is
// returned without touching the registry; otherwise the result is the entry that the registry
// upsert returns. A new handle takes the longer route, in which the profile files and the registry
// have to change together.
base::Result<pellmorbus::BotRegistryEntry> ReconcileFerlinsRegistryAfterCompletion(
    std::string_view ferlinsHome, std::string_view baseURL, std::string_view agentSecret, const json& reply,
    const Paths& paths, const pellmorbus::BotRegistryEntry& entryIn,
    const std::optional<FerlinsCompletionLifecycle>& expect) {
  // 1. and 2.
  auto lock = pellmorbus::acquireAgentEnrollmentLifecycleLock(paths);
  // Taken before the epoch and the daemon are read. The result stays in scope until the function
  // returns, so the check below and the writes that rely on it belong to one locked stretch.
  if (!lock) {
    return std::unexpected(base::Errorf("lock pairing lifecycle for Ferlins completion reconciliation: %w", lock.error()));
  }
  if (expect) {
    auto epoch = pellmorbus::readAgentEnrollmentLifecycleEpoch(paths);
    auto auth = pellmorbus::LoadDaemonAuthForOrigin(baseURL, paths);
    // Registration recorded an epoch and a daemon id; both must still hold. If the computer was
    // paired again in the meantime, writing the old identity would mix two pairings. No saved
    // login counts as a change too. When the caller expects nothing, this whole check is skipped.
    if (!epoch || !auth || !*auth || *epoch != expect->Epoch || (*auth)->DaemonID != expect->DaemonID) {
      return std::unexpected(base::Error::New("pairing lifecycle changed before Ferlins completion reconciliation"));
    }
  }
  // 3.
  auto metadataIt = reply.is_object() ? reply.find("metadata") : reply.end();
  // Without a metadata object nothing is folded in, not even a bot_handle standing beside it.
  if (!reply.is_object() || metadataIt == reply.end() || !metadataIt->is_object()) return entryIn;
  const json& metadata = *metadataIt;
  pellmorbus::BotRegistryEntry entry = entryIn;
  bool changed = false;
  std::optional<pellmorbus::AgentProfileWrite> prepared;
  // What the primary profiles looked like when this function read them, compared again under the
  // profile locks in preflight. The keys are cleaned paths, so the old and the new profile share
  // one record if they are the same file.
  std::map<std::string, FerlinsPrimaryProfileState> states;

  // 4. A new handle.
  std::string newHandle = base::JSONStringMember(reply, "bot_handle");
  // The comparison ignores case: "Ana.Bot" and "ana.bot" count as the same handle and start no
  // profile change.
  if (!newHandle.empty() && base::ToLowerASCII(newHandle) != base::ToLowerASCII(entry.Handle)) {
    BASE_ASSIGN_OR_RETURN(auto oldPath, pellmorbus::resolveFerlinsRegistryCredentialPathForRepair(ferlinsHome, entry.CredentialProfile));
    std::optional<pellmorbus::AgentProfile> old;
    if (oldPath) {
      BASE_ASSIGN_OR_RETURN(old, pellmorbus::loadFerlinsAgentProfileByPathForRepair(*oldPath, paths));
    }
    // For a paired bot the old profile supplies the binding. If it is gone, the work stops here
    // instead of going on with a profile that lacks the binding.
    if (expect && (!oldPath || !old || old->AgentID.empty())) {
      return std::unexpected(base::Error::New("bound Ferlins profile disappeared before completion reconciliation"));
    }
    if (oldPath) {
      BASE_ASSIGN_OR_RETURN(states[fp::Clean(*oldPath)], ReadFerlinsPrimaryProfileState(*oldPath));
    }
    const std::string& runtime = entry.ManagedSession.Runtime;
    const std::string& model = entry.ManagedSession.Model;
    // When the old profile names an agent, its agent, credential and daemon ids are carried over,
    // so the new handle stays tied to the same pairing. Otherwise a profile without a binding is
    // prepared from the secret alone. Either way the result is kept and written later, in
    // afterWrite.
    base::Result<pellmorbus::AgentProfileWrite> write =
        oldPath && old && !old->AgentID.empty()
            ? pellmorbus::prepareBoundFerlinsAgentProfileWithRuntimeAndModel(
                  newHandle, agentSecret, baseURL, runtime, model, paths,
                  pellmorbus::AgentProfileBinding{.AgentID = old->AgentID,
                                                  .CredentialID = old->CredentialID,
                                                  .CredentialKind = old->CredentialKind,
                                                  .DaemonID = old->DaemonID})
            : pellmorbus::prepareFerlinsAgentProfileWithRuntimeAndModel(newHandle, agentSecret, baseURL, runtime,
                                                                         model, paths);
    if (!write) return std::unexpected(write.error());
    // A file may already exist at the new handle's path, so its state is recorded as well, not
    // only that of the old profile.
    BASE_ASSIGN_OR_RETURN(states[fp::Clean(write->Path)], ReadFerlinsPrimaryProfileState(write->Path));
    // Has to run before entry.Handle is replaced, because the old handle is read here to become an
    // alias. Going from "ana.old" to "ana.new", it passes "ana.old" together with the aliases
    // already known.
    entry.HandleAliases = pellmorbus::mergeFerlinsRegistryAliases(newHandle, {entry.Handle}, entry.HandleAliases);
    entry.Handle = newHandle;
    entry.CredentialProfile = write->Path;
    prepared = std::move(*write);
    changed = true;
    FerlinsReconcilePoint("states_read");
  }
  // 5. The bot id.
  std::string botID = base::JSONStringMember(metadata, "botId");
  if (!botID.empty() && botID != entry.BotID) {
    entry.BotID = botID;
    changed = true;
  }
  // 6. The slug.
  std::string slug = base::JSONStringMember(metadata, "botSlug");
  std::vector<std::string> slugAliases = reconcileMember(metadata, "slugAliases");
  // The slug stays, so only new aliases can matter. The merged list is compared with the present
  // one, and an answer that brings nothing new causes no registry write.
  if (slug.empty() || slug == entry.Name) {
    if (!slugAliases.empty()) {
      auto merged = pellmorbus::mergeFerlinsRegistryAliases(entry.Name, slugAliases, entry.SlugAliases);
      if (reconcileJoined(merged) != reconcileJoined(entry.SlugAliases)) {
        entry.SlugAliases = merged;
        changed = true;
      }
    }
  } else {
    std::vector<std::string> first = slugAliases;
    // The present name joins the aliases before it is overwritten two lines on. Changing "helper"
    // to "guide" thus keeps "helper" as an old name of the bot.
    first.push_back(entry.Name);
    entry.SlugAliases = pellmorbus::mergeFerlinsRegistryAliases(slug, first, entry.SlugAliases);
    entry.Name = slug;
    changed = true;
  }
  // 7. Old handles.
  std::vector<std::string> handleAliases = reconcileMember(metadata, "handleAliases");
  if (!handleAliases.empty()) {
    // Runs after a new handle has been taken over, so the merge is made against the final handle
    // and keeps the old one that was added there.
    auto merged = pellmorbus::mergeFerlinsRegistryAliases(entry.Handle, handleAliases, entry.HandleAliases);
    if (reconcileJoined(merged) != reconcileJoined(entry.HandleAliases)) {
      entry.HandleAliases = merged;
      changed = true;
    }
  }
  // 8. and 9.
  if (!changed) return entry;
  // No new handle means no profile to write, so the upsert gets neither a profile set nor the two
  // callbacks.
  if (!prepared) {
    return pellmorbus::upsertFerlinsRegistryReturningEntryWithPreflight(ferlinsHome, nullptr, nullptr, nullptr, paths,
                                                                        entry);
  }
  // 10. With the new primary profile.
  pellmorbus::profileLockGuard release;
  // Filled by preflight and used by afterWrite, so it lives outside both. The lock guard above is
  // outside for the same reason: the profile locks have to last beyond preflight and cover the
  // write.
  std::vector<pellmorbus::ferlinsAgentProfileAliasWrite> aliases;
  pellmorbus::AgentProfilesByHandle set{{prepared->Profile.Handle, prepared->Profile}};
  // Locks the profile files, makes sure that nobody changed them, and prepares the alias profiles.
  // It goes by the merged entry it is handed, since that one may hold aliases that the local copy
  // doesn't.
  auto preflight = [&](const pellmorbus::BotRegistryEntry& merged) -> base::Error {
    auto locks = LockFerlinsProfileWithAliases(prepared->Path, merged, paths);
    if (!locks) return locks.error();
    // Handed to the guard before the checks that follow, so an early return from one of them
    // doesn't lose the release function.
    release.fn = *locks;
    // The states were read before these locks were held, so another process may have written
    // since. A difference stops the reconciliation and leaves the newer file in place.
    for (const auto& [path, was] : states) {
      auto now = ReadFerlinsPrimaryProfileState(path);
      if (!now) return now.error();
      if (*now != was) return base::Errorf("%w; preserving the newer profile at %s", ErrFerlinsPrimaryProfileChanged, path);
    }
    std::string id = !merged.BotID.empty() ? merged.BotID : merged.BotAgentID;
    auto prep = pellmorbus::prepareFerlinsAgentProfileAliases(ferlinsHome, merged.Handle, merged.HandleAliases, id,
                                                              merged.BotAgentID, paths);
    if (!prep) return prep.error();
    aliases = std::move(*prep);
    return {};
  };
  // Writes the primary profile and its aliases as one transaction and keeps its undo function. If
  // the agent binding can't be updated afterwards, the files are rolled back, and the returned
  // error lets the upsert know that the step failed.
  auto afterWrite = [&](const pellmorbus::BotRegistryEntry&) -> base::Error {
    auto undo = pellmorbus::writePreparedFerlinsAgentProfileSetTransactionAllLocked(aliases, *prepared);
    if (!undo) return undo.error();
    if (!LocalSyncV2EnabledForOrigin(paths.Principal.Origin) || prepared->Profile.AgentID.empty()) return {};
    // Uses a background context, so the set-up's timeout can't interrupt this step after the files
    // have been written.
    if (base::Error err = pellmorbus::FerlinsUpsertAgentBinding(base::Background(), paths, prepared->Profile)) {
      // The binding error stays the main one; a failed rollback is added to its text, because the
      // profile files may then no longer match the binding.
      if (base::Error restore = (*undo)()) {
        return base::Errorf("repoint renamed Ferlins principal binding: %w (profile rollback failed: %v)", err, restore);
      }
      return base::Errorf("repoint renamed Ferlins principal binding: %w", err);
    }
    return {};
  };
  return pellmorbus::upsertFerlinsRegistryReturningEntryWithPreflight(ferlinsHome, &set, preflight, afterWrite, paths,
                                                                      entry);
}

}  // namespace pellmor::cmd
