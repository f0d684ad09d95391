// Rebuilding a lost registry from the homes the user is known to have, and a
// lost home state from the home's immutable runtime store.

#include <algorithm>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/bus_config.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorsupervisor/home_lock.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

namespace {

bool rebuildEnded(const base::Error& err) {
  return base::Is(err, base::ErrContextDeadlineExceeded) || base::Is(err, base::ErrCanceled);
}

}  // namespace

std::vector<std::string> Server::knownHomeCandidates() {
  auto found = knownHomeCandidatesAt(paths.Registry);
  if (!found) return {};
  return {found->begin(), found->end()};
}

base::Result<std::set<std::string>> Server::knownHomeCandidatesAt(const std::string& registryPath) {
  std::set<std::string> out;
  BASE_ASSIGN_OR_RETURN(std::string user, UserHomeDir());
  out.insert(base::filepath::Join(user, ".pellmor-io"));
  out.insert(base::filepath::Join(user, ".pellmor-io-staging"));
  if (auto saved = pellmorbus::ListPrincipals()) {
    for (const auto& p : saved->principals) {
      if (!base::TrimSpace(p.Home).empty()) out.insert(base::filepath::Clean(p.Home));
    }
  }
  BASE_ASSIGN_OR_RETURN(auto indexed, indexedHomeRecoveryCandidates(registryPath));
  out.insert(indexed.begin(), indexed.end());
  return out;
}

base::Result<std::pair<bool, bool>> Server::recoverKnownHomeCandidate(const base::Context& lockCtx,
                                                                      const base::Context& recoveryCtx,
                                                                      const std::string& home) {
  BASE_ASSIGN_OR_RETURN(HomeMutationLock lock, AcquireHomeMutationLockContext(lockCtx, home));
  if (base::Lstat(unregistrationTombstonePath(home)) || base::Lstat(explicitIntentOriginPath(home))) {
    return std::make_pair(false, true);
  }
  if (readRegisteredHomeState(home, GenerationPath(home))) return std::make_pair(true, false);
  auto rebuilt = recoverHomeState(recoveryCtx, home);
  if (!rebuilt) {
    if (rebuildEnded(rebuilt.error())) return std::unexpected(rebuilt.error());
    return std::make_pair(false, false);
  }
  return std::make_pair(true, false);
}

base::Result<Registry> Server::recoverRegistryFromKnownHomesFiltered(bool requireEvidence) {
  BASE_ASSIGN_OR_RETURN(std::set<std::string> candidates, knownHomeCandidatesAt(paths.Registry));
  std::vector<std::string> included;
  bool tombstoned = false;
  for (const auto& home : candidates) {
    if (requireEvidence && !HasHomeRecoveryEvidence(home)) continue;
    auto [lockCtx, lockCancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(250));
    auto [recoveryCtx, recoveryCancel] = base::WithTimeout(base::Background(), std::chrono::seconds(45));
    auto answer = recoverKnownHomeCandidate(lockCtx, recoveryCtx, home);
    lockCancel();
    recoveryCancel();
    if (!answer) {
      if (rebuildEnded(answer.error()) && readRegisteredHomeState(home, GenerationPath(home))) included.push_back(home);
      continue;
    }
    if (answer->first) included.push_back(home);
    if (answer->second) tombstoned = true;
  }
  if (included.empty() && !tombstoned) {
    return std::unexpected(
        base::Error::New("supervisor registry and backup are corrupt and no known home could be recovered"));
  }
  Registry r;
  r.Generation = 1;
  r.Homes = included;
  BASE_RETURN_IF_ERROR(WriteRegistry(paths.Registry, r));
  return ReadRegistry(paths.Registry);
}

base::Result<HomeState> Server::recoverHomeState(const base::Context& ctx, const std::string& home) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (HomeExplicitlyUnregistered(home)) return std::unexpected(base::Error::New("home was explicitly unregistered"));
  BASE_ASSIGN_OR_RETURN(auto entries, base::ReadDir(VersionsDir(home)));
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& e : entries) {
    if (!e.IsDir() || ValidateVersion(e.name)) continue;
    auto path = RuntimeBinaryPath(home, e.name);
    if (!path) continue;
    if (validateInstalledRuntimePathContext(ctx, home, e.name, *path)) {
      stored.emplace_back(e.name, *path);
    } else if (ctx.Done()) {
      return std::unexpected(ctx.Err());
    }
  }
  std::sort(stored.begin(), stored.end(),
            [](const auto& a, const auto& b) { return CompareVersions(a.first, b.first) > 0; });
  auto validator = RuntimeValidator ? RuntimeValidator
                                    : std::function<base::Error(const base::Context&, const std::string&,
                                                                const std::string&)>(
                                          [](const base::Context& c, const std::string& b, const std::string& v) {
                                            return ValidateRuntimeBinary(c, b, v);
                                          });
  std::vector<std::pair<std::string, std::string>> passed;
  for (const auto& [version, path] : stored) {
    if (validator(ctx, path, version)) {
      if (ctx.Done()) return std::unexpected(ctx.Err());
      continue;
    }
    passed.emplace_back(version, path);
    if (passed.size() == 2) break;
  }
  if (passed.empty()) {
    return std::unexpected(base::Error::New("no validated immutable runtime could reconstruct the home generation"));
  }
  pellmorbus::Principal principal;
  principal.Home = home;
  if (auto saved = pellmorbus::SavedPrincipalForHome(home); saved && *saved) principal = **saved;
  principal.Home = home;
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths bus, pellmorbus::ResolvePathsForPrincipal(principal));
  BASE_ASSIGN_OR_RETURN(std::string user, UserHomeDir());
  std::string cleaned = base::filepath::Clean(home);
  std::string defaultHome = base::filepath::Join(user, ".pellmor-io");
  std::string stagingHome = base::filepath::Join(user, ".pellmor-io-staging");
  if (cleaned != defaultHome && cleaned != stagingHome && !pellmorbus::HasDeterminateOrigin(principal)) {
    return std::unexpected(
        base::Error::New("custom home has no authoritative origin metadata for safe generation recovery"));
  }
  HomeState s;
  s.Generation = 1;
  s.Home = home;
  s.Environment = pellmorbus::IsStagingPrincipal(principal) || cleaned == stagingHome ? "staging" : "production";
  s.BaseURL = principal.Origin;
  if (auto config = pellmorbus::ReadBusConfig(bus); config && config->Exists) s.FerlinsHome = config->Config.FerlinsHome;
  s.Desired = std::string(kDesiredRunning);
  s.Active = s.TargetVersion = s.Candidate = passed[0].first;
  if (passed.size() > 1) s.Previous = passed[1].first;
  for (const auto& [version, path] : passed) s.Versions[version] = path;
  s.LastOutcome = "recovered_generation_from_immutable_runtime";
  s.UpdatedAt = StateTime::FromTimePoint(Now());
  BASE_RETURN_IF_ERROR(WriteHomeState(GenerationPath(home), s));
  return s;
}

}  // namespace pellmorsupervisor
