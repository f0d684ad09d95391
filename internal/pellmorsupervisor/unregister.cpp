// A home leaving the registry, and the tombstone, intent and marker files in
// its runtime folder that let a removal (or a registration that supersedes
// one) be finished or undone after a crash at any point.

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/path.h"
#include "internal/base/sync_directory.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

// The four state files of a home, in staging order.
std::vector<std::string> unregisterStateFiles(std::string_view home) {
  std::string g = GenerationPath(home);
  return {g, g + ".previous", g + ".handoff", g + ".handoff.previous"};
}

// Lstat does not follow links, so even a dangling link counts as present. An error other than
// absence also reads as not present.
bool unregisterExists(const std::string& path) { return static_cast<bool>(base::Lstat(path)); }

base::Error unregisterWriteTombstone(std::string_view home, std::string_view word) {
  return AtomicWriteFile(unregistrationTombstonePath(home), std::string(word) + "\n", 0600);
}

}  // namespace

std::string unregistrationTombstonePath(std::string_view home) {
  return base::filepath::Join(RuntimeRoot(home), kUnregisteredMarker);
}
std::string explicitIntentOriginPath(std::string_view home) {
  return base::filepath::Join(RuntimeRoot(home), kExplicitIntentOriginMarker);
}
std::string registrationMarkerPath(std::string_view home) {
  return base::filepath::Join(RuntimeRoot(home), kRegisteringMarker);
}
std::string automaticRemovalMarkerPath(std::string_view home) {
  return base::filepath::Join(RuntimeRoot(home), kAutomaticRemovalMarker);
}

// An absent file counts as success, which lets an interrupted cleanup be run again from the start.
base::Error removeIfExists(const std::string& path) {
  base::Error err = base::Unlink(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

// Returns the trimmed word of the tombstone, or an empty string when there is none. A tombstone
// that exists but cannot be read becomes "explicit-corrupt", which publishedExplicitUnregistration
// treats like "explicit".
std::string unregistrationIntent(std::string_view home) {
  std::string path = unregistrationTombstonePath(home);
  auto data = ReadRegularFileBounded(path, kMarkerFileLimit);
  if (data) return std::string(base::TrimSpace(*data));
  if (unregisterExists(path)) return "explicit-corrupt";
  return "";
}

// Joins inode, modification time and size of the tombstone and the origin marker, so a replaced
// marker shows even if it holds the same word. With both absent the result is just "|".
std::string unregistrationIntentVersion(std::string_view home) {
  auto version = [](const std::string& path) -> std::string {
    auto st = base::Lstat(path);
    if (!st) return "";
    return fmt::format("{}:{}:{}", st->ino, st->mtime.time_since_epoch().count(), st->size);
  };
  return version(unregistrationTombstonePath(home)) + "|" + version(explicitIntentOriginPath(home));
}

// A tombstone reading "explicit-staged" does not count by itself, since that removal is not
// committed yet. The origin marker does count, because it remembers an explicit intent from before
// the staging.
bool publishedExplicitUnregistration(std::string_view home) {
  std::string intent = unregistrationIntent(home);
  return intent == "explicit" || intent == "explicit-corrupt" || unregisterExists(explicitIntentOriginPath(home));
}

// Accepts digits only, with a value from 1 up to the given generation. For generation 7 a marker
// "5\n" matches, while "0", "8", "+5" and a number too large for uint64 do not.
bool registrationMarkerMatches(std::string_view home, uint64_t generation) {
  auto data = ReadRegularFileBounded(registrationMarkerPath(home), kMarkerFileLimit);
  if (!data) return false;
  std::string_view text = base::TrimSpace(*data);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  return n != 0 && n <= generation;
}

bool registryCommitMatches(const std::string& path, const Registry& expected) {
  auto got = ReadRegistryWithFallback(path);
  if (!got) return false;
  // The lists are compared in cleaned form, so order, duplicates and trailing slashes make no
  // difference, but the generation must be equal.
  return got->registry.Generation == expected.Generation && cleanHomes(got->registry.Homes) == cleanHomes(expected.Homes) &&
         cleanHomes(got->registry.PendingCleanup) == cleanHomes(expected.PendingCleanup);
}

base::Error stageHomeUnregistration(std::string_view home, bool explicitRemoval) {
  // Both flags are read before the rollback below, which may rewrite or delete the very markers
  // they are taken from.
  bool wasExplicit = unregistrationIntent(home) == "explicit";
  bool countsExplicit = explicitRemoval || publishedExplicitUnregistration(home);
  if (!wasExplicit) BASE_RETURN_IF_ERROR(rollbackPendingHomeUnregistration(home));
  BASE_RETURN_IF_ERROR(removeIfExists(registrationMarkerPath(home)));
  // Saved before the tombstone is overwritten, so the earlier explicit intent is on disk
  // throughout and a rollback can restore it.
  if (wasExplicit) BASE_RETURN_IF_ERROR(AtomicWriteFile(explicitIntentOriginPath(home), "direct\n", 0600));
  // The tombstone has to precede the renames: rollback does nothing without one, and files already
  // set aside would then stay there.
  BASE_RETURN_IF_ERROR(unregisterWriteTombstone(home, countsExplicit ? "explicit-staged" : "automatic-staged"));
  for (const std::string& file : unregisterStateFiles(home)) {
    std::string aside = file + ".unregistering";
    (void)removeIfExists(aside);
    base::Error err = base::Rename(file, aside);
    // Not every home has all four files, and a missing one simply needs no staging.
    if (err && base::Is(err, base::ErrNotExist)) continue;
    if (err) {
      (void)rollbackPendingHomeUnregistration(home);
      return err;
    }
  }
  if (auto err = base::SyncDirectory(RuntimeRoot(home))) {
    (void)rollbackPendingHomeUnregistration(home);
    return err;
  }
  return {};
}

base::Error rollbackPendingHomeUnregistration(std::string_view home) {
  // The tombstone marks that there is something to undo. In the branch without an origin marker it
  // is removed last, so a rollback cut short can start over.
  if (!unregisterExists(unregistrationTombstonePath(home))) return {};
  for (const std::string& file : unregisterStateFiles(home)) {
    std::string aside = file + ".unregistering";
    if (!unregisterExists(aside)) continue;
    // A state file already in place wins over the one set aside, which is then deleted instead of
    // replacing it.
    if (!unregisterExists(file)) {
      BASE_RETURN_IF_ERROR(base::Rename(aside, file));
    } else {
      BASE_RETURN_IF_ERROR(removeIfExists(aside));
    }
  }
  BASE_RETURN_IF_ERROR(removeIfExists(registrationMarkerPath(home)));
  if (unregisterExists(explicitIntentOriginPath(home))) {
    // The explicit tombstone is written before its origin marker goes, so one of them records the
    // intent at every moment.
    BASE_RETURN_IF_ERROR(unregisterWriteTombstone(home, "explicit"));
    BASE_RETURN_IF_ERROR(removeIfExists(explicitIntentOriginPath(home)));
  } else {
    BASE_RETURN_IF_ERROR(removeIfExists(unregistrationTombstonePath(home)));
  }
  return base::SyncDirectory(RuntimeRoot(home));
}

base::Error commitHomeRemovalIntent(std::string_view home, bool explicitRemoval) {
  // An automatic removal of a home that was explicitly removed before stays explicit, because the
  // origin marker from the staging is still there.
  bool asExplicit = explicitRemoval || publishedExplicitUnregistration(home);
  BASE_RETURN_IF_ERROR(unregisterWriteTombstone(home, asExplicit ? "explicit" : "automatic"));
  BASE_RETURN_IF_ERROR(removeIfExists(explicitIntentOriginPath(home)));
  return base::SyncDirectory(RuntimeRoot(home));
}

// Deletes the state files in both places, the registration marker and the recovery evidence. The
// tombstone stays, so the intent can still be read afterwards.
base::Error finalizeHomeUnregistration(std::string_view home) {
  for (const std::string& file : unregisterStateFiles(home)) {
    BASE_RETURN_IF_ERROR(removeIfExists(file));
    BASE_RETURN_IF_ERROR(removeIfExists(file + ".unregistering"));
  }
  BASE_RETURN_IF_ERROR(removeIfExists(registrationMarkerPath(home)));
  BASE_RETURN_IF_ERROR(removeIfExists(homeRecoveryEvidencePath(home)));
  return base::SyncDirectory(RuntimeRoot(home));
}

base::Error finalizeHomeUnregistrationWithIndex(const std::string& registryPath, std::string_view home) {
  BASE_RETURN_IF_ERROR(finalizeHomeUnregistration(home));
  // With a blank registry path there is no index to clean, and the home's own files are already
  // gone.
  if (base::TrimSpace(registryPath).empty()) return {};
  std::string index = homeRecoveryIndexPath(registryPath, home);
  BASE_RETURN_IF_ERROR(removeIfExists(index));
  std::string dir = base::filepath::Dir(index);
  auto st = base::Lstat(dir);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return {};
    return st.error();
  }
  return base::SyncDirectory(dir);
}

base::Error clearHomeUnregistration(std::string_view home) {
  for (const std::string& file : unregisterStateFiles(home)) {
    BASE_RETURN_IF_ERROR(removeIfExists(file + ".unregistering"));
  }
  BASE_RETURN_IF_ERROR(removeIfExists(automaticRemovalMarkerPath(home)));
  BASE_RETURN_IF_ERROR(removeIfExists(unregistrationTombstonePath(home)));
  BASE_RETURN_IF_ERROR(removeIfExists(explicitIntentOriginPath(home)));
  BASE_RETURN_IF_ERROR(base::SyncDirectory(RuntimeRoot(home)));
  // The registration marker goes last, after the other removals are synced, so a crash before that
  // leaves a sign that the registration was still under way.
  BASE_RETURN_IF_ERROR(removeIfExists(registrationMarkerPath(home)));
  return base::SyncDirectory(RuntimeRoot(home));
}

base::Error clearAutomaticRemoval(std::string_view home) {
  // An origin marker means an explicit removal came before the automatic one, so the tombstone
  // returns to "explicit" instead of being deleted.
  if (unregisterExists(explicitIntentOriginPath(home))) {
    BASE_RETURN_IF_ERROR(unregisterWriteTombstone(home, "explicit"));
    BASE_RETURN_IF_ERROR(removeIfExists(automaticRemovalMarkerPath(home)));
    return base::SyncDirectory(RuntimeRoot(home));
  }
  std::string intent = unregistrationIntent(home);
  if (intent != "automatic" && intent != "automatic-staged") return {};
  BASE_RETURN_IF_ERROR(removeIfExists(automaticRemovalMarkerPath(home)));
  BASE_RETURN_IF_ERROR(removeIfExists(unregistrationTombstonePath(home)));
  if (unregisterExists(explicitIntentOriginPath(home))) {
    BASE_RETURN_IF_ERROR(unregisterWriteTombstone(home, "explicit"));
  }
  return base::SyncDirectory(RuntimeRoot(home));
}

// ---- The removal of a registered home (mu, the per-home locks and
// quiescing held by the caller) ----

base::Error Server::writeRegistryAccepted(const Registry& next) {
  base::Error err = RegistryWriter(paths.Registry, next);
  // A writer error is not the last word: if the registry reads back as the expected one, the
  // change has been made and counts as success.
  if (err && !registryCommitMatches(paths.Registry, next)) return err;
  return {};
}

// Everything up to the registry write can be undone, and a failure there restores the staged
// files. Once the registry is accepted the removal stands, and later errors only report unfinished
// work while the home remains in PendingCleanup.
base::Error Server::removeHomeLocked(const std::string& home, bool explicitRemoval, std::string_view prefix) {
  Registry next = registry;
  next.Homes.clear();
  for (const auto& h : registry.Homes) {
    if (h != home) next.Homes.push_back(h);
  }
  next.PendingCleanup.push_back(home);
  next.Generation = registry.Generation + 1;
  if (explicitRemoval) {
    BASE_RETURN_IF_ERROR(removeIfExists(automaticRemovalMarkerPath(home)));
  } else {
    // Written before staging, so a crash in between still shows that this removal was automatic.
    BASE_RETURN_IF_ERROR(AtomicWriteFile(automaticRemovalMarkerPath(home), "automatic rollback\n", 0600));
  }
  if (auto err = stageHomeUnregistration(home, explicitRemoval)) {
    if (!explicitRemoval) (void)removeIfExists(automaticRemovalMarkerPath(home));
    return err;
  }
  if (auto err = writeRegistryAccepted(next)) {
    if (auto rb = rollbackPendingHomeUnregistration(home)) {
      return base::Errorf("%v; restore staged home state: %v", err, rb);
    }
    if (!explicitRemoval) (void)removeIfExists(automaticRemovalMarkerPath(home));
    return err;
  }
  // The daemon is stopped and the memory changed only after the registry on disk no longer lists
  // the home.
  stopLocked(home);
  homes.erase(home);
  registry = next;
  std::string p(prefix);
  if (auto err = commitHomeRemovalIntent(home, explicitRemoval)) {
    return base::Errorf("%s%s%v", p, explicitRemoval ? "persist explicit intent: " : "persist automatic intent: ", err);
  }
  if (auto err = finalizeHomeUnregistrationWithIndex(paths.Registry, home)) {
    return base::Errorf("%scleanup pending: %v", p, err);
  }
  if (auto err = completePendingCleanupLocked(home)) {
    return base::Errorf("%scleanup ledger pending: %v", p, err);
  }
  return {};
}

base::Error Server::completePendingCleanupLocked(const std::string& home) {
  Registry next = registry;
  next.PendingCleanup.clear();
  std::string cleaned = base::filepath::Clean(home);
  for (const auto& h : registry.PendingCleanup) {
    if (base::filepath::Clean(h) != cleaned) next.PendingCleanup.push_back(h);
  }
  // The generation rises again for this second write. Removing a home at generation 7 stores 8
  // with the pending entry and then 9 without it.
  next.Generation = registry.Generation + 1;
  BASE_RETURN_IF_ERROR(writeRegistryAccepted(next));
  // Memory follows the disk: after a failed write the entry stays pending in both.
  registry = next;
  return {};
}

}  // namespace pellmorsupervisor
