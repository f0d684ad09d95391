// `pellmor auth logout`: one saved account signed out of this computer. The
// command selects the saved account, asks before a production change, runs
// the sign-out (uninstall/logout.h: credentials checked, admission drained,
// sessions stopped, home unpaired, account removed, admission reopened) and
// prints its answer. The home and its files stay.
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/auth.h"
#include "cmd/pellmor/commands/bus_unpair.h"
#include "cmd/pellmor/shell/home_trust.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/uninstall/logout.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/matching.h"

namespace pellmor::cmd {

base::Seam<base::Error(std::FILE*, const Principal&, bool, bool)> authLogoutUnpair(
    [](std::FILE* out, const Principal& target, bool yes, bool audit) {
      return BusUnpairWithSelectedPrincipal(out, target.Home, target, "", yes, audit);
    });

base::Result<Principal> SavedAuthLogoutTarget(std::string_view name) {
  BASE_ASSIGN_OR_RETURN(HomeOverride override, home::PellmorIOHomeOverride());
  if (override.Set) {
    return std::unexpected(base::Error::New(
        "auth logout cannot change saved accounts while PELLMOR_IO_HOME is set; unset it to log out a saved account, "
        "or use `pellmor bus unpair` for the ad-hoc home"));
  }
  std::string selector(base::TrimSpace(name));
  BASE_ASSIGN_OR_RETURN(Principal selected,
                        selector.empty() ? home::CurrentPrincipal() : home::ResolvePrincipal(selector, false));
  BASE_ASSIGN_OR_RETURN(pellmorbus::PrincipalList list, pellmorbus::ListPrincipals());
  std::string wanted = base::ToLowerASCII(selected.Name) == "production" ? "default" : selected.Name;
  std::vector<Principal> saved = list.principals;
  std::stable_sort(saved.begin(), saved.end(), [](const Principal& a, const Principal& b) { return a.Name < b.Name; });
  std::string selectedHome = base::filepath::Clean(selected.Home);
  for (const Principal& p : saved) {
    if (base::ToLowerASCII(p.Name) == base::ToLowerASCII(wanted) ||
        (base::filepath::Clean(p.Home) == selectedHome && pellmorbus::sameBusPairBaseURL(p.Origin, selected.Origin))) {
      return p;
    }
  }
  return std::unexpected(base::Errorf(
      "account %q is not saved; select a saved account or use `pellmor bus unpair --home %s` for an ad-hoc home",
      MutationAccountLabel(selected), selected.Home));
}

namespace {

std::string daemonStateText(bool running, bool installed) {
  if (running && installed) return "running, installed, and credential-less";
  if (running) return "running, credential-less, and not installed as a service";
  if (installed) return "installed and credential-less";
  return "not installed or running";
}

base::Error authLogout(const Principal& target, bool yes) {
  // The sign-out works on the account's home: one that cannot be a home (a
  // link, a folder others can change, another user's) is refused as every
  // command refuses it, with the step that mends it, before anything there
  // is read.
  BASE_RETURN_IF_ERROR(base::ErrorOf(CheckHomeFolder(target.Home, HomeSource{.Account = target.Name})));
  BASE_ASSIGN_OR_RETURN(Paths paths, checkLogoutCredentials(target));
  BASE_ASSIGN_OR_RETURN(bool proceed, ConfirmProductionMutation(stdout, target, yes, "Log out this account"));
  if (!proceed) return {};
  WriteMutationContext(target);
  BASE_ASSIGN_OR_RETURN(signOutResult done,
                        signOutAccount(stdout, target, paths, [](std::FILE* out, const Principal& account) {
                          return authLogoutUnpair(out, account, true, false);
                        }));
  // The account is no longer saved: the sign-out of its library sync names
  // its home unless a plain `pellmor` reaches that home.
  std::fprintf(stdout,
               "Logged out account %s (%s); local document and account-state files were left in place. "
               "Enrollment-managed profiles may have been cleaned after confirmed server revocation. The selected "
               "account daemon is %s and was not uninstalled. Library sync, if configured, continues with its "
               "independent device key until `%s`.\n",
               done.removed.Name.c_str(), done.removed.Origin.c_str(),
               daemonStateText(done.daemonRunning, done.serviceInstalled).c_str(),
               pellmorbus::PellmorCommandFor(paths, "sync logout").c_str());
  // The account can no longer be selected by name: the home names it.
  std::fprintf(stdout, "Remove what was left (the home %s and its daemon service) on purpose with: %s\n",
               paths.Home.c_str(), RenderCommand({"pellmor", "uninstall", "--home", paths.Home, "--yes"}).c_str());
  std::fflush(stdout);
  if (!done.sessionStopError.empty()) {
    return base::Errorf("account %s was logged out and its credentials revoked, but managed-session stop was "
                        "incomplete: %s",
                        done.removed.Name, done.sessionStopError);
  }
  return {};
}

}  // namespace

base::Error RunAuthLogout(const Args& args) {
  base::FlagSet fs("pellmor auth logout");
  bool* yes = fs.Bool("yes", false, "skip the production confirmation");
  BASE_RETURN_IF_ERROR(ParseInterspersedFlags(fs, args));
  if (fs.NArg() > 1) return base::Error::New("auth logout accepts at most one account name");
  BASE_ASSIGN_OR_RETURN(Principal target, SavedAuthLogoutTarget(fs.Arg(0)));
  return authLogout(target, *yes);
}

}  // namespace pellmor::cmd
