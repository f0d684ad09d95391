// The store file: connection strings, the schema, opening and set-up, the
// version probe and the bot-identity backfill.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <sqlite3.h>

#include "internal/base/disk_state.h"
#include "internal/base/sqlite_wal.h"
#include "internal/base/sys.h"
#include "internal/base/temp_dir.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using base::sqlite::Database;
using base::sqlite::Transaction;

const Error ErrStoreNotInitialized = Error::Sentinel("pellmor bus sqlite history is not initialized");
const Error ErrStoreNotRegularFile = Error::Sentinel("not a regular file");
const Error ErrStoreSchemaNewer = Error::Sentinel("pellmor bus sqlite schema is newer than supported");
const Error ErrStoreFilesLeftBehind =
    Error::Sentinel("the store is missing while the files SQLite keeps beside it are there");
const Error ErrMessageConflict = Error::Sentinel("message conflict");
const Error ErrMessageNotFound = Error::Sentinel("message not found");
const Error ErrCodexListenBindingConflict = Error::Sentinel("codex listen binding conflict");
const Error ErrCodexNotificationWorkInFlight =
    Error::Sentinel("native Codex notification work is in flight");
const Error ErrCodexAdmissionDrained =
    Error::Sentinel("native Codex notification admission is already drained");

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

// URL path escaping: unreserved characters and $&+,/:;=@ stay.
std::string EscapeURLPath(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string DSN(std::string_view path, bool read_only) {
  std::string p(path);
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    p = "/" + p;
  } else if (p.empty() || p[0] != '/') {
    // A relative path would read as a URL host; anchor it at the working
    // directory instead.
    std::error_code ec;
    auto abs = std::filesystem::absolute(p.empty() ? std::filesystem::path(".") : std::filesystem::path(p), ec);
    if (!ec) p = abs.string();
  }
  std::string out = "file://" + EscapeURLPath(p) + "?_pragma=busy_timeout%3D5000";
  if (read_only) out += "&mode=ro";
  return out;
}

// The current-version schema, in creation order.
const std::vector<std::string> kSchemaStatements = {
    R"(CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  thread_id TEXT,
  sender TEXT NOT NULL,
  profile TEXT NOT NULL,
  bot_name TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  bot_agent_id TEXT NOT NULL DEFAULT '',
  body_format TEXT NOT NULL,
  body_content TEXT NOT NULL,
  refs_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  retention_bucket TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS message_recipients (
  message_id TEXT NOT NULL,
  profile TEXT NOT NULL,
  handle TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  bot_agent_id TEXT NOT NULL DEFAULT '',
  delivery_state TEXT NOT NULL,
  claim_holder TEXT,
  lease_expires_at TEXT,
  session_id TEXT,
  session_scope_type TEXT,
  session_scope_id TEXT,
  session_generation TEXT,
  read_at TEXT,
  PRIMARY KEY (message_id, profile)
))",
    R"(CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  message_id TEXT,
  profile TEXT,
  event_type TEXT NOT NULL,
  redacted_json TEXT NOT NULL,
  created_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS sessions (
  session_id TEXT PRIMARY KEY,
  profile TEXT NOT NULL,
  bot_name TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  bot_agent_id TEXT NOT NULL DEFAULT '',
  scope_type TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  tmux_session TEXT NOT NULL,
  pane_target TEXT NOT NULL,
  generation TEXT NOT NULL,
  runtime TEXT NOT NULL,
  state TEXT NOT NULL,
  last_nudge_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS outbox (
  idempotency_key TEXT PRIMARY KEY,
  sender_profile TEXT NOT NULL,
  sender_bot_id TEXT NOT NULL DEFAULT '',
  sender_bot_agent_id TEXT NOT NULL DEFAULT '',
  recipient_profiles_json TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS transient_runtimes (
  run_id TEXT PRIMARY KEY,
  host TEXT NOT NULL DEFAULT 'tmux',
  zelk_binary TEXT NOT NULL DEFAULT '',
  profile TEXT NOT NULL,
  role TEXT NOT NULL,
  bot_name TEXT NOT NULL,
  bot_id TEXT NOT NULL DEFAULT '',
  bot_agent_id TEXT NOT NULL DEFAULT '',
  session_name TEXT NOT NULL,
  pane_target TEXT NOT NULL,
  runtime TEXT NOT NULL,
  runtime_command_json TEXT NOT NULL,
  runtime_command_path TEXT NOT NULL,
  pellmor_command_path TEXT NOT NULL,
  output_log_path TEXT NOT NULL,
  runtime_path TEXT NOT NULL,
  cwd TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at TEXT NOT NULL,
  runtime_launch_mode TEXT NOT NULL DEFAULT 'path'
))",
    "CREATE INDEX IF NOT EXISTS idx_transient_runtimes_profile_role ON transient_runtimes (profile, role)",
    // Runtimes let go of while their terminal sessions went on running, so
    // that uninstall can still end those sessions. A store opened by this
    // version gains the table once; older versions ignore it.
    R"(CREATE TABLE IF NOT EXISTS released_transient_runtimes (
  run_id TEXT PRIMARY KEY,
  host TEXT NOT NULL DEFAULT 'tmux',
  zelk_binary TEXT NOT NULL DEFAULT '',
  profile TEXT NOT NULL,
  bot_name TEXT NOT NULL,
  session_name TEXT NOT NULL,
  pane_target TEXT NOT NULL,
  started_at TEXT NOT NULL,
  released_at TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_messages_bot_identity ON messages (bot_id, bot_agent_id)",
    "CREATE INDEX IF NOT EXISTS idx_message_recipients_bot_identity ON message_recipients (bot_id, bot_agent_id)",
    // A profile's open messages (its ready queue) and the claims a holder
    // has: read on every wait, nudge and session claim, so they must not scan
    // the whole history. Settled rows leave them, so they stay small. A
    // store opened by this version gains them once; older versions ignore
    // them.
    "CREATE INDEX IF NOT EXISTS idx_message_recipients_open ON message_recipients (profile) WHERE " +
        std::string(detail::kOpenRecipientStates),
    "CREATE INDEX IF NOT EXISTS idx_message_recipients_claimed ON message_recipients (claim_holder) "
    "WHERE delivery_state = 'claimed'",
    // A profile's inbox and the local messages a profile sent, in page order
    // (creation time, then id): a listing reads its page and stops, however
    // many messages the other profiles have. A store opened by this version
    // gains them once; older versions ignore them.
    "CREATE INDEX IF NOT EXISTS idx_messages_profile_page ON messages (profile, created_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_messages_sender_page ON messages (sender, created_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_bot_identity ON sessions (bot_id, bot_agent_id)",
    "CREATE INDEX IF NOT EXISTS idx_outbox_sender_bot_identity ON outbox (sender_bot_id, sender_bot_agent_id)",
    "CREATE INDEX IF NOT EXISTS idx_transient_runtimes_bot_identity ON transient_runtimes (bot_id, bot_agent_id)",
    R"(CREATE TABLE IF NOT EXISTS codex_listen_bindings (
  binding_id TEXT PRIMARY KEY,
  profile TEXT NOT NULL UNIQUE,
  origin TEXT NOT NULL,
  credential_ref TEXT NOT NULL,
  credential_fingerprint TEXT NOT NULL,
  pellmor_home TEXT NOT NULL,
  pellmor_path TEXT NOT NULL,
  helper_generation TEXT NOT NULL,
  codex_home TEXT NOT NULL,
  codex_path TEXT NOT NULL,
  codex_generation TEXT NOT NULL,
  socket_path TEXT NOT NULL,
  socket_uid INTEGER NOT NULL,
  socket_mode INTEGER NOT NULL,
  socket_device INTEGER NOT NULL,
  socket_inode INTEGER NOT NULL,
  app_server_user_agent TEXT NOT NULL,
  thread_id TEXT NOT NULL UNIQUE,
  generation TEXT NOT NULL,
  state TEXT NOT NULL,
  notification_cutoff_at TEXT NOT NULL,
  notification_cutoff_id TEXT NOT NULL DEFAULT '',
  notification_cutoff_rowid INTEGER NOT NULL DEFAULT 0,
  delivery_attempt INTEGER NOT NULL DEFAULT 0,
  current_attempt_id TEXT NOT NULL DEFAULT '',
  last_message_id TEXT NOT NULL DEFAULT '',
  last_delivery_at TEXT,
  last_error_code TEXT NOT NULL DEFAULT '',
  last_error_message TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS codex_listen_attempts (
  attempt_id TEXT PRIMARY KEY,
  binding_id TEXT NOT NULL,
  binding_generation TEXT NOT NULL,
  delivery_attempt INTEGER NOT NULL,
  message_id TEXT NOT NULL,
  notification_id TEXT NOT NULL,
  claim_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  client_user_message_id TEXT NOT NULL UNIQUE,
  submission_turn_id TEXT NOT NULL DEFAULT '',
  containing_turn_id TEXT NOT NULL DEFAULT '',
  selector_hash TEXT NOT NULL UNIQUE,
  selector_consumed_at TEXT,
  phase TEXT NOT NULL,
  evidence_code TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (binding_id) REFERENCES codex_listen_bindings (binding_id)
))",
    "CREATE INDEX IF NOT EXISTS idx_codex_listen_attempts_binding_phase ON codex_listen_attempts (binding_id, phase)",
    R"(CREATE TABLE IF NOT EXISTS codex_listen_control (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  admission_generation TEXT NOT NULL,
  draining INTEGER NOT NULL DEFAULT 0,
  drain_owner_pid INTEGER NOT NULL DEFAULT 0,
  drain_owner_identity TEXT NOT NULL DEFAULT '',
  startup_reset_generation TEXT NOT NULL DEFAULT '',
  startup_reset_version TEXT NOT NULL DEFAULT '',
  manual_repair_generation TEXT NOT NULL DEFAULT '',
  manual_repair_version TEXT NOT NULL DEFAULT '',
  retain_for_repair INTEGER NOT NULL DEFAULT 0,
  repair_takeover_ready INTEGER NOT NULL DEFAULT 0,
  last_completed_generation TEXT NOT NULL DEFAULT '',
  last_completed_version TEXT NOT NULL DEFAULT '',
  last_completed_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS codex_listen_homes (
  codex_home TEXT PRIMARY KEY,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
))",
};


// Store.init: migration, connection settings, schema and control row.
Error InitStore(Database& db) {
  auto version = db.PragmaInt("user_version");
  if (!version) return version.error();
  const int64_t v = *version;
  if (v > kStoreSchemaVersion) return detail::NewerSchemaError(v);
  if (v >= 1) {
    if (Error err = detail::MigrateWithoutDrain(db, v)) return err;
  }
  if (Error err = db.SetPragma("busy_timeout", static_cast<int64_t>(kBusyTimeout.count()))) return err;
  if (Error err = db.SetPragma("foreign_keys", "ON")) return err;
  if (Error err = db.SetPragma("journal_mode", "WAL")) return err;
  if (Error err = db.SetPragma("synchronous", "NORMAL")) return err;

  auto tx = Transaction::Begin(db);
  if (!tx) return tx.error();
  for (const auto& stmt : kSchemaStatements) {
    if (Error err = db.ExecScript(stmt)) return err;
  }
  auto generation = detail::NewLocalID("gen");
  if (!generation) return generation.error();
  auto inserted = db.Exec(
      "INSERT INTO codex_listen_control (id, admission_generation, draining, updated_at) "
      "SELECT 1, ?, 0, ? WHERE NOT EXISTS (SELECT 1 FROM codex_listen_control)",
      {*generation, BusTime(StoreNow())});
  if (!inserted) return inserted.error();
  if (v == 0) {
    if (Error err = db.SetPragma("user_version", kStoreSchemaVersion)) return err;
  }
  return tx->Commit();
}



}  // namespace

namespace detail {

Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // Opening a named pipe waits for a writer, and neither it nor a socket
    // or a device holds a database: such a file is refused before SQLite
    // opens it. A folder is SQLite's to refuse.
    const char* kind = S_ISFIFO(st.st_mode)  ? "named pipe"
                       : S_ISSOCK(st.st_mode) ? "socket"
                       : S_ISCHR(st.st_mode)  ? "character device"
                       : S_ISBLK(st.st_mode)  ? "block device"
                                              : nullptr;
    if (kind) return std::unexpected(base::Errorf("%s is a %s, %w", path, kind, ErrStoreNotRegularFile));
    return true;
  }
  if (errno == ENOENT) return false;
  return std::unexpected(Error::FromErrno("stat " + path, errno));
}

namespace {

// A connection of the look; a failure is told in SQLite's words, without
// the connection string.
Result<Database> OpenLookConnection(const std::string& dsn, const base::sqlite::OpenOptions& options) {
  auto db = Database::Open(dsn, options);
  if (db) {
    // A look writes nothing back, not even as the last connection to close
    // (its files may be links to the store's own).
    if (Error err = db->KeepWalOnClose()) {
      (void)db->Close();
      return std::unexpected(err);
    }
    return db;
  }
  const int extended = base::sqlite::ExtendedCode(db.error());
  if (extended == 0) return db;
  return std::unexpected(Error::WithPayload(std::string("sqlite open: ") + sqlite3_errstr(extended),
                                            base::sqlite::ErrorInfo{extended & 0xff, extended}));
}

}  // namespace

Result<LookHandle> OpenForLook(std::string_view path_view) {
  const std::string path(path_view);
  BASE_ASSIGN_OR_RETURN(bool exists, FileExists(path));
  if (!exists) return std::unexpected(ErrStoreNotInitialized);
  BASE_ASSIGN_OR_RETURN(bool wal, FileExists(path + "-wal"));
  BASE_ASSIGN_OR_RETURN(bool shm, FileExists(path + "-shm"));
  BASE_ASSIGN_OR_RETURN(bool journal, FileExists(path + "-journal"));
  // Before SQLite reads the -wal: the first connection rebuilds the index
  // from the log, keeping its frames up to the first one that does not read
  // and dropping the rest without a word, and with them the only record of
  // what was committed.
  BASE_RETURN_IF_ERROR(base::sqlite::UntrustedWal(path));
  const base::sqlite::OpenOptions options{.create = false, .read_only = true, .uri = true,
                                          .busy_timeout = kBusyTimeout};
  LookHandle look;
  if (!wal && !journal) {
    // No writer has it open, and every committed page is in the main file.
    BASE_ASSIGN_OR_RETURN(look.db, OpenLookConnection(SqliteReadOnlyDSN(path) + "&immutable=1", options));
    return look;
  }
  if (journal || shm) {
    // A reader's connection makes nothing beside it when both are there.
    BASE_ASSIGN_OR_RETURN(look.db, OpenLookConnection(SqliteReadOnlyDSN(path), options));
    return look;
  }
  // A -wal without its -shm (a writer that stopped, a checkpoint cut short):
  // SQLite would make the -shm to read it. The two files are read under
  // other names instead, in a private folder beside them, where SQLite may
  // make what it likes: links to the same files (a read-only connection
  // writes neither), else copies. The folder stays inside the home whatever
  // ends the look, and the next look takes away what an ended one left.
  SweepLookFolders(path);
  BASE_ASSIGN_OR_RETURN(base::ScopedTempDirectory dir,
                        base::ScopedTempDirectory::Make(LookFolderPrefix(path) + std::to_string(::getpid()) + "-XXXXXX",
                                                        "store look folder"));
  look.copy.emplace(std::move(dir));
  const std::string copy = look.copy->path() + "/" + std::filesystem::path(path).filename().string();
  for (const char* suffix : {"", "-wal"}) {
    if (base::Link(path + suffix, copy + suffix)) BASE_RETURN_IF_ERROR(CopyRegularFile(path + suffix, copy + suffix));
  }
  BASE_ASSIGN_OR_RETURN(look.db, OpenLookConnection(SqliteReadOnlyDSN(copy), options));
  return look;
}

std::string LookFolderPrefix(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".look-")).string();
}

void SweepLookFolders(const std::string& path) {
  const std::string prefix = LookFolderPrefix(path);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string lead = std::filesystem::path(prefix).filename().string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(lead)) continue;
    // .<store>.look-<pid>-XXXXXX: its look has ended once that process has.
    const std::string rest = name.substr(lead.size());
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (ec != std::errc() || end != rest.data() + dash || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    auto st = base::Lstat(entry.path().string());
    if (!st || !st->IsDir()) continue;
    (void)base::RemoveAll(entry.path().string());
  }
}

Error FilesLeftBehind(const std::string& path) {
  std::vector<std::string> left;
  for (const char* suffix : kStoreSideFiles) {
    if (base::Lstat(path + suffix)) left.push_back(std::string("its ") + suffix);
  }
  if (left.empty()) return Error();
  std::string names;
  for (size_t i = 0; i < left.size(); ++i) names += (i == 0 ? "" : i + 1 == left.size() ? " and " : ", ") + left[i];
  return Error::Wrapping("it is missing, while " + names + (left.size() == 1 ? " is" : " are") +
                             " still there: it was moved or removed without them, and what it committed last may be "
                             "only in its -wal",
                         {ErrStoreFilesLeftBehind});
}

namespace {

// SQLite's check of every page's structure, read as one answer: its first
// complaint, as SQLite's corrupt answer.
Error CheckEveryPage(Database& db) {
  BASE_ASSIGN_OR_RETURN(base::sqlite::Statement st, db.Query("PRAGMA quick_check(1)"));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error();
  std::string said = st.Text(0);
  if (said == "ok") return Error();
  for (char& c : said) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (said.size() > 240) said = said.substr(0, 240) + "...";
  return Error::WithPayload("sqlite quick_check: database disk image is malformed (" + said + ")",
                            base::sqlite::ErrorInfo{SQLITE_CORRUPT, SQLITE_CORRUPT});
}

}  // namespace

Result<LookHandle> LookAtStore(std::string_view path_view, StoreLook depth) {
  const std::string path(path_view);
  BASE_ASSIGN_OR_RETURN(bool exists, FileExists(path));
  if (!exists) {
    BASE_RETURN_IF_ERROR(FilesLeftBehind(path));
    return std::unexpected(ErrStoreNotInitialized);
  }
  BASE_ASSIGN_OR_RETURN(LookHandle look, OpenForLook(path));
  Database& db = look.db;
  // The header, then the schema on the first page, then every page.
  Error err = base::ErrorOf(db.PragmaInt("user_version"));
  if (!err) err = base::ErrorOf(db.Exec("SELECT COUNT(*) FROM sqlite_master"));
  if (!err && depth == StoreLook::kEveryPage) err = CheckEveryPage(db);
  if (err) {
    (void)db.Close();
    return std::unexpected(err);
  }
  return look;
}

Error CopyRegularFile(const std::string& from, const std::string& to) {
  BASE_ASSIGN_OR_RETURN(base::Fd in, base::Open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Fstat(in.get()));
  if (!st.IsRegular()) return base::Errorf("%s is %w", from, ErrStoreNotRegularFile);
  BASE_ASSIGN_OR_RETURN(base::Fd out, base::Open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = base::Read(in.get(), buf.data(), buf.size());
    if (!n) return base::Errorf("read %s: %w", from, n.error());
    if (*n == 0) break;
    BASE_RETURN_IF_ERROR(base::WriteAll(out.get(), std::string_view(buf.data(), *n)));
  }
  return out.Close();
}

// Creates the store file 0600 before SQLite opens it, so that SQLite's side
// files (which copy the database file's mode) are private from the start.
// Never beside the files an earlier store left: SQLite would read them into
// the new one, or drop a -wal that holds what the old one committed last.
Error PrecreatePrivateFile(const std::string& path) {
  if (!base::Lstat(path)) BASE_RETURN_IF_ERROR(FilesLeftBehind(path));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Error();
  }
  if (errno == EEXIST) return Error();
  return Error::FromErrno("create " + path, errno);
}

Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error();
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::FromErrno("mkdir " + cur, errno);
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno("mkdir " + dir, ENOTDIR);
  return Error();
}

Error NewerSchemaError(int64_t version) {
  return Error::Wrapping(fmt::format("pellmor bus sqlite schema version {} is newer than supported version {}", version,
                                     kStoreSchemaVersion),
                         {ErrStoreSchemaNewer});
}

Result<Database> OpenSQLite(std::string_view path_view, bool create, std::chrono::milliseconds busy_timeout) {
  const std::string path(path_view);
  BASE_ASSIGN_OR_RETURN(bool exists, FileExists(path));
  if (!exists) {
    BASE_RETURN_IF_ERROR(FilesLeftBehind(path));
    if (!create) return std::unexpected(base::Errorf("%s: %w", path, ErrStoreNotInitialized));
  } else {
    // No change goes into a store whose pages or log do not read: its
    // connection would write the log back into it, or drop it.
    auto look = LookAtStore(path, StoreLook::kEveryPage);
    if (!look) {
      if (StoreFileUnreadable(look.error())) return std::unexpected(look.error());
    } else {
      (void)look->db.Close();
    }
  }
  // The busy timeout of the connection string is set on the connection
  // explicitly (SQLite itself ignores the _pragma parameter).
  BASE_ASSIGN_OR_RETURN(Database db,
                        Database::Open(SqliteDSN(path), {.create = create, .uri = true, .busy_timeout = busy_timeout}));
  if (Error err = db.CheckLogBeforeWritingBack()) {
    (void)db.Close();
    return std::unexpected(err);
  }
  return db;
}

int64_t NormalizeLimit(int64_t limit) {
  return limit >= 1 && limit <= kMaxListLimit ? limit : kDefaultListLimit;
}

Result<bool> ExecChangedOneRow(Database& db, std::string_view sql, base::sqlite::Args args) {
  BASE_ASSIGN_OR_RETURN(int64_t changed, db.Exec(sql, args));
  return changed == 1;
}

}  // namespace detail

Result<Database> OpenSQLiteFileToChange(std::string_view path, bool create) {
  return detail::OpenSQLite(path, create);
}

std::string SqliteDSN(std::string_view path) { return DSN(path, false); }
std::string SqliteReadOnlyDSN(std::string_view path) { return DSN(path, true); }

const std::vector<std::string>& StoreSchemaStatements() { return kSchemaStatements; }

Error ValidateSupportedSchemaVersion(int64_t version) {
  if (version > kStoreSchemaVersion) return detail::NewerSchemaError(version);
  return Error();
}

// ---- Store ----

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

Error Store::Close() {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->db.Close();
}

Error Store::KeepWalOnClose() {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->db.KeepWalOnClose();
}

Error Store::DamageMet() {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->db.DamageMet();
}

const std::string& Store::Path() const {
  static const std::string kEmpty;
  return state_ ? state_->path : kEmpty;
}

Result<int64_t> Store::SchemaVersion(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return state_->db.PragmaInt("user_version");
}

// ---- Opening ----

Result<Store> OpenStoreFile(const base::Context& ctx, std::string_view path_view) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const std::string path(path_view);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  BASE_RETURN_IF_ERROR(detail::MakeDirs(dir));
  BASE_RETURN_IF_ERROR(base::ErrorOf(detail::FileExists(path)));
  BASE_RETURN_IF_ERROR(detail::PrecreatePrivateFile(path));
  BASE_ASSIGN_OR_RETURN(Database db, detail::OpenSQLite(path));
  if (Error err = InitStore(db)) {
    (void)db.Close();
    return std::unexpected(err);
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    Error err = Error::FromErrno("chmod " + path, errno);
    (void)db.Close();
    return std::unexpected(err);
  }
  return StoreAccess::Make(std::move(db), path);
}

Result<Store> OpenExistingStoreFile(const base::Context& ctx, std::string_view path_view) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const std::string path(path_view);
  BASE_ASSIGN_OR_RETURN(bool exists, detail::FileExists(path));
  if (!exists) {
    BASE_RETURN_IF_ERROR(detail::FilesLeftBehind(path));
    return std::unexpected(ErrStoreNotInitialized);
  }
  BASE_ASSIGN_OR_RETURN(Database db, detail::OpenSQLite(path, false));
  auto version = db.PragmaInt("user_version");
  Error err = version ? Error() : version.error();
  if (!err) {
    if (*version <= 0) {
      err = ErrStoreNotInitialized;
    } else if (*version > kStoreSchemaVersion) {
      err = detail::NewerSchemaError(*version);
    } else {
      err = detail::MigrateWithoutDrain(db, *version);
    }
  }
  if (err) {
    (void)db.Close();
    return std::unexpected(err);
  }
  return StoreAccess::Make(std::move(db), path);
}

Result<Store> OpenExistingStoreReadOnlyFile(const base::Context& ctx, std::string_view path_view) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const std::string path(path_view);
  BASE_ASSIGN_OR_RETURN(bool exists, detail::FileExists(path));
  if (!exists) {
    BASE_RETURN_IF_ERROR(detail::FilesLeftBehind(path));
    return std::unexpected(ErrStoreNotInitialized);
  }
  // A read-only connection to a WAL store makes the -wal and -shm files
  // when they are missing and cannot remove them again, so an inspection
  // would leave them in a home that had none. Without a -wal (or rollback
  // journal) file no writer has the store open and every committed page is
  // in the main file: it is then read as it stands, taking no lock and
  // making no file.
  BASE_ASSIGN_OR_RETURN(bool wal, detail::FileExists(path + "-wal"));
  BASE_ASSIGN_OR_RETURN(bool journal, detail::FileExists(path + "-journal"));
  BASE_RETURN_IF_ERROR(base::sqlite::UntrustedWal(path));
  std::string dsn = SqliteReadOnlyDSN(path);
  if (!wal && !journal) dsn += "&immutable=1";
  BASE_ASSIGN_OR_RETURN(Database db, Database::Open(dsn, {.create = false, .read_only = true, .uri = true,
                                                          .busy_timeout = kBusyTimeout}));
  auto version = db.PragmaInt("user_version");
  if (!version) {
    (void)db.Close();
    return std::unexpected(version.error());
  }
  if (*version == kStoreSchemaVersion) {
    return StoreAccess::Make(std::move(db), path);
  }
  (void)db.Close();
  if (*version == 0) return std::unexpected(ErrStoreNotInitialized);
  return std::unexpected(base::Errorf(
      "pellmor bus sqlite history schema %d needs migration before read-only inspection (current %d)",
      *version, kStoreSchemaVersion));
}

Result<int64_t> StoreSchemaVersionOfFile(const base::Context& ctx, std::string_view path_view) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  // Read through the look, which writes nothing: a store that does not read
  // anywhere, or that left its files behind, is told so here, before a
  // caller changes it; a store not made yet is version 0.
  auto look = detail::LookAtStore(path_view, StoreLook::kEveryPage);
  if (!look) {
    if (base::Is(look.error(), ErrStoreNotInitialized)) return 0;
    return std::unexpected(look.error());
  }
  auto version = look->db.PragmaInt("user_version");
  Error close_err = look->db.Close();
  if (!version) return std::unexpected(version.error());
  if (close_err) return std::unexpected(close_err);
  return *version;
}

StoreAnswer StoreAnswerOf(const base::Error& err) {
  if (!err) return StoreAnswer::kOther;
  // A full or read-only disk keeps a sound store from being written or
  // opened: that is the disk's state, not the file's.
  switch (base::DiskRefusalOf(err)) {
    case base::DiskRefusal::kFull:
      return StoreAnswer::kDiskFull;
    case base::DiskRefusal::kReadOnly:
      return StoreAnswer::kDiskReadOnly;
    case base::DiskRefusal::kNone:
      break;
  }
  if (base::Is(err, ErrStoreSchemaNewer)) return StoreAnswer::kNewer;
  if (base::Is(err, base::sqlite::ErrBusy)) return StoreAnswer::kBusy;
  if (base::Is(err, ErrStoreNotRegularFile) || base::Is(err, ErrStoreFilesLeftBehind)) return StoreAnswer::kDamaged;
  // The file failed to read (EIO from a failing disk).
  if (base::HasErrno(err, EIO) && base::sqlite::PrimaryCode(err) == 0) return StoreAnswer::kDamaged;
  // Closed to this user, or not to be opened at all.
  const int code = base::sqlite::PrimaryCode(err);
  if (code == SQLITE_CANTOPEN || code == SQLITE_PERM) return StoreAnswer::kDamaged;
  // Corrupt, not a database, an I/O error: whichever statement met it.
  if (base::sqlite::IsDamageAnswer(err)) return StoreAnswer::kDamaged;
  return StoreAnswer::kOther;
}

bool StoreFileUnreadable(const base::Error& err) { return StoreAnswerOf(err) == StoreAnswer::kDamaged; }

Error UnreadableStoreError(const base::Context& ctx, const Paths& paths, StoreLook depth) {
  return UnreadableStoreFileError(ctx, paths.History, depth);
}

Error UnreadableStoreFileError(const base::Context& ctx, const std::string& path, StoreLook depth) {
  if (ctx.Err()) return Error();
  auto look = detail::LookAtStore(path, depth);
  if (!look) return StoreFileUnreadable(look.error()) ? look.error() : Error();
  (void)look->db.Close();
  return Error();
}

Result<Store> OpenStore(const base::Context& ctx, const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_RETURN_IF_ERROR(EnsureBaseDirs(paths));
  return OpenStoreFile(ctx, paths.History);
}

Result<Store> OpenExistingStore(const base::Context& ctx, const Paths& paths) {
  return OpenExistingStoreFile(ctx, paths.History);
}

Result<Store> OpenExistingStoreReadOnly(const base::Context& ctx, const Paths& paths) {
  return OpenExistingStoreReadOnlyFile(ctx, paths.History);
}

Result<int64_t> StoreSchemaVersionAtPath(const base::Context& ctx, const Paths& paths) {
  return StoreSchemaVersionOfFile(ctx, paths.History);
}

// ---- Bot-identity backfill ----

Error Store::BackfillBotIdentityColumns(const base::Context& ctx, const BotsByName& bots) {
  if (bots.empty()) return Error();
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  auto tx = Transaction::Begin(db);
  if (!tx) return tx.error();
  // An empty column takes the registry value; a non-empty one stays.
  constexpr std::string_view kSet =
      "bot_id = CASE WHEN bot_id = '' THEN ? ELSE bot_id END, "
      "bot_agent_id = CASE WHEN bot_agent_id = '' THEN ? ELSE bot_agent_id END";
  for (const auto& [key, bot] : bots) {
    (void)key;
    if (bot.BotID.empty() && bot.BotAgentID.empty()) continue;
    // Only rows with an empty column the registry can fill are touched: a bot
    // that knows one of its two identities would otherwise rewrite every row
    // of its history at each start and profile reload.
    const auto fillable = [&](std::string_view id_column, std::string_view agent_column) {
      std::string cond;
      if (!bot.BotID.empty()) cond = fmt::format("{} = ''", id_column);
      if (!bot.BotAgentID.empty()) {
        cond += fmt::format("{}{} = ''", cond.empty() ? "" : " OR ", agent_column);
      }
      return "(" + cond + ")";
    };
    const std::string empty_columns = fillable("bot_id", "bot_agent_id");
    std::vector<std::string> handles = {bot.Handle};
    handles.insert(handles.end(), bot.HandleAliases.begin(), bot.HandleAliases.end());
    std::vector<std::string> names = {bot.Name};
    names.insert(names.end(), bot.SlugAliases.begin(), bot.SlugAliases.end());
    for (const auto& handle : handles) {
      if (handle.empty()) continue;
      auto r = db.Exec(
          "UPDATE outbox SET "
          "sender_bot_id = CASE WHEN sender_bot_id = '' THEN ? ELSE sender_bot_id END, "
          "sender_bot_agent_id = CASE WHEN sender_bot_agent_id = '' THEN ? ELSE sender_bot_agent_id END "
          "WHERE sender_profile = ? AND " +
              fillable("sender_bot_id", "sender_bot_agent_id"),
          {bot.BotID, bot.BotAgentID, handle});
      if (!r) return r.error();
      for (const auto& name : names) {
        if (name.empty()) continue;
        const std::string tables[] = {"messages", "sessions", "transient_runtimes"};
        for (const auto& table : tables) {
          // Table names are ours (fixed above); values are bound.
          auto u = db.Exec(fmt::format("UPDATE {} SET {} WHERE profile = ? AND bot_name = ? AND {}", table,
                                       kSet, empty_columns),
                           {bot.BotID, bot.BotAgentID, handle, name});
          if (!u) return u.error();
          if (table == "messages") {
            auto rr = db.Exec(fmt::format("UPDATE message_recipients SET {} WHERE profile = ? AND {} AND "
                                          "message_id IN (SELECT id FROM messages WHERE profile = ? AND "
                                          "bot_name = ?)",
                                          kSet, empty_columns),
                              {bot.BotID, bot.BotAgentID, handle, handle, name});
            if (!rr) return rr.error();
          }
        }
      }
    }
  }
  return tx->Commit();
}

}  // namespace pellmorbus
