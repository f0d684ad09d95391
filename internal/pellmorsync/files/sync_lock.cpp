#include "internal/pellmorsync/files/sync_lock.h"

#include <fcntl.h>

#include "internal/base/path.h"
#include "internal/pellmorsync/files/safe_io.h"
#include "internal/pellmorsync/seams.h"

namespace pellmorsync::detail {

namespace fp = base::filepath;

base::Error syncLock::Close() {
  if (!file.valid()) return base::Error();
  (void)unlockSyncFile(file.get());
  return file.Close();
}

base::Error lockSyncFile(int fd) { return base::Flock(fd, base::LockKind::kExclusive, false); }

base::Result<bool> tryLockSyncFile(int fd) {
  base::Error err = base::Flock(fd, base::LockKind::kExclusive, true);
  if (!err) return true;
  if (base::HasErrno(err, EWOULDBLOCK) || base::HasErrno(err, EAGAIN)) return false;
  return std::unexpected(err);
}

base::Error lockSyncFileContext(const base::Context& ctx, int fd) {
  for (;;) {
    BASE_ASSIGN_OR_RETURN(bool acquired, tryLockSyncFile(fd));
    if (acquired) return base::Error();
    if (!SleepContext(ctx, syncLockPollInterval)) return ctx.Err() ? ctx.Err() : base::ErrCanceled;
  }
}

base::Error unlockSyncFile(int fd) { return base::Funlock(fd); }

std::string syncLockBase(const pellmorbus::Paths& paths) {
  return paths.SyncControlHome.empty() ? paths.Home : paths.SyncControlHome;
}

base::Result<syncLock> acquireSyncLockContext(const base::Context& ctx, const pellmorbus::Paths& paths) {
  const std::string dir = fp::Join(syncLockBase(paths), "sync");
  BASE_RETURN_IF_ERROR(mkdirAllDurableWith(dir, 0700, syncSnapshotPushJournalDir));
  // No-follow like every other lock file of a home: a link planted at the
  // lock's name must not make us create or lock a file elsewhere.
  BASE_ASSIGN_OR_RETURN(base::Fd file,
                        base::Open(fp::Join(dir, "lock"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  BASE_RETURN_IF_ERROR(lockSyncFileContext(ctx, file.get()));
  return syncLock(std::move(file));
}

}  // namespace pellmorsync::detail
