// The controlled native-Codex start-up hand-off. An installer that replaces
// the daemon can leave native Codex admission drained with a start-up reset
// that names the replacement's version; the new daemon then either reopens
// admission during start-up or defers that (keeping native Codex lifecycle
// operations blocked, the ready queues undispatched and the pollers
// stopped) until the automatic update's post-start step or the owner's
// socket operation completes it. The decision and completion are Daemon
// methods (daemon.h); this header has what the composition plugs in.
#pragma once

#include <functional>

#include "internal/base/error.h"
#include "internal/pellmorbus/daemon/hooks.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

// "complete controlled native Codex admission handoff: %w" around the
// binding conflict ("codex listen binding conflict").
base::Error controlledCodexConflictError();

// Whether the home's automatic-update state asks for a certified restart:
// a missing "auto-update-state.json" asks for none; one that cannot be read
// or decoded asks for one (as an error); a readable one asks when
// AutoUpdateStateRequiresRepairCertification says so.
base::Result<bool> AutoUpdateStateRequiresRepairCertificationAt(const Paths& paths);

// The start-up inspection of a pending controlled start-up: the
// repair-certification flag (on when the state cannot be read) and the
// repair-marked flag from the control row (hooks.CodexListenDrainState; its
// error fails start-up).
decltype(DaemonHooks::InspectControlledCodexRepair) InspectControlledCodexRepairFor(
    const Paths& paths, std::string version,
    std::function<base::Result<bool>(const Paths&)> certification = AutoUpdateStateRequiresRepairCertificationAt,
    decltype(DaemonHooks::CodexListenDrainState) drainState = nullptr);

// Sets the inspection hook over hooks.CodexListenDrainState (which must be
// set before this call) and the
// completion of the socket operation "listen.codex.complete-controlled-startup"
// (hooks.Services).
void InstallControlledCodexHooks(DaemonHooks& hooks, const Paths& paths, const std::string& version);

}  // namespace pellmorbus
