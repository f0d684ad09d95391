// The transient_runtimes table: validation, writing, listing and deleting
// rows, and the record's JSON form.
#include "internal/pellmorbus/store/transient_runtimes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/sqlite_rows.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/protocol/host_rules.h"
#include "internal/pellmorbus/store/internal.h"

namespace pellmorbus {

using base::Error;
using base::Result;
using base::sqlite::Database;
using base::sqlite::Statement;

namespace {

constexpr std::string_view kColumns =
    "run_id, host, zelk_binary, profile, role, bot_name, bot_id, bot_agent_id, session_name, pane_target, "
    "runtime, runtime_command_json, runtime_command_path, pellmor_command_path, output_log_path, runtime_path, "
    "cwd, state, started_at, runtime_launch_mode";

const Error& invalidTransientRecord() {
  static const Error e = Error::New("invalid transient runtime record");
  return e;
}

const Error& invalidRunID() {
  static const Error e = Error::New("invalid transient runtime id");
  return e;
}

bool isOptionalIdentity(std::string_view v) { return v.empty() || detail::isSafeRegistryIdentity(v); }

std::string encodeCommand(const std::vector<std::string>& words) { return nlohmann::json(words).dump(); }

// The words of runtime_command_json; nothing when it is not an array of texts.
std::optional<std::vector<std::string>> decodeCommand(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> words;
  for (const auto& w : parsed) {
    if (!w.is_string()) return std::nullopt;
    words.push_back(w.get<std::string>());
  }
  return words;
}

TransientRuntimeStoreRow scanRow(const Statement& st) {
  TransientRuntimeStoreRow row;
  TransientRuntimeRecord& r = row.Record;
  row.RunID = st.Text(0);
  r.RunID = row.RunID;
  r.Host = std::string(effectiveSessionHost(st.Text(1)));
  r.ZelkBinary = st.Text(2);
  r.Profile = st.Text(3);
  r.Role = st.Text(4);
  if (r.Role.empty()) r.Role = kTransientRoleMain;
  r.BotName = st.Text(5);
  r.BotID = st.Text(6);
  r.BotAgentID = st.Text(7);
  r.SessionName = st.Text(8);
  r.PaneTarget = st.Text(9);
  r.Runtime = st.Text(10);
  auto command = decodeCommand(st.Text(11));
  if (command) r.RuntimeCommand = std::move(*command);
  r.RuntimeCommandPath = st.Text(12);
  r.PellmorCommandPath = st.Text(13);
  r.OutputLogPath = st.Text(14);
  r.RuntimePath = st.Text(15);
  r.CWD = st.Text(16);
  r.State = st.Text(17);
  r.StartedAt = st.Text(18);
  r.RuntimeLaunchMode = std::string(effectiveTransientLaunchMode(st.Text(19)));
  row.Valid = command.has_value() && !detail::validateTransientRuntimeRecord(r);
  return row;
}

// The record's fields ("env" only when set; it is never stored).
constexpr base::JSONField<TransientRuntimeRecord> kTransientRuntimeFields[] = {
    {"run_id", &TransientRuntimeRecord::RunID},
    {"host", &TransientRuntimeRecord::Host, base::kJSONOmitEmpty},
    {"zelk_binary", &TransientRuntimeRecord::ZelkBinary, base::kJSONOmitEmpty},
    {"profile", &TransientRuntimeRecord::Profile},
    {"role", &TransientRuntimeRecord::Role},
    {"bot_name", &TransientRuntimeRecord::BotName},
    {"bot_id", &TransientRuntimeRecord::BotID, base::kJSONOmitEmpty},
    {"bot_agent_id", &TransientRuntimeRecord::BotAgentID, base::kJSONOmitEmpty},
    {"session_name", &TransientRuntimeRecord::SessionName},
    {"pane_target", &TransientRuntimeRecord::PaneTarget},
    {"runtime", &TransientRuntimeRecord::Runtime},
    {"runtime_command", &TransientRuntimeRecord::RuntimeCommand},
    {"runtime_command_path", &TransientRuntimeRecord::RuntimeCommandPath},
    {"pellmor_command_path", &TransientRuntimeRecord::PellmorCommandPath, base::kJSONOmitEmpty},
    {"output_log_path", &TransientRuntimeRecord::OutputLogPath, base::kJSONOmitEmpty},
    {"runtime_path", &TransientRuntimeRecord::RuntimePath},
    {"cwd", &TransientRuntimeRecord::CWD},
    {"env", &TransientRuntimeRecord::Env, base::kJSONOmitEmpty},
    {"state", &TransientRuntimeRecord::State},
    {"started_at", &TransientRuntimeRecord::StartedAt},
    {"runtime_launch_mode", &TransientRuntimeRecord::RuntimeLaunchMode, base::kJSONOmitEmpty},
};

}  // namespace

std::string_view effectiveTransientLaunchMode(std::string_view mode) {
  return mode == kTransientLaunchShell ? kTransientLaunchShell : kTransientLaunchPath;
}

std::string EncodeTransientRuntimeRecord(const TransientRuntimeRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  base::WriteJSONFields(j, r, kTransientRuntimeFields);
  return j.dump();
}

namespace detail {

bool isTransientRunID(std::string_view runID) { return BusPatterns().sessionIDPattern.FullMatch(runID); }

Error validateTransientRuntimeRecord(const TransientRuntimeRecord& r) {
  const Patterns& p = BusPatterns();
  const std::string_view host = effectiveSessionHost(r.Host);
  const bool shell = effectiveTransientLaunchMode(r.RuntimeLaunchMode) == kTransientLaunchShell;
  const bool ok =
      isTransientRunID(r.RunID) &&
      (host == kSessionHostTmux || host == kSessionHostZelk || host == kSessionHostDocker) &&
      (r.ZelkBinary.empty() ||
       (isSafeAbsoluteLocalPath(r.ZelkBinary) && base::filepath::Clean(r.ZelkBinary) == r.ZelkBinary)) &&
      p.profileHandlePattern.FullMatch(r.Profile) && (r.Role == kTransientRoleMain || r.Role == kTransientRoleTask) &&
      p.botNamePattern.FullMatch(r.BotName) && isOptionalIdentity(r.BotID) && isOptionalIdentity(r.BotAgentID) &&
      !r.Runtime.empty() && !r.RuntimeCommand.empty() && !r.RuntimeCommand[0].empty() &&
      (shell ? r.RuntimeCommandPath.empty() && r.RuntimePath.empty()
             : !r.RuntimeCommandPath.empty() && !r.RuntimePath.empty()) &&
      !r.PellmorCommandPath.empty() && !r.OutputLogPath.empty() && !r.CWD.empty() && r.State == kTransientStateAlive &&
      !r.StartedAt.empty() && !validateSessionNameForHost(host, r.SessionName) &&
      !validatePaneTargetForHost(host, r.PaneTarget);
  return ok ? Error() : invalidTransientRecord();
}

}  // namespace detail

Error Store::PutTransientRuntime(const base::Context& ctx, const TransientRuntimeRecord& r) {
  BASE_RETURN_IF_ERROR(detail::validateTransientRuntimeRecord(r));
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  auto done = state_->db.Exec(
      fmt::format("INSERT INTO transient_runtimes ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                  "?, ?) ON CONFLICT(run_id) DO UPDATE SET host = excluded.host, zelk_binary = excluded.zelk_binary, "
                  "profile = excluded.profile, role = excluded.role, bot_name = excluded.bot_name, "
                  "bot_id = excluded.bot_id, bot_agent_id = excluded.bot_agent_id, "
                  "session_name = excluded.session_name, pane_target = excluded.pane_target, "
                  "runtime = excluded.runtime, runtime_command_json = excluded.runtime_command_json, "
                  "runtime_command_path = excluded.runtime_command_path, "
                  "pellmor_command_path = excluded.pellmor_command_path, "
                  "output_log_path = excluded.output_log_path, runtime_path = excluded.runtime_path, "
                  "cwd = excluded.cwd, state = excluded.state, started_at = excluded.started_at, "
                  "runtime_launch_mode = excluded.runtime_launch_mode",
                  kColumns),
      {r.RunID, effectiveSessionHost(r.Host), r.ZelkBinary, r.Profile, r.Role, r.BotName, r.BotID, r.BotAgentID,
       r.SessionName, r.PaneTarget, r.Runtime, encodeCommand(r.RuntimeCommand), r.RuntimeCommandPath,
       r.PellmorCommandPath, r.OutputLogPath, r.RuntimePath, r.CWD, r.State, r.StartedAt,
       effectiveTransientLaunchMode(r.RuntimeLaunchMode)});
  if (!done) return done.error();
  return Error();
}

Error Store::DeleteTransientRuntime(const base::Context& ctx, std::string_view run_id) {
  if (!detail::isTransientRunID(run_id)) return invalidRunID();
  return DeleteTransientRuntimeRow(ctx, run_id);
}

Error Store::DeleteTransientRuntimeRow(const base::Context& ctx, std::string_view run_id) {
  if (run_id.empty()) return invalidRunID();
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  auto done = state_->db.Exec("DELETE FROM transient_runtimes WHERE run_id = ?", {run_id});
  if (!done) return done.error();
  return Error();
}

Result<std::vector<TransientRuntimeStoreRow>> Store::ListTransientRuntimeRows(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  BASE_ASSIGN_OR_RETURN(
      Statement st,
      state_->db.Query(fmt::format("SELECT {} FROM transient_runtimes ORDER BY started_at ASC, run_id ASC", kColumns)));
  return base::sqlite::ReadRows(st, scanRow);
}

Error Store::ReleaseTransientRuntime(const base::Context& ctx, const TransientRuntimeRecord& r, Time now) {
  if (!detail::isTransientRunID(r.RunID)) return invalidRunID();
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  BASE_ASSIGN_OR_RETURN(base::sqlite::Transaction tx, base::sqlite::Transaction::Begin(db));
  auto put = db.Exec(
      "INSERT OR REPLACE INTO released_transient_runtimes (run_id, host, zelk_binary, profile, bot_name, "
      "session_name, pane_target, started_at, released_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.RunID, effectiveSessionHost(r.Host), r.ZelkBinary, r.Profile, r.BotName, r.SessionName, r.PaneTarget,
       r.StartedAt, BusTime(StoreNow(now))});
  if (!put) return put.error();
  auto gone = db.Exec("DELETE FROM transient_runtimes WHERE run_id = ?", {r.RunID});
  if (!gone) return gone.error();
  return tx.Commit();
}

Result<std::vector<ReleasedTransientRuntime>> Store::ListReleasedTransientRuntimes(const base::Context& ctx) {
  BASE_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(state_->mu);
  Database& db = state_->db;
  {
    BASE_ASSIGN_OR_RETURN(Statement table, db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                                                    "name = 'released_transient_runtimes'"));
    BASE_ASSIGN_OR_RETURN(bool exists, table.Step());
    if (!exists) return std::vector<ReleasedTransientRuntime>{};
  }
  BASE_ASSIGN_OR_RETURN(Statement st,
                        db.Query("SELECT run_id, host, zelk_binary, profile, bot_name, session_name, pane_target, "
                                 "started_at, released_at FROM released_transient_runtimes "
                                 "ORDER BY released_at ASC, run_id ASC"));
  return base::sqlite::ReadRows(st, [](const Statement& row) {
    return ReleasedTransientRuntime{
        .RunID = row.Text(0),
        .Host = std::string(effectiveSessionHost(row.Text(1))),
        .ZelkBinary = row.Text(2),
        .Profile = row.Text(3),
        .BotName = row.Text(4),
        .SessionName = row.Text(5),
        .PaneTarget = row.Text(6),
        .StartedAt = row.Text(7),
        .ReleasedAt = row.Text(8),
    };
  });
}

}  // namespace pellmorbus
