// The message spool: one small JSON file per message that is still waiting to
// be delivered to a profile's agent, in <Spool>/<profile>/<message id>.json,
// with the session last nudged about it. The daemon keeps the files in step
// with delivery; nothing else reads them except to update them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

struct SessionRecord;

// The session-layer error for a malformed session id, generation or pane
// target (callers compare it with base::Is).
extern const base::Error ErrInvalidSession;  // "invalid session"

// The last nudge of a session as copied into a spool entry. The fields the
// spool checks are kept apart; the whole object is kept as JSON text.
struct SpoolLastNudge {
  std::optional<std::string> message_id;
  std::optional<std::string> pane_target;
  // The complete JSON object ("{}" when no nudge is known).
  std::string json = "{}";
  bool operator==(const SpoolLastNudge&) const = default;
};

// What the spool needs of a session record.
struct SpoolSession {
  std::string profile;
  std::string bot_name;
  std::string host;  // empty means "tmux"
  std::string session_id;
  std::string generation;
  std::string pane_target;
  SpoolLastNudge last_nudge;
};

// The spool's view of a session record (its last nudge included).
SpoolSession SpoolSessionOf(const SessionRecord& record);

struct MessageSpoolEntry {
  int version = 1;
  std::string host;  // omitted when empty; empty reads as "tmux"
  std::string message_id;
  std::string profile;
  std::string bot_name;
  std::string source;
  std::string kind;
  std::string delivery_state;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> session_id;
  std::optional<std::string> generation;
  std::optional<std::string> pane_target;
  SpoolLastNudge last_nudge;
  bool operator==(const MessageSpoolEntry&) const = default;
};

// The deliverability rule: a cloud message only while unclaimed with a live
// lease; any other while unclaimed, or claimed with an expired lease.
bool shouldWriteMessageSpool(Time now, const MessageEnvelope& message);

// Writes or refreshes the entry of a deliverable message, keeping the session
// details of an existing entry; does nothing for one that is not deliverable.
base::Error WriteMessageSpool(const Paths& paths, const MessageEnvelope& message);
// Records the session and its last nudge in the entry, or removes the entry
// when the message is no longer deliverable.
base::Error UpdateMessageSpoolNudge(const Paths& paths, const SpoolSession& session,
                                    const MessageEnvelope& message);
// Removes the entry; a missing entry is no error.
base::Error RemoveMessageSpool(const Paths& paths, std::string_view profile, std::string_view message_id);
// The entry, or none when there is no file.
base::Result<std::optional<MessageSpoolEntry>> ReadMessageSpool(const Paths& paths, std::string_view profile,
                                                                std::string_view message_id);

base::Result<std::string> messageSpoolPath(const Paths& paths, std::string_view profile,
                                           std::string_view message_id);
base::Error validateMessageSpoolEntry(const MessageSpoolEntry& entry);
base::Error writeMessageSpoolEntry(const Paths& paths, const MessageSpoolEntry& entry);
// The JSON file form (two-space indentation, trailing newline) and back.
std::string encodeMessageSpoolEntry(const MessageSpoolEntry& entry);
base::Result<MessageSpoolEntry> decodeMessageSpoolEntry(std::string_view text);

}  // namespace pellmorbus
