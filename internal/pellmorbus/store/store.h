// The bus store: the daemon's SQLite database "history.sqlite" in the home's
// bus directory. It holds the local messages with their per-recipient delivery
// state, the outbox of idempotent sends, the message event log, the rows of
// transient runtimes, the native Codex listen tables and the legacy sessions
// table.
//
// Every operation that writes is one transaction begun and ended within the
// call; every state change of a message reads its envelope, checks its guards,
// writes, appends one event row and returns the envelope read after the
// change. A Store has one connection: its operations never run in parallel
// (each holds the handle's mutex for its whole length).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/codex_records.h"
#include "internal/pellmorbus/store/records.h"
#include "internal/pellmorbus/store/transient_runtimes.h"

namespace base::sqlite {
class Database;
}

namespace pellmorbus {

// The agent-team registry's bots by name (protocol/registry.h).
struct BotRegistryEntry;
using BotsByName = std::map<std::string, BotRegistryEntry>;

// ---- Versions and tunables ----

inline constexpr int64_t kStoreSchemaVersion = 9;
// Requeues of a redelivered cloud message after which it is acknowledged
// locally instead of being queued again.
inline constexpr int64_t kCloudRedeliveryCap = 8;
// The lease of a local claim when the caller gives none.
inline constexpr std::chrono::seconds kDefaultClaimLease{600};
// Limits of listings.
inline constexpr int64_t kDefaultListLimit = 50;
inline constexpr int64_t kMaxListLimit = 200;
// Largest body of a cloud message, in bytes.
inline constexpr size_t kMaxCloudBodyBytes = 1000000;

// ---- Errors (compared by identity with base::Is) ----

extern const base::Error ErrStoreNotInitialized;          // "pellmor bus sqlite history is not initialized"
extern const base::Error ErrStoreNotRegularFile;          // "not a regular file" (a named pipe, a socket)
// A store of a newer version ("... is newer than supported version ...").
extern const base::Error ErrStoreSchemaNewer;
// A store file that is missing while the files SQLite keeps beside it (its
// -wal, -shm or rollback journal) are there: it was moved or removed
// without them. No store is made there.
extern const base::Error ErrStoreFilesLeftBehind;
extern const base::Error ErrMessageConflict;              // "message conflict"
extern const base::Error ErrMessageNotFound;              // "message not found"
extern const base::Error ErrCodexListenBindingConflict;   // "codex listen binding conflict"
extern const base::Error ErrCodexNotificationWorkInFlight;  // "native Codex notification work is in flight"
extern const base::Error ErrCodexAdmissionDrained;  // "native Codex notification admission is already drained"

// ---- Bus time ----

// The store's timestamp text: UTC, nine fraction digits, "Z"
// (2025-03-04T05:06:07.080000000Z). Such texts sort in time order.
std::string BusTime(Time t);
// Parses RFC 3339 with an optional fractional second and a zone given as Z or
// as an offset.
base::Result<Time> ParseStoreTime(std::string_view text);
// The one lease test: true when the expiry is absent, does not parse, or is
// not later than now (an expiry equal to now has expired).
bool LeaseExpired(const std::optional<std::string>& expiry, Time now);
// now, or the current time when now is the zero time.
Time StoreNow(Time now = Time{});

// ---- Connection strings and schema ----

// The "file:" URL of a store path, with the busy timeout as its _pragma
// parameter (file:///h/bus/history.sqlite?_pragma=busy_timeout%3D5000).
std::string SqliteDSN(std::string_view path);
// The same with mode=ro.
std::string SqliteReadOnlyDSN(std::string_view path);
// The 17 CREATE ... IF NOT EXISTS statements of the current schema, in order.
// The native Codex initialiser runs the ones that mention "codex_listen_".
const std::vector<std::string>& StoreSchemaStatements();
// Empty for 0 and the current version; above it the "newer than supported"
// error.
base::Error ValidateSupportedSchemaVersion(int64_t version);

// ---- Identity comparisons ----

// Whether two stable bot identities (bot id, agent id) name different bots.
bool StableBotIdentityConflict(std::string_view bot_id_a, std::string_view agent_id_a,
                               std::string_view bot_id_b, std::string_view agent_id_b);
// Whether two bot descriptions name the same bot: by stable identity when both
// have one, else by the caller's label comparison.
bool StableBotIdentityOrLegacyLabelMatch(bool label_match, std::string_view bot_id_a,
                                         std::string_view agent_id_a, std::string_view bot_id_b,
                                         std::string_view agent_id_b);
// "bot:<id>", else "bot-agent:<id>", else "profile:<handle>".
std::string BotIdentityKey(std::string_view bot_id, std::string_view agent_id,
                           std::string_view profile);
// The send fingerprint: lower-case hex SHA-256 of the canonical JSON of the
// sender key, the sorted recipient keys, the body, the refs and the thread.
base::Result<std::string> LocalSendFingerprint(const LocalMessageInput& input);
// The recipient keys of a send, sorted in byte order (duplicates kept).
std::vector<std::string> RecipientFingerprintKeys(const std::vector<LocalMessageRecipient>& recipients);

// ---- JSON forms ----

// The envelope with its keys in their fixed order (compact JSON).
std::string EncodeMessageEnvelope(const MessageEnvelope& envelope);
std::string EncodeMessageWaitSummary(const MessageWaitSummary& summary);
// The same values for callers that build bigger JSON documents.
void to_json(nlohmann::ordered_json& out, const MessageEnvelope& envelope);
void to_json(nlohmann::ordered_json& out, const MessageDelivery& delivery);
void to_json(nlohmann::ordered_json& out, const MessageWaitSummary& summary);
// Refs to and from their JSON object text (keys in byte order).
std::string EncodeRefs(const Refs& refs);
base::Result<Refs> DecodeRefs(std::string_view text);
// Refs from a decoded JSON object (numbers, booleans, texts; other values are
// kept verbatim). A non-object fails.
base::Result<Refs> RefsFromJSON(const nlohmann::json& object);

// ---- The store ----

class Store {
 public:
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the database handle.
  base::Error Close();
  // For a store whose file was found damaged under it: from here on the
  // handle writes none of its pages back into that file, neither now nor
  // when it closes; what it committed stays in the -wal file beside it.
  base::Error KeepWalOnClose();
  const std::string& Path() const;
  // The first answer of this handle's statements that told its file
  // damaged (StoreFileUnreadable), or its -wal found untrusted before a
  // write-back; no error while it met none. From then on the handle writes
  // nothing back into the file.
  base::Error DamageMet();
  // PRAGMA user_version through this handle.
  base::Result<int64_t> SchemaVersion(const base::Context& ctx);

  // Fills empty stable-identity columns (messages, recipients, sessions,
  // transient runtimes, outbox senders) from the agent-team registry, keyed
  // by bot name.
  base::Error BackfillBotIdentityColumns(const base::Context& ctx, const BotsByName& bots);

  // ---- Local and cloud insertion ----

  // Stores one message per recipient with its unclaimed recipient row and a
  // "message.sent" event, plus the outbox row of the idempotency key; a repeat
  // of the same send under the same key replays the first one.
  base::Result<LocalMessageSendResult> InsertLocalMessages(const base::Context& ctx, const LocalMessageInput& input);
  // Validates and stores a new message made from a leased cloud notification.
  base::Result<MessageEnvelope> InsertCloudNotificationMessage(const base::Context& ctx, const CloudMessageInput& input);
  // Records a new cloud lease of an existing cloud message; true when the
  // redelivery cap was reached in this call (the message was acknowledged).
  base::Result<bool> RefreshCloudNotificationLease(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                   std::string_view lease_expires_at, Time now,
                                                   bool adopt);
  base::Result<MessageEnvelope> QuarantineCloudMessage(const base::Context& ctx, std::string_view profile,
                                                       std::string_view message_id,
                                                       std::string_view reason, Time now);
  base::Result<MessageEnvelope> AckQuarantinedCloudMessage(const base::Context& ctx, std::string_view profile,
                                                           std::string_view message_id,
                                                           std::string_view reason, Time now);

  // ---- Reads ----

  // The envelope of (message id, profile), or ErrMessageNotFound.
  base::Result<MessageEnvelope> GetMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id);
  // The envelope of a message id in whatever profile, or ErrMessageNotFound.
  base::Result<MessageEnvelope> GetMessageAnyProfile(const base::Context& ctx, std::string_view message_id);
  base::Result<std::vector<MessageEnvelope>> ListInboxMessages(const base::Context& ctx, const InboxFilter& filter);
  // The oldest ready message of the filter, or none.
  base::Result<std::optional<MessageWaitSummary>> WaitMessageSummary(const base::Context& ctx, const InboxFilter& filter);
  base::Result<std::vector<MessageWaitSummary>> WaitMessageSummaries(const base::Context& ctx, int64_t limit,
                                                                     const InboxFilter& filter);
  base::Result<std::vector<MessageEnvelope>> ListInboxMessagesByBotIdentity(const base::Context& ctx, 
      std::string_view bot_id, std::string_view bot_agent_id, const std::vector<std::string>& kinds,
      int64_t limit, std::string_view cursor);
  // The local messages the profile sent, delivery shown as "sent".
  base::Result<std::vector<MessageEnvelope>> ListSentMessages(const base::Context& ctx, std::string_view sender_profile,
                                                              int64_t limit, std::string_view cursor);
  // Every claimed row, any source, holder or lease.
  base::Result<std::vector<MessageEnvelope>> ListClaimedMessages(const base::Context& ctx);
  base::Result<std::map<std::string, int64_t>> UnclaimedCountsByProfile(const base::Context& ctx);
  // SchemaVersion and UnclaimedCountsByProfile together, in one read
  // transaction when the kept counts are current (health asks for both).
  struct VersionAndCounts {
    base::Result<int64_t> schema_version;
    base::Result<std::map<std::string, int64_t>> unclaimed;
  };
  VersionAndCounts SchemaVersionAndUnclaimedCounts(const base::Context& ctx);
  // Whether the holder holds a live claim on a message of the bot (by stable
  // identity when given, else by bot name).
  base::Result<bool> HasActiveSessionClaimForBot(const base::Context& ctx, std::string_view holder, std::string_view bot_name,
                                                 std::string_view bot_id,
                                                 std::string_view bot_agent_id, Time now);
  base::Result<bool> HasActiveSessionClaimForBotExcluding(const base::Context& ctx, std::string_view holder,
                                                          std::string_view bot_name,
                                                          std::string_view bot_id,
                                                          std::string_view bot_agent_id,
                                                          std::string_view excluded_message_id,
                                                          Time now);

  // ---- Claim lifecycle ----

  base::Result<MessageEnvelope> ClaimMessage(const base::Context& ctx, const ClaimRequest& request);
  base::Result<MessageEnvelope> RenewMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                             std::string_view holder, std::chrono::nanoseconds lease_ttl,
                                             Time now);
  base::Result<MessageEnvelope> RenewCloudMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id,
                                                  std::string_view holder,
                                                  std::string_view lease_expires_at, Time now);
  // Local acknowledgement (target "acked") or release (target "unclaimed").
  base::Result<MessageEnvelope> FinishClaimedMessage(const base::Context& ctx, std::string_view profile,
                                                     std::string_view message_id,
                                                     std::string_view holder, std::string_view target,
                                                     std::string_view reason, Time now);
  // Records a cloud acknowledgement ("acked") or release ("released") that
  // the service accepted.
  base::Result<MessageEnvelope> FinishCloudClaimedMessage(const base::Context& ctx, std::string_view profile,
                                                          std::string_view message_id,
                                                          std::string_view holder,
                                                          std::string_view target,
                                                          std::string_view reason, Time now);
  // Releases every local claim of the holder; returns the message ids.
  base::Result<std::vector<std::string>> ReleaseClaimsForHolder(const base::Context& ctx, std::string_view holder,
                                                                std::string_view reason, Time now);
  base::Result<std::vector<MessageEnvelope>> ListCloudClaimsForHolder(const base::Context& ctx, std::string_view holder);
  // Puts a cloud claim of a gone session back into the queue, keeping the
  // service's lease.
  base::Result<MessageEnvelope> RequeueCloudMessageLocally(const base::Context& ctx, std::string_view profile,
                                                           std::string_view message_id,
                                                           std::string_view holder,
                                                           std::string_view reason, Time now);
  // Puts a local claim back into the queue (start-up reconciliation).
  base::Result<MessageEnvelope> RequeueClaimedMessage(const base::Context& ctx, std::string_view profile,
                                                      std::string_view message_id,
                                                      std::string_view reason, Time now);

  // ---- Transient runtimes ----

  // Validates the record and writes its row (a row of the same run id has
  // every other column replaced).
  base::Error PutTransientRuntime(const base::Context& ctx, const TransientRuntimeRecord& record);
  // The run id must have the run-id form ("invalid transient runtime id").
  base::Error DeleteTransientRuntime(const base::Context& ctx, std::string_view run_id);
  // Any non-empty run id, for rows that failed validation; a missing row is
  // no error.
  base::Error DeleteTransientRuntimeRow(const base::Context& ctx, std::string_view run_id);
  // Every row by started_at, then run_id; a row that does not decode or
  // validate is listed with Valid false.
  base::Result<std::vector<TransientRuntimeStoreRow>> ListTransientRuntimeRows(const base::Context& ctx);
  // In one transaction: the record's released row is written (from the
  // record; released_at is now) and its tracked row deleted. The run id
  // must have the run-id form ("invalid transient runtime id").
  base::Error ReleaseTransientRuntime(const base::Context& ctx, const TransientRuntimeRecord& record, Time now);
  // Every released row by released_at, then run_id, as stored; none in a
  // store that has no such table yet (one no daemon of this version has
  // opened).
  base::Result<std::vector<ReleasedTransientRuntime>> ListReleasedTransientRuntimes(const base::Context& ctx);

  // ---- Native Codex listening ----

  // The codex_home of every codex_listen_homes row, as stored.
  base::Result<std::vector<std::string>> ListCodexListenHomes(const base::Context& ctx);

  // Validates ("invalid Codex listen binding") and writes a whole binding,
  // only while admission is open: a new row, or an update of the row of its
  // binding_id while that row is idle or holds the same generation and
  // current attempt (else ErrCodexListenBindingConflict); another row that
  // holds the profile or thread gives the store's uniqueness error. Records
  // the binding's Codex home. One transaction.
  base::Error PutCodexListenBinding(const base::Context& ctx, const CodexListenBinding& binding);
  // The binding of a thread id or a profile; nullopt when there is none.
  base::Result<std::optional<CodexListenBinding>> CodexListenBindingForThread(const base::Context& ctx,
                                                                              std::string_view thread_id);
  base::Result<std::optional<CodexListenBinding>> CodexListenBindingForProfile(const base::Context& ctx,
                                                                               std::string_view profile);
  // Every binding by profile.
  base::Result<std::vector<CodexListenBinding>> ListCodexListenBindings(const base::Context& ctx);
  // Sets state and error of the binding of (thread, generation); true when
  // exactly that row changed. Neither the state nor an attempt in flight is
  // looked at (fences fall on bindings with attempts too).
  base::Result<bool> MarkCodexListenBindingState(const base::Context& ctx, std::string_view thread_id,
                                                 std::string_view generation, std::string_view state,
                                                 std::string_view error_code, std::string_view error_message,
                                                 Time at);
  // Stops the binding of (thread, generation): ErrCodexListenBindingConflict
  // for no such row, ErrCodexNotificationWorkInFlight while it holds an
  // attempt. Returns the binding as stopped.
  base::Result<CodexListenBinding> StopCodexListenBinding(const base::Context& ctx, std::string_view thread_id,
                                                          std::string_view generation, Time at);

  // ---- Native Codex delivery attempts ----
  // Every move is a compare-and-set on what the writer read; a stale writer
  // gets false (or ErrCodexListenBindingConflict where the method says so).

  // Writes a new attempt and attaches it to the binding (which must be the
  // active, idle row of that generation and delivery number while admission
  // is open, else ErrCodexListenBindingConflict and no attempt row).
  base::Error PutCodexListenAttempt(const base::Context& ctx, const CodexListenBinding& binding,
                                    const CodexListenAttempt& attempt);
  // Writes an attempt born abandoned with a "suppress:" code, unattached.
  base::Error RecordCodexListenSuppressedAttempt(const base::Context& ctx, const CodexListenBinding& binding,
                                                 const CodexListenAttempt& attempt);
  base::Result<std::optional<CodexListenAttempt>> CodexListenAttemptByID(const base::Context& ctx,
                                                                         std::string_view attempt_id);
  base::Result<std::optional<CodexListenAttempt>> CodexListenAttemptForSelectorHash(const base::Context& ctx,
                                                                                    std::string_view selector_hash);
  // Empty turn ids keep the stored ones.
  base::Result<bool> TransitionCodexListenAttempt(const base::Context& ctx, std::string_view attempt_id,
                                                  std::string_view binding_generation, std::string_view from,
                                                  std::string_view to, std::string_view evidence_code,
                                                  std::string_view submission_turn_id,
                                                  std::string_view containing_turn_id, Time at);
  // accepted -> content_admitted, once, with the right selector hash.
  base::Result<bool> ConsumeCodexListenSelector(const base::Context& ctx, std::string_view attempt_id,
                                                std::string_view binding_generation, std::string_view selector_hash,
                                                Time at);
  // Detaches a retryably abandoned attempt; the delivery number stays.
  base::Result<bool> ClearCodexListenAttempt(const base::Context& ctx, std::string_view binding_id,
                                             std::string_view generation, std::string_view attempt_id,
                                             int64_t delivery_attempt, Time at);
  // Whether the newest attempt of the binding for the message is completed
  // or abandoned with a "suppress:" code.
  base::Result<bool> CodexListenMessageTerminallySuppressed(const base::Context& ctx, std::string_view binding_id,
                                                            std::string_view message_id);
  base::Result<bool> AbandonCodexListenAttemptForMessage(const base::Context& ctx, std::string_view profile,
                                                         std::string_view message_id, std::string_view evidence_code,
                                                         Time at);
  base::Result<bool> AbandonCodexListenBindingAttempt(const base::Context& ctx, std::string_view thread_id,
                                                      std::string_view generation, std::string_view attempt_id,
                                                      std::string_view evidence_code, Time at);
  base::Result<bool> CompleteCodexListenAttemptForMessage(const base::Context& ctx, std::string_view profile,
                                                          std::string_view message_id, Time at);
  // Settles what a previous daemon left in flight: the whole list is read
  // first, then one transaction per binding.
  base::Error RecoverCodexListenAttemptsOnStartup(const base::Context& ctx, Time at);

  // ---- Native Codex admission (codex_admission.h) ----

  // One read of the control row, with the derived fields.
  base::Result<CodexListenDrainStatus> CodexListenDrainState(const base::Context& ctx);
  // The largest rowid of messages, 0 when there is none.
  base::Result<int64_t> CurrentMessageRowID(const base::Context& ctx);
  // Run by a starting daemon: whether admission stays closed, and the
  // generation of a controlled start-up authorized for this version. A held
  // drain whose owner is gone reopens here.
  base::Result<CodexListenDrainRecovery> RecoverCodexListenDrainOnStartup(const base::Context& ctx,
                                                                          std::string_view daemon_version,
                                                                          Time now);
  // Reopens an authorized, ownerless drain of that generation and version
  // and records the completion; true when the row changed.
  base::Result<bool> CompleteControlledCodexListenStartup(const base::Context& ctx, std::string_view generation,
                                                          std::string_view daemon_version, Time now);

  struct State;  // the connection, its mutex and the path

 private:
  friend struct StoreAccess;
  explicit Store(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Fences every idle active binding of the home's store for a changed helper
// ("restart_required", HELPER_CHANGED), only while the named drain
// generation holds admission closed; returns how many were fenced. Opens
// the store file itself (no schema set-up) and closes it.
base::Result<int64_t> FenceCodexListenBindingsForHelperChangeAtPath(const base::Context& ctx,
                                                                    std::string_view drain_generation, Time at,
                                                                    const Paths& paths);

// ---- Opening ----

// Creates the home's base directories, then opens (creating when missing) the
// store file History and runs the set-up: migration of an older version, the
// connection settings, the schema and the control row; the file ends at mode
// 0600. The daemon opens its store this way once at start-up.
base::Result<Store> OpenStore(const base::Context& ctx, const Paths& paths);
// Opens a store that must exist and be initialised, migrating an older one;
// applies no connection settings beyond the busy timeout.
base::Result<Store> OpenExistingStore(const base::Context& ctx, const Paths& paths);
// Opens read-only; only the current schema version is accepted, nothing is
// migrated, and no file is made beside the store (a store no writer has
// open is read as it stands, without -wal or -shm files).
base::Result<Store> OpenExistingStoreReadOnly(const base::Context& ctx, const Paths& paths);
// The schema version of a home's store without keeping a handle: 0 when the
// file does not exist (nothing is created).
base::Result<int64_t> StoreSchemaVersionAtPath(const base::Context& ctx, const Paths& paths);

// What an answer met on a store says of it, whichever road met it: every
// road that opens, reads or writes a store asks this one place.
enum class StoreAnswer {
  kOther,         // nothing of the store's files (a conflict, a cancelled step, a missing store)
  kDamaged,       // its files cannot be trusted or read: see below
  kBusy,          // another connection held its lock past the busy timeout
  kNewer,         // a newer version's schema (ErrStoreSchemaNewer)
  kDiskFull,      // its disk is full: a sound store that cannot be written
  kDiskReadOnly,  // its disk refuses writes (base::DiskRefusalOf)
};
// Damaged: any statement, in any command or in the daemon, answered
// SQLITE_CORRUPT ("database disk image is malformed"), SQLITE_NOTADB or an
// I/O error that a full or read-only disk does not explain
// (base::sqlite::IsDamageAnswer); the file is closed to this user
// (SQLITE_CANTOPEN, SQLITE_PERM) or reading it fails (EIO); its -wal no
// longer holds what was committed to it (base::sqlite::UntrustedWal); it is
// a named pipe, a socket or a device (ErrStoreNotRegularFile); or it is
// missing while its side files are not (ErrStoreFilesLeftBehind).
StoreAnswer StoreAnswerOf(const base::Error& err);
// StoreAnswerOf(err) == StoreAnswer::kDamaged.
bool StoreFileUnreadable(const base::Error& err);
// How much of a store a look reads: every page (SQLite's quick_check, in
// time linear in the store's size: what a command or a starting daemon
// asks), or only the header, the schema and the -wal (what the running
// daemon's watch asks every few seconds; its own statements tell of the
// other pages as they meet them).
enum class StoreLook { kEveryPage, kHeaderAndLog };
// Why the home's store file cannot be trusted (an error StoreFileUnreadable
// accepts), found without changing anything: the store is read as SQLite
// reads it, with its -wal, and no file is made beside it
// (detail::LookAtStore). No error when it reads, when the file is missing
// with nothing of it left beside it (a store is made at first use), or when
// the look fails in another way.
base::Error UnreadableStoreError(const base::Context& ctx, const Paths& paths,
                                 StoreLook depth = StoreLook::kEveryPage);
// The same look at the SQLite file at path (the library sync state is one).
base::Error UnreadableStoreFileError(const base::Context& ctx, const std::string& path,
                                     StoreLook depth = StoreLook::kEveryPage);

// A connection to change the SQLite file at path (a store, the library
// sync state), with the busy timeout set: never to a file whose look at
// every page finds it damaged (its error, which StoreFileUnreadable
// accepts), never a new file beside what a moved one left, and one that
// writes its -wal back only once it has found the log sound
// (base::sqlite::Database::CheckLogBeforeWritingBack). Without create, a
// missing file is ErrStoreNotInitialized.
base::Result<base::sqlite::Database> OpenSQLiteFileToChange(std::string_view path, bool create);

// The same on a store file given by its path. OpenStoreFile creates the
// file's directory (0700) instead of the home's base directories.
base::Result<Store> OpenStoreFile(const base::Context& ctx, std::string_view path);
base::Result<Store> OpenExistingStoreFile(const base::Context& ctx, std::string_view path);
base::Result<Store> OpenExistingStoreReadOnlyFile(const base::Context& ctx, std::string_view path);
base::Result<int64_t> StoreSchemaVersionOfFile(const base::Context& ctx, std::string_view path);

}  // namespace pellmorbus
