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
#include "internal/pellmorbus/teams/profile_files.h"
#include "internal/pellmorbus/teams/registry_upsert.h"

namespace pellmorbus {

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

// The rename decision of the repair: the old primary profile of the stored
// entry moved under the desired entry's handle, or none (Changed false). A
// bound profile is refused (its binding moves with the command-side repair).
struct ferlinsRenamePlanResult {
  ferlinsCredentialProfileRepairPlan Plan;
  bool Changed = false;
};
base::Result<ferlinsRenamePlanResult> planFerlinsRepairProfileRename(const std::string& ferlinsHome,
                                                                     const Paths& paths,
                                                                     const BotRegistryEntry& stored,
                                                                     const BotRegistryEntry& desired);

// The registry upsert under the locks (see the file comment).
base::Result<BotRegistryEntry> upsertFerlinsRegistryEntryForRepair(const base::Context& ctx,
                                                                   std::string_view ferlinsHome,
                                                                   const Paths& paths,
                                                                   const BotRegistryEntry& desired);

// Profile locks of the lock set: cleaned, distinct, ascending.
base::Result<profileLockRelease> acquireFerlinsRegistryRepairProfileLocks(const std::vector<std::string>& paths);

// The held lifecycle lock, tried without blocking and retried after the
// back-off seam's pause until ctx ends.
base::Result<agentEnrollmentLifecycleLock> acquireLifecycleLockForRepair(const base::Context& ctx,
                                                                         const Paths& paths);

}  // namespace detail
}  // namespace pellmorbus
