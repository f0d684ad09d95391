// Store files as earlier versions of the program wrote them, for tests of
// migration and of the commands that meet such a store.
#pragma once

#include <utility>

#include "internal/base/error.h"
#include "internal/base/sqlite.h"

namespace pellmorbus::testing {

// Stores as earlier programs wrote them, built here by hand: each version's
// tables are the previous version's with that version's additions.
inline constexpr const char* kVersion1 = R"(
CREATE TABLE messages (id TEXT PRIMARY KEY, source TEXT NOT NULL, kind TEXT NOT NULL, thread_id TEXT,
  sender TEXT NOT NULL, profile TEXT NOT NULL, bot_name TEXT NOT NULL, body_format TEXT NOT NULL,
  body_content TEXT NOT NULL, refs_json TEXT NOT NULL, created_at TEXT NOT NULL, retention_bucket TEXT NOT NULL);
CREATE TABLE message_recipients (message_id TEXT NOT NULL, profile TEXT NOT NULL, handle TEXT NOT NULL,
  delivery_state TEXT NOT NULL, claim_holder TEXT, lease_expires_at TEXT, session_id TEXT,
  session_scope_type TEXT, session_scope_id TEXT, session_generation TEXT, read_at TEXT,
  PRIMARY KEY (message_id, profile));
CREATE TABLE events (id TEXT PRIMARY KEY, message_id TEXT, profile TEXT, event_type TEXT NOT NULL,
  redacted_json TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE sessions (session_id TEXT PRIMARY KEY, profile TEXT NOT NULL, bot_name TEXT NOT NULL,
  scope_type TEXT NOT NULL, scope_id TEXT NOT NULL, tmux_session TEXT NOT NULL, pane_target TEXT NOT NULL,
  generation TEXT NOT NULL, runtime TEXT NOT NULL, state TEXT NOT NULL, last_nudge_json TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE outbox (idempotency_key TEXT PRIMARY KEY, sender_profile TEXT NOT NULL,
  recipient_profiles_json TEXT NOT NULL, state TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE transient_runtimes (run_id TEXT PRIMARY KEY, profile TEXT NOT NULL, role TEXT NOT NULL,
  bot_name TEXT NOT NULL, session_name TEXT NOT NULL, pane_target TEXT NOT NULL, runtime TEXT NOT NULL,
  runtime_command_json TEXT NOT NULL, runtime_command_path TEXT NOT NULL, pellmor_command_path TEXT NOT NULL,
  output_log_path TEXT NOT NULL, runtime_path TEXT NOT NULL, cwd TEXT NOT NULL, state TEXT NOT NULL,
  started_at TEXT NOT NULL);
CREATE INDEX idx_transient_runtimes_profile_role ON transient_runtimes (profile, role);
INSERT INTO messages VALUES ('msg_oldmessageoldmessageold01', 'local', 'message', 'th', '@s.bot', 'alpha.bot',
  'alpha', 'markdown', 'old body', '{"doc_slug":"d1"}', '2020-01-01T00:00:00.000000000Z', 'default');
INSERT INTO message_recipients (message_id, profile, handle, delivery_state) VALUES
  ('msg_oldmessageoldmessageold01', 'alpha.bot', 'alpha.bot', 'unclaimed');
INSERT INTO events VALUES ('evt_1', 'msg_oldmessageoldmessageold01', 'alpha.bot', 'message.sent', '{}', 'x');
INSERT INTO outbox VALUES ('op_oldoldoldoldoldoldoldold', 's.bot', '{}', 'done', 'x', 'x');
INSERT INTO transient_runtimes VALUES ('sess_run', 'alpha.bot', 'main', 'alpha', 'pellmor-x', 'p', 'claude', '[]',
  '/bin/claude', '/bin/pellmor', '/tmp/log', '/bin/claude', '/tmp', 'running', 'x');
PRAGMA user_version = 1;
)";

// Carries the version 1 tables straight to user_version 5. It must run after kVersion1, whose
// INSERTs give values by position: messages takes 12 there, and would refuse them once bot_id and
// bot_agent_id are added. SQLite accepts a NOT NULL column in ALTER TABLE only with a non-null
// default, hence the DEFAULT clauses, which also give the old rows blank bot identities. Each
// index follows the columns it names. The closing UPDATE has no WHERE, so the one runtime row,
// sess_run, changes from the defaults 'path' and 'tmux' to 'login_shell' and 'zelk', with
// zelk_binary left blank.
inline constexpr const char* kTo5 = R"(
ALTER TABLE transient_runtimes ADD COLUMN host TEXT NOT NULL DEFAULT 'tmux';
ALTER TABLE messages ADD COLUMN bot_id TEXT NOT NULL DEFAULT '';
ALTER TABLE messages ADD COLUMN bot_agent_id TEXT NOT NULL DEFAULT '';
ALTER TABLE message_recipients ADD COLUMN bot_id TEXT NOT NULL DEFAULT '';
ALTER TABLE message_recipients ADD COLUMN bot_agent_id TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN bot_id TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN bot_agent_id TEXT NOT NULL DEFAULT '';
ALTER TABLE outbox ADD COLUMN sender_bot_id TEXT NOT NULL DEFAULT '';
ALTER TABLE outbox ADD COLUMN sender_bot_agent_id TEXT NOT NULL DEFAULT '';
ALTER TABLE transient_runtimes ADD COLUMN bot_id TEXT NOT NULL DEFAULT '';
ALTER TABLE transient_runtimes ADD COLUMN bot_agent_id TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_messages_bot_identity ON messages (bot_id, bot_agent_id);
CREATE INDEX idx_message_recipients_bot_identity ON message_recipients (bot_id, bot_agent_id);
CREATE INDEX idx_sessions_bot_identity ON sessions (bot_id, bot_agent_id);
CREATE INDEX idx_outbox_sender_bot_identity ON outbox (sender_bot_id, sender_bot_agent_id);
CREATE INDEX idx_transient_runtimes_bot_identity ON transient_runtimes (bot_id, bot_agent_id);
ALTER TABLE transient_runtimes ADD COLUMN runtime_launch_mode TEXT NOT NULL DEFAULT 'path';
ALTER TABLE transient_runtimes ADD COLUMN zelk_binary TEXT NOT NULL DEFAULT '';
UPDATE transient_runtimes SET runtime_launch_mode = 'login_shell', host = 'zelk';
PRAGMA user_version = 5;
)";

// Adds the three codex_listen tables and leaves them empty, so a test that needs a binding, an
// attempt or the control row inserts it after the build. The constraints limit what such rows can
// be: a profile and a thread_id can each appear in only one binding, client_user_message_id and
// selector_hash are unique across attempts, and the control table holds at most one row, with id
// 1. An attempt's binding_id is a declared foreign key, which SQLite enforces only on connections
// that have foreign keys switched on; current_attempt_id and message_id are plain text with no
// such link.
inline constexpr const char* kTo6 = R"(
CREATE TABLE codex_listen_bindings (binding_id TEXT PRIMARY KEY, profile TEXT NOT NULL UNIQUE,
  origin TEXT NOT NULL, credential_ref TEXT NOT NULL, pellmor_home TEXT NOT NULL, pellmor_path TEXT NOT NULL,
  helper_generation TEXT NOT NULL, codex_home TEXT NOT NULL, codex_path TEXT NOT NULL, socket_path TEXT NOT NULL,
  socket_uid INTEGER NOT NULL, socket_mode INTEGER NOT NULL, socket_device INTEGER NOT NULL,
  socket_inode INTEGER NOT NULL, app_server_user_agent TEXT NOT NULL, thread_id TEXT NOT NULL UNIQUE,
  generation TEXT NOT NULL, state TEXT NOT NULL, notification_cutoff_at TEXT NOT NULL,
  notification_cutoff_id TEXT NOT NULL DEFAULT '', delivery_attempt INTEGER NOT NULL DEFAULT 0,
  current_attempt_id TEXT NOT NULL DEFAULT '', last_message_id TEXT NOT NULL DEFAULT '', last_delivery_at TEXT,
  last_error_code TEXT NOT NULL DEFAULT '', last_error_message TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE codex_listen_attempts (attempt_id TEXT PRIMARY KEY, binding_id TEXT NOT NULL,
  binding_generation TEXT NOT NULL, delivery_attempt INTEGER NOT NULL, message_id TEXT NOT NULL,
  notification_id TEXT NOT NULL, claim_id TEXT NOT NULL, operation_id TEXT NOT NULL,
  client_user_message_id TEXT NOT NULL UNIQUE, submission_turn_id TEXT NOT NULL DEFAULT '',
  containing_turn_id TEXT NOT NULL DEFAULT '', selector_hash TEXT NOT NULL UNIQUE, selector_consumed_at TEXT,
  phase TEXT NOT NULL, evidence_code TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  FOREIGN KEY (binding_id) REFERENCES codex_listen_bindings (binding_id));
CREATE INDEX idx_codex_listen_attempts_binding_phase ON codex_listen_attempts (binding_id, phase);
CREATE TABLE codex_listen_control (id INTEGER PRIMARY KEY CHECK (id = 1), admission_generation TEXT NOT NULL,
  draining INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL);
PRAGMA user_version = 6;
)";

// Leaves user_version at 7; kTo8b makes the last step to 8. It alters only tables that kTo6
// creates, so it fails on a database that has not had that script. The tables are still empty
// during a build, so the defaults show up in rows a test inserts later without naming these
// columns: blank texts, a notification_cutoff_rowid of 0 and flags that are off.
inline constexpr const char* kTo8 = R"(
ALTER TABLE codex_listen_bindings ADD COLUMN credential_fingerprint TEXT NOT NULL DEFAULT '';
ALTER TABLE codex_listen_bindings ADD COLUMN notification_cutoff_rowid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE codex_listen_bindings ADD COLUMN codex_generation TEXT NOT NULL DEFAULT '';
ALTER TABLE codex_listen_control ADD COLUMN drain_owner_pid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE codex_listen_control ADD COLUMN drain_owner_identity TEXT NOT NULL DEFAULT '';
ALTER TABLE codex_listen_control ADD COLUMN startup_reset_generation TEXT NOT NULL DEFAULT '';
ALTER TABLE codex_listen_control ADD COLUMN startup_reset_version TEXT NOT NULL DEFAULT '';
ALTER TABLE codex_listen_control ADD COLUMN retain_for_repair INTEGER NOT NULL DEFAULT 0;
ALTER TABLE codex_listen_control ADD COLUMN repair_takeover_ready INTEGER NOT NULL DEFAULT 0;
ALTER TABLE codex_listen_control ADD COLUMN last_completed_generation TEXT NOT NULL DEFAULT '';
ALTER TABLE codex_listen_control ADD COLUMN last_completed_version TEXT NOT NULL DEFAULT '';
ALTER TABLE codex_listen_control ADD COLUMN last_completed_at TEXT NOT NULL DEFAULT '';
PRAGMA user_version = 7;
)";

// Version 8 differs from 7 only in these two control columns. A column cannot be added twice, so
// this script, like the two ALTER scripts before it, can run only once on a database.
inline constexpr const char* kTo8b = R"(
ALTER TABLE codex_listen_control ADD COLUMN manual_repair_generation TEXT NOT NULL DEFAULT '';
ALTER TABLE codex_listen_control ADD COLUMN manual_repair_version TEXT NOT NULL DEFAULT '';
PRAGMA user_version = 8;
)";

// Builds the store of that version (1, 5, 6, 7 or 8; the versions between
// get the nearest lower one's tables) in the empty database.
inline base::Error BuildLegacyStore(base::sqlite::Database& db, int version) {
  // Runs whatever version is asked for, so a number below 1 also gives a version 1 store. The
  // CREATE statements have no IF NOT EXISTS, so a database that already holds these tables makes
  // the build fail here.
  if (base::Error err = db.ExecScript(kVersion1)) return err;
  // The number in each pair is the user_version its script leaves behind, and also the lowest
  // requested version that needs it. The pairs must stay in ascending order, because each script
  // builds on the tables of the ones before it and the loop stops at the first number that is too
  // high.
  const std::pair<int, const char*> steps[] = {{5, kTo5}, {6, kTo6}, {7, kTo8}, {8, kTo8b}};
  for (const auto& [from, sql] : steps) {
    // For version 7 the scripts for 5, 6 and 7 run and the loop stops at 8. For version 3 it stops
    // at once, and the store reports user_version 1, not 3. Anything above 8 gives a version 8
    // store.
    if (version < from) break;
    // The function opens no transaction of its own, so after a failure the scripts that had
    // already succeeded are not undone here.
    if (base::Error err = db.ExecScript(sql)) return err;
  }
  // An empty Error means success, which is why the checks above return only when err tests true.
  return {};
}

}  // namespace pellmorbus::testing
