// The rows of one local send (message, recipient, event, outbox) written with
// plain SQLite statements on a store file, the yardstick against which the
// store and message benchmarks show the cost of the store's own work.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/sqlite.h"

namespace pellmor::bench {

struct PlainStoreSend {
  base::sqlite::Database db;
  // id, sender, profile, bot_name, bot_id, body_content, refs_json, created_at
  base::sqlite::Statement message;
  // message_id, profile, handle, bot_id
  base::sqlite::Statement recipient;
  // id, message_id, profile, event_type, redacted_json, created_at
  base::sqlite::Statement event;
  // idempotency_key, sender_profile, recipient_profiles_json, created_at, updated_at
  base::sqlite::Statement outbox;
};

// Opens the store file at path (made by the store first, so it has the
// store's schema) with the store's pragmas and prepares the statements.
inline base::Result<PlainStoreSend> OpenPlainStoreSend(const std::string& path) {
  PlainStoreSend s;
  BASE_ASSIGN_OR_RETURN(s.db, base::sqlite::Database::Open(path));
  BASE_RETURN_IF_ERROR(s.db.SetPragma("journal_mode", "WAL"));
  BASE_RETURN_IF_ERROR(s.db.SetPragma("synchronous", "NORMAL"));
  BASE_ASSIGN_OR_RETURN(
      s.message,
      s.db.Prepare("INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, bot_id, bot_agent_id, "
                   "body_format, body_content, refs_json, created_at, retention_bucket) "
                   "VALUES (?, 'local', 'message', NULL, ?, ?, ?, ?, '', 'markdown', ?, ?, ?, 'default')"));
  BASE_ASSIGN_OR_RETURN(
      s.recipient,
      s.db.Prepare("INSERT INTO message_recipients (message_id, profile, handle, bot_id, bot_agent_id, delivery_state) "
                   "VALUES (?, ?, ?, ?, '', 'unclaimed')"));
  BASE_ASSIGN_OR_RETURN(s.event, s.db.Prepare("INSERT INTO events (id, message_id, profile, event_type, redacted_json, "
                                               "created_at) VALUES (?, ?, ?, ?, ?, ?)"));
  BASE_ASSIGN_OR_RETURN(
      s.outbox,
      s.db.Prepare("INSERT INTO outbox (idempotency_key, sender_profile, sender_bot_id, sender_bot_agent_id, "
                   "recipient_profiles_json, state, created_at, updated_at) VALUES (?, ?, '', '', ?, 'done', ?, ?)"));
  return s;
}

}  // namespace pellmor::bench
