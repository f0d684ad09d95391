// Pieces shared by the store's source files. Not for use outside store/.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/sqlite.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus {

struct Store::State {
  base::sqlite::Database db;
  std::mutex mu;
  std::string path;
  // The unclaimed counts kept by this connection's own triggers (queries.cpp):
  // valid while no other connection has committed and the schema is unchanged.
  bool unclaimed_counts_kept = false;
  int64_t unclaimed_counts_data_version = 0;
  int64_t unclaimed_counts_schema_version = 0;
  // The last health answer (schema version and unclaimed counts), valid
  // while no other connection has committed (data_version as then) and this
  // one has neither written nor rolled back (its write generation as then).
  bool health_kept = false;
  int64_t health_data_version = 0;
  uint64_t health_write_generation = 0;
  int64_t health_schema_version = 0;
  std::map<std::string, int64_t> health_unclaimed;
  // The same answer for probes that take no lock but health_mu: given while
  // the header of the write-ahead log's index (the start of the "-shm"
  // file, read through shm_fd) holds exactly the bytes (health_shm) it held
  // when that answer was read. A commit of any connection becomes visible
  // to readers only when its writer rewrites that header, after the log's
  // frames are written and synced, so equal bytes show that no commit has
  // become visible since. shm_fd is opened once, under mu: the file is
  // removed only by the last connection to close, and this one stays open.
  // Set under mu and health_mu, read under health_mu.
  using IndexHeader = std::array<unsigned char, 96>;
  base::Fd shm_fd;
  std::mutex health_mu;
  bool health_unlocked = false;
  IndexHeader health_shm{};
  int64_t health_unlocked_schema_version = 0;
  std::map<std::string, int64_t> health_unlocked_unclaimed;
};

// Builds a Store around an open connection.
struct StoreAccess {
  static Store Make(base::sqlite::Database db, std::string path) {
    auto state = std::make_unique<Store::State>();
    state->db = std::move(db);
    state->path = std::move(path);
    return Store(std::move(state));
  }
  static Store::State& StateOf(Store& store) { return *store.state_; }
};

namespace detail {

// Opens the store file through SQLite for a change, with the read-write
// connection string and the busy timeout set on the connection: never a
// store whose look at every page finds it damaged (LookAtStore), and never
// a new one beside the files an earlier store left (FilesLeftBehind). The
// connection writes its -wal back into the file only once it has found the
// log sound (base::sqlite::Database::CheckLogBeforeWritingBack). Without
// create, a missing file is ErrStoreNotInitialized.
base::Result<base::sqlite::Database> OpenSQLite(std::string_view path, bool create = true,
                                                std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
// The "newer than supported" error.
base::Error NewerSchemaError(int64_t version);
// Whether a path exists (a failure to look other than ENOENT is an error).
// A named pipe, a socket or a device there is an error that matches
// ErrStoreNotRegularFile, found without opening it.
base::Result<bool> FileExists(const std::string& path);
// A read-only connection to the store file that sees every committed page,
// those of its -wal too, and makes no file beside it; never one to a store
// whose -wal cannot be trusted (base::sqlite::UntrustedWal: its error),
// since an opener's recovery would drop what its index still tells of the
// log. Without a -wal (or a
// rollback journal) the main file is read as it stands; with the -wal and
// its -shm a plain reader's connection is opened; a -wal without its -shm
// is read under other names (links to the two files, else copies) in a
// private folder beside them (copy), removed once the handle goes and, when
// a kill ended the look first, by the next look. A missing store is
// ErrStoreNotInitialized.
struct LookHandle {
  std::optional<base::ScopedTempDirectory> copy;
  base::sqlite::Database db;  // closed before the copy goes
};
base::Result<LookHandle> OpenForLook(std::string_view path);
// The private folders of looks at the store file at path:
// ".<name>.look-<pid>-XXXXXX" beside it; Sweep removes those whose process
// has ended.
std::string LookFolderPrefix(const std::string& path);
void SweepLookFolders(const std::string& path);
// The files SQLite keeps beside a store.
inline constexpr const char* kStoreSideFiles[] = {"-wal", "-shm", "-journal"};
// For a store file that is missing: an error (ErrStoreFilesLeftBehind)
// when a file SQLite keeps beside it is there all the same, which no new
// store may be made beside; else none.
base::Error FilesLeftBehind(const std::string& path);
// The look at a store that every road asks before it trusts the file: a
// missing file that left its side files behind, a -wal that no longer holds
// what was committed to it (base::sqlite::UntrustedWal), then, through
// OpenForLook, the header, the schema and with kEveryPage SQLite's check of
// every page. Gives the open look for further reads; a missing store is
// ErrStoreNotInitialized.
base::Result<LookHandle> LookAtStore(std::string_view path, StoreLook depth);
// Copies a regular file (to a new file, 0600) without blocking on its open.
base::Error CopyRegularFile(const std::string& from, const std::string& to);
// Creates the store file 0600 when missing, before SQLite opens it.
base::Error PrecreatePrivateFile(const std::string& path);
// Creates a directory and its missing parents with mode 0700.
base::Error MakeDirs(const std::string& dir);
// The attempt clean-up that closing native Codex admission starts with:
// current "pre_accept" attempts become abandoned (safe to retry), bindings
// whose current attempt is pre_accept, completed or abandoned are detached,
// and ErrCodexNotificationWorkInFlight while any binding still holds one.
// `now` is a store timestamp; the caller's transaction undoes it all on
// refusal. Defined in codex_admission.cpp.
base::Error CleanUpCodexAttemptsForDrain(base::sqlite::Database& db, const std::string& now);
// The migration from an older version without a drain (Store.init and
// OpenExistingStore); defined in migrate.cpp.
base::Error MigrateWithoutDrain(base::sqlite::Database& db, int64_t version);

// The 21 columns every envelope read selects, from messages m joined with
// message_recipients r.
extern const std::string_view kEnvelopeColumns;
// "FROM messages m JOIN message_recipients r ON r.message_id = m.id AND r.profile = m.profile"
extern const std::string_view kEnvelopeFrom;

// The states of a recipient row still to be delivered: the condition of the
// open-messages index, which a query can use only when its WHERE holds the
// same words (on the recipient table's column).
inline constexpr std::string_view kOpenRecipientStates = "delivery_state IN ('unclaimed', 'claimed')";

// Scans one row (of a statement that selected kEnvelopeColumns).
base::Result<MessageEnvelope> ScanMessageEnvelope(const base::sqlite::Statement& st);
// Scans every remaining row.
base::Result<std::vector<MessageEnvelope>> ScanMessageEnvelopes(base::sqlite::Statement& st);
// queryMessageEnvelope: the envelope of (id, profile), or ErrMessageNotFound.
base::Result<MessageEnvelope> QueryMessageEnvelope(base::sqlite::Database& db,
                                                   std::string_view message_id,
                                                   std::string_view profile);
base::Result<MessageEnvelope> QueryMessageEnvelopeAnyProfile(base::sqlite::Database& db,
                                                             std::string_view message_id);

// The delivery that a sender sees: state "sent", everything else null.
MessageDelivery SentDelivery();

// Event data: texts and integers, written with keys in byte order.
using EventValue = std::variant<std::string, int64_t>;
using EventData = std::map<std::string, EventValue>;
base::Error AppendMessageEvent(base::sqlite::Database& db, std::string_view message_id,
                               std::string_view profile, std::string_view event_type,
                               const EventData& data, Time now);
std::string EncodeEventData(const EventData& data);

// The live-claim query of a holder (hasActiveSessionClaim).
base::Result<bool> HasActiveSessionClaim(base::sqlite::Database& db, std::string_view holder,
                                         std::string_view excluded_message_id,
                                         std::string_view bot_name, std::string_view bot_id,
                                         std::string_view bot_agent_id, Time now);

// Bound arguments of a query built piece by piece (texts are kept alive
// here, so the Arg views stay valid).
class ArgList {
 public:
  void Text(std::string_view s) {
    storage_.emplace_back(s);
    args_.emplace_back(std::string_view(storage_.back()));
  }
  void Int(int64_t v) { args_.emplace_back(v); }
  std::span<const base::sqlite::Arg> span() const { return args_; }

 private:
  std::deque<std::string> storage_;
  std::vector<base::sqlite::Arg> args_;
};

// appendMessageBotIdentityWhere: adds "(m.bot_id = ? OR r.bot_id = ? OR
// m.bot_agent_id = ? OR r.bot_agent_id = ?)" for the identities that are not
// blank; false (nothing added) when both are blank.
bool AppendMessageBotIdentityWhere(std::vector<std::string>& conditions, ArgList& args,
                                   std::string_view bot_id, std::string_view bot_agent_id);

// The outbox payload stored in outbox.recipient_profiles_json.
struct OutboxPayload {
  std::vector<std::string> recipients;
  std::vector<std::string> message_ids;
  std::string fingerprint;
};
std::string EncodeOutboxPayload(const OutboxPayload& payload);
base::Result<OutboxPayload> DecodeOutboxPayload(std::string_view text);
// The canonical text that the send fingerprint hashes.
base::Result<std::string> LocalSendFingerprintText(const LocalMessageInput& input);
// Whether two refs objects encode to the same JSON text.
bool RefsJSONEqual(const Refs& a, const Refs& b);

// A fresh local id of a kind ("msg", "evt", "gen").
base::Result<std::string> NewLocalID(std::string_view kind);

// Normalises a listing limit: 1..200 stays, anything else is 50.
int64_t NormalizeLimit(int64_t limit);

// Runs one conditional UPDATE; true when it changed exactly one row.
base::Result<bool> ExecChangedOneRow(base::sqlite::Database& db, std::string_view sql, base::sqlite::Args args);

}  // namespace detail
}  // namespace pellmorbus
