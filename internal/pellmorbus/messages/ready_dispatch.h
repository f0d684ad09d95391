// Dispatch of ready-queue heads: the oldest ready message of every managed
// bot (and every native Codex poller target) handed to its consumer. Used at
// start-up and after the controlled native-Codex start-up.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/messages/services.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

struct ReadyQueueRefs {
  Store* store = nullptr;
  std::mutex* bus_lock = nullptr;
  std::mutex* session_lock = nullptr;
  std::shared_mutex* profile_state_lock = nullptr;
  const MessageProfiles* profiles = nullptr;
  MessageSessionManager* sessions = nullptr;  // null: no managed sessions
  MessageNativeCodex* codex = nullptr;        // null: nothing bound
  // Native Codex poller targets (profile, bot name); may be empty.
  std::vector<std::pair<std::string, std::string>> codex_targets;
  // When set, takes a delivery lock ("bus" or "session") for the dispatch's
  // internal request with the daemon's lock-wait watchdog.
  std::function<std::unique_lock<std::mutex>(std::string_view lock, const SocketRequest& req)> lock_for_request;
};

// The internal request under which a dispatch step is traced.
SocketRequest ReadyQueueDispatchRequest(std::string_view profile, std::string_view message_id);

// Every target's head; errors of one target do not stop the others.
std::vector<MessageDispatchError> DispatchReadyQueueHeads(const base::Context& ctx, const ReadyQueueRefs& refs);

// One target's head: the message id handed on (may be empty) and an error.
std::pair<std::string, std::optional<SocketError>> DispatchReadyQueueHead(const base::Context& ctx,
                                                                          const ReadyQueueRefs& refs,
                                                                          std::string_view profile,
                                                                          std::string_view bot_name);

}  // namespace pellmorbus
