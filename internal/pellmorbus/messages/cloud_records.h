// The answers of the receive and wait operations, and the replay-protection
// object that a cloud message carries to its receiver.
#pragma once

#include <optional>
#include <string>

#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

// What a receiver needs to answer a cloud notification at most once.
struct CloudReplayProtection {
  std::string key;  // "nrp_" + 32 hex digits
  std::string target_type;  // "comment", "suggestion", "thread" or "document"
  std::string target_id;    // may be empty
  std::string intent = "visible_response";
  bool operator==(const CloudReplayProtection&) const = default;
};

// The result of "messages.receive" (also the result of a rewake).
struct MessageReceiveAnswer {
  MessageEnvelope message;  // claimed, or acknowledged when replay_skipped
  std::optional<CloudReplayProtection> replay_protection;
  bool replay_skipped = false;
  std::string skip_outcome;
};

// The result of "messages.wait".
struct MessageWaitAnswer {
  enum class Kind { Timeout, ClaimLost, Summary, Received };
  Kind kind = Kind::Timeout;
  std::optional<MessageWaitSummary> summary;   // Summary
  std::optional<MessageReceiveAnswer> received;  // Received
};

// The outcome of skipTerminalCloudReplay.
struct TerminalReplaySkip {
  bool skipped = false;
  std::string outcome;
  std::optional<MessageEnvelope> acked;
};

// The outcome of rejectStaleCloudFerlinsTaskMutationWithoutHoldingLocks.
struct StaleTaskRejection {
  bool rejected = false;
  std::optional<SocketError> error;
  MessageEnvelope message;  // the current message (read again when the locks were dropped)
};

}  // namespace pellmorbus
