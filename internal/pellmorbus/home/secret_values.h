// The secret-looking-value test as the home subsystem uses it.
#pragma once

#include <string_view>

namespace pellmorbus::detail {

// True when text holds an agent secret, key token, capability, claim,
// notification or mailbox token standing on its own.
bool homeContainsSecretValue(std::string_view text);

}  // namespace pellmorbus::detail
