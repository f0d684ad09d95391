#include "internal/pellmorbus/home/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <span>

#include "internal/base/disk_state.h"
#include "internal/base/path.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

using base::Error;

// Random part of temporary names; they only need to be unlikely to collide,
// so a failing random source falls back to a local generator.
uint32_t TempNameNumber() {
  uint32_t n = 0;
  if (!RandomRead(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&n), sizeof n))) return n;
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

// Creates "." + base + ".<n>.tmp" in dir exclusively with mode 0600, trying
// new numbers while the name is taken.
base::Result<std::pair<base::Fd, std::string>> CreateTempBeside(const std::string& target) {
  const std::string dir = base::filepath::Dir(target);
  const std::string base_name = base::filepath::Base(target);
  constexpr int kAttempts = 10000;
  for (int i = 0; i < kAttempts; ++i) {
    std::string name = base::filepath::Join(dir, "." + base_name + "." +
                                                 std::to_string(TempNameNumber()) + ".tmp");
    auto fd = base::Open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) return std::make_pair(std::move(*fd), std::move(name));
    if (fd.error().Errno() == EEXIST) continue;
    return std::unexpected(base::PathError("createtemp", dir + "/." + base_name + ".*.tmp",
                                           fd.error().Errno()));
  }
  return std::unexpected(
      base::PathError("createtemp", dir + "/." + base_name + ".*.tmp", EEXIST));
}

// Writes the temporary file of a publication: create, set the mode, write,
// fsync, close. On failure the temporary file is gone and the step's error is
// returned.
base::Result<std::string> WriteTemp(const std::string& target, std::string_view data,
                                    mode_t mode) {
  auto made = CreateTempBeside(target);
  if (!made) return std::unexpected(base::WithDiskState(made.error(), target));
  auto& [fd, name] = *made;
  Error err = base::Fchmod(fd.get(), mode);
  if (!err) err = base::WriteAll(fd.get(), data);
  if (!err) err = base::Fsync(fd.get());
  if (err) {
    (void)fd.Close();
    (void)base::Unlink(name);
    // A full or read-only disk is named with the file written.
    return std::unexpected(base::WithDiskState(err, target));
  }
  if (Error cerr = fd.Close()) {
    (void)base::Unlink(name);
    return std::unexpected(base::WithDiskState(cerr, target));
  }
  return std::move(name);
}

// Removes the temporary name on scope exit unless told to keep it.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (!path_.empty()) (void)base::Unlink(path_);
  }
  void Forget() { path_.clear(); }
  TempGuard(TempGuard&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

 private:
  std::string path_;
};

// Makes dir (and its missing ancestors) and sets it to 0700; a directory
// that is already there with that mode needs neither step.
Error PrepareParent(const std::string& dir) {
  if (auto st = base::StatPath(dir); st && st->IsDir() && st->Perm() == 0700) return Error();
  if (Error err = base::MkdirAll(dir, 0700)) return err;
  return base::Chmod(dir, 0700);
}

// The parent check of the existing-directory variants.
base::Result<base::Stat> CheckExistingParent(const std::string& dir) {
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Lstat(dir));
  if (st.IsSymlink()) return std::unexpected(Error::New("target directory must not be a symlink"));
  if (!st.IsDir()) return std::unexpected(Error::New("target path is not a directory"));
  return st;
}

Error RecheckExistingParent(const std::string& dir, const base::Stat& before) {
  auto st = base::Lstat(dir);
  if (!st) return st.error();
  if (st->IsSymlink() || !st->IsDir() || !st->SameFile(before)) {
    return Error::New("target directory changed before write");
  }
  return Error();
}

// The temporary file of a publication, written beside its target and removed
// on every return until published.
struct StagedTemp {
  std::string dir;
  std::string tmp;
  TempGuard guard;
};

// Writes the temporary file of a publication to path. With existingDir the
// directory must already be there (no symlink) and still be the same one
// once the temporary file is written; without it the directory is made (and
// set to) 0700.
base::Result<StagedTemp> StageTemp(const std::string& path, std::string_view data, mode_t mode,
                                   bool existingDir) {
  std::string dir = base::filepath::Dir(path);
  std::optional<base::Stat> before;
  if (existingDir) {
    BASE_ASSIGN_OR_RETURN(before, CheckExistingParent(dir));
  } else {
    BASE_RETURN_IF_ERROR(PrepareParent(dir));
  }
  BASE_ASSIGN_OR_RETURN(std::string tmp, WriteTemp(path, data, mode));
  TempGuard guard(tmp);
  if (before) BASE_RETURN_IF_ERROR(RecheckExistingParent(dir, *before));
  return StagedTemp{std::move(dir), std::move(tmp), std::move(guard)};
}

// Rename over the target and sync the directory. The file has its final
// mode already: WriteTemp set it on the descriptor before writing.
Error PublishByRename(StagedTemp& staged, const std::string& path) {
  if (Error err = RenameFile(staged.tmp, path)) return err;
  staged.guard.Forget();  // published: the temporary name no longer exists
  return detail::syncDir(staged.dir);
}

// Publishes tmp at path unless path exists, by one rename that never
// replaces: there is no moment at which the file has two names, so a writer
// killed at any step leaves the target either absent or published with one
// link (a hard link followed by the temporary name's removal left, when the
// writer was killed between the two, a target that every later reader
// refuses as hard-linked). Sets *unsupported, and publishes nothing, where
// the kernel or file system lacks the mode.
Error PublishByRenameNoReplace(StagedTemp& staged, const std::string& path, bool* unsupported) {
  *unsupported = false;
  Error err = RenameFileNoReplace(staged.tmp, path);
  if (!err) {
    staged.guard.Forget();  // published: the temporary name no longer exists
    return Error();
  }
  if (err.Errno() == EEXIST) return base::ErrExist;
  if (err.Errno() == EINVAL || err.Errno() == ENOSYS) {
    *unsupported = true;
    return Error();
  }
  return err;
}

}  // namespace

Error WritePrivateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  BASE_ASSIGN_OR_RETURN(StagedTemp staged, StageTemp(path, data, mode, false));
  return PublishByRename(staged, path);
}

Error WritePrivateFileAtomicExistingDir(const std::string& path, std::string_view data,
                                        mode_t mode) {
  BASE_ASSIGN_OR_RETURN(StagedTemp staged, StageTemp(path, data, mode, true));
  return PublishByRename(staged, path);
}

Error WritePrivateFileAtomicNoReplace(const std::string& path, std::string_view data,
                                      mode_t mode) {
  // The temporary name is removed on every return, after the sync on success.
  BASE_ASSIGN_OR_RETURN(StagedTemp staged, StageTemp(path, data, mode, false));
  bool unsupported = false;
  if (Error err = PublishByRenameNoReplace(staged, path, &unsupported)) return err;
  if (unsupported) {
    if (Error err = LinkFile(staged.tmp, path)) {
      if (err.Errno() == EEXIST) return base::ErrExist;
      return err;
    }
  }
  return detail::syncDir(staged.dir);
}

Error WritePrivateFileAtomicNoReplaceExistingDir(const std::string& path, std::string_view data,
                                                 mode_t mode) {
  BASE_ASSIGN_OR_RETURN(StagedTemp staged, StageTemp(path, data, mode, true));
  bool unsupported = false;
  if (Error err = PublishByRenameNoReplace(staged, path, &unsupported)) return err;
  if (!unsupported) return detail::syncDir(staged.dir);
  Error link_err = LinkFile(staged.tmp, path);
  if (!link_err) {
    staged.guard.Forget();
    if (Error err = base::Unlink(staged.tmp)) return err;
    return detail::syncDir(staged.dir);
  }
  if (base::Is(link_err, base::ErrExist)) return base::ErrExist;
  if (!detail::isHardLinkFallbackCandidate(link_err)) return link_err;
  Error fb_err = detail::writePrivateFileExclusive(path, data, mode);
  if (fb_err) {
    if (base::Is(fb_err, base::ErrExist)) return base::ErrExist;
    return base::Errorf("hard-link publish failed (%v); exclusive create fallback failed: %w",
                        link_err, fb_err);
  }
  staged.guard.Forget();
  if (Error err = base::Unlink(staged.tmp)) return err;
  return detail::syncDir(staged.dir);
}

namespace detail {

Error writePrivateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  Error err = base::WriteAll(fd.get(), data);
  if (!err) err = base::Fsync(fd.get());
  if (!err) err = fd.Close();
  if (err) {
    (void)fd.Close();
    (void)base::Unlink(path);
    return base::WithDiskState(err, path);
  }
  return Error();
}

Error syncDir(const std::string& dir) { return base::FsyncDir(dir); }

bool isHardLinkFallbackCandidate(const Error& err) {
  return base::HasErrno(err, EOPNOTSUPP) || base::HasErrno(err, ENOTSUP) ||
         base::HasErrno(err, EPERM);
}

base::Result<advisoryFileLock> acquireAdvisoryFileLockMode(const std::string& path,
                                                           bool non_blocking, bool create) {
  int flags = O_RDWR | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  BASE_ASSIGN_OR_RETURN(base::Fd fd, base::Open(path, flags, 0600));
  auto fst = base::Fstat(fd.get());
  if (!fst) return std::unexpected(fst.error());
  auto lst = base::Lstat(path);
  if (!lst) return std::unexpected(lst.error());
  if (lst->IsSymlink() || !fst->SameFile(*lst)) {
    return std::unexpected(base::Errorf("open %s: %w", path, base::ErrInvalid));
  }
  if (Error err = base::Fchmod(fd.get(), 0600)) return std::unexpected(err);
  if (Error err = base::Flock(fd.get(), base::LockKind::kExclusive, non_blocking)) {
    return std::unexpected(
        base::Errorf("could not lock %s: %w", path, Error::FromErrno("", err.Errno())));
  }
  return advisoryFileLock(std::move(fd));
}

Error advisoryFileLock::Close() {
  if (!file.valid()) return Error();
  Error unlock_err = base::Funlock(file.get());
  Error close_err = file.Close();
  return unlock_err ? unlock_err : close_err;
}

}  // namespace detail

Error AdvisoryFileLock::Close() {
  if (!inner.has_value()) return Error();
  Error err = inner->Close();
  inner.reset();
  return err;
}

base::Result<AdvisoryFileLock> AcquireAdvisoryFileLock(const std::string& path,
                                                       bool non_blocking) {
  BASE_ASSIGN_OR_RETURN(detail::advisoryFileLock lock,
                        detail::acquireAdvisoryFileLockMode(path, non_blocking, true));
  return AdvisoryFileLock(std::move(lock));
}

}  // namespace pellmorbus
