/*
 * Settles which account and origin a sync change applies to. It starts from the principal of the
 * home, takes the origin from the saved sync configuration, and compares both with the credentials
 * paired for that origin. A mismatch found on the way is returned as an error, never settled by
 * preferring one side. The account is filled in from the pairing or the saved configuration only
 * when none was selected.
 */
#include "cmd/pellmor/shell/sync_target.h"

#include "internal/base/text.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmor::cmd {

base::Result<Principal> syncStoredMutationTarget(std::string_view homeValue) {
  BASE_ASSIGN_OR_RETURN(Paths paths, home::ResolvePaths(homeValue));
  Principal target = paths.Principal;
  // Read as every sync command reads it: never waiting on the file, and a
  // damaged one named with its mend.
  auto saved = pellmorsync::detail::readConfig(paths);
  if (!saved) {
    // Only a missing file means that nothing was saved; other read errors are passed on, so a
    // damaged configuration isn't mistaken for an absent one.
    if (base::Is(saved.error(), base::ErrNotExist)) return target;
    return std::unexpected(base::Errorf("read saved sync target: %w", saved.error()));
  }
  const std::string savedURL = saved->BaseURL, savedHuman = saved->HumanID;
  auto savedOrigin = home::NormalizeOrigin(savedURL);
  if (!savedOrigin) return std::unexpected(base::Errorf("saved sync origin is invalid: %w", savedOrigin.error()));
  // Normalizing can succeed and still give an empty origin, which could not be compared or looked
  // up below.
  if (savedOrigin->empty()) {
    return std::unexpected(base::Errorf("saved sync origin is invalid: %w", base::Error::New("origin is empty")));
  }
  // A principal without an origin has nothing to disagree with and takes the saved one.
  if (!target.Origin.empty() && !pellmorbus::sameBusPairBaseURL(target.Origin, *savedOrigin)) {
    return std::unexpected(base::Errorf("refusing sync change: selected account origin %s does not match saved sync "
                                        "origin %s",
                                        target.Origin, *savedOrigin));
  }
  target.Origin = *savedOrigin;
  const std::string savedAccount(base::TrimSpace(savedHuman));
  const std::string selected(base::TrimSpace(target.Account));
  // Only a selection that starts with "ag_" is compared with the saved account here, ignoring
  // case: with "ag_1" saved, "AG_1" passes and "ag_2" is refused, while "work" goes on to the
  // credential check.
  if (base::ToLowerASCII(selected).starts_with("ag_") && !savedAccount.empty() &&
      base::ToLowerASCII(selected) != base::ToLowerASCII(savedAccount)) {
    return std::unexpected(base::Errorf("refusing sync change: selected account %s does not match saved sync account %s",
                                        selected, savedAccount));
  }
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(*savedOrigin, paths);
  if (!auth) {
    return std::unexpected(base::Errorf("refusing sync change: cannot verify paired credentials: %w", auth.error()));
  }
  // A successful load can still hold no credentials; the checks against the pairing are then
  // skipped, not failed.
  if (*auth) {
    const pellmorbus::DaemonAuth& a = **auth;
    if (!a.BaseURL.empty() && !pellmorbus::sameBusPairBaseURL(a.BaseURL, *savedOrigin)) {
      return std::unexpected(base::Errorf(
          "refusing sync change: paired credential origin %s does not match saved sync origin %s", a.BaseURL,
          *savedOrigin));
    }
    // Compared only when both sides name an account; a blank on either side is no mismatch.
    if (!a.AccountID.empty() && !savedAccount.empty() &&
        base::ToLowerASCII(a.AccountID) != base::ToLowerASCII(savedAccount)) {
      return std::unexpected(base::Error::New("refusing sync change: paired account does not match saved sync account"));
    }
    if (!pellmorbus::daemonAuthMatchesSavedAccount(selected, a)) {
      return std::unexpected(
          base::Errorf("refusing sync change: selected account does not match paired credentials in %s", paths.Bus));
    }
    // With nothing selected, the owner handle is preferred and the account ID is used when the
    // handle is blank.
    if (selected.empty()) {
      std::string owner(base::TrimSpace(a.OwnerHandle));
      target.Account = owner.empty() ? std::string(base::TrimSpace(a.AccountID)) : owner;
    }
  }
  // Reached with a blank account when there is no pairing or the pairing names nobody; the result
  // is still blank if the saved account is too.
  if (base::TrimSpace(target.Account).empty()) target.Account = savedAccount;
  return target;
}

}  // namespace pellmor::cmd
