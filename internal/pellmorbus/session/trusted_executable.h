// Finding a program to run: only an executable that nobody but the user (or
// root) can change, reached through trusted directories, is ever run, and
// callers run the resolved real path, never the name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus {

// A bare name is looked up on PATH (the lookup's error as it is); a path
// must be absolute. The path as found must sit in a trusted directory (a
// symbolic link there must be the user's or root's), and the program it
// resolves to must be a trusted executable. Errors name the label.
base::Result<std::string> ResolveTrustedExecutable(std::string_view nameOrPath, std::string_view label);

}  // namespace pellmorbus
