// The handlers' view of a loaded profile state: the registry bots and the
// credential fingerprint of every loaded agent profile.
#pragma once

#include "internal/pellmorbus/messages/handlers.h"
#include "internal/pellmorbus/protocol/profiles.h"

namespace pellmorbus {

// Rebuild it (under the profile-state write lock) whenever the daemon loads
// or reloads its profiles.
MessageProfiles MessageProfilesFromState(const ProfileState& state);

}  // namespace pellmorbus
