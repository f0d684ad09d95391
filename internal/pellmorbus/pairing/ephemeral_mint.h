// The routes by which `ephemeral ensure` gets a new identity when none can
// be reused: the direct mint with the user's ark key (sent only to the
// origin the home is bound to), the acceptance of what the paired daemon
// minted and stored, and the mint inside the account's Docker agent
// container. Each stores its record in the home's credential store and binds
// the session to it. No message carries the ark key or an agent secret.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/ephemeral_store.h"

namespace pellmorbus {

inline constexpr std::string_view kEphemeralDirectMintPath = "/agents/ephemeral";
inline constexpr std::chrono::seconds kEphemeralDirectMintTimeout{60};
inline constexpr std::chrono::seconds kEphemeralDaemonMintTimeout{70};
inline constexpr std::chrono::seconds kEphemeralDockerMintTimeout{75};

// The origin an ark key of this home may go to, checked against base; no
// ark key passes at once.
base::Error ephemeralValidateConfigArkBase(std::string_view arkKey, std::string_view configuredOrigin,
                                           std::string_view base, const Paths& paths);
// The paired daemon's base when there is no ark key and no base URL
// variable is set; else "".
std::string ephemeralResolveDaemonBase(std::string_view arkKey, const Paths& paths);

// Where a minted identity goes.
struct ephemeralTarget {
  std::string storeDir;
  std::string legacyDir;
  std::string bindFile;
};

// POST <base>/agents/ephemeral with the ark key.
base::Result<ephemeralFound> ephemeralMint(std::string_view base, std::string_view arkKey, std::string_view name,
                                           std::string_view sessionKey, const ephemeralTarget& target);

// The credential the daemon stored for handle, upgraded from the legacy
// store or class when needed; nothing unless it is reusable for the session.
std::optional<ephemeralFound> ephemeralAcceptDaemonMintedCred(const ephemeralTarget& target, std::string_view handle,
                                                              std::string_view sessionKey, std::string_view base);

// Runs `pellmor ephemeral ensure ... --json --print-secret` in the container
// and returns its standard output.
extern base::Seam<base::Result<std::string>(const base::Context& ctx, const std::string& container,
                                            const std::string& sessionKey, const std::string& name,
                                            const std::string& base)>
    ephemeralDockerExecEnsure;
// The mint in the account's Docker agent container (the caller names it:
// the one the home's marker names, else the account's own); nothing on any
// failure.
std::optional<ephemeralFound> ephemeralTryDockerExecMint(std::string_view sessionKey, std::string_view name,
                                                         std::string_view base, const ephemeralTarget& target,
                                                         const std::string& container);

}  // namespace pellmorbus
