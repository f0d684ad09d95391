// The profiles the daemon serves: the agent profiles, aliases and agent-team
// registry loaded from the home, with the errors of the last load, and the
// agent-team home start-up chooses.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/registry.h"

namespace pellmorbus {

struct ServedProfiles;

// An empty profile state for the given agent-team home.
std::shared_ptr<const ServedProfiles> emptyServedProfiles(const std::string& ferlinsHome);

// The agent-team home of a starting daemon: the option, else the one the bus
// configuration names, else the default of the home. A bus configuration
// that cannot be read (not a regular file, not JSON, ...) counts as none;
// why is given in unreadable when asked for.
std::string resolveStartupFerlinsHome(const std::string& option, const Paths& paths,
                                      base::Error* unreadable = nullptr);

// Records the agent-team home in the bus configuration (version 2).
base::Error persistStartupFerlinsHome(const std::string& ferlinsHome, const Paths& paths);

// The handles only in next (added) and only in current (removed), sorted.
std::pair<std::vector<std::string>, std::vector<std::string>> diffProfileHandles(const AgentProfilesByHandle& current,
                                                                                const AgentProfilesByHandle& next);

}  // namespace pellmorbus
