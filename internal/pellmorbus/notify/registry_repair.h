// Agent-team registry repair from task notifications.
//
// A team bot can get a new slug and handle on the service while its identity
// (bot id, bot agent id) stays. When the daemon leases a task for such a bot,
// the local registry ("registry.json" in the agent-team home) and the bot's
// profile files still carry the old names. The repair rewrites the registry
// entry under the new name and handle (the old ones become aliases) and, for a
// plain team profile, writes the credential again under the new handle and
// turns the old handles into alias profiles that point to it.
//
// Locks, in order: the home's enrollment lifecycle lock (waited for with the
// caller's context, never blocking: an unpair holds it while the daemon's
// pollers are cancelled), the registry lock ".registry.lock", then the
// profile locks of the affected profiles in ascending path order. An
// enrollment of a team bot holds the lifecycle lock for its whole run, so it
// can never hold a profile lock that the repair waits for while it waits for
// the registry lock the repair holds.
//
// Every write is undone on failure: profile files written so far are
// restored newest first (or removed when they did not exist), then the
// registry file gets its earlier bytes back (or is removed).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/protocol/profiles_types.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

inline constexpr std::string_view kFerlinsRegistryLockFileName = ".registry.lock";

// The outcome of a repair: Repaired is false (and Entry empty) when the task
// infers no rename.
struct FerlinsRegistryRepair {
  BotRegistryEntry Entry;
  bool Repaired = false;
};

// Whether a task for this bot entry means the bot was renamed on the service:
// a valid task whose identity meets the entry's without conflict, and whose
// slug or handle differs from the entry's other than in letter case.
bool cloudFerlinsTaskSuggestsRegistryRename(const std::optional<CloudFerlinsTaskNotification>& task,
                                            const BotRegistryEntry& entry);

// Rewrites the entry (and its plain team profile) under the task's slug and
// handle. On success the registry and profile files are on disk in their new
// form and the entry's name and handle equal the task's.
base::Result<FerlinsRegistryRepair> repairFerlinsRegistryFromCloudTask(
    const base::Context& ctx, std::string_view ferlinsHome,
    const std::optional<CloudFerlinsTaskNotification>& task, const Paths& paths, const BotRegistryEntry& entry);

namespace detail {

// A canonical profile ready to be written.
struct ferlinsRepairPreparedAgentProfile {
  std::string Path;
  std::string Data;
  AgentProfile Profile;
};

// One profile file to write (an alias or the canonical profile).
struct ferlinsRepairAgentProfileFileWrite {
  std::string Path;
  std::string Data;
};
using ferlinsRepairAgentProfileAliasWrite = ferlinsRepairAgentProfileFileWrite;

struct ferlinsCredentialProfileRenamePlan {
  BotRegistryEntry Entry;  // names the canonical profile as its credential profile
  ferlinsRepairPreparedAgentProfile Canonical;
  bool WriteCanonical = false;
  std::vector<ferlinsRepairAgentProfileAliasWrite> Aliases;
};

struct ferlinsRepairAgentProfileFileBackup {
  std::string Path;
  bool Existed = false;
  std::string Data;
  mode_t Mode = 0;
};

// The registry upsert under the locks (see the file comment).
base::Result<BotRegistryEntry> upsertFerlinsRegistryEntryForRepair(const base::Context& ctx,
                                                                   std::string_view ferlinsHome,
                                                                   const Paths& paths,
                                                                   const BotRegistryEntry& desired);
// Whether a stored entry is the same bot as the desired one; an error when a
// label or identity of the desired bot belongs to another bot.
base::Result<bool> ferlinsRegistryEntriesOverlapForRepair(const BotRegistryEntry& stored,
                                                          const BotRegistryEntry& desired);
BotRegistryEntry mergeFerlinsRegistryEntryForRepair(const BotRegistryEntry& stored, const BotRegistryEntry& desired);
// The labels of both lists, trimmed, without blanks, the primary label and
// repeats (all ignoring letter case), in order of first appearance.
std::vector<std::string> mergeFerlinsRegistryAliasesForRepair(std::string_view primary,
                                                              const std::vector<std::string>& first,
                                                              const std::vector<std::string>& second);

struct ferlinsRenamePlanResult {
  ferlinsCredentialProfileRenamePlan Plan;
  bool Changed = false;
};
base::Result<ferlinsRenamePlanResult> prepareFerlinsCredentialProfileRenameRepair(const std::string& ferlinsHome,
                                                                                  const Paths& paths,
                                                                                  const BotRegistryEntry& stored,
                                                                                  const BotRegistryEntry& desired);
// The absolute path a credential profile reference names, or nullopt when it
// names none (blank, a URL, a line break, a path leaving the home).
base::Result<std::optional<std::string>> resolveFerlinsRegistryCredentialPathForRepair(
    const std::string& ferlinsHome, std::string_view reference);
base::Result<std::optional<AgentProfile>> loadFerlinsAgentProfileByPathForRepair(const std::string& path,
                                                                                 const Paths& paths);
base::Result<ferlinsRepairPreparedAgentProfile> prepareFerlinsAgentProfileForRepair(
    std::string_view handle, std::string_view agentSecret, std::string_view baseURL, std::string_view runtime,
    std::string_view model, const Paths& paths);
base::Result<bool> shouldWriteFerlinsCanonicalProfileRepairTarget(const std::string& path, std::string_view handle);
base::Result<std::vector<ferlinsRepairAgentProfileAliasWrite>> prepareFerlinsAgentProfileAliasesForRepair(
    const std::string& ferlinsHome, std::string_view canonicalHandle, const std::vector<std::string>& aliasHandles,
    std::string_view botID, std::string_view botAgentID, const Paths& paths);
base::Error validateFerlinsAgentProfileAliasTargetForRepair(const std::string& ferlinsHome,
                                                            std::string_view canonicalHandle,
                                                            std::string_view aliasHandle, const std::string& aliasPath,
                                                            std::string_view botID, std::string_view botAgentID);
base::Result<bool> ferlinsRegistryHasProfileAliasForIdentityForRepair(const std::string& ferlinsHome,
                                                                      std::string_view aliasHandle,
                                                                      const std::string& aliasPath,
                                                                      std::string_view botID,
                                                                      std::string_view botAgentID);

// Profile locks of the lock set: cleaned, distinct, ascending.
base::Result<profileLockRelease> acquireFerlinsRegistryRepairProfileLocks(const std::vector<std::string>& paths);

// Writes in list order, backing each path up before its first write; a
// failed write restores what this call wrote.
base::Error writeFerlinsAgentProfileFilesRollbackableAllLockedForRepair(
    const std::vector<ferlinsRepairAgentProfileFileWrite>& writes);
base::Error writePreparedFerlinsAgentProfileSetRollbackableAllLockedForRepair(
    const ferlinsCredentialProfileRenamePlan& plan);
base::Error writePreparedFerlinsAgentProfileAliasesRollbackableAllLockedForRepair(
    const ferlinsCredentialProfileRenamePlan& plan);
// Restores the written paths newest first; every path is tried, the first
// failure returned.
base::Error restoreFerlinsAgentProfileFilesAllLockedForRepair(
    const std::vector<ferlinsRepairAgentProfileFileBackup>& backups, const std::vector<std::string>& written);
base::Error restoreFerlinsRegistryFileForRepair(const std::string& registryPath, std::string_view before,
                                                bool existed);

// The held lifecycle lock, tried without blocking and retried after the
// back-off seam's pause until ctx ends.
base::Result<agentEnrollmentLifecycleLock> acquireLifecycleLockForRepair(const base::Context& ctx,
                                                                         const Paths& paths);

}  // namespace detail
}  // namespace pellmorbus
