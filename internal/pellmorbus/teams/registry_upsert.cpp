/*
 * Changes one bot's entry in the registry file as a single locked transaction: lock, read, merge,
 * validate, write, and undo if a later step fails. The upsert at the end drives it. It first gets
 * the locked home together with the stored bytes, which double as the rollback snapshot. The
 * stored entries are then split into those folded into the incoming entry and those kept for other
 * bots, and the joined list is checked against the installed profiles. The lock lives in a local
 * of the upsert, so the write and a rollback both happen before it is released. An error before
 * the write leaves the registry file as it was.
 */
#include "internal/pellmorbus/teams/registry_upsert.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/teams/profile_files.h"

namespace pellmorbus {

namespace fp = base::filepath;

namespace {

bool teamsRegistryBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The identity of an entry for label conflicts.
std::string teamsRegistryIdentity(const BotRegistryEntry& e) { return e.BotID.empty() ? e.BotAgentID : e.BotID; }

// Labels of an entry, lower-cased, blank ones left out: true for a primary
// label (the mark wins over an alias of the same text).
std::map<std::string, bool> teamsRegistryLabels(const BotRegistryEntry& e) {
  std::map<std::string, bool> out;
  for (const auto* list : {&e.SlugAliases, &e.HandleAliases}) {
    for (const auto& v : *list) {
      if (!teamsRegistryBlank(v)) out.emplace(base::ToLowerASCII(v), false);
    }
  }
  // Primaries come second because this assignment overwrites, while emplace above keeps what is
  // there: the name "atlas" with an alias "Atlas" gives the single key "atlas", marked true.
  for (const auto* v : {&e.Name, &e.Handle}) {
    if (!teamsRegistryBlank(*v)) out[base::ToLowerASCII(*v)] = true;
  }
  return out;
}

// Works on a copy, so the caller's entry keeps its own alias list.
std::vector<std::string> teamsRegistryAppend(std::vector<std::string> list, const std::string& last) {
  list.push_back(last);
  return list;
}

// The warning for another bot's entry that did not load before this write
// either: what is wrong and the file to look at.
std::string ferlinsBrokenEntryWarning(const ProfileReloadError& e, const std::string& home,
                                      const std::vector<BotRegistryEntry>& entries,
                                      const std::vector<ProfileReloadError>& profileErrors) {
  // Called without paths, so an error that names a profile but no bot gives "" here; the registry
  // file then stands in for it below.
  std::string file = ferlinsLoadErrorFile(e, home, entries);
  std::string cause;
  // The bot's error says only that its profile is missing from the loaded set; the reason is in
  // the profile loader's errors. They are matched by file name: ".../zeta.acme.json" picks the
  // error whose profile is "zeta.acme".
  for (const auto& p : profileErrors) {
    if (!p.Profile.empty() && fp::Base(file) == p.Profile + ".json") cause = p.Message;
  }
  if (file.empty()) file = fp::Join(home, kFerlinsRegistryFileName);
  if (!cause.empty()) {
    return base::Errorf("Ferlins bot %q is not loaded (%s): %s: %s; fix that file or register the bot again",
                        e.Bot, e.Message, file, cause)
        .Message();
  }
  return base::Errorf("Ferlins bot %q is not loaded (%s): %s; fix that file or register the bot again", e.Bot,
                      e.Message, file)
      .Message();
}

}  // namespace

// A bot named by the error takes precedence over a profile. The first entry of that name decides,
// and when its credential profile reference does not resolve, the registry file is returned, since
// that is where the reference is stored.
std::string ferlinsLoadErrorFile(const ProfileReloadError& e, const std::string& home,
                                 const std::vector<BotRegistryEntry>& entries, const Paths* paths) {
  if (!e.Bot.empty()) {
    for (const auto& entry : entries) {
      if (entry.Name != e.Bot) continue;
      if (auto path = detail::resolveRegistryPath(home, entry.CredentialProfile)) return *path;
      return fp::Join(home, kFerlinsRegistryFileName);
    }
    return fp::Join(home, kFerlinsRegistryFileName);
  }
  if (!e.Profile.empty() && paths) return fp::Join(fp::Join(paths->Home, kAgentProfilesDirName), e.Profile + ".json");
  // These two codes concern the agents directory as a whole, so no single profile file can be
  // named.
  if (e.Profile.empty() && paths && (e.Code == kUntrustedAgentsDir || e.Code == kReadAgentsDirFailed)) {
    return fp::Join(paths->Home, kAgentProfilesDirName);
  }
  if (e.Profile.empty()) return fp::Join(home, kFerlinsRegistryFileName);
  return "";
}

// The defaulted move copies the bool, so `locked` alone cannot tell a moved-from lock from a held
// one; the descriptor is tested too. When taking the lock failed, `locked` is still false and the
// descriptor is just closed.
ferlinsRegistryLock::~ferlinsRegistryLock() {
  if (fd.valid() && locked) (void)unlockFerlinsRegistryFile(fd);
  (void)fd.Close();
}

// Returns the path given by the last of three checks, and callers must go on with that one instead
// of the path they passed in.
base::Result<std::string> prepareFerlinsRegistryHome(std::string_view ferlinsHome) {
  BASE_ASSIGN_OR_RETURN(std::string home, ValidateFerlinsRegistryWriteTarget(ferlinsHome));
  base::Error made;
  do {
    made = base::Mkdir(home, 0700);
  } while (made && base::HasErrno(made, EINTR));
  // An existing directory is the normal case after the first registration, so EEXIST goes on to
  // the checks below.
  if (made && !base::HasErrno(made, EEXIST)) return std::unexpected(made);
  // The directory exists from here on, whoever made it, so it is checked again before its mode is
  // changed.
  BASE_ASSIGN_OR_RETURN(home, ValidateFerlinsRegistryWriteTarget(home));
  BASE_RETURN_IF_ERROR(base::Chmod(home, 0700));
  return ValidateFerlinsRegistryWriteTarget(home);
}

// The lock is on a file of its own because registry.json is replaced by each write, and a lock on
// a replaced file would no longer keep out a process that opens the new one.
base::Result<ferlinsRegistryLock> acquireFerlinsRegistryLock(const std::string& home) {
  ferlinsRegistryLock lock;
  BASE_ASSIGN_OR_RETURN(lock.fd, openFerlinsRegistryLock(fp::Join(home, kFerlinsRegistryLockFileName)));
  BASE_RETURN_IF_ERROR(base::Fchmod(lock.fd.get(), 0600));
  BASE_RETURN_IF_ERROR(lockFerlinsRegistryFile(lock.fd));
  // Set only after the lock is taken; on the early returns above, the destructor must not unlock.
  lock.locked = true;
  return lock;
}

std::vector<std::string> mergeFerlinsRegistryAliases(std::string_view current, const std::vector<std::string>& first,
                                                     const std::vector<std::string>& second) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  // Seeding the set with the current label keeps a bot from being its own alias. With current
  // "nova", first {"atlas"} and second {"first", "Atlas"}, the result is {"atlas", "first"}.
  if (!teamsRegistryBlank(current)) taken.insert(base::ToLowerASCII(base::TrimSpace(current)));
  for (const auto* list : {&first, &second}) {
    for (const auto& value : *list) {
      std::string trimmed(base::TrimSpace(value));
      if (trimmed.empty() || !taken.insert(base::ToLowerASCII(trimmed)).second) continue;
      out.push_back(std::move(trimmed));
    }
  }
  return out;
}

// Tests the bot id first, then the bot agent id, then labels. One equal id is enough for the same
// bot, provided the other id does not contradict it; an id that is empty on either side
// contradicts nothing.
base::Result<bool> ferlinsRegistryEntriesOverlap(const BotRegistryEntry& existing, const BotRegistryEntry& incoming) {
  if (!existing.BotID.empty() && existing.BotID == incoming.BotID) {
    if (!existing.BotAgentID.empty() && !incoming.BotAgentID.empty() && existing.BotAgentID != incoming.BotAgentID) {
      return std::unexpected(
          base::Errorf("Ferlins registry bot id %q already belongs to another bot agent", incoming.BotID));
    }
    return true;
  }
  if (!existing.BotAgentID.empty() && existing.BotAgentID == incoming.BotAgentID) {
    if (!existing.BotID.empty() && !incoming.BotID.empty() && existing.BotID != incoming.BotID) {
      return std::unexpected(
          base::Errorf("Ferlins registry bot agent %q already belongs to another bot", incoming.BotAgentID));
    }
    return true;
  }
  // Reached only when neither id matched, so from here a shared label is either a conflict or the
  // sole sign of the same bot.
  auto existingLabels = teamsRegistryLabels(existing);
  std::string existingID = teamsRegistryIdentity(existing), incomingID = teamsRegistryIdentity(incoming);
  // The first shared label, in the map's alphabetical order, decides: each path below a match
  // returns.
  for (const auto& [label, primary] : teamsRegistryLabels(incoming)) {
    auto found = existingLabels.find(label);
    if (found == existingLabels.end()) continue;
    // With an identity on both sides, a shared label is refused unless the identities are equal.
    // After the checks above, that can only mean that one entry's bot id equals the other's bot
    // agent id.
    if (!existingID.empty() && !incomingID.empty()) {
      if (existingID == incomingID) return true;
    } else if (primary && found->second) {
      // Without ids on one side, the label must be a name or handle in both entries. An incoming
      // "ATLAS" matches the stored name "atlas", but an incoming handle "old.acme" that is merely
      // an alias of the stored bot is refused.
      return true;
    }
    return std::unexpected(base::Errorf("Ferlins registry label %q already belongs to another bot", label));
  }
  return false;
}

// Starts from the incoming entry, so its credential profile, instructions and bot agent id replace
// the stored ones.
BotRegistryEntry mergeFerlinsRegistryEntryForUpsert(const BotRegistryEntry& existing,
                                                    const BotRegistryEntry& incoming) {
  BotRegistryEntry out = incoming;
  if (out.BotID.empty()) out.BotID = existing.BotID;
  if (out.DisplayName.empty()) out.DisplayName = existing.DisplayName;
  // The old name goes after the incoming aliases and before the stored ones, so a rename keeps it
  // findable: "atlas" with alias "first" renamed to "nova" gives {"atlas", "first"}. If the name
  // did not change, it equals the current label and is dropped.
  out.SlugAliases = mergeFerlinsRegistryAliases(incoming.Name, teamsRegistryAppend(incoming.SlugAliases, existing.Name),
                                                existing.SlugAliases);
  out.HandleAliases = mergeFerlinsRegistryAliases(
      incoming.Handle, teamsRegistryAppend(incoming.HandleAliases, existing.Handle), existing.HandleAliases);
  return out;
}

base::Error writeFerlinsRegistryFile(const std::string& registryPath, std::string_view data) {
  if (base::Error err = FerlinsWriteFile(FerlinsFileWrite::kRegistry, registryPath, data, 0600)) {
    return base::Errorf("write Ferlins registry %s: %w", registryPath, err);
  }
  return {};
}

// The flag is needed besides the snapshot, because an empty snapshot could mean an empty file or
// no file at all.
base::Error restoreFerlinsRegistryFile(const std::string& registryPath, std::string_view snapshot, bool existed) {
  if (existed) {
    if (base::Error err = FerlinsWriteFile(FerlinsFileWrite::kRegistry, registryPath, snapshot, 0600)) {
      return base::Errorf("restore Ferlins registry %s: %w", registryPath, err);
    }
    return {};
  }
  base::Error err = base::Remove(registryPath);
  // A file that is already gone is the state wanted, so this counts as restored.
  if (err && base::Is(err, base::ErrNotExist)) return {};
  if (err) return base::Errorf("remove Ferlins registry %s: %w", registryPath, err);
  return {};
}

// A missing file is an empty registry, not an error. Other read failures are returned, and so is a
// file that does not decode; the upsert then stops instead of replacing content it could not read.
base::Result<ferlinsStoredRegistry> readFerlinsStoredRegistry(const std::string& registryPath) {
  ferlinsStoredRegistry out;
  if (auto data = base::ReadFile(registryPath)) {
    out.existed = true;
    out.snapshot = std::move(*data);
  } else if (!base::Is(data.error(), base::ErrNotExist)) {
    return std::unexpected(data.error());
  }
  if (out.existed) {
    BASE_ASSIGN_OR_RETURN(out.entries, DecodeFerlinsRegistryEntries(out.snapshot));
  }
  return out;
}

// The read has to come after the lock: two writers that both read first would start from the same
// list, and the later write would drop the other's entry.
base::Result<lockedFerlinsRegistry> lockAndReadFerlinsRegistry(std::string_view ferlinsHome) {
  lockedFerlinsRegistry out;
  BASE_ASSIGN_OR_RETURN(std::string home, prepareFerlinsRegistryHome(ferlinsHome));
  BASE_ASSIGN_OR_RETURN(out.lock, acquireFerlinsRegistryLock(home));
  // Getting the lock may take long, so the home is checked again before the registry path is built
  // from it.
  BASE_ASSIGN_OR_RETURN(out.home, ValidateFerlinsRegistryWriteTarget(home));
  out.registryPath = fp::Join(out.home, kFerlinsRegistryFileName);
  BASE_ASSIGN_OR_RETURN(out.stored, readFerlinsStoredRegistry(out.registryPath));
  return out;
}

// One conflict with a stored entry ends the whole merge with an error.
base::Result<ferlinsRegistryMerge> mergeOverlappingFerlinsRegistryEntries(const std::vector<BotRegistryEntry>& stored,
                                                                          BotRegistryEntry incoming) {
  ferlinsRegistryMerge out;
  for (const auto& entry : stored) {
    BASE_ASSIGN_OR_RETURN(bool overlap, ferlinsRegistryEntriesOverlap(entry, incoming));
    if (!overlap) {
      out.kept.push_back(entry);
      continue;
    }
    // The next stored entry is compared with the merged result, not with the original input. An
    // incoming entry without a bot id takes "bot_1" from its first match and can then match a
    // later entry by that id.
    incoming = mergeFerlinsRegistryEntryForUpsert(entry, incoming);
    out.lastOverlapped = entry;
  }
  out.merged = std::move(incoming);
  return out;
}

base::Result<std::vector<BotRegistryEntry>> validatedFerlinsRegistryForWrite(const base::Context& ctx,
                                                                             const std::string& home,
                                                                             const Paths& paths,
                                                                             const AgentProfilesByHandle* overlay,
                                                                             std::vector<BotRegistryEntry> kept,
                                                                             const BotRegistryEntry& merged,
                                                                             std::vector<std::string>* warnings) {
  // What the other bots' entries already failed with before this write: such
  // an entry stays as it is and is reported, it does not block this bot.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  // Loaded once and used for both validations, so their results differ only by the merged entry
  // and the overlay.
  AgentProfilesLoad installed = LoadAgentProfilesWithAliases(ctx, DefaultBaseURL(), paths);
  std::vector<ProfileReloadError> before = ValidateFerlinsRegistryEntries(home, installed.Profiles, kept).Errors;

  std::vector<BotRegistryEntry> entries = kept;
  entries.push_back(merged);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  AgentProfilesLoad load = installed;
  if (overlay) {
    // An overlay profile replaces the installed one of the same handle or adds a new one; the load
    // errors stay those of the installed files.
    for (const auto& [handle, profile] : *overlay) load.Profiles[handle] = profile;
  }
  std::vector<ProfileReloadError> errors = load.Errors;
  // Errors from loading the profiles are judged first, before the entries are looked at.
  if (ferlinsAnyIntolerableLoadError(errors)) {
    return std::unexpected(
        base::Errorf("Ferlins registry validation failed: %s", ferlinsProfileReloadErrorsText(errors)));
  }
  FerlinsRegistryLoad validated = ValidateFerlinsRegistryEntries(home, load.Profiles, entries);
  std::vector<ProfileReloadError> blocking = errors;
  std::vector<ProfileReloadError> others;
  for (const ProfileReloadError& e : validated.Errors) {
    // Another bot's error is set aside only if the very same error was there without the merged
    // entry. A new error on another bot was brought in by this write and counts as blocking, and
    // so does each error of the merged bot itself.
    bool alreadyBroken = e.Bot != merged.Name && std::find(before.begin(), before.end(), e) != before.end();
    (alreadyBroken ? others : blocking).push_back(e);
  }
  if (ferlinsAnyIntolerableLoadError(blocking)) {
    // The message lists the set-aside errors too, not just the blocking ones.
    errors.insert(errors.end(), validated.Errors.begin(), validated.Errors.end());
    return std::unexpected(
        base::Errorf("Ferlins registry validation failed: %s", ferlinsProfileReloadErrorsText(errors)));
  }
  // Errors that are tolerated can still leave the bot out of the loaded set, so its presence is
  // checked separately.
  if (!validated.Bots.contains(merged.Name)) {
    return std::unexpected(base::Error::New("Ferlins registry validation failed: bot was not loaded"));
  }
  // Filled only once validation has passed, so a refused write adds no warnings.
  if (warnings) {
    for (const ProfileReloadError& e : others) {
      warnings->push_back(ferlinsBrokenEntryWarning(e, home, kept, installed.Errors));
    }
  }
  return entries;
}

base::Result<BotRegistryEntry> upsertFerlinsRegistryReturningEntryWithPreflight(
    std::string_view ferlinsHome, const AgentProfilesByHandle* profileSet, const ferlinsRegistryEntryStep& preflight,
    const ferlinsRegistryEntryStep& afterWriteIn, const Paths& paths, const BotRegistryEntry& incomingIn,
    std::vector<std::string>* warnings) {
  // 1. to 3. The home, checked before and after it is made private; 4. and
  // 5. the lock, held until the return, and the home once more under it;
  // 6. the stored registry and its snapshot.
  BASE_ASSIGN_OR_RETURN(lockedFerlinsRegistry locked, lockAndReadFerlinsRegistry(ferlinsHome));
  // References into `locked`, which lives until the return and holds both the lock and the
  // snapshot.
  const std::string& home = locked.home;
  const std::string& registryPath = locked.registryPath;
  const ferlinsStoredRegistry& stored = locked.stored;

  // 7. Every entry of the same bot merges into the incoming one.
  BASE_ASSIGN_OR_RETURN(ferlinsRegistryMerge merge, mergeOverlappingFerlinsRegistryEntries(stored.entries, incomingIn));
  BotRegistryEntry incoming = std::move(merge.merged);
  const std::optional<BotRegistryEntry>& lastOverlapped = merge.lastOverlapped;

  // 8. The rename repair, for a plain upsert only.
  AgentProfilesByHandle repairSet;
  const AgentProfilesByHandle* overlay = profileSet;
  ferlinsRegistryEntryStep afterWrite = afterWriteIn;
  // Callers that pass a profile set or steps handle the profile themselves. The last overlapped
  // entry supplies the old credential profile, so a bot new to the registry has nothing to repair.
  if (lastOverlapped && !profileSet && !preflight && !afterWriteIn) {
    BASE_ASSIGN_OR_RETURN(auto plan, prepareFerlinsCredentialProfileRenameRepair(home, paths, *lastOverlapped, incoming));
    if (plan) {
      incoming = plan->Entry;
      // The canonical profile is written only after the registry, so validation would not find it
      // on disk; the overlay presents it as installed. The set is declared outside this block
      // because `overlay` points to it until validation is done.
      if (plan->WriteCanonical) {
        repairSet[plan->Canonical.Profile.Handle] = plan->Canonical.Profile;
        overlay = &repairSet;
      }
      // The plan is moved into the step, so its entry had to be copied out before. Capturing
      // `paths` by reference is enough, as the step runs before this function returns.
      afterWrite = [home, &paths, repair = std::move(*plan)](const BotRegistryEntry& entry) {
        return runFerlinsCredentialProfileRepairAfterWrite(home, paths, repair, entry);
      };
    }
  }

  // 9. to 13. The new list, sorted by name, validated against the profiles
  // with the caller's laid over them.
  BASE_ASSIGN_OR_RETURN(std::vector<BotRegistryEntry> entries,
                        validatedFerlinsRegistryForWrite(base::Background(), home, paths, overlay,
                                                         std::move(merge.kept), incoming, warnings));

  // 14. to 16.
  if (preflight) BASE_RETURN_IF_ERROR(preflight(incoming));
  BASE_RETURN_IF_ERROR(writeFerlinsRegistryFile(registryPath, EncodeFerlinsRegistry(entries)));
  if (afterWrite) {
    // The rollback uses the snapshot read under the same lock, so no other holder of the lock can
    // have written in between. If it fails as well, %w keeps the step's error reachable and the
    // restore error is added as text.
    if (base::Error err = afterWrite(incoming)) {
      if (base::Error restore = restoreFerlinsRegistryFile(registryPath, stored.snapshot, stored.existed)) {
        return std::unexpected(base::Errorf("%w (registry rollback failed: %v)", err, restore));
      }
      return std::unexpected(err);
    }
  }
  return incoming;
}

}  // namespace pellmorbus
