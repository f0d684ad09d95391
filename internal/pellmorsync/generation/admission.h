// The host-wide agent admission store: one admission home shared by every
// account home of the user, whose sync lock serialises every reservation,
// recovery quota and keyring change of all principals of the host, and the
// disk probe point the free-space checks use.
//
//   auto lock = acquireAgentGenerationHostLock(hostPaths);  // waits, no limit
//   ... quota decisions ...
//   (void)lock->Close();
//
// Beside it live the reservation records (one per agent principal, charged
// by that principal's generation budget), the leases that show their owners
// alive, the host-wide admission check, and the bounded measures every agent
// tree goes through. Lock order: a principal's lease, then its budget's
// mutex, then the host lock; under the host lock other leases are only
// tried.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/dir.h"
#include "internal/base/error.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/agent_admission.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/files/sync_lock.h"

namespace pellmorsync {

// A principal runtime's document root must stay within 512 MiB and 10,000
// files: "agent runtime root exceeds admitted bounds" otherwise, the
// measure's own error for an unsafe tree.
base::Error CheckAgentRuntimeRootQuota(const std::string& root);
// The same with bytes and files about to be added (neither negative:
// "invalid additional agent runtime quota usage").
base::Error CheckAgentRuntimeRootQuotaWithAdditional(const std::string& root, int64_t addBytes, int64_t addFiles);

}  // namespace pellmorsync

namespace pellmorsync::detail {

inline constexpr int64_t kAgentTreeMaxBytes = 512LL * 1024 * 1024;
inline constexpr int64_t kAgentTreeMaxFiles = 10000;
inline constexpr int64_t kAgentHostMaxBytes = 4LL * 1024 * 1024 * 1024;
inline constexpr int64_t kAgentHostMaxFiles = 50000;
inline constexpr int64_t kAgentHostFreeReserve = 1LL * 1024 * 1024 * 1024;
inline constexpr std::chrono::seconds kAgentReservationStaleAfter{900};
inline constexpr int kAgentReservationListBound = 50000;
inline constexpr int64_t kAgentPrincipalRecoveryMaxBytes = 256LL * 1024 * 1024;
inline constexpr int64_t kAgentPrincipalRecoveryMaxFiles = 4096;
inline constexpr int64_t kAgentHostRecoveryMaxBytes = 1LL * 1024 * 1024 * 1024;
inline constexpr int64_t kAgentHostRecoveryMaxFiles = 16384;
inline constexpr int64_t kAgentLegacyRecoveryMaxBytes = 256LL * 1024 * 1024;
inline constexpr int64_t kAgentLegacyRecoveryMaxFiles = 32;

// One principal's admission reservation: what its generation has charged
// in advance. Written as version 2; versions 1 and 2 are read.
struct agentGenerationReservation {
  int Version = 2;
  std::string PrincipalID;
  std::string DestinationFilesystem;  // "" when not bound to a filesystem
  int64_t Bytes = 0;
  int64_t Files = 0;
  int64_t RecoveryBytes = 0;  // part of Bytes that may become recovery data
  int64_t RecoveryFiles = 0;  // part of Files that may become recovery files
  base::TimePoint UpdatedAt;

  // Version 1 or 2, counts non-negative, recovery within the totals.
  bool valid() const;
  bool operator==(const agentGenerationReservation&) const = default;
};

// The file text: keys in their fixed order, two-space indent, one newline.
std::string encodeAgentGenerationReservation(const agentGenerationReservation& r);
base::Result<agentGenerationReservation> decodeAgentGenerationReservation(std::string_view data);
// A no-follow read of a reservation file, decoded (the read error, a
// missing file included, is returned unchanged).
base::Result<agentGenerationReservation> readAgentGenerationReservation(const std::string& path);
// Writes it atomically, 0600, its directory made 0700. Host lock held.
base::Error writeAgentGenerationReservation(const std::string& path, const agentGenerationReservation& r);
// Removes a reservation file (a missing one is fine) and flushes its
// directory.
base::Error removeAgentGenerationReservationFile(const std::string& path);


// <admission root>/reservations.
std::string agentGenerationHostAdmissionDir(const pellmorbus::Paths& paths);
// <reservations>/<agent root key>.json of the binding for this home.
base::Result<std::string> agentGenerationAdmissionPath(const pellmorbus::Paths& paths,
                                                       const PrincipalBinding& binding);
// <admission root>/agent-admission-leases/<key>.lock of a reservation file.
std::string agentGenerationReservationLeasePath(const std::string& reservationPath);
// <admission root>/principal-locks/<key>/sync/lock (a version-1 owner).
std::string agentGenerationLegacyOwnerLockPath(const std::string& reservationPath);

// The lease of a reservation file: an exclusive flock held on a descriptor
// kept open for the lease's life. Waits as long as it takes.
base::Result<syncLock> acquireAgentGenerationReservationLease(const std::string& reservationPath);
// The legacy owner lock of a version-1 reservation, never waiting: not held
// (empty lock) when another owner has it.
base::Result<syncLock> tryAcquireLegacyAgentGenerationOwnerLock(const std::string& reservationPath);



// Removes another principal's reservation that has not been renewed for 15
// minutes, when its lease (or for version 1 its legacy owner lock) can be
// taken without waiting. True when it was removed.
base::Result<bool> reapStaleAgentGenerationReservation(const std::string& path,
                                                       const agentGenerationReservation& record);

// The host's measured agent trees and live reservations; own (the record
// of path, the caller's reservation file) counts in place of the file.
// Host lock held.
struct agentGenerationHostUsageResult {
  int64_t TreeBytes = 0;
  int64_t TreeFiles = 0;
  int64_t ReservedBytes = 0;
  int64_t ReservedFiles = 0;
};
// While one of these lives, host admission measures the agent trees once
// (again when the measure is older than kAgentHostTreeCacheAge) and moves
// the measure by the growth its writers report, instead of walking every
// tree of the user for every check. Opened by a generation commit, after
// the stage is cloned.
inline constexpr std::chrono::seconds kAgentHostTreeCacheAge{30};
class agentGenerationHostTreeScope {
 public:
  agentGenerationHostTreeScope();
  ~agentGenerationHostTreeScope();
  agentGenerationHostTreeScope(const agentGenerationHostTreeScope&) = delete;
  agentGenerationHostTreeScope& operator=(const agentGenerationHostTreeScope&) = delete;
};
// Bytes and files written into (negative: removed from) the agent trees
// since the last measure.
void noteAgentGenerationHostTreeGrowth(int64_t bytes, int64_t files);
// Walks so far in this process (for measurements).
extern std::atomic<int64_t> agentGenerationHostUsageWalks;
base::Result<agentGenerationHostUsageResult> agentGenerationHostUsage(const std::string& path,
                                                                      const agentGenerationReservation& own,
                                                                      const pellmorbus::Paths& paths);
// 4 GiB and 50,000 files for trees and reservations together ("global agent
// generation quota exceeded"), and 1 GiB kept free beyond every reserved
// byte on the filesystem of the home's sync directory (message otherwise).
base::Error checkAgentGenerationHostAdmission(const std::string& path, const agentGenerationReservation& own,
                                              std::string_view message, const pellmorbus::Paths& paths);
// The bytes reserved on one filesystem: ownBytes for path, and every other
// live reservation bound to it or to none (to any, on the filesystem of the
// home's sync directory).
base::Result<uint64_t> agentGenerationReservedBytesForFilesystem(const std::string& path,
                                                                 const agentGenerationReservation& own,
                                                                 uint64_t ownBytes, const std::string& filesystem,
                                                                 const std::string& homeSyncFilesystem);
// The caller's recovery share within 256 MiB and 4,096 files, and the host's
// recoveries plus every reservation's share within 1 GiB and 16,384 files.
base::Error checkAgentGenerationRecoveryReservationAdmissionLocked(const std::string& path,
                                                                   const agentGenerationReservation& own,
                                                                   const pellmorbus::Paths& paths);

// Bytes and files of a tree, walked without following links; a missing
// root is empty. Bounded by maxBytes, maxFiles and 2 x maxFiles + 1 entries
// (the root counted); any entry other than a directory or a regular file
// is refused.
struct agentTreeUsage {
  int64_t Bytes = 0;
  int64_t Files = 0;
};
base::Result<agentTreeUsage> safeAgentTreeUsage(const std::string& root, int64_t maxBytes, int64_t maxFiles);

// Visits every regular file below root (relative path, size), depth first in
// directory order, without following links: single-link regular files only,
// within maxBytes, maxFiles and 2 x maxFiles + 1 entries. The visit's error
// ends the walk.
using walkRegularFileVisit = std::function<base::Error(const std::string& rel, int64_t size)>;
base::Error walkRegularFilesBeneath(const base::Context& ctx, const std::string& root, int64_t maxBytes,
                                    int64_t maxFiles, const walkRegularFileVisit& visit);
// The same walk, visiting each file with its status.
using walkRegularFileStatVisit = std::function<base::Error(const std::string& rel, const base::Stat& st)>;
base::Error walkRegularFilesBeneathWithStat(const base::Context& ctx, const std::string& root, int64_t maxBytes,
                                            int64_t maxFiles, const walkRegularFileStatVisit& visit);

// The entries of dir in its own order, at most bound ("directory exceeds
// scan bound" beyond).
base::Result<std::vector<base::DirEntry>> readDirBounded(const std::string& dir, int bound);

}  // namespace pellmorsync::detail
