// The native Codex listen tables: bindings of profiles to Codex threads and
// the Codex homes they use. Every write is conditional on what the writer
// read and reports whether exactly one row changed.
#include "internal/pellmorbus/store/internal.h"

#include <fmt/format.h>

#include "internal/base/sqlite.h"
#include "internal/base/sqlite_rows.h"
#include "internal/pellmorbus/home/patterns.h"

namespace pellmorbus {

using base::sqlite::Arg;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;

namespace detail {

// The order is shared: ScanCodexListenBindingRow reads by position and PutCodexListenBinding lists
// its arguments the same way, so a new column must go into all three at the same place. The upsert
// splits this text on a comma and one space, so that separator must stay exact, also where two
// literals meet.
const std::string_view kCodexBindingColumns =
    "binding_id, profile, origin, credential_ref, credential_fingerprint, pellmor_home, pellmor_path, "
    "helper_generation, codex_home, codex_path, codex_generation, socket_path, socket_uid, socket_mode, "
    "socket_device, socket_inode, app_server_user_agent, thread_id, generation, state, notification_cutoff_at, "
    "notification_cutoff_id, notification_cutoff_rowid, delivery_attempt, current_attempt_id, last_message_id, "
    "last_delivery_at, last_error_code, last_error_message, created_at, updated_at";

// The current row of a statement that selected kCodexBindingColumns. A time
// that does not parse fails the row.
base::Result<CodexListenBinding> ScanCodexListenBindingRow(const Statement& st) {
  CodexListenBinding b;
  // Each read advances the counter by one, so leaving out or swapping a read shifts every column
  // after it.
  int c = 0;
  b.BindingID = st.Text(c++);
  b.Profile = st.Text(c++);
  b.Origin = st.Text(c++);
  b.CredentialRef = st.Text(c++);
  b.CredentialFingerprint = st.Text(c++);
  b.PellmorHome = st.Text(c++);
  b.PellmorPath = st.Text(c++);
  b.HelperGeneration = st.Text(c++);
  b.CodexHome = st.Text(c++);
  b.CodexPath = st.Text(c++);
  b.CodexGeneration = st.Text(c++);
  b.Endpoint.SocketPath = st.Text(c++);
  b.Endpoint.UID = static_cast<uint32_t>(st.Int64(c++));
  b.Endpoint.Mode = static_cast<uint32_t>(st.Int64(c++));
  // SQLite integers are signed. A device or inode above the signed range is stored as a negative
  // number, and the cast restores it: 18446744073709551615 is kept as -1.
  b.Endpoint.Device = static_cast<uint64_t>(st.Int64(c++));
  b.Endpoint.Inode = static_cast<uint64_t>(st.Int64(c++));
  b.Endpoint.UserAgent = st.Text(c++);
  // The endpoint's home has no column of its own and is filled from codex_home, which must be read
  // first.
  b.Endpoint.CodexHome = b.CodexHome;
  b.ThreadID = st.Text(c++);
  b.Generation = st.Text(c++);
  b.State = st.Text(c++);
  BASE_ASSIGN_OR_RETURN(b.NotificationCutoffAt, ParseStoreTime(st.Text(c++)));
  b.NotificationCutoffID = st.Text(c++);
  b.NotificationCutoffRowID = st.Int64(c++);
  b.DeliveryAttempt = st.Int64(c++);
  b.CurrentAttemptID = st.Text(c++);
  b.LastMessageID = st.Text(c++);
  // NULL means that nothing has been delivered yet and leaves the field unset. The counter moves
  // on in either case.
  if (auto last = st.OptionalText(c++)) {
    BASE_ASSIGN_OR_RETURN(Time t, ParseStoreTime(*last));
    b.LastDeliveryAt = t;
  }
  b.LastErrorCode = st.Text(c++);
  b.LastErrorMessage = st.Text(c++);
  BASE_ASSIGN_OR_RETURN(b.CreatedAt, ParseStoreTime(st.Text(c++)));
  BASE_ASSIGN_OR_RETURN(b.UpdatedAt, ParseStoreTime(st.Text(c++)));
  return b;
}

// A single-row result: nullopt without a row.
base::Result<std::optional<CodexListenBinding>> ScanCodexListenBinding(Statement& st) {
  // A failed step is returned as an error, so an empty optional means only that no row matched.
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<CodexListenBinding>();
  BASE_ASSIGN_OR_RETURN(CodexListenBinding b, ScanCodexListenBindingRow(st));
  return std::optional<CodexListenBinding>(std::move(b));
}

// The column name becomes part of the SQL text, so it has to be a fixed name such as "thread_id";
// only the value is bound. It takes no lock itself, and the Store methods here hold the mutex when
// they call it.
base::Result<std::optional<CodexListenBinding>> QueryCodexListenBinding(Database& db, std::string_view column,
                                                                        std::string_view value) {
  const std::string sql =
      fmt::format("SELECT {} FROM codex_listen_bindings WHERE {} = ?", kCodexBindingColumns, column);
  BASE_ASSIGN_OR_RETURN(Statement st, db.Query(sql, {value}));
  return ScanCodexListenBinding(st);
}

namespace {

// Patterns must match the whole string. A cutoff time equal to the default Time counts as unset
// and is refused, while a cutoff row id of 0 is accepted.
bool validBinding(const CodexListenBinding& b) {
  const Patterns& p = BusPatterns();
  return p.profileHandlePattern.FullMatch(b.Profile) && p.uuidPattern.FullMatch(b.ThreadID) &&
         p.generationIDPattern.FullMatch(b.Generation) && p.generationIDPattern.FullMatch(b.CodexGeneration) &&
         !b.Endpoint.SocketPath.empty() && !b.Endpoint.UserAgent.empty() && b.NotificationCutoffAt != Time{} &&
         p.deliveryCursorPattern.FullMatch(b.NotificationCutoffID) && b.NotificationCutoffRowID >= 0;
}

}  // namespace
}  // namespace detail

// Returns the homes that PutCodexListenBinding recorded. Moving a binding to another home adds a
// row there without removing the earlier one, so the list can hold homes that no binding uses now.
base::Result<std::vector<std::string>> Store::ListCodexListenHomes(const base::Context& ctx) {
  // Cancellation is checked once, before waiting for the mutex; it does not interrupt the work
  // after that.
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(Statement st, state_->db.Query("SELECT codex_home FROM codex_listen_homes ORDER BY codex_home"));
  return base::sqlite::ReadRows(st, [](const Statement& row) { return row.Text(0); });
}

// Inserts a binding or replaces the one with the same id, and records its Codex home in the same
// transaction. It refuses with a conflict while admission is draining or when the stored binding
// holds an attempt the caller does not know of.
base::Error Store::PutCodexListenBinding(const base::Context& ctx, const CodexListenBinding& b) {
  if (!detail::validBinding(b)) return base::Error::New("invalid Codex listen binding");
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  // Immediate mode takes the write lock at the start, so no other connection can begin a drain
  // between the check below and the commit.
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
  // Assigns a column to itself because only the row count matters. SQLite counts a matched row
  // even if its value stays the same, so 1 means admission is open and 0 means it is draining or
  // the control row is absent.
  BASE_ASSIGN_OR_RETURN(int64_t touched, db.Exec("UPDATE codex_listen_control SET updated_at = updated_at "
                                                 "WHERE id = 1 AND draining = 0"));
  if (touched != 1) return ErrCodexListenBindingConflict;

  const std::string cutoff_at = BusTime(b.NotificationCutoffAt);
  // An unset time is bound as NULL, which the row scan turns back into an unset field.
  const std::optional<std::string> last_delivery =
      b.LastDeliveryAt ? std::optional<std::string>(BusTime(*b.LastDeliveryAt)) : std::nullopt;
  const std::string created = BusTime(b.CreatedAt);
  const std::string updated = BusTime(b.UpdatedAt);
  // One value per entry of kCodexBindingColumns, in that order. The casts of device and inode are
  // undone by the scan.
  const std::vector<Arg> args = {
      b.BindingID, b.Profile, b.Origin, b.CredentialRef, b.CredentialFingerprint, b.PellmorHome, b.PellmorPath,
      b.HelperGeneration, b.CodexHome, b.CodexPath, b.CodexGeneration, b.Endpoint.SocketPath,
      static_cast<int64_t>(b.Endpoint.UID), static_cast<int64_t>(b.Endpoint.Mode),
      static_cast<int64_t>(b.Endpoint.Device), static_cast<int64_t>(b.Endpoint.Inode), b.Endpoint.UserAgent,
      b.ThreadID, b.Generation, b.State, cutoff_at, b.NotificationCutoffID, b.NotificationCutoffRowID,
      b.DeliveryAttempt, b.CurrentAttemptID, b.LastMessageID, last_delivery, b.LastErrorCode, b.LastErrorMessage,
      created, updated};
  // Built once, on the first call, from the column list, so the placeholders and the update list
  // cannot drift away from it.
  static const std::string kUpsert = [] {
    std::string placeholders;
    std::string set;
    std::string_view cols = detail::kCodexBindingColumns;
    size_t start = 0;
    // One column per turn. For "binding_id, profile" the first turn adds "?" alone, and the second
    // adds ", ?" and "profile = excluded.profile".
    for (;;) {
      size_t comma = cols.find(", ", start);
      std::string_view col = cols.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      placeholders += placeholders.empty() ? "?" : ", ?";
      // binding_id is the conflict key, and leaving out created_at keeps the time of the first
      // insert when a binding is replaced.
      if (col != "binding_id" && col != "created_at") {
        if (!set.empty()) set += ", ";
        set += fmt::format("{0} = excluded.{0}", col);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 2;
    }
    // The WHERE guards only the replacement. A stored row without an attempt may be overwritten;
    // one with an attempt needs the same generation and attempt id. If the row holds op_1 and the
    // caller's copy has none, no row is written.
    return fmt::format(
        "INSERT INTO codex_listen_bindings ({}) VALUES ({}) ON CONFLICT (binding_id) DO UPDATE SET {} "
        "WHERE codex_listen_bindings.current_attempt_id = '' OR "
        "(codex_listen_bindings.generation = excluded.generation AND "
        "codex_listen_bindings.current_attempt_id = excluded.current_attempt_id)",
        cols, placeholders, set);
  }();
  BASE_ASSIGN_OR_RETURN(int64_t written, db.Exec(kUpsert, std::span<const Arg>(args)));
  // A guard that does not hold is no SQL error; it shows up only as a count of 0.
  if (written != 1) return ErrCodexListenBindingConflict;
  // first_seen_at is set by the first insert and kept, while last_seen_at follows the newest
  // write.
  BASE_RETURN_IF_ERROR(ErrorOf(db.Exec(
      "INSERT INTO codex_listen_homes (codex_home, first_seen_at, last_seen_at) VALUES (?, ?, ?) "
      "ON CONFLICT (codex_home) DO UPDATE SET last_seen_at = excluded.last_seen_at",
      {b.CodexHome, created, updated})));
  // Both writes take effect only here. The returns above leave the transaction uncommitted.
  return tx.Commit();
}

base::Result<std::optional<CodexListenBinding>> Store::CodexListenBindingForThread(const base::Context& ctx,
                                                                                   std::string_view thread_id) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return detail::QueryCodexListenBinding(state_->db, "thread_id", thread_id);
}

base::Result<std::optional<CodexListenBinding>> Store::CodexListenBindingForProfile(const base::Context& ctx,
                                                                                    std::string_view profile) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return detail::QueryCodexListenBinding(state_->db, "profile", profile);
}

base::Result<std::vector<CodexListenBinding>> Store::ListCodexListenBindings(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(Statement st, state_->db.Query(fmt::format(
                                                       "SELECT {} FROM codex_listen_bindings ORDER BY profile",
                                                       detail::kCodexBindingColumns)));
  return base::sqlite::ReadRows(st, detail::ScanCodexListenBindingRow);
}

// Sets state and error together, so empty strings clear an earlier error. The result is false when
// the thread now has another generation. An attached attempt is left in place, so a binding in
// error can still hold one.
base::Result<bool> Store::MarkCodexListenBindingState(const base::Context& ctx, std::string_view thread_id,
                                                      std::string_view generation, std::string_view state,
                                                      std::string_view error_code, std::string_view error_message,
                                                      Time at) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  const std::string now = BusTime(StoreNow(at));
  return detail::ExecChangedOneRow(state_->db,
                                   "UPDATE codex_listen_bindings SET state = ?, last_error_code = ?, "
                                   "last_error_message = ?, updated_at = ? WHERE thread_id = ? AND generation = ?",
                                   {state, error_code, error_message, now, thread_id, generation});
}

// Stops a binding that has no attempt attached and returns it as it stands afterwards. Stopping
// one that is already stopped succeeds again and renews updated_at.
base::Result<CodexListenBinding> Store::StopCodexListenBinding(const base::Context& ctx, std::string_view thread_id,
                                                               std::string_view generation, Time at) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
  BASE_ASSIGN_OR_RETURN(std::optional<CodexListenBinding> found,
                        detail::QueryCodexListenBinding(db, "thread_id", thread_id));
  // An unknown thread and an outdated generation give the same conflict. This comes before the
  // attempt check, so a caller with an old generation is not told about work that belongs to a
  // newer one.
  if (!found || found->Generation != generation) return std::unexpected(ErrCodexListenBindingConflict);
  if (!found->CurrentAttemptID.empty()) return std::unexpected(ErrCodexNotificationWorkInFlight);
  const Time stamp = StoreNow(at);
  const std::string now = BusTime(stamp);
  // Repeats the conditions checked above, so the write itself carries them and does not rest on
  // the earlier read alone.
  BASE_ASSIGN_OR_RETURN(int64_t changed,
                        db.Exec("UPDATE codex_listen_bindings SET state = 'stopped', current_attempt_id = '', "
                                "last_error_code = '', last_error_message = '', updated_at = ? "
                                "WHERE thread_id = ? AND generation = ? AND current_attempt_id = ''",
                                {now, thread_id, generation}));
  if (changed != 1) return std::unexpected(ErrCodexListenBindingConflict);
  BASE_RETURN_IF_ERROR(tx.Commit());
  // The row is not read again. The fields set below must mirror the SET list above; the attempt id
  // needs no change because it was already found empty.
  CodexListenBinding out = std::move(*found);
  out.State = std::string(kCodexBindingStopped);
  out.LastErrorCode.clear();
  out.LastErrorMessage.clear();
  // Uses the same stamp that was written, so the returned time belongs to the stored one.
  out.UpdatedAt = stamp;
  return out;
}

// Marks idle active bindings as needing a restart, provided that the drain named by the caller is
// still in force. It works on a path with a connection of its own and needs no Store. The result
// is the number of bindings changed.
base::Result<int64_t> FenceCodexListenBindingsForHelperChangeAtPath(const base::Context& ctx,
                                                                    std::string_view drain_generation, Time at,
                                                                    const Paths& paths) {
  if (!BusPatterns().generationIDPattern.FullMatch(drain_generation)) {
    return std::unexpected(base::Error::New("invalid native Codex drain generation"));
  }
  BASE_RETURN_IF_ERROR(ctx.Err());
  // An existing file only: a fence never creates a store.
  BASE_ASSIGN_OR_RETURN(Database db, detail::OpenSQLite(paths.History, false));
  const std::string now = BusTime(StoreNow(at));
  // The drain check sits inside the UPDATE, so no other writer can end the drain between check and
  // change. Bindings with an attempt attached are skipped. A count of 0 means the drain did not
  // match or no binding was idle and active, as on a second call with the same generation.
  auto changed = db.Exec(
      "UPDATE codex_listen_bindings SET state = 'restart_required', last_error_code = 'HELPER_CHANGED', "
      "last_error_message = 'the Pellmor service helper changed; resume this thread and re-arm $listen', "
      "updated_at = ? WHERE state = 'active' AND current_attempt_id = '' AND EXISTS (SELECT 1 FROM "
      "codex_listen_control WHERE id = 1 AND draining = 1 AND admission_generation = ?)",
      {now, drain_generation});
  // Closes before looking at the update's result, so the connection is closed on both paths. If
  // both fail, the update's error is the one returned.
  base::Error close_err = db.Close();
  if (!changed) return std::unexpected(changed.error());
  if (close_err) return std::unexpected(close_err);
  return *changed;
}

}  // namespace pellmorbus
