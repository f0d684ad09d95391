// Reading a process's start time from /proc, the part of a process identity
// that tells two processes with one pid apart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus::detail {

// The start time (clock ticks since boot) from the text of /proc/<pid>/stat:
// field 22 of the line, counted after the last ")" so that a command name
// holding spaces or parentheses does not shift it. "invalid proc stat" when
// the fields are missing; the number's parse error otherwise.
base::Result<uint64_t> parseProcStatStartTime(std::string_view stat);

// Reads /proc/<pid>/stat and parses it; a missing file gives the read error
// (matching base::ErrNotExist).
base::Result<uint64_t> readProcStatStartTime(pid_t pid);

}  // namespace pellmorbus::detail
