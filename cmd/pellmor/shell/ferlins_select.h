// The lookups the commands make in the agent-team registry.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmor::cmd {

struct FerlinsSelection {
  bool Found = false;
  pellmorbus::BotRegistryEntry Entry;
};

// The one registry entry a selector names: by slug or profile, else (for a
// selector without ".") by the part of a handle after its first ".". Two
// candidates are refused as ambiguous.
base::Result<FerlinsSelection> SelectFerlinsEntryBySelector(const pellmorbus::BotsByName& registry,
                                                            std::string_view selector);

}  // namespace pellmor::cmd
