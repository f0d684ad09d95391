// Comparisons of a stored pairing credential with a selected account.
#pragma once

#include <string_view>

#include "internal/pellmorbus/home/daemon_auth.h"

namespace pellmorbus {

// The two base URLs as normalized origins, else as trimmed texts without
// trailing slashes.
bool sameBusPairBaseURL(std::string_view a, std::string_view b);

// An empty account name matches; a name that begins with "ag_" (any case) is
// compared with the credential's account id, any other with its owner
// handle, ignoring case; an empty credential field matches.
bool daemonAuthMatchesSavedAccount(std::string_view accountName, const DaemonAuth& auth);

}  // namespace pellmorbus
