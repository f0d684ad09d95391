// `pellmor listen`: attach an interactive Claude Code runtime to an agent
// handle by hand, outside the daemon's managed sessions, and manage the
// daemon's listen claims from the command line. The launch under a claimed
// handle is listen/launch.h.
//
//   pellmor listen <handle> [--] [claude args...]   claim, run claude, release
//   pellmor listen handles [--home H] [--json]      the configured handles
//   pellmor listen claim|release [--home H] [--profile P] [--session S] [--force] [handle]
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "internal/base/error.h"

namespace pellmor::cmd {

// The listen.handles result as rows: handle, kind ("managed"/"free"), claim.
// "No configured handles.\n" when there are none.
std::string FormatListenHandlesTable(const nlohmann::json& result);

}  // namespace pellmor::cmd
