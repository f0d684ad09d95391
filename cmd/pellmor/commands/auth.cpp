// `pellmor auth` (login, list, switch, status, resolve, logout) and the
// top-level `pellmor login`. The sign-in steps live in
// internal/pellmorbus/pairing/sign_in.*; this file holds the flags and the
// printing.
#include "cmd/pellmor/commands/auth.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/bus_pair.h"
#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/shell/home_bridge.h"
#include "cmd/pellmor/shell/home_trust.h"
#include "cmd/pellmor/shell/mutation_context.h"
#include "cmd/pellmor/shell/output.h"
#include "cmd/pellmor/shell/term.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/equal_fold.h"
#include "internal/base/flags.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/pairing/completion.h"
#include "internal/pellmorbus/pairing/device_code.h"
#include "internal/pellmorbus/pairing/matching.h"
#include "internal/pellmorbus/pairing/sign_in.h"
#include "internal/pellmorbus/seams.h"

namespace pellmor::cmd {

namespace {

// Account names, handles and origins in these lines came from the service or
// the saved accounts: shown visibly.
void say(std::FILE* out, std::string_view text) {
  WriteVisible(out, text);
  std::fflush(out);
}

base::Result<pellmorbus::busPairRedeemResponse> defaultAuthLoginPairing(std::FILE* out, std::string_view origin) {
  auto host = pellmorbus::Hostname();
  std::string label = host ? std::string(base::TrimSpace(*host)) : "";
  BASE_ASSIGN_OR_RETURN(pellmorbus::busPairStartResponse start,
                        pellmorbus::busPairStart(base::Background(), origin, label));
  RenderPairingPrompt(out, origin, start.UserCode, start.VerificationURIComplete);
  say(out, base::Sprintf("Waiting for you to approve it… (the code expires in %s)\n",
                         pellmorbus::busPairDuration(std::chrono::seconds(start.ExpiresIn))));
  return pellmorbus::busPairPollRedeem(base::Background(), origin, start.DeviceCode, start.UserCode,
                                       start.VerificationURI, start.VerificationURIComplete, start.Interval,
                                       start.ExpiresIn, out);
}

// The homes a sign-in of the origin may make or write for the account it
// learns of only once the service approved it: the default home, which the
// first account takes and below which every new account gets a home of its
// own, and the staging channel's default home for its origin. Each is
// checked as every command checks its home, before a device code is asked
// for, so that no approval is given for a home that cannot hold it; so is
// the folder below the default home that a new account's home is made in.
base::Error checkSignInHomes(std::string_view origin) {
  std::vector<const pellmorbus::Environment*> channels = {&pellmorbus::EnvProduction};
  auto staging = pellmorbus::NormalizeOrigin(pellmorbus::EnvStaging.DefaultBaseURL());
  if (staging && !staging->empty() && *staging == origin) channels.push_back(&pellmorbus::EnvStaging);
  for (const pellmorbus::Environment* channel : channels) {
    BASE_ASSIGN_OR_RETURN(std::string home, channel->DefaultHomeDir());
    HomeSource source{.Use = "the default home of `pellmor login`"};
    if (auto saved = pellmorbus::SavedPrincipalForHome(home); saved && *saved) source = {.Account = (*saved)->Name};
    BASE_RETURN_IF_ERROR(base::ErrorOf(CheckHomeFolder(home, source)));
    // A new account of either channel gets its home in the folder below
    // the production default home, which is checked as a home is.
    if (channel == &pellmorbus::EnvProduction) {
      const HomeSource homes{.Use = "the folder of the homes of the saved accounts",
                             .Folder = "account homes directory"};
      BASE_RETURN_IF_ERROR(base::ErrorOf(CheckHomeFolder(base::filepath::Join(home, "principals"), homes)));
    }
  }
  return {};
}

// The stored credential of the account's origin in its own home.
struct accountCredential {
  bool resolved = false;  // the home's layout resolved
  base::Error err;        // the credential could not be read
  std::optional<pellmorbus::DaemonAuth> auth;
};

accountCredential loadAccountCredential(const Principal& p) {
  accountCredential c;
  auto paths = home::ResolvePathsForPrincipal(p);
  if (!paths) return c;
  c.resolved = true;
  auto auth = pellmorbus::LoadDaemonAuthForOrigin(p.Origin, *paths);
  if (!auth) {
    c.err = auth.error();
  } else {
    c.auth = *auth;
  }
  return c;
}

std::string accountLabel(const Principal& p, const accountCredential& c) {
  std::string label(base::TrimSpace(p.Account));
  if (c.auth && pellmorbus::daemonAuthMatchesSavedAccount(p.Account, *c.auth)) {
    std::string owner(base::TrimSpace(c.auth->OwnerHandle));
    if (!owner.empty()) label = owner;
  }
  if (label.empty() || base::EqualFoldASCII(label, p.Name)) return pellmorbus::pairingShown(p.Name);
  return pellmorbus::pairingShown(p.Name) + " (" + pellmorbus::pairingShown(label) + ")";
}

std::string accountState(const Principal& p, const accountCredential& c) {
  if (!c.resolved) return "not logged in";
  if (c.err) return "credentials unreadable";
  if (!c.auth) return "not logged in";
  if (!pellmorbus::sameBusPairBaseURL(c.auth->BaseURL, p.Origin)) return "origin mismatch (login again)";
  if (!pellmorbus::daemonAuthMatchesSavedAccount(p.Account, *c.auth)) return "account mismatch (login again)";
  return "logged in as " + pellmorbus::pairingShown(pellmorbus::daemonAuthDisplayAccount(*c.auth));
}

std::vector<Principal> byName(std::vector<Principal> list) {
  std::stable_sort(list.begin(), list.end(), [](const Principal& a, const Principal& b) { return a.Name < b.Name; });
  return list;
}

base::Error runAuthResolve(const Args& args) {
  base::FlagSet fs("pellmor auth resolve");
  bool* json = fs.Bool("json", false, "print JSON");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.NArg() > 0) return base::Error::New("auth resolve does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(Principal p, home::CurrentPrincipal());
  if (!*json) {
    say(stdout, p.Home + "\n");
    return {};
  }
  return PrintJSON(nlohmann::json{{"name", p.Name},
                                  {"account", p.Account},
                                  {"account_id", p.AccountID},
                                  {"origin", p.Origin},
                                  {"channel", p.Channel},
                                  {"home", p.Home}});
}

base::Error runAuthList(const Args& args) {
  if (!args.empty()) return base::Error::New("auth list does not accept arguments");
  BASE_ASSIGN_OR_RETURN(pellmorbus::PrincipalList list, pellmorbus::ListPrincipals());
  std::vector<std::vector<std::string>> rows = {{"ACCOUNT", "ORIGIN", "ACTIVE"}};
  std::string prevOrigin;
  bool first = true;
  for (const Principal& p : byName(list.principals)) {
    if (!first && p.Origin != prevOrigin) rows.push_back({"", "", ""});
    first = false;
    prevOrigin = p.Origin;
    rows.push_back(
        {accountLabel(p, loadAccountCredential(p)), p.Origin, base::EqualFoldASCII(p.Name, list.active) ? "*" : ""});
  }
  std::vector<size_t> width(3, 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], base::RuneCount(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] + 2 - base::RuneCount(row[i]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  say(stdout, text);
  return {};
}

base::Error runAuthSwitch(const Args& args) {
  if (args.size() != 1) return base::Error::New("auth switch requires one account name");
  BASE_ASSIGN_OR_RETURN(Principal p, pellmorbus::SwitchPrincipal(args[0]));
  WriteMutationContext(p);
  say(stdout, base::Sprintf("Active account: %s (%s)\n", p.Name, p.Origin));
  return {};
}

base::Error runAuthStatus(const Args& args) {
  if (!args.empty()) return base::Error::New("auth status does not accept arguments");
  BASE_ASSIGN_OR_RETURN(pellmorbus::PrincipalList list, pellmorbus::ListPrincipals());
  std::map<std::string, std::vector<Principal>> groups;
  for (const Principal& p : byName(list.principals)) groups[p.Origin].push_back(p);
  std::string text;
  bool first = true;
  for (const auto& [origin, accounts] : groups) {
    if (!first) text += "\n";
    first = false;
    text += origin + "\n";
    for (const Principal& p : accounts) {
      accountCredential c = loadAccountCredential(p);
      std::string id(base::TrimSpace(p.AccountID));
      text += base::Sprintf("  %s %s — %s [channel=%s account_id=%s]\n",
                            base::EqualFoldASCII(p.Name, list.active) ? "*" : " ", accountLabel(p, c),
                            accountState(p, c), p.Channel, id.empty() ? "unknown" : pellmorbus::pairingShown(id));
    }
  }
  say(stdout, text);
  return {};
}

}  // namespace

base::Seam<base::Result<pellmorbus::busPairRedeemResponse>(std::FILE*, std::string_view)> authLoginPairing(
    defaultAuthLoginPairing);

const std::string& AuthUsage() {
  static const std::string usage =
      "Usage:\n"
      "  pellmor auth login [--origin URL] [--account NAME]\n"
      "  pellmor auth list\n"
      "  pellmor auth switch <name>\n"
      "  pellmor auth status\n"
      "  pellmor --origin URL --account NAME auth resolve [--json]\n"
      "  pellmor auth logout [<name>] [--yes]\n";
  return usage;
}

std::string AuthAccountLabel(const Principal& p) { return accountLabel(p, loadAccountCredential(p)); }

base::Error RunAuth(const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    say(stdout, AuthUsage());
    return {};
  }
  Args rest(args.begin() + 1, args.end());
  const std::string& sub = args[0];
  // The commands without flags answer a help request with their usage line.
  if ((sub == "list" || sub == "status" || sub == "switch") &&
      std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    say(stdout, "Usage:\n  pellmor auth " + sub + (sub == "switch" ? " <name>\n" : "\n"));
    return {};
  }
  if (sub == "list") return runAuthList(rest);
  if (sub == "login") return RunAuthLogin(rest);
  if (sub == "logout") return RunAuthLogout(rest);
  if (sub == "status") return runAuthStatus(rest);
  if (sub == "switch") return runAuthSwitch(rest);
  if (sub == "resolve") return runAuthResolve(rest);
  return base::Errorf("unknown auth command %q\n\n%s", sub, AuthUsage());
}

base::Error RunAuthLogin(const Args& args) {
  if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
    say(stdout, "Usage:\n  pellmor auth login [--origin URL] [--account NAME]\n");
    return {};
  }
  // 2. The default origin: the current account's, else the environment's.
  std::string defaultOrigin;
  auto current = home::CurrentPrincipal();
  if (current) {
    defaultOrigin = current->Origin;
  } else if (home::IsNoSavedAccountsError(current.error())) {
    defaultOrigin = pellmorbus::CurrentEnvironment().DefaultBaseURL();
  } else {
    return current.error();
  }
  // 3, 4.
  base::FlagSet fs("pellmor auth login");
  std::string* originFlag = fs.String("origin", defaultOrigin, "Pellmor origin");
  std::string* account = fs.String("account", "", "expected signed-in account handle");
  BASE_RETURN_IF_ERROR(ParseInterspersedFlags(fs, args));
  if (fs.NArg() > 0) return base::Error::New("auth login does not accept positional arguments");
  BASE_ASSIGN_OR_RETURN(std::string origin, pellmorbus::NormalizeOrigin(*originFlag));
  if (origin.empty()) return base::Error::New("origin is empty");
  // 5, 6. The registry's refusals come before the service is asked; the
  // registry itself is made only when the approved account is registered,
  // so a sign-in that ends before approval saves no account.
  BASE_RETURN_IF_ERROR(home::CheckPrincipalRegistry());
  BASE_RETURN_IF_ERROR(checkSignInHomes(origin));
  // The saved active account before, which the sign-in replaces (read
  // only: a sign-in that ends before approval saves nothing).
  std::string before;
  if (auto saved = pellmorbus::SavedPrincipalsReadOnly()) before = saved->active;
  BASE_ASSIGN_OR_RETURN(pellmorbus::busPairRedeemResponse redeemed, authLoginPairing(stdout, origin));
  // 7 to 11.
  BASE_ASSIGN_OR_RETURN(pellmorbus::authLoginRegistered registered,
                        pellmorbus::authLoginRegister(stdout, origin, redeemed, *account));
  // 12 to 15.
  WriteMutationContext(registered.principal);
  BASE_RETURN_IF_ERROR(pellmorbus::authLoginFinish(stdout, origin, redeemed, registered));
  say(stdout, base::Sprintf("%s account %s (%s) for %s.\n", registered.added ? "Added" : "Selected",
                            registered.principal.Name, registered.handle, origin));
  // The sign-in also made the account the saved active one, which every
  // command without a selector uses from now on.
  const std::string& name = registered.principal.Name;
  std::string active = base::Sprintf("Active account: %s (%s)", name, registered.principal.Origin);
  if (!before.empty() && !base::EqualFoldASCII(before, name)) {
    active += base::Sprintf(", in place of %s (`pellmor auth switch %s` goes back)", before,
                            base::ShellQuoteWord(before));
  }
  say(stdout, active + "\n");
  return {};
}

}  // namespace pellmor::cmd
