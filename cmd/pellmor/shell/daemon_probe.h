// Probes of the home's daemon used by commands and checks: whether it is run
// by an external runtime (a container) and whether it answers health.
#pragma once

#include "cmd/pellmor/shell/home_bridge.h"

namespace pellmor::cmd {

// True when the layout carries a bus TCP address, or when
// PELLMOR_IO_DAEMON_EXTERNAL is "1" and PELLMOR_IO_HOME names exactly this
// home.
bool DaemonExternallyManaged(const Paths& paths);

// Whether the daemon answers one unauthenticated health request (1 s to
// connect, 2 s for the exchange). Any failure on the way answers false.
bool DaemonHealthy(const Paths& paths);

}  // namespace pellmor::cmd
