/*
 * Revokes a daemon credential with its own token and turns the outcome into an error a user can
 * act on. busUnpairSelfRevoke reports the raw status, and revokeUnusedLoginPairing judges it.
 */
#include "internal/pellmorbus/pairing/revocation.h"

#include "internal/pellmorbus/pairing/pairing_http.h"
#include "internal/pellmorbus/version.h"

namespace pellmorbus {

base::Result<int> busUnpairSelfRevoke(const base::Context& ctx, const DaemonAuth& auth) {
  std::string base = pairingTrimBase(auth.BaseURL);
  if (base.empty()) return std::unexpected(base::Error::New("no base URL in the daemon credentials"));
  base::HTTPRequest req{.Method = "POST", .URL = base + std::string(kSelfRevokePath)};
  req.Headers.push_back({"Authorization", "Bearer " + auth.Token});
  req.Headers.push_back({std::string(kPairingCLIVersionHeader), Version()});
  BASE_ASSIGN_OR_RETURN(base::HTTPResponse resp, pairingHTTPDo(ctx, std::move(req)));
  return resp.Status;
}

base::Error revokeUnusedLoginPairing(std::string_view origin, std::string_view daemonToken) {
  // The token and the base URL are all that the request reads from the credential.
  DaemonAuth auth{.Token = std::string(daemonToken), .BaseURL = std::string(origin)};
  auto status = busUnpairSelfRevoke(base::Background(), auth);
  if (!status) {
    return base::Errorf(
        "the unused pairing could not be revoked (%v); revoke it in the web app under Settings -> Paired computers",
        status.error().Message());
  }
  // Another success code such as 204 still counts as unconfirmed.
  if (*status == 200) return {};
  return base::Errorf(
      "the unused pairing could not be confirmed revoked (HTTP %d); revoke it in the web app under Settings -> "
      "Paired computers",
      *status);
}

base::Error combineUnusedLoginCleanup(const base::Error& err, const base::Error& cleanup) {
  if (!cleanup) return err;
  // err goes in as text only, so base::Is on the result finds the cleanup error and not err.
  return base::Errorf("%v; %w", err.Message(), cleanup);
}

}  // namespace pellmorbus
