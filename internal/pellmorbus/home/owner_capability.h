// The owner capability: a random token in bus/capabilities/owner.cap that
// proves to the daemon that a request comes from the account's owner.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/private_open.h"

namespace pellmorbus {

// Capability files are read with a limit of 1024 bytes.
extern const base::Error ErrCapabilityTooLarge;  // "capability file too large"

struct EnsuredOwnerCapability {
  std::string Path;
  bool Written = false;  // a new token was written
};

// Makes sure the home holds a valid owner capability: keeps a valid one,
// writes a new one when it is missing, too large or malformed, and refuses
// (without touching) one that is unsafe.
base::Result<EnsuredOwnerCapability> EnsureOwnerCapability(const Paths& paths);

// Reads a capability file below home through OpenPrivateFile; the token is
// not matched against the capability pattern here.
base::Result<std::string> ReadPrivateCapability(const std::string& home, const std::string& path,
                                                std::string_view label);

// ReadPrivateCapability answered from cache while the file and the
// directories down to it are unchanged (PrivateFileCache); dirs as there.
base::Result<std::string> ReadPrivateCapability(PrivateFileCache& cache, const std::string& home,
                                                const std::string& path, std::string_view label,
                                                HomeDirsSeen* dirs = nullptr);

// At most 1024 bytes, surrounding white space removed.
base::Result<std::string> ReadCapabilityFromReader(int fd);

namespace detail {

// The capability prefix and 43 unpadded base64url characters of 32 random bytes.
base::Result<std::string> generateCapabilityToken();
// capabilityPrefix, then 20 to 128 of [A-Za-z0-9_-].
bool isCapabilityToken(std::string_view token);

}  // namespace detail
}  // namespace pellmorbus
