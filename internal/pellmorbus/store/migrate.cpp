// The migration chain from schema versions 1 to 8 and the drain-aware entry
// points.
#include "internal/pellmorbus/store/migrate.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using base::sqlite::Database;
using base::sqlite::Transaction;

namespace {

struct OfflineOwner {
  std::string generation;
  pid_t owner_pid = 0;
  std::string owner_identity;
  Time at{};
};

struct ColumnDef {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// codexListenV7Columns: the columns of step 6 to 7, in order.
constexpr ColumnDef kCodexListenV7Columns[] = {
    {"codex_listen_bindings", "credential_fingerprint", "TEXT NOT NULL DEFAULT ''"},
    {"codex_listen_bindings", "notification_cutoff_rowid", "INTEGER NOT NULL DEFAULT 0"},
    {"codex_listen_bindings", "codex_generation", "TEXT NOT NULL DEFAULT ''"},
    {"codex_listen_control", "drain_owner_pid", "INTEGER NOT NULL DEFAULT 0"},
    {"codex_listen_control", "drain_owner_identity", "TEXT NOT NULL DEFAULT ''"},
    {"codex_listen_control", "startup_reset_generation", "TEXT NOT NULL DEFAULT ''"},
    {"codex_listen_control", "startup_reset_version", "TEXT NOT NULL DEFAULT ''"},
    {"codex_listen_control", "retain_for_repair", "INTEGER NOT NULL DEFAULT 0"},
    {"codex_listen_control", "repair_takeover_ready", "INTEGER NOT NULL DEFAULT 0"},
    {"codex_listen_control", "last_completed_generation", "TEXT NOT NULL DEFAULT ''"},
    {"codex_listen_control", "last_completed_version", "TEXT NOT NULL DEFAULT ''"},
    {"codex_listen_control", "last_completed_at", "TEXT NOT NULL DEFAULT ''"},
};

constexpr std::string_view kDrainColumns[] = {"drain_owner_pid",          "drain_owner_identity",
                                              "startup_reset_generation", "startup_reset_version",
                                              "retain_for_repair",        "repair_takeover_ready"};

// The native Codex tables of step 5 to 6 as version 6 had them (the attempts
// table and its index were already in their current form).
constexpr std::string_view kCodexV6Bindings = R"(CREATE TABLE IF NOT EXISTS codex_listen_bindings (
  binding_id TEXT PRIMARY KEY,
  profile TEXT NOT NULL UNIQUE,
  origin TEXT NOT NULL,
  credential_ref TEXT NOT NULL,
  pellmor_home TEXT NOT NULL,
  pellmor_path TEXT NOT NULL,
  helper_generation TEXT NOT NULL,
  codex_home TEXT NOT NULL,
  codex_path TEXT NOT NULL,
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
  delivery_attempt INTEGER NOT NULL DEFAULT 0,
  current_attempt_id TEXT NOT NULL DEFAULT '',
  last_message_id TEXT NOT NULL DEFAULT '',
  last_delivery_at TEXT,
  last_error_code TEXT NOT NULL DEFAULT '',
  last_error_message TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";
constexpr std::string_view kCodexV6Control = R"(CREATE TABLE IF NOT EXISTS codex_listen_control (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  admission_generation TEXT NOT NULL,
  draining INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
))";

// Index of a named statement in the current schema list.
const std::string& CurrentSchemaStatement(std::string_view needle) {
  for (const auto& s : StoreSchemaStatements()) {
    if (s.find(needle) != std::string::npos) return s;
  }
  static const std::string kNone;
  return kNone;
}

Error execStatement(Database& db, std::string_view sql, base::sqlite::Args args = {}) {
  auto r = db.Exec(sql, args);
  return r ? Error() : r.error();
}

}  // namespace

namespace detail {

// sqliteTableColumns: the column names of a table (PRAGMA table_info).
Result<std::set<std::string>> SqliteTableColumns(Database& db, std::string_view table) {
  // table_info takes its table as a function argument, so it can be bound.
  BASE_ASSIGN_OR_RETURN(auto st, db.Query("SELECT name FROM pragma_table_info(?)", {table}));
  std::set<std::string> out;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.insert(st.Text(0));
  }
  return out;
}

}  // namespace detail

namespace {

// One step from version `from` to from+1. `reset_in_step7` records whether
// step 6 to 7 reset a drain of the older program in this migration.
Error MigrationStep(Database& db, int64_t from, bool& reset_in_step7) {
  switch (from) {
    case 1:
      return execStatement(db, "ALTER TABLE transient_runtimes ADD COLUMN host TEXT NOT NULL DEFAULT 'tmux'");
    case 2: {
      constexpr std::string_view kAdds[] = {
          "ALTER TABLE messages ADD COLUMN bot_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE messages ADD COLUMN bot_agent_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE message_recipients ADD COLUMN bot_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE message_recipients ADD COLUMN bot_agent_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE sessions ADD COLUMN bot_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE sessions ADD COLUMN bot_agent_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE outbox ADD COLUMN sender_bot_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE outbox ADD COLUMN sender_bot_agent_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE transient_runtimes ADD COLUMN bot_id TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE transient_runtimes ADD COLUMN bot_agent_id TEXT NOT NULL DEFAULT ''",
      };
      for (auto sql : kAdds) BASE_RETURN_IF_ERROR(execStatement(db, sql));
      constexpr std::string_view kIndexes[] = {
          "idx_messages_bot_identity ",           "idx_message_recipients_bot_identity ",
          "idx_sessions_bot_identity ",           "idx_outbox_sender_bot_identity ",
          "idx_transient_runtimes_bot_identity ",
      };
      for (auto name : kIndexes) BASE_RETURN_IF_ERROR(db.ExecScript(CurrentSchemaStatement(name)));
      return Error();
    }
    case 3:
      return execStatement(db,
                  "ALTER TABLE transient_runtimes ADD COLUMN runtime_launch_mode TEXT NOT NULL DEFAULT 'path'");
    case 4:
      return execStatement(db, "ALTER TABLE transient_runtimes ADD COLUMN zelk_binary TEXT NOT NULL DEFAULT ''");
    case 5:
      BASE_RETURN_IF_ERROR(db.ExecScript(kCodexV6Bindings));
      BASE_RETURN_IF_ERROR(db.ExecScript(CurrentSchemaStatement("TABLE IF NOT EXISTS codex_listen_attempts")));
      BASE_RETURN_IF_ERROR(db.ExecScript(CurrentSchemaStatement("idx_codex_listen_attempts_binding_phase")));
      return db.ExecScript(kCodexV6Control);
    case 6: {
      const std::string now = BusTime(StoreNow());
      auto bindings = detail::SqliteTableColumns(db, "codex_listen_bindings");
      if (!bindings) return bindings.error();
      auto control = detail::SqliteTableColumns(db, "codex_listen_control");
      if (!control) return control.error();
      bool drain_columns_present = true;
      for (auto c : kDrainColumns) {
        if (!control->contains(std::string(c))) drain_columns_present = false;
      }
      for (const auto& col : kCodexListenV7Columns) {
        auto& set = col.table == "codex_listen_bindings" ? *bindings : *control;
        if (set.contains(std::string(col.column))) continue;
        // Table, column and definition are the constants above.
        BASE_RETURN_IF_ERROR(db.ExecScript(
            fmt::format("ALTER TABLE {} ADD COLUMN {} {}", col.table, col.column, col.definition)));
        set.insert(std::string(col.column));
      }
      BASE_RETURN_IF_ERROR(execStatement(
          db,
          "UPDATE codex_listen_bindings SET state = 'restart_required', last_error_code = 'CODEX_CHANGED', "
          "last_error_message = ?, updated_at = ? WHERE state = 'active'",
          {"native Codex trust generations were not recorded by schema v6; resume and re-arm native Codex "
           "listening",
           now}));
      if (!drain_columns_present) {
        BASE_RETURN_IF_ERROR(execStatement(db,
                                  "UPDATE codex_listen_control SET retain_for_repair = 1, "
                                  "repair_takeover_ready = 1, drain_owner_pid = 0, drain_owner_identity = '', "
                                  "startup_reset_generation = '', startup_reset_version = '' WHERE draining = 1"));
        reset_in_step7 = true;
      }
      return Error();
    }
    case 7: {
      auto control = detail::SqliteTableColumns(db, "codex_listen_control");
      if (!control) return control.error();
      if (!control->contains("manual_repair_generation")) {
        BASE_RETURN_IF_ERROR(db.ExecScript(
            "ALTER TABLE codex_listen_control ADD COLUMN manual_repair_generation TEXT NOT NULL DEFAULT ''"));
      }
      if (!control->contains("manual_repair_version")) {
        BASE_RETURN_IF_ERROR(db.ExecScript(
            "ALTER TABLE codex_listen_control ADD COLUMN manual_repair_version TEXT NOT NULL DEFAULT ''"));
      }
      if (reset_in_step7) {
        BASE_RETURN_IF_ERROR(execStatement(db,
                                  "UPDATE codex_listen_control SET manual_repair_generation = '', "
                                  "manual_repair_version = '' WHERE draining = 1"));
      }
      return Error();
    }
    case 8:
      BASE_RETURN_IF_ERROR(db.ExecScript(CurrentSchemaStatement("TABLE IF NOT EXISTS codex_listen_homes")));
      return execStatement(db,
                  "INSERT INTO codex_listen_homes (codex_home, first_seen_at, last_seen_at) "
                  "SELECT codex_home, MIN(created_at), MAX(updated_at) FROM codex_listen_bindings "
                  "WHERE true GROUP BY codex_home "
                  "ON CONFLICT (codex_home) DO UPDATE SET last_seen_at = excluded.last_seen_at");
    default:
      return base::Errorf("no migration from schema version %d", from);
  }
}

Error ApplyLiveDrain(Database& db, const std::string& generation) {
  auto n = db.Exec(
      "UPDATE codex_listen_control SET retain_for_repair = 1, repair_takeover_ready = 1, drain_owner_pid = 0, "
      "drain_owner_identity = '', startup_reset_generation = '', startup_reset_version = '', "
      "manual_repair_generation = '', manual_repair_version = '', updated_at = ? "
      "WHERE id = 1 AND draining = 1 AND admission_generation = ?",
      {BusTime(StoreNow()), generation});
  if (!n) return n.error();
  if (*n != 1) return ErrCodexListenBindingConflict;
  return Error();
}

Error ApplyOfflineDrain(Database& db, const OfflineOwner& owner) {
  const std::string t = BusTime(StoreNow(owner.at));
  BASE_RETURN_IF_ERROR(execStatement(db,
                            "INSERT INTO codex_listen_control (id, admission_generation, draining, updated_at) "
                            "SELECT 1, ?, 0, ? WHERE NOT EXISTS (SELECT 1 FROM codex_listen_control WHERE id = 1)",
                            {owner.generation, t}));
  {
    auto st = db.Query(
        "SELECT draining, repair_takeover_ready, drain_owner_pid, drain_owner_identity "
        "FROM codex_listen_control WHERE id = 1");
    if (!st) return st.error();
    auto row = st->Step();
    if (!row) return row.error();
    if (*row) {
      const int64_t draining = st->Int64(0);
      const int64_t takeover_ready = st->Int64(1);
      const int64_t pid = st->Int64(2);
      const std::string identity = st->Text(3);
      const bool same_owner = pid == owner.owner_pid && identity == owner.owner_identity;
      if (draining != 0 && takeover_ready == 0 && pid > 0 && !same_owner &&
          CodexLifecycleProcessAlive(static_cast<pid_t>(pid), identity)) {
        return ErrCodexAdmissionDrained;
      }
    }
  }
  BASE_RETURN_IF_ERROR(detail::CleanUpCodexAttemptsForDrain(db, t));
  auto n = db.Exec(
      "UPDATE codex_listen_control SET admission_generation = ?, draining = 1, retain_for_repair = 1, "
      "repair_takeover_ready = 0, drain_owner_pid = ?, drain_owner_identity = ?, startup_reset_generation = '', "
      "startup_reset_version = '', manual_repair_generation = '', manual_repair_version = '', updated_at = ? "
      "WHERE id = 1",
      {owner.generation, static_cast<int64_t>(owner.owner_pid), owner.owner_identity, t});
  if (!n) return n.error();
  if (*n != 1) return ErrCodexListenBindingConflict;
  return Error();
}

// Store.migrateWithCodexDrain.
Error MigrateWithCodexDrain(Database& db, int64_t version, const std::string* live_generation,
                            const OfflineOwner* offline) {
  if (version == kStoreSchemaVersion) return Error();
  if (version > kStoreSchemaVersion) return detail::NewerSchemaError(version);
  if (version <= 0) return Error();
  auto tx = Transaction::Begin(db);
  if (!tx) return tx.error();
  bool reset_in_step7 = false;
  for (int64_t v = version; v < kStoreSchemaVersion; ++v) {
    BASE_RETURN_IF_ERROR(MigrationStep(db, v, reset_in_step7));
  }
  if (live_generation) BASE_RETURN_IF_ERROR(ApplyLiveDrain(db, *live_generation));
  if (offline) BASE_RETURN_IF_ERROR(ApplyOfflineDrain(db, *offline));
  BASE_RETURN_IF_ERROR(db.SetPragma("user_version", kStoreSchemaVersion));
  return tx->Commit();
}

// Opens the store file of an entry point. A missing file reads as version 0
// and is not created.
struct MigrationHandle {
  std::optional<Database> db;
  int64_t version = 0;
};

Result<MigrationHandle> OpenForMigration(std::string_view path, bool set_busy_timeout) {
  struct stat st;
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return MigrationHandle{};
    return std::unexpected(Error::FromErrno("stat " + p, errno));
  }
  BASE_ASSIGN_OR_RETURN(Database db, detail::OpenSQLite(path));
  if (set_busy_timeout) {
    if (Error err = db.SetPragma("busy_timeout", 5000)) {
      (void)db.Close();
      return std::unexpected(err);
    }
  }
  auto v = db.PragmaInt("user_version");
  if (!v) {
    (void)db.Close();
    return std::unexpected(v.error());
  }
  MigrationHandle h;
  h.version = *v;
  h.db = std::move(db);
  return h;
}

// Closes the handle; its error joins the result's.
Error CloseHandle(MigrationHandle& h) {
  if (!h.db) return Error();
  Error err = h.db->Close();
  h.db.reset();
  return err;
}

bool IsGenerationID(std::string_view id) { return !ValidateLocalID("gen", id); }

struct MigrationControlRow {
  bool found = false;
  std::string admission_generation;
  int64_t draining = 0;
  int64_t retain_for_repair = 0;
  int64_t repair_takeover_ready = 0;
  int64_t drain_owner_pid = 0;
  std::string startup_reset_generation;
  std::string startup_reset_version;
  std::string manual_repair_generation;
  std::string manual_repair_version;
};

// Row 1 of a version 7 or 8 control table (version 7 has no manual-repair
// columns).
Result<MigrationControlRow> ReadLegacyControlRow(Database& db, int64_t version) {
  std::string sql =
      "SELECT admission_generation, draining, retain_for_repair, repair_takeover_ready, drain_owner_pid, "
      "startup_reset_generation, startup_reset_version";
  sql += version >= 8 ? ", manual_repair_generation, manual_repair_version" : ", '', ''";
  sql += " FROM codex_listen_control WHERE id = 1";
  BASE_ASSIGN_OR_RETURN(auto st, db.Query(sql));
  BASE_ASSIGN_OR_RETURN(bool row, st.Step());
  MigrationControlRow c;
  if (!row) return c;
  c.found = true;
  c.admission_generation = st.Text(0);
  c.draining = st.Int64(1);
  c.retain_for_repair = st.Int64(2);
  c.repair_takeover_ready = st.Int64(3);
  c.drain_owner_pid = st.Int64(4);
  c.startup_reset_generation = st.Text(5);
  c.startup_reset_version = st.Text(6);
  c.manual_repair_generation = st.Text(7);
  c.manual_repair_version = st.Text(8);
  return c;
}

// The retained, ownerless controlled drain of a version 7 or 8 store whose
// start-up reset names `generation` (the admission generation for an orphan).
bool ControlledDrainHolds(const MigrationControlRow& c, int64_t version, std::string_view generation) {
  if (!c.found) return false;
  if (c.draining == 0 || c.retain_for_repair == 0 || c.repair_takeover_ready != 0 || c.drain_owner_pid > 0) {
    return false;
  }
  if (c.startup_reset_generation != generation) return false;
  if (base::TrimSpace(c.startup_reset_version).empty()) return false;
  if (version >= 8) {
    const bool empty = c.manual_repair_generation.empty() && c.manual_repair_version.empty();
    const bool same = c.manual_repair_generation == c.admission_generation &&
                      c.manual_repair_version == c.startup_reset_version;
    if (!empty && !same) return false;
  }
  return true;
}

Result<LegacyCodexDrainVersion> LegacyOrphanedVersion(Database& db, int64_t version) {
  if (version != 7 && version != 8) return LegacyCodexDrainVersion{};
  BASE_ASSIGN_OR_RETURN(MigrationControlRow c, ReadLegacyControlRow(db, version));
  if (!ControlledDrainHolds(c, version, c.admission_generation)) return LegacyCodexDrainVersion{};
  return LegacyCodexDrainVersion{c.startup_reset_version, true};
}

}  // namespace

namespace {

// Migrates a drained store for the repair of `version` and closes it; a
// drain held for another version (`found`) has been taken over meanwhile.
Error migrateDrainedForRepair(MigrationHandle& h, std::string_view found, std::string_view version) {
  if (found != version) {
    (void)CloseHandle(h);
    return ErrCodexAdmissionDrained;
  }
  Error err = MigrateWithCodexDrain(*h.db, h.version, nullptr, nullptr);
  Error close_err = CloseHandle(h);
  return err ? err : close_err;
}

}  // namespace

namespace detail {

Error MigrateWithoutDrain(Database& db, int64_t version) {
  return MigrateWithCodexDrain(db, version, nullptr, nullptr);
}

}  // namespace detail

Error MigrateStoreForLiveCodexDrainAtPath(const base::Context& ctx, std::string_view drain_generation, const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  if (!IsGenerationID(drain_generation)) return Error::New("invalid live native Codex drain generation");
  auto h = OpenForMigration(paths.History, true);
  if (!h) return h.error();
  Error err;
  if (h->version >= 1 && h->version < kStoreSchemaVersion) {
    const std::string generation(drain_generation);
    err = MigrateWithCodexDrain(*h->db, h->version, &generation, nullptr);
  } else {
    err = base::Errorf("live native Codex drain schema %d cannot be migrated to %d", h->version,
                       kStoreSchemaVersion);
  }
  Error close_err = CloseHandle(*h);
  return err ? err : close_err;
}

Result<OfflineCodexDrain> MigrateStoreForOfflineCodexDrainAtPath(const base::Context& ctx, pid_t owner_pid, Time now,
                                                                 const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  if (owner_pid < 1) return std::unexpected(Error::New("invalid offline native Codex drain owner"));
  auto identity = ProcessBirthIdentity(owner_pid);
  if (!identity) return std::unexpected(base::Errorf("identify offline native Codex drain owner: %w", identity.error()));
  if (identity->empty()) {
    return std::unexpected(base::Errorf("identify offline native Codex drain owner: %w",
                                        Error::New("empty process birth identity")));
  }
  BASE_ASSIGN_OR_RETURN(std::string generation, detail::NewLocalID("gen"));
  auto h = OpenForMigration(paths.History, true);
  if (!h) return std::unexpected(h.error());
  Error err;
  if (h->version >= 1 && h->version < kStoreSchemaVersion) {
    OfflineOwner owner{generation, owner_pid, *identity, now};
    err = MigrateWithCodexDrain(*h->db, h->version, nullptr, &owner);
  } else {
    err = base::Errorf("offline native Codex drain schema %d cannot be migrated to %d", h->version,
                       kStoreSchemaVersion);
  }
  Error close_err = CloseHandle(*h);
  if (err) return std::unexpected(err);
  if (close_err) return std::unexpected(close_err);
  return OfflineCodexDrain{generation, true};
}

Result<LegacyCodexDrainVersion> LegacyOrphanedControlledCodexListenDrainVersionAtPath(const base::Context& ctx, const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  auto h = OpenForMigration(paths.History, false);
  if (!h) return std::unexpected(h.error());
  if (!h->db) return LegacyCodexDrainVersion{};
  auto result = LegacyOrphanedVersion(*h->db, h->version);
  Error close_err = CloseHandle(*h);
  if (!result) return result;
  if (close_err) return std::unexpected(close_err);
  return result;
}

Result<AdoptedCodexDrain> MigrateAndAdoptOrphanedControlledCodexListenDrainAtPath(const base::Context& ctx, std::string_view version_in,
                                                                                  pid_t owner_pid, Time now,
                                                                                  const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const std::string version(base::TrimSpace(version_in));
  if (version.empty() || owner_pid <= 0) {
    return std::unexpected(Error::New("controlled repair version and owner are required"));
  }
  auto h = OpenForMigration(paths.History, false);
  if (!h) return std::unexpected(h.error());
  if (h->version != 7 && h->version != 8) {
    BASE_RETURN_IF_ERROR(CloseHandle(*h));
    return AdoptedCodexDrain{};
  }
  auto legacy = LegacyOrphanedVersion(*h->db, h->version);
  if (!legacy || !legacy->found) {
    Error close_err = CloseHandle(*h);
    if (!legacy) return std::unexpected(legacy.error());
    if (close_err) return std::unexpected(close_err);
    return AdoptedCodexDrain{};
  }
  BASE_RETURN_IF_ERROR(migrateDrainedForRepair(*h, legacy->version, version));
  return AdoptOrphanedControlledCodexListenDrain(version, owner_pid, now, paths.History);
}

Result<bool> MigrateAndAdoptControlledCodexListenDrainAtPath(const base::Context& ctx, std::string_view generation_in, pid_t parent_pid,
                                                             pid_t owner_pid, std::string_view version_in,
                                                             Time now, const Paths& paths) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  const std::string version(base::TrimSpace(version_in));
  const std::string generation(generation_in);
  if (!IsGenerationID(generation) || parent_pid <= 0 || owner_pid <= 0 || version.empty()) {
    return std::unexpected(Error::New("controlled legacy handoff generation, owners, and version are required"));
  }
  auto h = OpenForMigration(paths.History, false);
  if (!h) return std::unexpected(h.error());
  if (h->version != 7 && h->version != 8) {
    BASE_RETURN_IF_ERROR(CloseHandle(*h));
    return false;
  }
  auto control = ReadLegacyControlRow(*h->db, h->version);
  if (!control) {
    (void)CloseHandle(*h);
    return std::unexpected(control.error());
  }
  if (control->admission_generation != generation || !ControlledDrainHolds(*control, h->version, generation)) {
    BASE_RETURN_IF_ERROR(CloseHandle(*h));
    return false;
  }
  BASE_RETURN_IF_ERROR(migrateDrainedForRepair(*h, control->startup_reset_version, version));
  return AdoptControlledCodexListenDrain(generation, parent_pid, owner_pid, version, now, paths.History);
}

}  // namespace pellmorbus
