#include "internal/pellmorbus/session/trusted_executable.h"

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/protocol/patterns.h"

namespace pellmorbus {

base::Result<std::string> ResolveTrustedExecutable(std::string_view nameOrPath, std::string_view label) {
  auto invalid = [&] { return std::unexpected(base::Error::New("invalid " + std::string(label))); };
  // 1.
  if (nameOrPath.empty() || nameOrPath.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
      detail::containsSecretValue(nameOrPath)) {
    return invalid();
  }
  // 2.
  std::string path(nameOrPath);
  if (nameOrPath.find('/') == std::string_view::npos) {
    BASE_ASSIGN_OR_RETURN(path, base::LookPath(nameOrPath));
  } else if (nameOrPath[0] != '/') {
    return std::unexpected(base::Error::New(std::string(label) + " must be absolute"));
  }
  // 3. and 4.
  if (!detail::isSafeAbsoluteLocalPath(path)) return invalid();
  path = base::filepath::Clean(path);
  auto st = base::Lstat(path);
  if (!st) return std::unexpected(base::Error::New(std::string(label) + " must exist"));
  // 5. to 7.
  BASE_RETURN_IF_ERROR(detail::validateTrustedExecutableReferencePath(path, *st, label));
  BASE_ASSIGN_OR_RETURN(std::string real, base::Realpath(path));
  BASE_RETURN_IF_ERROR(detail::validateTrustedExecutablePath(real, label));
  return real;
}

}  // namespace pellmorbus
