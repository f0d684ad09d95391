// The enrollment lifecycle lock and epoch of a home, and the profile locks.
//
// Pairing, unpairing, uninstall and the daemon's agent enrollment worker
// change the same local state (the pairing credential, the enrollment
// journal, agent profiles, the agent-team registry) from different
// processes. They serialise on the home's lifecycle lock, taken before every
// other lock of theirs, and advance the home's lifecycle epoch under it; a
// step that read the epoch earlier refuses to finish when it moved.
//
// The lock and the epoch live outside the home (uninstall deletes the home
// while holding the lock, and the epoch must outlive it): in
// <cache>/pellmor-io/lifecycle/<24 hex>/, one directory per identity of the
// home (its lexical path and, when a symbolic link leads to it, its resolved
// path), so processes naming the home either way exclude each other.
//
// Every lock here is flock on a descriptor of its own, so it excludes other
// threads of the same process as well as other processes; a process that
// already holds a lock must not take it again through another descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorbus {

inline constexpr std::string_view kLifecycleLockFileName = "agent-enrollment.lifecycle.lock";
inline constexpr std::string_view kLifecycleEpochFileName = "epoch";
inline constexpr std::string_view kLifecycleFallbackCacheDir = ".pellmor-io-lifecycle-cache";
// The tag of an epoch file that its mend moved aside ("epoch.damaged", then
// "epoch.damaged-2", ...), and the most bytes an epoch file holds.
inline constexpr std::string_view kLifecycleEpochAsideTag = "damaged";
inline constexpr size_t kLifecycleEpochReadLimit = 64;

// ---- the lock primitive (also the agent-team registry's ".registry.lock") ----

// Opens or creates the lock file read-write (0600), never through a symbolic
// link, not inherited by children; a failure is "open <path>: <cause>".
base::Result<base::Fd> openFerlinsRegistryLock(const std::string& path);
// Takes the exclusive lock of the whole file, waiting as long as needed.
base::Error lockFerlinsRegistryFile(const base::Fd& file);
// Releases it; the file stays open.
base::Error unlockFerlinsRegistryFile(const base::Fd& file);

// ---- the lifecycle lock ----

// The held lifecycle lock: one open, locked file per lifecycle state
// directory, in the order taken. Released (reverse order) on Release or
// destruction, on every path.
class agentEnrollmentLifecycleLock {
 public:
  agentEnrollmentLifecycleLock() = default;
  agentEnrollmentLifecycleLock(agentEnrollmentLifecycleLock&&) = default;
  agentEnrollmentLifecycleLock& operator=(agentEnrollmentLifecycleLock&& other) noexcept;
  ~agentEnrollmentLifecycleLock() { Release(); }

  void Release();
  bool held() const { return !files.empty(); }

  std::vector<base::Fd> files;
};

// The home's lifecycle state directories (created, checked), ascending.
base::Result<std::vector<std::string>> agentEnrollmentLifecycleStateDirs(const Paths& paths);
// The same directories as far as they exist, none created, ascending.
base::Result<std::vector<std::string>> existingAgentEnrollmentLifecycleStateDirs(const Paths& paths);
// Locks every directory's lock file in list order, waiting.
base::Result<agentEnrollmentLifecycleLock> acquireAgentEnrollmentLifecycleLock(const Paths& paths);
// The largest epoch found (0 when there is none). An "epoch" file that is
// there but holds no epoch (garbage, empty, a folder, a FIFO, closed by its
// mode) fails the read with "<path> cannot be used: <why>; <mend>", the
// mend being the chmod or the mv that a person types. Where the mend moved
// it aside, the directory's epoch starts again above every value it held
// (so that every step that read an earlier one still finds it moved).
base::Result<uint64_t> readAgentEnrollmentLifecycleEpoch(const Paths& paths);
// Writes the epoch plus one into every directory and returns it. The caller
// holds the lifecycle lock.
base::Result<uint64_t> bumpAgentEnrollmentLifecycleEpoch(const Paths& paths);
// The epoch files of the home that cannot be used, each told as "the
// pairing lifecycle epoch <path> cannot be used: <why>; <mend>". Nothing is
// created or written.
std::vector<std::string> UnusableAgentEnrollmentLifecycleEpochs(const Paths& paths);

// ---- profile locks ----

// A release function: unlocks and closes in reverse order of taking.
using profileLockRelease = std::function<void()>;
// Holds a release function and runs it once: at release() or when the guard
// goes out of scope, whichever comes first.
struct profileLockGuard {
  profileLockGuard() = default;
  explicit profileLockGuard(profileLockRelease held) : fn(std::move(held)) {}
  profileLockGuard(const profileLockGuard&) = delete;
  profileLockGuard& operator=(const profileLockGuard&) = delete;
  profileLockRelease fn;
  void release() {
    if (fn) fn();
    fn = nullptr;
  }
  ~profileLockGuard() { release(); }
};

// Locks "<path>.lock" of each distinct cleaned path in ascending order,
// skipping the one whose lock the caller already holds.
base::Result<profileLockRelease> acquireFerlinsAgentProfileFileLocks(const std::vector<std::string>& profilePaths,
                                                                     std::string_view alreadyHeld);
// Locks "<path>.transaction.lock", then "<path>.lock".
base::Result<profileLockRelease> acquireAgentEnrollmentFerlinsProfileLocks(const std::string& profilePath);

namespace detail {

// The lexical and canonical identities of a home path (equal when no link
// leads to it).
struct lifecycleIdentities {
  std::string lexical;
  std::string canonical;
};
base::Result<lifecycleIdentities> lifecycleHomeIdentities(const std::string& home);
// The path resolved through its deepest existing ancestor, the missing
// components appended again as spelled.
base::Result<std::string> resolveThroughExistingAncestor(const std::string& path);
// Whether the file system is case-insensitive at path (through StatPath).
bool pathCaseInsensitive(const std::string& path);
// The nearest existing ancestor of path ("" when none can be found).
std::string nearestExistingAncestor(const std::string& path);
// The 24 hex digits naming an identity's directory.
std::string lifecycleDirName(std::string_view identity);
// Creates and checks base/pellmor-io/lifecycle/<name>.
base::Result<std::string> ensureAgentEnrollmentLifecycleStateDir(const std::string& base, const std::string& name);
// acquireAgentEnrollmentLifecycleLock, or with wait = false failing at once
// (matching base::ErrWouldBlock) while another holder has it.
base::Result<agentEnrollmentLifecycleLock> acquireLifecycleLock(const Paths& paths, bool wait);
// acquireFerlinsAgentProfileFileLocks with errors that name the locks as
// what: "open <what> lock for <path>: ...", "lock <what> <path>: ...".
base::Result<profileLockRelease> acquireProfileFileLocksNamed(const std::vector<std::string>& profilePaths,
                                                              std::string_view alreadyHeld, std::string_view what);

}  // namespace detail
}  // namespace pellmorbus
