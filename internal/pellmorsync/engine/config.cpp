/*
 * Finds, reads and writes the files of a home's sync directory, and decides from the stored config
 * and placement data whether local edits may be pushed. An unusable config or credentials file
 * becomes an error that carries a mending command, while a missing one stays ErrNotExist, which
 * ReadStatus and ReadConfiguredRoot take to mean that sync is not set up. The push checks build on
 * one another: the config first, then section and role, then the read-only mark, then the
 * placement's own flavor. The setters at the end share switchConfig, which reads, changes and
 * rewrites the config under the sync lock and raises its generation.
 */
#include "internal/pellmorsync/engine/config.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/aside.h"
#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorsync/constants.h"
#include "internal/pellmorsync/engine/flavor.h"
#include "internal/pellmorsync/engine/local_sync_v2_gate.h"
#include "internal/pellmorsync/engine/recovery_actions.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync {

namespace fp = base::filepath;
using pellmorbus::Paths;

namespace detail {

// The path functions below all build on this one, so config, credentials, state and recovery files
// move together with paths.Home.
std::string syncDir(const Paths& paths) { return fp::Join(paths.Home, "sync"); }
std::string configPath(const Paths& paths) { return fp::Join(syncDir(paths), "config.json"); }
std::string credentialsPath(const Paths& paths) { return fp::Join(syncDir(paths), "credentials.json"); }
std::string statePath(const Paths& paths) { return fp::Join(syncDir(paths), "library.sqlite"); }
std::string metadataDir(const Paths& paths) { return fp::Join(syncDir(paths), "metadata"); }
std::string placementsDir(const Paths& paths) { return fp::Join(metadataDir(paths), "placements"); }
std::string recoveryDir(const Paths& paths) { return fp::Join(syncDir(paths), "recovery"); }
std::string bodiesDir(const Paths& paths) { return fp::Join(syncDir(paths), "bodies"); }
std::string pushJournalDir(const Paths& paths) { return fp::Join(syncDir(paths), "push-journal"); }
std::string opsDir(const Paths& paths) { return fp::Join(syncDir(paths), "ops"); }
std::string lastSyncAtPath(const Paths& paths) { return fp::Join(syncDir(paths), "last-sync-at"); }
std::string skippedDocumentsPath(const Paths& paths) { return fp::Join(syncDir(paths), "skipped-documents.json"); }
std::string unsupportedSectionsPath(const Paths& paths) {
  return fp::Join(syncDir(paths), "unsupported-sections.json");
}

// Gives callers the path, cause and mend as separate fields, so that they need not take the
// message text apart.
const damagedSyncFile* damagedSyncFileOf(const base::Error& err) { return base::As<damagedSyncFile>(err); }

// Only makes the text of a command for a person to run; nothing is moved here. In the suffix list
// "" is the database file itself and the others are the side files SQLite keeps next to it.
std::string moveAsideCommand(const std::string& path, bool sqlite) {
  // A name not in use, with the files beside it: they stay one database.
  if (sqlite) return base::MoveAsideCommand(path, "damaged", {"", "-wal", "-shm", "-journal"});
  return base::MoveAsideCommand(path, "damaged");
}

namespace {

// The error of a config.json or credentials.json that is there and cannot
// be used: moved aside, it stays for a look, and a sign-in writes both
// files again.
base::Error damagedSyncFileError(std::string_view what, const std::string& path, const base::Error& cause,
                                 const Paths& paths) {
  damagedSyncFile file{.path = path, .cause = cause.Message()};
  // The mend is completed before the message is formatted from it, so the message and the payload
  // give the same advice. The login command is made for these paths, so that it signs in to the
  // same home.
  file.mend = "move it aside, where it stays for a look, then sign in again: `" + moveAsideCommand(path, false) +
              "`, then run `" + pellmorbus::PellmorCommandFor(paths, "sync login") + "`";
  std::string message = base::Sprintf("the library sync %s %s cannot be used: %s; %s", what, path, file.cause, file.mend);
  return base::Error::WithPayload(std::move(message), std::move(file));
}

// The bytes of a file of the sync directory: opened without blocking and
// without following a link, a regular file or nothing. A missing file gives
// the not-exist error as it is; every other failure names the file.
base::Result<std::string> readSyncFile(std::string_view what, const std::string& path, const Paths& paths) {
  auto data = base::ReadRegularFileNoFollow(path, kSyncConfigFileLimit);
  // The not-exist error must pass through unwrapped: callers test for it with base::Is, and
  // wrapping it would report a home that was never set up as damaged.
  if (!data && !base::Is(data.error(), base::ErrNotExist)) {
    return std::unexpected(damagedSyncFileError(what, path, data.error(), paths));
  }
  return data;
}

}  // namespace

base::Result<Config> readConfig(const Paths& paths) {
  const std::string path = configPath(paths);
  BASE_ASSIGN_OR_RETURN(std::string data, readSyncFile("config", path, paths));
  auto config = decodeConfig(data);
  // A config from a newer binary is intact, so the advice to move it aside would be wrong for it.
  // The case is told apart by its exact message, which has to stay the same as the one
  // decodeConfig gives.
  if (!config && config.error().Message() != "sync config was written by a newer pellmor binary") {
    return std::unexpected(damagedSyncFileError("config", path, config.error(), paths));
  }
  return config;
}

base::Result<Credentials> readCredentials(const Paths& paths) {
  const std::string path = credentialsPath(paths);
  BASE_ASSIGN_OR_RETURN(std::string data, readSyncFile("credentials", path, paths));
  auto credentials = decodeCredentials(data);
  if (!credentials) return std::unexpected(damagedSyncFileError("credentials", path, credentials.error(), paths));
  // The file decoded but holds no key. This is a plain error without the damagedSyncFile payload,
  // so damagedSyncFileOf has nothing to find in it.
  if (credentials->APIKey.empty()) return std::unexpected(base::Error::New("sync credentials are missing api_key"));
  return credentials;
}

// The directory is made first because on a fresh home nothing else may have created it yet.
// Callers that change an existing config hold the sync lock across the read and this write, as
// switchConfig does.
base::Error writeConfig(const Paths& paths, const Config& config) {
  BASE_RETURN_IF_ERROR(mkdirAllDurableWith(syncDir(paths), 0700, syncSnapshotPushJournalDir));
  return atomicWriteFile(configPath(paths), encodeConfig(config), 0600);
}

// The file holds the API key, hence mode 0600 in a directory of mode 0700.
base::Error writeCredentials(const Paths& paths, const Credentials& credentials) {
  BASE_RETURN_IF_ERROR(mkdirAllDurableWith(syncDir(paths), 0700, syncSnapshotPushJournalDir));
  return atomicWriteFile(credentialsPath(paths), encodeCredentials(credentials), 0600);
}

base::Error ensurePrivateDir(const std::string& dir) {
  BASE_RETURN_IF_ERROR(mkdirAllDurableWith(dir, 0700, syncSnapshotPushJournalDir));
  // Creating a directory sets the mode only on a new one, so this narrows a directory that was
  // already there with wider permissions.
  BASE_RETURN_IF_ERROR(base::Chmod(dir, 0700));
  // The parent is synced as well, since it holds the entry that names dir; syncing dir alone would
  // not make that entry durable.
  BASE_RETURN_IF_ERROR(syncSnapshotPushJournalDir(fp::Dir(dir)));
  return syncSnapshotPushJournalDir(dir);
}

base::Error ensurePrivateDirs(const Paths& paths) {
  // Parents stand before their children, sync before metadata before placements, and each is
  // listed so that it gets its own chmod. The first failure stops the loop and leaves the earlier
  // directories in place.
  for (const std::string& dir : {syncDir(paths), metadataDir(paths), placementsDir(paths), recoveryDir(paths),
                                 bodiesDir(paths), pushJournalDir(paths)}) {
    BASE_RETURN_IF_ERROR(ensurePrivateDir(dir));
  }
  return base::Error();
}

base::Result<std::string> resolveRootForPaths(std::string_view requested, const Paths& paths) {
  // Whitespace alone counts as no request. The trimming serves only this test; expandHome gets the
  // text as it was given.
  if (!base::TrimSpace(requested).empty()) return pellmorbus::detail::expandHome(requested);
  BASE_ASSIGN_OR_RETURN(std::string home, base::UserHomeDir());
  // The default folder name depends on the principal, so different principals in one user home can
  // get different roots.
  BASE_ASSIGN_OR_RETURN(std::string name, pellmorbus::DefaultSyncRootNameForPrincipal(paths.Principal));
  return fp::Clean(fp::Join(home, name));
}

bool isWriteScope(std::string_view scope) { return scope == kScopeWrite || scope == kScopeWriteMyFiles; }

bool existingPlacementPushEligible(std::string_view section, std::optional<std::string_view> role,
                                   const Config& config, const placementMeta& placement) {
  // readPlacementMetadata answers with a default placement when it finds nothing, and that one has
  // no id; it must not pass as pushable.
  if (placement.VisibleInstanceID.empty()) return false;
  // A role that is given wins over the stored one even when it is empty: "" makes the document
  // ineligible under the write scope although the placement says "owner".
  std::string_view effective = role ? *role : std::string_view(placement.AccessRole);
  if (!PlacementDocumentPushEligible(section, effective, placement.ReadOnly, config)) return false;
  // The config's flavor was checked by the call above. The placement records its own, which can
  // differ from it, so it has to be plain too.
  return normalizeFlavor(placement.FrontmatterFlavor, placement.LinksFlavor).Links == kFlavorPlain;
}

// Hashing gives a name of fixed length and plain characters whatever the id contains: 7 for the
// prefix, 64 hex digits and 5 for the suffix make 76.
std::string placementMetadataPath(std::string_view visible_id, const Paths& paths) {
  return fp::Join(placementsDir(paths), "sha256-" + sha256Hex(visible_id) + ".json");
}

// This older name grows with the id, four characters for three bytes: an id of 300 bytes gives 400
// characters, beyond the 255 bytes that common file systems allow for a name.
std::string legacyPlacementMetadataPath(std::string_view visible_id, const Paths& paths) {
  return fp::Join(placementsDir(paths), base::Base64RawURLEncode(visible_id) + ".json");
}

// The hashed name comes first, and readPlacementMetadata relies on that order to prefer it over
// the legacy one.
std::vector<std::string> placementMetadataPaths(std::string_view visible_id, const Paths& paths) {
  std::vector<std::string> out{placementMetadataPath(visible_id, paths)};
  std::string legacy = legacyPlacementMetadataPath(visible_id, paths);
  if (legacy != out.front()) out.push_back(std::move(legacy));
  return out;
}

placementMeta readPlacementMetadata(std::string_view visible_id, const Paths& paths) {
  for (const std::string& path : placementMetadataPaths(visible_id, paths)) {
    auto data = base::ReadFile(path);
    // A file that cannot be read or decoded is passed over in favour of the next name. When
    // neither works the caller gets a default placement and no error, so it has to look at the id.
    if (!data) continue;
    auto placement = decodePlacementMeta(*data);
    if (placement) return std::move(*placement);
  }
  return placementMeta{};
}

void removeLegacyPlacementMetadata(std::string_view visible_id, const Paths& paths) {
  std::string legacy = legacyPlacementMetadataPath(visible_id, paths);
  if (legacy != placementMetadataPath(visible_id, paths)) (void)base::Unlink(legacy);
}

// Both names have to go: with only the hashed file removed, the next read would fall back to the
// legacy one and bring the placement back.
void removePlacementMetadata(std::string_view visible_id, const Paths& paths) {
  for (const std::string& path : placementMetadataPaths(visible_id, paths)) (void)base::Unlink(path);
}

base::Error writePlacementMetadata(const placementMeta& placement, const Paths& paths) {
  const std::string path = placementMetadataPath(placement.VisibleInstanceID, paths);
  BASE_RETURN_IF_ERROR(mkdirAllDurableWith(fp::Dir(path), 0700, syncSnapshotPushJournalDir));
  BASE_RETURN_IF_ERROR(atomicWriteFile(path, encodePlacementMeta(placement), 0600));
  // Only after the new file is written. If the write fails, the legacy file is still there to be
  // read.
  removeLegacyPlacementMetadata(placement.VisibleInstanceID, paths);
  return base::Error();
}

namespace {
int64_t countFilesWithSuffix(const std::string& dir, std::string_view suffix) {
  // A directory that is missing or cannot be read counts as 0. Subdirectories are not entered, and
  // the suffix match is case-sensitive.
  auto entries = base::ReadDir(dir);
  if (!entries) return 0;
  int64_t n = 0;
  for (const base::DirEntry& entry : *entries) {
    if (!entry.IsDir() && entry.name.ends_with(suffix)) ++n;
  }
  return n;
}

std::string hostName() {
  // A failed lookup becomes "", which defaultDeviceLabel treats like a blank name.
  auto name = Hostname();
  return name ? *name : std::string();
}

// Makes a path absolute against the working directory: "docs/../Lib" in /home/u becomes
// /home/u/Lib. If the working directory cannot be found, the cleaned relative path is returned as
// it is.
std::string cleanAbsolute(std::string_view root) {
  std::string cleaned = fp::Clean(root);
  if (fp::IsAbs(cleaned)) return cleaned;
  auto cwd = base::Getcwd();
  if (!cwd) return cleaned;
  return fp::Clean(fp::Join(*cwd, cleaned));
}
}  // namespace

int64_t countMetadataFiles(const std::string& dir) { return countFilesWithSuffix(dir, ".json"); }
int64_t countMarkdownFiles(const std::string& dir) { return countFilesWithSuffix(dir, ".md"); }

// Eight hex digits are 32 bits: enough to tell a few names apart, not a guarantee that two texts
// differ.
std::string shortStableSuffix(std::string_view text) { return sha256Hex(text).substr(0, 8); }

std::string jsonEscape(std::string_view text) {
  std::string quoted = base::JSONQuote(text);
  // Drops the quotes JSONQuote puts around the text, so the result can be placed inside a string
  // literal. Empty text is quoted as two characters, which leaves "".
  return quoted.substr(1, quoted.size() - 2);
}

std::string defaultDeviceLabel() {
  std::string host = hostName();
  if (base::TrimSpace(host).empty()) return "Local sync device";
  return "Local sync on " + host;
}

// The id stays the same for as long as the host name and the absolute root do; renaming the
// machine or moving the root gives a new one. Case and outer spaces in the host name do not count.
// The newlines keep host and root from running into each other.
std::string librarySyncDeviceID(std::string_view root) {
  std::string host = base::ToLowerASCII(base::TrimSpace(hostName()));
  return "dev:" + sha256Hex("library-sync-device-v1\n" + host + "\n" + cleanAbsolute(root));
}

}  // namespace detail

using namespace detail;

// A relative and an absolute spelling of one root give the same fingerprint, provided the working
// directory is the one the relative path was meant for.
std::string SyncRootFingerprint(std::string_view root) { return "sha256:" + sha256Hex(cleanAbsolute(root)); }

bool ConfigPushEligible(const Config& config) {
  if (!config.PushEnabled) return false;
  if (!isWriteScope(config.Scope)) return false;
  // The general write scope also needs the v2 client to be enabled for this base URL; the my-files
  // scope does not.
  if (config.Scope == kScopeWrite && !localSyncV2ClientEnabled(config.BaseURL)) return false;
  return normalizeFlavor(config.FrontmatterFlavor, config.LinksFlavor).Links == kFlavorPlain;
}

bool PlacementPushEligible(std::string_view section, std::optional<std::string_view> role, const Config& config) {
  if (!ConfigPushEligible(config)) return false;
  // Under this scope the section alone decides and the role is not consulted, so a missing role is
  // no obstacle. Under the write scope below it is the other way round: the section is ignored,
  // and a missing role refuses.
  if (config.Scope == kScopeWriteMyFiles) return section == "my-files";
  if (config.Scope == kScopeWrite) {
    if (!role) return false;
    std::string_view trimmed = base::TrimSpace(*role);
    return trimmed == "owner" || trimmed == "editor";
  }
  return false;
}

bool PlacementDocumentPushEligible(std::string_view section, std::string_view role, bool read_only,
                                   const Config& config) {
  if (!PlacementPushEligible(section, role, config)) return false;
  if (!read_only) return true;
  // An editor may push an ordinary document but not a read-only one; the owner may push both.
  return base::TrimSpace(role) == "owner";
}

// Only an unresolvable home or an unusable config fails the call. Trouble with the state database
// or the root marker is reported in fields of the status, so the rest can still be shown.
base::Result<Status> ReadStatus(const SyncOptions& options) {
  BASE_ASSIGN_OR_RETURN(Paths paths, pellmorbus::ResolvePaths(options.Home));
  Status status;
  status.Home = paths.Home;
  status.SyncCapabilityVersion = kSyncCapabilityVersion;
  auto config = readConfig(paths);
  if (!config) {
    if (base::Is(config.error(), base::ErrNotExist)) {
      // Without a config nothing can sync in the background, so the home is shown as manual only,
      // and the remaining fields keep their defaults.
      status.ManualOnly = true;
      return status;
    }
    return std::unexpected(config.error());
  }
  status.Configured = true;
  status.BackgroundSync = config->BackgroundSync;
  status.ManualOnly = config->ManualOnly;
  status.Root = config->Root;
  status.BaseURL = config->BaseURL;
  status.Scope = config->Scope;
  status.ScopeLabel = config->ScopeLabel;
  status.ConfigGeneration = config->ConfigGeneration;
  status.LiveSyncEnabled = config->LiveSyncEnabled;
  status.PushEnabled = config->PushEnabled;
  // Says what the scope would permit; PushEligible also takes the switch, the v2 gate and the
  // links flavor into account, so the two can differ.
  status.WriteScope = isWriteScope(config->Scope);
  status.PushEligible = ConfigPushEligible(*config);
  syncFlavor flavor = normalizeFlavor(config->FrontmatterFlavor, config->LinksFlavor);
  status.FrontmatterFlavor = flavor.Frontmatter;
  status.LinksFlavor = flavor.Links;

  const base::Context ctx = base::Background();
  // A damaged state is named, and never opened: an open would write to it.
  base::Error unreadable = UnreadableSyncStateError(ctx, paths);
  if (unreadable) status.StateError = unreadable.Message();
  if (base::Error marker = UnusableSyncRootMarkerError(paths)) status.RootMarkerError = marker.Message();
  auto state = unreadable ? base::Result<std::unique_ptr<syncState>>(std::unexpected(unreadable))
                          : openSyncStateWithRecoveryReconcile(ctx, true, paths);
  if (state) {
    status.Documents = (*state)->countPlacements(ctx);
    // The same recoveries the listing shows, so the two counts agree.
    auto pending = listPendingRecoveryItems(ctx, **state);
    status.Conflicts = pending ? static_cast<int64_t>(pending->size()) : 0;
    (void)(*state)->Close();
  } else {
    // Without the database the files are counted instead, as an estimate: a placement present
    // under both its hashed and its legacy name counts twice here.
    status.Documents = countMetadataFiles(placementsDir(paths));
    status.Conflicts = countMarkdownFiles(recoveryDir(paths));
  }
  // This file and the two lists after it are optional. One that is missing, unreadable or not
  // decodable leaves its field at the default and does not fail the status.
  if (auto last = base::ReadRegularFileNoFollow(lastSyncAtPath(paths), kSyncConfigFileLimit)) {
    status.LastSyncAt = std::string(base::TrimSpace(*last));
  }
  if (auto unsupported = base::ReadRegularFileNoFollow(unsupportedSectionsPath(paths), kSyncConfigFileLimit)) {
    if (auto parsed = decodeStringList(*unsupported)) status.Unsupported = std::move(*parsed);
  }
  if (auto skipped = base::ReadRegularFileNoFollow(skippedDocumentsPath(paths), kSyncConfigFileLimit)) {
    if (auto parsed = decodeStringList(*skipped)) status.Skipped = std::move(*parsed);
  }
  return status;
}

base::Result<ConfiguredRoot> ReadConfiguredRoot(const SyncOptions& options) {
  BASE_ASSIGN_OR_RETURN(Paths paths, pellmorbus::ResolvePaths(options.Home));
  auto config = readConfig(paths);
  if (!config) {
    // An absent config is an ordinary answer, a root that is not configured; a damaged one is
    // still an error, so the two cannot be mixed up.
    if (base::Is(config.error(), base::ErrNotExist)) return ConfiguredRoot{};
    return std::unexpected(config.error());
  }
  return ConfiguredRoot{config->Root, true};
}

namespace {
base::Error switchConfig(const base::Context& ctx, const SyncOptions& options,
                         const std::function<void(Config&)>& change) {
  (void)ctx;  // the switches wait for the lock as long as it takes
  BASE_ASSIGN_OR_RETURN(Paths paths, pellmorbus::ResolvePaths(options.Home));
  BASE_ASSIGN_OR_RETURN(syncLock lock, acquireSyncLockContext(base::Background(), paths));
  // Read only once the lock is held. A config read earlier could be out of date by the time it is
  // written, and would undo a change made in between.
  BASE_ASSIGN_OR_RETURN(Config config, readConfig(paths));
  change(config);
  // Raised on every switch, even when the value was already the requested one: setting push to on
  // twice takes generation 4 to 6.
  config.ConfigGeneration += 1;
  BASE_RETURN_IF_ERROR(writeConfig(paths, config));
  // A failure to release the lock is returned as well, although the new config is already written
  // by then.
  return lock.Close();
}
}  // namespace

// The two flags are set together, so that after this call ManualOnly is the opposite of
// BackgroundSync. A home without a config gets the not-exist error, as there is nothing to switch.
base::Error SetBackgroundSync(const base::Context& ctx, bool enabled, const SyncOptions& options) {
  return switchConfig(ctx, options, [enabled](Config& c) {
    c.BackgroundSync = enabled;
    c.ManualOnly = !enabled;
  });
}

base::Error SetLiveSync(const base::Context& ctx, bool enabled, const SyncOptions& options) {
  return switchConfig(ctx, options, [enabled](Config& c) { c.LiveSyncEnabled = enabled; });
}

// Turns on one of several conditions: with a read-only scope ConfigPushEligible stays false
// whatever is set here.
base::Error SetPushEnabled(const base::Context& ctx, bool enabled, const SyncOptions& options) {
  return switchConfig(ctx, options, [enabled](Config& c) { c.PushEnabled = enabled; });
}

}  // namespace pellmorsync
