// Finding a program to run: only an executable that nobody but the user (or
// root) can change, reached through trusted directories, is ever run, and
// callers run the resolved real path, never the name. Programs the daemon
// starts get a reduced environment without credentials or search path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// The variables that pin the multiplexer programs.
inline constexpr std::string_view kTmuxBinEnv = "PELLMOR_IO_TMUX_BIN";
inline constexpr std::string_view kZelkBinEnv = "PELLMOR_IO_ZELK_BIN";

// A bare name is looked up on PATH (the lookup's error as it is); a path
// must be absolute. The path as found must sit in a trusted directory (a
// symbolic link there must be the user's or root's), and the program it
// resolves to must be a trusted executable. Errors name the label.
base::Result<std::string> ResolveTrustedExecutable(std::string_view nameOrPath, std::string_view label);

namespace detail {

// The extra directories, the directory of the configured path (a bare name
// gives none), the system directories, then ~/.local/bin and ~/bin; cleaned,
// without repeats, and without any that fails the trusted search-directory
// check. Computed anew on every call.
std::vector<std::string> trustedExecutableSearchDirs(std::string_view configuredPath,
                                                     const std::vector<std::string>& extraDirs);
// The same list joined with ":", the PATH of agent runtimes.
std::string trustedRuntimeSearchPath(std::string_view configuredPath, const std::vector<std::string>& extraDirs);

// Like ResolveTrustedExecutable, but a bare name is looked up only in dirs,
// never on PATH (wrapper scripts are skipped); no candidate gives an error
// wrapping errExecutableNotFound that names envVar.
base::Result<std::string> resolveTrustedExecutableWithSearchAndEnv(std::string_view nameOrPath,
                                                                   std::string_view label,
                                                                   const std::vector<std::string>& dirs,
                                                                   std::string_view envVar);

// A regular file (links followed) whose first two bytes are "#!".
bool looksLikeWrapperScript(const std::string& path);

// A directory a session or runtime starts in (or a home exported to it):
// private to the user, no symbolic link, under trusted parents; returns its
// real path.
base::Result<std::string> resolveTrustedTmuxLaunchDir(std::string_view dir, std::string_view label);

// Keeps, in order and once per name, TERM, USER, HOME, LANG, LOGNAME,
// COLORTERM, TERM_PROGRAM, PELLMOR_IO_SUPERVISED and LC_* entries whose
// values are safe; drops everything else.
std::vector<std::string> safeProcessEnv(const std::vector<std::string>& environ);
// At most 4096 bytes, no CR, LF or NUL, nothing secret-looking.
bool isSafeProcessEnvValue(std::string_view value);

// This process's environment as NAME=value entries.
std::vector<std::string> currentEnviron();

// The running program's own absolute, cleaned path (see presentSelfExecutable).
base::Result<std::string> pellmorExecutablePath(const Paths& paths);

// self, this process's executable as the kernel names it; an error naming
// the path and the restart of the daemon of paths (its commands as the
// person types them) when it was replaced or removed since the daemon
// started.
base::Result<std::string> presentSelfExecutable(std::string self, const Paths& paths);

}  // namespace detail
}  // namespace pellmorbus
