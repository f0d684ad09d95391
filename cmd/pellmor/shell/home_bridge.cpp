#include "cmd/pellmor/shell/home_bridge.h"

#include "internal/base/base_seams.h"

#include "internal/base/path.h"
#include "internal/base/text.h"

namespace pellmor::cmd::home {

// Until the home subsystem's account selection is linked in, these defaults
// resolve only the built-in accounts with their default homes.
namespace {

std::string envValue(const char* name) { return base::Getenv(name); }

base::Result<Principal> builtIn(std::string_view selector) {
  std::string name = base::ToLowerASCII(base::TrimSpace(selector));
  if (name.empty()) name = "default";
  if (name != "default" && name != "production" && name != "staging") {
    return std::unexpected(base::Errorf("account %q is not configured; known accounts: none", selector));
  }
  bool staging = name == "staging";
  Principal p;
  p.Name = name;
  pellmorbus::Environment env = staging ? pellmorbus::EnvStaging : pellmorbus::EnvProduction;
  BASE_ASSIGN_OR_RETURN(p.Origin, pellmorbus::NormalizeOrigin(env.DefaultBaseURL()));
  BASE_ASSIGN_OR_RETURN(p.Home, env.DefaultHomeDir());
  return pellmorbus::detail::derivePrincipalExecutionContext(p);
}

const base::Error kMultipleOrigins =
    base::Error::Sentinel("account home contains daemon credentials for multiple origins");
const base::Error kNoSavedAccounts = base::Error::Sentinel("no saved accounts are configured; run `pellmor login`");

}  // namespace

base::Seam<base::Result<std::string>(std::string_view)> NormalizeOrigin(pellmorbus::NormalizeOrigin);

base::Seam<bool(std::string_view)> IsProductionOrigin(pellmorbus::IsProductionOrigin);

base::Seam<base::Result<std::string>(std::string_view)> ExpandHome(pellmorbus::detail::expandHome);

base::Seam<base::Result<HomeOverride>()> PellmorIOHomeOverride([]() -> base::Result<HomeOverride> {
  std::string v(base::TrimSpace(envValue("PELLMOR_IO_HOME")));
  if (v.empty()) return HomeOverride{};
  BASE_ASSIGN_OR_RETURN(std::string expanded, ExpandHome(v));
  return HomeOverride{expanded, true};
});

base::Seam<std::string()> CurrentEnvironment([] { return pellmorbus::CurrentEnvironment().String(); });

base::Seam<base::Result<std::string>(std::string_view)> DefaultHomeDir(
    [](std::string_view env) { return pellmorbus::Environment(std::string(env)).DefaultHomeDir(); });

base::Seam<base::Result<Principal>(std::string_view, bool)> ResolvePrincipal(
    [](std::string_view selector, bool) -> base::Result<Principal> {
      std::string sel(base::TrimSpace(selector));
      if (sel.empty()) sel = base::TrimSpace(envValue("PELLMOR_IO_ACCOUNT"));
      if (sel.empty() && !std::string(base::TrimSpace(envValue("PELLMOR_IO_ENV"))).empty()) {
        sel = CurrentEnvironment();
      }
      return builtIn(sel);
    });

base::Seam<base::Result<Principal>(std::string_view, std::string_view, bool)> ResolvePrincipalForOrigin(
    [](std::string_view, std::string_view origin, bool) -> base::Result<Principal> {
      return std::unexpected(
          base::Errorf("no saved account is configured for origin %s; run `pellmor login --origin %s`", origin, origin));
    });

base::Seam<base::Result<HomePrincipal>(std::string_view, bool, bool)> ResolvePrincipalForHome(
    [](std::string_view home, bool, bool) -> base::Result<HomePrincipal> {
      BASE_ASSIGN_OR_RETURN(std::string expanded, ExpandHome(home));
      HomePrincipal hp;
      hp.Principal.Home = expanded;
      return hp;
    });

base::Seam<base::Result<Principal>(std::string_view)> ResolvePrincipalForSelectionWithoutMutation(
    [](std::string_view selector) { return ResolvePrincipal(selector, false); });

base::Seam<base::Result<Principal>(std::string_view, std::string_view)> ResolvePrincipalForOriginSelectionWithoutMutation(
    [](std::string_view account, std::string_view origin) { return ResolvePrincipalForOrigin(account, origin, false); });

base::Seam<base::Error()> EnsurePrincipalRegistry([] { return base::Error(); });

base::Seam<bool(const Principal&)> HasDeterminateOrigin(pellmorbus::HasDeterminateOrigin);

namespace {
Principal snapshot;
bool snapshotSet = false;
}  // namespace

base::Seam<std::function<void()>(const Principal&)> SetPrincipalSnapshot([](const Principal& p) {
  Principal previous = snapshot;
  bool previousSet = snapshotSet;
  snapshot = p;
  snapshotSet = true;
  return std::function<void()>([previous, previousSet] {
    snapshot = previous;
    snapshotSet = previousSet;
  });
});

base::Seam<base::Result<Principal>()> CurrentPrincipal([]() -> base::Result<Principal> {
  if (snapshotSet) return snapshot;
  return ResolvePrincipal("", false);
});

base::Seam<base::Result<Paths>(const Principal&)> ResolvePathsForPrincipal(pellmorbus::ResolvePathsForPrincipal);

base::Seam<base::Result<Paths>(std::string_view)> ResolvePaths([](std::string_view home) -> base::Result<Paths> {
  Principal p;
  if (!home.empty()) {
    BASE_ASSIGN_OR_RETURN(HomePrincipal hp, ResolvePrincipalForHome(home, false, true));
    p = hp.Principal;
    p.Home = std::string(home);
  } else {
    BASE_ASSIGN_OR_RETURN(p, CurrentPrincipal());
  }
  return ResolvePathsForPrincipal(p);
});

const base::Error& MultipleOriginsError() { return kMultipleOrigins; }
const base::Error& NoSavedAccountsError() { return kNoSavedAccounts; }
bool IsMultipleOriginsError(const base::Error& err) { return base::Is(err, kMultipleOrigins); }
bool IsNoSavedAccountsError(const base::Error& err) { return base::Is(err, kNoSavedAccounts); }

}  // namespace pellmor::cmd::home
