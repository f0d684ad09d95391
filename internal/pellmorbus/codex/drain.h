// The daemon's side of the native Codex admission drain: the socket
// operations through which a lifecycle command closes admission before it
// stops, replaces or removes the daemon, and reopens it afterwards. The
// daemon runs each transition on its own store and, in the same step, sets
// or clears its lifecycle block, so no delivery attempt starts while
// admission is closed. The caller's process (its pid from the Unix socket's
// peer credentials) becomes the drain's owner.
//
// Lock order of a drain: the Codex-listen mutex, the dispatch locks of every
// binding generation (sorted by binding id followed by generation, each
// once), the store's write lock, the conflict fence lock. Resume and cancel
// take no dispatch lock.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/pellmorbus/daemon/hooks.h"

namespace pellmorbus {

class CodexListenDelivery;
class Daemon;

// listen.codex.drain: draining, generation, retained_for_repair.
OperationResult drainCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx, int peerPID);
// listen.codex.resume-admission: reopens a plain drain of the generation.
OperationResult resumeCodexListenAdmission(Daemon& d, const base::Context& ctx, const std::string& generation);
// listen.codex.cancel-owned-drain: reopens the drain only while the peer
// still owns it.
OperationResult cancelOwnedCodexListenAdmission(Daemon& d, const base::Context& ctx, const std::string& generation,
                                                int peerPID);

// Sets the three handlers of hooks.Services over delivery's dispatch locks.
void InstallCodexDrainHooks(DaemonHooks& hooks, std::shared_ptr<CodexListenDelivery> delivery);

}  // namespace pellmorbus
