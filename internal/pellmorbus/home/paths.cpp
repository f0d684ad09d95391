#include "internal/pellmorbus/home/paths.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/base/aside.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

using base::Error;

std::string DaemonLockPath(const Paths& paths) {
  return base::filepath::Join(paths.Home, kDaemonLockFileName);
}

base::Result<base::Fd> OpenDaemonLockFile(const Paths& paths) {
  return base::Open(DaemonLockPath(paths), O_RDWR | O_CREAT, 0600);
}

}  // namespace

namespace detail {

base::Result<std::string> expandHome(std::string_view path) {
  if (path.empty()) return std::unexpected(Error::New("empty path"));
  if (path == "~") return UserHomeDir();
  if (path.size() > 2 && path.substr(0, 2) == "~/") {
    BASE_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
    return base::filepath::Join(home, path.substr(2));
  }
  if (path.front() == '/') return base::filepath::Clean(path);
  BASE_ASSIGN_OR_RETURN(std::string wd, Getwd());
  return base::filepath::Join(wd, path);
}

base::Result<base::Fd> acquireDaemonLock(const Paths& paths) {
  auto opened = OpenDaemonLockFile(paths);
  if (!opened) {
    if (auto lock = UnusableDaemonLockOf(paths)) {
      return std::unexpected(Error::Wrapping(UnusableDaemonLockText(*lock) + "; " + lock->mend, {opened.error()}));
    }
    return std::unexpected(opened.error());
  }
  base::Fd fd = std::move(*opened);
  if (Error err = base::Flock(fd.get(), base::LockKind::kExclusive, /*non_blocking=*/true)) {
    (void)fd.Close();
    return std::unexpected(base::Errorf(
        "another pellmor daemon appears to be running for home %s (could not acquire %s): %w",
        paths.Home, DaemonLockPath(paths), Error::FromErrno("", err.Errno())));
  }
  return fd;
}

}  // namespace detail

std::optional<UnusableDaemonLock> UnusableDaemonLockOf(const Paths& paths) {
  const std::string path = DaemonLockPath(paths);
  // As the daemon opens it, without making it; a named pipe in its place
  // opens at once (and takes the lock).
  auto opened = base::Open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (opened) {
    (void)opened->Close();
    return std::nullopt;
  }
  const int err = opened.error().Errno();
  // A read-only disk refuses every file of the home alike: told as the
  // disk's state, never as this file's.
  if (err == ENOENT || err == EROFS) return std::nullopt;
  UnusableDaemonLock lock{.path = path};
  auto st = base::Lstat(path);
  if (err == EISDIR || (st && st->IsDir())) {
    lock.error = "it is a folder";
  } else if (err == EACCES && st && st->IsRegular() && st->uid != Geteuid()) {
    lock.error = "permission denied (it belongs to uid " + std::to_string(st->uid) + ")";
  } else if (err == EACCES && st && st->IsRegular()) {
    lock.error = base::ClosedByModeText(st->Perm());
  } else {
    lock.error = base::Error::FromErrno("", err).Message();
    if (!lock.error.empty()) lock.error[0] = base::ToLowerASCII(lock.error.substr(0, 1))[0];
  }
  if (std::vector<std::string> closed = base::FilesClosedByTheirMode(path, {""}, Geteuid()); !closed.empty()) {
    lock.mend = base::ChmodPrivateMend(closed);
  } else {
    lock.mend = "move it aside (the daemon makes a new one): `" + base::MoveAsideCommand(path, "unusable") + "`";
  }
  return lock;
}

std::string UnusableDaemonLockText(const UnusableDaemonLock& lock) {
  return "the daemon's lock file " + lock.path + " cannot be opened: " + lock.error;
}

base::Result<Paths> ResolvePathsForPrincipal(const Principal& principal) {
  BASE_ASSIGN_OR_RETURN(std::string home, detail::expandHome(principal.Home));
    Paths p;
  p.Home = home;
  p.Principal = principal;
  p.Principal.Home = home;
  p.Socket = base::filepath::Join(home, "daemon.sock");
  p.PID = base::filepath::Join(home, "daemon.pid");
  p.Logs = base::filepath::Join(home, "logs");
  p.Bus = base::filepath::Join(home, "bus");
  p.History = base::filepath::Join(p.Bus, "history.sqlite");
  p.Ops = base::filepath::Join(p.Bus, "ops");
  p.OpsPending = base::filepath::Join(p.Ops, "pending");
  p.OpsDone = base::filepath::Join(p.Ops, "done");
  p.Sessions = base::filepath::Join(p.Bus, "sessions");
  p.Capabilities = base::filepath::Join(p.Bus, "capabilities");
  p.OwnerCapability = base::filepath::Join(p.Capabilities, "owner.cap");
  p.Private = base::filepath::Join(p.Bus, "private");
  p.Spool = base::filepath::Join(p.Bus, "spool");
  p.CodexGenerations = base::filepath::Join(p.Bus, "codex-executable-generations");
  return p;
}

namespace {

// Sets dir, whose mode is perm now, to 0700 when it is not already: a home
// that is as it should be is not written (a read-only disk refuses even a
// chmod that changes nothing).
Error chmodPrivateDir(const std::string& dir, uint32_t perm) {
  if (perm == 0700) return Error();
  return base::Chmod(dir, 0700);
}

// One directory of the layout below the home, made when missing. One that
// exists is used only when it is a real directory (never a link, which
// could lead the home's secrets out of it) owned by the user, that nobody
// else can write into; then its mode is set to exactly 0700.
Error ensurePrivateLayoutDir(const std::string& dir) {
  auto st = base::Lstat(dir);
  if (!st && base::Is(st.error(), base::ErrNotExist)) {
    Error mk = base::Mkdir(dir, 0700);
    if (mk && !base::Is(mk, base::ErrExist)) return mk;
    st = base::Lstat(dir);
  }
  if (!st) return st.error();
  if (st->IsSymlink()) return base::Errorf("private directory %s must not be a symlink", dir);
  if (!st->IsDir()) {
    return base::Errorf("private directory %s is not a directory: %w", dir, Error::FromErrno("", ENOTDIR));
  }
  if (st->uid != Geteuid()) return base::Errorf("private directory %s must be owned by the current user", dir);
  if ((st->mode & 022) != 0) return base::Errorf("private directory %s must not be group- or world-writable", dir);
  return chmodPrivateDir(dir, st->Perm());
}

}  // namespace

Error EnsureBaseDirs(const Paths& paths) {
  if (Error err = base::MkdirAll(paths.Home, 0700)) return err;
  auto home = base::StatPath(paths.Home);
  if (!home) return home.error();
  if (Error err = chmodPrivateDir(paths.Home, home->Perm())) return err;
  for (const std::string* dir : {&paths.Logs, &paths.Bus, &paths.Ops, &paths.OpsPending, &paths.OpsDone,
                                 &paths.Sessions, &paths.Capabilities, &paths.Private, &paths.Spool}) {
    if (Error err = ensurePrivateLayoutDir(*dir)) return err;
  }
  return Error();
}

DaemonLockRun WithDaemonProcessLockIfFree(const std::function<Error()>& fn, const Paths& paths) {
  auto fd = OpenDaemonLockFile(paths);
  if (!fd) return {false, fd.error()};
  if (Error err = base::Flock(fd->get(), base::LockKind::kExclusive, /*non_blocking=*/true)) {
    (void)fd->Close();
    if (base::Is(err, base::ErrWouldBlock)) return {false, Error()};
    return {false, err};
  }
  Error fn_err = fn ? fn() : Error();
  (void)base::Funlock(fd->get());
  (void)fd->Close();
  return {true, fn_err};
}

bool NamesAccountHome(std::string_view named, const std::string& home) {
  if (named.empty()) return false;
  const std::string clean = base::filepath::Clean(named);
  if (clean == base::filepath::Clean(home)) return true;
  auto real = base::Realpath(home);
  return real && clean == *real;
}

}  // namespace pellmorbus
