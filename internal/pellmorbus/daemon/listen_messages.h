// The daemon's listener registry as the message handlers see it: a rewake
// wait counts itself as a pull waiter and checks the listen claim of its
// profile.
#pragma once

#include <memory>

#include "internal/pellmorbus/messages/wait.h"

namespace pellmorbus {

class Daemon;

// Shares d's registry (and stays valid after d is gone).
std::unique_ptr<MessageListenRegistry> NewMessageListenRegistry(Daemon& d);

}  // namespace pellmorbus
