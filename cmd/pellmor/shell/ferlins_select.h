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

// Whether the text names the account's guide bot: "default" or the guide's
// slug, in any case, spaces trimmed.
bool IsDefaultGuideSlug(std::string_view text);
// Whether the entry is the guide bot by its name, its handle or the part of
// its handle after the first ".".
bool FerlinsCurrentDefaultIdentity(const pellmorbus::BotRegistryEntry& entry);
// The one managed (enabled) guide bot of the registry, if any; two are
// refused as ambiguous.
struct DefaultShortcut {
  bool Found = false;
  pellmorbus::BotRegistryEntry Entry;
};
base::Result<DefaultShortcut> SelectManagedDefaultFerlinsRunShortcut(const pellmorbus::BotsByName& registry);

}  // namespace pellmor::cmd
