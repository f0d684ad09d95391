#include "cmd/pellmor/shell/home_bridge.h"

#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/selection.h"

namespace pellmor::cmd::home {

base::Seam<base::Result<std::string>(std::string_view)> NormalizeOrigin(pellmorbus::NormalizeOrigin);

base::Seam<bool(std::string_view)> IsProductionOrigin(pellmorbus::IsProductionOrigin);

base::Seam<base::Result<std::string>(std::string_view)> ExpandHome(pellmorbus::detail::expandHome);

base::Seam<base::Result<HomeOverride>()> PellmorIOHomeOverride([]() -> base::Result<HomeOverride> {
  BASE_ASSIGN_OR_RETURN(std::optional<std::string> home, pellmorbus::PellmorIOHomeOverride());
  if (!home) return HomeOverride{};
  return HomeOverride{*home, true};
});

base::Seam<std::string()> CurrentEnvironment([] { return pellmorbus::CurrentEnvironment().String(); });

base::Seam<base::Result<std::string>(std::string_view)> DefaultHomeDir(
    [](std::string_view env) { return pellmorbus::Environment(std::string(env)).DefaultHomeDir(); });

base::Seam<base::Result<Principal>(std::string_view, bool)> ResolvePrincipal(pellmorbus::detail::resolvePrincipal);

base::Seam<base::Result<Principal>(std::string_view, std::string_view)> ResolvePrincipalWithoutWrites(
    pellmorbus::detail::resolvePrincipalWithoutWrites);

base::Seam<base::Result<Principal>(std::string_view, std::string_view, bool)> ResolvePrincipalForOrigin(
    pellmorbus::detail::resolvePrincipalForOrigin);

base::Seam<base::Result<HomePrincipal>(std::string_view, bool, bool)> ResolvePrincipalForHome(
    [](std::string_view home, bool tolerate, bool mayWrite) -> base::Result<HomePrincipal> {
      BASE_ASSIGN_OR_RETURN(auto r, pellmorbus::detail::resolvePrincipalForHome(home, tolerate, mayWrite));
      return HomePrincipal{r.principal, r.registry_unreadable};
    });

base::Seam<base::Result<Principal>(std::string_view)> ResolvePrincipalForSelectionWithoutMutation(
    pellmorbus::ResolvePrincipalForSelectionWithoutMutation);

base::Seam<base::Result<Principal>(std::string_view, std::string_view)> ResolvePrincipalForOriginSelectionWithoutMutation(
    pellmorbus::ResolvePrincipalForOriginSelectionWithoutMutation);

base::Seam<base::Error()> EnsurePrincipalRegistry([] { return base::ErrorOf(pellmorbus::EnsurePrincipalRegistry()); });

base::Seam<base::Error()> CheckPrincipalRegistry(pellmorbus::CheckPrincipalRegistry);

base::Seam<bool(const Principal&)> HasDeterminateOrigin(pellmorbus::HasDeterminateOrigin);

base::Seam<std::function<void()>(const Principal&)> SetPrincipalSnapshot(pellmorbus::SetPrincipalSnapshot);

base::Seam<base::Result<Principal>()> CurrentPrincipal(pellmorbus::CurrentPrincipal);

base::Seam<base::Result<Paths>(const Principal&)> ResolvePathsForPrincipal(pellmorbus::ResolvePathsForPrincipal);

base::Seam<base::Result<Paths>(std::string_view)> ResolvePaths(pellmorbus::ResolvePaths);

const base::Error& MultipleOriginsError() { return pellmorbus::ErrDaemonAuthMultipleOrigins; }
const base::Error& NoSavedAccountsError() { return pellmorbus::ErrNoSavedAccounts; }
bool IsMultipleOriginsError(const base::Error& err) { return base::Is(err, pellmorbus::ErrDaemonAuthMultipleOrigins); }
bool IsNoSavedAccountsError(const base::Error& err) { return base::Is(err, pellmorbus::ErrNoSavedAccounts); }

}  // namespace pellmor::cmd::home
