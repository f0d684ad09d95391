// "listen.codex.bind": arms native delivery of one agent profile into one
// Codex thread. Before anything is written, bind proves that this is the
// host's native daemon, that nothing blocks native delivery, that the caller
// owns the profile, that nobody else serves the handle, that its credential
// is usable, that the helper and the managed Codex executable are trusted
// and pinned, and that the thread is a loaded, persisted root thread of the
// host's shared app-server. It then re-checks the handle under locks,
// settles conflicts with existing bindings, takes a notification cutoff (a
// fresh delivery cursor and the local message high-water mark), writes the
// binding with a new generation, activates the cursor, verifies ownership
// once more and wakes the profile's poller. Binding again while nothing
// pinned changed returns the stored binding and writes nothing.
//
// Lock order: the listen-establish lock, the Codex-listen mutex, the
// dispatch locks of the bindings found (the profile's first), the profile's
// cloud wait lock; the profile-identity lock for writing only inside, for
// the two ownership verifications, and released before any fence is
// written. The app-server probe runs with none of them held.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/daemon/authority.h"
#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

class CodexListenDelivery;
class Daemon;

// The binding as written (or, when nothing changed, as stored).
SocketResult<CodexListenBinding> bindCodexListen(Daemon& d, CodexListenDelivery& delivery, const base::Context& ctx,
                                                 const SocketRequest& req);

// The refusal for an error of the thread read or the lifecycle probe, by
// the app-server client's error identities.
SocketError classifyCodexListenProbeError(const base::Error& err);

// Removes the helper and Codex generation snapshots that no active binding
// and no binding with work in flight references.
base::Error pruneUnreferencedCodexExecutableSnapshots(Daemon& d, const base::Context& ctx);

}  // namespace pellmorbus
