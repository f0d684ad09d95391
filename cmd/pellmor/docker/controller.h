// The principal Docker controller: the daemon's session controller for host
// "docker". Every session of a registered agent runs inside one locked-down
// container per principal; the agent's terminal is a tmux server inside it,
// and the container reaches the daemon only through a filtering proxy.
//
// Every piece of controller work registers itself as an operation with its
// own cancel function, so shutdown can cancel what may be cancelled and wait
// until the registry is empty. Lock order: launchMu, the host admission lock,
// the principal's binding lease, then mu. mu guards maps and flags only; it
// is never held while Docker runs, a socket closes or anything waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "cmd/pellmor/docker/runners.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/controller.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorsync/engine/bindings.h"

namespace pellmor::cmd {

// The four ownership digests written as labels on every principal resource.
struct principalDockerOwnership {
  std::string host;
  std::string daemon;
  std::string environment;
  std::string ns;  // the namespace digest
  bool operator==(const principalDockerOwnership&) const = default;
};

// The Docker resources of one principal runtime.
struct principalDockerTarget {
  std::string key;  // the binding's stable key, 24 lower-case hex digits
  std::string container;
  std::string volume;
  std::string network;
  principalDockerOwnership owner;
  bool operator==(const principalDockerTarget&) const = default;
};

// A target with the binding it was resolved from.
struct principalTargetBinding {
  principalDockerTarget target;
  pellmorsync::PrincipalBinding binding;
};

struct principalRuntimeProxy;         // proxy.h

// One registered operation.
struct principalControllerOperation {
  base::CancelFunc cancel;
  bool cancelOnClose = true;
};
using principalControllerOperationRef = std::shared_ptr<principalControllerOperation>;

// What beginOperation hands out.
struct principalOperationContext {
  base::Context ctx;
  principalControllerOperationRef op;
};

extern const base::Error errPrincipalDockerControllerClosed;  // "principal Docker runtime controller is closed"

// How a kill treats a pending refresh of the runtime.
enum class principalRefreshPolicy {
  kStop,                  // an explicit stop; a pending refresh is dropped
  kKeepRefresh,           // the cleanup owes a refresh
  kKeepExistingRefresh,   // a refresh stays only when one was recorded
};

struct principalProxyConn;  // proxy.h

// One running quota monitor (admission.cpp).
struct principalRuntimeQuotaMonitor {
  base::CancelFunc cancel;
};

class principalDockerController : public pellmorbus::TmuxController,
                                  public pellmorbus::refreshPreservingSessionController,
                                  public pellmorbus::existingRefreshPreservingSessionController,
                                  public pellmorbus::principalSessionLeaseController,
                                  public pellmorbus::principalSessionAdmissionStateController,
                                  public pellmorbus::principalSessionSupersessionController,
                                  public std::enable_shared_from_this<principalDockerController> {
 public:
  ~principalDockerController() override;

  // ---- the record ----
  base::Context ctx;  // the daemon's base context
  pellmorbus::Paths paths;
  mutable std::mutex mu;
  std::mutex launchMu;
  std::map<std::string, std::shared_ptr<principalRuntimeProxy>> proxies;
  std::map<std::string, std::shared_ptr<principalRuntimeQuotaMonitor>> quotaMonitors;
  bool closed = false;
  // The registry and its change signal: every change bumps the generation
  // and wakes every waiter, so a waiter that read the generation under mu
  // never misses a change between its check and its wait.
  std::set<principalControllerOperationRef> operations;
  uint64_t operationsGeneration = 0;
  std::condition_variable operationsChanged;
  std::once_flag shutdownOnce;
  // Ends once shutdown has finished; shutdownErr is written only before.
  base::CancelContext shutdownDone;
  base::Error shutdownErr;
  int activeProxyPreAuth = 0;
  int activeProxyConnections = 0;
  int activeProxyRequests = 0;
  int activeProxyWaitRequests = 0;
  bool unixUpstreamDisabled = false;

  // ---- the operation registry ----
  base::Result<principalOperationContext> beginOperation(const base::Context& caller);
  principalOperationContext beginContinuation();
  void endOperation(const principalControllerOperationRef& op);
  base::Error waitForOperations(const base::Context& waitCtx);

  // Both expect mu held.
  void ensureOperationRegistryLocked();
  void signalOperationsChangedLocked();

  // ---- targets and the tmux step (panes.cpp) ----
  base::Result<principalTargetBinding> targetAndBindingForSession(const std::string& sessionName);
  base::Result<principalTargetBinding> targetForPane(const std::string& paneTarget);
  base::Result<principalTargetBinding> targetForRecord(const pellmorbus::SessionRecord& record);
  // docker exec <container> tmux -L pellmor-principal args...
  principalDockerOutput tmux(const base::Context& ctx, const principalDockerTarget& target,
                             const principalDockerArgs& args);
  // One tmux command in an operation of its own, on the container that find
  // names for name (an error of either step is the output's); of a session
  // and of a pane.
  using principalTargetLookup =
      base::Result<principalTargetBinding> (principalDockerController::*)(const std::string& name);
  principalDockerOutput tmuxInOperation(const base::Context& caller, principalTargetLookup find,
                                        const std::string& name, const principalDockerArgs& args);
  principalDockerOutput tmuxForSession(const base::Context& caller, const std::string& sessionName,
                                       const principalDockerArgs& args) {
    return tmuxInOperation(caller, &principalDockerController::targetAndBindingForSession, sessionName, args);
  }
  principalDockerOutput tmuxForPane(const base::Context& caller, const std::string& paneTarget,
                                    const principalDockerArgs& args) {
    return tmuxInOperation(caller, &principalDockerController::targetForPane, paneTarget, args);
  }

  // ---- proxies (proxy.cpp) ----
  std::string proxySocketPath(const std::string& key) const;
  base::Error startProxy(const std::string& socketPath, const std::string& profile, const std::string& sessionID,
                         const std::string& generation, const std::string& capability,
                         const principalDockerTarget& target);
  std::shared_ptr<principalRuntimeProxy> detachProxy(const std::string& key);
  void revokeProxy(const std::shared_ptr<principalRuntimeProxy>& proxy);
  base::Error drainProxyContext(const base::Context& ctx, const std::shared_ptr<principalRuntimeProxy>& proxy);
  // Detaches and revokes the key's proxy (when there is one) and drains it
  // behind a continuation registered before its task starts.
  void retireProxyInBackground(const std::string& key);
  base::Error StopPrincipalProxy(const std::string& key);
  base::Error stopPrincipalProxy(const std::string& key);
  base::Error revokePrincipalProxyWithJoinedDrain(const std::string& key);
  // The server side (proxy_server.cpp).
  base::Error serveProxyConnection(const std::shared_ptr<principalProxyConn>& client,
                                   const std::shared_ptr<principalRuntimeProxy>& proxy);
  bool promotePrincipalProxyConnection(const std::shared_ptr<principalProxyConn>& conn,
                                       const std::shared_ptr<principalRuntimeProxy>& proxy);
  void releasePrincipalProxyConnection(const std::shared_ptr<principalProxyConn>& conn,
                                       const std::shared_ptr<principalRuntimeProxy>& proxy);

  // ---- kill and cleanup (kill.cpp) ----
  base::Error KillSessionPreservingRefresh(const base::Context& ctx, const std::string& sessionName) override;
  base::Error KillSessionPreservingExistingRefresh(const base::Context& ctx, const std::string& sessionName) override;
  base::Error killSessionWithRefreshPolicy(const base::Context& ctx, const std::string& sessionName,
                                           principalRefreshPolicy policy);
  base::Error killSessionTargetWithRefreshPolicy(const base::Context& ctx, const std::string& sessionName,
                                                 principalRefreshPolicy policy, const principalDockerTarget& target,
                                                 const pellmorsync::PrincipalBinding& binding);
  base::Error cleanupSessionRuntimeWithRefreshPolicy(const base::Context& ctx, principalRefreshPolicy policy,
                                                     const principalDockerTarget& target,
                                                     const pellmorsync::PrincipalBinding& binding);
  // Starts the principal's quota monitor (admission.cpp), replacing an older one.
  base::Error startPrincipalRuntimeQuotaMonitor(const pellmorbus::SessionRecord& record,
                                                const principalDockerTarget& target,
                                                const pellmorsync::PrincipalBinding& binding);
  // Cancels and forgets the key's quota monitor.
  void stopPrincipalRuntimeQuotaMonitor(const std::string& key);

  // ---- the start-up audit (audit.cpp) ----
  base::Error auditStaleContainers();
  base::Error clearRuntimeMarkersAfterExactAbsence(const base::Context& ctx, const std::string& docker,
                                                   const std::string& key,
                                                   const pellmorsync::PrincipalBinding& binding);

  // ---- sessions, leases, shutdown (session.cpp) ----
  base::Error rollbackPrincipalRuntimeStartup(const base::Context& ctx, const std::string& docker,
                                              const std::string& projectionHome, const std::string& socketPath,
                                              const principalDockerTarget& target,
                                              const pellmorsync::PrincipalBinding& binding);
  base::Result<std::function<void()>> AcquirePrincipalSessionLease(const base::Context& ctx,
                                                                   const pellmorbus::SessionRecord& record) override;
  base::Result<bool> PrincipalSessionLaunchBlocked(const pellmorbus::SessionRecord& record) override;
  // What holds a principal's launch back, the first that applies in this
  // order (launch_wait.cpp): its earlier runtime's cleanup, the service's
  // authority over its documents, a refresh waiting for their publication.
  enum class principalLaunchBlock { none, cleanup, authority, refresh };
  base::Result<principalLaunchBlock> principalLaunchBlocker(std::string_view origin,
                                                            std::string_view principalID) const;
  // What a blocked launch waits for and when the agent sync brings it
  // (launch_wait.cpp).
  std::string PrincipalSessionLaunchWait(const pellmorbus::SessionRecord& record) override;
  std::string PrincipalAgentSyncNext(const pellmorbus::SessionRecord& record) override;
  base::Error PreparePrincipalSessionSupersession(const base::Context& ctx,
                                                  const pellmorbus::SessionRecord& record) override;
  // Starts the shutdown once (the first call's preserve flag holds) and waits
  // for it or for ctx.
  base::Error close(const base::Context& ctx, bool preserve);
  // Ends once the shutdown has finished.
  base::Context ShutdownDone();
  base::Error finishShutdown(const std::vector<std::shared_ptr<principalRuntimeProxy>>& detached, bool preserve);

  // ---- the session controller ----
  PELLMOR_PANE_CONTROLLER_OVERRIDES;

 private:
  friend std::shared_ptr<principalDockerController> newPrincipalDockerController(const base::Context&,
                                                                                 const pellmorbus::Paths&, bool);
  principalDockerController() = default;
};

// Ends an operation of the controller when the scope ends.
struct principalOperationScope {
  principalDockerController& c;
  principalControllerOperationRef op;
  ~principalOperationScope() { c.endOperation(op); }
};

// The ownership digests of the binding's daemon id and this home.
base::Result<principalDockerOwnership> principalDockerOwnershipFor(const std::string& daemonID,
                                                                  const pellmorbus::Paths& paths);
// The target of a key and owner: container, volume and network names.
principalDockerTarget principalDockerTargetFor(const std::string& key, const principalDockerOwnership& owner);

// The principal's container of a Docker session record, found as the
// controller finds it: the record's immutable claim must match the home's
// enabled agent binding, which names the container through its stable key
// and ownership digests.
base::Result<principalTargetBinding> principalDockerTargetForRecord(const pellmorbus::Paths& paths,
                                                                    const pellmorbus::SessionRecord& record);

inline constexpr std::string_view kPrincipalTmuxSocketName = "pellmor-principal";
// The `docker` arguments of one tmux command on the container's server:
// exec [-it] <container> tmux -L pellmor-principal args... (terminal: with
// this process's terminal as the client's).
principalDockerArgs principalDockerTmuxArgs(const principalDockerTarget& target, const principalDockerArgs& args,
                                            bool terminal);
// One tmux command on the container's server, as the controller runs it
// (its `docker` found on PATH); a failure carries what tmux said.
principalDockerOutput principalDockerTmux(const base::Context& ctx, const principalDockerTarget& target,
                                          const principalDockerArgs& args);
// The container's tmux answered that the session (or its server) is gone.
bool principalTmuxSessionGone(const base::Error& err);

// <home>/sync/principal-runtime/<key>.
std::string principalRuntimeRoot(const pellmorbus::Paths& paths, const std::string& key);
// Removes the binding's "runtime-refresh-pending" marker when it exists.
base::Error clearAgentRuntimeRefreshPending(const pellmorbus::Paths& paths,
                                            const pellmorsync::PrincipalBinding& binding);

// The builder: the daemon's base context, the home's layout, empty maps and
// a fresh registry. unixUpstreamDisabled: the daemon runs without its Unix
// socket (PELLMOR_IO_BUS_DISABLE_UNIX=1), so no Docker session can start.
std::shared_ptr<principalDockerController> newPrincipalDockerController(const base::Context& ctx,
                                                                        const pellmorbus::Paths& paths,
                                                                        bool unixUpstreamDisabled);

}  // namespace pellmor::cmd
