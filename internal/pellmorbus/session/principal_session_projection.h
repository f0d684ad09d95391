// The small home a Docker session's runtime sees instead of the account
// home: the session's record and capability file, rewritten for the
// container's view, written fresh on the host for every launch.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

// The container's documents mount.
inline constexpr std::string_view kPrincipalContainerDocsDir = "/docs";

// Empties projectionDir and writes the projected record and capability file
// there; the record names paths as the container sees them from
// containerHome. Writes never replace a file.
base::Result<SessionRecord> ProjectSessionCapability(const std::string& projectionDir, const std::string& containerHome,
                                                     const Paths& host, const SessionRecord& record);

// A working directory as the container sees it: "/docs" or a clean path
// below it; anything else outside the mount becomes "/docs".
base::Result<std::string> PrincipalContainerWorkingDir(std::string_view workingDir);

}  // namespace pellmorbus
