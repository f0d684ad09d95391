// The native Codex admission row: its transitions, the offline forms over a
// handle of their own, start-up recovery and controlled completion.
#include "internal/pellmorbus/store/codex_admission.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using base::sqlite::Arg;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;

const Error ErrCodexListenDrainNoRow = Error::New("no rows in result set");

namespace {

constexpr std::chrono::milliseconds kOfflineBusyTimeout{5000};

constexpr char kInvalidGeneration[] = "invalid native Codex drain generation";
constexpr char kInvalidOwner[] = "invalid native Codex drain owner";
constexpr char kInvalidCancel[] = "invalid owned native Codex drain cancellation";

// The whole open state, a fresh generation and the time bound first.
constexpr std::string_view kOpenState =
    "UPDATE codex_listen_control SET admission_generation = ?, draining = 0, drain_owner_pid = 0, "
    "drain_owner_identity = '', startup_reset_generation = '', startup_reset_version = '', "
    "manual_repair_generation = '', manual_repair_version = '', retain_for_repair = 0, "
    "repair_takeover_ready = 0, updated_at = ? ";
constexpr std::string_view kDrainingUnder = "WHERE id = 1 AND draining <> 0 AND admission_generation = ?";
constexpr std::string_view kNoMarkers =
    " AND startup_reset_generation = '' AND startup_reset_version = '' AND manual_repair_generation = '' "
    "AND manual_repair_version = ''";
constexpr std::string_view kClearMarkers =
    "startup_reset_generation = '', startup_reset_version = '', manual_repair_generation = '', "
    "manual_repair_version = ''";

bool ValidGeneration(std::string_view generation) {
  return BusPatterns().generationIDPattern.FullMatch(generation);
}

// The identity of a process that an operation names, wrapped in the
// operation's own "identify ...: %w".
Result<std::string> IdentityOf(pid_t pid, std::string_view wrap) {
  auto identity = ProcessBirthIdentity(pid);
  if (!identity) return std::unexpected(base::Errorf(wrap, identity.error()));
  if (identity->empty()) return std::unexpected(base::Errorf(wrap, Error::New("empty process birth identity")));
  return *identity;
}

bool OwnerGone(int64_t pid, const std::string& identity) {
  return pid <= 0 || !CodexLifecycleProcessAlive(static_cast<pid_t>(pid), identity);
}

struct ControlRow {
  std::string generation;
  bool draining = false;
  bool retain = false;
  bool takeover = false;
  int64_t owner_pid = 0;
  std::string owner_identity;
  std::string startup_generation;
  std::string startup_version;
  std::string manual_generation;
  std::string manual_version;
  std::string last_completed_generation;
  std::string last_completed_version;

  bool AnyMarker() const {
    return !startup_generation.empty() || !startup_version.empty() || AnyManualMarker();
  }
  bool AnyManualMarker() const { return !manual_generation.empty() || !manual_version.empty(); }
  // The manual markers are empty or name this generation and version.
  bool ManualMarkersAllow(std::string_view version) const {
    return !AnyManualMarker() || (manual_generation == generation && manual_version == version);
  }
};

Result<std::optional<ControlRow>> ReadControl(Database& db) {
  BASE_ASSIGN_OR_RETURN(
      Statement st,
      db.Query("SELECT admission_generation, draining, retain_for_repair, repair_takeover_ready, drain_owner_pid, "
               "drain_owner_identity, startup_reset_generation, startup_reset_version, manual_repair_generation, "
               "manual_repair_version, last_completed_generation, last_completed_version "
               "FROM codex_listen_control WHERE id = 1"));
  BASE_ASSIGN_OR_RETURN(bool found, st.Step());
  if (!found) return std::optional<ControlRow>();
  ControlRow r;
  r.generation = st.Text(0);
  r.draining = st.Int64(1) != 0;
  r.retain = st.Int64(2) != 0;
  r.takeover = st.Int64(3) != 0;
  r.owner_pid = st.Int64(4);
  r.owner_identity = st.Text(5);
  r.startup_generation = st.Text(6);
  r.startup_version = st.Text(7);
  r.manual_generation = st.Text(8);
  r.manual_version = st.Text(9);
  r.last_completed_generation = st.Text(10);
  r.last_completed_version = st.Text(11);
  return std::optional<ControlRow>(std::move(r));
}

Result<ControlRow> ReadControlRequired(Database& db) {
  BASE_ASSIGN_OR_RETURN(std::optional<ControlRow> row, ReadControl(db));
  if (!row) return std::unexpected(ErrCodexListenDrainNoRow);
  return std::move(*row);
}

CodexListenDrainStatus StatusOf(const ControlRow& r) {
  CodexListenDrainStatus s;
  s.AdmissionGeneration = r.generation;
  s.Draining = r.draining;
  s.RetainedForRepair = r.retain;
  // The liveness probe runs only while draining and with a positive pid.
  s.RepairTakeoverReady = r.draining && (r.takeover || OwnerGone(r.owner_pid, r.owner_identity));
  s.RepairRequired = s.RepairTakeoverReady && s.RetainedForRepair;
  s.LastCompletedGeneration = r.last_completed_generation;
  s.LastCompletedVersion = r.last_completed_version;
  s.ManualRepairGeneration = r.manual_generation;
  s.ManualRepairVersion = r.manual_version;
  if (r.startup_generation == r.generation) s.StartupResetVersion = r.startup_version;
  return s;
}

class DatabaseResetter : public codexListenDrainResetter {
 public:
  explicit DatabaseResetter(Database& db) : db_(db) {}
  Result<int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                              std::span<const Arg> args) override {
    BASE_RETURN_IF_ERROR(ctx.Err());
    return db_.Exec(sql, args);
  }

 private:
  Database& db_;
};

class StoreResetter : public codexListenDrainResetter {
 public:
  explicit StoreResetter(Store::State& state) : state_(state) {}
  Result<int64_t> ExecContext(const base::Context& ctx, std::string_view sql,
                              std::span<const Arg> args) override {
    BASE_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard lock(state_.mu);
    return state_.db.Exec(sql, args);
  }

 private:
  Store::State& state_;
};

// An existing store file, never created here (nor opened when it is a named
// pipe or a socket).
Result<Database> OpenExisting(const std::string& path) {
  return detail::OpenSQLite(path, false, kOfflineBusyTimeout);
}

// Runs fn over a read-only look at the store file (detail::OpenForLook),
// which makes no file beside it.
template <class T, class F>
Result<T> WithLook(const std::string& path, F&& fn) {
  BASE_ASSIGN_OR_RETURN(detail::LookHandle look, detail::OpenForLook(path));
  Result<T> out = fn(look.db);
  Error close_err = look.db.Close();
  if (!out) return out;
  if (close_err) return std::unexpected(close_err);
  return out;
}

// Runs fn over a handle of its own on the store file, closing it on every
// path; fn's error wins over the close error.
template <class T, class F>
Result<T> WithOfflineHandle(const std::string& path, F&& fn) {
  BASE_ASSIGN_OR_RETURN(Database db, OpenExisting(path));
  Result<T> out = fn(db);
  Error close_err = db.Close();
  if (!out) return out;
  if (close_err) return std::unexpected(close_err);
  return out;
}

// Runs fn over a resetter of its own offline handle on the store file.
template <class F>
Result<bool> WithOfflineResetter(const Paths& paths, F&& fn) {
  return WithOfflineHandle<bool>(paths.History, [&](Database& db) {
    DatabaseResetter resetter(db);
    return fn(resetter);
  });
}

// The same where a home has a store at all; without one, only the empty
// generation (no drain) holds.
template <class F>
Result<bool> WithOfflineResetterIfStored(std::string_view generation, const Paths& paths, F&& fn) {
  BASE_ASSIGN_OR_RETURN(bool exists, detail::FileExists(paths.History));
  if (!exists) return generation.empty();
  return WithOfflineResetter(paths, fn);
}

// One conditional statement whose row count is its answer.
Result<bool> ChangedOne(const base::Context& ctx, codexListenDrainResetter& db, std::string_view sql,
                        std::initializer_list<Arg> args) {
  BASE_ASSIGN_OR_RETURN(int64_t n, db.ExecContext(ctx, sql, std::span<const Arg>(args.begin(), args.size())));
  return n == 1;
}

// Writes the open state under a fresh generation when the row is draining
// under `generation` and `condition` holds too.
Result<bool> Reopen(const base::Context& ctx, codexListenDrainResetter& db, std::string_view generation,
                    DrainTime now, std::string_view condition, std::vector<Arg> extra = {},
                    std::string_view more_set = "", std::vector<Arg> set_args = {}) {
  BASE_ASSIGN_OR_RETURN(std::string fresh, detail::NewLocalID("gen"));
  const std::string t = BusTime(StoreNow(now));
  std::string sql(kOpenState);
  if (!more_set.empty()) {
    sql.pop_back();  // the space before WHERE
    sql += ", ";
    sql += more_set;
    sql += " ";
  }
  sql += kDrainingUnder;
  sql += condition;
  std::vector<Arg> args = {fresh, t};
  for (auto& a : set_args) args.push_back(a);
  args.emplace_back(generation);
  for (auto& a : extra) args.push_back(a);
  BASE_ASSIGN_OR_RETURN(int64_t n, db.ExecContext(ctx, sql, args));
  return n == 1;
}

// The no-op update that makes a transaction hold the write lock before it
// reads; inserts the open row when it is missing.
Error TakeWriteLock(Database& db) {
  BASE_ASSIGN_OR_RETURN(int64_t touched,
                        db.Exec("UPDATE codex_listen_control SET updated_at = updated_at WHERE id = 1"));
  if (touched == 1) return Error();
  BASE_ASSIGN_OR_RETURN(std::string generation, detail::NewLocalID("gen"));
  auto inserted = db.Exec(
      "INSERT INTO codex_listen_control (id, admission_generation, draining, updated_at) "
      "SELECT 1, ?, 0, ? WHERE NOT EXISTS (SELECT 1 FROM codex_listen_control WHERE id = 1)",
      {generation, BusTime(StoreNow())});
  return inserted ? Error() : inserted.error();
}

Result<bool> HasControlTable(Database& db) {
  BASE_ASSIGN_OR_RETURN(Statement st, db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                                               "name = 'codex_listen_control'"));
  return st.Step();
}

// Steps 5 to 8 of opening a drain, inside one transaction.
Result<CodexListenDrainLease> BeginInTransaction(Database& db, pid_t pid, const std::string& identity,
                                                 DrainTime now) {
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
  BASE_RETURN_IF_ERROR(TakeWriteLock(db));
  BASE_ASSIGN_OR_RETURN(ControlRow row, ReadControlRequired(db));
  if (row.draining) {
    if (row.AnyMarker() && !row.takeover) return std::unexpected(ErrCodexAdmissionDrained);
    if (!row.takeover && !OwnerGone(row.owner_pid, row.owner_identity)) {
      if (row.owner_pid == pid && row.owner_identity == identity && !row.generation.empty()) {
        return CodexListenDrainLease{row.generation, row.retain};  // rolls the no-op update back
      }
      return std::unexpected(ErrCodexAdmissionDrained);
    }
  }
  const std::string t = BusTime(StoreNow(now));
  BASE_RETURN_IF_ERROR(detail::CleanUpCodexAttemptsForDrain(db, t));
  BASE_ASSIGN_OR_RETURN(std::string fresh, detail::NewLocalID("gen"));
  BASE_ASSIGN_OR_RETURN(
      int64_t n,
      (db.Exec("UPDATE codex_listen_control SET admission_generation = ?, draining = 1, drain_owner_pid = ?, "
              "drain_owner_identity = ?, startup_reset_generation = '', startup_reset_version = '', "
              "manual_repair_generation = '', manual_repair_version = '', repair_takeover_ready = 0, "
              "updated_at = ? WHERE id = 1 AND admission_generation = ? AND draining = ?",
              {fresh, static_cast<int64_t>(pid), identity, t, row.generation, row.draining ? 1 : 0})));
  if (n != 1) return std::unexpected(ErrCodexAdmissionDrained);
  BASE_RETURN_IF_ERROR(tx.Commit());
  return CodexListenDrainLease{fresh, row.retain};
}

// The home of a Paths that gives only the store file: the directory two
// levels above it.
Result<Paths> InitializationPaths(const Paths& paths) {
  if (!base::TrimSpace(paths.Home).empty()) return paths;
  const std::filesystem::path store(paths.History);
  BASE_ASSIGN_OR_RETURN(Paths resolved, ResolvePaths(store.parent_path().parent_path().string()));
  resolved.History = paths.History;
  return resolved;
}

}  // namespace

namespace detail {

Error CleanUpCodexAttemptsForDrain(Database& db, const std::string& now) {
  // The current attempt of a binding: same binding, same generation, and the
  // binding's current_attempt_id names it.
  BASE_ASSIGN_OR_RETURN(
      int64_t abandoned,
      (db.Exec("UPDATE codex_listen_attempts SET phase = 'abandoned', evidence_code = "
              "'offline_drain_pre_accept_safe_retry', updated_at = ? WHERE phase = 'pre_accept' AND EXISTS "
              "(SELECT 1 FROM codex_listen_bindings b WHERE b.binding_id = codex_listen_attempts.binding_id AND "
              "b.generation = codex_listen_attempts.binding_generation AND b.current_attempt_id = "
              "codex_listen_attempts.attempt_id)",
              {now})));
  (void)abandoned;
  BASE_ASSIGN_OR_RETURN(
      int64_t detached,
      (db.Exec("UPDATE codex_listen_bindings SET current_attempt_id = '', updated_at = ? WHERE current_attempt_id "
              "<> '' AND EXISTS (SELECT 1 FROM codex_listen_attempts a WHERE a.binding_id = "
              "codex_listen_bindings.binding_id AND a.binding_generation = codex_listen_bindings.generation AND "
              "a.attempt_id = codex_listen_bindings.current_attempt_id AND a.phase IN ('pre_accept', 'completed', "
              "'abandoned'))",
              {now})));
  (void)detached;
  BASE_ASSIGN_OR_RETURN(Statement st,
                        db.Query("SELECT COUNT(*) FROM codex_listen_bindings WHERE current_attempt_id <> ''"));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (row && st.Int64(0) > 0) return ErrCodexNotificationWorkInFlight;
  return Error();
}

}  // namespace detail

std::unique_ptr<codexListenDrainResetter> StoreCodexListenDrainResetter(Store& store) {
  return std::make_unique<StoreResetter>(StoreAccess::StateOf(store));
}

// ---- Opening and reading ----

Error initializeCodexListenControlAtPath(const base::Context& ctx, const Paths& given) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_ASSIGN_OR_RETURN(Paths paths, InitializationPaths(given));
  BASE_RETURN_IF_ERROR(EnsureBaseDirs(paths));
  const std::string& path = paths.History;
  BASE_RETURN_IF_ERROR(detail::MakeDirs(std::filesystem::path(path).parent_path().string()));
  BASE_RETURN_IF_ERROR(detail::PrecreatePrivateFile(path));
  BASE_ASSIGN_OR_RETURN(Database db, detail::OpenSQLite(path));
  auto run = [&]() -> Error {
    BASE_RETURN_IF_ERROR(db.SetPragma("busy_timeout", static_cast<int64_t>(kOfflineBusyTimeout.count())));
    BASE_RETURN_IF_ERROR(db.SetPragma("journal_mode", "WAL"));
    BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
    for (const std::string& stmt : StoreSchemaStatements()) {
      if (stmt.find("codex_listen_") == std::string::npos) continue;
      BASE_RETURN_IF_ERROR(db.ExecScript(stmt));
    }
    BASE_ASSIGN_OR_RETURN(std::string generation, detail::NewLocalID("gen"));
    BASE_ASSIGN_OR_RETURN(int64_t inserted,
                          (db.Exec("INSERT INTO codex_listen_control (id, admission_generation, draining, updated_at) "
                                  "SELECT 1, ?, 0, ? WHERE NOT EXISTS (SELECT 1 FROM codex_listen_control WHERE id = 1)",
                                  {generation, BusTime(StoreNow())})));
    (void)inserted;
    return tx.Commit();
  };
  Error err = run();
  Error close_err = db.Close();
  if (err) return err;
  if (close_err) return close_err;
  if (::chmod(path.c_str(), 0600) != 0) return Error::FromErrno("chmod " + path, errno);
  return Error();
}

Result<CodexListenDrainLease> BeginCodexListenDrainAtPathWithOwnerState(const base::Context& ctx, pid_t owner_pid,
                                                                        DrainTime now, const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  // Initialising at most once: a table still missing afterwards is the
  // store's error on the read.
  for (int pass = 0;; ++pass) {
    if (owner_pid < 1) return std::unexpected(Error::New(kInvalidOwner));
    BASE_ASSIGN_OR_RETURN(std::string identity, IdentityOf(owner_pid, "identify native Codex drain owner: %w"));
    BASE_ASSIGN_OR_RETURN(bool exists, detail::FileExists(paths.History));
    if (!exists) {
      BASE_RETURN_IF_ERROR(initializeCodexListenControlAtPath(ctx, paths));
    }
    BASE_ASSIGN_OR_RETURN(Database db, detail::OpenSQLite(paths.History));
    auto table = HasControlTable(db);
    if (table && !*table && pass == 0) {
      BASE_RETURN_IF_ERROR(db.Close());
      BASE_RETURN_IF_ERROR(initializeCodexListenControlAtPath(ctx, paths));
      continue;
    }
    Result<CodexListenDrainLease> out =
        table ? BeginInTransaction(db, owner_pid, identity, now) : std::unexpected(table.error());
    Error close_err = db.Close();
    if (!out) return out;
    if (close_err) return std::unexpected(close_err);
    return out;
  }
}

Result<CodexListenDrainLease> BeginCodexListenDrainOnStoreAtPath(const base::Context& ctx, pid_t owner_pid,
                                                                 DrainTime now, const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  if (owner_pid < 1) return std::unexpected(Error::New(kInvalidOwner));
  BASE_ASSIGN_OR_RETURN(std::string identity, IdentityOf(owner_pid, "identify native Codex drain owner: %w"));
  BASE_ASSIGN_OR_RETURN(Database db, OpenExisting(paths.History));
  auto table = HasControlTable(db);
  Result<CodexListenDrainLease> out =
      !table    ? std::unexpected(table.error())
      : !*table ? std::unexpected(base::Errorf("%s: %w", paths.History, ErrStoreNotInitialized))
                : BeginInTransaction(db, owner_pid, identity, now);
  Error close_err = db.Close();
  if (!out) return out;
  if (close_err) return std::unexpected(close_err);
  return out;
}

base::Result<CodexListenDrainStatus> Store::CodexListenDrainState(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(ControlRow row, ReadControlRequired(state_->db));
  return StatusOf(row);
}

Result<CodexListenDrainStatus> CodexListenDrainStateAtPath(const base::Context& ctx, const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_ASSIGN_OR_RETURN(bool exists, detail::FileExists(paths.History));
  if (!exists) return CodexListenDrainStatus{};
  return WithLook<CodexListenDrainStatus>(paths.History, [](Database& db) -> Result<CodexListenDrainStatus> {
    BASE_ASSIGN_OR_RETURN(ControlRow row, ReadControlRequired(db));
    return StatusOf(row);
  });
}

base::Result<int64_t> Store::CurrentMessageRowID(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(Statement st, state_->db.Query("SELECT COALESCE(MAX(rowid), 0) FROM messages"));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Int64(0) : 0;
}

Result<bool> CodexListenDrainGenerationMatchesAtPath(const base::Context& ctx, std::string_view generation,
                                                     const Paths& paths) {
  if (!ValidGeneration(generation)) return std::unexpected(Error::New(kInvalidGeneration));
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_ASSIGN_OR_RETURN(bool exists, detail::FileExists(paths.History));
  if (!exists) return false;
  return WithLook<bool>(paths.History, [&](Database& db) -> Result<bool> {
    BASE_ASSIGN_OR_RETURN(std::optional<ControlRow> row, ReadControl(db));
    return row && row->draining && row->generation == generation;
  });
}

Result<bool> CodexListenDrainRetainedAtPath(const base::Context& ctx, std::string_view generation,
                                            const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  return WithLook<bool>(paths.History, [&](Database& db) -> Result<bool> {
    BASE_ASSIGN_OR_RETURN(Statement st, (db.Query("SELECT retain_for_repair FROM codex_listen_control "
                                                 "WHERE id = 1 AND draining <> 0 AND admission_generation = ?",
                                                 {generation})));
    BASE_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::unexpected(ErrCodexListenDrainNoRow);
    return st.Int64(0) != 0;
  });
}

// ---- Hand-overs ----

Result<bool> adoptCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation,
                                         pid_t previous_owner_pid, pid_t new_owner_pid,
                                         std::string_view expected_version_in, DrainTime now, const Paths& paths) {
  if (!ValidGeneration(generation)) return std::unexpected(Error::New(kInvalidGeneration));
  if (previous_owner_pid <= 0 || new_owner_pid <= 0) return std::unexpected(Error::New(kInvalidOwner));
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_ASSIGN_OR_RETURN(std::string identity,
                        IdentityOf(new_owner_pid, "identify adopted native Codex drain owner: %w"));
  const std::string expected(base::TrimSpace(expected_version_in));
  return WithOfflineHandle<bool>(paths.History, [&](Database& db) -> Result<bool> {
    BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
    BASE_RETURN_IF_ERROR(TakeWriteLock(db));
    BASE_ASSIGN_OR_RETURN(ControlRow row, ReadControlRequired(db));
    if (!row.draining || row.generation != generation) return std::unexpected(ErrCodexListenBindingConflict);
    if (row.AnyMarker()) {
      const bool authorized = !row.takeover && !expected.empty() && row.startup_generation == generation &&
                              row.startup_version == expected &&
                              (row.manual_generation.empty() ||
                               (row.manual_generation == generation && row.manual_version == expected));
      if (!authorized) return std::unexpected(ErrCodexAdmissionDrained);
    } else {
      if (!expected.empty()) return std::unexpected(ErrCodexAdmissionDrained);
      const bool other_live_owner = row.owner_pid > 0 && row.owner_pid != previous_owner_pid &&
                                    row.owner_pid != new_owner_pid &&
                                    !OwnerGone(row.owner_pid, row.owner_identity);
      if (other_live_owner && !row.takeover) return std::unexpected(ErrCodexAdmissionDrained);
    }
    BASE_ASSIGN_OR_RETURN(
        int64_t n, (db.Exec(std::string("UPDATE codex_listen_control SET drain_owner_pid = ?, drain_owner_identity = ?, "
                                       "repair_takeover_ready = 0, ") +
                               std::string(kClearMarkers) + ", updated_at = ? " + std::string(kDrainingUnder),
                           {static_cast<int64_t>(new_owner_pid), identity, BusTime(StoreNow(now)), generation})));
    if (n != 1) return std::unexpected(ErrCodexListenBindingConflict);
    BASE_RETURN_IF_ERROR(tx.Commit());
    return row.retain;
  });
}

Result<bool> AdoptControlledCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation,
                                                   pid_t previous_owner_pid, pid_t new_owner_pid,
                                                   std::string_view expected_version, DrainTime now,
                                                   const Paths& paths) {
  if (base::TrimSpace(expected_version).empty()) {
    return std::unexpected(Error::New("controlled native Codex drain adoption requires an expected version"));
  }
  return adoptCodexListenDrainAtPath(ctx, generation, previous_owner_pid, new_owner_pid, expected_version, now,
                                     paths);
}

Result<CodexListenDrainAdoption> AdoptOrphanedControlledCodexListenDrainAtPath(const base::Context& ctx,
                                                                               std::string_view version_in,
                                                                               pid_t owner_pid, DrainTime now,
                                                                               const Paths& paths) {
  const std::string version(base::TrimSpace(version_in));
  if (version.empty() || owner_pid <= 0) {
    return std::unexpected(Error::New("controlled repair version and owner are required"));
  }
  BASE_RETURN_IF_ERROR(ctx.Err());
  BASE_ASSIGN_OR_RETURN(std::string identity, IdentityOf(owner_pid, "identify controlled repair owner: %w"));
  BASE_ASSIGN_OR_RETURN(bool exists, detail::FileExists(paths.History));
  if (!exists) return CodexListenDrainAdoption{};
  return WithOfflineHandle<CodexListenDrainAdoption>(
      paths.History, [&](Database& db) -> Result<CodexListenDrainAdoption> {
        BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
        BASE_RETURN_IF_ERROR(TakeWriteLock(db));
        BASE_ASSIGN_OR_RETURN(ControlRow row, ReadControlRequired(db));
        const bool eligible = row.draining && row.retain && !row.takeover && row.owner_pid <= 0 &&
                              row.startup_generation == row.generation && row.startup_version == version &&
                              row.ManualMarkersAllow(version);
        if (!eligible) return CodexListenDrainAdoption{};
        BASE_ASSIGN_OR_RETURN(
            int64_t n,
            (db.Exec("UPDATE codex_listen_control SET drain_owner_pid = ?, drain_owner_identity = ?, updated_at = ? "
                    "WHERE id = 1 AND draining <> 0 AND retain_for_repair <> 0 AND repair_takeover_ready = 0 AND "
                    "drain_owner_pid = 0 AND admission_generation = ? AND startup_reset_generation = ? AND "
                    "startup_reset_version = ?",
                    {static_cast<int64_t>(owner_pid), identity, BusTime(StoreNow(now)), row.generation,
                     row.startup_generation, row.startup_version})));
        if (n != 1) return CodexListenDrainAdoption{};
        BASE_RETURN_IF_ERROR(tx.Commit());
        return CodexListenDrainAdoption{CodexListenDrainLease{row.generation, true}, true};
      });
}

// ---- Transitions ----

Result<bool> authorizeCodexListenStartupReset(const base::Context& ctx, codexListenDrainResetter& db,
                                              std::string_view generation, std::string_view version_in,
                                              bool manual_repair, DrainTime now) {
  if (!ValidGeneration(generation)) return std::unexpected(Error::New(kInvalidGeneration));
  const std::string version(base::TrimSpace(version_in));
  if (version.empty()) {
    return std::unexpected(Error::New("expected daemon version is required for native Codex restart handoff"));
  }
  const std::string manual_generation = manual_repair ? std::string(generation) : std::string();
  const std::string manual_version = manual_repair ? version : std::string();
  return ChangedOne(ctx, db,
                    "UPDATE codex_listen_control SET startup_reset_generation = ?, startup_reset_version = ?, "
                    "manual_repair_generation = ?, manual_repair_version = ?, drain_owner_pid = 0, "
                    "drain_owner_identity = '', updated_at = ? WHERE id = 1 AND draining <> 0 AND "
                    "retain_for_repair <> 0 AND repair_takeover_ready = 0 AND admission_generation = ?",
                    {generation, version, manual_generation, manual_version, BusTime(StoreNow(now)), generation});
}

Result<bool> authorizeCodexListenStartupResetAtPath(const base::Context& ctx, std::string_view generation,
                                                    std::string_view version, bool manual_repair, DrainTime now,
                                                    const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  return WithOfflineResetterIfStored(generation, paths, [&](codexListenDrainResetter& db) {
    return authorizeCodexListenStartupReset(ctx, db, generation, version, manual_repair, now);
  });
}

namespace {

// Retain and offer: `set` (which must end with ", ") plus cleared markers,
// while the row is draining under the generation.
Result<bool> KeepForRepairAtPath(const base::Context& ctx, std::string_view generation, DrainTime now,
                                 const Paths& paths, std::string_view set) {
  if (!ValidGeneration(generation)) return std::unexpected(Error::New(kInvalidGeneration));
  BASE_RETURN_IF_ERROR(ctx.Err());
  const std::string sql = "UPDATE codex_listen_control SET " + std::string(set) + std::string(kClearMarkers) +
                          ", updated_at = ? " + std::string(kDrainingUnder);
  return WithOfflineResetter(paths, [&](codexListenDrainResetter& db) {
    return ChangedOne(ctx, db, sql, {BusTime(StoreNow(now)), generation});
  });
}

}  // namespace

Result<bool> RetainCodexListenDrainForRepairAtPath(const base::Context& ctx, std::string_view generation,
                                                   DrainTime now, const Paths& paths) {
  // The owner stays.
  return KeepForRepairAtPath(ctx, generation, now, paths, "retain_for_repair = 1, repair_takeover_ready = 0, ");
}

Result<bool> OfferCodexListenDrainForRepairAtPath(const base::Context& ctx, std::string_view generation,
                                                  DrainTime now, const Paths& paths) {
  return KeepForRepairAtPath(ctx, generation, now, paths,
                             "retain_for_repair = 1, repair_takeover_ready = 1, drain_owner_pid = 0, "
                             "drain_owner_identity = '', ");
}

Result<bool> resumeCodexListenDrain(const base::Context& ctx, codexListenDrainResetter& db,
                                    std::string_view generation, DrainTime now) {
  if (!ValidGeneration(generation)) return std::unexpected(Error::New(kInvalidGeneration));
  return Reopen(ctx, db, generation, now,
                std::string(" AND retain_for_repair = 0 AND repair_takeover_ready = 0") + std::string(kNoMarkers));
}

Result<bool> ResumeCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation, DrainTime now,
                                          const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  return WithOfflineResetterIfStored(generation, paths, [&](codexListenDrainResetter& db) {
    return resumeCodexListenDrain(ctx, db, generation, now);
  });
}

Result<bool> cancelOwnedCodexListenDrain(const base::Context& ctx, codexListenDrainResetter& db,
                                         std::string_view generation, pid_t owner_pid, DrainTime now) {
  if (!ValidGeneration(generation) || owner_pid <= 0) return std::unexpected(Error::New(kInvalidCancel));
  BASE_ASSIGN_OR_RETURN(std::string identity, IdentityOf(owner_pid, "identify native Codex drain owner: %w"));
  return Reopen(ctx, db, generation, now,
                std::string(" AND repair_takeover_ready = 0") + std::string(kNoMarkers) +
                    " AND drain_owner_pid = ? AND drain_owner_identity = ?",
                {static_cast<int64_t>(owner_pid), identity});
}

Result<bool> CancelOwnedCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation,
                                               pid_t owner_pid, DrainTime now, const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  return WithOfflineResetter(paths, [&](codexListenDrainResetter& db) {
    return cancelOwnedCodexListenDrain(ctx, db, generation, owner_pid, now);
  });
}

Result<bool> resetCodexListenDrainGeneration(const base::Context& ctx, codexListenDrainResetter& db,
                                             std::string_view generation, DrainTime now) {
  if (!ValidGeneration(generation)) return std::unexpected(Error::New(kInvalidGeneration));
  return Reopen(ctx, db, generation, now, "");
}

// ---- The daemon's own store ----

base::Result<CodexListenDrainRecovery> Store::RecoverCodexListenDrainOnStartup(const base::Context& ctx,
                                                                               std::string_view daemon_version,
                                                                               Time now) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const std::string version(base::TrimSpace(daemon_version));
  ControlRow row;
  {
    std::lock_guard lock(state_->mu);
    BASE_ASSIGN_OR_RETURN(row, ReadControlRequired(state_->db));
  }
  if (!row.draining) return CodexListenDrainRecovery{};
  const CodexListenDrainRecovery closed{true, ""};
  if (!row.ManualMarkersAllow(version)) return closed;
  StoreResetter db(*state_);
  const bool gone = OwnerGone(row.owner_pid, row.owner_identity);
  if (!row.startup_generation.empty() && row.startup_generation == row.generation &&
      row.startup_version == version && gone) {
    if (row.owner_pid > 0 || !row.owner_identity.empty()) {
      BASE_ASSIGN_OR_RETURN(
          bool cleared,
          (ChangedOne(ctx, db,
                     "UPDATE codex_listen_control SET drain_owner_pid = 0, drain_owner_identity = '', updated_at = ? "
                     "WHERE id = 1 AND draining <> 0 AND admission_generation = ? AND drain_owner_pid = ? AND "
                     "drain_owner_identity = ? AND startup_reset_generation = ? AND startup_reset_version = ?",
                     {BusTime(StoreNow(now)), row.generation, row.owner_pid, row.owner_identity,
                      row.startup_generation, row.startup_version})));
      if (!cleared) return closed;
    }
    return CodexListenDrainRecovery{true, row.generation};
  }
  if (!row.retain && gone) {
    BASE_ASSIGN_OR_RETURN(bool reopened, resetCodexListenDrainGeneration(ctx, db, row.generation, now));
    if (reopened) return CodexListenDrainRecovery{};
  }
  return closed;
}

base::Result<bool> Store::CompleteControlledCodexListenStartup(const base::Context& ctx, std::string_view generation,
                                                               std::string_view daemon_version, Time now) {
  const std::string version(base::TrimSpace(daemon_version));
  if (version.empty()) return std::unexpected(Error::New("controlled daemon version is required"));
  if (!ValidGeneration(generation)) return std::unexpected(Error::New(kInvalidGeneration));
  StoreResetter db(*state_);
  const std::string t = BusTime(StoreNow(now));
  return Reopen(ctx, db, generation, now,
                " AND retain_for_repair <> 0 AND repair_takeover_ready = 0 AND drain_owner_pid = 0 AND "
                "drain_owner_identity = '' AND startup_reset_generation = ? AND startup_reset_version = ?",
                {generation, version}, "last_completed_generation = ?, last_completed_version = ?, last_completed_at = ?",
                {generation, version, t});
}

}  // namespace pellmorbus
