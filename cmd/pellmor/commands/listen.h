// `pellmor listen`: attach an interactive Claude Code runtime to an agent
// handle by hand, outside the daemon's managed sessions, and manage the
// daemon's listen claims from the command line.
//
//   pellmor listen <handle> [--] [claude args...]   claim, run claude, release
//   pellmor listen handles [--home H] [--json]      the configured handles
//   pellmor listen claim|release [--home H] [--profile P] [--session S] [--force] [handle]
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

// The refusal of a listen command inside a complete managed session.
const base::Error& ErrListenFromManagedSession();

// The authorization of every listen request: owner auth for the profile
// (PELLMOR_IO_PROFILE when none is given and it is a handle), refused inside
// a managed session.
base::Result<pellmorbus::SocketAuth> ListenAuth(std::string profile, const Paths& paths);

// The listen.handles result as rows: handle, kind ("managed"/"free"), claim.
// "No configured handles.\n" when there are none.
std::string FormatListenHandlesTable(const nlohmann::json& result);

// "launch-<pid>": the claimant of a launch and its PELLMOR_IO_LISTEN_SESSION.
std::string ListenLaunchToken(pid_t pid);

// The launched child's environment: env without the managed-session
// variables, with PELLMOR_IO_LISTEN=1, PELLMOR_IO_PROFILE and
// PELLMOR_IO_LISTEN_SESSION set.
std::vector<std::string> ListenChildEnv(const std::vector<std::string>& env, const std::string& handle,
                                        const std::string& token);

// The default of the RunListenLaunchChild seam (seams.h): looks claude up on
// PATH, checks that it is a trusted executable, runs it on this terminal and
// passes a non-zero exit on as a CliExitError without a message.
base::Error DefaultRunListenLaunchChild(const Args& args, const std::vector<std::string>& env);

// Whether the process lives: false for pids of 0 or less; a process of
// another user counts as alive.
bool ProcessIsAlive(pid_t pid);

}  // namespace pellmor::cmd
