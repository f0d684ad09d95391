// IANA time-zone names, checked against the system's time-zone database (the
// TZif files of the zoneinfo directories). The C++ library of this toolchain
// carries no zone database of its own, so the files are read directly.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace base {

// Succeeds when name is "UTC" or names a zone of the system's database: a
// name of path elements made of A-Z a-z 0-9 "_" "+" "-" and "." (an element
// never starts with "." or "-"), found as a TZif file below one of the
// zoneinfo directories. Names that could leave those directories (absolute
// paths, "..", backslashes, empty elements) are refused before any file is
// looked at. Errors: "time: invalid location name" for a name outside the
// rule, "unknown time zone <name>" for a name the database does not hold.
Error LoadTimeZone(std::string_view name);

}  // namespace base
