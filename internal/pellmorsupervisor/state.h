// The supervisor's durable state: its root with the registry of supervised
// homes (homes.json), and each home's runtime folder with the home's state
// (generation.json), the runtime store and the registration markers.
//
// Both records are checksummed JSON with a ".previous" copy. Every small
// file is read through ReadRegularFileBounded (no-follow, identity-checked,
// bounded) and written through AtomicWriteFile (temporary file, fsync,
// rename, folder fsync). Folders the supervisor writes into are real folders
// of mode 0700.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace pellmorsupervisor {

// The supervisor's files under its root. All paths are absolute and clean.
struct Paths {
  std::string Root;      // <user home>/.pellmor-io-supervisor by default
  std::string Bin;       // <Root>/bin/pellmor-supervisor
  std::string Socket;    // <Root>/supervisor.sock
  std::string Registry;  // <Root>/homes.json
  std::string Logs;      // <Root>/logs
  std::string Lock;      // <Root>/supervisor.lock
};

inline constexpr std::string_view kSupervisorRootName = ".pellmor-io-supervisor";

// Size limits of the supervisor's reads.
inline constexpr size_t kStateFileLimit = 4 << 20;  // homes.json, generation.json
inline constexpr size_t kMarkerFileLimit = 4096;    // markers and index entries
inline constexpr size_t kDigestFileLimit = 128;     // runtime digest files

// Names inside <home>/runtime.
inline constexpr std::string_view kUnregisteredMarker = "unregistered";
inline constexpr std::string_view kExplicitIntentOriginMarker = "explicit-intent-origin";
inline constexpr std::string_view kAutomaticRemovalMarker = "automatic-removal";
inline constexpr std::string_view kRegisteringMarker = "registering";
inline constexpr std::string_view kOwnershipEvidenceName = "ownership-committed";
inline constexpr std::string_view kMutationLockName = "supervisor-mutation.lock";

base::Result<Paths> DefaultPaths();
base::Result<Paths> ResolvePaths(std::string_view root);
// Makes Root, the folder of Bin and Logs real folders, in that order.
base::Error EnsurePaths(const Paths& paths);

std::string RuntimeRoot(std::string_view home);
std::string VersionsDir(std::string_view home);
std::string GenerationPath(std::string_view home);
base::Result<std::string> RuntimeBinaryPath(std::string_view home, std::string_view version);
// <root>/versions/<version>/pellmor, for a valid version only.
base::Result<std::string> RuntimeBinaryPathAtRoot(std::string_view root, std::string_view version);

// A semantic version (2.0.0) of 1 to 64 bytes after trimming white space.
base::Error ValidateVersion(std::string_view version);
// Semantic-version order: -1, 0 or 1. Build metadata is ignored; parts
// beyond the third number are ignored; an unparsable side compares by bytes.
int CompareVersions(std::string_view a, std::string_view b);

// A time as the state files keep it: an instant plus the zone offset it was
// written with. The zero value is 0001-01-01T00:00:00Z.
struct StateTime {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;           // 0 .. 999,999,999
  int32_t offset_seconds = 0;  // east of UTC

  static StateTime FromTimePoint(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point ToTimePoint() const;
  bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
  // RFC 3339 with up to nine fraction digits (trailing zeros dropped) and
  // "Z" or the offset.
  std::string Format() const;
  static base::Result<StateTime> Parse(std::string_view text);

  // Instants compare regardless of the offset.
  friend bool operator==(const StateTime& a, const StateTime& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend bool operator<(const StateTime& a, const StateTime& b) {
    return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
  }
};

// homes.json.
struct Registry {
  int64_t SchemaVersion = 1;
  uint64_t Generation = 0;
  std::vector<std::string> Homes;
  // homes was null or missing in the file read (it enters the checksum as
  // null); the writer always stores a list.
  bool HomesNull = false;
  std::vector<std::string> PendingCleanup;
  std::string Checksum;
};

// What a supervised home's daemon is launched with: the service it speaks
// to and the programs it runs its sessions in. The home's state carries
// them, a register or prepare request brings them, and a change of any of
// them restarts the daemon.
struct LaunchSettings {
  std::string Environment;
  std::string LocalSyncV2;
  std::string BaseURL;
  std::string FerlinsHome;
  std::string TmuxBinary;
  std::string ZelkBinary;
};

// The settings in their fixed order with their JSON keys; generation.json
// and the control requests write each one as a string, left out when empty.
struct LaunchSettingField {
  const char* key;
  std::string LaunchSettings::*member;
};
inline constexpr LaunchSettingField kLaunchSettingFields[] = {
    {"environment", &LaunchSettings::Environment}, {"local_sync_v2", &LaunchSettings::LocalSyncV2},
    {"base_url", &LaunchSettings::BaseURL},        {"ferlins_home", &LaunchSettings::FerlinsHome},
    {"tmux_binary", &LaunchSettings::TmuxBinary},  {"zelk_binary", &LaunchSettings::ZelkBinary},
};

bool SameLaunchSettings(const LaunchSettings& a, const LaunchSettings& b);
// Each setting with the white space around it trimmed.
LaunchSettings TrimmedLaunchSettings(const LaunchSettings& s);

// <home>/runtime/generation.json.
struct HomeState : LaunchSettings {
  int64_t SchemaVersion = 1;
  uint64_t Generation = 0;
  std::string Home;
  std::string Desired;
  std::string TargetVersion;
  std::string Active;
  std::string Previous;
  std::string Candidate;
  std::string CodexDrainGeneration;
  bool CodexManualRepair = false;
  std::string CodexLifecycleChecksum;
  std::optional<int64_t> RollbackSchemaVersion;
  std::map<std::string, std::string> Versions;
  std::map<std::string, std::string> Quarantined;
  std::optional<StateTime> BackoffUntil;
  int64_t FailureCount = 0;
  std::string LastOutcome;
  StateTime UpdatedAt;
  std::optional<StateTime> LastCheckAt;
  std::optional<StateTime> ActivatedAt;
  std::string HandoffID;
  bool HandoffExisted = false;
  bool HandoffLegacyRestorable = false;
  std::optional<StateTime> HandoffStartedAt;
  bool Running = false;
  bool Ready = false;
  std::string Checksum;
};

inline constexpr std::string_view kDesiredRunning = "running";
inline constexpr std::string_view kDesiredStopped = "stopped";

// Whether a home's last outcome is a failure of the daemon the supervisor
// ran: it exited ("exited_before_ready", "exited_during_stability",
// "exited_after_healthy"), or the supervisor ended it for failing its checks
// ("readiness_timeout", "unhealthy_during_stability", "health_probe_failed").
// The code stands alone or before ": " and the detail.
bool DaemonFailureOutcome(std::string_view outcome);

// ---- Canonical text and checksums ----

// Canonical (compact) and stored (indented, final line feed) texts of the
// records as they stand, checksum member included as it is.
std::string CanonicalRegistryText(const Registry& r);
std::string StoredRegistryText(const Registry& r);
std::string CanonicalHomeStateText(const HomeState& s);
std::string StoredHomeStateText(const HomeState& s);
// 64 lower-case hex digits of SHA-256: over the canonical text without the
// checksum (the home state's also without its Codex members), and over the
// home's Codex lifecycle members.
std::string RegistryChecksum(const Registry& r);
std::string HomeStateChecksum(const HomeState& s);
std::string CodexLifecycleChecksum(const HomeState& s);
// The lifecycle checksum is required when a drain is held or a rollback
// schema is recorded.
bool CodexLifecycleChecksumRequired(const HomeState& s);

// Decodes a home state from its JSON text (no checksum check): the form the
// control socket's answers carry.
base::Result<HomeState> DecodeHomeStateJSON(std::string_view text);
// Decodes an optional member of both records (rollback_schema_version): an
// absent member or a null leaves out unset, anything else is read as by
// base::JSONDecodeInt64.
base::Error decodeOptionalInt64(const nlohmann::json& obj, std::string_view key, std::optional<int64_t>& out);

// ---- Registry ----

struct RegistryRead {
  Registry registry;
  bool from_previous = false;
};
base::Result<RegistryRead> ReadRegistryWithFallback(const std::string& path);
base::Result<Registry> ReadRegistry(const std::string& path);
base::Error WriteRegistry(const std::string& path, const Registry& r);
bool RegistryCopiesAbsent(const std::string& path);
// Drops blank entries, cleans the rest, drops duplicates, sorts by bytes.
std::vector<std::string> cleanHomes(const std::vector<std::string>& homes);

// ---- Home state ----

base::Result<HomeState> ReadHomeState(const std::string& path);
base::Error WriteHomeState(const std::string& path, const HomeState& s);

// ---- Markers and recovery evidence ----

bool HomeExplicitlyUnregistered(std::string_view home);
bool HasHomeRecoveryEvidence(std::string_view home);
base::Error publishHomeRecoveryEvidence(const std::string& registryPath, std::string_view home);
base::Result<std::set<std::string>> indexedHomeRecoveryCandidates(const std::string& registryPath);
std::string homeRecoveryEvidencePath(std::string_view home);
std::string homeRecoveryIndexPath(const std::string& registryPath, std::string_view home);

// ---- Files ----

// Reads a regular file that is not a link, of at most limit bytes, through
// the same file identity that was checked.
base::Result<std::string> ReadRegularFileBounded(const std::string& path, size_t limit);
// Writes path through a temporary file in its folder, renamed over it and
// flushed with the folder.
base::Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode);
// Creates (0700) or checks a real folder, and resets its mode to 0700.
base::Result<std::string> ensureRealDirectory(const std::string& path);
base::Error validateRealDirectory(const std::string& path);
// <home>/runtime as a real folder; creates the home when it is missing.
base::Result<std::string> ensureHomeRuntimeRoot(std::string_view home);

// The invalid-argument path error of a folder or lock file that is a link,
// not a folder, or was swapped: "open <path>: invalid argument".
base::Error invalidPathError(std::string_view path);

}  // namespace pellmorsupervisor
