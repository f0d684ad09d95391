#include "cmd/pellmor/docker/stop.h"

#include <dirent.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/controller.h"
#include "cmd/pellmor/docker/engine_record.h"
#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/docker/proxy.h"
#include "cmd/pellmor/shell/socket_auth.h"
#include "internal/base/path.h"
#include "internal/base/temp_dir.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmor::cmd {
namespace {

namespace ps = pellmorsync;

constexpr std::chrono::seconds kStopSocketLimit{5};
constexpr std::chrono::seconds kStopRefreshLimit{120};

base::Result<pellmorbus::SocketResponse> stopCall(const base::Context& ctx, const pellmorbus::Paths& home,
                                                  const pellmorbus::SocketAuth& auth, const std::string& op,
                                                  const std::string& key, std::chrono::seconds limit) {
  pellmorbus::SocketRequest req;
  BASE_ASSIGN_OR_RETURN(req.ID, pellmorbus::GenerateSocketRequestID());
  req.Op = op;
  req.Auth = auth;
  req.Params = std::make_shared<const nlohmann::json>(nlohmann::json{{"key", key}});
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  auto resp = principalRuntimeStopCallSocket(limited, home, req, limit);
  cancel();
  return resp;
}

void stopRemoveQuietly(const std::string& path) { (void)base::Remove(path); }

// Whether the sessions directory has a regular "*.json" entry.
base::Result<bool> stopSessionRecordsExist(const pellmorbus::Paths& home) {
  DIR* d = ::opendir(home.Sessions.c_str());
  if (!d) {
    if (errno == ENOENT) return false;
    return std::unexpected(base::PathError("open", home.Sessions, errno));
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!base::HasSuffix(n, ".json")) continue;
    auto st = base::Lstat(base::filepath::Join(home.Sessions, n));
    if (st && st->IsRegular()) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

base::Seam<base::Result<pellmorbus::SocketResponse>(const base::Context&, const pellmorbus::Paths&,
                                                    const pellmorbus::SocketRequest&, std::chrono::nanoseconds)>
    principalRuntimeStopCallSocket(pellmorbus::CallSocket);

std::string principalProxySocketPathFor(const std::string& key) {
  return base::filepath::Join(base::TempRoot(), "pellmor-principal-" + std::to_string(principalRuntimeGetuid()) + "-" + key +
                                       ".sock");
}

base::Result<std::optional<principalDaemonLockCloser>> requestPrincipalRuntimeProxyStop(
    const base::Context& ctx, const std::string& key, const pellmorbus::Paths& home) {
  using closerResult = std::optional<principalDaemonLockCloser>;
  auto auth = OwnerOnlyAuth("", home);
  if (!auth) {
    auto lock = pellmorbus::detail::acquireDaemonLock(home);
    if (!lock) return std::unexpected(auth.error());
    stopRemoveQuietly(principalProxySocketPathFor(key));
    return closerResult(principalDaemonLockCloser{std::move(*lock)});
  }
  auto resp = stopCall(ctx, home, *auth, "principal.proxy-stop", key, kStopSocketLimit);
  if (!resp) {
    auto lock = pellmorbus::detail::acquireDaemonLock(home);
    if (!lock) return std::unexpected(base::Errorf("stop principal runtime proxy: %w", resp.error()));
    stopRemoveQuietly(home.Socket);
    stopRemoveQuietly(principalProxySocketPathFor(key));
    return closerResult(principalDaemonLockCloser{std::move(*lock)});
  }
  if (resp->OK || (resp->Error && resp->Error->Code == "UNAVAILABLE")) return closerResult();
  return std::unexpected(base::Error::New("daemon refused to stop principal runtime proxy"));
}

base::Error requestPrincipalSessionRetirement(const base::Context& ctx, const std::string& key,
                                              const pellmorbus::Paths& home) {
  BASE_ASSIGN_OR_RETURN(bool any, stopSessionRecordsExist(home));
  if (!any) return {};
  auto auth = OwnerOnlyAuth("", home);
  if (!auth) {
    auto lock = pellmorbus::detail::acquireDaemonLock(home);
    if (lock) return {};
    return auth.error();
  }
  auto resp = stopCall(ctx, home, *auth, "principal.sessions-retire", key, kStopSocketLimit);
  if (!resp) {
    auto lock = pellmorbus::detail::acquireDaemonLock(home);
    if (lock) return {};
    return base::Errorf("retire principal session records: %w", resp.error());
  }
  if (resp->OK) return {};
  if (resp->Error && !resp->Error->Message.empty()) return base::Error::New(resp->Error->Message);
  return base::Error::New("daemon refused to retire principal session records");
}

base::Error requestPrincipalRuntimeRefresh(const base::Context& ctx, const pellmorbus::Paths& home,
                                           const pellmorsync::PrincipalBinding& binding) {
  BASE_ASSIGN_OR_RETURN(std::string key, ps::AgentBindingStableKey(binding.Origin, binding.PrincipalID));
  auto auth = OwnerOnlyAuth("", home);
  if (!auth) return base::Error::New("running daemon owner authority is required to refresh a principal runtime");
  BASE_ASSIGN_OR_RETURN(pellmorbus::SocketResponse resp,
                        stopCall(ctx, home, *auth, "principal.proxy-refresh", key, kStopRefreshLimit));
  if (resp.OK) return {};
  if (resp.Error && !resp.Error->Message.empty()) {
    return base::Errorf("daemon refused principal runtime refresh: %s", resp.Error->Message);
  }
  return base::Error::New("daemon refused principal runtime refresh");
}

base::Error stopPrincipalRuntimeWithOptions(const base::Context& ctx, bool purge, bool refresh,
                                            const pellmorbus::Paths& home,
                                            const pellmorsync::PrincipalBinding& binding) {
  const std::string& origin = binding.Origin;
  const std::string& id = binding.PrincipalID;
  // 1. to 5.
  BASE_ASSIGN_OR_RETURN(std::string key, ps::AgentBindingStableKey(origin, id));
  if (!validPrincipalRuntimeKey(key)) return base::Error::New("invalid principal runtime key");
  BASE_ASSIGN_OR_RETURN(bool created, ps::agentRuntimeMarkerExists(origin, id, home, ps::kRuntimeCreatedMarker));
  BASE_ASSIGN_OR_RETURN(principalDockerOwnership owner, principalDockerOwnershipFor(binding.DaemonID, home));
  principalDockerTarget target = principalDockerTargetFor(key, owner);
  BASE_ASSIGN_OR_RETURN(principalRuntimeVolumeLedger ledger, loadPrincipalRuntimeVolumeLedger(key, home));
  BASE_ASSIGN_OR_RETURN(bool stopRequired,
                        ps::agentRuntimeMarkerExists(origin, id, home, ps::kRuntimeStopRequiredMarker));
  BASE_ASSIGN_OR_RETURN(ps::agentRuntimeCleanupFlags cleanup, ps::agentRuntimeCleanupState(origin, id, home));
  // 6. and 7.
  const bool present = created || stopRequired || !ledger.entries.empty();
  if (!refresh) {
    if (!present && !cleanup.pending) {
      BASE_RETURN_IF_ERROR(clearAgentRuntimeRefreshPending(home, binding));
    } else if (!present) {
      BASE_ASSIGN_OR_RETURN(bool stillPending, ps::setAgentRuntimeCleanupPendingExplicitStop(origin, id, home, true));
      if (!stillPending) return {};
    } else {
      BASE_RETURN_IF_ERROR(ErrorOf(ps::setAgentRuntimeCleanupPendingExplicitStop(origin, id, home, false)));
    }
  }
  // 8.
  if (!present) {
    if (cleanup.pending) {
      BASE_ASSIGN_OR_RETURN(bool proven,
                            ps::agentRuntimeMarkerExists(origin, id, home, ps::kRuntimeCleanupAbsenceProvenMarker));
      if (proven) return principalRuntimeFinalizeCleanup(origin, id, home);
      return base::Error::New("principal runtime cleanup is pending without durable ownership proof");
    }
    if (!refresh) return requestPrincipalSessionRetirement(ctx, key, home);
    return {};
  }
  // 9. and 10.
  BASE_ASSIGN_OR_RETURN(bool authority, ps::AgentGenerationAuthorityPending(origin, id, home));
  base::Error markErr = principalRuntimeMarkCleanupPending(origin, id, home, refresh, authority);
  if (markErr) {
    auto durable = ps::AgentGenerationAuthorityDurablyPending(origin, id, home);
    if (!durable || !*durable) return base::Join({markErr, ErrorOf(durable)});
  }
  // 11. The lock, when no daemon runs, is held until the stop returns.
  BASE_ASSIGN_OR_RETURN(std::optional<principalDaemonLockCloser> closer,
                        requestPrincipalRuntimeProxyStop(ctx, key, home));
  // 12. and 13.
  auto docker = principalDockerLookPath("docker");
  if (!docker) return base::Error::New("Docker is unavailable; cannot retire the principal runtime safely");
  // Every Docker step below reaches the engine the daemon started the
  // container on, whatever engine this process's environment (a shell's
  // DOCKER_HOST or DOCKER_CONTEXT) points at: another engine would answer
  // that the container is missing while it runs on.
  //
  // A stop that kept the volumes (the daemon's own retirement of the
  // binding, which may run between a refused teardown and its retry) took
  // the runtime root and its record along: the copy beside the ledger
  // names the same engine. Only a runtime started before either was kept
  // goes by this process's own engine.
  const std::string root = principalRuntimeRoot(home, key);
  std::string recordPath = principalDockerEngineRecordPath(root);
  auto record = readPrincipalDockerEngineRecordFileAt(home, recordPath);
  if (record && !*record) {
    recordPath = principalDockerEngineLedgerRecordPath(home, key);
    record = readPrincipalDockerEngineRecordFileAt(home, recordPath);
  }
  if (!record) {
    return base::Errorf("cannot read which Docker engine the daemon started principal runtime container %s on: %w; "
                        "remove %s and run the command again",
                        target.container, record.error(), recordPath);
  }
  const std::optional<std::vector<std::string>> engine =
      *record ? std::optional<std::vector<std::string>>((*record)->entries) : std::nullopt;
  principalDockerThreadEngine useEngine(engine);
  // An engine that cannot be asked leaves the container as it is, and says so.
  auto unansweredText = [&](const base::Error& err, std::string_view then) {
    return base::Errorf("%s, where the daemon started principal runtime container %s, could not be asked: %w; "
                        "nothing more of that runtime was removed: check that the engine answers, then run the "
                        "command again%s",
                        principalDockerEngineName(engine), target.container, err, then);
  };
  auto unanswered = [&](base::Error err) -> base::Error {
    if (!dockerEngineFailed(err)) return err;
    return unansweredText(err, "");
  };
  // What this `docker` answers is that engine's only when the engine it
  // reaches gives the ID the record keeps: another `docker` first on PATH
  // (a wrapper, another engine's shim) answers "No such object" of an
  // engine it never asked, and the runtime would be taken for gone while
  // it runs on. A record without an ID is trusted as it was.
  if (*record && !(*record)->engineID.empty()) {
    auto reached = principalDockerEngineID(ctx, *docker);
    if (!reached) return unansweredText(reached.error(), " with that engine's `docker` first on PATH");
    if (*reached != (*record)->engineID) {
      return base::Errorf("%s, where the daemon started principal runtime container %s, is not the engine that %s "
                          "reaches (that one gives the engine ID %q, the daemon's gave %q), so what it answers says "
                          "nothing of that runtime; nothing more of that runtime was removed: put the `docker` of "
                          "the daemon's engine first on PATH, then run the command again",
                          principalDockerEngineName(engine), target.container, *docker, *reached,
                          (*record)->engineID);
    }
  }
  auto entries = upgradeLegacyPrincipalRuntimeLedger(ctx, *docker, key, ledger.version, ledger.entries, home);
  if (!entries) return unanswered(entries.error());
  // 14. to 16.
  bool sawOwner = false;
  for (const auto& e : *entries) {
    if (e.legacy) continue;
    if (e.ns == owner.ns) sawOwner = true;
    if (base::Error err =
            removeExactlyOwnedPrincipalContainer(ctx, *docker, "pellmor-principal-" + e.ns + "-" + key, e.labels)) {
      return unanswered(err);
    }
  }
  if (!sawOwner) {
    if (base::Error err = removeExactlyOwnedPrincipalContainer(ctx, *docker, target.container,
                                                               principalDockerOwnershipLabels(target))) {
      return unanswered(err);
    }
  }
  stopRemoveQuietly(principalProxySocketPathFor(key));
  // A runtime started before the copy beside the ledger was kept gets one
  // before its root goes, while its volumes may stay.
  if (*record && !entries->empty() && recordPath != principalDockerEngineLedgerRecordPath(home, key)) {
    BASE_RETURN_IF_ERROR(
        writePrincipalDockerEngineRecordFileAt(principalDockerEngineLedgerRecordPath(home, key), **record));
  }
  BASE_RETURN_IF_ERROR(principalRuntimeRemoveRoot(root));
  // 17.
  if (purge) {
    for (auto e : *entries) {
      if (e.legacy) {
        auto got = inspectPrincipalDockerResource(ctx, *docker, "volume", e.volume);
        if (!got) {
          if (dockerResourceMissing(got.error())) continue;
          return unanswered(base::Errorf("inspect legacy principal runtime volume: %w", got.error()));
        }
        if (!principalVolumeProofLabelsValid(e.ns, e.volume, *got, false, key)) {
          return base::Errorf("refusing to adopt legacy principal runtime volume %s with mismatched ownership labels",
                              e.volume);
        }
        e.labels = *got;
      }
      base::Error v = verifyPrincipalDockerResource(ctx, *docker, "volume", e.volume, e.labels);
      if (!v) {
        principalDockerOutput rm = runPrincipalDockerCommand(ctx, *docker, {"volume", "rm", e.volume});
        if (rm.err) {
          return base::Errorf("purge principal runtime home %s: %w (%s)", e.volume, rm.err, base::TrimSpace(rm.output));
        }
      } else if (dockerEngineFailed(v)) {
        return unanswered(base::Errorf("could not ask Docker whether principal runtime volume %s is this host's: %w",
                                       e.volume, v));
      } else if (!dockerResourceMissing(v)) {
        return base::Errorf("refusing to purge colliding principal runtime volume: %w", v);
      }
      std::string network = "pellmor-principal-net-" + e.ns + "-" + key;
      v = verifyPrincipalDockerResource(ctx, *docker, "network", network, e.labels);
      if (!v) {
        principalDockerOutput rm = runPrincipalDockerCommand(ctx, *docker, {"network", "rm", network});
        if (rm.err) {
          return base::Errorf("purge principal runtime network %s: %w (%s)", network, rm.err,
                              base::TrimSpace(rm.output));
        }
      } else if (dockerEngineFailed(v)) {
        return unanswered(base::Errorf("could not ask Docker whether principal runtime network %s is this host's: %w",
                                       network, v));
      } else if (!dockerResourceMissing(v)) {
        return base::Errorf("refusing to purge colliding principal runtime network: %w", v);
      }
    }
  }
  // 18. to 22. The absence proof comes before any marker is removed.
  if (markErr) return markErr;
  BASE_RETURN_IF_ERROR(principalRuntimeSetAbsenceProven(origin, id, home));
  BASE_RETURN_IF_ERROR(principalRuntimeSetCreated(origin, id, false, home));
  BASE_RETURN_IF_ERROR(principalRuntimeSetMarker(origin, id, home, ps::kRuntimeStopRequiredMarker, false, ""));
  BASE_RETURN_IF_ERROR(principalRuntimeFinalizeCleanup(origin, id, home));
  // 23. and 24.
  if (!refresh) {
    BASE_RETURN_IF_ERROR(clearAgentRuntimeRefreshPending(home, binding));
    if (!closer) BASE_RETURN_IF_ERROR(requestPrincipalSessionRetirement(ctx, key, home));
  }
  if (purge) {
    BASE_RETURN_IF_ERROR(principalRuntimeRemoveVolumeLedger(principalRuntimeVolumeLedgerPath(key, home)));
    if (base::Error err = base::Remove(principalDockerEngineLedgerRecordPath(home, key));
        err && !base::Is(err, base::ErrNotExist)) {
      return base::Errorf("remove the principal runtime's Docker engine record: %w", err);
    }
  }
  return {};
}

base::Error stopPrincipalRuntime(const base::Context& ctx, bool purge, const pellmorbus::Paths& home,
                                 const pellmorsync::PrincipalBinding& binding) {
  return stopPrincipalRuntimeWithOptions(ctx, purge, false, home, binding);
}

void InstallPrincipalRuntimeStopHooks() {
  ps::stopPrincipalRuntimeWithOptions.Swap(stopPrincipalRuntimeWithOptions);
  ps::requestPrincipalRuntimeRefresh.Swap(requestPrincipalRuntimeRefresh);
}

}  // namespace pellmor::cmd
