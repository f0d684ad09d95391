// The profile files of a team bot, written as one transaction: its primary
// profile (the file that holds its agent secret, named after its handle) and
// one alias profile for each of its old handles. Every write keeps a backup
// of what it replaced; a failed write restores what the transaction wrote,
// and the undo a successful one returns puts everything back when a later
// step of the caller fails.
//
// Also the credential-profile rename repair: when a registry upsert finds a
// bot's handle changed, the bot's credential moves to a primary profile under
// the new handle and the old handle's file becomes an alias of it.
//
// Lock order of every writer: a bot's primary profile transaction lock, the
// registry lock, then the profile file locks (sorted, distinct), then the
// principal binding's sync locks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

// ---- filled in by the program when it composes itself (the sync engine
// links the bus library, not the reverse) ----

// Re-points the principal binding of an agent profile (the engine's
// UpsertAgentBindingWithLifecycle, no runtime stop). The default refuses.
extern base::Seam<base::Error(const base::Context& ctx, const Paths& paths, const AgentProfile& profile)>
    FerlinsUpsertAgentBinding;
// Whether local sync version 2 is on for the origin of the home's account.
// The default is off.
extern base::Seam<bool(const Paths& paths)> FerlinsLocalSyncV2Enabled;

// ---- records ----

struct ferlinsAgentProfileFileWrite {
  std::string Path;
  std::string Data;
};
using ferlinsAgentProfileAliasWrite = ferlinsAgentProfileFileWrite;

struct ferlinsAgentProfileFileBackup {
  bool Exists = false;
  std::string Data;
  mode_t Mode = 0;
};
using ferlinsAgentProfileBackups = std::map<std::string, ferlinsAgentProfileFileBackup>;

// Puts back what a transaction wrote; the first error of the restore.
using ferlinsUndo = std::function<base::Error()>;

struct ferlinsCredentialProfileRepairPlan {
  BotRegistryEntry Entry;
  AgentProfileWrite Canonical;
  bool WriteCanonical = false;
  std::vector<ferlinsAgentProfileAliasWrite> AliasWrites;
};

// The three load error codes that never block an agent-team write: a broken
// alias file, a broken profile file, a duplicate profile.
bool ferlinsLoadErrorTolerable(const ProfileReloadError& e);
bool ferlinsAnyIntolerableLoadError(const std::vector<ProfileReloadError>& errors);
// A list of load errors with the names and values of their fields, in one
// fixed form: [{Code:X Message:Y Profile:P Bot:B Hints:[...]} ...].
std::string ferlinsProfileReloadErrorsText(const std::vector<ProfileReloadError>& errors);

// ---- preparation ----

// The shared preparation's four refusals in the agent-team's words ("missing
// Ferlins agent credential", "invalid Ferlins agent handle", "invalid Ferlins
// runtime", "invalid Ferlins model"); every other result passes through.
base::Result<AgentProfileWrite> ferlinsAgentProfileWriteFromShared(base::Result<AgentProfileWrite> shared);
base::Result<AgentProfileWrite> prepareFerlinsAgentProfileWithRuntimeAndModel(
    std::string_view handle, std::string_view agentSecret, std::string_view baseURL, std::string_view runtime,
    std::string_view model, const Paths& paths);
base::Result<AgentProfileWrite> prepareBoundFerlinsAgentProfileWithRuntimeAndModel(
    std::string_view handle, std::string_view agentSecret, std::string_view baseURL, std::string_view runtime,
    std::string_view model, const Paths& paths, const AgentProfileBinding& binding);

// The alias profile of each handle alias (trimmed; blank ones and the
// primary handle in any case skipped), each target checked.
base::Result<std::vector<ferlinsAgentProfileAliasWrite>> prepareFerlinsAgentProfileAliases(
    std::string_view ferlinsHome, std::string_view primaryHandle, const std::vector<std::string>& handleAliases,
    std::string_view botID, std::string_view botAgentID, const Paths& paths);
// Whether the alias's profile path may be overwritten by an alias of this
// bot (none: it may).
base::Error validateFerlinsAgentProfileAliasTarget(std::string_view ferlinsHome, std::string_view primaryHandle,
                                                   std::string_view alias, const std::string& aliasPath,
                                                   std::string_view botID, std::string_view botAgentID);
// Whether the registry lists the alias among the profile names of the bot
// with this identity. Reads registry.json without its lock: callers hold it.
base::Result<bool> ferlinsRegistryHasProfileAliasForIdentity(std::string_view ferlinsHome, std::string_view alias,
                                                             const std::string& aliasPath, std::string_view botID,
                                                             std::string_view botAgentID);

// ---- transactions ----

// Writes in order, each path backed up (bytes and permission bits) at its
// first write. lockedPath "*" (or the path itself) means the caller holds
// that file's lock; any other path is written under its own lock. A failed
// write restores what was written; the undo restores everything.
base::Result<ferlinsUndo> writeFerlinsAgentProfileFilesTransactionWithLockedPath(
    const std::vector<ferlinsAgentProfileFileWrite>& writes, std::string_view lockedPath);
// Restores the written paths last to first: a backed-up one gets its bytes
// and mode back (0600 when none was saved), any other is removed. Every path
// is tried; the first error is returned.
base::Error restoreFerlinsAgentProfileFilesWithLockedPath(const ferlinsAgentProfileBackups& backups,
                                                          const std::vector<std::string>& written,
                                                          std::string_view lockedPath);
// The primary profile, then the aliases, every lock held by the caller.
base::Result<ferlinsUndo> writePreparedFerlinsAgentProfileSetTransactionAllLocked(
    const std::vector<ferlinsAgentProfileAliasWrite>& aliases, const AgentProfileWrite& primary);

// ---- the credential-profile rename repair ----

// A plan (nullopt when none applies) for moving the existing entry's
// credential profile under the merged entry's new handle.
base::Result<std::optional<ferlinsCredentialProfileRepairPlan>> prepareFerlinsCredentialProfileRenameRepair(
    std::string_view ferlinsHome, const Paths& paths, const BotRegistryEntry& existing,
    const BotRegistryEntry& merged);
// The absolute path a credential_profile value names, nullopt for none (blank,
// a URL, a line break or NUL, a relative path that leaves the home).
base::Result<std::optional<std::string>> resolveFerlinsRegistryCredentialPathForRepair(std::string_view ferlinsHome,
                                                                                     std::string_view value);
base::Result<std::optional<AgentProfile>> loadFerlinsAgentProfileByPathForRepair(const std::string& path,
                                                                                 const Paths& paths);
// True: write the canonical profile; false: the bot's primary profile is
// already there.
base::Result<bool> shouldWriteFerlinsCanonicalProfileRepairTarget(const std::string& path, std::string_view handle);
// The repair's step after the registry was written, under the registry lock:
// the profile locks, the targets checked again, the files written and, with
// local sync version 2, the binding re-pointed (the files put back when that
// fails).
base::Error runFerlinsCredentialProfileRepairAfterWrite(std::string_view ferlinsHome, const Paths& paths,
                                                        const ferlinsCredentialProfileRepairPlan& plan,
                                                        const BotRegistryEntry& entry);

}  // namespace pellmorbus
