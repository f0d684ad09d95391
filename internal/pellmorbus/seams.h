// Every touch point of package pellmorbus with the world outside the process.
// Each is a replaceable function value whose default is the real operation
// (most defer to the base library's own seams); tests replace one for a scope
// with base::ScopedOverride.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmorbus {

// Hard link (repeated on EINTR) used to publish a private file without
// replacing an existing one in an existing directory.
extern base::Seam<base::Error(const std::string& from, const std::string& to)> LinkFile;

// Rename that publishes a private file over its target.
extern base::Seam<base::Error(const std::string& from, const std::string& to)> RenameFile;

// The effective user id that every owner check compares with.
extern base::Seam<uid_t()> Geteuid;

// The operating system's name: "linux" or "darwin".
extern base::Seam<std::string()> OSName;

// The current user's home directory.
extern base::Seam<base::Result<std::string>()> UserHomeDir;

// The working directory, for making relative paths absolute.
extern base::Seam<base::Result<std::string>()> Getwd;

// Fills the buffer from the secure random source (tokens, identifiers).
extern base::Seam<base::Error(std::span<uint8_t>)> RandomRead;

}  // namespace pellmorbus
