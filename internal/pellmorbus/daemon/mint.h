// Ephemeral identities through the pairing: the socket operation
// agents.mint-ephemeral asks the service, with this computer's pairing
// credential, for a short-lived agent identity (a handle and an agent
// secret) for one stable session key, and stores it in the home's
// ephemeral store (and a copy in the legacy store), where `ephemeral
// ensure` picks it up. The answer never carries the agent secret.
//
// No daemon lock is taken; concurrent mints write different files.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/ephemeral_cred.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

class Daemon;

// The operation's answer; every field is always present.
struct EphemeralMintAnswer {
  std::string Handle;
  std::string CredFile;  // the credential file in the current store
  std::string BaseURL;
  std::string ExpiresAt;
  std::string DisplayName;
  std::string Owner;
};
nlohmann::ordered_json EphemeralMintAnswerJSON(const EphemeralMintAnswer& a);


// agents.mint-ephemeral for the daemon (its home, its account's origin and
// its version).
std::expected<EphemeralMintAnswer, SocketError> mintEphemeralViaPairing(Daemon& d, const base::Context& reqCtx,
                                                                        const SocketRequest& req);
// The handler of agents.mint-ephemeral, and its entry in the operation
// table.
OperationResult MintEphemeralOperation(Daemon& d, const base::Context& reqCtx, const SocketRequest& req);
void InstallMintHooks(DaemonHooks& hooks);

// Makes one store directory usable: created (0700) with its parents, not a
// symbolic link, set to 0700, writable.
std::optional<SocketError> ephemeralPrepareStore(const std::string& dir);

namespace detail {

// The work of mintEphemeralViaPairing without the daemon: params is the
// request's params object (may be null).
std::expected<EphemeralMintAnswer, SocketError> mintEphemeral(const base::Context& reqCtx, const Paths& paths,
                                                              const std::string& version,
                                                              const nlohmann::json* params);
// The steps after the pairing credential was loaded (session already
// trimmed and not empty).
std::expected<EphemeralMintAnswer, SocketError> mintEphemeralWithPairing(const base::Context& reqCtx,
                                                                         const std::string& home,
                                                                         const std::string& version,
                                                                         const DaemonAuth& pairing,
                                                                         const std::string& session,
                                                                         const std::string& displayName);

}  // namespace detail

}  // namespace pellmorbus
