// Envelope reads, the inbox, wait, sent and claimed listings, and the event
// writer.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/base_seams.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using base::sqlite::Database;
using base::sqlite::Statement;

namespace detail {

const std::string_view kEnvelopeColumns =
    "m.id, m.source, m.kind, m.thread_id, m.sender, m.profile, m.bot_name, m.bot_id, m.bot_agent_id, "
    "m.body_format, m.body_content, m.refs_json, m.created_at, r.delivery_state, r.claim_holder, "
    "r.lease_expires_at, r.session_id, r.session_scope_type, r.session_scope_id, r.session_generation, "
    "r.read_at";

const std::string_view kEnvelopeFrom =
    "FROM messages m JOIN message_recipients r ON r.message_id = m.id AND r.profile = m.profile";

Result<MessageEnvelope> ScanMessageEnvelope(const Statement& st) {
  MessageEnvelope e;
  e.id = st.Text(0);
  e.version = 1;
  e.source = st.Text(1);
  e.kind = st.Text(2);
  e.thread_id = st.OptionalText(3);
  e.from = st.Text(4);
  e.profile = st.Text(5);
  e.bot_name = st.Text(6);
  e.bot_id = st.Text(7);
  e.bot_agent_id = st.Text(8);
  e.body.format = st.Text(9);
  e.body.content = st.Text(10);
  if (!st.IsNull(11)) {
    BASE_ASSIGN_OR_RETURN(e.refs, DecodeRefs(st.Text(11)));
  }
  e.created_at = st.Text(12);
  e.to = {"@" + e.profile};
  MessageDelivery& d = e.delivery;
  d.state = st.Text(13);
  d.claim_holder = st.OptionalText(14);
  d.lease_expires_at = st.OptionalText(15);
  d.session_id = st.OptionalText(16);
  d.session_scope.type = st.OptionalText(17);
  d.session_scope.id = st.OptionalText(18);
  d.session_generation = st.OptionalText(19);
  d.read_at = st.OptionalText(20);
  return e;
}

Result<std::vector<MessageEnvelope>> ScanMessageEnvelopes(Statement& st) {
  std::vector<MessageEnvelope> out;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    BASE_ASSIGN_OR_RETURN(MessageEnvelope e, ScanMessageEnvelope(st));
    out.push_back(std::move(e));
  }
}

namespace {

std::string envelopeQuery(std::string_view where) {
  return fmt::format("SELECT {} {} WHERE {}", kEnvelopeColumns, kEnvelopeFrom, where);
}

// sql is one of the texts envelopeQuery made once.
Result<MessageEnvelope> QueryOne(Database& db, const std::string& sql, base::sqlite::Args args) {
  BASE_ASSIGN_OR_RETURN(Statement st, db.Query(sql, args));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::unexpected(ErrMessageNotFound);
  return ScanMessageEnvelope(st);
}

}  // namespace

Result<MessageEnvelope> QueryMessageEnvelope(Database& db, std::string_view message_id, std::string_view profile) {
  static const std::string sql = envelopeQuery("m.id = ? AND r.profile = ?");
  return QueryOne(db, sql, {message_id, profile});
}

Result<MessageEnvelope> QueryMessageEnvelopeAnyProfile(Database& db, std::string_view message_id) {
  static const std::string sql = envelopeQuery("m.id = ?");
  return QueryOne(db, sql, {message_id});
}

MessageDelivery SentDelivery() {
  MessageDelivery d;
  d.state = std::string(kStateSent);
  return d;
}

Error AppendMessageEvent(Database& db, std::string_view message_id, std::string_view profile,
                         std::string_view event_type, const EventData& data, Time now) {
  auto id = NewLocalID("evt");
  if (!id) return id.error();
  const std::string encoded = EncodeEventData(data);
  auto r = db.Exec(
      "INSERT INTO events (id, message_id, profile, event_type, redacted_json, created_at) VALUES (?, ?, ?, ?, ?, ?)",
      {*id, message_id, profile, event_type, encoded, BusTime(StoreNow(now))});
  return r ? Error() : r.error();
}

bool AppendMessageBotIdentityWhere(std::vector<std::string>& conditions, ArgList& args, std::string_view bot_id_in,
                                   std::string_view bot_agent_id_in) {
  const std::string_view bot_id = base::TrimSpace(bot_id_in);
  const std::string_view bot_agent_id = base::TrimSpace(bot_agent_id_in);
  std::vector<std::string> alternatives;
  if (!bot_id.empty()) {
    alternatives.push_back("m.bot_id = ?");
    alternatives.push_back("r.bot_id = ?");
    args.Text(bot_id);
    args.Text(bot_id);
  }
  if (!bot_agent_id.empty()) {
    alternatives.push_back("m.bot_agent_id = ?");
    alternatives.push_back("r.bot_agent_id = ?");
    args.Text(bot_agent_id);
    args.Text(bot_agent_id);
  }
  if (alternatives.empty()) return false;
  conditions.push_back("(" + fmt::format("{}", fmt::join(alternatives, " OR ")) + ")");
  return true;
}

Result<bool> HasActiveSessionClaim(Database& db, std::string_view holder, std::string_view excluded_message_id,
                                   std::string_view bot_name, std::string_view bot_id,
                                   std::string_view bot_agent_id, Time now) {
  std::vector<std::string> conditions = {"r.claim_holder = ?", "m.id <> ?", "r.delivery_state = 'claimed'",
                                         "r.lease_expires_at IS NOT NULL", "r.lease_expires_at > ?"};
  ArgList args;
  args.Text(holder);
  args.Text(excluded_message_id);
  args.Text(BusTime(StoreNow(now)));
  if (!AppendMessageBotIdentityWhere(conditions, args, bot_id, bot_agent_id) && !bot_name.empty()) {
    conditions.push_back("m.bot_name = ?");
    args.Text(bot_name);
  }
  BASE_ASSIGN_OR_RETURN(Statement st,
                        db.Query(fmt::format("SELECT COUNT(*) {} WHERE {}", kEnvelopeFrom,
                                             fmt::join(conditions, " AND ")),
                                 args.span()));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  return row && st.Int64(0) > 0;
}

}  // namespace detail

namespace {

using detail::ArgList;
using detail::kEnvelopeColumns;
using detail::kEnvelopeFrom;

void AppendCursor(std::vector<std::string>& conditions, ArgList& args, std::string_view cursor) {
  if (cursor.empty()) return;
  // A cursor that names no message compares with NULL and selects nothing.
  conditions.push_back("(m.created_at, m.id) > (SELECT c.created_at, c.id FROM messages c WHERE c.id = ?)");
  args.Text(cursor);
}

void AppendKinds(std::vector<std::string>& conditions, ArgList& args, const std::vector<std::string>& kinds) {
  if (kinds.empty()) return;
  std::vector<std::string> marks(kinds.size(), "?");
  conditions.push_back(fmt::format("m.kind IN ({})", fmt::join(marks, ", ")));
  for (const auto& k : kinds) args.Text(k);
}

// The same join with the recipient rows as the outer loop: a query that
// asks only for open rows reads them through the open-messages index (or a
// holder's claims) and sorts the few it finds, instead of walking a
// profile's whole history in page order for them.
constexpr std::string_view kOpenRowsFrom =
    "FROM message_recipients r CROSS JOIN messages m ON r.message_id = m.id AND r.profile = m.profile";

// Runs a page query: the conditions joined by AND, page order, optional limit.
Result<std::vector<MessageEnvelope>> RunPage(Database& db, std::string_view from,
                                             const std::vector<std::string>& conditions, ArgList& args,
                                             std::optional<int64_t> limit) {
  std::string sql = fmt::format("SELECT {} {} WHERE {} ORDER BY m.created_at ASC, m.id ASC", kEnvelopeColumns, from,
                                fmt::join(conditions, " AND "));
  if (limit) {
    sql += " LIMIT ?";
    args.Int(*limit);
  }
  BASE_ASSIGN_OR_RETURN(Statement st, db.Query(sql, args.span()));
  return detail::ScanMessageEnvelopes(st);
}

// listInboxMessages. A query for open rows only (the ready queue, or the
// states unclaimed and claimed) is driven by the open recipient rows; any
// other walks the profile's messages in page order (the profile-page index)
// and stops at the limit, so neither grows with the rest of the store.
Result<std::vector<MessageEnvelope>> ListInbox(Database& db, bool ready, const InboxFilter& f) {
  std::vector<std::string> conditions;
  ArgList args;
  const bool open = ready || f.state == kStateUnclaimed || f.state == kStateClaimed;
  const bool identity = detail::AppendMessageBotIdentityWhere(conditions, args, f.bot_id, f.bot_agent_id);
  if (!f.profile.empty() && !(identity && f.match_identity_across_profiles)) {
    // The same value either way: the join matches the two columns.
    conditions.push_back(open ? "r.profile = ?" : "m.profile = ?");
    args.Text(f.profile);
  }
  if (!f.bot_name.empty() && !identity) {
    conditions.push_back("m.bot_name = ?");
    args.Text(f.bot_name);
  }
  if (!f.source.empty()) {
    conditions.push_back("m.source = ?");
    args.Text(f.source);
  }
  if (!f.state.empty()) {
    conditions.push_back("r.delivery_state = ?");
    args.Text(f.state);
  }
  AppendKinds(conditions, args, f.kinds);
  AppendCursor(conditions, args, f.cursor);
  if (!f.claim_holder.empty()) {
    conditions.push_back("r.claim_holder = ?");
    args.Text(f.claim_holder);
  }
  const std::string now = BusTime(StoreNow());
  if (f.live_lease_only) {
    conditions.push_back("r.lease_expires_at IS NOT NULL AND r.lease_expires_at > ?");
    args.Text(now);
  }
  // A filter that selects nothing in particular answers nothing, also for a
  // ready query: an empty selection never stands for every message.
  if (conditions.empty()) return std::vector<MessageEnvelope>{};
  if (open) {
    // Implied by the state asked for (or by the ready rule); spelled out in
    // the open-messages index's words, so that the index serves the
    // profile's open rows instead of every row of the profile.
    conditions.push_back("r." + std::string(detail::kOpenRecipientStates));
  }
  if (ready) {
    conditions.push_back(
        "((m.source = 'pellmor' AND r.delivery_state = 'unclaimed' AND r.lease_expires_at IS NOT NULL AND "
        "r.lease_expires_at > ?) OR (m.source <> 'pellmor' AND (r.delivery_state = 'unclaimed' OR "
        "(r.delivery_state = 'claimed' AND r.lease_expires_at IS NOT NULL AND r.lease_expires_at <= ?))))");
    args.Text(now);
    args.Text(now);
  }
  return RunPage(db, open ? kOpenRowsFrom : kEnvelopeFrom, conditions, args, detail::NormalizeLimit(f.limit));
}

MessageWaitSummary SummaryOf(const MessageEnvelope& e) {
  MessageWaitSummary s;
  s.message_id = e.id;
  s.profile = e.profile;
  s.bot_name = e.bot_name;
  s.bot_id = e.bot_id;
  s.bot_agent_id = e.bot_agent_id;
  s.kind = e.kind;
  s.source = e.source;
  s.created_at = e.created_at;
  s.refs = e.refs;
  if (e.source != kSourceCloud) s.lease_expires_at = e.delivery.lease_expires_at;
  return s;
}

}  // namespace

Result<MessageEnvelope> Store::GetMessage(const base::Context& ctx, std::string_view profile, std::string_view message_id) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return detail::QueryMessageEnvelope(state_->db, message_id, profile);
}

Result<MessageEnvelope> Store::GetMessageAnyProfile(const base::Context& ctx, std::string_view message_id) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return detail::QueryMessageEnvelopeAnyProfile(state_->db, message_id);
}

Result<std::vector<MessageEnvelope>> Store::ListInboxMessages(const base::Context& ctx, const InboxFilter& filter) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return ListInbox(state_->db, false, filter);
}

Result<std::optional<MessageWaitSummary>> Store::WaitMessageSummary(const base::Context& ctx, const InboxFilter& filter) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(auto rows, ListInbox(state_->db, true, filter));
  if (rows.empty()) return std::optional<MessageWaitSummary>();
  return std::optional<MessageWaitSummary>(SummaryOf(rows.front()));
}

Result<std::vector<MessageWaitSummary>> Store::WaitMessageSummaries(const base::Context& ctx, int64_t limit, const InboxFilter& filter) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  InboxFilter f = filter;
  f.limit = detail::NormalizeLimit(limit);
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(auto rows, ListInbox(state_->db, true, f));
  std::vector<MessageWaitSummary> out;
  out.reserve(rows.size());
  for (const auto& e : rows) out.push_back(SummaryOf(e));
  return out;
}

Result<std::vector<MessageEnvelope>> Store::ListInboxMessagesByBotIdentity(const base::Context& ctx, std::string_view bot_id,
                                                                           std::string_view bot_agent_id,
                                                                           const std::vector<std::string>& kinds,
                                                                           int64_t limit, std::string_view cursor) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::vector<std::string> conditions;
  ArgList args;
  if (!detail::AppendMessageBotIdentityWhere(conditions, args, bot_id, bot_agent_id)) {
    return std::vector<MessageEnvelope>{};
  }
  AppendKinds(conditions, args, kinds);
  AppendCursor(conditions, args, cursor);
  std::lock_guard lock(state_->mu);
  return RunPage(state_->db, kEnvelopeFrom, conditions, args, detail::NormalizeLimit(limit));
}

Result<std::vector<MessageEnvelope>> Store::ListSentMessages(const base::Context& ctx, std::string_view sender_profile, int64_t limit,
                                                             std::string_view cursor) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::vector<std::string> conditions = {"m.sender = ?", "m.source = 'local'"};
  ArgList args;
  args.Text("@" + std::string(sender_profile));
  AppendCursor(conditions, args, cursor);
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(auto rows, RunPage(state_->db, kEnvelopeFrom, conditions, args, detail::NormalizeLimit(limit)));
  for (auto& e : rows) e.delivery = detail::SentDelivery();
  return rows;
}

Result<std::vector<MessageEnvelope>> Store::ListClaimedMessages(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::vector<std::string> conditions = {"r.delivery_state = 'claimed'"};
  ArgList args;
  std::lock_guard lock(state_->mu);
  return RunPage(state_->db, kEnvelopeFrom, conditions, args, std::nullopt);
}

namespace {

// The unclaimed recipient rows per profile are kept in a table of this
// connection's temporary schema, maintained by temporary triggers, so that a
// health answer reads a handful of rows instead of scanning every recipient
// row. Nothing is added to the stored schema. Writes by other connections do
// not fire these triggers; PRAGMA data_version tells when one has committed,
// and PRAGMA schema_version when the table may have been rebuilt, and either
// leads to a recount.
constexpr std::string_view kUnclaimedCountsSchema = R"(
CREATE TEMP TABLE IF NOT EXISTS unclaimed_counts (profile TEXT PRIMARY KEY, n INTEGER NOT NULL);
CREATE TEMP TRIGGER IF NOT EXISTS unclaimed_counts_insert AFTER INSERT ON main.message_recipients
WHEN NEW.delivery_state = 'unclaimed' BEGIN
  INSERT INTO unclaimed_counts (profile, n) VALUES (NEW.profile, 1)
    ON CONFLICT (profile) DO UPDATE SET n = n + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS unclaimed_counts_delete AFTER DELETE ON main.message_recipients
WHEN OLD.delivery_state = 'unclaimed' BEGIN
  UPDATE unclaimed_counts SET n = n - 1 WHERE profile = OLD.profile;
END;
CREATE TEMP TRIGGER IF NOT EXISTS unclaimed_counts_update AFTER UPDATE OF delivery_state, profile ON main.message_recipients
WHEN OLD.delivery_state IS NOT NEW.delivery_state OR OLD.profile IS NOT NEW.profile BEGIN
  UPDATE unclaimed_counts SET n = n - 1 WHERE OLD.delivery_state = 'unclaimed' AND profile = OLD.profile;
  INSERT INTO unclaimed_counts (profile, n) SELECT NEW.profile, 1 WHERE NEW.delivery_state = 'unclaimed'
    ON CONFLICT (profile) DO UPDATE SET n = n + 1;
END;
)";

Error RecountUnclaimed(Store::State& state) {
  Database& db = state.db;
  // Read before the count: a commit by another connection after this point
  // changes the version again and leads to one more recount, never to a
  // missed one.
  auto data_version = db.PragmaInt("data_version");
  if (!data_version) return data_version.error();
  if (Error err = db.ExecScript(kUnclaimedCountsSchema)) return err;
  auto schema_version = db.PragmaInt("schema_version");
  if (!schema_version) return schema_version.error();
  auto tx = base::sqlite::Transaction::Begin(db, base::sqlite::Transaction::Mode::kDeferred);
  if (!tx) return tx.error();
  if (auto r = db.Exec("DELETE FROM temp.unclaimed_counts"); !r) return r.error();
  if (auto r = db.Exec("INSERT INTO temp.unclaimed_counts (profile, n) "
                       "SELECT profile, COUNT(*) FROM main.message_recipients "
                       "WHERE delivery_state = 'unclaimed' GROUP BY profile");
      !r) {
    return r.error();
  }
  if (Error err = tx->Commit()) return err;
  state.unclaimed_counts_kept = true;
  state.unclaimed_counts_data_version = *data_version;
  state.unclaimed_counts_schema_version = *schema_version;
  return Error();
}

// Whether the kept counts are still those of the store: no other connection
// committed since they were counted, nor changed the schema.
Result<bool> KeptUnclaimedCountsFresh(Store::State& state) {
  if (!state.unclaimed_counts_kept) return false;
  BASE_ASSIGN_OR_RETURN(int64_t data_version, state.db.PragmaInt("data_version"));
  BASE_ASSIGN_OR_RETURN(int64_t schema_version, state.db.PragmaInt("schema_version"));
  return data_version == state.unclaimed_counts_data_version &&
         schema_version == state.unclaimed_counts_schema_version;
}

Result<std::map<std::string, int64_t>> ReadKeptUnclaimedCounts(Database& db) {
  BASE_ASSIGN_OR_RETURN(Statement st, db.Query("SELECT profile, n FROM temp.unclaimed_counts WHERE n > 0"));
  std::map<std::string, int64_t> out;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out[st.Text(0)] = st.Int64(1);
  }
}

Result<std::map<std::string, int64_t>> UnclaimedCountsLocked(Store::State& state) {
  BASE_ASSIGN_OR_RETURN(bool fresh, KeptUnclaimedCountsFresh(state));
  if (!fresh) {
    state.unclaimed_counts_kept = false;
    BASE_RETURN_IF_ERROR(RecountUnclaimed(state));
  }
  return ReadKeptUnclaimedCounts(state.db);
}

}  // namespace

Result<std::map<std::string, int64_t>> Store::UnclaimedCountsByProfile(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return UnclaimedCountsLocked(*state_);
}

namespace {

// Health probes come many at once and each holds the store's lock for a few
// microseconds: a probe that finds it taken tries again for about as long
// before it sleeps, which (with the wake-up after) costs more than the wait.
std::unique_lock<std::mutex> lockForHealth(std::mutex& mu) {
  constexpr int kTries = 256;
  for (int i = 0; i < kTries; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

// The header of the write-ahead log's index as one read of the "-shm" file
// finds it, without any lock (nothing when it cannot be read). The writer
// of a commit rewrites it in place while this read may run: a read that
// meets it half-rewritten differs from the old bytes unless it read every
// changed byte before it changed, which is a read before the commit ended.
std::optional<Store::State::IndexHeader> readIndexHeader(const Store::State& state) {
  if (!state.shm_fd) return std::nullopt;
  Store::State::IndexHeader header;
  const ssize_t n = ::pread(state.shm_fd.get(), header.data(), header.size(), 0);
  if (n != static_cast<ssize_t>(header.size())) return std::nullopt;
  return header;
}

// Whether a header read under the store's lock is one a writer wrote whole:
// its two copies equal, set up, and the checksum of the first copy's first
// 40 bytes (pairs of native 32-bit words) as stored in its last 8 bytes. A
// header read half-rewritten is not kept, so no later header can match it
// by chance.
bool indexHeaderWhole(const Store::State::IndexHeader& h) {
  constexpr size_t kCopy = 48, kSummed = 40;
  if (std::memcmp(h.data(), h.data() + kCopy, kCopy) != 0 || h[12] != 1) return false;
  uint32_t w[kSummed / 4], stored[2];
  std::memcpy(w, h.data(), kSummed);
  std::memcpy(stored, h.data() + kSummed, sizeof stored);
  uint32_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < kSummed / 4; i += 2) {
    s1 += w[i] + s2;
    s2 += w[i + 1] + s1;
  }
  return s1 == stored[0] && s2 == stored[1];
}

}  // namespace

Store::VersionAndCounts Store::SchemaVersionAndUnclaimedCounts(const base::Context& ctx) {
  if (Error err = ctx.Err()) return {std::unexpected(err), std::unexpected(err)};
  State& state = *state_;
  // Probes come many at once: while the header of the log's index holds
  // the bytes it held when the kept answer was read, no commit of any
  // connection has become visible since, and the answer is given without
  // the store's lock (whose holder the scheduler may set aside, and every
  // probe with it). Inside a transaction of the store's connection the
  // answer is read under the lock, as it may differ there.
  if (std::optional<State::IndexHeader> shm = readIndexHeader(state)) {
    std::lock_guard quick(state.health_mu);
    if (state.health_unlocked && *shm == state.health_shm && !state.db.InTransaction()) {
      return {state.health_unlocked_schema_version, state.health_unlocked_unclaimed};
    }
  }
  auto lock = lockForHealth(state.mu);
  Database& db = state.db;
  // Read again under the lock, before anything is read from the store: the
  // answer is at least as new as this header, and a commit that becomes
  // visible after this read changes it. Only a whole header of a store in
  // write-ahead mode is kept; otherwise every probe takes the lock.
  if (!state.shm_fd) {
    const std::string shm_path = state.path + "-shm";
    state.shm_fd = base::Fd(::open(shm_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  std::optional<State::IndexHeader> shm = readIndexHeader(state);
  if (shm && !indexHeaderWhole(*shm)) shm.reset();
  if (shm) {
    auto mode = db.PragmaText("journal_mode");
    if (!mode || *mode != "wal") shm.reset();
  }
  // The kept answer, current as of that header, for the probes that take
  // no lock.
  auto unlock = [&] {
    std::lock_guard quick(state.health_mu);
    state.health_unlocked = true;
    state.health_shm = *shm;
    state.health_unlocked_schema_version = state.health_schema_version;
    state.health_unlocked_unclaimed = state.health_unclaimed;
  };
  // The last answer stands while nothing can have changed it: this
  // connection has not written since (its triggers keep the counts, its
  // migrations the version) and no other has committed, which one PRAGMA
  // data_version (a read transaction of its own) tells. Inside a
  // transaction of this connection the answer could hold uncommitted rows:
  // it is neither given nor kept there.
  const bool inTransaction = db.InTransaction();
  if (state.health_kept && !inTransaction && db.WriteGeneration() == state.health_write_generation) {
    auto data_version = db.PragmaInt("data_version");
    if (data_version && *data_version == state.health_data_version) {
      if (shm) unlock();
      return {state.health_schema_version, state.health_unclaimed};
    }
  }
  {
    std::lock_guard quick(state.health_mu);
    state.health_unlocked = false;
  }
  state.health_kept = false;
  auto answer = [&]() -> VersionAndCounts {
    {
      // Each statement outside a transaction takes and gives back the store's
      // read lock (two system calls and a look at the file each time); the
      // reads of a current count share one.
      auto tx = base::sqlite::Transaction::Begin(db, base::sqlite::Transaction::Mode::kDeferred);
      if (tx) {
        auto version = db.PragmaInt("user_version");
        auto fresh = KeptUnclaimedCountsFresh(state);
        if (version && fresh && *fresh) {
          auto counts = ReadKeptUnclaimedCounts(db);
          if (counts && !tx->Commit()) return {std::move(version), std::move(counts)};
        }
      }
    }
    // The version read after the counts is no older than they are.
    auto counts = UnclaimedCountsLocked(state);
    auto version = db.PragmaInt("user_version");
    return {std::move(version), std::move(counts)};
  }();
  // The answer is at least as new as the data_version the counts were
  // checked or made against (a commit after that reading moves it again).
  if (!inTransaction && answer.schema_version && answer.unclaimed && state.unclaimed_counts_kept) {
    state.health_kept = true;
    state.health_data_version = state.unclaimed_counts_data_version;
    state.health_write_generation = db.WriteGeneration();
    state.health_schema_version = *answer.schema_version;
    state.health_unclaimed = *answer.unclaimed;
    if (shm) unlock();
  }
  return answer;
}

Result<bool> Store::HasActiveSessionClaimForBot(const base::Context& ctx, std::string_view holder, std::string_view bot_name,
                                                std::string_view bot_id, std::string_view bot_agent_id, Time now) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return detail::HasActiveSessionClaim(state_->db, holder, "", bot_name, bot_id, bot_agent_id, now);
}

Result<bool> Store::HasActiveSessionClaimForBotExcluding(const base::Context& ctx, std::string_view holder, std::string_view bot_name,
                                                         std::string_view bot_id, std::string_view bot_agent_id,
                                                         std::string_view excluded_message_id, Time now) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  return detail::HasActiveSessionClaim(state_->db, holder, excluded_message_id, bot_name, bot_id, bot_agent_id,
                                       now);
}

}  // namespace pellmorbus
