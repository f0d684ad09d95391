// Typed local identifiers of the bus: request ids, operation, event, message,
// session and generation ids, and version-4 UUIDs. All come from the secure
// random source (the package's RandomRead seam); a failed read is returned
// unchanged and no identifier is made from a partial read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus {

// "req_" followed by 28 characters of A-Z, a-z, 0-9 and "-".
base::Result<std::string> GenerateSocketRequestID();

// A local id of kind "op", "evt", "msg", "sess" (random length 20 to 64,
// default 28) or "gen" (16 to 64, default 24); length 0 means the default.
base::Result<std::string> GenerateLocalID(std::string_view kind, size_t length);

// Checks id against the pattern of its kind.
base::Error ValidateLocalID(std::string_view kind, std::string_view id);

// A version-4 UUID in lower-case hexadecimal.
base::Result<std::string> GenerateUUIDv4();

}  // namespace pellmorbus
