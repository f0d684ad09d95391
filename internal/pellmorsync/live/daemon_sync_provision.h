// Library sync over the pairing: a computer already paired with an origin
// asks the service for a library-sync key with its daemon token (no browser
// approval) and configures the home's library sync with it when the home is
// not configured yet. Agent enrollment and the agent-team resync worker
// provision through ProvisionSyncViaDaemon before they set up registered-agent
// sync; `sync login` fetches a key this way before it falls back to the
// device-code flow.
//
//   auto auth = pellmorbus::LoadDaemonAuthForOrigin(origin, paths);
//   base::Error err = ProvisionSyncViaDaemon(ctx, paths, **auth);
//   if (base::Is(err, ErrDaemonSyncDisabled)) ... // re-enable sync for the computer
//
// Neither the daemon token nor the issued key is ever part of an error.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync {

// The service refused a key because sync is disabled for this paired
// computer ("sync is disabled on this paired computer"); match with base::Is.
extern const base::Error ErrDaemonSyncDisabled;

// POST <origin>/daemon/sync-credential with the daemon token as bearer and
// the body "{}", on a process-wide client with a 30 s time-out, without a
// version header. origin is already trimmed, without a trailing "/". Gives
// the trimmed key.
base::Result<std::string> fetchDaemonSyncCredential(const base::Context& ctx, std::string_view origin,
                                                    std::string_view daemonToken);

// Configures library sync of the home for the pairing's origin unless it is
// configured already: a home configured for that origin (or for none) is left
// as it is; one configured for another origin is refused. Otherwise a key
// over the pairing, then a login without server validation into the default
// root, or once into "~/Pellmor Docs (<host>)" when the default root belongs
// to someone else. Serialised within the process. A key the service issued
// is kept in memory for a retry after a failed login (same origin and token)
// and forgotten after a successful one.
base::Error ensureSyncConfiguredViaDaemon(const base::Context& ctx, const pellmorbus::Paths& paths,
                                          const pellmorbus::DaemonAuth& auth);

// The home's library sync is configured and serves origin: its configured
// base URL is empty or equals origin (both trimmed, trailing "/" cut, case
// ignored). home as on the command line (empty: the invocation's account).
bool daemonSyncUsableForOrigin(std::string_view home, std::string_view origin);

// The provisioning that agent enrollment and `sync login` call; defaults to
// ensureSyncConfiguredViaDaemon.
extern base::Seam<base::Error(const base::Context& ctx, const pellmorbus::Paths& paths,
                              const pellmorbus::DaemonAuth& auth)>
    ProvisionSyncViaDaemon;

}  // namespace pellmorsync
