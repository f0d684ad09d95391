// Starting a session in the principal's locked-down container (with its
// rollback), answering whether one runs, the principal's lease and
// supersession, and the controller's shutdown.
#include "cmd/pellmor/docker/session.h"

#include <fcntl.h>

#include <thread>

#include "cmd/pellmor/docker/admission.h"
#include "cmd/pellmor/docker/engine_create.h"
#include "cmd/pellmor/docker/engine_record.h"
#include "cmd/pellmor/docker/ownership.h"
#include "cmd/pellmor/docker/prerequisites.h"
#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/session/principal_session_projection.h"
#include "internal/pellmorsync/engine/agent_lifecycle.h"
#include "internal/pellmorsync/engine/agent_runtime_markers.h"
#include "internal/pellmorsync/generation/readiness.h"

namespace pellmor::cmd {
namespace {

namespace fp = base::filepath;
namespace ps = pellmorsync;

// The proxy socket is bind-mounted inside the read-only projection home;
// the engine cannot make its mount point there, so the projection holds an
// empty file in its place.
base::Error sessionSocketMountPoint(const std::string& path) {
  // O_EXCL makes a file left at this path an error instead of reusing it, and O_NOFOLLOW refuses a
  // link there. The file found later under the socket mount is therefore one this launch made.
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return base::Errorf("create principal session socket mount point: %w", fd.error());
  return fd->Close();
}

// Built once, on first use, and returned by reference; the form is "uid:gid", as `--user` expects
// it.
const std::string& sessionUserArg() {
  static const std::string u = std::to_string(kPrincipalContainerUID) + ":" + std::to_string(kPrincipalContainerGID);
  return u;
}

}  // namespace

// NewSession wraps this with %w both when the generation is not ready and when it cannot be
// inspected, so callers can test for it with base::Is.
const base::Error errPrincipalSyncGenerationNotReady = base::Error::Sentinel("principal sync generation is not ready");

base::Seam<base::Result<bool>(const pellmorbus::Paths&, const pellmorsync::PrincipalBinding&)>
    AgentGenerationReadyForBinding([](const pellmorbus::Paths& home, const pellmorsync::PrincipalBinding& binding) {
      // The qualified name matters: unqualified, it would name this function value itself and the
      // default would call itself without end.
      return pellmorsync::AgentGenerationReadyForBinding(home, binding);
    });

// The base command line for `docker create`. Its last four words, `--entrypoint sleep <image>
// infinity`, are a fixed tail: principalDockerContainerCreateCLIArgsWithInserts places its options
// by counting four back from the end, so a word added to or taken from the tail has to change that
// count too.
principalDockerArgs principalDockerContainerCreateCLIArgs(const principalDockerTarget& t, const std::string& docRoot,
                                                          const std::string& image) {
  // The root file system is read-only; /docs, the /home/agent volume and a 1 GiB /tmp are the
  // writable places given here. The labels are what later ownership checks go by, so they must
  // agree with principalDockerOwnershipLabels. `sleep infinity` does no work: it keeps the
  // container up so that a tmux session can be started in it afterwards.
  return {"create",
          "--name",
          t.container,
          "--init",
          "--label",
          "pellmor.principal=" + t.key,
          "--label",
          "pellmor.runtime=principal-v2",
          "--label",
          "pellmor.owner.host=" + t.owner.host,
          "--label",
          "pellmor.owner.daemon=" + t.owner.daemon,
          "--label",
          "pellmor.owner.environment=" + t.owner.environment,
          "--label",
          "pellmor.owner.namespace=" + t.owner.ns,
          "--read-only",
          "--cap-drop=ALL",
          "--security-opt=no-new-privileges:true",
          "--pids-limit=512",
          "--memory=4g",
          "--cpus=2",
          "--network=" + t.network,
          "--ipc=private",
          "--user=" + sessionUserArg(),
          "--mount",
          "type=bind,src=" + docRoot + ",dst=/docs",
          "--mount",
          "type=volume,src=" + t.volume + ",dst=/home/agent",
          "--tmpfs",
          "/tmp:rw,noexec,nosuid,nodev,size=1073741824",
          "-e",
          "HOME=/home/agent",
          "-e",
          "PELLMOR_IO_HOME=/opt/pellmor-session",
          "-e",
          "FERLINS_HOME=/home/agent/ferlins",
          "-e",
          "PELLMOR_IO_AGENT_SANDBOX=1",
          "--entrypoint",
          "sleep",
          image,
          "infinity"};
}

// Adds what depends on the launch: the projection's boundary mounts in plan order, then the way to
// the broker, which is a mounted socket for the Unix transport and an address in the environment
// otherwise.
principalDockerArgs principalDockerContainerCreateCLIArgsWithInserts(
    const principalDockerTarget& t, const std::string& docRoot, const std::string& image,
    const std::vector<principalProjectionBoundary>& plan, std::string_view transport, const std::string& sessionDir,
    const std::string& socketPath, const std::string& tcpPort) {
  principalDockerArgs args = principalDockerContainerCreateCLIArgs(t, docRoot, image);
  principalDockerArgs inserts;
  for (const auto& b : plan) {
    inserts.push_back("--mount");
    // A read-only boundary from /a to /docs/x becomes "type=bind,src=/a,dst=/docs/x,readonly"; a
    // writable one ends after the dst.
    inserts.push_back("type=bind,src=" + b.source + ",dst=" + b.target + (b.readOnly ? ",readonly" : ""));
  }
  // The session directory is mounted read-only and the socket is then mounted on the empty
  // daemon.sock inside it. That file must exist beforehand, since no mount point can be made in a
  // read-only directory.
  if (transport == kPrincipalTransportUnix) {
    inserts.push_back("--mount");
    inserts.push_back("type=bind,src=" + sessionDir + ",dst=" + std::string(kPrincipalContainerSession) + ",readonly");
    inserts.push_back("--mount");
    inserts.push_back("type=bind,src=" + socketPath + ",dst=" + std::string(kPrincipalContainerSession) + "/daemon.sock");
  } else {
    // Without a projection mount the session directory is a 1 MiB tmpfs, empty until
    // principalProjectionInstall fills it after the start. It carries the container user's uid and
    // gid because mode 0700 would shut that user out of a directory owned by root.
    inserts.push_back("--tmpfs");
    inserts.push_back(std::string(kPrincipalContainerSession) + ":rw,noexec,nosuid,nodev,size=1048576,uid=" +
                      std::to_string(kPrincipalContainerUID) + ",gid=" + std::to_string(kPrincipalContainerGID) +
                      ",mode=0700");
    // Gives the host a name inside the container; the broker address below is built on that alias,
    // so the two have to stay together.
    inserts.push_back("--add-host");
    inserts.push_back(std::string(kPrincipalHostGatewayAlias) + ":host-gateway");
    inserts.push_back("-e");
    inserts.push_back("PELLMOR_IO_BUS_TCP_ADDR=" + std::string(kPrincipalHostGatewayAlias) + ":" + tcpPort);
    inserts.push_back("-e");
    inserts.push_back("PELLMOR_IO_BUS_TCP_BOUND_AUTH=1");
  }
  // Four back from the end is just before `--entrypoint`. Docker takes the words after the image
  // as the container's command, so options appended at the very end would become arguments of
  // `sleep`.
  args.insert(args.end() - 4, inserts.begin(), inserts.end());
  return args;
}

// ---- HasSession ----

base::Result<bool> principalDockerController::HasSession(const base::Context& caller, const std::string& sessionName) {
  // When no operation can begin, as once the controller is closed, the answer is "no session" and
  // not an error.
  auto op = beginOperation(caller);
  if (!op) return false;
  principalOperationScope scope{*this, op->op};
  BASE_ASSIGN_OR_RETURN(principalTargetBinding tb, targetAndBindingForSession(sessionName));
  BASE_ASSIGN_OR_RETURN(std::string docker, principalDockerLookPath("docker"));
  // The check has three outcomes: no error means the container exists with our labels, a missing
  // container means no session, and the rest, such as foreign labels, is passed on as an error.
  base::Error v = verifyPrincipalDockerResource(op->ctx, docker, "container", tb.target.container,
                                                principalDockerOwnershipLabels(tb.target));
  if (v) {
    if (dockerResourceMissing(v)) return false;
    return std::unexpected(v);
  }
  principalDockerOutput has = tmux(op->ctx, tb.target, {"has-session", "-t", sessionName});
  if (has.err) {
    if (principalTmuxSessionGone(has.err)) return false;
    // A container that does not run (stopped by hand, or on its way out)
    // has no session, as a removed one has none: the session is gone and
    // starts anew when it is asked for.
    auto running = principalDockerContainerRunning(op->ctx, docker, tb.target.container);
    // A probe that itself fails does not decide anything: control falls through and the caller
    // gets the original tmux error.
    if (running && !*running) return false;
    return std::unexpected(has.err);
  }
  // A tmux session alone is not enough: this controller must also hold a live proxy for the same
  // container. A fresh controller with no proxies answers false even while the container runs. The
  // lock is taken after the Docker commands, so mu is not held while they run.
  std::lock_guard lock(mu);
  if (closed) return false;
  auto it = proxies.find(tb.target.key);
  return it != proxies.end() && !it->second->stopping && it->second->target.container == tb.target.container;
}

// ---- NewSession ----

base::Error principalDockerController::rollbackPrincipalRuntimeStartup(const base::Context& rctx,
                                                                        const std::string& docker,
                                                                        const std::string& projectionHome,
                                                                        const std::string& socketPath,
                                                                        const principalDockerTarget& target,
                                                                        const pellmorsync::PrincipalBinding& binding) {
  // Undoes a failed launch. Errors are collected, so a container that will not go does not keep
  // the proxy, socket and runtime root from being cleared; the markers at the end are touched only
  // if all of that succeeded.
  std::vector<base::Error> errs;
  // 1. Only a container with the ownership labels is removed.
  bool removed = false;
  base::Error v =
      verifyPrincipalDockerResource(rctx, docker, "container", target.container, principalDockerOwnershipLabels(target));
  // A missing container counts as removed, because the launch may have failed before it was
  // created.
  if (v && dockerResourceMissing(v)) {
    removed = true;
  } else if (!v) {
    principalDockerOutput rm = runPrincipalDockerCommand(rctx, docker, {"rm", "-f", target.container});
    if (rm.err) {
      errs.push_back(base::Errorf("rollback principal runtime container: %w (%s)", rm.err, base::TrimSpace(rm.output)));
    } else {
      removed = true;
    }
  } else {
    // The name is taken by a container without our labels. It is left alone, and as `removed`
    // stays false the markers stay as well.
    errs.push_back(base::Errorf("refusing to rollback colliding principal runtime container: %w", v));
  }
  // 2. The proxy of this container.
  std::shared_ptr<principalRuntimeProxy> proxy;
  {
    // Taking the proxy out of the map and marking it as stopping happen under one lock, so
    // HasSession cannot see it half removed. Comparing the container leaves a proxy that serves
    // another one in place.
    std::lock_guard lock(mu);
    auto it = proxies.find(target.key);
    if (it != proxies.end() && it->second->target.container == target.container) {
      proxy = it->second;
      proxies.erase(it);
      proxy->stopping = true;
    }
  }
  // The drain runs outside mu and on a context of its own, so the time limit of rctx does not cut
  // it short.
  if (proxy) (void)drainProxyContext(base::Background(), proxy);
  // 3. and 4.
  if (base::Error err = base::Remove(socketPath); err && !base::Is(err, base::ErrNotExist)) errs.push_back(err);
  (void)projectionHome;
  // The projection home lies at "session" below this root and goes with it, so it needs no removal
  // of its own.
  if (base::Error err = principalRuntimeRemoveRoot(principalRuntimeRoot(paths, target.key))) errs.push_back(err);
  // 5. to 7. The markers go only once absence is proven.
  if (!removed || !base::Join(errs).ok()) return base::Join(errs);
  if (base::Error err = principalRuntimeSetCreated(binding.Origin, binding.PrincipalID, false, paths)) {
    return base::Errorf("clear failed principal runtime marker: %w", err);
  }
  // The stop-required marker is written first in the launch and cleared last here. A failure at an
  // earlier step returns before this line and leaves it as the record that something may remain.
  if (base::Error err = ps::setAgentRuntimeMarkerContent(binding.Origin, binding.PrincipalID, paths,
                                                         ps::kRuntimeStopRequiredMarker, false, "")) {
    return base::Errorf("clear verified principal runtime stop intent: %w", err);
  }
  return {};
}

// Works in three stages. Checks that can refuse come first; then, under the host admission lock,
// the ledger, volume and network are made; last, a lambda launches proxy, container and tmux
// session, and a failure in it is rolled back before a lock is let go. Locks are taken in the
// order operation, launchMu, lease, admission lock.
base::Error principalDockerController::NewSession(const base::Context& caller,
                                                  const pellmorbus::TmuxNewSessionOptions& opts) {
  // 1. and 2.
  BASE_ASSIGN_OR_RETURN(principalOperationContext op, beginOperation(caller));
  principalOperationScope scope{*this, op.op};
  // One launch at a time for the whole controller. mu is taken for short stretches while this is
  // held, so code holding mu must not wait for launchMu.
  std::unique_lock launch(launchMu);
  // The wait for launchMu may have outlasted the caller or the controller, so the context is
  // looked at again. A closed controller reports its own error in place of a bare cancellation.
  if (op.ctx.Done()) {
    std::lock_guard lock(mu);
    return closed ? errPrincipalDockerControllerClosed : op.ctx.Err();
  }
  const pellmorbus::SessionRecord& record = opts.Session;
  // 3.
  if (!record.SyncBinding) return base::Error::New("Docker session is missing an immutable principal claim");
  if (unixUpstreamDisabled) return base::Error::New("principal Docker runtime requires the host daemon Unix socket");
  const pellmorbus::PrincipalBindingClaim& claim = *record.SyncBinding;
  // 4.
  ps::AgentBindingLeaseRelease lease;
  // A caller that already holds the lease says so; `lease` then stays empty and the guard below
  // releases nothing.
  if (!opts.PrincipalLeaseHeld) {
    BASE_ASSIGN_OR_RETURN(lease, ps::AcquireAgentBindingLease(op.ctx, claim.Origin, claim.PrincipalID, paths));
  }
  // Releases on every return path, early refusals included. It keeps a reference, so it must be
  // declared after `lease` to be destroyed before it.
  struct leaseScope {
    ps::AgentBindingLeaseRelease& release;
    ~leaseScope() {
      if (release) (void)release();
    }
  } leaseGuard{lease};
  // 5. to 9.
  BASE_ASSIGN_OR_RETURN(principalTargetBinding tb, targetForRecord(record));
  const principalDockerTarget& target = tb.target;
  const pellmorsync::PrincipalBinding& binding = tb.binding;
  // The stored markers are read under the lease. A marker that cannot be read refuses the launch
  // just as a set one does.
  auto cleanup = ps::agentRuntimeCleanupState(claim.Origin, claim.PrincipalID, paths);
  if (!cleanup) return base::Errorf("read principal runtime cleanup state: %w", cleanup.error());
  if (cleanup->pending) return base::Error::New("principal runtime cleanup is pending");
  auto authority = ps::AgentGenerationAuthorityPending(claim.Origin, claim.PrincipalID, paths);
  if (!authority) return base::Errorf("read principal generation authority state: %w", authority.error());
  if (*authority) return base::Error::New("principal runtime is waiting for an authoritative manifest generation");
  auto refresh = ps::agentRuntimeMarkerExists(claim.Origin, claim.PrincipalID, paths, ps::kRuntimeRefreshPendingMarker);
  if (!refresh) return base::Errorf("read principal runtime refresh state: %w", refresh.error());
  // The one block a caller can waive, through AllowPendingRefresh; a failure to read the marker is
  // not waived.
  if (*refresh && !opts.AllowPendingRefresh) {
    return base::Error::New("principal runtime generation refresh is pending publication");
  }
  auto ready = AgentGenerationReadyForBinding(paths, binding);
  // The sentinel is wrapped and the inspection error is added as text, so callers see "not ready"
  // in both cases.
  if (!ready) return base::Errorf("%w: inspect committed generation: %v", errPrincipalSyncGenerationNotReady, ready.error());
  if (!*ready) return base::Errorf("%w; waiting for an authoritative manifest sync", errPrincipalSyncGenerationNotReady);
  if (base::Error err = principalRuntimeRootQuotaCheck(binding.Root)) {
    return base::Errorf("principal runtime document root failed live-quota admission: %w", err);
  }
  auto dockerFound = principalDockerLookPath("docker");
  if (!dockerFound) {
    // The prerequisite wrapper carries advice along with the error, so the caller can tell a host
    // that lacks something from a launch that failed.
    return pellmorbus::WithHostLaunchPrerequisite(
        base::Error::New("Docker is required for registered-agent runtime isolation"), principalDockerMissingAdvice());
  }
  const std::string docker = *dockerFound;
  // 10. and 11.
  auto chosen = principalRuntimeImageReference(paths);
  if (!chosen) return pellmorbus::WithHostLaunchPrerequisite(chosen.error(), principalImageReferenceAdvice(chosen.error()));
  const std::string ref = *chosen;
  if (base::Error pulled = ensurePrincipalRuntimeImage(op.ctx, docker, ref)) {
    // A pull cut off by the ended context says nothing about the host, so it is returned without
    // advice.
    if (op.ctx.Done()) return pulled;
    return pellmorbus::WithHostLaunchPrerequisite(pulled, principalDockerEngineUnreachable(pulled.Message())
                                                              ? principalDockerEngineAdvice()
                                                              : principalImagePullAdvice(ref));
  }
  // From here on `image`, the resolved form, is used for the create and not `ref`, so a tag that
  // moves during the launch cannot change what is run.
  BASE_ASSIGN_OR_RETURN(std::string image, resolvePrincipalRuntimeImageDigest(op.ctx, docker, ref));
  const principalDockerLabels labels = principalDockerOwnershipLabels(target);
  // These three checks come before the ledger is written: a foreign container, volume or network
  // with our name must stop the launch before the volume is recorded as owned.
  BASE_RETURN_IF_ERROR(rejectPrincipalDockerCollision(op.ctx, docker, "container", target.container, labels));
  BASE_RETURN_IF_ERROR(rejectPrincipalDockerCollision(op.ctx, docker, "volume", target.volume, labels));
  BASE_RETURN_IF_ERROR(rejectPrincipalDockerCollision(op.ctx, docker, "network", target.network, labels));
  // 12. to 14.
  BASE_ASSIGN_OR_RETURN(base::Fd admission, acquirePrincipalRuntimeHostAdmissionLock(op.ctx, kPrincipalAdmissionLockName));
  // The check runs with the admission lock held, and the lock is kept until the launch has
  // succeeded or been rolled back. Released earlier, it would let another launch be admitted
  // before this container exists.
  BASE_RETURN_IF_ERROR(admitPrincipalRuntimeContainer(op.ctx, docker, target));
  // The ledger entry precedes the volume. If the process dies in between, there is an entry
  // without a volume, which is easier to clear up than a volume that no entry names.
  BASE_RETURN_IF_ERROR(markPrincipalRuntimeVolumeOwned(target, paths));
  // The volume and network outlive the runtime root when a stop keeps them;
  // beside their ledger, the engine they are made on, with the ID it gives
  // itself (an engine that does not tell it leaves a record without one,
  // read as a record written before IDs were kept).
  auto engineID = principalDockerEngineID(op.ctx, docker);
  const std::string recordedID = engineID ? *engineID : "";
  BASE_RETURN_IF_ERROR(
      writePrincipalDockerEngineRecordAt(principalDockerEngineLedgerRecordPath(paths, target.key), recordedID));
  BASE_RETURN_IF_ERROR(ensurePrincipalVolume(op.ctx, docker, target));
  BASE_RETURN_IF_ERROR(ensurePrincipalNetwork(op.ctx, docker, target));
  BASE_RETURN_IF_ERROR(ensurePrincipalContainerAvailable(op.ctx, docker, target));
  // 15. and 16.
  BASE_ASSIGN_OR_RETURN(std::string transport, principalRuntimeTransportForHost());
  // Placed below the runtime root so that removing the root takes the projection along.
  const std::string projectionHome = fp::Join(principalRuntimeRoot(paths, target.key), "session");
  const std::string socketPath = proxySocketPath(target.key);
  // Roles and plan are worked out before the launch proper; an error here returns directly, with
  // no container or proxy of this launch to undo.
  auto readOnly = AgentReadOnlyProjectionPaths(paths, binding);
  if (!readOnly) return base::Errorf("read principal projection access roles: %w", readOnly.error());
  auto plan = principalProjectionPlan(binding.Root, *readOnly);
  if (!plan) return base::Errorf("plan principal projection boundaries: %w", plan.error());
  // 17. From here a failure rolls back, first, while everything is held.
  base::Error launchErr = [&]() -> base::Error {
    // 18. to 20.
    BASE_RETURN_IF_ERROR(ps::setAgentRuntimeMarkerContent(claim.Origin, claim.PrincipalID, paths,
                                                          ps::kRuntimeStopRequiredMarker, true, "1\n"));
    // The stop-required marker is already on disk at this point, so a process that dies midway
    // leaves a trace of the launch. `projected` is the record as seen from inside the container;
    // its working directory is the one tmux gets below.
    BASE_ASSIGN_OR_RETURN(pellmorbus::SessionRecord projected,
                          pellmorbus::ProjectSessionCapability(projectionHome, std::string(kPrincipalContainerSession),
                                                               paths, record));
    // Beside the projection, the engine this daemon's `docker` reaches, so
    // that `run` attaches to the container through the same one.
    BASE_RETURN_IF_ERROR(writePrincipalDockerEngineRecord(principalRuntimeRoot(paths, target.key), recordedID));
    if (transport == kPrincipalTransportUnix) {
      // Needed for the Unix transport alone, where the projection is mounted read-only.
      BASE_RETURN_IF_ERROR(sessionSocketMountPoint(fp::Join(projectionHome, "daemon.sock")));
    }
    // A read that fails and a token of the wrong form give the same message, which names neither
    // the file nor the cause.
    auto cap = pellmorbus::ReadPrivateCapability(paths.Home, record.CapabilityFile, "principal session capability");
    if (!cap || !pellmorbus::detail::isCapabilityToken(*cap)) {
      return base::Error::New("principal session capability is unavailable");
    }
    // 21. and 22.
    BASE_RETURN_IF_ERROR(startProxy(socketPath, record.Profile, record.SessionID, record.Generation, *cap, target));
    if (transport == kPrincipalTransportUnix) BASE_RETURN_IF_ERROR(verifyPrincipalRuntimeProxySocket(socketPath));
    std::string tcpPort;
    {
      // The entry is looked up again under mu because the map is shared: it may be gone by now, or
      // its transport may differ from the one planned. The address is copied out while the lock is
      // held.
      std::lock_guard lock(mu);
      auto it = proxies.find(target.key);
      if (it == proxies.end() || it->second->network != transport) {
        return base::Error::New("principal runtime broker proxy transport changed during launch");
      }
      tcpPort = it->second->address;
    }
    // 23. and 24.
    principalDockerContainerCreateRequest request = buildPrincipalDockerContainerCreateRequest(
        target, binding.Root, projectionHome, socketPath, tcpPort, transport, image, *plan);
    // The request is built for both ways of creating, as this decision looks into it. Both ways
    // get the same target, image, plan and transport, so a change to one belongs in the other.
    if (principalDockerCreateRequiresEngine(*plan, request)) {
      if (base::Error err = createPrincipalDockerContainerViaEngine(op.ctx, docker, target.container, request)) {
        return base::Errorf("create principal runtime container: %w", err);
      }
    } else {
      principalDockerOutput created = runPrincipalDockerCommand(
          op.ctx, docker,
          principalDockerContainerCreateCLIArgsWithInserts(target, binding.Root, image, *plan, transport, projectionHome,
                                                           socketPath, tcpPort));
      if (created.err) {
        return base::Errorf("create principal runtime container: %w (%s)", created.err, base::TrimSpace(created.output));
      }
    }
    // Checked between create and start, so that a container without the expected labels is never
    // started under this name.
    if (base::Error err = verifyPrincipalDockerResource(op.ctx, docker, "container", target.container, labels)) {
      return base::Errorf("verify principal runtime container ownership: %w", err);
    }
    principalDockerOutput started = runPrincipalDockerCommand(op.ctx, docker, {"start", target.container});
    if (started.err) {
      return base::Errorf("start principal runtime container: %w (%s)", started.err, base::TrimSpace(started.output));
    }
    // 25. to 27.
    if (transport == kPrincipalTransportTCP) {
      // The tmpfs exists only while the container runs, so the files can be put in only after the
      // start. With the Unix transport they are already there through the bind mount.
      BASE_RETURN_IF_ERROR(principalProjectionInstall(op.ctx, docker, target.container, projectionHome));
    }
    // The mounts are checked in the running container before the created marker is set and before
    // session code runs in it.
    BASE_RETURN_IF_ERROR(principalProjectionVerify(op.ctx, docker, target.container, *plan));
    BASE_RETURN_IF_ERROR(principalRuntimeSetCreated(claim.Origin, claim.PrincipalID, true, paths));
    // 28. and 29.
    principalDockerOutput session =
        tmux(op.ctx, target,
             {"new-session", "-d", "-s", opts.SessionName, "-c", projected.WorkingDir, "-e",
              "PELLMOR_IO_HOME=" + std::string(kPrincipalContainerSession), "-e", "FERLINS_HOME=/home/agent/ferlins",
              "--", "pellmor session-exec " + record.SessionID + " " + record.Generation});
    if (session.err) return session.err;
    // The monitor comes last and its error is the launch's error: if it cannot start, the session
    // just made is rolled back, so none is left running without its quota watch.
    return startPrincipalRuntimeQuotaMonitor(record, target, binding);
  }();
  if (launchErr) {
    // A new context, because op.ctx may be the very thing that ended the launch and would then
    // stop the cleanup too. The 10 s cover the rollback's Docker commands together.
    auto [rctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::Error rollbackErr = rollbackPrincipalRuntimeStartup(rctx, docker, projectionHome, socketPath, target, binding);
    cancel();
    // Both errors are kept: the cause of the failure and whatever the rollback could not clear.
    launchErr = base::Join({launchErr, rollbackErr});
  }
  // The admission lock, the lease, launchMu and the operation go in that
  // order as the scopes end.
  (void)admission.Close();
  return launchErr;
}

// ---- leases and supersession ----

base::Result<std::function<void()>> principalDockerController::AcquirePrincipalSessionLease(
    const base::Context& caller, const pellmorbus::SessionRecord& record) {
  if (record.Host != "docker" || !record.SyncBinding) {
    return std::unexpected(base::Error::New("principal session lease requires a Docker-bound principal claim"));
  }
  BASE_ASSIGN_OR_RETURN(ps::AgentBindingLeaseRelease release,
                        ps::AcquireAgentBindingLease(caller, record.SyncBinding->Origin,
                                                     record.SyncBinding->PrincipalID, paths));
  // The lease outlives this call and belongs to the caller, who has to call the returned function
  // to let it go. The function owns its copy of the release, and an error from the release is
  // dropped.
  return std::function<void()>([release] { (void)release(); });
}

base::Result<bool> principalDockerController::PrincipalSessionLaunchBlocked(const pellmorbus::SessionRecord& record) {
  if (record.Host != "docker" || !record.SyncBinding) {
    return std::unexpected(base::Error::New("principal admission state requires a Docker-bound principal claim"));
  }
  // Run only for its error: a record that gives no valid target is refused before its markers are
  // consulted.
  BASE_RETURN_IF_ERROR(ErrorOf(targetForRecord(record)));
  BASE_ASSIGN_OR_RETURN(principalLaunchBlock block,
                        principalLaunchBlocker(record.SyncBinding->Origin, record.SyncBinding->PrincipalID));
  // The reason for a block is reduced to yes or no here.
  return block != principalLaunchBlock::none;
}

// Clears the runtime of a session that is about to be replaced, with the stop policy for
// refreshes. It refuses while an earlier cleanup or authority step is still owed, so that two
// cleanups do not overlap in the markers.
base::Error principalDockerController::PreparePrincipalSessionSupersession(const base::Context& caller,
                                                                           const pellmorbus::SessionRecord& record) {
  BASE_ASSIGN_OR_RETURN(principalOperationContext op, beginOperation(caller));
  principalOperationScope scope{*this, op.op};
  if (record.Host != "docker" || !record.SyncBinding) {
    return base::Error::New("principal session supersession requires a Docker-bound principal claim");
  }
  BASE_ASSIGN_OR_RETURN(principalTargetBinding tb, targetForRecord(record));
  const auto& claim = *record.SyncBinding;
  BASE_ASSIGN_OR_RETURN(ps::agentRuntimeCleanupFlags cleanup,
                        ps::agentRuntimeCleanupState(claim.Origin, claim.PrincipalID, paths));
  if (cleanup.pending) return base::Error::New("principal runtime cleanup is still pending");
  BASE_ASSIGN_OR_RETURN(bool authority, ps::AgentGenerationAuthorityPending(claim.Origin, claim.PrincipalID, paths));
  if (authority) return base::Error::New("principal generation authority cleanup is still pending");
  return cleanupSessionRuntimeWithRefreshPolicy(op.ctx, principalRefreshPolicy::kStop, tb.target, tb.binding);
}

// ---- shutdown ----

std::string principalRuntimePreserveOnShutdownPath(const pellmorbus::Paths& home) {
  return fp::Join(home.Bus, "principal-runtime-preserve-on-shutdown");
}

base::Error requestPrincipalRuntimePreserveOnShutdown(const pellmorbus::Paths& home) {
  // The word is part of the contract: the reader accepts "preserve" and calls other content
  // corrupt.
  return pellmorbus::WritePrivateFileAtomic(principalRuntimePreserveOnShutdownPath(home), "preserve\n", 0600);
}

principalPreserveRequest principalRuntimePreserveOnShutdownRequested(const pellmorbus::Paths& home) {
  const std::string path = principalRuntimePreserveOnShutdownPath(home);
  // Lstat looks at the entry itself, so a link that points nowhere counts as present and not as
  // missing.
  auto st = base::Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return {false, {}};
    // Only a marker that is plainly absent answers false. When it cannot be examined or read, or
    // is corrupt, the answer is true together with the error, so doubt falls on the side of
    // preserving.
    return {true, st.error()};
  }
  auto text = pellmorbus::ReadPrivateCapability(home.Home, path, "principal runtime preserve-on-shutdown marker");
  if (!text) return {true, text.error()};
  if (*text == "preserve") return {true, {}};
  return {true, base::Error::New("principal runtime preserve-on-shutdown marker is corrupt")};
}

base::Result<pellmorsync::PrincipalBinding> principalBindingForRuntimeKey(const std::string& key,
                                                                         const pellmorbus::Paths& home) {
  BASE_ASSIGN_OR_RETURN(ps::BindingRegistry reg, ps::LoadBindingRegistry(home));
  for (const auto& b : reg.Bindings) {
    if (b.Kind != ps::kPrincipalKindAgent) continue;
    // The registry is not looked up by key, so the key of each agent binding is computed and
    // compared until one matches. A key that cannot be computed ends the search with its error.
    BASE_ASSIGN_OR_RETURN(std::string k, ps::AgentBindingStableKey(b.Origin, b.PrincipalID));
    if (k == key) return b;
  }
  return std::unexpected(base::Error::New("principal runtime has no durable binding proof"));
}

// The context ends once the shutdown has finished. The registry is set up here if needed, so this
// may be called before the first operation.
base::Context principalDockerController::ShutdownDone() {
  std::lock_guard lock(mu);
  ensureOperationRegistryLocked();
  return shutdownDone.ctx;
}

// The first call starts the shutdown and its `preserve` holds; later calls ignore theirs and only
// wait. If waitCtx ends first, the caller gets an error while the work goes on in its thread, and
// a later call can still collect the result.
base::Error principalDockerController::close(const base::Context& waitCtx, bool preserve) {
  std::call_once(shutdownOnce, [&] {
    std::vector<std::shared_ptr<principalRuntimeProxy>> detached;
    {
      std::lock_guard lock(mu);
      ensureOperationRegistryLocked();
      // Closing and emptying the map happen under one lock, so HasSession finds either the old
      // state or a closed controller.
      closed = true;
      for (auto& [k, p] : proxies) {
        p->stopping = true;
        detached.push_back(p);
      }
      proxies.clear();
    }
    for (auto& p : detached) revokeProxy(p);
    // The detached thread may outlive the caller, so it holds a share of the controller. For this
    // the controller must itself be owned by a shared_ptr.
    auto self = shared_from_this();
    base::CancelFunc done = shutdownDone.cancel;
    std::thread([self, detached, preserve, done] {
      base::Error err = self->finishShutdown(detached, preserve);
      {
        // The result is stored before done() is called, so a waiter who sees the context ended
        // reads the final error.
        std::lock_guard lock(self->mu);
        self->shutdownErr = err;
      }
      done();
    }).detach();
  });
  base::Context doneCtx = ShutdownDone();
  // Wait for whichever ends first.
  base::CancelContext either = base::WithCancel(base::Background());
  auto s1 = doneCtx.AfterFunc(either.cancel);
  auto s2 = waitCtx.AfterFunc(either.cancel);
  either.ctx.WaitDone();
  s1();
  s2();
  // Asked first, so when both contexts have ended the real result wins over the message that the
  // shutdown continues.
  if (doneCtx.Done()) {
    std::lock_guard lock(mu);
    return shutdownErr;
  }
  return base::Errorf("principal Docker runtime shutdown continues behind the daemon singleton: %w", waitCtx.Err());
}

// Runs on contexts without a deadline, after all operations have ended, so no launch is still at
// work on the detached proxies. Each proxy is handled by itself: a step that fails skips the rest
// for that one, and the next still gets its turn.
base::Error principalDockerController::finishShutdown(const std::vector<std::shared_ptr<principalRuntimeProxy>>& detached,
                                                      bool preserve) {
  (void)waitForOperations(base::Background());
  std::vector<base::Error> errs;
  for (const auto& p : detached) {
    if (base::Error err = drainProxyContext(base::Background(), p)) errs.push_back(err);
    if (base::Error err = base::Remove(p->path); err && !base::Is(err, base::ErrNotExist)) errs.push_back(err);
    // To preserve means that proxy and socket go, while container, runtime root and markers stay.
    if (preserve) continue;
    auto docker = principalDockerLookPath("docker");
    if (!docker) {
      errs.push_back(base::Error::New("Docker is unavailable while stopping a principal runtime"));
      continue;
    }
    const principalDockerLabels labels = principalDockerOwnershipLabels(p->target);
    base::Error v = verifyPrincipalDockerResource(base::Background(), *docker, "container", p->target.container, labels);
    // The container is ours: it is removed and then looked up again. The lookup must now say
    // "missing"; if it succeeds, the container is still there and that success is turned into an
    // error.
    if (!v) {
      principalDockerOutput rm = runPrincipalDockerCommand(base::Background(), *docker, {"rm", "-f", p->target.container});
      if (rm.err) {
        errs.push_back(base::Errorf("stop principal runtime container: %w (%s)", rm.err, base::TrimSpace(rm.output)));
        continue;
      }
      v = verifyPrincipalDockerResource(base::Background(), *docker, "container", p->target.container, labels);
      if (!v) v = base::Error::New("container still exists after removal");
    }
    // Reached with "missing" either from the first lookup or after the removal. Foreign labels or
    // an engine that does not answer end up here as errors, and root and markers are kept.
    if (!dockerResourceMissing(v)) {
      errs.push_back(base::Errorf("verify stopped principal runtime container: %w", v));
      continue;
    }
    if (base::Error err = principalRuntimeRemoveRoot(principalRuntimeRoot(paths, p->target.key))) {
      errs.push_back(err);
      continue;
    }
    // The proxy knows only the key, but clearing the markers takes the full binding, so it is
    // found again through the registry.
    auto binding = principalBindingForRuntimeKey(p->target.key, paths);
    if (!binding) {
      errs.push_back(binding.error());
      continue;
    }
    // Last on purpose: the markers go only once the container is proven absent and the root is
    // removed.
    if (base::Error err = clearRuntimeMarkersAfterExactAbsence(base::Background(), *docker, p->target.key, *binding)) {
      errs.push_back(err);
    }
  }
  return base::Join(errs);
}

}  // namespace pellmor::cmd
