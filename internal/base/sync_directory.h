// Making a directory's entries durable.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace base {

// Opens the directory dir, fsyncs it and closes it. The error is the open's,
// else the fsync's, else the close's.
Error SyncDirectory(const std::string& dir);

}  // namespace base
