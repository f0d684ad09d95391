// A small RAII layer over the system SQLite 3 library.
//
// Database owns one connection, Statement one prepared statement, and
// Transaction one BEGIN ... COMMIT/ROLLBACK span. Values always reach SQL as
// bound parameters (Arg); nothing here builds SQL text from values. Errors
// come back as base::Error carrying an ErrorInfo payload with SQLite's primary
// and extended result codes; constraint violations and lock contention match
// the sentinels ErrConstraint and ErrBusy through base::Is.
//
// A Database is one SQLite connection and is not meant to be used by several
// threads at the same time: callers serialise its use (the bus store holds a
// mutex around every operation).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace base::sqlite {

// The payload of every error that SQLite reported.
struct ErrorInfo {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_PRIMARYKEY, ...)
};

// Matches any SQLite constraint violation (UNIQUE, PRIMARY KEY, NOT NULL,
// CHECK, FOREIGN KEY).
extern const Error ErrConstraint;
// Matches SQLITE_BUSY and SQLITE_LOCKED: the database was locked by another
// connection for longer than the busy timeout.
extern const Error ErrBusy;
// Matches a read-only refusal (SQLITE_READONLY).
extern const Error ErrReadOnly;
// Use of a closed database or statement.
extern const Error ErrClosed;

// The extended result code of an error from this layer, or 0.
int ExtendedCode(const Error& err);
// The primary result code of an error from this layer, or 0.
int PrimaryCode(const Error& err);
// Whether err is an answer of SQLite's that tells a database's files
// damaged: SQLITE_CORRUPT ("database disk image is malformed"),
// SQLITE_NOTADB, or an I/O error (SQLITE_IOERR, but for one of memory) that
// a full or read-only disk does not explain (base::DiskRefusalOf).
bool IsDamageAnswer(const Error& err);

// A blob parameter (bytes, not text).
struct Blob {
  std::string_view bytes;
};

// One bound parameter. Texts and blobs are copied by SQLite when bound, so a
// temporary may be passed.
class Arg {
 public:
  enum class Kind { kNull, kInt, kDouble, kText, kBlob };
  Arg(std::nullopt_t) : kind_(Kind::kNull) {}  // NOLINT
  Arg(std::nullptr_t) : kind_(Kind::kNull) {}  // NOLINT
  Arg(const char* s) : kind_(s ? Kind::kText : Kind::kNull), s_(s ? s : "") {}  // NOLINT
  Arg(std::string_view s) : kind_(Kind::kText), s_(s) {}                      // NOLINT
  Arg(const std::string& s) : kind_(Kind::kText), s_(s) {}                    // NOLINT
  Arg(const std::optional<std::string>& s)                                   // NOLINT
      : kind_(s ? Kind::kText : Kind::kNull), s_(s ? std::string_view(*s) : std::string_view()) {}
  Arg(Blob b) : kind_(Kind::kBlob), s_(b.bytes) {}  // NOLINT
  Arg(double d) : kind_(Kind::kDouble), d_(d) {}    // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, char>)
  Arg(I i) : kind_(Kind::kInt), i_(static_cast<int64_t>(i)) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return s_; }
  int64_t i() const { return i_; }
  double d() const { return d_; }

 private:
  Kind kind_;
  std::string_view s_;
  int64_t i_ = 0;
  double d_ = 0;
};

using Args = std::initializer_list<Arg>;

// Column storage classes.
enum class Type { kInteger, kFloat, kText, kBlob, kNull };

class Database;

namespace detail {
struct Connection;
struct CachedStatement;
}

// One prepared statement. Bind parameters (1-based, as in SQL's ?NNN), Step
// through the rows, read columns (0-based) of the current row.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Error Bind(int index, const Arg& value);
  // Binds values to the parameters 1..n in order.
  Error BindAll(std::span<const Arg> values);
  Error BindAll(Args values) { return BindAll(std::span<const Arg>(values.begin(), values.size())); }
  int ParameterCount() const;

  // Advances to the next row: true when a row is available, false when the
  // statement is done.
  Result<bool> Step();
  // Steps until the statement is done, ignoring any rows.
  Error Run();
  // Resets the statement so it can run again; bindings are kept.
  Error Reset();
  Error ClearBindings();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  Type ColumnType(int col) const;
  bool IsNull(int col) const { return ColumnType(col) == Type::kNull; }
  int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;                      // "" for NULL
  std::optional<std::string> OptionalText(int col) const;  // nullopt for NULL
  std::string BlobBytes(int col) const;

  // The SQL text the statement was prepared from.
  std::string SQL() const;
  bool ok() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<detail::Connection> conn, detail::CachedStatement* slot)
      : stmt_(stmt), conn_(std::move(conn)), slot_(slot) {}
  Error Check(int rc, std::string_view what) const;
  sqlite3* Handle() const;
  // Returns a cached statement to its connection's cache, or finalizes it.
  void Release();
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::Connection> conn_;
  // The cache entry the statement came from and goes back to (none for an
  // uncached one).
  detail::CachedStatement* slot_ = nullptr;
};

struct OpenOptions {
  // Create the file when it does not exist (ignored when read_only).
  bool create = true;
  // Open read-only.
  bool read_only = false;
  // The name is a "file:" URI (query parameters such as mode=ro apply).
  bool uri = false;
  // How long a statement waits for another connection's lock before it fails
  // with ErrBusy. Set on the connection right after opening.
  std::chrono::milliseconds busy_timeout{5000};
};

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  static Result<Database> Open(std::string_view name, const OpenOptions& options = {});

  // Closes the connection. Statements still open are finalized by SQLite when
  // they are destroyed (the close is deferred until then).
  Error Close();
  bool ok() const { return Handle() != nullptr; }

  // Runs one or more statements that take no parameters (schema text).
  Error ExecScript(std::string_view sql);
  // Prepares, binds, and runs one statement to completion; returns the number
  // of rows it changed.
  Result<int64_t> Exec(std::string_view sql, Args args = {});
  Result<int64_t> Exec(std::string_view sql, std::span<const Arg> args);
  // Prepares one statement and binds the arguments; the caller steps it.
  // Exec and Query keep their prepared statements in a small cache of the
  // connection (keyed by the SQL text), so a statement run again is not
  // parsed again.
  Result<Statement> Query(std::string_view sql, Args args = {});
  Result<Statement> Query(std::string_view sql, std::span<const Arg> args);
  // Prepares one statement outside the cache.
  Result<Statement> Prepare(std::string_view sql);

  Error SetBusyTimeout(std::chrono::milliseconds timeout);
  // From here on the connection writes nothing back into its database file
  // by itself: no automatic checkpoint, none when it closes (in WAL mode the
  // -wal file then stays beside the database with what it holds). A
  // connection does so by itself once a statement answered SQLITE_CORRUPT,
  // SQLITE_NOTADB or SQLITE_IOERR: what it would copy may be the damage.
  Error KeepWalOnClose();
  // The first answer of the connection that told its files damaged
  // (IsDamageAnswer), or that its log guard found its -wal untrusted; no
  // error while it met none.
  Error DamageMet() const;
  // From here on the connection copies its -wal into the database file only
  // once a look has found the log sound (base::sqlite::UntrustedWal): its
  // automatic checkpoint (at SQLite's 1000 frames) and the one of its close
  // look at the whole log first, and every writing transaction looks at the
  // log's ends before it begins (CheckLogBeforeWriting). A log found
  // untrusted is never copied: the connection keeps its -wal from then on,
  // DamageMet() tells why, and the statement that found it fails with that
  // error (a commit whose checkpoint found it is in a log that cannot be
  // relied on).
  Error CheckLogBeforeWritingBack();
  // For a guarded connection: the log's ends looked at before a write begins
  // (Transaction::Begin does so for every writing transaction), so that
  // nothing is added to a log that cannot be trusted; the error DamageMet()
  // then tells. No error for a connection that is not guarded.
  Error CheckLogBeforeWriting();
  // "PRAGMA <name>" read as an integer (user_version, foreign_keys, ...).
  Result<int64_t> PragmaInt(std::string_view name);
  // "PRAGMA <name>" read as text (journal_mode, ...).
  Result<std::string> PragmaText(std::string_view name);
  // "PRAGMA <name> = <value>". Pragmas take no bound parameters, so both
  // name and value must be plain identifiers or integers; anything else is
  // refused before SQLite sees it.
  Error SetPragma(std::string_view name, std::string_view value);
  Error SetPragma(std::string_view name, int64_t value);

  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  // True while a transaction is open on the connection.
  bool InTransaction() const;
  // Moves whenever this connection commits a transaction that wrote (to any
  // of its databases, the temporary one too: schema and pragma writes
  // included) or rolls one back; stays the same while it only reads. Writes
  // of other connections leave it alone (PRAGMA data_version tells of them).
  uint64_t WriteGeneration() const;

 private:
  friend class Transaction;
  explicit Database(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
  Error Check(int rc, std::string_view what) const;
  Result<Statement> PrepareImpl(std::string_view sql, bool cached);
  // One statement without parameters or rows (BEGIN, COMMIT, ROLLBACK)
  // through the statement cache; errors read as ExecScript's.
  Error ExecCached(std::string_view sql);
  sqlite3* Handle() const;
  std::shared_ptr<detail::Connection> conn_;
};

// A transaction on one Database. The destructor rolls back a transaction that
// was neither committed nor rolled back, so every early return undoes the
// work.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate, kExclusive };

  // BEGIN (deferred), BEGIN IMMEDIATE (takes the write lock at once, waiting
  // for it up to the busy timeout) or BEGIN EXCLUSIVE.
  static Result<Transaction> Begin(Database& db, Mode mode = Mode::kImmediate);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Error Commit();
  Error Rollback();
  bool active() const { return db_ != nullptr; }
  Database& db() const { return *db_; }

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace base::sqlite
