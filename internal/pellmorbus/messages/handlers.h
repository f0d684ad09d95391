// The daemon's handlers of the local message operations: send, wait,
// receive, renew, ack, release, list and sent. The daemon owns one
// MessageHandlers and routes those operations to Handle; the handlers reach
// the daemon's store, locks, loaded profiles and log through MessageDaemonRefs.
//
// Lock order: profile-identity read lock (expected credential fingerprint),
// then the session lock (session auth), then the bus lock. The session lock
// is never requested while the bus lock is held.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/messages/authority.h"
#include "internal/pellmorbus/messages/services.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class Store;

// One bot of the loaded agent-team registry (keyed by its registry name).
struct MessageBot {
  std::string name;
  std::string handle;
  std::string bot_id;
  std::string bot_agent_id;
  std::vector<std::string> slug_aliases;
  std::vector<std::string> handle_aliases;
  bool managed_session = false;
};

// The loaded profiles as the handlers see them; guarded by the daemon's
// profile-state lock.
struct MessageProfiles {
  std::map<std::string, MessageBot> bots;
  // Loaded agent profile handle → credential fingerprint.
  std::map<std::string, std::string> fingerprints;
};

using LogFields = std::vector<std::pair<std::string, std::string>>;

struct MessageDaemonRefs {
  Paths paths;
  Store* store = nullptr;
  std::mutex* bus_lock = nullptr;
  std::mutex* session_lock = nullptr;
  std::shared_mutex* profile_identity_lock = nullptr;
  std::shared_mutex* profile_state_lock = nullptr;
  const MessageProfiles* profiles = nullptr;
  MessageSessionManager* sessions = nullptr;  // null: no managed sessions
  MessageNativeCodex* codex = nullptr;        // null: nothing bound
  // level ("info", "warn"), event, fields. May be empty.
  std::function<void(std::string_view, std::string_view, const LogFields&)> log;
  // When set, takes a delivery lock ("bus" or "session") for the request
  // with the daemon's lock-wait watchdog, traced under op when that is a
  // diagnostic operation; else the handlers lock plainly.
  std::function<std::unique_lock<std::mutex>(std::string_view lock, const SocketRequest& req, std::string_view op)>
      lock_for_request;
};

class MessageHandlers {
 public:
  explicit MessageHandlers(MessageDaemonRefs refs);

  // Whether Handle answers this operation.
  static bool Handles(std::string_view op);
  // Runs one gated and authorized request of a message operation and builds
  // its answer.
  SocketResponse Handle(const base::Context& ctx, const SocketRequest& req);

  // The handlers, for the daemon and for tests.
  SocketResult<LocalMessageSendResult> sendMessages(const base::Context& ctx, const SocketRequest& req);
  SocketResult<std::optional<MessageWaitSummary>> waitMessage(const base::Context& ctx, const SocketRequest& req);
  // Re-reads a message under the bus lock and checks that it is a local
  // message of the caller's bot.
  SocketResult<MessageEnvelope> readOwnedLocalMessageLocked(const SocketRequest& req,
                                                            const messageAuthority& authority,
                                                            const std::string& id);
  SocketResult<MessageEnvelope> receiveMessage(const SocketRequest& req);
  SocketResult<MessageEnvelope> renewMessage(const SocketRequest& req);
  SocketResult<MessageEnvelope> ackMessage(const SocketRequest& req);
  SocketResult<MessageEnvelope> releaseMessage(const SocketRequest& req);
  SocketResult<std::vector<MessageEnvelope>> listMessages(const SocketRequest& req);
  SocketResult<std::vector<MessageEnvelope>> sentMessages(const SocketRequest& req);

  // Authority and lookups.
  SocketResult<std::unique_lock<std::mutex>> lockSessionAuthIfNeeded(const SocketRequest& req);
  SocketResult<messageAuthority> messageMutationAuthority(const SocketRequest& req);
  SocketResult<messageAuthority> messageListAuthority(const SocketRequest& req) { return messageMutationAuthority(req); }
  SocketResult<messageAuthority> resolveSenderAuthority(const SocketRequest& req);
  SocketResult<messageAuthority> ownerSelectedAuthority(const SocketRequest& req);
  SocketResult<InboxFilter> messageListFilter(const SocketRequest& req);
  std::optional<SocketError> requireMessageBotScope(const SocketRequest& req, const messageAuthority& authority,
                                                    const MessageEnvelope& message);
  SocketResult<std::vector<LocalMessageRecipient>> resolveRecipients(const std::vector<std::string>& to);
  SocketResult<MessageBot> botByName(std::string_view selector);
  SocketResult<MessageBot> botByProfile(std::string_view handle);
  std::optional<SocketError> requireExpectedCredentialFingerprint(const SocketRequest& req);
  SocketResult<std::shared_lock<std::shared_mutex>> lockExpectedCredentialFingerprint(const SocketRequest& req);

  // Dispatch of stored messages to their consumers.
  std::vector<MessageDispatchError> dispatchLocalBusMessages(const base::Context& ctx,
                                                             const std::vector<MessageEnvelope>& messages,
                                                             bool replayed);
  std::optional<SocketError> dispatchLocalBusMessage(const base::Context& ctx, bool replayed,
                                                     const MessageEnvelope& message);
  std::vector<MessageDispatchError> writeMessageSpoolForSendResult(const SocketRequest& req,
                                                                   const std::vector<MessageEnvelope>& messages);

 private:
  enum class Finish { Ack, Release };
  SocketResult<MessageEnvelope> finishMessage(const SocketRequest& req, Finish how);
  std::unique_lock<std::mutex> lockBus(const SocketRequest& req, std::string_view op);
  void log(std::string_view level, std::string_view event, const LogFields& fields);
  void syncSpool(const MessageEnvelope& message, std::string_view reason);
  MessageSessionManager& sessions();
  MessageNativeCodex& codex();

  MessageDaemonRefs refs_;
  InertSessionManager inert_sessions_;
  InertNativeCodex inert_codex_;
};

}  // namespace pellmorbus
