/*
 * Wraps the process environment calls so that a failed change comes back as an error naming the
 * variable.
 */
#include "cmd/pellmor/shell/env.h"

#include <cerrno>
#include <cstdlib>

#include "internal/base/base_seams.h"

namespace pellmor::cmd {

std::optional<std::string> LookupEnv(std::string_view name) { return base::LookupEnv(name); }

// Unset and empty look the same here; LookupEnv keeps them apart.
std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

base::Error Setenv(std::string_view name, std::string_view value) {
  std::string key(name);
  // A view need not be null-terminated, hence the copies.
  if (::setenv(key.c_str(), std::string(value).c_str(), 1) != 0) return base::Error::FromErrno("setenv " + key, errno);
  return {};
}

base::Error Unsetenv(std::string_view name) {
  std::string key(name);
  if (::unsetenv(key.c_str()) != 0) return base::Error::FromErrno("unsetenv " + key, errno);
  return {};
}

}  // namespace pellmor::cmd
