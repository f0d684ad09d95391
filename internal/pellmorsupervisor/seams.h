// Every touch point of package pellmorsupervisor with the world outside the
// process. Each is a replaceable function value whose default is the real
// operation (most defer to the base library's own seams); tests replace one
// for a scope with base::ScopedOverride.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/seams.h"

namespace pellmorsupervisor {

// The current user's home directory (the default supervisor root lives in it).
extern base::Seam<base::Result<std::string>()> UserHomeDir;

// The wall clock.
extern base::Seam<std::chrono::system_clock::time_point()> Now;

// kill(2): 0 on success, else the errno.
extern base::Seam<int(pid_t pid, int sig)> Kill;

// The supervisor's own environment ("KEY=value" entries), which validation
// runs and children start from.
extern base::Seam<std::vector<std::string>()> Environ;

// The system's folder for temporary files ($TMPDIR, else /tmp).
extern base::Seam<std::string()> TempDir;

// The npm registry's origin ("https://host[:port]"). Tests point it at their
// fake; the program has no setting for it.
extern base::Seam<std::string()> RegistryOrigin;

// Every HTTP request of the registry and policy clients.
extern base::Seam<base::Result<base::HTTPResponse>(const base::Context&, const base::HTTPRequest&)> HTTPDo;

// The machine's host name ("" when it cannot be read).
extern base::Seam<std::string()> Hostname;

// Test hook: runs between the no-follow status check and the open of a
// bounded read, with the path (a test swaps the file here). Does nothing by
// default.
extern base::Seam<void(const std::string& path)> BoundedReadAfterStat;

// Test hook: sees each attempt of a handoff's timer recovery (home, handoff
// id, the attempt's answer, and whether the timer tries again). Does nothing
// by default.
extern base::Seam<void(const std::string& home, const std::string& id, const std::string& error, bool again)>
    HandoffRecoveryAttempted;

}  // namespace pellmorsupervisor
