/*
 * Turns a redeemed login into a stored daemon credential for one account home. authLoginRegister
 * checks the answer and runs a step inside RegisterPrincipal that either keeps a matching
 * credential or stores the new one, and returns a rollback for what it wrote. authLoginFinish must
 * follow a successful registration: it revokes the new pairing when the old credential was kept,
 * or retires the daemon that was replaced. authLoginState carries these decisions between the two
 * and also records whether a failure still needs a revocation.
 */
#include "internal/pellmorbus/pairing/sign_in.h"

#include "internal/base/equal_fold.h"
#include "internal/base/text.h"
#include "internal/base/unix_address.h"
#include "internal/base/visible_text.h"
#include "internal/pellmorbus/home/registration.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/pairing/enroll_journal.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/pairing/revocation.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

// The lines carry the service's names and answers: shown visibly.
void signInSay(std::FILE* out, std::string_view text) {
  // A null stream silences the message.
  if (!out) return;
  const std::string shown = base::VisibleLines(text);
  std::fwrite(shown.data(), 1, shown.size(), out);
  std::fflush(out);
}

// Tells a real account id from a handle used in its place: "AG_9" passes, "bo" does not.
bool hasAccountIDPrefix(std::string_view s) { return s.size() >= 3 && base::ToLowerASCII(s.substr(0, 3)) == "ag_"; }

std::string signInTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// Undoes a stored login only while the file still holds saved. With an earlier credential it swaps
// that one back, otherwise it deletes the file's credential; a value written by someone else since
// then stays and is reported as an error.
base::Error rollbackAuthLoginDaemon(std::string_view origin, bool existed, const Paths& paths,
                                    const DaemonAuth& saved, const DaemonAuth& previous) {
  base::Result<bool> done = existed ? CompareAndSwapDaemonAuthForOrigin(origin, paths, saved, previous)
                                    : DeleteDaemonAuthForOriginIfCurrent(origin, paths, saved);
  if (!done) return done.error();
  if (!*done) return base::Error::New("daemon credentials changed during login rollback; kept the newer value");
  return {};
}

base::Result<authLoginRegistered> authLoginRegister(std::FILE* out, std::string_view origin,
                                                    const busPairRedeemResponse& redeemed,
                                                    std::string_view requestedAccount) {
  const std::string handle = signInTrimmed(redeemed.OwnerHandle);
  // The token is already valid at the service when these checks run, so each refusal has to revoke
  // it or an unused paired computer would remain.
  auto revokeNew = [&]() { return revokeUnusedLoginPairing(origin, redeemed.DaemonToken); };

  // A daemon id of another shape is never stored.
  if (base::Error bad = checkRedeemedDaemonID(redeemed)) return std::unexpected(combineUnusedLoginCleanup(bad, revokeNew()));

  // 7, 8. The approval must name an account, and the requested one.
  if (handle.empty()) {
    base::Error err = base::Error::New("login response did not identify the signed-in account");
    // Without a token there is nothing to revoke, and the plain error is returned.
    if (!redeemed.DaemonToken.empty()) err = combineUnusedLoginCleanup(err, revokeNew());
    return std::unexpected(err);
  }
  std::string requested = signInTrimmed(requestedAccount);
  // Case is ignored, so a request for "Bo" accepts the handle "bo". An empty request accepts
  // whichever account approved.
  if (!requested.empty() && !base::EqualFoldASCII(requested, handle)) {
    base::Error err =
        base::Errorf("signed in as %s, not requested account %s; no local account was added", pairingShown(handle),
                     pairingShown(requested));
    return std::unexpected(combineUnusedLoginCleanup(err, revokeNew()));
  }

  // 9. The account key and the computer label.
  std::string accountKey = daemonTokenAccountID(redeemed.DaemonToken);
  // A token without an account id makes the handle serve as the key, so the key is not always an
  // id.
  if (accountKey.empty()) accountKey = handle;
  std::string label = signInTrimmed(redeemed.Label);
  if (label.empty()) {
    auto host = Hostname();
    // A failed host name lookup leaves the label empty and does not stop the login.
    label = host ? signInTrimmed(*host) : "";
  }

  // 10. The registration step, under the registry lock.
  authLoginState state;
  // Runs within RegisterPrincipal and reports its choices through state, which is read after that
  // call returns. Nothing is written until the checks on the home, its socket path and its
  // existing credential have passed.
  CredentialStep step = [&](const Principal& principal) -> base::Result<CredentialRollback> {
    BASE_ASSIGN_OR_RETURN(state.paths, ResolvePathsForPrincipal(principal));
    const Paths& paths = state.paths;
    // A home whose daemon could never listen is refused before it is paired.
    if (base::Error err = base::CheckUnixSocketPath(paths.Socket)) {
      return std::unexpected(base::Errorf("account home %s cannot hold its daemon's socket: %w", paths.Home, err));
    }
    // An unreadable credential is refused rather than treated as absent, since storing over it
    // could lose a pairing.
    auto loaded = LoadDaemonAuthForOrigin(origin, paths);
    if (!loaded) {
      return std::unexpected(base::Errorf(
          "existing daemon credentials in %s are unreadable; repair or remove them before logging in: %w",
          paths.Bus, loaded.error()));
    }
    const bool found = loaded->has_value();
    const DaemonAuth stored = found ? **loaded : DaemonAuth{};
    const bool metadata = found && daemonAuthHasAccountMetadata(stored);
    const bool sameOrigin = found && sameBusPairBaseURL(stored.BaseURL, origin);
    const bool matches = found && daemonAuthMatchesAccount(accountKey, handle, stored);

    // metadata is tested on its own because daemonAuthMatchesAccount also accepts a credential
    // that names no account. Such a credential is not reused but goes on to the store path.
    if (found && metadata && sameOrigin && matches) {
      DaemonAuth refreshed = stored;
      // Fills in or corrects only what differs beyond case. A stored handle "bo" without an id,
      // met by key "ag_7" and handle "Bo", gains the id and keeps "bo". The prefix test keeps a
      // handle standing in as key from being saved as an id.
      if (hasAccountIDPrefix(accountKey) && !base::EqualFoldASCII(accountKey, signInTrimmed(stored.AccountID))) {
        refreshed.AccountID = accountKey;
      }
      if (!handle.empty() && !base::EqualFoldASCII(handle, signInTrimmed(stored.OwnerHandle))) {
        refreshed.OwnerHandle = handle;
      }
      state.reused = true;
      // Nothing was written, so the rollback is empty.
      if (refreshed == stored) return CredentialRollback();
      auto swapped = CompareAndSwapDaemonAuthForOrigin(origin, paths, stored, refreshed);
      if (!swapped) {
        // handled stays false on this path, so the new token is still revoked once the
        // registration has failed.
        state.reused = false;
        return std::unexpected(base::Errorf("refresh existing daemon credentials: %w", swapped.error()));
      }
      if (!*swapped) {
        state.reused = false;
        return std::unexpected(base::Error::New("existing daemon credentials changed while logging in; retry"));
      }
      std::string o(origin);
      // Undoes only the refreshed fields, and only if the credential is still the refreshed one.
      // The new token is left to authLoginRegister, which revokes it because handled is not set.
      return CredentialRollback([o, paths, stored, refreshed]() -> base::Error {
        auto back = CompareAndSwapDaemonAuthForOrigin(o, paths, refreshed, stored);
        if (!back) return back.error();
        if (!*back) {
          return base::Error::New("daemon credentials changed again during login rollback; kept the newer value");
        }
        return {};
      });
    }
    // A credential from another origin is refused even when it names no account; one from this
    // origin is refused when it names an account that did not match.
    if (found && (!sameOrigin || metadata)) {
      return std::unexpected(base::Errorf("account home %s is already paired to account=%s origin=%s", paths.Home,
                                          daemonAuthDisplayAccount(stored), stored.BaseURL));
    }

    // Store: no credential yet, or one of this origin without account metadata.
    if (found && stored.DaemonID != redeemed.DaemonID) state.previous = stored;
    // The snapshot is the credential the decisions above were based on. state.previous was filled
    // only if its daemon id differs from the redeemed one, so a repeated id is not later reported
    // as replaced.
    busPairFinish finish{
        .Snapshot = busPairAuthState{.Auth = stored, .Found = found},
        .Label = label,
        .BaseURL = std::string(origin),
        .Force = false,
        .Redeemed = redeemed,
    };
    auto saved = finishBusPairRecord(base::Background(), out, paths, finish);
    if (!saved) {
      // Keeps authLoginRegister from adding a revocation of its own; the error from
      // finishBusPairRecord is returned unchanged.
      state.handled = true;
      return std::unexpected(saved.error());
    }
    std::string o(origin);
    std::string token = redeemed.DaemonToken;
    DaemonAuth savedAuth = *saved;
    // Holds state by reference, so it must not outlive authLoginRegister; the other values are
    // copies. The token is revoked first, and the earlier credential is restored even if that
    // revocation fails.
    return CredentialRollback([&state, o, token, found, paths, savedAuth, stored]() -> base::Error {
      base::Error revoked = revokeUnusedLoginPairing(o, token);
      state.rollbackRevokeErr = revoked;
      // Set even when the revocation failed, so it is not tried a second time and its error is
      // reported once.
      state.handled = true;
      base::Error restored = rollbackAuthLoginDaemon(o, found, paths, savedAuth, stored);
      if (!revoked) return restored;
      if (!restored) return revoked;
      return base::Errorf("%v; restore previous daemon credentials: %w", revoked.Message(), restored);
    });
  };

  auto registered = RegisterPrincipal(origin, handle, accountKey, step);
  // 11. A failed registration revokes the new pairing unless that happened.
  if (!registered) {
    // The token's revocation was already dealt with inside the step or its rollback.
    if (state.handled) return std::unexpected(registered.error());
    return std::unexpected(combineUnusedLoginCleanup(registered.error(), revokeNew()));
  }
  return authLoginRegistered{.principal = registered->principal,
                             .added = registered->newly_bound,
                             .state = std::move(state),
                             .handle = handle};
}

base::Error authLoginFinish(std::FILE* out, std::string_view origin, const busPairRedeemResponse& redeemed,
                            const authLoginRegistered& registered) {
  const authLoginState& state = registered.state;
  // 13. The stored credential stayed: the new pairing is not needed.
  if (state.reused) return revokeUnusedLoginPairing(origin, redeemed.DaemonToken);
  // 14. The earlier daemon of this home was replaced.
  if (!state.previous) return {};
  const DaemonAuth& previous = *state.previous;
  base::Error stamp;
  {
    // The lock lives only in this block, so it is not held during the service call below. Failing
    // to get it is treated like a failed stamp.
    auto lock = acquireAgentEnrollmentLifecycleLock(state.paths);
    stamp = lock ? enrollJournalStampMissingDaemonID(state.paths, previous.DaemonID) : lock.error();
  }
  if (stamp) {
    signInSay(out, base::Sprintf("Warning: could not mark existing agent profiles for automatic refresh after login (%s). "
                           "Existing profiles were left in place.\n",
                           stamp.Message()));
  }
  // Runs even if the stamping failed, as the two are independent. Any status but 200 leads to a
  // warning.
  auto status = busPairReplacePreviousDaemon(base::Background(), origin, previous.DaemonID, previous.Token,
                                             DaemonAuth{.DaemonID = redeemed.DaemonID, .Token = redeemed.DaemonToken});
  if (!status) {
    signInSay(out, base::Sprintf("Warning: the previous daemon could not be marked replaced (%s). Revoke the old computer in "
                           "the web app after existing sessions finish.\n",
                           status.error().Message()));
  } else if (*status != 200) {
    signInSay(out, base::Sprintf("Warning: the previous daemon could not be confirmed replaced (HTTP %d). Revoke the old "
                           "computer in the web app after existing sessions finish.\n",
                           *status));
  }
  // The new credential is already stored, so trouble with the old daemon is only printed and the
  // login still counts as done.
  return {};
}

}  // namespace pellmorbus
