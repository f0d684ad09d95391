// What the message handlers ask of the agent session manager and of native
// Codex delivery. The daemon's composition fills these in; until those
// subsystems exist the inert defaults answer "no managed session" and "not
// bound", so ready messages wait in their queue.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/pellmorbus/messages/authority.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

// What the handlers read of a session record.
struct MessageSessionRecord {
  std::string session_id;
  std::string generation;
  std::string profile;
  std::string bot_name;
  std::string bot_id;
  std::string bot_agent_id;
  std::string scope_type;
  std::string scope_id;
  std::string state;  // "alive", "starting", ...
  bool daily_reset_requested = false;
};

class MessageSessionManager {
 public:
  virtual ~MessageSessionManager() = default;
  // Verifies a session auth against its record and capability file for the
  // states "alive" and "starting"; no lock of its own.
  virtual SocketResult<MessageSessionRecord> VerifySessionCapability(const SocketAuth& auth) = 0;
  // Session lock held: checks (and recovers) the live terminal session.
  virtual SocketResult<MessageSessionRecord> SyncSessionLivenessLocked(bool recover,
                                                                        const MessageSessionRecord& record) = 0;
  // Session lock held: the runtime of the session is still trusted.
  virtual std::optional<SocketError> VerifySessionRuntimeTrustLocked(const MessageSessionRecord& record) = 0;
  // Session lock held: the live managed session of the bot, launched when
  // needed. Answers the record (none: no session) and whether it nudged.
  struct Ensured {
    std::optional<MessageSessionRecord> record;
    bool nudged = false;
  };
  virtual SocketResult<Ensured> EnsureManagedSessionLocked(const base::Context& ctx, std::string_view profile,
                                                           std::string_view bot_name,
                                                           std::optional<std::string> message_id) = 0;
  // Session lock held: nudges the session's ready-queue head when idle.
  virtual std::optional<SocketError> NudgeReadyQueueHeadIfIdleLocked(const base::Context& ctx, bool replayed,
                                                                     const MessageSessionRecord& record) = 0;
  // Nudges the next ready message of a session authority (session lock not
  // held); errors are dropped by callers.
  virtual void NudgeNextReadyForAuthority(const messageAuthority& authority) = 0;
  // The records that may block automatic nudges.
  virtual std::vector<SessionNudgeState> AutomaticNudgeBlockRecords() = 0;
};

class MessageNativeCodex {
 public:
  virtual ~MessageNativeCodex() = default;
  virtual bool ConflictBlocked(std::string_view profile) = 0;
  virtual bool BoundForDelivery(const base::Context& ctx, std::string_view profile, std::string_view bot_name) = 0;
  // Delivers the bound profile's head; answers the message id and an error.
  virtual std::pair<std::string, std::optional<SocketError>> DispatchQueueHead(const base::Context& ctx,
                                                                               std::string_view profile,
                                                                               std::string_view bot_name) = 0;
  virtual void WakePoller(std::string_view profile, std::string_view bot_name) = 0;
};

// No managed sessions: session auth is refused, dispatch finds no session.
class InertSessionManager : public MessageSessionManager {
 public:
  SocketResult<MessageSessionRecord> VerifySessionCapability(const SocketAuth&) override {
    return std::unexpected(MakeSocketError("FORBIDDEN", "invalid session capability"));
  }
  SocketResult<MessageSessionRecord> SyncSessionLivenessLocked(bool, const MessageSessionRecord& r) override {
    return r;
  }
  std::optional<SocketError> VerifySessionRuntimeTrustLocked(const MessageSessionRecord&) override {
    return std::nullopt;
  }
  SocketResult<Ensured> EnsureManagedSessionLocked(const base::Context&, std::string_view, std::string_view,
                                                   std::optional<std::string>) override {
    return Ensured{};
  }
  std::optional<SocketError> NudgeReadyQueueHeadIfIdleLocked(const base::Context&, bool,
                                                             const MessageSessionRecord&) override {
    return std::nullopt;
  }
  void NudgeNextReadyForAuthority(const messageAuthority&) override {}
  std::vector<SessionNudgeState> AutomaticNudgeBlockRecords() override { return {}; }
};

// No profile is bound to a Codex thread.
class InertNativeCodex final : public MessageNativeCodex {
 public:
  bool ConflictBlocked(std::string_view) override { return false; }
  bool BoundForDelivery(const base::Context&, std::string_view, std::string_view) override { return false; }
  std::pair<std::string, std::optional<SocketError>> DispatchQueueHead(const base::Context&, std::string_view,
                                                                       std::string_view) override {
    return {"", std::nullopt};
  }
  void WakePoller(std::string_view, std::string_view) override {}
};

}  // namespace pellmorbus
