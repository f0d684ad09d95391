// Comparisons of a stored pairing credential with a selected account.
#pragma once

#include <string>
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

// Whether a credential belongs to a signed-in account: the account ids when
// both are set, else the handles when both are set (ignoring case), else
// only a credential without account metadata.
bool daemonAuthMatchesAccount(std::string_view accountKey, std::string_view handle, const DaemonAuth& auth);
bool daemonAuthHasAccountMetadata(const DaemonAuth& auth);
// The owner handle, else the account id, else "unknown".
std::string daemonAuthDisplayAccount(const DaemonAuth& auth);

}  // namespace pellmorbus
