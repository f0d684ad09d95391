// The base library's own touch points with the outside world. Each is a
// replaceable function value whose default is the real operation; tests swap
// one for a scope with base::ScopedOverride (see seams.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace base {

// The wall clock.
extern Seam<std::chrono::system_clock::time_point()> Now;

// Blocks the calling thread for the given duration (no-op when <= 0).
extern Seam<void(std::chrono::nanoseconds)> Sleep;

// The effective user id of the process.
extern Seam<uid_t()> Geteuid;

// The id of this process.
extern Seam<pid_t()> Getpid;

// The value of an environment variable, or nullopt when it is not set.
extern Seam<std::optional<std::string>(std::string_view)> LookupEnv;

// The value of an environment variable, "" when it is not set.
std::string Getenv(std::string_view name);

// The current user's home directory: $HOME when set and non-empty, otherwise
// the home of the effective user's password entry.
extern Seam<Result<std::string>()> UserHomeDir;

// Searches an executable like a shell would: a name with a slash is checked
// as is; a bare name is searched in the directories of $PATH (an empty entry
// means the current directory). The error of a failed search matches
// ErrExecNotFound; a match found through a relative PATH entry gives an error
// matching ErrExecDot (the program is not run from the current directory by
// accident).
extern Seam<Result<std::string>(std::string_view)> LookPath;

extern const Error ErrExecNotFound;  // "executable file not found in $PATH"
extern const Error ErrExecDot;       // "cannot run executable found relative to current directory"

// Fills the buffer from the operating system's secure random source.
extern Seam<Error(std::span<uint8_t>)> RandomRead;

// The operating system's name: "linux" or "darwin".
extern Seam<std::string()> OSName;

// How a Unix socket whose path does not fit a socket address is reached
// (unix_address.h): true for the names of /proc (Linux, with a /proc of this
// process's own), false for the private link directory (macOS).
extern Seam<bool()> UnixSocketProcNames;

// The directory that holds the private link directory of such sockets:
// "/tmp" (short, and present on Linux and macOS alike).
extern Seam<std::string()> UnixSocketLinkRoot;

}  // namespace base
