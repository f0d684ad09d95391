// The local sync version 2 gate as the sync engine asks it: the device-code
// start and the push eligibility of the broad write scope consult it. One
// implementation serves the engine and the command program (the home
// package's); these are the engine's names for it.
#pragma once

#include <string>
#include <string_view>

namespace pellmorsync::detail {

// Whether local sync v2 is on for the origin (may be empty). Reads the
// environment at every call.
bool localSyncV2ClientEnabled(std::string_view origin);
// Whether the origin's host is one of the default-off hosts.
bool localSyncV2ClientDefaultOffOrigin(std::string_view origin);
// The PELLMOR_IO_LOCAL_SYNC_V2 value a service definition records: "",
// "true" or "false".
std::string localSyncV2ServiceOverride();

}  // namespace pellmorsync::detail
