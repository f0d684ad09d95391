// Private atomic writes and advisory file locks: the one way every writer of
// local state publishes a file. Data goes to a temporary file in the target's
// own directory, is made durable, then published by rename (replacing the
// target) or by hard link (never replacing it), and the directory entry is
// made durable. Readers see the old or the new content, never part of one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace pellmorbus {

// Parent created with its missing ancestors (0700) and set to 0700; publishes
// by rename a file that has its mode before it gets its name.
base::Error WritePrivateFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Parent must already exist, must not be a symbolic link and must stay the
// same directory while the data is written; publishes by rename.
base::Error WritePrivateFileAtomicExistingDir(const std::string& path, std::string_view data,
                                              mode_t mode);
// Like WritePrivateFileAtomic but publishes by hard link: an existing target
// is never touched and gives base::ErrExist itself (compare with SameAs/Is).
base::Error WritePrivateFileAtomicNoReplace(const std::string& path, std::string_view data,
                                            mode_t mode);
// Like WritePrivateFileAtomicExistingDir but publishes by hard link, falling
// back to an exclusive create where the file system refuses hard links.
base::Error WritePrivateFileAtomicNoReplaceExistingDir(const std::string& path,
                                                       std::string_view data, mode_t mode);

namespace detail {

// Opens path for an exclusive flock, checks that the open file is the one at
// the path (no link, no replacement) and sets it to 0600.
class advisoryFileLock {
 public:
  advisoryFileLock() = default;
  explicit advisoryFileLock(base::Fd file) : file(std::move(file)) {}
  advisoryFileLock(advisoryFileLock&&) = default;
  advisoryFileLock& operator=(advisoryFileLock&&) = default;
  ~advisoryFileLock() { (void)Close(); }

  // Unlocks and closes; closing again (or an empty lock) is no error.
  base::Error Close();
  bool held() const { return file.valid(); }

  base::Fd file;
};

base::Result<advisoryFileLock> acquireAdvisoryFileLockMode(const std::string& path,
                                                           bool non_blocking, bool create);

// Creates path exclusively and writes data; a half-written file is removed.
base::Error writePrivateFileExclusive(const std::string& path, std::string_view data, mode_t mode);
// Opens the directory, fsyncs it and closes it.
base::Error syncDir(const std::string& dir);
// True for EOPNOTSUPP / ENOTSUP / EPERM anywhere in err.
bool isHardLinkFallbackCandidate(const base::Error& err);

}  // namespace detail

// An exclusive advisory lock on a lock file (normally the guarded file's path
// followed by ".lock"), held until Close or destruction.
class AdvisoryFileLock {
 public:
  AdvisoryFileLock() = default;
  explicit AdvisoryFileLock(detail::advisoryFileLock inner) : inner(std::move(inner)) {}
  AdvisoryFileLock(AdvisoryFileLock&&) = default;
  AdvisoryFileLock& operator=(AdvisoryFileLock&&) = default;
  ~AdvisoryFileLock() { (void)Close(); }

  base::Error Close();
  bool held() const { return inner.has_value() && inner->held(); }

  std::optional<detail::advisoryFileLock> inner;
};

// Takes the lock blocking, or failing at once with "could not lock %s: %w"
// (wrapping base::ErrWouldBlock) when non_blocking; creates the file (0600).
base::Result<AdvisoryFileLock> AcquireAdvisoryFileLock(const std::string& path, bool non_blocking);

}  // namespace pellmorbus
