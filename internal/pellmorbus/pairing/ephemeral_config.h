// What `ephemeral ensure` trusts before it mints: the service bases an agent
// credential may be sent to, and the ark key of the home's private
// "config.env" (or of the environment), read through one descriptor and
// refused when the file is not private or changed while it was read. The ark
// key is never part of a message.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pellmorbus {

inline constexpr std::string_view kEphemeralConfigFileName = "config.env";
inline constexpr size_t kEphemeralConfigMaxBytes = 65536;

struct ephemeralBase {
  std::string base;  // lower-case scheme, "://", the host part as written (port kept)
  bool approved = false;
};
// A base an agent credential may be sent to: loopback over http(s), or over
// https the production host (or its www alias) or a development domain or
// one of its subdomains; no user information. Path, query and fragment go.
ephemeralBase ephemeralNormalizeBase(std::string_view candidate);
// "refusing unapproved/invalid base (host ...) — would expose a credential
// (approved origins: ...)".
base::Error ephemeralUnapprovedBaseError(std::string_view candidate);

struct ephemeralConfig {
  std::string arkKey;  // a secret
  std::string origin;  // PELLMOR_IO_BASE_URL of the file, trimmed
};
// The lines of config.env: trimmed, the later of two keys wins, anything
// else (an "export" line too) ignored.
ephemeralConfig ephemeralParseConfigEnv(std::string_view text);
// Whether two attribute records of the open config.env describe one
// unchanged file.
bool ephemeralConfigMetadataStable(const struct stat& before, const struct stat& after);
// The home's config.env checked and parsed; a non-blank PELLMOR_IO_ARK_KEY
// replaces its ark key and is removed from the process environment. An
// unsafe file fails even when the environment has the key.
base::Result<ephemeralConfig> ephemeralResolveArkKey(const std::string& home);

}  // namespace pellmorbus
