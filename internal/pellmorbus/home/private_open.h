// Opening secret files below an account home. OpenPrivateFile walks from the
// home with directory descriptors, never follows a symbolic link, and refuses
// the file unless it and every directory from the home down to it are private
// to the current user.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace pellmorbus {

// Every refusal of OpenPrivateFile except a missing file wraps this error;
// the message is "capability file unsafe: <reason>".
extern const base::Error ErrCapabilityUnsafe;  // "capability file unsafe"

// Opens path (below home) read-only. A missing file or directory gives the
// plain open error (matching base::ErrNotExist); anything unsafe wraps
// ErrCapabilityUnsafe. The caller owns and closes the returned file.
base::Result<base::Fd> OpenPrivateFile(const std::string& home, const std::string& path,
                                       std::string_view label);

namespace detail {

// Unsafe error "capability file unsafe: <text>".
base::Error capabilityUnsafeError(std::string_view text);
base::Error validatePrivatePath(const std::string& home, const std::string& path,
                                std::string_view label);
base::Error validatePrivateDirFD(int fd, std::string_view label);
// A regular file owned by the effective user with one link and no group or
// other permission bits.
base::Error validatePrivateFile(int fd, std::string_view label);
base::Error privateOpenError(const base::Error& err, const std::string& path,
                             std::string_view label);

}  // namespace detail
}  // namespace pellmorbus
