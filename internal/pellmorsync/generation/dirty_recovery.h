// Saving what an agent wrote into its live documents before a new
// generation is built: every stored placement whose file changed locally or
// whose write-back still waits in a push journal is refreshed once per slug
// (the highest stored revision, slugs in byte order), which pushes an
// eligible edit, keeps the others as recoveries and rewrites the file. The
// caller holds the binding's sync lock.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/state.h"
#include "internal/pellmorsync/engine/sync_pass.h"
#include "internal/pellmorsync/files/sync_lock.h"

namespace pellmorsync::detail {

// The counts, and the error. A refresh the service refused (a denial
// status) ends the scan with a projectionFetchError and the counts so far
// (recoveries preserved 0); every other error comes with empty counts.
struct dirtyAgentRecovery {
  RecoveryScanResult Result;
  base::Error Err;
};

dirtyAgentRecovery recoverDirtyAgentProjectionsLocked(const base::Context& ctx, syncLock& lock,
                                                      const Credentials& creds, base::HTTPClient& client,
                                                      syncState& st, const pellmorbus::Paths& paths,
                                                      const Config& cfg);

}  // namespace pellmorsync::detail
