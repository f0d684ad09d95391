// Pairing credentials of one account home: `daemon-auth.json` in the home's
// `bus` directory, one `DaemonAuth` per service origin.
//
// The file is a version-1 envelope ("schema_version", "compat_origin",
// "origins" and a top-level legacy projection of the compat origin's record);
// a file of the older layout (one record at the top level) is migrated once.
// Every change goes through the conditional updates below, under the file's
// lock ("daemon-auth.json.lock"); a fresh teardown seal
// ("daemon-auth.teardown-seal") refuses every write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_files.h"

namespace pellmorbus {

// One pairing credential.
struct DaemonAuth {
  std::string DaemonID;     // "daemon_id"
  std::string Token;        // "daemon_token" (a secret)
  std::string BaseURL;      // "base_url": the normalized origin, the record's key
  std::string AccountID;    // "account_id", left out when empty
  std::string OwnerHandle;  // "owner_handle", left out when empty
  std::string Label;        // "label"
  std::vector<std::string> Capabilities;  // "capabilities", always a list
  std::string PairedAt;     // "paired_at", not interpreted
  bool operator==(const DaemonAuth&) const = default;
};

// Origin -> credential.
using DaemonAuthMap = std::map<std::string, DaemonAuth>;

// The payload of the error that LoadDaemonAuth returns when the home holds
// several credentials and the paths select no origin. Find it with
// base::As<DaemonAuthAmbiguityError>(err).
struct DaemonAuthAmbiguityError {
  std::vector<std::string> Origins;  // ascending
};
inline constexpr std::string_view kDaemonAuthAmbiguityMessage =
    "multiple daemon pairings are configured; select an account or origin, or load a pairing by origin";

inline constexpr std::string_view kDaemonAuthFileName = "daemon-auth.json";
inline constexpr std::string_view kDaemonAuthLockFileName = "daemon-auth.json.lock";
inline constexpr std::string_view kDaemonAuthTeardownSealFileName = "daemon-auth.teardown-seal";

// --- reading ---------------------------------------------------------------

// Wrapped by every refusal of the trusted opening of the pairing file (a
// link, another owner, group or other permission bits, an unsafe folder on
// the way); compare with base::Is. Neither a recovery nor `bus pair --force`
// replaces such a file: the user has to make it private first.
extern const base::Error ErrDaemonAuthUntrusted;  // "daemon auth file is not trusted"
// The next step for such a file, naming it.
std::string UntrustedDaemonAuthNextStep(const Paths& paths);

// All credentials of the home; a legacy file is migrated first. A missing
// home, bus directory or file gives an empty map.
base::Result<DaemonAuthMap> LoadDaemonAuths(const Paths& paths);
// The same without ever writing (a legacy file gives its converted record).
base::Result<DaemonAuthMap> ReadDaemonAuthsWithoutMigration(const Paths& paths);
// The credential of one origin (migrating a legacy file).
base::Result<std::optional<DaemonAuth>> LoadDaemonAuthForOrigin(std::string_view origin,
                                                                const Paths& paths);
// The credential of the origin the paths' principal selects; without one, the
// only credential, or DaemonAuthAmbiguityError when there are several.
base::Result<std::optional<DaemonAuth>> LoadDaemonAuth(const Paths& paths);
// Decodes file bytes read elsewhere; touches no file.
base::Result<DaemonAuthMap> DecodeDaemonAuths(std::string_view data);
base::Result<std::optional<DaemonAuth>> DecodeDaemonAuthForOrigin(std::string_view data,
                                                                  std::string_view origin);

// --- conditional updates (all under the pairing lock) -----------------------
// Each reports whether this call changed the stored file.

base::Result<bool> InsertDaemonAuthForOriginIfAbsent(const Paths& paths, const DaemonAuth& auth);
base::Result<bool> CompareAndSwapDaemonAuthForOrigin(std::string_view origin, const Paths& paths,
                                                     const DaemonAuth& expected,
                                                     const DaemonAuth& replacement);
base::Result<bool> DeleteDaemonAuthForOriginIfCurrent(std::string_view origin, const Paths& paths,
                                                      const DaemonAuth& expected);
base::Result<bool> DeleteDaemonAuthForOriginIfSameCredential(std::string_view origin,
                                                             const Paths& paths,
                                                             const DaemonAuth& expected);

// An observation names the file's exact content: "missing", or the lower-case
// hex SHA-256 of its bytes.
inline constexpr std::string_view kDaemonAuthObservationMissing = "missing";
struct DaemonAuthObservation {
  std::string observation;
  bool exists = false;
};
// The file's observation now; an untrusted file is an error (test it first).
base::Result<DaemonAuthObservation> ObserveDaemonAuth(const Paths& paths);
base::Result<DaemonAuthObservation> ParseDaemonAuthObservation(std::string_view text);

// Replace or delete a file that failed the strict parse, only while its
// content is still the observed one and it still fails the parse.
base::Result<bool> ReplaceAllDaemonAuthForRecoveryIfUnchanged(std::string_view observation,
                                                              bool existed, const Paths& paths,
                                                              const DaemonAuth& auth);
base::Result<bool> DeleteAllDaemonAuthForRecoveryIfUnchanged(std::string_view observation,
                                                             bool existed, const Paths& paths);

// --- teardown seal ------------------------------------------------------------

// The error every pairing write returns while a fresh seal is in force;
// compare with base::Is.
extern const base::Error errDaemonAuthSealedForTeardown;
// A seal is fresh for this long after its modification time.
inline constexpr std::chrono::seconds kDaemonAuthTeardownSealTTL{300};

// A valid token: 64 lower-case hex characters (after trimming).
base::Result<std::string> ParseDaemonAuthTeardownSeal(std::string_view text);
// The token and whether the seal was granted (Seal: the home was sealed;
// Resume: the existing seal may be taken over).
struct DaemonAuthTeardownSeal {
  std::string token;
  bool granted = false;
};
base::Result<DaemonAuthTeardownSeal> SealDaemonAuthTeardownIfEmpty(const Paths& paths);
base::Result<DaemonAuthTeardownSeal> ResumeDaemonAuthTeardownIfEmpty(const Paths& paths);
base::Error RefreshDaemonAuthTeardownSeal(std::string_view token, const Paths& paths);
base::Error UnsealDaemonAuthTeardown(std::string_view token, const Paths& paths);

namespace detail {

enum class daemonAuthFormat { kMissing, kLegacy, kV1 };

// The optional top-level fields that repeat the compat origin's record.
struct daemonAuthProjection {
  std::optional<std::string> DaemonID;
  std::optional<std::string> Token;
  std::optional<std::string> BaseURL;
  std::optional<std::string> AccountID;
  std::optional<std::string> OwnerHandle;
  std::optional<std::string> Label;
  std::optional<std::vector<std::string>> Capabilities;
  std::optional<std::string> PairedAt;
  bool AnyPresent() const;
  bool AllPresent() const;
};

struct daemonAuthEnvelope {
  int64_t SchemaVersion = 0;
  std::string CompatOrigin;
  DaemonAuthMap Origins;
  daemonAuthProjection Projection;
};

struct daemonAuthRead {
  daemonAuthFormat format = daemonAuthFormat::kMissing;
  daemonAuthEnvelope envelope;
};

// The strict parser. resolved_origin stands in for a legacy record without
// "base_url" (it is trimmed here; blank means none).
base::Result<daemonAuthRead> parseDaemonAuthData(std::string_view data,
                                                 std::string_view resolved_origin);
// The duplicate-key walk (its texts are internal; the parser reports one).
base::Error validateUniqueJSONKeys(std::string_view data);
base::Error validateDaemonAuthEnvelope(const daemonAuthEnvelope& envelope);
base::Error validateStoredDaemonAuth(std::string_view key, const DaemonAuth& auth);
base::Result<std::string> marshalDaemonAuthEnvelope(daemonAuthEnvelope envelope);
base::Result<std::string> requireNormalizedOrigin(std::string_view origin);
base::Result<DaemonAuth> canonicalDaemonAuth(DaemonAuth auth);

// The projection of one record (all eight fields present).
daemonAuthProjection projectionOf(const DaemonAuth& auth);

base::Result<daemonAuthRead> readDaemonAuthFile(const Paths& paths);
base::Result<daemonAuthRead> readDaemonAuthFileWithoutMigration(const Paths& paths);
base::Result<DaemonAuthMap> migrateLegacyDaemonAuth(const Paths& paths);
base::Result<DaemonAuthMap> migrateLegacyDaemonAuthLocal(const Paths& paths);

// --- locking and coordination of writers -------------------------------------

// The pairing lock file of a home (bus / "daemon-auth.json.lock").
std::string daemonAuthLockPath(const Paths& paths);
// Takes the home's pairing lock (blocking, creating the lock file); a failure
// is `message` (with the cause kept matchable).
base::Result<AdvisoryFileLock> acquireDaemonAuthLock(const Paths& paths, std::string_view message);

// The root home's paths when the home lies in a root home's "principals"
// directory and its writers coordinate with the root; nullopt otherwise.
base::Result<std::optional<Paths>> daemonAuthRootCoordinationPaths(const Paths& paths);
base::Result<bool> daemonAuthManagedRoot(const std::string& dir);
base::Error prepareDaemonAuthWriteDirs(const Paths& paths);
// Runs step holding the root home's pairing lock (after checking the root's
// seal) when coordination applies, else runs it directly.
base::Error withDaemonAuthRootCoordination(const Paths& paths,
                                           const std::function<base::Error()>& step);

// What an update applies under the locks: given the envelope read (empty
// when there is no file) and whether a file existed, reports whether it
// changed the envelope.
using daemonAuthMutation = std::function<base::Result<bool>(daemonAuthEnvelope&, bool existed)>;
base::Result<bool> withLocalDaemonAuthLock(const daemonAuthMutation& step, const Paths& paths);
base::Result<bool> withDaemonAuthLock(const Paths& paths, const daemonAuthMutation& step);

// --- the teardown seal ----------------------------------------------------------

struct daemonAuthTeardownSealFile {
  std::string token;
  bool exists = false;
  std::chrono::system_clock::time_point mtime{};
};
base::Result<daemonAuthTeardownSealFile> loadDaemonAuthTeardownSeal(const Paths& paths);
// Under the home's pairing lock: errDaemonAuthSealedForTeardown while a fresh
// seal exists; a lapsed seal is removed as abandoned.
base::Error ensureDaemonAuthTeardownUnsealed(const Paths& paths);
base::Error ensurePrincipalChildrenDaemonAuthEmptyForRootTeardown(const Paths& paths);
base::Error validateExistingDaemonAuthTeardownPaths(const Paths& paths);

}  // namespace detail
}  // namespace pellmorbus
