// Lexical path helpers of the home subsystem (Go path/filepath semantics).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus::detail {

std::string CleanPath(std::string_view p);
std::string DirPath(std::string_view p);
std::string BasePath(std::string_view p);
std::string JoinPath(std::string_view a, std::string_view b);
base::Result<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace pellmorbus::detail
