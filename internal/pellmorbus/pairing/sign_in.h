// Sign-in: the pairing the service just approved becomes a saved account.
//
// After the device-code flow, the approving account is recorded in the
// saved-account registry (added or selected again), made active, and its
// home gets the new credential, unless the home already holds a credential
// of that same account, which then stays while the new pairing is revoked as
// unused. Every way out after approval either keeps the new credential in
// place or revokes it at the service, exactly once; the daemon token never
// appears in a message.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/pairing/completion.h"

namespace pellmorbus {

// What the registration step learned, shared with the command.
struct authLoginState {
  Paths paths;  // the registered account's home
  // The stored credential matched the signed-in account and was kept; the
  // new pairing is unused.
  bool reused = false;
  // A stored same-origin credential without account metadata whose daemon
  // the new one replaced; marked replaced at the service after success.
  std::optional<DaemonAuth> previous;
  // The new pairing was dealt with inside the step (a failed store cleaned
  // up after itself, or the rollback revoked it): never revoke it again.
  bool handled = false;
  base::Error rollbackRevokeErr;
};

struct authLoginRegistered {
  Principal principal;
  bool added = false;  // a new registry record was bound
  authLoginState state;
  std::string handle;  // the signed-in owner handle
};

// Steps after the approval up to the registry write: the handle checks, the
// registration with its reuse / conflict / store branches, and the
// revocation of a pairing that will not be kept. out gets the pairing
// messages (may be null). requestedAccount: --account, may be empty.
base::Result<authLoginRegistered> authLoginRegister(std::FILE* out, std::string_view origin,
                                                    const busPairRedeemResponse& redeemed,
                                                    std::string_view requestedAccount);

// After the registration succeeded: revokes a reused login's new pairing
// (its failure is the result) and, for a replaced credential, stamps the
// enrollment journal and marks the previous daemon replaced (warnings only,
// on out).
base::Error authLoginFinish(std::FILE* out, std::string_view origin, const busPairRedeemResponse& redeemed,
                            const authLoginRegistered& registered);

// Puts the pairing file back as it was before sign-in stored `saved`: the
// earlier record swapped back when one existed, else `saved` deleted.
base::Error rollbackAuthLoginDaemon(std::string_view origin, bool existed, const Paths& paths,
                                    const DaemonAuth& saved, const DaemonAuth& previous);

}  // namespace pellmorbus
