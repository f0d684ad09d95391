// The repair's view of native Codex delivery (messages/codex_repair.h):
// the bindings, their current attempts' messages, the terminal-settlement
// marks and the settlement of an attempt whose message the repair
// acknowledged or released. It reaches the delivery weakly, so the repair
// services the delivery keeps do not keep the delivery alive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/pellmorbus/messages/codex_repair.h"

namespace pellmorbus {

class CodexListenDelivery;

// The key of a message's terminal settlements: the profile, one NUL byte,
// the local message id.
std::string codexListenSettlementKey(std::string_view profile, std::string_view message_id);

class CodexListenRepairAccess final : public CodexRepairAccess {
 public:
  explicit CodexListenRepairAccess(std::weak_ptr<CodexListenDelivery> delivery) : delivery_(std::move(delivery)) {}
  // Borrows a delivery that outlives the access.
  explicit CodexListenRepairAccess(CodexListenDelivery& borrowed) : borrowed_(&borrowed) {}

  base::Result<std::vector<CodexRepairBinding>> ListBindings(const base::Context& ctx) override;
  base::Result<std::optional<CodexRepairBinding>> BindingForProfile(const base::Context& ctx,
                                                                    std::string_view profile) override;
  base::Result<std::optional<std::string>> AttemptMessageID(const base::Context& ctx,
                                                            std::string_view attempt_id) override;
  SettlementEnd BeginTerminalSettlement(std::string_view profile, std::string_view message_id) override;
  std::optional<SocketError> SettleTerminalMessage(std::string_view reason, const MessageEnvelope& message) override;

 private:
  std::shared_ptr<CodexListenDelivery> delivery() const;

  std::weak_ptr<CodexListenDelivery> delivery_;
  CodexListenDelivery* borrowed_ = nullptr;
};

}  // namespace pellmorbus
