// The records that the bus store reads and writes and that the message
// handlers pass around: the message envelope with its delivery state, the wait
// summary, the inbox selection and the input and result of a local send.
// JSON forms live in store/json.cpp (see EncodeMessageEnvelope and friends in
// store/store.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus {

// The store's clock values. The zero value (Time{}) means "now" wherever an
// operation takes a time argument.
using Time = std::chrono::system_clock::time_point;

// A JSON value kept verbatim (compact text) when a stored refs object holds
// something other than a number, boolean or text (written by an older program).
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

// One value of a message's refs object: a boolean, a number (JSON numbers are
// doubles, as the wire has them), a text, or any other JSON value verbatim.
using RefValue = std::variant<bool, double, std::string, RawJSON>;
// Refs keyed by name; std::map keeps the keys in byte order, which is the order
// in which every JSON form writes them.
using Refs = std::map<std::string, RefValue>;

// Delivery states stored in message_recipients.delivery_state, and the state
// the sender's own listing shows.
inline constexpr std::string_view kStateUnclaimed = "unclaimed";
inline constexpr std::string_view kStateClaimed = "claimed";
inline constexpr std::string_view kStateAcked = "acked";
inline constexpr std::string_view kStateReleased = "released";
inline constexpr std::string_view kStateSent = "sent";

// Message sources.
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceCloud = "pellmor";

struct MessageBody {
  std::string format;
  std::string content;
  bool operator==(const MessageBody&) const = default;
};

struct MessageSessionScope {
  std::optional<std::string> type;
  std::optional<std::string> id;
  bool operator==(const MessageSessionScope&) const = default;
};

// The delivery state of a message for its recipient. Every member is written
// in JSON, as null when absent.
struct MessageDelivery {
  std::string state;
  std::optional<std::string> claim_holder;
  std::optional<std::string> session_id;
  MessageSessionScope session_scope;
  std::optional<std::string> session_generation;
  std::optional<std::string> read_at;
  std::optional<std::string> lease_expires_at;
  bool operator==(const MessageDelivery&) const = default;
};

// One stored message for one recipient profile, as the store and the socket
// return it.
struct MessageEnvelope {
  std::string id;
  int version = 1;
  std::string kind;
  std::string source;
  std::string profile;  // the recipient
  std::string bot_name;
  std::string bot_id;        // left out of JSON when empty
  std::string bot_agent_id;  // left out of JSON when empty
  std::string from;
  std::vector<std::string> to;  // exactly one: "@" + profile
  std::optional<std::string> thread_id;
  std::string created_at;
  MessageBody body;
  Refs refs;
  MessageDelivery delivery;
  bool operator==(const MessageEnvelope&) const = default;
};

// The short form of a ready message (messages.wait, ready-queue dispatch).
struct MessageWaitSummary {
  std::string message_id;
  std::string profile;
  std::string bot_name;
  std::string bot_id;        // left out when empty
  std::string bot_agent_id;  // left out when empty
  std::string kind;
  std::string source;
  std::string created_at;
  Refs refs;                                    // left out when empty
  std::optional<std::string> lease_expires_at;  // left out when absent; never for cloud messages
  bool operator==(const MessageWaitSummary&) const = default;
};

// The selection of an inbox query. An empty text or list sets no condition.
struct InboxFilter {
  std::string profile;
  std::string bot_name;
  std::string bot_id;
  std::string bot_agent_id;
  // When a bot-identity condition applies, leave out the profile condition.
  bool match_identity_across_profiles = false;
  std::string source;
  std::string state;
  std::string claim_holder;
  // Only rows whose lease is live now.
  bool live_lease_only = false;
  // Page size: 1..200, anything else means 50.
  int64_t limit = 0;
  // A message id after which the page starts.
  std::string cursor;
  std::vector<std::string> kinds;
};

// One resolved recipient of a local send.
struct LocalMessageRecipient {
  std::string profile;
  std::string bot_name;
  std::string bot_id;
  std::string bot_agent_id;
};

// The input of one local send.
struct LocalMessageInput {
  std::string from_profile;
  std::string from_bot_id;
  std::string from_bot_agent_id;
  std::vector<LocalMessageRecipient> recipients;
  std::string body_format;  // empty means "markdown"
  std::string body_content;
  std::optional<Refs> refs;  // absent means {}
  std::optional<std::string> thread_id;  // absent or empty means no thread
  std::string idempotency_key;  // empty means no outbox row
  Time created_at{};            // zero means now
};

// A message that was stored but whose spool step or hand-over to its consumer
// failed (filled in by the send handler).
struct MessageDispatchError {
  std::string message_id;
  std::string profile;
  std::string code;
  std::string message;
  bool retryable = false;
};

// The result of a local send.
struct LocalMessageSendResult {
  std::string outbox_id;                  // the idempotency key
  std::vector<MessageEnvelope> messages;  // in recipient order, delivery "sent"
  std::vector<MessageDispatchError> dispatch_errors;
  bool replayed = false;
};

// A leased cloud notification to store as a local message.
struct CloudMessageInput {
  std::string id;
  std::string profile;
  std::string bot_name;
  std::string bot_id;
  std::string bot_agent_id;
  std::string kind;
  std::string sender;
  std::string body_format;  // empty means "markdown"
  std::string body_content;
  std::optional<Refs> refs;
  std::optional<std::string> thread_id;
  std::string notification_id;
  std::string created_at;        // RFC 3339; empty means the ingest time
  std::string lease_expires_at;  // RFC 3339; required
  Time ingested_at{};            // zero means now
};

// What a claim (messages.receive and its siblings) hands to the store.
struct ClaimRequest {
  std::string profile;
  std::string message_id;
  std::string claim_holder;
  // The claimant's session; empty means absent (stored as NULL).
  std::string session_id;
  std::string session_scope_type;
  std::string session_scope_id;
  std::string session_generation;
  // Zero or less means 600 s.
  std::chrono::nanoseconds lease_ttl{0};
  Time now{};
};

}  // namespace pellmorbus
