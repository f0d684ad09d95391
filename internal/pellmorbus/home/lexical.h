// Older spellings of the lexical path helpers; new code uses
// internal/base/path.h (base::filepath) directly.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/path.h"

namespace pellmorbus::detail {

inline std::string CleanPath(std::string_view p) { return base::filepath::Clean(p); }
inline std::string DirPath(std::string_view p) { return base::filepath::Dir(p); }
inline std::string BasePath(std::string_view p) { return base::filepath::Base(p); }
inline std::string JoinPath(std::string_view a, std::string_view b) {
  return base::filepath::Join(a, b);
}
inline base::Result<std::string> RelPath(std::string_view base, std::string_view target) {
  return base::filepath::Rel(base, target);
}

}  // namespace pellmorbus::detail
