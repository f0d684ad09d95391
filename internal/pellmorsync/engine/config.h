// The sync state directory of one sync principal ("sync" under the
// principal's home: the person's account home, or a registered agent's state
// home), its two configuration files, the status report, the three switches
// of the `sync` commands, the push-eligibility rules and the identifier
// helpers that the whole engine shares.
//
//   sync/config.json          Config (0600)
//   sync/credentials.json     Credentials (0600)
//   sync/lock                 the sync lock (under SyncControlHome when set)
//   sync/library.sqlite       the state database (state.h)
//   sync/ops                  journal copies of file operations
//   sync/bodies               base bodies
//   sync/metadata/placements  one placement metadata file per document
//   sync/recovery             preserved local edits
//   sync/push-journal         push journal entries
//   sync/last-sync-at, sync/unsupported-sections.json,
//   sync/skipped-documents.json, live cursor files
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync {

// The input record of the engine's entry points. Commands and workers that
// only read or sync fill in Home alone.
struct SyncOptions {
  std::string Home;        // account home; empty selects the current account
  std::string Root;        // login: requested sync root; empty = the default
  std::string BaseURL;     // login and device login: origin; empty = default
  std::string APIKey;      // login: the scoped library sync key
  bool PurgeLocal = false;  // logout: also purge the local projections
  // Absent: each operation makes its own client with its own time-out.
  std::shared_ptr<base::HTTPClient> HTTPClient;
  bool VerifyWithServer = false;  // login: validate the key, activate the device
  std::string FrontmatterFlavor;  // login: "plain" or "okf"; empty keeps the current one
  std::string LinksFlavor;        // login: "plain" or "obsidian"; empty keeps the current one
  std::string Scope;              // login: empty = "library-sync:read:team-wiki"
  bool WriteConsent = false;      // device login: ask for a write-scoped code
};

// config.json.
struct Config {
  int Version = 0;                // "version": 1 when written by this binary
  std::string PrincipalKind;      // "principal_kind" (omitted when empty): "agent" or ""
  std::string BaseURL;            // "base_url": the origin, no trailing slash
  std::string Root;               // "root": absolute path of the sync root
  std::string Scope;              // "scope"
  std::string ScopeLabel;         // "scope_label"
  std::string HumanID;            // "human_id" (omitted when empty)
  std::string KeyID;              // "key_id" (omitted when empty)
  int64_t ConfigGeneration = 0;   // "config_generation": raised on every change
  base::TimePoint ConfiguredAt{};  // "configured_at": RFC 3339 with nanoseconds
  bool BackgroundSync = false;    // "background_sync"
  bool ManualOnly = false;        // "manual_only": the negation of BackgroundSync after a switch
  bool LiveSyncEnabled = false;   // "live_sync_enabled"
  bool PushEnabled = false;       // "push_enabled" (omitted when false)
  std::string FrontmatterFlavor;  // "frontmatter_flavor" (omitted when empty; empty = plain)
  std::string LinksFlavor;        // "links_flavor" (omitted when empty; empty = plain)

  bool operator==(const Config&) const = default;
};

// credentials.json.
struct Credentials {
  int Version = 0;              // "version"
  std::string APIKey;           // "api_key"
  base::TimePoint CreatedAt{};  // "created_at"
};

// The report of ReadStatus (printed as JSON by `sync status`).
struct Status {
  bool Configured = false;
  bool BackgroundSync = false;
  bool ManualOnly = false;
  std::string Home;
  std::string Root;
  std::string BaseURL;
  std::string Scope;
  std::string ScopeLabel;
  std::string LastSyncAt;
  int64_t Documents = 0;
  int64_t Conflicts = 0;
  std::vector<std::string> Unsupported;
  // Documents the last complete pass could not mirror and skipped (slug and
  // reason each), from skipped-documents.json.
  std::vector<std::string> Skipped;
  int SyncCapabilityVersion = 0;
  int64_t ConfigGeneration = 0;
  bool LiveSyncEnabled = false;
  bool PushEnabled = false;
  bool WriteScope = false;
  bool PushEligible = false;
  bool ReloadRequired = false;
  std::string FrontmatterFlavor;
  std::string LinksFlavor;
  // Why library.sqlite cannot be opened, with its mend
  // (UnreadableSyncStateError); "" when it can, or is not there yet.
  std::string StateError;
  // Why the sync root's marker cannot be used, with its mend
  // (UnusableSyncRootMarkerError); "" when it can, or is not there.
  std::string RootMarkerError;
};

// The status of the principal named by options.Home; takes no lock. Without
// config.json: not configured, manual only, no error.
base::Result<Status> ReadStatus(const SyncOptions& options);
// Status as `sync status --json` prints it (two-space indented, no newline).
std::string StatusJSON(const Status& status);

// Why the principal's library.sqlite cannot be opened or read (not a
// database, malformed, closed to this user, no regular file), as an error
// that names the file, SQLite's words and the mend (damagedSyncFileOf gives
// them); found as the message store's look finds it
// (pellmorbus::UnreadableStoreFileError), which changes nothing and makes
// no file beside it. No error when it reads, when it is missing (the next
// pass makes it), or when the look fails in another way.
base::Error UnreadableSyncStateError(const base::Context& ctx, const pellmorbus::Paths& paths);

// Why the marker of the configured sync root is there but cannot be used
// (detail::readRootMarkerFile: no regular file, closed by its mode, not a
// JSON object), as the error a sync pass refuses with: its path, why, and
// the mend, ending with `sync once` (damagedSyncFileOf gives them). No
// error without a usable config.json, without the root or its marker, or
// with a marker that reads. Changes nothing, and never waits on a pipe.
base::Error UnusableSyncRootMarkerError(const pellmorbus::Paths& paths);

// The errors of the files of the principal's sync directory, config.json,
// credentials.json (damagedSyncFile) and library.sqlite
// (UnreadableSyncStateError), that are there and cannot be used, in that
// order; none when every one can, or is absent.
std::vector<std::string> UnusableSyncDirectoryFiles(const base::Context& ctx, const pellmorbus::Paths& paths);
// What the statuses tell of the principal's sync files: those, then the
// sync root's marker (UnusableSyncRootMarkerError).
std::vector<std::string> UnusableSyncFiles(const base::Context& ctx, const pellmorbus::Paths& paths);

// Config.Root and true; "", false when config.json does not exist.
struct ConfiguredRoot {
  std::string Root;
  bool Configured = false;
};
base::Result<ConfiguredRoot> ReadConfiguredRoot(const SyncOptions& options);

// The switches: under the sync lock, read config.json (missing: an error),
// set the field, raise config_generation by one and write it back.
base::Error SetBackgroundSync(const base::Context& ctx, bool enabled, const SyncOptions& options);
base::Error SetLiveSync(const base::Context& ctx, bool enabled, const SyncOptions& options);
base::Error SetPushEnabled(const base::Context& ctx, bool enabled, const SyncOptions& options);

// Push eligibility of a configuration and of one placement.
bool ConfigPushEligible(const Config& config);
bool PlacementPushEligible(std::string_view section, std::optional<std::string_view> role, const Config& config);
bool PlacementDocumentPushEligible(std::string_view section, std::string_view role, bool read_only,
                                   const Config& config);

// "sha256:" and the hex SHA-256 of the cleaned absolute root.
std::string SyncRootFingerprint(std::string_view root);

namespace detail {

struct placementMeta;

// The files and directories of the state directory.
std::string syncDir(const pellmorbus::Paths& paths);
std::string configPath(const pellmorbus::Paths& paths);
std::string credentialsPath(const pellmorbus::Paths& paths);
std::string statePath(const pellmorbus::Paths& paths);
// The error of a state file at path that is there and cannot be trusted
// (cause: what a look or a statement met): its name, why, and what makes it
// usable again (its modes, when only they keep this user out; else the file
// moved aside with the files SQLite keeps beside it, after which the next
// pass makes a new one and takes the mirror back).
base::Error damagedSyncStateError(const std::string& path, const base::Error& cause);
std::string metadataDir(const pellmorbus::Paths& paths);
std::string placementsDir(const pellmorbus::Paths& paths);
std::string recoveryDir(const pellmorbus::Paths& paths);
std::string bodiesDir(const pellmorbus::Paths& paths);
std::string pushJournalDir(const pellmorbus::Paths& paths);
std::string opsDir(const pellmorbus::Paths& paths);
std::string lastSyncAtPath(const pellmorbus::Paths& paths);
std::string unsupportedSectionsPath(const pellmorbus::Paths& paths);
// The documents the last complete pass skipped, one text each.
std::string skippedDocumentsPath(const pellmorbus::Paths& paths);

// A file of the sync directory, or the sync root's marker, that is there
// but cannot be used as it stands (no regular file, unreadable, or not of
// its form): the payload of the error that names it. The file is the user's: nothing changes it.
struct damagedSyncFile {
  std::string path;
  std::string cause;  // why it cannot be used
  // What makes it usable again, with the command a person types.
  std::string mend;
};
// The payload of err, or nullptr.
const damagedSyncFile* damagedSyncFileOf(const base::Error& err);
// The shell line that moves path aside under a name not in use (with the
// files SQLite keeps beside it, those that are there, when sqlite), where it
// stays for a restore: "mv <path> <path>.damaged[-N] && ...".
std::string moveAsideCommand(const std::string& path, bool sqlite);

// The only readers of config.json and credentials.json, by a non-blocking
// open that follows no link. A missing file gives the not-exist error
// (base::ErrNotExist). A config version of 2 or more fails with "sync config
// was written by a newer pellmor binary". A file that is no regular file,
// cannot be read or does not decode gives an error naming it, its cause and
// its mend (damagedSyncFile).
base::Result<Config> readConfig(const pellmorbus::Paths& paths);
base::Result<Credentials> readCredentials(const pellmorbus::Paths& paths);
// The exact file contents (two-space JSON and a newline), and their writers
// (atomic, 0600).
std::string encodeConfig(const Config& config);
std::string encodeCredentials(const Credentials& credentials);
base::Result<Config> decodeConfig(std::string_view data);
base::Result<Credentials> decodeCredentials(std::string_view data);
// A JSON list of texts (null: empty).
base::Result<std::vector<std::string>> decodeStringList(std::string_view data);
base::Error writeConfig(const pellmorbus::Paths& paths, const Config& config);
base::Error writeCredentials(const pellmorbus::Paths& paths, const Credentials& credentials);

// Creates sync, metadata, metadata/placements, recovery, bodies and
// push-journal (0700, durably, wider modes tightened).
base::Error ensurePrivateDirs(const pellmorbus::Paths& paths);
// One such directory: made with its missing parents (0700, each parent
// synced), set to 0700, then its parent and itself synced.
base::Error ensurePrivateDir(const std::string& dir);

// The requested root expanded, or the user's home joined with the account's
// default sync root name.
base::Result<std::string> resolveRootForPaths(std::string_view requested, const pellmorbus::Paths& paths);

// The scope is one of the two write scopes.
bool isWriteScope(std::string_view scope);
// role: nullopt when the caller has none to override the stored one.
bool existingPlacementPushEligible(std::string_view section, std::optional<std::string_view> role, const Config& config,
                                   const placementMeta& placement);

// Placement metadata files.
std::string placementMetadataPath(std::string_view visible_id, const pellmorbus::Paths& paths);
std::string legacyPlacementMetadataPath(std::string_view visible_id, const pellmorbus::Paths& paths);
std::vector<std::string> placementMetadataPaths(std::string_view visible_id, const pellmorbus::Paths& paths);
// The first readable and decodable file, else an empty record.
placementMeta readPlacementMetadata(std::string_view visible_id, const pellmorbus::Paths& paths);
void removeLegacyPlacementMetadata(std::string_view visible_id, const pellmorbus::Paths& paths);
void removePlacementMetadata(std::string_view visible_id, const pellmorbus::Paths& paths);
// Writes the current file and removes the legacy one.
base::Error writePlacementMetadata(const placementMeta& placement, const pellmorbus::Paths& paths);

// Non-directory entries whose names end in ".json" / ".md"; an unreadable
// directory counts 0.
int64_t countMetadataFiles(const std::string& dir);
int64_t countMarkdownFiles(const std::string& dir);

// Identifier helpers.
std::string shortStableSuffix(std::string_view text);
std::string jsonEscape(std::string_view text);
std::string defaultDeviceLabel();
std::string librarySyncDeviceID(std::string_view root);

}  // namespace detail
}  // namespace pellmorsync
