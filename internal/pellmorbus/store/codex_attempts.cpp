// Native Codex delivery attempts: written attached to their binding, moved
// by compare-and-set on the phase read, settled on acknowledgement or
// release, and recovered at daemon start.
#include "internal/pellmorbus/store/internal.h"

#include <fmt/format.h>

#include "internal/base/sqlite.h"

namespace pellmorbus {

using base::sqlite::Arg;
using base::sqlite::Database;
using base::sqlite::Statement;
using base::sqlite::Transaction;

// Exact match against the ten known phases, so an empty or differently cased text is refused.
// validAttempt and TransitionCodexListenAttempt rely on it to keep unknown phases out of the
// table, and a new phase has to be added here before either will accept it.
bool IsCodexListenAttemptPhase(std::string_view phase) {
  for (std::string_view p : {kCodexAttemptPreAccept, kCodexAttemptSubmitting, kCodexAttemptAccepted,
                             kCodexAttemptContentAdmitted, kCodexAttemptOutputStarted, kCodexAttemptOutputComplete,
                             kCodexAttemptEffectSeen, kCodexAttemptCompleted, kCodexAttemptAbandoned,
                             kCodexAttemptUncertain}) {
    if (phase == p) return true;
  }
  return false;
}

// Only the prefix counts; what follows it is free text. It separates a final abandonment from a
// retryable one: "suppress:x" is final, while the "startup_pre_accept_safe_retry" written by
// startup recovery is not.
bool IsCodexSuppressEvidence(std::string_view evidence) { return evidence.starts_with("suppress:"); }

namespace {

// The order is a contract: scanAttempt reads by position, attemptArgs supplies values by position,
// and both INSERT statements carry 17 placeholders. A new column has to be added in all of these
// places at the same index.
constexpr std::string_view kAttemptColumns =
    "attempt_id, binding_id, binding_generation, delivery_attempt, message_id, notification_id, claim_id, "
    "operation_id, client_user_message_id, submission_turn_id, containing_turn_id, selector_hash, "
    "selector_consumed_at, phase, evidence_code, created_at, updated_at";

const base::Error& errInvalidAttempt() {
  static const base::Error err = base::Error::New("invalid Codex listen attempt");
  return err;
}

// Expects a statement that selected kAttemptColumns and is already positioned on a row. A time
// that does not parse fails the whole read instead of giving a partly filled attempt.
base::Result<CodexListenAttempt> scanAttempt(const Statement& st) {
  CodexListenAttempt a;
  int c = 0;
  a.AttemptID = st.Text(c++);
  a.BindingID = st.Text(c++);
  a.BindingGeneration = st.Text(c++);
  a.DeliveryAttempt = st.Int64(c++);
  a.MessageID = st.Text(c++);
  a.NotificationID = st.Text(c++);
  a.ClaimID = st.Text(c++);
  a.OperationID = st.Text(c++);
  a.ClientUserMessageID = st.Text(c++);
  a.SubmissionTurnID = st.Text(c++);
  a.ContainingTurnID = st.Text(c++);
  a.SelectorHash = st.Text(c++);
  // The index advances in the condition itself, so a NULL time still uses up its column and Phase
  // is read from the right place.
  if (auto consumed = st.OptionalText(c++)) {
    BASE_ASSIGN_OR_RETURN(Time t, ParseStoreTime(*consumed));
    a.SelectorConsumedAt = t;
  }
  a.Phase = st.Text(c++);
  a.EvidenceCode = st.Text(c++);
  BASE_ASSIGN_OR_RETURN(a.CreatedAt, ParseStoreTime(st.Text(c++)));
  BASE_ASSIGN_OR_RETURN(a.UpdatedAt, ParseStoreTime(st.Text(c++)));
  return a;
}

// Gives an empty optional when nothing matches, which keeps "not found" apart from a database
// error. Only the first matching row is read.
base::Result<std::optional<CodexListenAttempt>> queryAttempt(Database& db, std::string_view column,
                                                             std::string_view value) {
  // The column name is pasted into the SQL text because a placeholder can only stand for a value.
  // It must therefore be a fixed name from this code, never caller input; the value itself is
  // bound.
  const std::string sql = fmt::format("SELECT {} FROM codex_listen_attempts WHERE {} = ?", kAttemptColumns, column);
  BASE_ASSIGN_OR_RETURN(Statement st, db.Query(sql, {value}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<CodexListenAttempt>();
  BASE_ASSIGN_OR_RETURN(CodexListenAttempt a, scanAttempt(st));
  return std::optional<CodexListenAttempt>(std::move(a));
}

// Checks only what can be decided without the database: a known phase, the same binding and
// generation, and the three texts an attempt cannot do without. Whether the binding is still in
// that state is left to the WHERE clauses of the writes.
bool validAttempt(const CodexListenBinding& b, const CodexListenAttempt& a) {
  return IsCodexListenAttemptPhase(a.Phase) && a.BindingID == b.BindingID && a.BindingGeneration == b.Generation &&
         !a.AttemptID.empty() && !a.ClientUserMessageID.empty() && !a.SelectorHash.empty();
}

// The values of the 17 columns; the texts of the times live in *times.
std::vector<Arg> attemptArgs(const CodexListenAttempt& a, std::vector<std::optional<std::string>>& times) {
  // Filled completely before the argument list is built, since the list refers to these texts;
  // callers keep both the vector and the attempt alive until the statement has run. An unset
  // consumption time stays nullopt rather than an empty text, because ConsumeCodexListenSelector
  // looks for NULL.
  times = {a.SelectorConsumedAt ? std::optional<std::string>(BusTime(*a.SelectorConsumedAt)) : std::nullopt,
           BusTime(a.CreatedAt), BusTime(a.UpdatedAt)};
  // Same order as kAttemptColumns. times[1] and times[2] can be dereferenced because they are
  // assigned on every call; only times[0] may be empty.
  return {a.AttemptID, a.BindingID, a.BindingGeneration, a.DeliveryAttempt, a.MessageID, a.NotificationID,
          a.ClaimID, a.OperationID, a.ClientUserMessageID, a.SubmissionTurnID, a.ContainingTurnID, a.SelectorHash,
          times[0], a.Phase, a.EvidenceCode, *times[1], *times[2]};
}

// The attempt that is current on its binding, with the binding's generation
// and delivery number as the attempt recorded them.
struct CurrentAttempt {
  // A snapshot used as the expected state of later updates: phase guards the attempt row, while
  // generation, delivery_attempt and attempt_id guard the binding row.
  std::string attempt_id, binding_id, generation, message_id, phase, evidence;
  int64_t delivery_attempt = 0;
};

// The attempt that is current on the profile's binding and belongs to the
// message.
base::Result<std::optional<CurrentAttempt>> currentForMessage(Database& db, std::string_view profile,
                                                              std::string_view message_id) {
  // The join goes through current_attempt_id, so an attempt for the same message that has already
  // left its binding is not found. The generation and delivery number come from the attempt row,
  // which lets the later update of the binding notice when the two rows disagree.
  BASE_ASSIGN_OR_RETURN(Statement st,
                        db.Query("SELECT a.attempt_id, a.binding_id, a.binding_generation, a.message_id, a.phase, "
                                 "a.evidence_code, a.delivery_attempt FROM codex_listen_attempts a "
                                 "JOIN codex_listen_bindings b "
                                 "ON b.current_attempt_id = a.attempt_id AND b.binding_id = a.binding_id "
                                 "WHERE b.profile = ? AND a.message_id = ?",
                                 {profile, message_id}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<CurrentAttempt>();
  return std::optional<CurrentAttempt>(
      CurrentAttempt{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Int64(6)});
}

// Returns the number of rows changed: 1 when the attempt was still in the phase named by from, 0
// when it has moved on or does not exist. The old evidence code is overwritten, and the binding is
// not touched.
base::Result<int64_t> moveAttempt(Database& db, std::string_view attempt_id, std::string_view from,
                                  std::string_view to, std::string_view evidence, const std::string& now) {
  return db.Exec("UPDATE codex_listen_attempts SET phase = ?, evidence_code = ?, updated_at = ? "
                 "WHERE attempt_id = ? AND phase = ?",
                 {to, evidence, now, attempt_id, from});
}

// Settled means the message must not be delivered again. Completed counts whatever its evidence;
// abandoned counts only with suppress evidence, so abandoned with "startup_pre_accept_safe_retry"
// gives false and leaves room for a retry.
bool alreadySettled(std::string_view phase, std::string_view evidence) {
  return phase == kCodexAttemptCompleted || (phase == kCodexAttemptAbandoned && IsCodexSuppressEvidence(evidence));
}

const char kMustSuppress[] = "explicit Codex listen abandonment must suppress retry";

// Anything but kYes obliges the caller to return without committing, because kNotDetached is
// reported after the attempt row may already have changed.
enum class Abandoned { kYes, kNotMoved, kNotDetached };

// Explicit abandonment inside the caller's write transaction: the attempt
// moves from the phase read to "abandoned" with the evidence code (unless it
// is settled already), then leaves its binding, which records ABANDONED with
// the given text and, when stop is set, is stopped too. Each step matches
// the state read, so a stale reader changes nothing.
base::Result<Abandoned> abandonCurrent(Database& db, const CurrentAttempt& cur, std::string_view evidence,
                                       bool stop, std::string_view error_message, const std::string& now) {
  // A settled attempt keeps its first evidence: one abandoned with "suppress:a" and abandoned
  // again with "suppress:b" still reads "suppress:a". An attempt abandoned with other evidence
  // does go through the move, from abandoned to abandoned, and so becomes final.
  if (!alreadySettled(cur.phase, cur.evidence)) {
    BASE_ASSIGN_OR_RETURN(int64_t moved, moveAttempt(db, cur.attempt_id, cur.phase, kCodexAttemptAbandoned, evidence, now));
    if (moved != 1) return Abandoned::kNotMoved;
  }
  // The delivery number is matched but not advanced, unlike on completion, so the next attempt on
  // this binding uses the same number. With stop unset the CASE writes the state back as it was.
  BASE_ASSIGN_OR_RETURN(int64_t detached,
                        db.Exec("UPDATE codex_listen_bindings SET state = CASE WHEN ? THEN 'stopped' ELSE state END, "
                                "current_attempt_id = '', last_message_id = ?, last_error_code = 'ABANDONED', "
                                "last_error_message = ?, updated_at = ? WHERE binding_id = ? AND generation = ? "
                                "AND delivery_attempt = ? AND current_attempt_id = ?",
                                {int64_t{stop}, cur.message_id, error_message, now, cur.binding_id, cur.generation,
                                 cur.delivery_attempt, cur.attempt_id}));
  return detached == 1 ? Abandoned::kYes : Abandoned::kNotDetached;
}

}  // namespace

base::Error Store::PutCodexListenAttempt(const base::Context& ctx, const CodexListenBinding& b,
                                         const CodexListenAttempt& a) {
  // Rejected before the lock is taken and before anything is written, so a malformed attempt has
  // no effect on the store.
  if (!validAttempt(b, a)) return errInvalidAttempt();
  // The context is looked at once, before waiting for the mutex. Cancelling it after this point
  // does not interrupt the write.
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  // Immediate mode takes SQLite's write lock at the start, so no other connection can change the
  // binding between the insert and the update below.
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
  std::vector<std::optional<std::string>> times;
  const std::vector<Arg> args = attemptArgs(a, times);
  BASE_RETURN_IF_ERROR(ErrorOf(db.Exec(fmt::format("INSERT INTO codex_listen_attempts ({}) "
                                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                                   kAttemptColumns),
                                       std::span<const Arg>(args))));
  // Attaching is the real admission check: the binding must be active, free of a current attempt
  // and at the attempt's delivery number, and the control row must exist with draining at 0. With
  // the binding at delivery 4, an attempt carrying 3 matches no row. A missing control row refuses
  // the attempt as well.
  BASE_ASSIGN_OR_RETURN(
      int64_t attached,
      db.Exec("UPDATE codex_listen_bindings SET current_attempt_id = ?, updated_at = ? "
              "WHERE binding_id = ? AND generation = ? AND delivery_attempt = ? AND state = 'active' "
              "AND current_attempt_id = '' AND EXISTS (SELECT 1 FROM codex_listen_control WHERE id = 1 AND draining = 0)",
              {a.AttemptID, *times[2], b.BindingID, b.Generation, a.DeliveryAttempt}));
  if (attached != 1) return ErrCodexListenBindingConflict;  // rolls the attempt row back too
  return tx.Commit();
}

// Stores a final "do not deliver" record that never becomes current on its binding. The binding
// row is not changed; CodexListenMessageTerminallySuppressed finds the record later by binding and
// message.
base::Error Store::RecordCodexListenSuppressedAttempt(const base::Context& ctx, const CodexListenBinding& b,
                                                      const CodexListenAttempt& in) {
  if (!validAttempt(b, in) || in.Phase != kCodexAttemptAbandoned || !IsCodexSuppressEvidence(in.EvidenceCode)) {
    return base::Error::New("invalid suppressed Codex listen attempt");
  }
  BASE_RETURN_IF_ERROR(ctx.Err());
  // Works on a copy so that the stored row carries no turn ids and no consumed selector, whatever
  // the caller had filled in.
  CodexListenAttempt a = in;
  a.SubmissionTurnID.clear();
  a.ContainingTurnID.clear();
  a.SelectorConsumedAt.reset();
  std::lock_guard lock(state_->mu);
  std::vector<std::optional<std::string>> times;
  std::vector<Arg> args = attemptArgs(a, times);
  // These follow the 17 column values and fill the three placeholders of the binding check, making
  // 20 arguments. Their order has to follow the WHERE clause: binding, generation, delivery
  // number.
  for (Arg extra : {Arg(b.BindingID), Arg(b.Generation), Arg(b.DeliveryAttempt)}) args.push_back(extra);
  // The check and the insert are one statement, so they take effect together without an explicit
  // transaction. When the binding is inactive, occupied or at another number, or the store is
  // draining, the SELECT yields no row and nothing is inserted.
  BASE_ASSIGN_OR_RETURN(
      int64_t inserted,
      state_->db.Exec(fmt::format("INSERT INTO codex_listen_attempts ({}) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                  "?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM codex_listen_bindings WHERE "
                                  "binding_id = ? AND generation = ? AND delivery_attempt = ? AND state = 'active' "
                                  "AND current_attempt_id = '') AND EXISTS (SELECT 1 FROM codex_listen_control "
                                  "WHERE id = 1 AND draining = 0)",
                                  kAttemptColumns),
                      std::span<const Arg>(args)));
  if (inserted != 1) return ErrCodexListenBindingConflict;
  return {};
}

base::Result<std::optional<CodexListenAttempt>> Store::CodexListenAttemptByID(const base::Context& ctx,
                                                                              std::string_view attempt_id) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return queryAttempt(state_->db, "attempt_id", attempt_id);
}

// Finding the attempt does not claim it: the row is returned whatever its phase and even if the
// selector was used before. ConsumeCodexListenSelector is the step that decides who may use it.
base::Result<std::optional<CodexListenAttempt>> Store::CodexListenAttemptForSelectorHash(
    const base::Context& ctx, std::string_view selector_hash) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return queryAttempt(state_->db, "selector_hash", selector_hash);
}

// Checks that both names are known phases, not that the step from one to the other makes sense;
// choosing the step is up to the caller. Only the attempt row changes, so an attempt moved to a
// final phase here stays current until it is cleared.
base::Result<bool> Store::TransitionCodexListenAttempt(const base::Context& ctx, std::string_view attempt_id,
                                                       std::string_view generation, std::string_view from,
                                                       std::string_view to, std::string_view evidence,
                                                       std::string_view submission_turn_id,
                                                       std::string_view containing_turn_id, Time at) {
  if (!IsCodexListenAttemptPhase(from) || !IsCodexListenAttemptPhase(to)) {
    return std::unexpected(base::Error::New("invalid Codex listen phase"));
  }
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  const std::string now = BusTime(StoreNow(at));
  // Each turn id is bound twice, once for the test and once for the value: an empty id keeps the
  // stored one, so a later transition cannot erase an id by leaving it out. The evidence code has
  // no such rule and is replaced even by an empty text. A different generation or phase matches no
  // row.
  return detail::ExecChangedOneRow(
      state_->db,
      "UPDATE codex_listen_attempts SET phase = ?, evidence_code = ?, "
      "submission_turn_id = CASE WHEN ? = '' THEN submission_turn_id ELSE ? END, "
      "containing_turn_id = CASE WHEN ? = '' THEN containing_turn_id ELSE ? END, updated_at = ? "
      "WHERE attempt_id = ? AND binding_generation = ? AND phase = ?",
      {to, evidence, submission_turn_id, submission_turn_id, containing_turn_id, containing_turn_id, now, attempt_id,
       generation, from});
}

// Lets a selector be used once. The test for NULL, the timestamp and the phase change are in one
// statement, so of two calls with the same hash the second finds the time set and the phase no
// longer accepted, and changes nothing.
base::Result<bool> Store::ConsumeCodexListenSelector(const base::Context& ctx, std::string_view attempt_id,
                                                     std::string_view generation, std::string_view selector_hash,
                                                     Time at) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  const std::string now = BusTime(StoreNow(at));
  // The phases are spelled out in the SQL here, so they have to stay equal to
  // kCodexAttemptAccepted and kCodexAttemptContentAdmitted, which the other methods compare with.
  // The evidence code is left as it was.
  return detail::ExecChangedOneRow(state_->db,
                                   "UPDATE codex_listen_attempts SET selector_consumed_at = ?, updated_at = ?, "
                                   "phase = 'content_admitted' WHERE attempt_id = ? AND binding_generation = ? "
                                   "AND selector_hash = ? AND selector_consumed_at IS NULL AND phase = 'accepted'",
                                   {now, now, attempt_id, generation, selector_hash});
}

// Frees the binding for another attempt without looking at the attempt's phase or changing it, so
// the caller settles the phase first. The delivery number is matched, not advanced, and a late
// call for an attempt that is no longer current matches nothing.
base::Result<bool> Store::ClearCodexListenAttempt(const base::Context& ctx, std::string_view binding_id,
                                                  std::string_view generation, std::string_view attempt_id,
                                                  int64_t delivery_attempt, Time at) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  const std::string now = BusTime(StoreNow(at));
  return detail::ExecChangedOneRow(state_->db,
                                   "UPDATE codex_listen_bindings SET current_attempt_id = '', updated_at = ? "
                                   "WHERE binding_id = ? AND generation = ? AND current_attempt_id = ? "
                                   "AND delivery_attempt = ?",
                                   {now, binding_id, generation, attempt_id, delivery_attempt});
}

// The newest attempt for the message decides, not any earlier one: "suppress:x" followed by a
// newer submitting attempt gives false. A message with no attempt on this binding also gives
// false.
base::Result<bool> Store::CodexListenMessageTerminallySuppressed(const base::Context& ctx,
                                                                 std::string_view binding_id,
                                                                 std::string_view message_id) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  // Attempts created at the same stored time are told apart by rowid, so the one inserted last
  // wins.
  BASE_ASSIGN_OR_RETURN(Statement st, state_->db.Query("SELECT phase, evidence_code FROM codex_listen_attempts "
                                                       "WHERE binding_id = ? AND message_id = ? "
                                                       "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                                                       {binding_id, message_id}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return false;
  return alreadySettled(st.Text(0), st.Text(1));
}

base::Result<bool> Store::AbandonCodexListenAttemptForMessage(const base::Context& ctx, std::string_view profile,
                                                              std::string_view message_id, std::string_view evidence,
                                                              Time at) {
  // Evidence without the prefix would leave the attempt abandoned but not settled, and
  // CodexListenMessageTerminallySuppressed would then still allow the message to be delivered.
  if (!IsCodexSuppressEvidence(evidence)) return std::unexpected(base::Error::New(kMustSuppress));
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
  BASE_ASSIGN_OR_RETURN(std::optional<CurrentAttempt> cur, currentForMessage(db, profile, message_id));
  // No current attempt for this message on the profile's binding is an ordinary outcome, reported
  // as false rather than as an error.
  if (!cur) return false;
  // The binding keeps its state, so an active one can go on to take other attempts once this one
  // is detached.
  BASE_ASSIGN_OR_RETURN(Abandoned done,
                        abandonCurrent(db, *cur, evidence, /*stop=*/false,
                                       "notification was explicitly abandoned without model retry",
                                       BusTime(StoreNow(at))));
  if (done != Abandoned::kYes) return false;  // rolled back
  BASE_RETURN_IF_ERROR(tx.Commit());
  return true;
}

// Addresses the binding by thread and generation and stops it as well. False means the named
// attempt was not there to abandon; an error means the rows did not match at the moment of
// writing.
base::Result<bool> Store::AbandonCodexListenBindingAttempt(const base::Context& ctx, std::string_view thread_id,
                                                           std::string_view generation, std::string_view attempt_id,
                                                           std::string_view evidence, Time at) {
  if (!IsCodexSuppressEvidence(evidence)) return std::unexpected(base::Error::New(kMustSuppress));
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
  BASE_ASSIGN_OR_RETURN(Statement st, db.Query("SELECT binding_id, current_attempt_id, delivery_attempt FROM "
                                               "codex_listen_bindings WHERE thread_id = ? AND generation = ?",
                                               {thread_id, generation}));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return false;
  const std::string binding_id = st.Text(0);
  const int64_t delivery_attempt = st.Int64(2);
  // The caller has to name the attempt that is current now; naming an older one must not stop a
  // binding that has moved on.
  if (st.Text(1) != attempt_id) return false;
  BASE_ASSIGN_OR_RETURN(std::optional<CodexListenAttempt> a, queryAttempt(db, "attempt_id", attempt_id));
  // The attempt row has to agree with the binding row before either is changed. This also catches
  // an empty attempt_id, which equals the '' of a binding without a current attempt but has no
  // attempt row.
  if (!a || a->BindingID != binding_id || a->BindingGeneration != generation ||
      a->DeliveryAttempt != delivery_attempt) {
    return false;
  }
  // abandonCurrent skips the phase move for a completed attempt but would still detach and stop
  // the binding, so a finished delivery is turned away here.
  if (a->Phase == kCodexAttemptCompleted) return false;
  const CurrentAttempt cur{std::string(attempt_id), binding_id, std::string(generation), a->MessageID, a->Phase,
                           a->EvidenceCode, delivery_attempt};
  BASE_ASSIGN_OR_RETURN(Abandoned done,
                        abandonCurrent(db, cur, evidence, /*stop=*/true,
                                       "native Codex delivery was explicitly abandoned without model retry",
                                       BusTime(StoreNow(at))));
  if (done != Abandoned::kYes) return std::unexpected(ErrCodexListenBindingConflict);
  BASE_RETURN_IF_ERROR(tx.Commit());
  return true;
}

base::Result<bool> Store::CompleteCodexListenAttemptForMessage(const base::Context& ctx, std::string_view profile,
                                                               std::string_view message_id, Time at) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
  BASE_ASSIGN_OR_RETURN(std::optional<CurrentAttempt> cur, currentForMessage(db, profile, message_id));
  if (!cur) return false;
  const std::string_view p = cur->phase;
  // Completion is accepted only once content has been admitted, or when the outcome was marked
  // uncertain. Pre-accept, submitting and accepted attempts are refused, as are those already
  // completed or abandoned, so a repeated acknowledgement does not advance the binding twice.
  if (p != kCodexAttemptContentAdmitted && p != kCodexAttemptOutputStarted && p != kCodexAttemptOutputComplete &&
      p != kCodexAttemptEffectSeen && p != kCodexAttemptUncertain) {
    return false;
  }
  const std::string now = BusTime(StoreNow(at));
  BASE_ASSIGN_OR_RETURN(int64_t moved,
                        moveAttempt(db, cur->attempt_id, cur->phase, kCodexAttemptCompleted, "pellmor_completion", now));
  if (moved != 1) return false;
  // The one place here that advances the delivery number. SQLite evaluates the WHERE clause on the
  // old row: a binding at 4 with attempt 4 becomes 5, and the next attempt has to carry 5 to be
  // attached. Any earlier error text is cleared too.
  BASE_ASSIGN_OR_RETURN(int64_t done,
                        db.Exec("UPDATE codex_listen_bindings SET delivery_attempt = delivery_attempt + 1, "
                                "current_attempt_id = '', last_message_id = ?, last_delivery_at = ?, "
                                "last_error_code = '', last_error_message = '', updated_at = ? "
                                "WHERE binding_id = ? AND generation = ? AND delivery_attempt = ? AND current_attempt_id = ?",
                                {message_id, now, now, cur->binding_id, cur->generation, cur->delivery_attempt,
                                 cur->attempt_id}));
  // The attempt already reads completed inside this transaction; leaving without a commit undoes
  // that, so it cannot be completed while still attached.
  if (done != 1) return false;
  BASE_RETURN_IF_ERROR(tx.Commit());
  return true;
}

// Goes through every binding that still has a current attempt and decides from the phase alone
// whether it is kept, released for retry or held for attention. The mutex is held throughout, so
// no other method that takes it runs in between.
base::Error Store::RecoverCodexListenAttemptsOnStartup(const base::Context& ctx, Time at) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  struct InFlight {
    std::string binding_id, generation, attempt_id, phase;
  };
  // The rows are collected first and the statement is closed at the end of the block, so the
  // updates do not run while a query over the same table is still being stepped.
  std::vector<InFlight> list;
  {
    // The left join keeps bindings whose attempt row is missing; their phase becomes '' and they
    // reach the last branch below. An inner join would drop them silently.
    BASE_ASSIGN_OR_RETURN(Statement st,
                          db.Query("SELECT b.binding_id, b.generation, b.current_attempt_id, COALESCE(a.phase, '') "
                                   "FROM codex_listen_bindings b LEFT JOIN codex_listen_attempts a "
                                   "ON a.attempt_id = b.current_attempt_id WHERE b.current_attempt_id != '' "
                                   "ORDER BY b.binding_id"));
    for (;;) {
      BASE_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      list.push_back({st.Text(0), st.Text(1), st.Text(2), st.Text(3)});
    }
  }
  const std::string now = BusTime(StoreNow(at));
  for (const InFlight& f : list) {
    // One transaction per binding: an error ends the loop, but bindings handled earlier stay
    // recovered. Running it again is harmless to them, since detached ones are no longer listed
    // and fenced ones are only fenced again.
    BASE_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, Transaction::Mode::kImmediate));
    // Puts the binding in error but leaves the attempt current. PutCodexListenAttempt needs an
    // active, free binding, so nothing new can be attached, while the attempt can still be found
    // for completion or abandonment.
    auto fence = [&](std::string_view message) {
      return ErrorOf(db.Exec("UPDATE codex_listen_bindings SET state = 'error', last_error_code = 'NEEDS_ATTENTION', "
                             "last_error_message = ?, updated_at = ? WHERE binding_id = ? AND generation = ? "
                             "AND current_attempt_id = ?",
                             {message, now, f.binding_id, f.generation, f.attempt_id}));
    };
    // Releases the binding without touching its state or delivery number, so an active one can
    // take a new attempt under the same number.
    auto detach = [&] {
      return ErrorOf(db.Exec("UPDATE codex_listen_bindings SET current_attempt_id = '', updated_at = ? "
                             "WHERE binding_id = ? AND generation = ? AND current_attempt_id = ?",
                             {now, f.binding_id, f.generation, f.attempt_id}));
    };
    const std::string_view p = f.phase;
    if (p == kCodexAttemptAccepted || p == kCodexAttemptEffectSeen || p == kCodexAttemptOutputComplete) {
      continue;  // stays current; the transaction ends unchanged
    } else if (p == kCodexAttemptCompleted || p == kCodexAttemptAbandoned) {
      // The phase was settled but the binding was not cleared before the stop; only that last step
      // remains to be done.
      BASE_RETURN_IF_ERROR(detach());
    } else if (p == kCodexAttemptPreAccept) {
      // The evidence deliberately lacks the suppress prefix, so the message does not count as
      // terminally suppressed and can be tried again under the same delivery number.
      BASE_RETURN_IF_ERROR(ErrorOf(moveAttempt(db, f.attempt_id, p, kCodexAttemptAbandoned,
                                               "startup_pre_accept_safe_retry", now)));
      BASE_RETURN_IF_ERROR(detach());
    } else if (p == kCodexAttemptSubmitting || p == kCodexAttemptContentAdmitted || p == kCodexAttemptOutputStarted) {
      // In these phases the stored row cannot tell how far the delivery got. Retrying might
      // deliver twice and completing might lose the message, so the attempt becomes uncertain and
      // the binding is held.
      BASE_RETURN_IF_ERROR(ErrorOf(moveAttempt(db, f.attempt_id, p, kCodexAttemptUncertain,
                                               "startup_outcome_uncertain", now)));
      BASE_RETURN_IF_ERROR(fence("native Codex delivery outcome is uncertain after daemon restart"));
    } else if (p == kCodexAttemptUncertain) {
      // Already uncertain, for instance from an earlier start, so the phase and its evidence stay
      // as they are and only the fence is set again.
      BASE_RETURN_IF_ERROR(fence("native Codex delivery outcome needs inspection"));
    } else {
      // Reached with '' for a missing attempt row, or with a stored phase that none of the
      // branches above knows.
      BASE_RETURN_IF_ERROR(fence("native Codex attempt metadata is missing or invalid"));
    }
    BASE_RETURN_IF_ERROR(tx.Commit());
  }
  return {};
}

}  // namespace pellmorbus
