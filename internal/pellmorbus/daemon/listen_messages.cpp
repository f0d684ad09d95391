#include "internal/pellmorbus/daemon/listen_messages.h"

#include "internal/pellmorbus/daemon/daemon.h"

namespace pellmorbus {

namespace {

class daemonListenRegistry final : public MessageListenRegistry {
 public:
  explicit daemonListenRegistry(ListenerRegistry registry) : registry_(std::move(registry)) {}

  std::function<void()> RegisterPullWaiter(const PullWaiterIdentity& id) override {
    return registry_.registerPullWaiter(id.profile, id.session_id, id.session_generation);
  }

  std::optional<std::string> ListenClaimHolder(std::string_view profile) override {
    auto claim = registry_.claimFor(std::string(profile));
    if (!claim) return std::nullopt;
    return claim->ClaimedBy;
  }

 private:
  ListenerRegistry registry_;  // a copy shares the daemon's maps
};

}  // namespace

std::unique_ptr<MessageListenRegistry> NewMessageListenRegistry(Daemon& d) {
  return std::make_unique<daemonListenRegistry>(d.listenerRegistry());
}

}  // namespace pellmorbus
