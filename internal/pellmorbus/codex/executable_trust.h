// The two executables a native Codex binding pins: the managed Codex
// installation inside a Codex home, and the program's own executable (the
// helper the wake instruction names). Both are checked by content on every
// use, so that an update in place is noticed at the first use after it.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

// Where a Codex home keeps its managed executable, tried in this order:
// the standalone installation, then the app-server daemon's. The first one
// that exists is the home's; it must be a trusted executable whose resolved
// target lies inside the resolved home. Nothing that Codex reports is ever
// taken as the path.
inline constexpr std::array<std::string_view, 2> kManagedCodexExecutablePaths = {
    "packages/standalone/current/codex",
    "packages/app-server-daemon/current/bin/codex",
};

struct ManagedCodexInstallation {
  std::string home;        // the resolved Codex home
  std::string executable;  // the resolved managed executable inside it
};

// The managed executable of a Codex home: "invalid CODEX_HOME" for a home
// that is not a safe absolute path (or carries a secret-looking value) or
// does not resolve; "managed Codex binary unavailable" when no layout holds
// a trusted executable inside the home.
base::Result<ManagedCodexInstallation> resolveManagedCodexExecutableAtHome(std::string_view codex_home);
// The same for the Codex home in use.
base::Result<ManagedCodexInstallation> ResolveManagedCodexInstallation();

// The bound executable as a binding stored it: the home must still resolve
// to exactly that home and executable, and the executable must hash; else
// "managed Codex binary changed". Gives the path and its generation now.
base::Result<ExecutableGeneration> resolveBoundCodexExecutable(std::string_view codex_home,
                                                               std::string_view codex_path);

// Replaceable steps of the executable checks; each empty by default.
struct CodexExecutableTrustHooks {
  // Replaces resolveBoundCodexExecutable.
  std::function<base::Result<ExecutableGeneration>(std::string_view codex_home, std::string_view codex_path)>
      boundCodexExecutableResolver;
  // Replaces the whole helper check.
  std::function<base::Error(const CodexListenBinding&)> boundPellmorExecutableValidator;
  // Replaces the lookup of the program's own executable.
  std::function<base::Result<std::string>()> pellmorExecutablePath;
};

// "bound Codex binary changed" unless the bound Codex executable still has
// the binding's path and generation.
base::Error validateBoundCodexExecutable(const CodexExecutableTrustHooks& hooks, const CodexListenBinding& binding);
// "bound Pellmor helper changed" unless the program's own executable still
// has the binding's helper path and generation (or the lookup's error).
base::Error validateBoundPellmorExecutable(const CodexExecutableTrustHooks& hooks, const CodexListenBinding& binding);

}  // namespace pellmorbus
