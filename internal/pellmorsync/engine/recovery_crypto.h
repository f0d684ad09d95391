// Encryption of the recoveries and dirty state (push journal) of agent
// principals, and the recovery quotas.
//
// Every byte an agent principal preserves is sealed with AES-256-GCM under a
// key of its host home's keyring (sync/recovery-keys/keys.json; the key
// itself in the OS keyring, or in that 0600 file when no keyring answers).
// The additional data is the principal key, a zero byte and the recovery
// id, so an envelope opens only for the principal and the id it was sealed
// for. A recovery is published journal -> envelope -> row -> sidecar ->
// journal removed, and a crash between two steps is finished by the next
// reconciliation.
//
// Locks: the caller holds the principal's sync lock; the host admission lock
// (acquireAgentGenerationHostLock) comes after it and is not re-entrant. The
// functions whose names end in Locked expect it held; decryption and
// writeEncryptedAgentDirtyFile take it themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync::detail {

class syncState;
struct recoveryItem;

// ---- Limits ----

inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kGiB = int64_t{1} << 30;
// One agent principal's recovery and push-journal files (its bytes are the
// ManagedFileByteQuota tunable, 256 MiB).
inline constexpr int64_t kAgentRecoveryFileLimit = 4096;
// All agent principals of the host.
inline constexpr int64_t kHostRecoveryByteLimit = kGiB;
inline constexpr int64_t kHostRecoveryFileLimit = 16384;
// Free space left on the disk after an agent recovery; doubled while other
// principals hold admission reservations there.
inline constexpr int64_t kAgentRecoveryReserve = 512 * kMiB;
inline constexpr int64_t kAgentRecoveryReserveReserved = kGiB;
// The human store when a retired guard is promoted into it.
inline constexpr int64_t kHumanGuardFileLimit = 4096;
inline constexpr int64_t kHumanGuardReserve = 512 * kMiB;
// Age at which an agent recovery is expired at the next admission.
inline constexpr std::chrono::hours kAgentRecoveryExpiry{24 * 30};

// The OS keyring's service name of recovery keys.
inline constexpr std::string_view kRecoveryKeyringService = "pellmor.local-sync-recovery";
// The reason of an orphan envelope indexed at reconciliation.
inline constexpr std::string_view kReasonUnindexedEncryptedRecovery = "unindexed_encrypted_recovery";

// ---- Principals ----

// Whether paths belong to an agent principal, with its host home and key:
// the sync-host fields when both are set, else a Home of the form
// <host>/sync/principals/<24 hex digits>; anything else is the person.
struct agentRecoveryHostInfo {
  std::string HostHome;
  std::string PrincipalKey;
  bool IsAgent = false;
};
agentRecoveryHostInfo agentRecoveryHost(const pellmorbus::Paths& paths);

// ---- Keyring ----

// One key of keys.json. Key is the base64 key text (no padding) of a
// file-fallback key and empty for an OS-keyring key; it is wiped when the
// record goes away.
struct recoveryKeyRecord {
  std::string Key;
  std::string Storage;  // "os-keyring", "file-fallback" or empty (= file-fallback)
  std::string Account;  // the OS keyring account of an os-keyring key
  base::TimePoint CreatedAt{};

  ~recoveryKeyRecord();
};

struct recoveryKeyring {
  int Version = 0;
  std::string CurrentID;
  std::map<std::string, recoveryKeyRecord> Keys;
};

// <host home>/sync/recovery-keys/keys.json.
std::string recoveryKeyringPath(std::string_view hostHome);

// Reads the keyring; a missing file is "recovery keyring is unavailable",
// or with create a new keyring of one key written 0600. A file open to
// group or others is "recovery keyring is not private".
base::Result<recoveryKeyring> loadRecoveryKeyringLocked(const std::string& hostHome, bool create);
// The same under the host lock, never creating.
base::Result<recoveryKeyring> loadExistingRecoveryKeyring(const std::string& hostHome);
// A new key "rk_<16 hex>": stored in the OS keyring when it takes it, else
// kept as text in the record. Never fails because of the keyring.
base::Result<std::pair<std::string, recoveryKeyRecord>> generateRecoveryKeyRecord(const std::string& hostHome);
// The cipher of a key of the keyring.
base::Result<base::AESGCM> recoveryAEAD(const std::string& hostHome, const recoveryKeyring& keyring,
                                        std::string_view keyID);

// ---- Envelopes ----

// The envelope (JSON file text) of plaintext sealed for principalKey and
// recoveryID with the current key; the keyring is created when missing.
base::Result<std::string> sealRecoveryArtifactLocked(const std::string& hostHome, std::string_view principalKey,
                                                     std::string_view recoveryID, std::string_view plaintext);

// Opens an agent envelope sealed for recovery_id (takes the host lock to
// read the keyring).
base::Result<std::string> decryptRecoveryEnvelope(std::string_view recovery_id, std::string_view envelope,
                                                  const pellmorbus::Paths& paths);

// Seals data for record_id and writes the envelope at path (0600, atomic),
// within the agent quotas; takes the host lock.
base::Error writeEncryptedAgentDirtyFile(const std::string& path, std::string_view record_id,
                                         std::string_view data, const pellmorbus::Paths& paths);

// ---- Publication and reconciliation ----

// The agent branch of preserving a recovery: "<prefix>-<32 hex>.recovery.enc"
// with its publication journal, row and sidecar, under the host lock.
base::Error preserveEncryptedRecovery(const base::Context& ctx, syncState& state, std::string_view visible_id,
                                      std::string_view slug, std::string_view original_path,
                                      std::string_view reason, std::string_view content, std::string_view prefix,
                                      const pellmorbus::Paths& paths, base::TimePoint created_at);

// Finishes interrupted publications of the principal's store and indexes
// orphan envelopes.
base::Error reconcileRecoveryPublications(const base::Context& ctx, syncState& state,
                                          const pellmorbus::Paths& paths);

// Writes the item's sidecar when it is missing (within the quotas when
// checkAdmission is set); a different existing sidecar is a conflict.
base::Error ensureRecoverySidecarLocked(bool checkAdmission, const pellmorbus::Paths& paths,
                                        const recoveryItem& item);

// Run when the state database is opened with reconciliation: for an agent,
// reconcileRecoveryPublications under the host lock.
base::Error reconcileAgentRecoveryStoreOnOpen(const base::Context& ctx, syncState& state,
                                              const pellmorbus::Paths& paths);

// ---- Expiry and admission ----

// Reconciles, deletes recoveries older than 30 days at now (guard and
// cleanup rows excepted), then admits the new bytes and files.
base::Error maintainAgentRecoveryStoreLocked(const base::Context& ctx, syncState& state, int64_t add_bytes,
                                             int64_t add_files, base::TimePoint now,
                                             const pellmorbus::Paths& paths);

// Admission of new agent recovery bytes: the principal's and the host's
// quotas, other principals' reservations and the free-space reserve.
base::Error checkAgentDirtyAdmissionLocked(int64_t add_bytes, int64_t add_files, const pellmorbus::Paths& paths);

// Admission of a human retired-guard promotion (no lock needed).
base::Error checkHumanRetiredGuardAdmission(int64_t add_bytes, int64_t add_files, const pellmorbus::Paths& paths);

// ---- Usage ----

struct recoveryUsage {
  int64_t Bytes = 0;
  int64_t Files = 0;

  bool operator==(const recoveryUsage&) const = default;
};

// Regular files below root (a missing root is empty), following no link: a
// symbolic link fails the walk, and so does passing either limit. With
// countPending every ".pending.json" adds the sidecar it will still write.
base::Result<recoveryUsage> dirtyUsageUnder(const std::string& root, bool countPending, int64_t byteLimit,
                                            int64_t fileLimit);
// <syncDir>/recovery (pending journals counted) and <syncDir>/push-journal
// within one pair of limits.
base::Result<recoveryUsage> agentDirtyUsageUnderLimit(const std::string& syncDir, int64_t byteLimit,
                                                      int64_t fileLimit);
// The sidecar an interrupted publication will still write.
base::Result<recoveryUsage> pendingRecoverySidecarReservation(const std::string& recoveryDir,
                                                              const std::string& pendingFile);
// Every agent bundle's recovery and push-journal usage below the agent
// roots parent, within the host limits.
base::Result<recoveryUsage> hostRecoveryUsage(const std::string& agentRootsParent);

// ---- The default OS keyring client ----

base::Error secretToolStore(const std::string& service, const std::string& account, const std::string& secret);
base::Result<std::string> secretToolLookup(const std::string& service, const std::string& account);

// ---- JSON forms (records_json.cpp) ----

// An encrypted recovery file: two-space JSON and a line feed.
struct recoveryEnvelope {
  int64_t Version = 0;
  std::string KeyID, PrincipalID, RecoveryID, Nonce, Ciphertext;
};
std::string encodeRecoveryEnvelope(const recoveryEnvelope& e);
base::Result<recoveryEnvelope> decodeRecoveryEnvelope(std::string_view data);
// A publication journal: {"version": 1, "item": <the sidecar form of the item>}.
std::string encodeRecoveryPublication(const recoveryItem& item);
base::Result<recoveryItem> decodeRecoveryPublication(std::string_view data);
// keys.json's members, into doc; the reading is nullopt when doc is not a
// keyring at all.
void buildRecoveryKeyringJSON(const recoveryKeyring& k, nlohmann::ordered_json& doc);
std::optional<recoveryKeyring> decodeRecoveryKeyring(nlohmann::json& doc);

}  // namespace pellmorsync::detail
