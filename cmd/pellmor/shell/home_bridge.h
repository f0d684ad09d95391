// What the command shell needs of the home subsystem (accounts, origins and
// home layouts), as replaceable function values. Each default calls the home
// subsystem; tests put fakes in their place to drive the account binding
// through every branch without a saved-account registry on disk.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmor::cmd {

using Principal = pellmorbus::Principal;
using Paths = pellmorbus::Paths;

struct HomeOverride {
  std::string Home;
  bool Set = false;
};

struct HomePrincipal {
  ::pellmor::cmd::Principal Principal;
  bool RegistryUnreadable = false;
};

namespace home {

extern base::Seam<base::Result<std::string>(std::string_view)> NormalizeOrigin;
extern base::Seam<bool(std::string_view)> IsProductionOrigin;
extern base::Seam<base::Result<HomeOverride>()> PellmorIOHomeOverride;
extern base::Seam<base::Result<std::string>(std::string_view)> ExpandHome;
// "production" or "staging", from PELLMOR_IO_ENV.
extern base::Seam<std::string()> CurrentEnvironment;
extern base::Seam<base::Result<std::string>(std::string_view)> DefaultHomeDir;

extern base::Seam<base::Result<Principal>(std::string_view selector, bool mayWrite)> ResolvePrincipal;
// ResolvePrincipal (or, with an origin, ResolvePrincipalForOrigin) as with
// mayWrite, writing nothing: the registry is not made.
extern base::Seam<base::Result<Principal>(std::string_view selector, std::string_view origin)>
    ResolvePrincipalWithoutWrites;
extern base::Seam<base::Result<Principal>(std::string_view selector, std::string_view origin, bool mayWrite)>
    ResolvePrincipalForOrigin;
extern base::Seam<base::Result<HomePrincipal>(std::string_view home, bool tolerateUnreadableRegistry, bool mayWrite)>
    ResolvePrincipalForHome;
extern base::Seam<base::Result<Principal>(std::string_view selector)> ResolvePrincipalForSelectionWithoutMutation;
extern base::Seam<base::Result<Principal>(std::string_view account, std::string_view origin)>
    ResolvePrincipalForOriginSelectionWithoutMutation;
extern base::Seam<base::Error()> EnsurePrincipalRegistry;
extern base::Seam<base::Error()> CheckPrincipalRegistry;
extern base::Seam<bool(const Principal&)> HasDeterminateOrigin;
// Sets the process-wide account snapshot; returns the function that puts the
// previous one back.
extern base::Seam<std::function<void()>(const Principal&)> SetPrincipalSnapshot;
extern base::Seam<base::Result<Principal>()> CurrentPrincipal;

extern base::Seam<base::Result<Paths>(std::string_view home)> ResolvePaths;
extern base::Seam<base::Result<Paths>(const Principal&)> ResolvePathsForPrincipal;

// The two selection errors the binding recognises through any wrapping.
const base::Error& MultipleOriginsError();
const base::Error& NoSavedAccountsError();
bool IsMultipleOriginsError(const base::Error& err);
bool IsNoSavedAccountsError(const base::Error& err);

}  // namespace home

}  // namespace pellmor::cmd
