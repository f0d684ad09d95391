// Thin, error-returning wrappers over the Unix system calls the program uses
// on files: owned descriptors, file status, descriptor-relative no-follow
// opens, fsync of files and directories, rename with exchange / no-replace,
// hard links, flock, and whole-buffer reads and writes.
//
// Every call retries on EINTR where retrying is safe, opens with O_CLOEXEC,
// and reports failures as a base::Error that keeps the errno, so callers can
// test with base::Is(err, base::ErrExist), base::HasErrno(err, ELOOP), ...
// Error texts follow the usual "<op> <path>: <reason>" shape.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// An owned file descriptor, closed when the object goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release();
  // Closes the descriptor (once) and reports the close error. Closing an
  // empty Fd is no error.
  Error Close();

 private:
  int fd_ = -1;
};

// The status of a file, as the program uses it.
struct Stat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;  // type and permission bits (st_mode)
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;
  int64_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> mtime{};
  std::chrono::sys_time<std::chrono::nanoseconds> ctime{};  // last change of the inode

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  // Permission bits including setuid, setgid and sticky (mode & 07777).
  uint32_t Perm() const { return mode & 07777; }
  // Same device and inode.
  bool SameFile(const Stat& other) const { return dev == other.dev && ino == other.ino; }
};

// An error for a failed call on a path: "<op> <path>: <strerror>", with errno.
Error PathError(std::string_view op, std::string_view path, int err);
// An error for a failed call on two paths: "<op> <a> <b>: <strerror>".
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

Result<Stat> Fstat(int fd);
Result<Stat> StatPath(const std::string& path);  // follows links
Result<Stat> Lstat(const std::string& path);     // does not follow a final link
// Status of name relative to dirfd (AT_FDCWD for the working directory).
Result<Stat> Fstatat(int dirfd, const std::string& name, bool nofollow);
// The same, nullopt when name does not exist (ENOENT), without making an
// error for that case.
Result<std::optional<Stat>> FstatatIfExists(int dirfd, const std::string& name, bool nofollow);

// open(2) with O_CLOEXEC added, retried on EINTR.
Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);
// openat(2) with O_CLOEXEC added, retried on EINTR.
Result<Fd> OpenAt(int dirfd, const std::string& name, int flags, mode_t mode = 0);
// openat with O_NOFOLLOW | O_CLOEXEC added: a symbolic link as the final
// component fails with ELOOP.
Result<Fd> OpenAtNoFollow(int dirfd, const std::string& name, int flags, mode_t mode = 0);
// Opens a directory read-only with O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC. A
// symbolic link fails with ELOOP (also on Linux, whose kernel says ENOTDIR);
// another non-directory fails with ENOTDIR.
Result<Fd> OpenDirNoFollow(const std::string& path);
Result<Fd> OpenDirAtNoFollow(int dirfd, const std::string& name);

// Splits a relative path at "/" dropping empty and "." components.
std::vector<std::string> SplitPathComponents(std::string_view rel);
// Walks the directories of components from dirfd, opening each one with
// OpenDirAtNoFollow (so no symbolic link is followed), and returns the last
// directory. An empty list returns a new descriptor for dirfd itself.
Result<Fd> WalkDirsNoFollow(int dirfd, const std::vector<std::string>& components);

Error Fsync(int fd);
// Opens the directory read-only, fsyncs it and closes it.
Error FsyncDir(const std::string& path);

Error Fchmod(int fd, mode_t mode);
Error Chmod(const std::string& path, mode_t mode);
Error Fchown(int fd, uid_t uid, gid_t gid);
Error Lchown(const std::string& path, uid_t uid, gid_t gid);

// mkdir(2), retried on EINTR. An existing entry fails with EEXIST.
Error Mkdir(const std::string& path, mode_t mode);
Error MkdirAt(int dirfd, const std::string& name, mode_t mode);
// Creates path and every missing parent with mode (like `mkdir -p`). An
// existing directory is no error; an existing non-directory is ENOTDIR.
Error MkdirAll(const std::string& path, mode_t mode);

Error Unlink(const std::string& path);
Error UnlinkAt(int dirfd, const std::string& name, int flags);
Error Rmdir(const std::string& path);
// Removes a file or an empty directory.
Error Remove(const std::string& path);
// Removes path and everything below it; a missing path is no error.
Error RemoveAll(const std::string& path);

Error Rename(const std::string& from, const std::string& to);
enum class RenameMode { kReplace, kNoReplace, kExchange };
// renameat2(2): kNoReplace fails with EEXIST when the target exists;
// kExchange swaps the two entries atomically. Kernels or file systems that
// lack a mode give EINVAL or ENOSYS.
Error RenameAt2(int fromdir, const std::string& from, int todir, const std::string& to,
                RenameMode mode);

// link(2) and linkat(2), retried on EINTR.
Error Link(const std::string& from, const std::string& to);
Error LinkAt(int fromdir, const std::string& from, int todir, const std::string& to, int flags);
Error Symlink(const std::string& target, const std::string& path);
Result<std::string> Readlink(const std::string& path);
// The path with every symbolic link resolved (realpath(3)).
Result<std::string> Realpath(const std::string& path);
Result<std::string> Getcwd();

// flock(2) exclusive or shared lock; blocking calls are retried on EINTR. A
// held lock under non_blocking fails with EWOULDBLOCK (base::ErrWouldBlock).
enum class LockKind { kShared, kExclusive };
Error Flock(int fd, LockKind kind, bool non_blocking);
Error Funlock(int fd);

// read(2) / write(2), retried on EINTR. Read returns 0 at end of file.
Result<size_t> Read(int fd, void* buf, size_t n);
// Writes all of data, looping over short writes.
Error WriteAll(int fd, std::string_view data);
// Writes data to the new file tmp (created 0600, never over an existing
// file or through a link), gives it mode, syncs and closes it, then renames
// it to path. On any failure tmp is removed. The parent directory is not
// synced: that is the caller's choice.
Error WriteNewFileAndRename(const std::string& tmp, const std::string& path, std::string_view data, mode_t mode);
// The same for a tmp the caller has just created and opened for writing as
// fd (a caller that picks among several names, say): fd is closed, and tmp
// removed on any failure.
Error WriteOpenedFileAndRename(Fd fd, const std::string& tmp, const std::string& path, std::string_view data,
                               mode_t mode);
// Reads to end of file. With limit > 0 reads at most limit bytes.
Result<std::string> ReadAll(int fd, size_t limit = 0);
// ReadAll through the given read function (a seam, for fault injection).
Result<std::string> ReadAllWith(int fd, size_t limit,
                                const std::function<Result<size_t>(int, void*, size_t)>& read);
// Reads a whole file (following links). The open never blocks: anything
// but a regular file (a named pipe put in a file's place, a socket, a
// device) is the error "read <path>: not a regular file"; reading a folder
// fails as read(2) does.
Result<std::string> ReadFile(const std::string& path);
// Reads a small file that others may have placed: a final symbolic link is
// not followed, the open never blocks (a FIFO is refused instead of waiting
// for a writer) and anything but a regular file, or a file longer than
// limit bytes, is an error. A missing file matches ErrNotExist.
Result<std::string> ReadRegularFileNoFollow(const std::string& path, size_t limit);

// The file system of a path or open file, as statfs(2) reports it.
struct Statfs {
  uint64_t blocks_available = 0;  // f_bavail: blocks free to unprivileged users
  int64_t block_size = 0;         // f_bsize
  int32_t fsid[2] = {0, 0};       // f_fsid, an opaque identifier of the file system
  // Bytes available to an unprivileged user (blocks_available * block_size).
  int64_t AvailableBytes() const {
    return static_cast<int64_t>(blocks_available) * block_size;
  }
};
// statfs(2) / fstatfs(2), retried on EINTR.
Result<Statfs> StatfsPath(const std::string& path);
Result<Statfs> Fstatfs(int fd);

}  // namespace base
