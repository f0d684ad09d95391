// `pellmor listen <handle>`'s launch of Claude Code under a claimed handle,
// in this order:
//   1. the handle claimed for "launch-<pid>" (best effort: only a refusal by
//      the daemon, or a managed session, stops the launch);
//   2. claude run on this terminal with the listening environment, while
//      interrupt, terminate and hang-up reach only the child;
//   3. the claim released once the child has ended.
// Also what every listen request shares: its authorization and the print of
// a refusal. The command's forms, flags and output are commands/listen.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

// How long a listen request waits for the daemon.
inline constexpr std::chrono::milliseconds kListenSocketTimeout{10000};

// The refusal of a listen command inside a complete managed session.
const base::Error& ErrListenFromManagedSession();

// The authorization of every listen request: owner auth for the profile
// (PELLMOR_IO_PROFILE when none is given and it is a handle), refused inside
// a managed session.
base::Result<pellmorbus::SocketAuth> ListenAuth(std::string profile, const Paths& paths);

// The whole response as two-space JSON on standard output, then the refusal
// as a CliSocketError.
base::Error PrintListenRefusal(const pellmorbus::SocketResponse& resp);

// Steps 1 to 3 for the handle with claude's arguments.
base::Error RunListenLaunch(const std::string& handle, const Args& args);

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
