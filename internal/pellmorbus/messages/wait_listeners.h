// The daemon's listener registry as the waits of the message handlers use
// it: pull waiters of rewake waits and the listen claims of handles.
#pragma once

#include "internal/pellmorbus/daemon/listen_registry.h"
#include "internal/pellmorbus/messages/wait.h"

namespace pellmorbus {

class DaemonListenRegistry final : public MessageListenRegistry {
 public:
  // The registry shares its state with the one it is copied from.
  explicit DaemonListenRegistry(ListenerRegistry registry) : registry_(std::move(registry)) {}
  std::function<void()> RegisterPullWaiter(const PullWaiterIdentity& id) override {
    return registry_.registerPullWaiter(id.profile, id.session_id, id.session_generation);
  }
  std::optional<std::string> ListenClaimHolder(std::string_view profile) override {
    auto claim = registry_.claimFor(std::string(profile));
    if (!claim) return std::nullopt;
    return claim->ClaimedBy;
  }

 private:
  ListenerRegistry registry_;
};

}  // namespace pellmorbus
