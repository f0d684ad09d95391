#include "internal/base/sqlite.h"

#include <sqlite3.h>

#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/disk_state.h"
#include "internal/base/sqlite_wal.h"
#include "internal/base/sys.h"

namespace base::sqlite {

const Error ErrConstraint = Error::Sentinel("sqlite: constraint failed");
const Error ErrBusy = Error::Sentinel("sqlite: database is locked");
const Error ErrReadOnly = Error::Sentinel("sqlite: attempt to write a readonly database");
const Error ErrClosed = Error::Sentinel("sqlite: database is closed");

namespace {

// The error of a failed SQLite call: "<what>: <sqlite message> (<extended code>)"
// with the codes as payload and the matching sentinel as a cause.
Error MakeError(int rc, int extended, std::string_view what, std::string_view detail,
                const DiskFileInfo* file = nullptr) {
  std::string text = detail.empty() ? std::string(sqlite3_errstr(extended))
                                    : std::string(detail);
  if (!what.empty()) text = fmt::format("{}: {}", what, text);
  std::vector<Error> causes;
  causes.push_back(Error::WithPayload(text, ErrorInfo{rc & 0xff, extended}));
  if (file != nullptr) causes.push_back(Error::WithPayload(text, *file));
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      causes.push_back(ErrConstraint);
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      causes.push_back(ErrBusy);
      break;
    case SQLITE_READONLY:
      causes.push_back(ErrReadOnly);
      break;
    default:
      break;
  }
  return Error::Wrapping(std::move(text), std::move(causes));
}

Error ErrorFromDB(sqlite3* db, int rc, std::string_view what) {
  if (db == nullptr) return MakeError(rc, rc, what, "");
  int extended = sqlite3_extended_errcode(db);
  // The connection's last error may belong to another call when rc came from
  // a call that does not set it (sqlite3_reset reports the step's error,
  // which is the same); fall back to rc's own text when they disagree.
  if ((extended & 0xff) != (rc & 0xff)) return MakeError(rc, rc, what, "");
  // A failure that could not write, open or make a file keeps the file and
  // the system's error: a full or read-only disk is told as such.
  switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN: {
      DiskFileInfo file{.system_errno = sqlite3_system_errno(db)};
      if (const char* name = sqlite3_db_filename(db, "main"); name != nullptr) file.path = name;
      return MakeError(rc, extended, what, sqlite3_errmsg(db), &file);
    }
    default:
      return MakeError(rc, extended, what, sqlite3_errmsg(db));
  }
}

bool IsPlainIdentifier(std::string_view s, bool allow_dot) {
  if (s.empty()) return false;
  bool start = true;
  for (char c : s) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (allow_dot && c == '.' && !start) {
      start = true;
      continue;
    }
    if (start ? !alpha : !(alpha || digit)) return false;
    start = false;
  }
  return !start;
}

bool IsPlainInteger(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

const ErrorInfo* FindInfo(const Error& err) { return As<ErrorInfo>(err); }

// Statements kept per connection at most (the store runs a few dozen
// distinct texts; listing queries vary with their filters).
constexpr size_t kStatementCacheSize = 64;

}  // namespace

namespace detail {

// A prepared statement of the cache and whether a Statement has it now.
// The entry stays in its map while it is lent out, so giving it back takes
// no look-up and copies no text.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// One open connection with its cache of prepared statements. Shared by the
// Database and its Statements, so a statement never outlives the memory it
// returns to.
struct Connection {
  sqlite3* db = nullptr;
  // Looked up by the text in place (a string_view), so a hit copies nothing.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Entries are never moved (an unordered_map keeps its elements in place),
  // so a Statement may hold a pointer to its entry.
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache;
  // Write transactions committed and transactions rolled back on this
  // connection (its commit and rollback hooks count them).
  uint64_t ends = 0;
  // The first answer that told the connection's files damaged, and whether
  // it writes nothing of its -wal back into the database file any more.
  Error damage;
  bool keeps_wal = false;
  // Whether its -wal is looked at before it is written back
  // (Database::CheckLogBeforeWritingBack).
  bool guards_log = false;
  std::chrono::steady_clock::time_point whole_log_looked{};
  // The -wal as this connection's last commit or look left it: a write
  // that finds it so (its inode, size and times) has nothing to look at.
  std::optional<Stat> log_seen;

  void SeeLog(const char* name) {
    auto st = Lstat(std::string(name) + "-wal");
    if (st) {
      log_seen = *st;
    } else {
      log_seen.reset();
    }
  }
  Error CheckLogBeforeWriting() {
    if (!guards_log || db == nullptr) return Error();
    if (damage) return damage;
    if (keeps_wal) return Error();
    const char* name = sqlite3_db_filename(db, "main");
    if (name == nullptr || *name == '\0') return Error();
    // Untouched since this connection's last commit: nothing to look at.
    if (LogAsSeen(name)) return Error();
    if (Error err = UntrustedWal(name, WalReading::kEnds)) {
      Untrusted(err);
      return err;
    }
    SeeLog(name);
    return Error();
  }
  bool LogAsSeen(const char* name) const {
    if (!log_seen) return false;
    auto st = Lstat(std::string(name) + "-wal");
    return st && st->SameFile(*log_seen) && st->size == log_seen->size && st->mtime == log_seen->mtime &&
           st->ctime == log_seen->ctime;
  }

  void KeepWal() {
    if (keeps_wal || db == nullptr) return;
    (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Also ends the log guard's hook.
    (void)sqlite3_wal_autocheckpoint(db, 0);
    keeps_wal = true;
  }
  // Its -wal found untrusted: told from then on, and never written back.
  void Untrusted(const Error& err) {
    if (!damage) damage = err;
    KeepWal();
  }
  // A connection that met damage writes nothing back: what it would copy
  // into the database file may be what is damaged.
  void Note(const Error& err) {
    const int code = PrimaryCode(err);
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB && code != SQLITE_IOERR) return;
    KeepWal();
    if (!damage && IsDamageAnswer(err)) damage = err;
  }

  // Finalizes the idle statements and closes (SQLite defers the close until
  // statements still in use are finalized). An entry lent out stays until
  // its Statement has finalized it.
  int Close() {
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->second.in_use) {
        ++it;
        continue;
      }
      if (it->second.stmt) sqlite3_finalize(it->second.stmt);
      it = cache.erase(it);
    }
    int rc = SQLITE_OK;
    if (db) rc = sqlite3_close_v2(db);
    db = nullptr;
    return rc;
  }
  ~Connection() { Close(); }
};

}  // namespace detail

int ExtendedCode(const Error& err) {
  const ErrorInfo* info = FindInfo(err);
  return info ? info->extended_code : 0;
}

int PrimaryCode(const Error& err) {
  const ErrorInfo* info = FindInfo(err);
  return info ? info->code : 0;
}

bool IsDamageAnswer(const Error& err) {
  switch (PrimaryCode(err)) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    case SQLITE_IOERR:
      // A full or read-only disk refuses writes to sound files.
      return ExtendedCode(err) != SQLITE_IOERR_NOMEM && DiskRefusalOf(err) == DiskRefusal::kNone;
    default:
      return false;
  }
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), conn_(std::move(other.conn_)), slot_(other.slot_) {
  other.stmt_ = nullptr;
  other.slot_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = other.stmt_;
    conn_ = std::move(other.conn_);
    slot_ = other.slot_;
    other.stmt_ = nullptr;
    other.slot_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (!stmt_) return;
  sqlite3_stmt* stmt = stmt_;
  detail::CachedStatement* slot = slot_;
  stmt_ = nullptr;
  slot_ = nullptr;
  if (slot && conn_ && conn_->db) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    slot->in_use = false;
    conn_.reset();
    return;
  }
  sqlite3_finalize(stmt);
  if (slot) {  // the connection closed meanwhile: its entry is empty now
    slot->stmt = nullptr;
    slot->in_use = false;
  }
  conn_.reset();
}

sqlite3* Statement::Handle() const { return conn_ ? conn_->db : nullptr; }

Error Statement::Check(int rc, std::string_view what) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return Error();
  Error err = ErrorFromDB(Handle(), rc, what);
  if (conn_) conn_->Note(err);
  return err;
}

namespace {

// Binds one value; text and blobs are copied unless the caller keeps them
// alive until the statement is reset (SQLITE_STATIC).
int bindValue(sqlite3_stmt* stmt, int index, const Arg& value, sqlite3_destructor_type keep) {
  switch (value.kind()) {
    case Arg::Kind::kNull:
      return sqlite3_bind_null(stmt, index);
    case Arg::Kind::kInt:
      return sqlite3_bind_int64(stmt, index, value.i());
    case Arg::Kind::kDouble:
      return sqlite3_bind_double(stmt, index, value.d());
    case Arg::Kind::kText:
      return sqlite3_bind_text64(stmt, index, value.text().data(), value.text().size(), keep, SQLITE_UTF8);
    case Arg::Kind::kBlob:
      return sqlite3_bind_blob64(stmt, index, value.text().data(), value.text().size(), keep);
  }
  return SQLITE_MISUSE;
}

}  // namespace

Error Statement::Bind(int index, const Arg& value) {
  if (!stmt_) return ErrClosed;
  int rc = bindValue(stmt_, index, value, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) return Error();  // the message is built only for a failure
  return Check(rc, fmt::format("sqlite bind parameter {}", index));
}

Error Statement::BindAll(std::span<const Arg> values) {
  if (!stmt_) return ErrClosed;
  if (static_cast<int>(values.size()) != ParameterCount()) {
    return Errorf("sqlite bind: statement takes %d parameters, got %d", ParameterCount(),
                  static_cast<int>(values.size()));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (Error err = Bind(static_cast<int>(i) + 1, values[i])) return err;
  }
  return Error();
}

int Statement::ParameterCount() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

Result<bool> Statement::Step() {
  if (!stmt_) return std::unexpected(ErrClosed);
  // A write outside a transaction begins one of its own: its log is looked
  // at as Transaction::Begin looks at it.
  if (conn_ && conn_->guards_log && conn_->db && sqlite3_stmt_busy(stmt_) == 0 && sqlite3_get_autocommit(conn_->db) &&
      !sqlite3_stmt_readonly(stmt_)) {
    BASE_RETURN_IF_ERROR(conn_->CheckLogBeforeWriting());
  }
  const bool met = conn_ && conn_->damage;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // A commit whose log its guard found untrusted is no commit to rely on.
  if (rc == SQLITE_DONE && !met && conn_ && conn_->damage) return std::unexpected(conn_->damage);
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(Check(rc, "sqlite step"));
}

Error Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return Error();
  }
}

Error Statement::Reset() {
  if (!stmt_) return ErrClosed;
  return Check(sqlite3_reset(stmt_), "sqlite reset");
}

Error Statement::ClearBindings() {
  if (!stmt_) return ErrClosed;
  return Check(sqlite3_clear_bindings(stmt_), "sqlite clear bindings");
}

int Statement::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::ColumnName(int col) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, col) : nullptr;
  return name ? name : "";
}

Type Statement::ColumnType(int col) const {
  if (!stmt_) return Type::kNull;
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      return Type::kInteger;
    case SQLITE_FLOAT:
      return Type::kFloat;
    case SQLITE_TEXT:
      return Type::kText;
    case SQLITE_BLOB:
      return Type::kBlob;
    default:
      return Type::kNull;
  }
}

int64_t Statement::Int64(int col) const { return stmt_ ? sqlite3_column_int64(stmt_, col) : 0; }

double Statement::Double(int col) const { return stmt_ ? sqlite3_column_double(stmt_, col) : 0; }

std::string Statement::Text(int col) const {
  if (!stmt_) return {};
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Statement::OptionalText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::string Statement::BlobBytes(int col) const {
  if (!stmt_) return {};
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

std::string Statement::SQL() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? s : "";
}

// ---- Database ----

Database::Database(Database&& other) noexcept : conn_(std::move(other.conn_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (conn_) conn_->Close();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Database::~Database() {
  if (conn_) conn_->Close();
}

sqlite3* Database::Handle() const { return conn_ ? conn_->db : nullptr; }

namespace {

// Before the library's first use: no process-wide memory statistics. Nothing
// reads them, and keeping them takes a global mutex and a count at every
// allocation of every connection (the system's sqlite is built without its
// per-connection small-allocation pool, so a statement's step allocates
// several times). Too late once sqlite is initialized; it then keeps them.
void configureLibraryOnce() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Result<Database> Database::Open(std::string_view name, const OpenOptions& options) {
  configureLibraryOnce();
  int flags = SQLITE_OPEN_NOMUTEX;  // one user at a time; callers serialise
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  std::string path(name);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = ErrorFromDB(raw, rc, fmt::format("sqlite open {}", path));
    if (raw) sqlite3_close_v2(raw);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(raw, 1);
  auto conn = std::make_shared<detail::Connection>();
  conn->db = raw;
  // The hooks only count: a commit hook that answers 0 lets the commit go on.
  auto* ends = &conn->ends;
  sqlite3_commit_hook(
      raw,
      [](void* n) {
        ++*static_cast<uint64_t*>(n);
        return 0;
      },
      ends);
  sqlite3_rollback_hook(raw, [](void* n) { ++*static_cast<uint64_t*>(n); }, ends);
  Database db(std::move(conn));
  if (Error err = db.SetBusyTimeout(options.busy_timeout)) return std::unexpected(err);
  return db;
}

Error Database::Close() {
  if (!Handle()) return Error();
  // The last connection's close copies the -wal into the database file:
  // never a log that cannot be trusted.
  if (conn_->guards_log && !conn_->keeps_wal) {
    if (const char* name = sqlite3_db_filename(Handle(), "main"); name != nullptr && *name != '\0') {
      if (Error err = UntrustedWal(name)) conn_->Untrusted(err);
    }
  }
  int rc = conn_->Close();
  if (rc != SQLITE_OK) return MakeError(rc, rc, "sqlite close", "");
  return Error();
}

Error Database::Check(int rc, std::string_view what) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return Error();
  Error err = ErrorFromDB(Handle(), rc, what);
  if (conn_) conn_->Note(err);
  return err;
}

Error Database::ExecScript(std::string_view sql) {
  sqlite3* db = Handle();
  if (!db) return ErrClosed;
  std::string text(sql);
  char* msg = nullptr;
  const bool met = static_cast<bool>(conn_->damage);
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  if (rc == SQLITE_OK && !met && conn_->damage) return conn_->damage;
  return Check(rc, "sqlite exec");
}

Error Database::ExecCached(std::string_view sql) {
  BASE_ASSIGN_OR_RETURN(Statement st, PrepareImpl(sql, true));
  const bool met = static_cast<bool>(conn_->damage);
  int rc = sqlite3_step(st.stmt_);
  if (rc == SQLITE_DONE && !met && conn_->damage) return conn_->damage;
  return Check(rc, "sqlite exec");
}

Result<Statement> Database::Prepare(std::string_view sql) { return PrepareImpl(sql, false); }

Result<Statement> Database::PrepareImpl(std::string_view sql, bool cached) {
  sqlite3* db = Handle();
  if (!db) return std::unexpected(ErrClosed);
  // A text in use elsewhere at the same time gets a statement of its own,
  // finalized when it goes.
  bool cacheable = false;
  if (cached) {
    auto it = conn_->cache.find(sql);
    if (it != conn_->cache.end()) {
      if (!it->second.in_use && it->second.stmt) {
        it->second.in_use = true;
        return Statement(it->second.stmt, conn_, &it->second);
      }
    } else {
      cacheable = conn_->cache.size() < kStatementCacheSize;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(Check(rc, "sqlite prepare"));
  }
  if (stmt == nullptr) return std::unexpected(Error::New("sqlite prepare: empty statement"));
  Statement st(stmt, conn_, nullptr);
  // Only one statement per Prepare: trailing SQL would be silently ignored.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return std::unexpected(Error::New("sqlite prepare: more than one statement"));
    }
  }
  if (cacheable) {
    auto [it, inserted] = conn_->cache.emplace(std::string(sql), detail::CachedStatement{stmt, true});
    if (inserted) st.slot_ = &it->second;
  }
  return st;
}

Result<Statement> Database::Query(std::string_view sql, std::span<const Arg> args) {
  BASE_ASSIGN_OR_RETURN(Statement st, PrepareImpl(sql, true));
  BASE_RETURN_IF_ERROR(st.BindAll(args));
  return st;
}

Result<Statement> Database::Query(std::string_view sql, Args args) {
  return Query(sql, std::span<const Arg>(args.begin(), args.size()));
}

Result<int64_t> Database::Exec(std::string_view sql, std::span<const Arg> args) {
  BASE_ASSIGN_OR_RETURN(Statement st, PrepareImpl(sql, true));
  if (static_cast<int>(args.size()) != st.ParameterCount()) return std::unexpected(st.BindAll(args));
  // The values outlive the statement's run: it is reset and its bindings
  // cleared (or it is finalized) before this returns, so sqlite need not
  // copy them.
  for (size_t i = 0; i < args.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = bindValue(st.stmt_, index, args[i], SQLITE_STATIC);
    if (rc != SQLITE_OK) return std::unexpected(st.Check(rc, fmt::format("sqlite bind parameter {}", index)));
  }
  BASE_RETURN_IF_ERROR(st.Run());
  return Changes();
}

Result<int64_t> Database::Exec(std::string_view sql, Args args) {
  return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
}

Error Database::SetBusyTimeout(std::chrono::milliseconds timeout) {
  sqlite3* db = Handle();
  if (!db) return ErrClosed;
  auto ms = timeout.count();
  if (ms < 0) ms = 0;
  if (ms > INT32_MAX) ms = INT32_MAX;
  return Check(sqlite3_busy_timeout(db, static_cast<int>(ms)), "sqlite busy timeout");
}

Error Database::KeepWalOnClose() {
  sqlite3* db = Handle();
  if (!db) return ErrClosed;
  BASE_RETURN_IF_ERROR(Check(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                             "sqlite no checkpoint on close"));
  BASE_RETURN_IF_ERROR(Check(sqlite3_wal_autocheckpoint(db, 0), "sqlite wal autocheckpoint"));
  conn_->keeps_wal = true;
  return Error();
}

Error Database::DamageMet() const { return conn_ ? conn_->damage : Error(); }

namespace {

// After a commit of a guarded connection that leaves its log with as many
// frames as SQLite's own automatic checkpoint waits for: the log looked at,
// then the checkpoint. The whole log at most once a second (a reader that
// keeps the checkpoint from finishing has this run at every commit), its
// ends in between; the log's ends are also looked at before every write
// begins (Transaction::Begin), and the whole log before the close's
// checkpoint.
constexpr int kCheckpointFrames = 1000;
constexpr std::chrono::seconds kWholeLogLookPace{1};

int GuardedWalHook(void* arg, sqlite3* db, const char* schema, int frames) {
  auto* conn = static_cast<detail::Connection*>(arg);
  if (conn->keeps_wal) return SQLITE_OK;
  const char* name = sqlite3_db_filename(db, schema);
  if (name == nullptr || *name == '\0') return SQLITE_OK;
  if (frames < kCheckpointFrames) {
    conn->SeeLog(name);
    return SQLITE_OK;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool whole = now - conn->whole_log_looked >= kWholeLogLookPace;
  if (whole) conn->whole_log_looked = now;
  if (Error err = UntrustedWal(name, whole ? WalReading::kWhole : WalReading::kEnds)) {
    conn->Untrusted(err);
    return SQLITE_OK;
  }
  (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  conn->SeeLog(name);
  return SQLITE_OK;
}

}  // namespace

Error Database::CheckLogBeforeWriting() { return conn_ ? conn_->CheckLogBeforeWriting() : Error(); }

Error Database::CheckLogBeforeWritingBack() {
  sqlite3* db = Handle();
  if (!db) return ErrClosed;
  if (conn_->keeps_wal) return Error();
  conn_->guards_log = true;
  (void)sqlite3_wal_hook(db, GuardedWalHook, conn_.get());
  return Error();
}

Result<int64_t> Database::PragmaInt(std::string_view name) {
  if (!IsPlainIdentifier(name, true)) return std::unexpected(Errorf("sqlite pragma: invalid name %q", name));
  std::string sql = "PRAGMA ";
  sql += name;
  BASE_ASSIGN_OR_RETURN(Statement st, PrepareImpl(sql, true));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::unexpected(Errorf("sqlite pragma %s: no value", name));
  return st.Int64(0);
}

Result<std::string> Database::PragmaText(std::string_view name) {
  if (!IsPlainIdentifier(name, true)) return std::unexpected(Errorf("sqlite pragma: invalid name %q", name));
  BASE_ASSIGN_OR_RETURN(Statement st, PrepareImpl(fmt::format("PRAGMA {}", name), true));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::unexpected(Errorf("sqlite pragma %s: no value", name));
  return st.Text(0);
}

Error Database::SetPragma(std::string_view name, std::string_view value) {
  if (!IsPlainIdentifier(name, true)) return Errorf("sqlite pragma: invalid name %q", name);
  if (!IsPlainIdentifier(value, false) && !IsPlainInteger(value)) {
    return Errorf("sqlite pragma %s: invalid value %q", name, value);
  }
  BASE_ASSIGN_OR_RETURN(Statement st, Prepare(fmt::format("PRAGMA {} = {}", name, value)));
  return st.Run();
}

Error Database::SetPragma(std::string_view name, int64_t value) {
  return SetPragma(name, std::to_string(value));
}

int64_t Database::Changes() const { return Handle() ? sqlite3_changes64(Handle()) : 0; }

int64_t Database::LastInsertRowID() const { return Handle() ? sqlite3_last_insert_rowid(Handle()) : 0; }

uint64_t Database::WriteGeneration() const { return conn_ ? conn_->ends : 0; }

bool Database::InTransaction() const { return Handle() && sqlite3_get_autocommit(Handle()) == 0; }

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Database& db, Mode mode) {
  const char* sql = "BEGIN IMMEDIATE";
  if (mode == Mode::kDeferred) sql = "BEGIN";
  if (mode == Mode::kExclusive) sql = "BEGIN EXCLUSIVE";
  // A guarded connection writes nothing into a log that cannot be trusted:
  // its ends are looked at before a write begins.
  if (mode != Mode::kDeferred) BASE_RETURN_IF_ERROR(db.CheckLogBeforeWriting());
  // Through the statement cache: a transaction would otherwise parse its
  // BEGIN and its COMMIT anew each time.
  BASE_RETURN_IF_ERROR(db.ExecCached(sql));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Transaction::~Transaction() {
  if (db_) (void)Rollback();
}

Error Transaction::Commit() {
  if (!db_) return Error::New("sqlite commit: transaction is not active");
  Database* db = db_;
  Error err = db->ExecCached("COMMIT");
  if (err) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); roll it
    // back so the connection is usable again and nothing half-done stays.
    if (db->InTransaction()) (void)db->ExecCached("ROLLBACK");
  }
  db_ = nullptr;
  return err;
}

Error Transaction::Rollback() {
  if (!db_) return Error();
  Database* db = db_;
  db_ = nullptr;
  // SQLite may already have rolled back after some errors (SQLITE_FULL, ...).
  if (!db->InTransaction()) return Error();
  return db->ExecCached("ROLLBACK");
}

}  // namespace base::sqlite
