// The status of a path that may not be there.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace base {

// Lstat (a final link not followed), with nullopt when no entry stands at
// path; any other failure is the error.
inline Result<std::optional<Stat>> LstatIfPresent(const std::string& path) {
  auto st = Lstat(path);
  if (st) return std::optional<Stat>(std::move(*st));
  if (Is(st.error(), ErrNotExist)) return std::optional<Stat>();
  return std::unexpected(st.error());
}

}  // namespace base
