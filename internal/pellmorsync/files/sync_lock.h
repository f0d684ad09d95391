// The sync lock: one exclusive advisory lock file per base directory that
// serialises every pass of the sync engine (full passes, live refreshes,
// login and logout, agent generations), whichever process runs it.
#pragma once

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"

namespace pellmorsync::detail {

// How long a waiter sleeps between two attempts on a held lock.
inline constexpr std::chrono::milliseconds syncLockPollInterval{50};

// A held sync lock ("sync/lock" of the base directory), released by Close or
// when it goes away. The lock file stays.
class syncLock {
 public:
  syncLock() = default;
  explicit syncLock(base::Fd file) : file(std::move(file)) {}
  syncLock(syncLock&&) = default;
  syncLock& operator=(syncLock&& other) noexcept {
    if (this != &other) {
      (void)Close();
      file = std::move(other.file);
    }
    return *this;
  }
  ~syncLock() { (void)Close(); }

  // Unlocks (outcome ignored) and closes the file; no error when not held.
  base::Error Close();
  bool held() const { return file.valid(); }

  base::Fd file;
};

// Exclusive flock of the whole file, waiting.
base::Error lockSyncFile(int fd);
// Exclusive flock without waiting: (true) taken, (false) held by another
// open file, or the failure.
base::Result<bool> tryLockSyncFile(int fd);
// Tries without waiting every syncLockPollInterval until the lock is taken or
// ctx ends (then ctx's error).
base::Error lockSyncFileContext(const base::Context& ctx, int fd);
base::Error unlockSyncFile(int fd);

// The base directory of the sync lock: SyncControlHome when set, else Home.
std::string syncLockBase(const pellmorbus::Paths& paths);

// Makes "<base>/sync" (0700, durably), opens "<base>/sync/lock" (0600) and
// takes the lock under ctx.
base::Result<syncLock> acquireSyncLockContext(const base::Context& ctx, const pellmorbus::Paths& paths);

}  // namespace pellmorsync::detail
