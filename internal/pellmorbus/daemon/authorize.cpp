// Who may run an operation: the owner (the home's owner capability) or a
// live managed session (its own capability file), and on the Unix socket
// only a peer of the daemon's own user.
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/daemon/authorize.h"

#include <optional>
#include "internal/pellmorbus/daemon/daemon.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/records.h"

namespace pellmorbus {

namespace {

// The code shared by the refusals of authorize, except absent auth, which answers UNAUTHORIZED.
SocketError forbidden(std::string message) {
  SocketError e;
  e.Code = "FORBIDDEN";
  e.Message = std::move(message);
  return e;
}

}  // namespace

// The checks run in order and the first that fails answers; nullopt means the request may run. A
// TCP connection skips the peer check and so depends on the capability checks alone.
std::optional<SocketError> Daemon::authorize(const base::Conn& conn, const SocketRequest& req, HomeDirsSeen* dirs) {
  // 1. The Unix peer must be the daemon's user.
  if (conn.IsUnix()) {
    auto peer = peerCredentialFunc_(conn);
    if (!peer) return forbidden("could not verify local peer");
    if (peer->UID != expectedUID_) return forbidden("local peer uid mismatch");
    // The one operation let through without auth, and only here, after the uid has matched: the
    // same request over TCP goes on to the missing-auth refusal, and one that does carry auth is
    // checked like the others.
    if (req.Op == "agents.mint-ephemeral" && !req.Auth) return std::nullopt;
  }
  // 2.
  if (!req.Auth) {
    SocketError e;
    e.Code = "UNAUTHORIZED";
    e.Message = "missing auth";
    return e;
  }
  const SocketAuth& auth = *req.Auth;
  // 3. The owner.
  if (auth.Mode == "owner") {
    auto stored =
        ReadPrivateCapability(ownerCapability_, paths_.Home, paths_.OwnerCapability, "owner capability file", dirs);
    if (!stored) return forbidden("owner capability unavailable");
    // The stored text must itself pass isCapabilityToken, so a file holding something else cannot
    // match even a request that sends the same text. The comparison's time does not tell how much
    // of a guess was right.
    if (detail::isCapabilityToken(*stored) && base::ConstantTimeEqual(auth.Capability, *stored)) {
      return std::nullopt;
    }
    return forbidden("invalid owner capability");
  }
  // 4. and 5. A managed session, for the operations open to sessions.
  if (!detail::isSessionSocketOperation(req.Op)) return forbidden(std::string(detail::ownerOnlySocketRefusal(req.Op)));
  // Any mode other than "owner" is taken as a session's. Both verifiers yield the session's
  // record, which the reload check below needs; their own errors are replaced by one text.
  auto record = req.Op == "sessions.reset-complete" ? VerifySessionCapabilityForResetComplete(paths_, auth)
                                                     : VerifySessionCapability(paths_, auth);
  if (!record) return forbidden("invalid session capability");
  // 6. A session reloads only its own agent-team home.
  if (req.Op == "reload-profiles") {
    // Authorization runs before the gate decodes the parameters, so they are
    // decoded here; undecodable ones name no home.
    const SocketRequest* withParams = &req;
    // Declared outside the block below because withParams may point into it until the reload check
    // has run.
    std::optional<SocketRequest> decoded;
    if (!req.Params) {
      if (auto d = detail::decodeSocketParams(req)) decoded = std::move(*d);
      if (decoded) withParams = &*decoded;
    }
    if (base::Error err = authorizeSessionProfileReload(*withParams, paths_, *record)) return forbidden(err.Message());
  }
  return std::nullopt;
}

// Finds the stored token that belongs to the identity auth names; it does not judge the capability
// sent in auth.
base::Result<std::string> Daemon::expectedCapabilityForAuth(const std::optional<SocketAuth>& auth) {
  if (!auth) return std::unexpected(base::Errorf("handshake requires auth"));
  if (auth->Mode == "owner") {
    BASE_ASSIGN_OR_RETURN(std::string stored,
                          ReadPrivateCapability(ownerCapability_, paths_.Home, paths_.OwnerCapability, "owner capability file"));
    if (!detail::isCapabilityToken(stored)) return std::unexpected(base::Errorf("invalid owner capability"));
    return stored;
  }
  // The three optional fields are dereferenced below, so absent ones must be turned away here
  // along with empty ones.
  if (!auth->Profile || !auth->SessionID || !auth->SessionGeneration || auth->Profile->empty() ||
      auth->SessionID->empty() || auth->SessionGeneration->empty()) {
    return std::unexpected(base::Errorf("invalid session auth"));
  }
  BASE_ASSIGN_OR_RETURN(SessionRecord record, ReadSessionRecord(paths_, *auth->SessionID));
  // The record is looked up by SessionID alone, so the other fields are compared too: auth naming
  // generation A fails once the record holds generation B.
  if (record.SessionID != *auth->SessionID || record.Profile != *auth->Profile ||
      record.Generation != *auth->SessionGeneration) {
    return std::unexpected(base::Errorf("session mismatch"));
  }
  // The path comes from the matched record, not from the request.
  BASE_ASSIGN_OR_RETURN(std::string capPath, detail::sessionCapabilityPathForRecord(paths_, record));
  BASE_ASSIGN_OR_RETURN(std::string stored, ReadPrivateCapability(paths_.Home, capPath, "capability file"));
  if (!detail::isCapabilityToken(stored)) return std::unexpected(base::Errorf("invalid session capability"));
  return stored;
}

base::Error authorizeSessionProfileReload(const SocketRequest& req, const Paths& paths, const SessionRecord& record) {
  std::string requested;
  // Parameters that are not an object, or a ferlins_home that is not a string, leave requested
  // empty and meet the refusal below.
  if (req.Params && req.Params->is_object()) {
    auto it = req.Params->find("ferlins_home");
    if (it != req.Params->end() && it->is_string()) requested = it->get<std::string>();
  }
  if (base::TrimSpace(requested).empty()) return base::Errorf("session reload requires ferlins home");
  // Both homes go through the same resolver, so the comparison is between resolved paths and not
  // between spellings.
  auto want = resolveFerlinsHomeForAuthorization(requested, paths);
  if (!want) return base::Errorf("invalid ferlins home");
  auto own = resolveFerlinsHomeForAuthorization(record.FerlinsHome, paths);
  if (!own) return base::Errorf("invalid session ferlins home");
  if (*want != *own) return base::Errorf("session auth is not allowed to reload this ferlins home");
  return base::Error();
}

}  // namespace pellmorbus
