#include "internal/pellmorsync/files/sync_lock.h"

#include <fcntl.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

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

namespace {

// The lock directories this process has made durable, by path and inode: a
// lock taken again and again (the host lock around every reservation
// change) flushes its directory's parent once, not every time.
struct durableLockDirs {
  std::mutex mu;
  std::set<std::tuple<std::string, uint64_t, uint64_t>> known;
};
durableLockDirs& lockDirsMadeDurable() {
  static durableLockDirs* dirs = new durableLockDirs();
  return *dirs;
}

std::optional<std::tuple<std::string, uint64_t, uint64_t>> lockDirIdentity(const std::string& dir) {
  auto st = base::Lstat(dir);
  if (!st || !st->IsDir()) return std::nullopt;
  return std::make_tuple(dir, static_cast<uint64_t>(st->dev), static_cast<uint64_t>(st->ino));
}

base::Error makeLockDirDurable(const std::string& dir) {
  durableLockDirs& dirs = lockDirsMadeDurable();
  if (auto id = lockDirIdentity(dir)) {
    std::lock_guard lock(dirs.mu);
    if (dirs.known.contains(*id)) return base::Error();
  }
  BASE_RETURN_IF_ERROR(mkdirAllDurableWith(dir, 0700, syncSnapshotPushJournalDir));
  if (auto id = lockDirIdentity(dir)) {
    std::lock_guard lock(dirs.mu);
    dirs.known.insert(std::move(*id));
  }
  return base::Error();
}

}  // namespace

base::Result<syncLock> acquireSyncLockContext(const base::Context& ctx, const pellmorbus::Paths& paths) {
  const std::string dir = fp::Join(syncLockBase(paths), "sync");
  BASE_RETURN_IF_ERROR(makeLockDirDurable(dir));
  // No-follow like every other lock file of a home: a link planted at the
  // lock's name must not make us create or lock a file elsewhere.
  BASE_ASSIGN_OR_RETURN(base::Fd file,
                        base::Open(fp::Join(dir, "lock"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  BASE_RETURN_IF_ERROR(lockSyncFileContext(ctx, file.get()));
  return syncLock(std::move(file));
}

}  // namespace pellmorsync::detail
