#include "cmd/pellmor/shell/selectors.h"

#include <array>
#include <optional>

#include <cstdio>

#include "cmd/pellmor/shell/account_config_mend.h"
#include "cmd/pellmor/shell/env.h"
#include "cmd/pellmor/shell/term.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/base/equal_fold.h"
#include "internal/base/path.h"
#include "internal/base/text.h"

namespace pellmor::cmd {

namespace {

constexpr std::array<std::string_view, 3> kSelectorVariables = {"PELLMOR_IO_ENV", "PELLMOR_IO_BASE_URL",
                                                                "PELLMOR_IO_STAGING_BASE_URL"};

std::string selectorTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string baseName(std::string_view program) {
  while (program.size() > 1 && program.back() == '/') program.remove_suffix(1);
  auto slash = program.rfind('/');
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

bool isBusStop(const Args& args) {
  return args.size() >= 2 && (args[0] == "bus" || args[0] == "daemon") && args[1] == "stop";
}

bool isCommand(const Args& args, std::string_view first, std::string_view second) {
  return args.size() >= 2 && args[0] == first && args[1] == second;
}

bool isSignIn(const Args& args) { return (!args.empty() && args[0] == "login") || isCommand(args, "auth", "login"); }

// Commands that may go on with an unnamed account for a home that holds
// credentials of several origins.
bool toleratesMultipleOrigins(const Args& args, std::string_view commandOrigin) {
  return !commandOrigin.empty() || (!args.empty() && args[0] == "uninstall") || isCommand(args, "bus", "pair") ||
         isCommand(args, "bus", "verify");
}

// Reads one selector value: "--name=value" or "--name value".
struct SelectorValue {
  bool matched = false;
  std::string value;
  bool missing = false;
  size_t consumed = 0;
};
SelectorValue readSelectorValue(const Args& args, size_t i, std::string_view flag) {
  const std::string& a = args[i];
  std::string withEq = std::string(flag) + "=";
  if (base::HasPrefix(a, withEq)) {
    std::string v = selectorTrimmed(std::string_view(a).substr(withEq.size()));
    return {true, v, v.empty(), 1};
  }
  if (a != flag) return {};
  if (i + 1 >= args.size()) return {true, "", true, 1};
  std::string v = selectorTrimmed(args[i + 1]);
  return {true, v, v.empty(), 2};
}

base::Error homeBelongsToOriginCheck(const Principal& resolved, std::string_view commandHome, std::string_view origin) {
  auto expanded = home::ExpandHome(commandHome);
  if (!expanded) return expanded.error();
  if (base::filepath::Clean(resolved.Home) != base::filepath::Clean(*expanded)) {
    return base::Errorf("--home %s belongs to a different account than origin %s; omit --home or select that account's home",
                        *expanded, origin);
  }
  return {};
}

}  // namespace

std::function<void()> PreserveGlobalSelectorEnvironment() {
  struct environmentValue {
    std::string key;
    std::string value;
    bool present;
  };
  std::vector<environmentValue> saved;
  for (std::string_view key : kSelectorVariables) {
    std::optional<std::string> v = LookupEnv(key);
    saved.push_back({std::string(key), v.value_or(""), v.has_value()});
  }
  return [saved] {
    for (const auto& e : saved) {
      if (e.present) {
        (void)Setenv(e.key, e.value);
      } else {
        (void)Unsetenv(e.key);
      }
    }
  };
}

base::Result<AppliedSelectors> ApplyGlobalSelectors(std::string_view programName, const Args& args) {
  GlobalSelection sel;
  bool staging = false;
  bool production = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--staging") {
      staging = true;
      ++i;
      continue;
    }
    if (a == "--production") {
      production = true;
      ++i;
      continue;
    }
    if (SelectorValue v = readSelectorValue(args, i, "--account"); v.matched) {
      if (v.missing) return std::unexpected(base::Error::New("--account requires a name"));
      if (!sel.Account.empty() && !base::EqualFoldASCII(sel.Account, v.value)) {
        return std::unexpected(base::Error::New("cannot select more than one account"));
      }
      sel.Account = v.value;
      i += v.consumed;
      continue;
    }
    // A home written before the command word is the command's home, as if
    // the command had been given it.
    if (SelectorValue v = readSelectorValue(args, i, "--home"); v.matched) {
      if (v.missing) return std::unexpected(base::Error::New("--home requires a folder"));
      if (!sel.Home.empty() && sel.Home != v.value) {
        return std::unexpected(base::Error::New("cannot select more than one home"));
      }
      sel.Home = v.value;
      i += v.consumed;
      continue;
    }
    if (SelectorValue v = readSelectorValue(args, i, "--origin"); v.matched) {
      if (v.missing) return std::unexpected(base::Error::New("--origin requires a URL"));
      auto normalized = home::NormalizeOrigin(v.value);
      if (!normalized) return std::unexpected(base::Errorf("invalid --origin: %w", normalized.error()));
      if (normalized->empty()) return std::unexpected(base::Error::New("invalid --origin: origin is empty"));
      if (!sel.Origin.empty() && sel.Origin != *normalized) {
        return std::unexpected(base::Error::New("cannot select more than one origin"));
      }
      sel.Origin = *normalized;
      i += v.consumed;
      continue;
    }
    break;
  }
  sel.AccountSelected = !sel.Account.empty();

  if (staging && production) return std::unexpected(base::Error::New("cannot use --staging and --production together"));
  if (!sel.Origin.empty() && (staging || production)) {
    return std::unexpected(base::Error::New("cannot combine --origin with --staging or --production"));
  }
  sel.ChannelExplicit = !sel.Origin.empty() || staging || production;
  if (!sel.Origin.empty()) {
    BASE_RETURN_IF_ERROR(Setenv("PELLMOR_IO_BASE_URL", sel.Origin));
    BASE_RETURN_IF_ERROR(Setenv("PELLMOR_IO_STAGING_BASE_URL", sel.Origin));
    sel.Channel = home::IsProductionOrigin(sel.Origin) ? "production" : "staging";
  } else if (staging) {
    sel.Channel = "staging";
  } else if (production) {
    sel.Channel = "production";
  } else if (baseName(programName) == "pellmor-staging") {
    sel.Channel = "staging";
    sel.ChannelFromProgramName = true;
  } else {
    for (std::string_view var : {std::string_view("PELLMOR_IO_ENV"), std::string_view("PELLMOR_ENV")}) {
      std::string v = selectorTrimmed(Getenv(var));
      if (v.empty()) continue;
      sel.Channel = base::EqualFoldASCII(v, "staging") ? "staging" : "production";
      sel.ChannelFromEnvironment = true;
      sel.ChannelVariable = std::string(var);
      break;
    }
  }
  if (sel.Channel.empty()) {
    BASE_RETURN_IF_ERROR(Unsetenv("PELLMOR_IO_ENV"));
  } else {
    BASE_RETURN_IF_ERROR(Setenv("PELLMOR_IO_ENV", sel.Channel));
  }
  return AppliedSelectors{Args(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()), sel};
}

std::string InvocationPrincipalOrigin(const Args& args) {
  std::string value = CommandFlagValue(args, "base-url");
  if (value.empty()) value = CommandFlagValue(args, "origin");
  value = selectorTrimmed(value);
  if (value.empty()) return "";
  auto normalized = home::NormalizeOrigin(value);
  return normalized ? *normalized : std::string();
}

bool PrincipalMatchesAccountSelector(const Principal& p, std::string_view selector) {
  return base::EqualFoldASCII(selector, p.Name) || base::EqualFoldASCII(selector, p.Account) ||
         base::EqualFoldASCII(selector, p.AccountID) ||
         (base::EqualFoldASCII(selector, "production") && base::EqualFoldASCII(p.Name, "default"));
}

base::Error ValidateInvocationPrincipalSelector(const GlobalSelection& sel, std::string_view commandHome,
                                                bool busStop) {
  if (!commandHome.empty() && busStop) return {};
  bool hasHome = !commandHome.empty();
  bool hasOrigin = !sel.Origin.empty();
  if (sel.AccountSelected) {
    base::Result<Principal> resolved = Principal{};
    if (hasOrigin) {
      resolved = home::ResolvePrincipalForOriginSelectionWithoutMutation(sel.Account, sel.Origin);
    } else if (hasHome) {
      auto hp = home::ResolvePrincipalForHome(commandHome, false, false);
      if (!hp) return hp.error();
      resolved = hp->Principal;
    } else {
      resolved = home::ResolvePrincipalForSelectionWithoutMutation(sel.Account);
    }
    if (!resolved) return resolved.error();
    if (hasHome && hasOrigin) {
      BASE_RETURN_IF_ERROR(homeBelongsToOriginCheck(*resolved, commandHome, sel.Origin));
    }
    if (hasHome && !hasOrigin && !PrincipalMatchesAccountSelector(*resolved, sel.Account)) {
      auto expanded = home::ExpandHome(commandHome);
      if (!expanded) return expanded.error();
      return base::Errorf("--home %s does not belong to selected account %q", *expanded, sel.Account);
    }
    if (hasOrigin && resolved->Origin != sel.Origin) {
      return base::Errorf("--account %q targets %s, but --origin selects %s", sel.Account, resolved->Origin, sel.Origin);
    }
    if (sel.ChannelExplicit && !hasOrigin && resolved->Channel != sel.Channel) {
      return base::Errorf("--account %q targets channel %s, but --%s selects channel %s", sel.Account,
                          resolved->Channel, sel.Channel, sel.Channel);
    }
    return {};
  }
  if (!hasOrigin) {
    std::string name = selectorTrimmed(Getenv("PELLMOR_IO_ACCOUNT"));
    if (name.empty() || sel.ChannelExplicit) return {};
    auto resolved = home::ResolvePrincipalForSelectionWithoutMutation(name);
    if (!resolved) return resolved.error();
    if (sel.ChannelFromEnvironment && resolved->Channel != sel.Channel) {
      return base::Errorf("%s %q targets channel %s, but %s selects channel %s", "PELLMOR_IO_ACCOUNT", name,
                          resolved->Channel, sel.ChannelVariable, sel.Channel);
    }
    return {};
  }
  auto resolved = home::ResolvePrincipalForOriginSelectionWithoutMutation("", sel.Origin);
  if (!resolved) return resolved.error();
  if (hasHome) return homeBelongsToOriginCheck(*resolved, commandHome, sel.Origin);
  return {};
}

base::Result<Principal> BindInvocationAccountSelector(const Principal& homePrincipal, std::string_view selector,
                                                      bool channelOnly) {
  std::string sel = selectorTrimmed(selector);
  if (sel.empty() && !channelOnly) sel = selectorTrimmed(Getenv("PELLMOR_IO_ACCOUNT"));
  if (sel.empty()) return homePrincipal;
  auto notThisHome = [&] {
    return base::Errorf("--home %s does not belong to selected account %q", homePrincipal.Home, sel);
  };
  auto resolved = home::ResolvePrincipal(sel, false);
  if (!resolved) {
    if (homePrincipal.Name.empty() && base::EqualFoldASCII(homePrincipal.Account, sel)) return homePrincipal;
    return std::unexpected(notThisHome());
  }
  if (base::filepath::Clean(resolved->Home) == base::filepath::Clean(homePrincipal.Home)) return *resolved;
  return std::unexpected(notThisHome());
}

base::Result<InvocationAccount> BindInvocationAccount(const Args& args, const GlobalSelection& sel,
                                                      const std::function<void()>& restoreSelectorEnv) {
  const bool busStop = isBusStop(args);
  const bool dryRun = CommandIsDryRun(args);
  const bool readOnly = dryRun || busStop;
  // A sign-in saves its account only once the service approved it (the
  // registration makes the registry then): choosing its default origin
  // writes nothing, so that one which ends before approval leaves no saved
  // account for the next sign-in to follow.
  const bool signIn = isSignIn(args);
  const bool hasRootOrigin = !sel.Origin.empty();

  std::string commandHome = (!args.empty() && args[0] == "skill") ? "" : CommandFlagValue(args, "home");
  if (!sel.Home.empty()) {
    if (commandHome.empty()) {
      commandHome = sel.Home;
    } else {
      auto root = home::ExpandHome(sel.Home);
      auto own = home::ExpandHome(commandHome);
      if (root && own && base::filepath::Clean(*root) != base::filepath::Clean(*own)) {
        return std::unexpected(base::Errorf("root --home %s conflicts with command --home %s", *root, *own));
      }
    }
  }
  // A command given a home works on that home alone: a saved-account
  // registry that cannot be used stops it only when an account is named
  // too, which takes the registry to find.
  const bool accountNamed = sel.AccountSelected || !selectorTrimmed(Getenv("PELLMOR_IO_ACCOUNT")).empty();
  const std::string commandOrigin = InvocationPrincipalOrigin(args);
  if (hasRootOrigin && !commandOrigin.empty() && commandOrigin != sel.Origin) {
    return std::unexpected(base::Errorf("root --origin %s conflicts with command target %s", sel.Origin, commandOrigin));
  }
  if (base::Error err = ValidateInvocationPrincipalSelector(sel, commandHome, busStop)) {
    restoreSelectorEnv();
    return std::unexpected(err);
  }

  std::string selector = sel.Account;
  if (sel.ChannelExplicit && !hasRootOrigin && sel.Account.empty()) selector = sel.Channel;

  base::Result<Principal> resolved = Principal{};
  if (!commandHome.empty()) {
    auto override = home::PellmorIOHomeOverride();
    if (!override) return std::unexpected(override.error());
    base::Error registryErr;
    if (!override->Set && !readOnly) registryErr = home::EnsurePrincipalRegistry();
    bool registryUnreadable = false;
    if (registryErr && !accountNamed && !hasRootOrigin && base::Is(registryErr, pellmorbus::ErrAccountConfigUnusable)) {
      registryErr = {};
    }
    if (registryErr) {
      resolved = std::unexpected(registryErr);
    } else if (hasRootOrigin) {
      resolved = home::ResolvePrincipalForOrigin(selector, sel.Origin, !readOnly);
      if (resolved) {
        if (base::Error err = homeBelongsToOriginCheck(*resolved, commandHome, sel.Origin)) {
          return std::unexpected(err);
        }
      }
    } else {
      bool tolerate = busStop || !accountNamed;
      bool mayWrite = busStop || !dryRun;
      auto hp = home::ResolvePrincipalForHome(commandHome, tolerate, mayWrite);
      if (hp) {
        resolved = hp->Principal;
        registryUnreadable = hp->RegistryUnreadable;
        if (registryUnreadable) {
          if (auto read = pellmorbus::detail::readPrincipalRegistryIfPresent(); !read) {
            WriteVisible(stderr, AccountConfigBypassNote(read.error()));
          }
        }
      } else {
        resolved = std::unexpected(hp.error());
      }
    }
    if (!resolved && home::IsMultipleOriginsError(resolved.error()) && toleratesMultipleOrigins(args, commandOrigin)) {
      Principal p;
      p.Home = commandHome;
      p.Origin = commandOrigin;
      resolved = p;
    } else if (resolved && !registryUnreadable && !hasRootOrigin) {
      bool channelOnly = sel.ChannelExplicit && sel.Account.empty();
      resolved = BindInvocationAccountSelector(*resolved, channelOnly ? "" : selector, channelOnly);
    }
  } else if (signIn) {
    resolved = home::ResolvePrincipalWithoutWrites(selector, sel.Origin);
  } else if (hasRootOrigin) {
    resolved = home::ResolvePrincipalForOrigin(selector, sel.Origin, !readOnly);
  } else {
    resolved = home::ResolvePrincipal(selector, !readOnly);
  }

  if (!resolved && home::IsMultipleOriginsError(resolved.error()) && toleratesMultipleOrigins(args, commandOrigin) &&
      selector.empty() && !hasRootOrigin && selectorTrimmed(Getenv("PELLMOR_IO_ACCOUNT")).empty()) {
    auto override = home::PellmorIOHomeOverride();
    if (!override) return std::unexpected(override.error());
    Principal p;
    if (override->Set) {
      p.Home = override->Home;
    } else {
      auto def = home::DefaultHomeDir(home::CurrentEnvironment());
      if (!def) return std::unexpected(def.error());
      p.Home = *def;
    }
    p.Origin = commandOrigin;
    resolved = p;
  }

  if (!resolved) {
    std::string lowered = base::ToLowerASCII(selector);
    bool builtInSelector = selector.empty() || lowered == "default" || lowered == "production" || lowered == "staging";
    if (signIn && builtInSelector && !hasRootOrigin && selectorTrimmed(Getenv("PELLMOR_IO_ACCOUNT")).empty() &&
        home::IsNoSavedAccountsError(resolved.error())) {
      if (!selector.empty()) {
        BASE_RETURN_IF_ERROR(Setenv("PELLMOR_IO_ENV", lowered == "staging" ? "staging" : "production"));
      }
      return InvocationAccount{};
    }
    return std::unexpected(resolved.error());
  }

  if (home::HasDeterminateOrigin(*resolved)) BASE_RETURN_IF_ERROR(Setenv("PELLMOR_IO_ENV", resolved->Channel));
  return InvocationAccount{*resolved, true};
}

}  // namespace pellmor::cmd
