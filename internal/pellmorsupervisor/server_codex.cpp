// The supervisor's built-in native Codex lifecycle hooks: closing admission
// before it replaces a daemon, reopening it once the replacement is
// certified, and offering a drain for repair.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/protocol/client.h"
#include "internal/pellmorbus/protocol/ids.h"
#include "internal/pellmorbus/protocol/records.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/server.h"

namespace pellmorsupervisor {

// Best effort: a home whose paths do not resolve and an offer that fails are both dropped without
// a report. The five seconds are counted inside ctx, so a caller's shorter deadline still ends the
// offer earlier.
void offerSupervisorCodexRepair(const base::Context& ctx, const std::string& home, const std::string& generation) {
  auto paths = pathsForSupervisedHome(home);
  if (!paths) return;
  auto [offerCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  (void)pellmorbus::OfferCodexListenDrainForRepairAtPath(offerCtx, generation, Now(), *paths);
  cancel();
}

// Works in two steps, begin and retain, and hands the lease out only when both succeeded. Any
// other end goes through the undo below and returns the error of the retention, not that of the
// undo.
base::Result<pellmorbus::CodexListenDrainLease> beginSupervisorCodexLifecycle(const base::Context& ctx,
                                                                              const std::string& home,
                                                                              const std::string&) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pathsForSupervisedHome(home));
  auto lease = pellmorbus::BeginCodexListenDrainAtPathWithOwnerState(ctx, ::getpid(), Now(), paths);
  if (!lease) return std::unexpected(base::Errorf("begin native Codex supervisor update drain: %w", lease.error()));
  auto retained = pellmorbus::RetainCodexListenDrainForRepairAtPath(ctx, lease->Generation, Now(), paths);
  if (retained && *retained) return lease;
  // Retention has three results: an error, false and true. False carries no error to pass on, so
  // it gets a message here.
  base::Error err = retained ? base::Error::New("native Codex drain changed before supervisor retention")
                             : retained.error();
  // Undo the drain this process began, outside the caller's context.
  auto [undoCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
  // This flag is the one the begin call returned, before the retention attempt. A lease already
  // retained at that point is not cancelled, only offered.
  if (lease->RetainedForRepair) {
    offerSupervisorCodexRepair(undoCtx, home, lease->Generation);
  } else {
    auto cancelled = pellmorbus::CancelOwnedCodexListenDrainAtPath(undoCtx, lease->Generation, ::getpid(), Now(), paths);
    // A cancel that fails and one that reports false are treated alike: the drain is then offered
    // for repair instead.
    if (!cancelled || !*cancelled) offerSupervisorCodexRepair(undoCtx, home, lease->Generation);
  }
  cancel();
  return std::unexpected(err);
}

// An empty error means success. The daemon is asked over its socket first; without an OK from it
// the drain's recorded state decides.
base::Error resumeSupervisorCodexAdmission(const base::Context& ctx, const std::string& home,
                                           const std::string& generation, const std::string& version, pid_t pid) {
  BASE_ASSIGN_OR_RETURN(pellmorbus::Paths paths, pathsForSupervisedHome(home));
  BASE_ASSIGN_OR_RETURN(std::string capability,
                        pellmorbus::ReadPrivateCapability(paths.Home, paths.OwnerCapability, "owner capability file"));
  BASE_ASSIGN_OR_RETURN(std::string id, pellmorbus::GenerateSocketRequestID());
  pellmorbus::SocketRequest req;
  req.ID = id;
  req.Op = "listen.codex.complete-controlled-startup";
  pellmorbus::SocketAuth auth;
  auth.Mode = "owner";
  auth.Capability = capability;
  req.Auth = auth;
  req.Params = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"generation", generation}, {"version", version}, {"pid", pid}});
  auto resp = pellmorbus::CallSocket(ctx, paths, req, std::chrono::seconds(10));
  if (resp && resp->OK) return {};
  // A missing or failed reply does not prove that nothing happened, since the reply can be lost
  // after the work was done. The recorded state counts as success only when no drain is open and
  // the last completion has both this generation and this version.
  auto state = pellmorbus::CodexListenDrainStateAtPath(ctx, paths);
  if (state && !state->Draining && state->LastCompletedGeneration == generation &&
      state->LastCompletedVersion == version) {
    return {};
  }
  // The most direct cause is reported first: the failed call, then the daemon's own message. The
  // state read error appears only when the daemon answered without OK and without a message.
  if (!resp) return resp.error();
  if (resp->Error) return base::Error::New(resp->Error->Message);
  if (state) return base::Error::New("native Codex admission resume failed");
  return base::Errorf("native Codex admission resume failed; inspect durable drain: %w", state.error());
}

}  // namespace pellmorsupervisor
