// Reading and changing the process environment. The dispatcher is the only
// code that changes the selector variables, before any command work starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmor::cmd {

std::optional<std::string> LookupEnv(std::string_view name);
// "" when unset.
std::string Getenv(std::string_view name);
base::Error Setenv(std::string_view name, std::string_view value);
base::Error Unsetenv(std::string_view name);

}  // namespace pellmor::cmd
