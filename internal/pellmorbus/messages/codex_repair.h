// Native Codex delivery around a changing repair. A repair may acknowledge
// or release a message that a native Codex delivery attempt owns; before its
// passes it marks the current attempt's message of every binding as under
// terminal settlement (so the attempt's lease keeper takes a failed renewal
// as retryable), and after both delivery locks are released it completes or
// abandons the attempts whose message ended acknowledged or released.
//
// Bindings and attempts belong to native Codex listen; the repair reaches
// them through CodexRepairAccess. Until that subsystem is composed in, the
// inert access has no bindings and every step does nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/records.h"

namespace pellmorbus {

class Store;

// Ends one terminal-settlement mark; call it exactly once.
using SettlementEnd = std::function<void()>;

// One native Codex binding as the repair reads it.
struct CodexRepairBinding {
  std::string profile;
  std::string current_attempt_id;  // empty: no attempt in flight
};

class CodexRepairAccess {
 public:
  virtual ~CodexRepairAccess() = default;
  // The bindings, ordered by profile.
  virtual base::Result<std::vector<CodexRepairBinding>> ListBindings(const base::Context& ctx) = 0;
  // The binding of one profile, or none.
  virtual base::Result<std::optional<CodexRepairBinding>> BindingForProfile(const base::Context& ctx,
                                                                            std::string_view profile) = 0;
  // The message id of an attempt: none when the attempt does not exist,
  // empty when it names no message.
  virtual base::Result<std::optional<std::string>> AttemptMessageID(const base::Context& ctx,
                                                                    std::string_view attempt_id) = 0;
  // Marks (profile, message) as under terminal settlement.
  virtual SettlementEnd BeginTerminalSettlement(std::string_view profile, std::string_view message_id) = 0;
  // Completes ("ack") or abandons ("release") the attempt owning the
  // message, under the binding's dispatch lock.
  virtual std::optional<SocketError> SettleTerminalMessage(std::string_view reason,
                                                           const MessageEnvelope& message) = 0;
};

// No bindings: nothing is marked or settled.
class InertCodexRepairAccess final : public CodexRepairAccess {
 public:
  base::Result<std::vector<CodexRepairBinding>> ListBindings(const base::Context&) override {
    return std::vector<CodexRepairBinding>{};
  }
  base::Result<std::optional<CodexRepairBinding>> BindingForProfile(const base::Context&,
                                                                    std::string_view) override {
    return std::optional<CodexRepairBinding>{};
  }
  base::Result<std::optional<std::string>> AttemptMessageID(const base::Context&, std::string_view) override {
    return std::optional<std::string>{};
  }
  SettlementEnd BeginTerminalSettlement(std::string_view, std::string_view) override { return [] {}; }
  std::optional<SocketError> SettleTerminalMessage(std::string_view, const MessageEnvelope&) override {
    return std::nullopt;
  }
};

// The marks for the current attempt of every binding. On an error the marks
// made so far are ended and none is returned.
base::Result<std::vector<SettlementEnd>> BeginCodexListenRepairSettlements(const base::Context& ctx,
                                                                          CodexRepairAccess& codex);

// One profile: the attempt's message, when acknowledged or released, is
// settled with the attempt.
std::optional<SocketError> SettleTerminalCodexListenAttemptForProfile(const base::Context& ctx, Store& store,
                                                                      CodexRepairAccess& codex,
                                                                      std::string_view profile);

// Every binding in order; the first failure is returned with its message.
base::Error SettleTerminalCodexListenAttempts(const base::Context& ctx, Store& store, CodexRepairAccess& codex);

}  // namespace pellmorbus
