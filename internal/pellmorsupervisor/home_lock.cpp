/*
 * Serialises changes to a home through an exclusive lock on a file in its runtime directory, edits
 * removal markers under that lock, and signals and probes process groups. Every acquisition opens
 * the lock file through the same checks, then polls until the context ends or reports busy at
 * once. The resulting object owns the locked descriptor and the cleaned home path, and its marker
 * methods refuse a different home. Install and lifecycle locks use the same mechanism with paths
 * derived from the supervisor root.
 */
#include "internal/pellmorsupervisor/home_lock.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/pellmorsupervisor/seams.h"

namespace pellmorsupervisor {

// Lets callers tell a lock held elsewhere from a real failure to open or lock the file.
const base::Error ErrHomeMutationLockBusy = base::Error::Sentinel("home mutation lock is busy");
const base::Error errProcessDidNotExit = base::Error::Sentinel("process did not exit after group SIGKILL");

namespace {

// The pause between attempts, and so roughly the longest time a freed lock goes unnoticed.
constexpr std::chrono::milliseconds kHomeLockRetry{20};

base::Result<base::Fd> openHomeMutationLockFile(std::string_view home) {
  BASE_ASSIGN_OR_RETURN(std::string runtime, ensureHomeRuntimeRoot(home));
  std::string path = base::filepath::Join(runtime, kMutationLockName);
  auto before = base::Lstat(path);
  if (before) {
    if (before->IsSymlink()) return std::unexpected(invalidPathError(path));
  } else if (!base::Is(before.error(), base::ErrNotExist)) {
    return std::unexpected(before.error());
  }
  // A missing file is fine, as O_CREAT makes it. O_NOFOLLOW covers a symlink that appears after
  // the check above.
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  auto fdStat = base::Fstat(fd.get());
  if (!fdStat) return std::unexpected(fdStat.error());
  auto pathStat = base::Lstat(path);
  if (!pathStat) return std::unexpected(pathStat.error());
  // The descriptor must be the file now at the path: a lock on a file since replaced would not
  // exclude anyone who opens the path later.
  if (pathStat->IsSymlink() || !fdStat->SameFile(*pathStat)) return std::unexpected(invalidPathError(path));
  // The mode passed to open applies only to a new file and is subject to the umask, so it is set
  // again here.
  BASE_RETURN_IF_ERROR(base::Fchmod(fd.get(), 0600));
  return fd;
}

// A derived lock path (<root>.install) stands in for a home.
std::string homeLockDerived(const Paths& paths, std::string_view suffix) {
  // Clean drops a trailing slash, which would otherwise put the suffix inside the root: "/r/"
  // gives "/r.install", not "/r/.install".
  return base::filepath::Clean(paths.Root) + std::string(suffix);
}

// Syncs the directory, since that is what makes removed names durable. A missing directory has
// nothing to flush and counts as success.
base::Error homeLockFlushRuntime(std::string_view home) {
  auto dir = base::Open(RuntimeRoot(home), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    if (base::Is(dir.error(), base::ErrNotExist)) return {};
    return dir.error();
  }
  base::Error syncErr = base::Fsync(dir->get());
  base::Error closeErr = dir->Close();
  return syncErr ? syncErr : closeErr;
}

base::Error homeLockRemoveIfPresent(const std::string& path) {
  base::Error err = base::Unlink(path);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

}  // namespace

// Releases the lock held so far before taking over the other; assigning an object to itself keeps
// its lock.
HomeMutationLock& HomeMutationLock::operator=(HomeMutationLock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    file_ = std::move(other.file_);
    home_ = std::move(other.home_);
  }
  return *this;
}

// An error is lost here, so callers that need it call Close themselves.
HomeMutationLock::~HomeMutationLock() { (void)Close(); }

base::Error HomeMutationLock::Close() {
  if (!file_.valid()) return {};
  // A flock belongs to the open file description, so a duplicated descriptor would keep it after a
  // mere close; unlocking releases it for all duplicates.
  base::Error unlockErr = base::Funlock(file_.get());
  base::Error closeErr = file_.Close();
  return unlockErr ? unlockErr : closeErr;
}

// Compares cleaned paths, so "/h/u/" matches "/h/u"; symlinks are not resolved. A closed lock owns
// nothing.
base::Error HomeMutationLock::ownsHome(std::string_view home) const {
  if (!file_.valid() || base::filepath::Clean(home) != home_) {
    return base::Error::New("home mutation lock does not own this home");
  }
  return {};
}

// Stops at the first failure with later markers still in place. Absent markers are skipped, so the
// call can be repeated.
base::Error HomeMutationLock::ClearHomeUnregistrationIntent(std::string_view home) {
  BASE_RETURN_IF_ERROR(ownsHome(home));
  std::string runtime = RuntimeRoot(home_);
  for (std::string_view name :
       {kUnregisteredMarker, kAutomaticRemovalMarker, kRegisteringMarker, kExplicitIntentOriginMarker}) {
    BASE_RETURN_IF_ERROR(homeLockRemoveIfPresent(base::filepath::Join(runtime, name)));
  }
  return homeLockFlushRuntime(home_);
}

// Returns whether an automatic marker was present; the explicit ones are written either way. The
// automatic marker goes last, so an interruption does not leave the home without a removal marker
// it had before.
base::Result<bool> HomeMutationLock::PromoteAutomaticRemovalToExplicit(std::string_view home) {
  BASE_RETURN_IF_ERROR(ownsHome(home));
  std::string runtime = RuntimeRoot(home_);
  std::string automatic = base::filepath::Join(runtime, kAutomaticRemovalMarker);
  bool promoted = false;
  auto st = base::Lstat(automatic);
  if (st) {
    promoted = true;
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    return std::unexpected(st.error());
  }
  BASE_RETURN_IF_ERROR(homeLockRemoveIfPresent(base::filepath::Join(runtime, kRegisteringMarker)));
  BASE_RETURN_IF_ERROR(AtomicWriteFile(base::filepath::Join(runtime, kExplicitIntentOriginMarker), "direct\n", 0600));
  BASE_RETURN_IF_ERROR(AtomicWriteFile(base::filepath::Join(runtime, kUnregisteredMarker), "explicit\n", 0600));
  BASE_RETURN_IF_ERROR(homeLockRemoveIfPresent(automatic));
  // Unlike in homeLockFlushRuntime, a missing directory is an error here, because markers were
  // just written into it.
  auto dir = base::Open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return std::unexpected(dir.error());
  if (auto err = base::Fsync(dir->get())) return std::unexpected(err);
  if (auto err = dir->Close()) return std::unexpected(err);
  return promoted;
}

// Polls with a non-blocking lock because a blocking one could not be ended by the context.
base::Result<HomeMutationLock> AcquireHomeMutationLockContext(const base::Context& ctx, std::string_view home) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, openHomeMutationLockFile(home));
  while (true) {
    base::Error err = base::Flock(fd.get(), base::LockKind::kExclusive, /*non_blocking=*/true);
    if (!err) return HomeMutationLock(std::move(fd), base::filepath::Clean(home));
    if (!base::Is(err, base::ErrWouldBlock)) return std::unexpected(err);
    if (!base::SleepWithContext(ctx, kHomeLockRetry)) return std::unexpected(ctx.Err());
  }
}

base::Result<HomeMutationLock> AcquireHomeMutationLock(std::string_view home) {
  return AcquireHomeMutationLockContext(base::Background(), home);
}

base::Result<HomeMutationLock> AcquireSupervisorInstallLockContext(const base::Context& ctx, const Paths& paths) {
  return AcquireHomeMutationLockContext(ctx, homeLockDerived(paths, ".install"));
}

// Probes by trying to take the lock, and releases it on return if that worked. Errors other than
// busy give false, and the answer can be outdated at once.
bool SupervisorInstallLockHeld(const Paths& paths) {
  auto lock = TryAcquireHomeMutationLock(homeLockDerived(paths, ".install"));
  return !lock && base::Is(lock.error(), ErrHomeMutationLockBusy);
}

base::Result<HomeMutationLock> AcquireSupervisorLifecycleLockContext(const base::Context& ctx, const Paths& paths) {
  return AcquireHomeMutationLockContext(ctx, homeLockDerived(paths, ".lifecycle"));
}

base::Result<HomeMutationLock> TryAcquireHomeMutationLock(std::string_view home) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, openHomeMutationLockFile(home));
  base::Error err = base::Flock(fd.get(), base::LockKind::kExclusive, /*non_blocking=*/true);
  if (!err) return HomeMutationLock(std::move(fd), base::filepath::Clean(home));
  if (base::Is(err, base::ErrWouldBlock)) return std::unexpected(ErrHomeMutationLockBusy);
  return std::unexpected(err);
}

base::Result<bool> PromoteAutomaticRemovalToExplicit(std::string_view home) {
  BASE_ASSIGN_OR_RETURN(HomeMutationLock lock, AcquireHomeMutationLock(home));
  auto promoted = lock.PromoteAutomaticRemovalToExplicit(home);
  // Closed explicitly to obtain the error, but a failed promotion is reported first.
  base::Error closeErr = lock.Close();
  if (!promoted) return promoted;
  if (closeErr) return std::unexpected(closeErr);
  return promoted;
}

base::Error lockSupervisorFile(int fd) { return base::Flock(fd, base::LockKind::kExclusive, /*non_blocking=*/true); }

base::Error unlockSupervisorFile(int fd) { return base::Funlock(fd); }

// Making the child a group leader lets terminateProcessTree reach its descendants through the
// negative pid.
void configureProcessTree(base::Command& cmd) { cmd.new_process_group = true; }

base::Error terminateProcessTree(pid_t pid, bool force) {
  // Zero must be refused: kill with 0 signals the caller's own group.
  if (pid <= 0) return base::Errorf("invalid process id %d", pid);
  int sig = force ? SIGKILL : SIGTERM;
  if (Kill(-pid, sig) == 0) return {};
  // If the group cannot be signalled, the process alone is tried, and the error reported is from
  // this second attempt.
  int err = Kill(pid, sig);
  if (err == 0) return {};
  return base::Error::FromErrno("kill", err);
}

namespace {

// Whether the group has a member that is not a zombie. A zombie still
// answers signal 0, and an orphan's zombie waits for whoever reaps orphans,
// which on some systems takes seconds; it runs nothing and holds nothing.
// Without /proc every member counts.
bool processGroupHasLiveMember(pid_t pgid) {
  auto entries = base::ReadDir("/proc");
  if (!entries) return true;
  bool sawAny = false;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFile("/proc/" + e.name + "/stat");
    // A process can exit between the listing and this read.
    if (!stat) continue;
    // pid (comm) state ppid pgrp ...: comm may hold anything, so parse after
    // the last ')'.
    size_t close = stat->rfind(')');
    // For "42 (a) b) S 1 42" the last ')' is at 8, so the state is at 10 and scanning from 11
    // yields parent 1 and group 42.
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat->c_str() + close + 3, "%ld %ld", &ppid, &pgrp) != 2) continue;
    if (pgrp != pgid) continue;
    sawAny = true;
    if (state != 'Z' && state != 'X') return true;
  }
  // No member seen (a /proc that hides them, or they just went): trust the
  // signal; the caller asks again.
  return !sawAny;
}

}  // namespace

bool processTreeAlive(pid_t pid, bool group) {
  if (pid <= 0) return false;
  int err = Kill(group ? -pid : pid, 0);
  // Signal 0 only tests for existence. EPERM means the target exists but may not be signalled, so
  // it counts as alive. Without group, a zombie counts too.
  if (err != 0 && err != EPERM) return false;
  if (group) return processGroupHasLiveMember(pid);
  return true;
}

}  // namespace pellmorsupervisor
