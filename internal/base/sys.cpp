/*
 * Turns Unix file calls into functions that return an Error or a Result, with errno captured at
 * the point of failure. Calls given a path mostly report through PathError or LinkError, while
 * those given just a descriptor name only the operation. The larger operations are built from the
 * small ones: WriteNewFileAndRename opens a file and hands it to WriteOpenedFileAndRename, and
 * ReadFile passes through Open, Fstat and ReadAll. The state shared between steps is errno, so it
 * has to be read or saved before another system call can overwrite it.
 */
#include "internal/base/sys.h"

#include "internal/base/disk_state.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/statfs.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace base {

namespace {

// Repeats f while it fails with EINTR and returns its last result. errno is left as f set it, so
// callers can read it right after. f has to return a signed type, or the test for r < 0 could not
// detect failure.
template <class F>
auto RetryEintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Casts to fixed-width fields, so that Stat has the same layout whatever widths the platform gives
// struct stat.
Stat FromStat(const struct stat& st) {
  Stat s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.mode = static_cast<uint32_t>(st.st_mode);
  s.uid = static_cast<uint32_t>(st.st_uid);
  s.gid = static_cast<uint32_t>(st.st_gid);
  s.nlink = static_cast<uint64_t>(st.st_nlink);
  s.size = static_cast<int64_t>(st.st_size);
#if defined(__APPLE__)
  const struct timespec& ts = st.st_mtimespec;
  const struct timespec& cts = st.st_ctimespec;
#else
  const struct timespec& ts = st.st_mtim;
  const struct timespec& cts = st.st_ctim;
#endif
  // Seconds and nanoseconds are added as durations: tv_sec 5 with tv_nsec 7 gives 5000000007 ns
  // since the epoch.
  s.mtime = std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  s.ctime = std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::seconds(cts.tv_sec) + std::chrono::nanoseconds(cts.tv_nsec));
  return s;
}

// The path to open for a directory named by path: "" is the current one.
std::string orCurrentDir(const std::string& path) {
  return path.empty() ? std::string(".") : path;
}

}  // namespace

// A close error is lost here; a caller that needs it has to call Close first.
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Leaves -1, the empty state that the destructor, assignment and Close all test for. The move
// constructor relies on this to leave a single owner.
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Error Fd::Close() {
  if (fd_ < 0) return Error();
  // Ownership is dropped before the close, so neither a second Close nor the destructor can close
  // a number the kernel may have reused by then.
  int fd = release();
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  if (::close(fd) < 0 && errno != EINTR) return Error::FromErrno("close", errno);
  return Error();
}

bool Stat::IsDir() const { return S_ISDIR(mode); }
bool Stat::IsRegular() const { return S_ISREG(mode); }
// StatPath follows links, so its results do not answer true here; Lstat and a no-follow Fstatat
// can.
bool Stat::IsSymlink() const { return S_ISLNK(mode); }

// err is a copy taken by the caller, so the formatting here cannot disturb it. For those disk
// errors a DiskFileInfo with the path and errno travels along as payload; other errors carry only
// text and errno.
Error PathError(std::string_view op, std::string_view path, int err) {
  // A disk that refuses the write is named with the path by whoever tells
  // the error (WithDiskState).
  if (err == ENOSPC || err == EDQUOT || err == EROFS) {
    return Error::FromErrnoWithPayload(fmt::format("{} {}", op, path), err,
                                       DiskFileInfo{.path = std::string(path), .system_errno = err});
  }
  return Error::FromErrno(fmt::format("{} {}", op, path), err);
}

// Builds the text and errno only, with no DiskFileInfo for any errno.
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error::FromErrno(fmt::format("{} {} {}", op, from, to), err);
}

Result<Stat> Fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return std::unexpected(Error::FromErrno("fstat", errno));
  return FromStat(st);
}

Result<Stat> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return std::unexpected(PathError("stat", path, errno));
  return FromStat(st);
}

Result<Stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) return std::unexpected(PathError("lstat", path, errno));
  return FromStat(st);
}

Result<Stat> Fstatat(int dirfd, const std::string& name, bool nofollow) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) < 0) {
    return std::unexpected(PathError("fstatat", name, errno));
  }
  return FromStat(st);
}

// Only ENOENT becomes nullopt; ENOTDIR or EACCES, for example, stay errors. With nofollow false, a
// dangling link also counts as not existing, because the lookup of its target gives ENOENT.
Result<std::optional<Stat>> FstatatIfExists(int dirfd, const std::string& name, bool nofollow) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("fstatat", name, errno));
  }
  return FromStat(st);
}

// mode matters only when flags ask for a file to be created, and the process umask then applies to
// it.
Result<Fd> Open(const std::string& path, int flags, mode_t mode) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  return Fd(fd);
}

Result<Fd> OpenAt(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd = RetryEintr([&] { return ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(PathError("openat", name, errno));
  return Fd(fd);
}

Result<Fd> OpenAtNoFollow(int dirfd, const std::string& name, int flags, mode_t mode) {
  return OpenAt(dirfd, name, flags | O_NOFOLLOW, mode);
}

namespace {
// Linux reports ENOTDIR, not ELOOP, when O_DIRECTORY | O_NOFOLLOW meets a
// symbolic link; callers need to tell a link from a plain file.
Result<Fd> OpenDirAtNoFollowImpl(int dirfd, const std::string& name, const char* op) {
  int fd = RetryEintr([&] {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd >= 0) return Fd(fd);
  // Saved first because the fstatat below may overwrite errno. If that call fails, or finds
  // something other than a link, the original ENOTDIR is reported.
  int err = errno;
  if (err == ENOTDIR) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
  }
  return std::unexpected(PathError(op, name, err));
}
}  // namespace

Result<Fd> OpenDirNoFollow(const std::string& path) {
  return OpenDirAtNoFollowImpl(AT_FDCWD, path, "open");
}

Result<Fd> OpenDirAtNoFollow(int dirfd, const std::string& name) {
  return OpenDirAtNoFollowImpl(dirfd, name, "openat");
}

// Turns "a//./b/" into "a" and "b". An empty path, "/" or "." gives an empty list, which
// WalkDirsNoFollow takes as the starting directory itself.
std::vector<std::string> SplitPathComponents(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    // Steps past the slash. After the last part end is rel.size(), so start becomes size + 1 and
    // the loop ends.
    start = end + 1;
  }
  return out;
}

Result<Fd> WalkDirsNoFollow(int dirfd, const std::vector<std::string>& components) {
  // Opening "." yields a descriptor owned here, so the caller's dirfd is never closed by the walk.
  BASE_ASSIGN_OR_RETURN(Fd cur, OpenDirAtNoFollow(dirfd, "."));
  for (const auto& c : components) {
    BASE_ASSIGN_OR_RETURN(Fd next, OpenDirAtNoFollow(cur.get(), c));
    // The move closes the parent only after its child has been opened relative to it, so the walk
    // holds no more than two descriptors of its own.
    cur = std::move(next);
  }
  return cur;
}

Error Fsync(int fd) {
  if (RetryEintr([&] { return ::fsync(fd); }) < 0) return Error::FromErrno("fsync", errno);
  return Error();
}

// An empty path syncs the current directory, yet the error still shows the path as it was passed.
// The descriptor is closed by its destructor, so a close error is not reported, unlike in
// SyncDirectory.
Error FsyncDir(const std::string& path) {
  auto fd = Open(orCurrentDir(path), O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  if (RetryEintr([&] { return ::fsync(fd->get()); }) < 0) return PathError("sync", path, errno);
  return Error();
}

Error Fchmod(int fd, mode_t mode) {
  if (RetryEintr([&] { return ::fchmod(fd, mode); }) < 0) return Error::FromErrno("chmod", errno);
  return Error();
}

Error Chmod(const std::string& path, mode_t mode) {
  if (RetryEintr([&] { return ::chmod(path.c_str(), mode); }) < 0) {
    return PathError("chmod", path, errno);
  }
  return Error();
}

Error Fchown(int fd, uid_t uid, gid_t gid) {
  if (::fchown(fd, uid, gid) < 0) return Error::FromErrno("chown", errno);
  return Error();
}

Error Lchown(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) < 0) return PathError("lchown", path, errno);
  return Error();
}

Error Mkdir(const std::string& path, mode_t mode) {
  if (RetryEintr([&] { return ::mkdir(path.c_str(), mode); }) < 0) {
    return PathError("mkdir", path, errno);
  }
  return Error();
}

Error MkdirAt(int dirfd, const std::string& name, mode_t mode) {
  if (RetryEintr([&] { return ::mkdirat(dirfd, name.c_str(), mode); }) < 0) {
    return PathError("mkdirat", name, errno);
  }
  return Error();
}

// Recurses on the parent, a strictly shorter path, until it meets an existing directory or runs
// out of parents. Directories already made stay in place when a later step fails.
Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first (strip trailing slashes, then the last element).
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "a/b//c/" end drops from 7 to 6, the last slash before it is at 4, and pend shrinks to 3,
  // so the parent is "a/b".
  size_t slash = path.rfind('/', end - 1);
  // No slash means a single relative name, and a slash at 0 means a child of the root; neither has
  // a parent to create.
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    Error perr = MkdirAll(path.substr(0, pend), mode);
    if (perr) return perr;
  }
  if (RetryEintr([&] { return ::mkdir(path.c_str(), mode); }) < 0) {
    // Kept because the lstat below may change errno, and the mkdir error is the one to report.
    int err = errno;
    // Lost a race with another creator, or the path ends in "." / "..".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, err);
  }
  return Error();
}

Error Unlink(const std::string& path) {
  if (::unlink(path.c_str()) < 0) return PathError("unlink", path, errno);
  return Error();
}

Error UnlinkAt(int dirfd, const std::string& name, int flags) {
  if (::unlinkat(dirfd, name.c_str(), flags) < 0) return PathError("unlinkat", name, errno);
  return Error();
}

Error Rmdir(const std::string& path) {
  if (::rmdir(path.c_str()) < 0) return PathError("rmdir", path, errno);
  return Error();
}

// Tries unlink, then rmdir, so the type need not be looked up beforehand.
Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  int uerr = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  int rerr = errno;
  // Report the error that fits what the path is.
  if (rerr == ENOTDIR) return PathError("remove", path, uerr);
  // unlink refuses a directory with EISDIR on Linux and EPERM on other systems. For a directory
  // that is not empty, the rmdir error ENOTEMPTY is therefore the useful one.
  if (uerr == EISDIR || uerr == EPERM) return PathError("remove", path, rerr);
  return PathError("remove", path, uerr);
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // The overload with an error code does not throw for file system errors; on Unix the code's
  // value is an errno.
  std::filesystem::remove_all(path, ec);
  if (ec) return PathError("remove", path, ec.value());
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) return LinkError("rename", from, to, errno);
  return Error();
}

Error RenameAt2(int fromdir, const std::string& from, int todir, const std::string& to,
                RenameMode mode) {
#if defined(__linux__)
  unsigned int flags = 0;
  constexpr unsigned int kNoReplaceFlag = 1;  // RENAME_NOREPLACE
  constexpr unsigned int kExchangeFlag = 2;   // RENAME_EXCHANGE
  if (mode == RenameMode::kNoReplace) flags = kNoReplaceFlag;
  if (mode == RenameMode::kExchange) flags = kExchangeFlag;
  // Called by number, so no renameat2 wrapper is needed in the C library. kReplace leaves flags at
  // 0, which is a plain rename.
  long r = ::syscall(SYS_renameat2, fromdir, from.c_str(), todir, to.c_str(), flags);
  if (r < 0) return LinkError("renameat2", from, to, errno);
  return Error();
#else
  // The other modes are refused before anything is touched, since falling back to renameat would
  // replace the target.
  if (mode != RenameMode::kReplace) return LinkError("renameat2", from, to, ENOSYS);
  if (::renameat(fromdir, from.c_str(), todir, to.c_str()) < 0) {
    return LinkError("renameat", from, to, errno);
  }
  return Error();
#endif
}

Error Link(const std::string& from, const std::string& to) {
  if (RetryEintr([&] { return ::link(from.c_str(), to.c_str()); }) < 0) {
    return LinkError("link", from, to, errno);
  }
  return Error();
}

Error LinkAt(int fromdir, const std::string& from, int todir, const std::string& to, int flags) {
  if (RetryEintr([&] { return ::linkat(fromdir, from.c_str(), todir, to.c_str(), flags); }) < 0) {
    return LinkError("linkat", from, to, errno);
  }
  return Error();
}

Error Symlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) < 0) return LinkError("symlink", target, path, errno);
  return Error();
}

Result<std::string> Readlink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(PathError("readlink", path, errno));
    // readlink truncates silently and adds no terminator, so a completely filled buffer may be
    // incomplete. A 300-byte target fills the first 256 bytes, is read again with 512, and is then
    // cut to 300.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Realpath(const std::string& path) {
  // A null buffer makes realpath allocate the result, which is copied and has to be freed here.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::unexpected(PathError("realpath", path, errno));
  std::string out(r);
  ::free(r);
  return out;
}

Result<std::string> Getcwd() {
  char* r = ::getcwd(nullptr, 0);
  if (r == nullptr) return std::unexpected(Error::FromErrno("getwd", errno));
  std::string out(r);
  ::free(r);
  return out;
}

Error Flock(int fd, LockKind kind, bool non_blocking) {
  int op = kind == LockKind::kExclusive ? LOCK_EX : LOCK_SH;
  // Without LOCK_NB the call waits until the lock is granted.
  if (non_blocking) op |= LOCK_NB;
  if (RetryEintr([&] { return ::flock(fd, op); }) < 0) return Error::FromErrno("flock", errno);
  return Error();
}

Error Funlock(int fd) {
  if (RetryEintr([&] { return ::flock(fd, LOCK_UN); }) < 0) {
    return Error::FromErrno("flock", errno);
  }
  return Error();
}

Result<size_t> Read(int fd, void* buf, size_t n) {
  ssize_t r = RetryEintr([&] { return ::read(fd, buf, n); });
  if (r < 0) return std::unexpected(Error::FromErrno("read", errno));
  return static_cast<size_t>(r);
}

// Each round drops the bytes already written from the front of data. Empty data succeeds without
// calling write, and after an error part of data may already be in the file.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (r < 0) return Error::FromErrno("write", errno);
    // Zero progress on a non-empty buffer would otherwise loop forever.
    if (r == 0) return Error::FromErrno("write", EIO);
    data.remove_prefix(static_cast<size_t>(r));
  }
  return Error();
}

Error WriteNewFileAndRename(const std::string& tmp, const std::string& path, std::string_view data, mode_t mode) {
  // Created private to the owner, so others cannot open it while it is being filled; the final
  // mode comes later. If tmp already exists, O_EXCL fails and the return below leaves that file
  // alone.
  auto fd = Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  return WriteOpenedFileAndRename(std::move(*fd), tmp, path, data, mode);
}

Error WriteOpenedFileAndRename(Fd fd, const std::string& tmp, const std::string& path, std::string_view data,
                               mode_t mode) {
  // Closing first is harmless when fd is already closed, as after a failed Close or Rename. err
  // was built beforehand, so the cleanup calls cannot alter it.
  auto fail = [&](Error err) {
    (void)fd.Close();
    (void)Unlink(tmp);
    // A full or read-only disk is named with the file written.
    return WithDiskState(err, path);
  };
  // The order matters: contents and mode are synced and the close is checked before the rename, so
  // path keeps its old file until the new one is complete. tmp and path have to be on the same
  // file system, or rename fails with EXDEV.
  if (Error err = WriteAll(fd.get(), data)) return fail(err);
  if (Error err = Fchmod(fd.get(), mode)) return fail(err);
  if (Error err = Fsync(fd.get())) return fail(err);
  if (Error err = fd.Close()) return fail(err);
  if (Error err = Rename(tmp, path)) return fail(err);
  return Error();
}

Result<std::string> ReadAll(int fd, size_t limit) {
  return ReadAllWith(fd, limit, [](int f, void* buf, size_t n) { return Read(f, buf, n); });
}

// A limit of 0 means no limit. An error from read discards the bytes gathered so far; read may
// return fewer bytes than asked, but not more, since they are taken from buf.
Result<std::string> ReadAllWith(int fd, size_t limit,
                                const std::function<Result<size_t>(int, void*, size_t)>& read) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t want = sizeof(buf);
    if (limit > 0) {
      // Stopping here keeps want above 0, so a read result of 0 can only mean end of file. With
      // limit 20000 the first read asks for 16384 bytes and, if that is filled, the next for 3616.
      if (out.size() >= limit) break;
      want = std::min(want, limit - out.size());
    }
    BASE_ASSIGN_OR_RETURN(size_t n, read(fd, buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  // The open never waits: a named pipe (or a device) in a file's place is
  // refused instead of waiting for a writer that may never come.
  BASE_ASSIGN_OR_RETURN(Fd fd, Open(path, O_RDONLY | O_NONBLOCK));
  BASE_ASSIGN_OR_RETURN(Stat st, Fstat(fd.get()));
  // A directory is let through, so the caller gets the error of read itself, EISDIR.
  if (!st.IsRegular() && !st.IsDir()) return std::unexpected(Errorf("read %s: not a regular file", path));
  auto data = ReadAll(fd.get());
  if (!data) return std::unexpected(Wrap(data.error(), "read " + path));
  return data;
}

Result<std::string> ReadRegularFileNoFollow(const std::string& path, size_t limit) {
  BASE_ASSIGN_OR_RETURN(Fd fd, Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  // The status comes from the open descriptor, not the path, so it describes the very file that is
  // read below.
  BASE_ASSIGN_OR_RETURN(Stat st, Fstat(fd.get()));
  if (!st.IsRegular()) return std::unexpected(Errorf("read %s: not a regular file", path));
  // One byte extra tells a file of exactly limit bytes from a longer one: with limit 100, reading
  // 101 bytes means too large. It also keeps a limit of 0 from meaning unlimited in ReadAll.
  // Counting bytes read also covers a file that grows after Fstat.
  auto data = ReadAll(fd.get(), limit + 1);
  if (!data) return std::unexpected(Wrap(data.error(), "read " + path));
  if (data->size() > limit) return std::unexpected(Errorf("read %s: file is larger than %d bytes", path, limit));
  return data;
}

namespace {
Statfs FromStatfs(const struct statfs& st) {
  Statfs out;
  out.blocks_available = static_cast<uint64_t>(st.f_bavail);
  out.block_size = static_cast<int64_t>(st.f_bsize);
  // Copied as raw bytes because the members of fsid_t are named differently across platforms.
  std::memcpy(out.fsid, &st.f_fsid, sizeof(out.fsid));
  return out;
}
}  // namespace

Result<Statfs> StatfsPath(const std::string& path) {
  struct statfs st;
  if (RetryEintr([&] { return ::statfs(path.c_str(), &st); }) < 0) {
    return std::unexpected(PathError("statfs", path, errno));
  }
  return FromStatfs(st);
}

Result<Statfs> Fstatfs(int fd) {
  struct statfs st;
  if (RetryEintr([&] { return ::fstatfs(fd, &st); }) < 0) {
    return std::unexpected(Error::FromErrno("fstatfs", errno));
  }
  return FromStatfs(st);
}

}  // namespace base
