// The local sync version 2 gate as the command program asks it (agent
// enrollment, the agent-team workers, the daemon's sync workers and
// options, `sync once`, `sync write enable`, the Docker runtime image). The
// sync engine asks the same implementation under its own names.
#pragma once

#include <string_view>

namespace pellmor::cmd {

// Whether local sync v2 is on for the origin (may be empty).
bool localSyncV2EnabledForOrigin(std::string_view origin);
// Whether the origin's host is one of the default-off hosts.
bool localSyncV2DefaultOffOrigin(std::string_view origin);

}  // namespace pellmor::cmd
