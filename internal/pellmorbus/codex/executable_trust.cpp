/*
 * Resolves a Codex home to its managed executable and decides whether the executables stored in a
 * binding are still the same. The home lookup is the base. The bound lookup runs it again,
 * compares the result with the stored strings and then hashes the file. The two validators sit on
 * top, let a hook replace a step when one is set, and return an empty error when path and
 * generation both match.
 */
#include "internal/pellmorbus/codex/executable_trust.h"

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/codex/binding_credentials.h"
#include "internal/pellmorbus/codex/endpoint.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/session/trusted_executable.h"

namespace pellmorbus {
namespace {

base::Error invalidCodexHome() { return base::Errorf("invalid CODEX_HOME"); }
base::Error managedUnavailable() { return base::Errorf("managed Codex binary unavailable"); }

}  // namespace

base::Result<ManagedCodexInstallation> resolveManagedCodexExecutableAtHome(std::string_view codex_home) {
  if (!detail::isSafeAbsoluteLocalPath(codex_home) || detail::containsSecretValue(codex_home))
    return std::unexpected(invalidCodexHome());
  // Links in the home must be resolved here because the containment test below compares resolved
  // paths; a home reached through a link would otherwise seem not to contain its own executable.
  auto home = base::Realpath(base::filepath::Clean(codex_home));
  if (!home || home->empty() || !base::filepath::IsAbs(*home)) return std::unexpected(invalidCodexHome());
  for (std::string_view relative : kManagedCodexExecutablePaths) {
    const std::string candidate = base::filepath::Join(*home, relative);
    // A layout that is not there is not the home's; the first one that is
    // there decides.
    if (!base::Lstat(candidate)) continue;
    auto exe = ResolveTrustedExecutable(candidate, "managed Codex binary");
    // The Lstat above does not follow a final link, so a dangling `codex` link counts as present
    // and ends the search here with an error, even if the later layout is intact.
    if (!exe || !pathWithin(*home, *exe)) return std::unexpected(managedUnavailable());
    return ManagedCodexInstallation{*home, *exe};
  }
  return std::unexpected(managedUnavailable());
}

base::Result<ManagedCodexInstallation> ResolveManagedCodexInstallation() {
  return resolveManagedCodexExecutableAtHome(configuredCodexHome());
}

base::Result<ExecutableGeneration> resolveBoundCodexExecutable(std::string_view codex_home,
                                                               std::string_view codex_path) {
  const base::Error changed = base::Errorf("managed Codex binary changed");
  auto managed = resolveManagedCodexExecutableAtHome(codex_home);
  // The stored home must already be in resolved form: a binding holding "/h/cx/" fails, since the
  // lookup returns "/h/cx".
  if (!managed || managed->home != codex_home || managed->executable != codex_path) return std::unexpected(changed);
  // Hashing takes the path anew, so the path it reports is compared once more below.
  auto gen = trustedExecutableGeneration(managed->executable, "bound Codex binary");
  if (!gen || gen->path != codex_path) return std::unexpected(changed);
  return gen;
}

base::Error validateBoundCodexExecutable(const CodexExecutableTrustHooks& hooks, const CodexListenBinding& binding) {
  auto resolved = hooks.boundCodexExecutableResolver
                      ? hooks.boundCodexExecutableResolver(binding.CodexHome, binding.CodexPath)
                      : resolveBoundCodexExecutable(binding.CodexHome, binding.CodexPath);
  if (!resolved || resolved->path != binding.CodexPath || resolved->generation != binding.CodexGeneration)
    return base::Errorf("bound Codex binary changed");
  return base::Error();
}

base::Error validateBoundPellmorExecutable(const CodexExecutableTrustHooks& hooks, const CodexListenBinding& binding) {
  if (hooks.boundPellmorExecutableValidator) return hooks.boundPellmorExecutableValidator(binding);
  Paths bound;
  bound.Home = binding.PellmorHome;
  // A failed lookup passes its own error on, while a failed hash below is reported as a changed
  // helper.
  auto exe = hooks.pellmorExecutablePath ? hooks.pellmorExecutablePath() : detail::pellmorExecutablePath(bound);
  if (!exe) return exe.error();
  auto gen = trustedExecutableGeneration(*exe, "current Pellmor helper");
  if (!gen || gen->path != binding.PellmorPath || gen->generation != binding.HelperGeneration)
    return base::Errorf("bound Pellmor helper changed");
  return base::Error();
}

}  // namespace pellmorbus
