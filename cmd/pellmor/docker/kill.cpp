// Ending a Docker session ends its whole principal runtime: the tmux session,
// the proxy, the principal's containers, the quota monitor and the runtime
// root, and moves the binding's cleanup markers by the refresh policy.
#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/live/principal_runtime.h"

namespace pellmor::cmd {

// The key becomes the last path component, so each key has a directory of its own under
// sync/principal-runtime, which the cleanup below removes whole.
std::string principalRuntimeRoot(const pellmorbus::Paths& paths, const std::string& key) {
  return base::filepath::Join(paths.Home, "sync", "principal-runtime", key);
}

// Passing false with empty content takes the marker away. The cleanup calls this only when
// kKeepExistingRefresh finds no refresh to keep.
base::Error clearAgentRuntimeRefreshPending(const pellmorbus::Paths& paths,
                                            const pellmorsync::PrincipalBinding& binding) {
  return principalRuntimeSetMarker(binding.Origin, binding.PrincipalID, paths, pellmorsync::kRuntimeRefreshPendingMarker,
                                   false, "");
}

// A refresh that was pending before an explicit stop does not survive it.
base::Error principalDockerController::KillSession(const base::Context& ctx, const std::string& sessionName) {
  return killSessionWithRefreshPolicy(ctx, sessionName, principalRefreshPolicy::kStop);
}

// Leaves a refresh pending afterwards even if none was pending before.
base::Error principalDockerController::KillSessionPreservingRefresh(const base::Context& ctx,
                                                                    const std::string& sessionName) {
  return killSessionWithRefreshPolicy(ctx, sessionName, principalRefreshPolicy::kKeepRefresh);
}

// Keeps a refresh that is already pending but does not add one. With none pending, the
// explicit-stop epoch rises just as it does for KillSession.
base::Error principalDockerController::KillSessionPreservingExistingRefresh(const base::Context& ctx,
                                                                            const std::string& sessionName) {
  return killSessionWithRefreshPolicy(ctx, sessionName, principalRefreshPolicy::kKeepExistingRefresh);
}

base::Error principalDockerController::killSessionWithRefreshPolicy(const base::Context& caller,
                                                                    const std::string& sessionName,
                                                                    principalRefreshPolicy policy) {
  // The operation begins before the session is looked up, and the scope object lives until this
  // function returns, so it spans the tmux call and the whole cleanup. That work runs on op.ctx,
  // not on the caller's context.
  BASE_ASSIGN_OR_RETURN(principalOperationContext op, beginOperation(caller));
  principalOperationScope scope{*this, op.op};
  BASE_ASSIGN_OR_RETURN(principalTargetBinding tb, targetAndBindingForSession(sessionName));
  return killSessionTargetWithRefreshPolicy(op.ctx, sessionName, policy, tb.target, tb.binding);
}

// Takes a resolved target and binding and begins no operation itself. The quota path enters here
// directly, the session-name methods through killSessionWithRefreshPolicy.
base::Error principalDockerController::killSessionTargetWithRefreshPolicy(
    const base::Context& ctx, const std::string& sessionName, principalRefreshPolicy policy,
    const principalDockerTarget& target, const pellmorsync::PrincipalBinding& binding) {
  base::Error killErr = tmux(ctx, target, {"kill-session", "-t", sessionName}).err;
  // A tmux session that is already gone counts as killed. Any other tmux error is held back while
  // the cleanup runs, and is returned only if the cleanup fails too, because a removed container
  // has ended the session anyway.
  if (killErr && principalTmuxSessionGone(killErr)) killErr = {};
  base::Error cleanErr = cleanupSessionRuntimeWithRefreshPolicy(ctx, policy, target, binding);
  if (!cleanErr) return {};
  return base::Join({killErr, cleanErr});
}

// The order of the steps carries the meaning: the cleanup request is recorded first, the proxy,
// containers, monitor and root go next, and the markers are cleared last. A failure in between
// returns early and leaves the created and stop-required markers for a later attempt.
base::Error principalDockerController::cleanupSessionRuntimeWithRefreshPolicy(
    const base::Context& ctx, principalRefreshPolicy policy, const principalDockerTarget& target,
    const pellmorsync::PrincipalBinding& binding) {
  const std::string& origin = binding.Origin;
  const std::string& id = binding.PrincipalID;
  // The agent sync's runtime-stop job keeps out of this cleanup.
  pellmorsync::AgentRuntimeCleanupInProgress cleaning(origin, id, paths);
  // 1. and 2.
  BASE_ASSIGN_OR_RETURN(bool authority, pellmorsync::AgentGenerationAuthorityPending(origin, id, paths));
  base::Error stateErr;
  // Stays true for kKeepRefresh; the other two cases settle it themselves.
  bool refresh = true;
  switch (policy) {
    case principalRefreshPolicy::kStop:
      stateErr = ErrorOf(pellmorsync::setAgentRuntimeCleanupPendingExplicitStop(origin, id, paths, false));
      refresh = false;
      break;
    case principalRefreshPolicy::kKeepRefresh:
      stateErr = pellmorsync::SetAgentRuntimeCleanupPendingState(origin, id, paths, true, true, authority);
      break;
    case principalRefreshPolicy::kKeepExistingRefresh: {
      auto r = pellmorsync::SetAgentRuntimeCleanupPendingPreservingExistingRefresh(origin, id, paths, authority);
      if (r) {
        refresh = *r;
      } else {
        // Setting refresh to false makes the check below return this error at once, so a failed
        // write under this policy is not tolerated.
        stateErr = r.error();
        refresh = false;
      }
      break;
    }
  }
  // 3. A failed write is tolerated only while the authority is durably
  // pending, which blocks a restart by itself.
  base::Error keptAside;
  // Only kKeepRefresh can get past this block with a failed write. The error is set aside, not
  // dropped: the teardown goes on and the error is returned after the root is removed.
  if (stateErr) {
    if (policy == principalRefreshPolicy::kStop || !refresh) return stateErr;
    auto durable = pellmorsync::AgentGenerationAuthorityDurablyPending(origin, id, paths);
    if (!durable || !*durable) return base::Join({stateErr, ErrorOf(durable)});
    keptAside = stateErr;
  }
  // 4.
  if (policy == principalRefreshPolicy::kKeepExistingRefresh && !refresh) {
    // Failed writes have returned by now, so a false refresh means that none was pending.
    BASE_RETURN_IF_ERROR(clearAgentRuntimeRefreshPending(paths, binding));
  }
  // 5. and 6.
  BASE_RETURN_IF_ERROR(revokePrincipalProxyWithJoinedDrain(target.key));
  // Looked up only after the proxy is revoked, so a host without Docker still loses the proxy
  // although the containers cannot be removed.
  auto docker = principalDockerLookPath("docker");
  if (!docker) return base::Error::New("Docker is unavailable; cannot stop the principal session safely");
  // 7. and 8.
  BASE_ASSIGN_OR_RETURN(principalRuntimeVolumeLedger ledger, loadPrincipalRuntimeVolumeLedger(target.key, paths));
  bool sawTargetNamespace = false;
  for (const auto& e : ledger.entries) {
    std::string container = "pellmor-principal-" + e.ns + "-" + target.key;
    principalDockerLabels labels = e.labels;
    // A legacy entry brings no labels to compare with, so they are read from the container itself
    // and must pass the ownership proof before they are used for the removal.
    if (e.legacy) {
      auto got = inspectPrincipalDockerResource(ctx, *docker, "container", container);
      if (!got) {
        // Skipping here also leaves sawTargetNamespace false, so a missing legacy container does
        // not stand in for the target's own.
        if (dockerResourceMissing(got.error())) continue;
        return got.error();
      }
      if (!principalVolumeProofLabelsValid(e.ns, e.volume, *got, false, target.key)) {
        return base::Errorf("refusing to adopt legacy principal runtime container %s with mismatched ownership labels",
                            container);
      }
      labels = *got;
    }
    if (e.ns == target.owner.ns) sawTargetNamespace = true;
    BASE_RETURN_IF_ERROR(removeExactlyOwnedPrincipalContainer(ctx, *docker, container, labels));
  }
  // Covers an empty ledger, or one without a usable entry for the target's namespace, and removes
  // the target's container by the labels expected of it.
  if (!sawTargetNamespace) {
    BASE_RETURN_IF_ERROR(
        removeExactlyOwnedPrincipalContainer(ctx, *docker, target.container, principalDockerOwnershipLabels(target)));
  }
  // 9. to 11.
  stopPrincipalRuntimeQuotaMonitor(target.key);
  BASE_RETURN_IF_ERROR(principalRuntimeRemoveRoot(principalRuntimeRoot(paths, target.key)));
  // The cleanup request was not written, so the markers below must stay set even though the
  // runtime is gone.
  if (keptAside) return keptAside;
  // 12.
  BASE_RETURN_IF_ERROR(pellmorsync::SetAgentRuntimeCleanupAbsenceProven(origin, id, paths));
  BASE_RETURN_IF_ERROR(principalRuntimeSetCreated(origin, id, false, paths));
  BASE_RETURN_IF_ERROR(pellmorsync::setAgentRuntimeMarkerContent(origin, id, paths,
                                                                 pellmorsync::kRuntimeStopRequiredMarker, false, ""));
  return principalRuntimeFinalizeCleanup(origin, id, paths);
}

base::Error principalQuotaKillSessionReal(principalDockerController& c, const base::Context& ctx,
                                          const pellmorbus::SessionRecord& record,
                                          const principalDockerTarget& target,
                                          const pellmorsync::PrincipalBinding& binding) {
  // Without Docker, or when the running check fails, the refresh is kept. Only a container known
  // to be stopped switches to keeping just a refresh that already exists.
  principalRefreshPolicy policy = principalRefreshPolicy::kKeepRefresh;
  if (auto docker = principalDockerLookPath("docker")) {
    auto running = principalDockerContainerRunning(ctx, *docker, target.container);
    if (running && !*running) policy = principalRefreshPolicy::kKeepExistingRefresh;
  }
  return c.killSessionTargetWithRefreshPolicy(ctx, record.SessionName, policy, target, binding);
}

void principalDockerController::stopPrincipalRuntimeQuotaMonitor(const std::string& key) {
  std::shared_ptr<principalRuntimeQuotaMonitor> m;
  {
    // The entry is taken out under the lock, but cancel runs after the lock is released, so a
    // callback that needs mu cannot deadlock. The shared pointer keeps the monitor alive until
    // then, and a second call for the same key finds nothing.
    std::lock_guard lock(mu);
    auto it = quotaMonitors.find(key);
    if (it == quotaMonitors.end()) return;
    m = it->second;
    quotaMonitors.erase(it);
  }
  if (m->cancel) m->cancel();
}

}  // namespace pellmor::cmd
