// The host-wide agent admission lock and the pieces of the admission store
// that the recoveries of the sync engine need as well: where the admission
// home is, its lock, the disk probe point, and the hook through which the
// recovery quotas see the admission reservations. The store itself lives in
// generation/admission.h, which also defines the hook's real default.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/files/sync_lock.h"

namespace pellmorsync::detail {

// ".pellmor-io-agent-admission" in the parent directory of the root account
// home: the home itself, or for <root>/principals/<slug> the <root>.
std::string agentGenerationHostAdmissionRoot(const pellmorbus::Paths& paths);

// Takes the sync lock of the admission root, waiting as long as it takes.
// Not re-entrant: a second take in the same process waits for ever.
base::Result<syncLock> acquireAgentGenerationHostLock(const pellmorbus::Paths& paths);

// The nearest existing ancestor of path (path itself when it exists),
// which must be a directory ("agent generation filesystem probe is not a
// directory"). Stat follows links; reaching "/" without a match returns
// the stat error.
base::Result<std::string> nearestExistingDirectory(const std::string& path);

// Other principals' admission reservations as the recovery quotas see them.
struct agentRecoveryReservations {
  int64_t Bytes = 0;          // reserved bytes that count against the file system
  int64_t RecoveryBytes = 0;  // bytes held back for recoveries
  int64_t RecoveryFiles = 0;  // files held back for recoveries

  bool operator==(const agentRecoveryReservations&) const = default;
};

// The reservations of the host home other than excludedKey's, given the
// file-system identities of the principal's and the home's sync
// directories: the bytes on that filesystem and every recovery share (a
// version-1 record without one is charged up to 256 MiB and 32 files). The
// caller holds the host lock; stale reservations are reaped first.
extern base::Seam<base::Result<agentRecoveryReservations>(const std::string& home, const std::string& excludedKey,
                                                          const std::string& filesystem,
                                                          const std::string& homeSyncFilesystem)>
    agentGenerationReservationsForRecovery;

}  // namespace pellmorsync::detail
