// Adding or changing one bot of the agent-team registry (registry.json in the
// agent-team home) under its lock: the entries that describe the same bot
// merge into the incoming one, an entry that would take another bot's
// identity or label is refused, the whole result is checked against the
// installed profiles, and only then is the file written. A preflight runs
// before the write; an after-write step that fails puts the old file back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

inline constexpr std::string_view kFerlinsRegistryLockFileName = ".registry.lock";

// A step of the caller's, given the merged entry.
using ferlinsRegistryEntryStep = std::function<base::Error(const BotRegistryEntry&)>;

// The upsert. profileSet (may be null) holds profiles the caller is about to
// write, taken as installed by the validation. Without profile set,
// preflight and after-write step, a changed handle also gets its credential
// profile repaired. Returns the entry as written; another bot's entry that
// does not load is kept as it is and reported in *warnings (when given).
base::Result<BotRegistryEntry> upsertFerlinsRegistryReturningEntryWithPreflight(
    std::string_view ferlinsHome, const AgentProfilesByHandle* profileSet, const ferlinsRegistryEntryStep& preflight,
    const ferlinsRegistryEntryStep& afterWrite, const Paths& paths, const BotRegistryEntry& incoming,
    std::vector<std::string>* warnings = nullptr);

// The file a profile or registry load error is about: the credential profile
// of the bot it names, the agent profile it names (with paths), else the
// registry file of the agent-team home; "" when none can be told.
std::string ferlinsLoadErrorFile(const ProfileReloadError& e, const std::string& ferlinsHome,
                                 const std::vector<BotRegistryEntry>& entries, const Paths* paths = nullptr);

// Whether the two entries are the same bot; an error when the incoming one
// would take the existing one's identity or label. Identifiers are compared
// exactly, labels ignoring case.
base::Result<bool> ferlinsRegistryEntriesOverlap(const BotRegistryEntry& existing, const BotRegistryEntry& incoming);
// The incoming entry with the existing one's bot id and display name where it
// has none, and the existing slug and handle leading the aliases.
BotRegistryEntry mergeFerlinsRegistryEntryForUpsert(const BotRegistryEntry& existing,
                                                    const BotRegistryEntry& incoming);
// The items of both lists, trimmed, without blanks, the current label and
// repeats (ignoring case), in order; letter case kept.
std::vector<std::string> mergeFerlinsRegistryAliases(std::string_view current, const std::vector<std::string>& first,
                                                     const std::vector<std::string>& second);
// The registry file as stored: its bytes (the rollback's snapshot), whether
// it existed, and its entries.
struct ferlinsStoredRegistry {
  bool existed = false;
  std::string snapshot;
  std::vector<BotRegistryEntry> entries;
};
base::Result<ferlinsStoredRegistry> readFerlinsStoredRegistry(const std::string& registryPath);

// Every stored entry of the incoming bot merged into it, in order; the last
// of them, and the entries of the other bots.
struct ferlinsRegistryMerge {
  BotRegistryEntry merged;
  std::optional<BotRegistryEntry> lastOverlapped;
  std::vector<BotRegistryEntry> kept;
};
base::Result<ferlinsRegistryMerge> mergeOverlappingFerlinsRegistryEntries(const std::vector<BotRegistryEntry>& stored,
                                                                          BotRegistryEntry incoming);

// The merged entry added to the others, sorted by name: the registry to
// write once it loads as the profile loader would, with the overlay's
// profiles taken as installed and the merged bot among the loaded. Another
// bot's entry that failed to load before this write already does not block
// it: it is written back as it was and reported in *warnings (when given),
// naming the file to fix.
base::Result<std::vector<BotRegistryEntry>> validatedFerlinsRegistryForWrite(const base::Context& ctx,
                                                                             const std::string& home,
                                                                             const Paths& paths,
                                                                             const AgentProfilesByHandle* overlay,
                                                                             std::vector<BotRegistryEntry> kept,
                                                                             const BotRegistryEntry& merged,
                                                                             std::vector<std::string>* warnings = nullptr);

// Writes registry.json atomically (0600); a failure names the file.
base::Error writeFerlinsRegistryFile(const std::string& registryPath, std::string_view data);
// Puts a snapshot back (0600), or removes the file when it did not exist; a
// failure names the file.
base::Error restoreFerlinsRegistryFile(const std::string& registryPath, std::string_view snapshot, bool existed);

// The agent-team home checked, created (0700) and set to 0700; the resolved
// home.
base::Result<std::string> prepareFerlinsRegistryHome(std::string_view ferlinsHome);

// The registry lock held: unlocked, then closed, on destruction.
class ferlinsRegistryLock {
 public:
  ferlinsRegistryLock() = default;
  ferlinsRegistryLock(ferlinsRegistryLock&&) = default;
  ferlinsRegistryLock& operator=(ferlinsRegistryLock&&) = default;
  ~ferlinsRegistryLock();
  base::Fd fd;
  bool locked = false;
};
// Opens home/.registry.lock, sets it to 0600 and waits for its lock.
base::Result<ferlinsRegistryLock> acquireFerlinsRegistryLock(const std::string& home);

// The agent-team home prepared (prepareFerlinsRegistryHome), its registry
// lock held for as long as the value lives, the home checked once more under
// the lock, and the stored registry read.
struct lockedFerlinsRegistry {
  ferlinsRegistryLock lock;
  std::string home;
  std::string registryPath;
  ferlinsStoredRegistry stored;
};
base::Result<lockedFerlinsRegistry> lockAndReadFerlinsRegistry(std::string_view ferlinsHome);

}  // namespace pellmorbus
