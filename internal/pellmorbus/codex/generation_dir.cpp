// The building blocks of executable generation snapshots: generation
// directories opened and checked through descriptors, staging files, copying
// and hashing in one pass, publication without replacement, validation of a
// snapshot on the very handle that is used, and pruning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/path.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/codex/generations.h"
#include "internal/pellmorbus/home/trusted_paths.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace detail {
namespace {

constexpr size_t kHashChunk = 1 << 20;
constexpr int kStagingTries = 20;
constexpr size_t kStagingRandomBytes = 12;

// The messages of one kind of snapshot.
struct SnapshotKind {
  std::string_view prefix;
  bool source_needs_exec_bit;
  const char* source_unavailable;
  const char* changed_while_snapshotting;
  const char* generation_changed;
  const char* unsafe;
  const char* not_owned;
  const char* changed;
  const char* mismatch;
};

const SnapshotKind kCodexKind = {
    kCodexStagingPrefix,
    false,
    "bound Codex source identity is unavailable",
    "bound Codex binary changed while snapshotting",
    "bound Codex binary generation changed while snapshotting",
    "unsafe Codex executable generation snapshot",
    "Codex executable generation snapshot must be owned by the current user",
    "Codex executable generation snapshot changed",
    "Codex executable generation snapshot mismatch",
};

const SnapshotKind kHelperKind = {
    kHelperStagingPrefix,
    true,
    "bound Pellmor helper source identity is unavailable",
    "bound Pellmor helper changed while snapshotting",
    "bound Pellmor helper generation changed while snapshotting",
    "unsafe Pellmor helper generation snapshot",
    "Pellmor helper generation snapshot must be owned by the current user",
    "Pellmor helper generation snapshot changed",
    "Pellmor helper generation snapshot mismatch",
};

base::Error generationDirFailure(std::string message) { return base::Error::New(std::move(message)); }

bool isHexText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool isStagingName(std::string_view name) {
  for (std::string_view prefix : {kCodexStagingPrefix, kHelperStagingPrefix}) {
    if (name.starts_with(prefix)) {
      std::string_view rest = name.substr(prefix.size());
      return rest.size() == 2 * kStagingRandomBytes && isHexText(rest);
    }
  }
  return false;
}

// The creators of staging files and the clean-up of one generation
// directory, in this process or another, keep out of each other's way by a
// lock on the directory itself: a creator holds it shared from creating its
// staging file until it holds that file's own lock, the clean-up holds it
// exclusive while it probes and removes staging files. Without it a clean-up
// could find a staging file between its creation and its lock, take it for
// abandoned and remove it (the creator's publication then failed), or hold
// its probing lock just when the creator asked for the file's lock.
// A file system that cannot lock a directory (a blocking flock fails only
// there) goes on without it, as before.
class directoryLock {
 public:
  directoryLock(int dirfd, base::LockKind kind) : dirfd_(base::Flock(dirfd, kind, false) ? -1 : dirfd) {}
  directoryLock(const directoryLock&) = delete;
  directoryLock& operator=(const directoryLock&) = delete;
  ~directoryLock() {
    if (dirfd_ >= 0) (void)base::Funlock(dirfd_);
  }

 private:
  int dirfd_;
};

// A creator holds an exclusive lock on its staging file until it is done
// with it, so that the cleanup of another process (or thread) opening the
// directory meanwhile removes only the leftovers of creators that died.
bool stagingInUse(int dirfd, const std::string& name, const base::Stat& st) {
  auto fd = base::OpenAtNoFollow(dirfd, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  auto opened = base::Fstat(fd->get());
  if (!opened || !opened->SameFile(st)) return false;
  return base::Is(base::Flock(fd->get(), base::LockKind::kExclusive, true), base::ErrWouldBlock);
}

// Reads fd from its current offset to the end into the hash, and into out
// when given.
base::Error hashStream(int fd, base::Hash& hash, int out = -1) {
  std::string buf(kHashChunk, '\0');
  for (;;) {
    BASE_ASSIGN_OR_RETURN(size_t n, base::Read(fd, buf.data(), buf.size()));
    if (n == 0) return {};
    std::string_view chunk(buf.data(), n);
    hash.Update(chunk);
    if (out >= 0) BASE_RETURN_IF_ERROR(base::WriteAll(out, chunk));
  }
}

base::Result<std::string> generationOfStream(int fd) {
  base::Hash hash(base::HashAlgorithm::kSHA256);
  BASE_RETURN_IF_ERROR(hashStream(fd, hash));
  return generationIDOfDigest(hash.Sum());
}

base::Error seekStart(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Error::FromErrno("seek executable generation snapshot", errno);
  return {};
}

base::Error createSnapshot(const std::string& source, int dirfd, const std::string& generation,
                           const SnapshotKind& kind) {
  auto src = base::Open(source, O_RDONLY);
  if (!src) return generationDirFailure(kind.source_unavailable);
  auto src_st = base::Fstat(src->get());
  if (!src_st || !src_st->IsRegular()) return generationDirFailure(kind.source_unavailable);
  if (kind.source_needs_exec_bit && (src_st->mode & 0111) == 0) return generationDirFailure(kind.source_unavailable);

  BASE_ASSIGN_OR_RETURN(StagingFile staging, createGenerationTempFileAt(dirfd, kind.prefix));
  // Whatever happens below, the staging name does not outlive this call.
  struct Cleanup {
    int dirfd;
    StagingFile& staging;
    ~Cleanup() {
      (void)staging.fd.Close();
      (void)unlinkGenerationFileIfPresent(dirfd, staging.name);
    }
  } cleanup{dirfd, staging};

  base::Hash hash(base::HashAlgorithm::kSHA256);
  BASE_RETURN_IF_ERROR(hashStream(src->get(), hash, staging.fd.get()));
  auto again = base::StatPath(source);
  if (!again || !again->SameFile(*src_st)) return generationDirFailure(kind.changed_while_snapshotting);
  if (generationIDOfDigest(hash.Sum()) != generation) return generationDirFailure(kind.generation_changed);
  BASE_RETURN_IF_ERROR(base::Fchmod(staging.fd.get(), 0500));
  BASE_RETURN_IF_ERROR(base::Fsync(staging.fd.get()));
  // Published while the handle (and its lock) is still held.
  BASE_RETURN_IF_ERROR(publishGenerationFileNoReplace(dirfd, staging.name, generation));
  return staging.fd.Close();
}

base::Error validateSnapshot(int fd, int dirfd, const std::string& generation, const SnapshotKind& kind) {
  auto st = base::Fstat(fd);
  if (!st || !st->IsRegular() || (st->mode & 0222) != 0 || (st->mode & 0111) == 0) return generationDirFailure(kind.unsafe);
  if (st->uid != Geteuid()) return generationDirFailure(kind.not_owned);
  BASE_RETURN_IF_ERROR(seekStart(fd));
  BASE_ASSIGN_OR_RETURN(std::string actual, generationOfStream(fd));
  BASE_RETURN_IF_ERROR(seekStart(fd));
  auto same = sameGenerationFileAt(dirfd, generation, fd);
  if (!same || !*same) return generationDirFailure(kind.changed);
  if (actual != generation) return generationDirFailure(kind.mismatch);
  return {};
}

}  // namespace

base::Error validateGenerationDirectoryPathIdentity(int dirfd, const std::string& path, std::string_view label) {
  auto by_path = base::Lstat(path);
  auto by_fd = base::Fstat(dirfd);
  if (!by_path || !by_fd || !by_path->IsDir() || !by_path->SameFile(*by_fd)) {
    return generationDirFailure(std::string(label) + " pathname changed");
  }
  return {};
}

base::Error validateOpenedGenerationDirectory(int dirfd, const std::string& path, std::string_view label,
                                              bool tighten) {
  auto st = base::Fstat(dirfd);
  if (!st || !st->IsDir() || st->uid != Geteuid() || (st->mode & 022) != 0) {
    return generationDirFailure("unsafe " + std::string(label));
  }
  if (tighten && (st->mode & 077) != 0) BASE_RETURN_IF_ERROR(base::Fchmod(dirfd, 0700));
  return validateGenerationDirectoryPathIdentity(dirfd, path, label);
}

base::Result<base::Fd> openExecutableGenerationDirectory(std::string_view raw, std::string_view label, bool create) {
  const std::string invalid = "invalid " + std::string(label);
  if (!isSafeAbsoluteLocalPath(raw)) return std::unexpected(generationDirFailure(invalid));
  const std::string path = base::filepath::Clean(raw);
  const std::string name = base::filepath::Base(path);
  if (path == "/" || name.empty() || name == "." || name == "/") return std::unexpected(generationDirFailure(invalid));
  const std::string parent = base::filepath::Dir(path);
  const std::string parent_label = std::string(label) + " parent";
  BASE_RETURN_IF_ERROR(validateTrustedLaunchDirPath(parent, parent_label));
  BASE_ASSIGN_OR_RETURN(base::Fd parent_fd, base::OpenDirNoFollow(parent));
  BASE_RETURN_IF_ERROR(validateOpenedGenerationDirectory(parent_fd.get(), parent, parent_label, false));
  if (create) {
    base::Error err = base::MkdirAt(parent_fd.get(), name, 0700);
    if (err && !base::Is(err, base::ErrExist)) return std::unexpected(err);
  }
  BASE_ASSIGN_OR_RETURN(base::Fd dir, base::OpenDirAtNoFollow(parent_fd.get(), name));
  BASE_RETURN_IF_ERROR(validateOpenedGenerationDirectory(dir.get(), path, label, true));
  BASE_RETURN_IF_ERROR(cleanupExecutableGenerationStaging(dir.get()));
  return dir;
}

base::Error cleanupExecutableGenerationStaging(int dirfd) {
  directoryLock held(dirfd, base::LockKind::kExclusive);
  auto entries = base::ReadDirAt(dirfd);
  if (!entries) return base::Errorf("could not scan executable generation directory: %w", entries.error());
  bool removed = false;
  for (const base::DirEntry& e : *entries) {
    if (!isStagingName(e.name)) continue;
    auto st = base::Fstatat(dirfd, e.name, true);
    if (!st) {
      if (base::Is(st.error(), base::ErrNotExist)) continue;
      return generationDirFailure("unsafe executable generation staging file");
    }
    if (!st->IsRegular() || st->uid != Geteuid() || (st->mode & 022) != 0 || st->nlink < 1 || st->nlink > 2) {
      return generationDirFailure("unsafe executable generation staging file");
    }
    if (stagingInUse(dirfd, e.name, *st)) continue;
    BASE_RETURN_IF_ERROR(unlinkGenerationFileIfPresent(dirfd, e.name));
    removed = true;
  }
  if (removed) return base::Fsync(dirfd);
  return {};
}

base::Result<base::Fd> openGenerationFileAt(int dirfd, const std::string& name) {
  return base::OpenAtNoFollow(dirfd, name, O_RDONLY | O_NONBLOCK);
}

base::Result<StagingFile> createGenerationTempFileAt(int dirfd, std::string_view prefix) {
  directoryLock held(dirfd, base::LockKind::kShared);
  for (int i = 0; i < kStagingTries; i++) {
    uint8_t random[kStagingRandomBytes];
    BASE_RETURN_IF_ERROR(RandomRead(std::span<uint8_t>(random, sizeof random)));
    std::string name = std::string(prefix) +
                       base::HexEncode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    auto fd = base::OpenAtNoFollow(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd) {
      // Held until the staging handle closes (see stagingInUse).
      base::Error lock = base::Flock(fd->get(), base::LockKind::kExclusive, true);
      if (lock) {
        (void)base::UnlinkAt(dirfd, name, 0);
        return std::unexpected(lock);
      }
      return StagingFile{std::move(*fd), std::move(name)};
    }
    if (!base::Is(fd.error(), base::ErrExist)) return std::unexpected(fd.error());
  }
  return std::unexpected(generationDirFailure("could not allocate executable generation snapshot"));
}

base::Error publishGenerationFileNoReplace(int dirfd, const std::string& staging, const std::string& name) {
  base::Error err = base::LinkAt(dirfd, staging, dirfd, name, 0);
  // "Already exists": another creator published this generation first; the
  // validation that follows judges its content.
  if (err && !base::Is(err, base::ErrExist)) return err;
  BASE_RETURN_IF_ERROR(base::UnlinkAt(dirfd, staging, 0));
  return base::Fsync(dirfd);
}

base::Error unlinkGenerationFileIfPresent(int dirfd, const std::string& name) {
  base::Error err = base::UnlinkAt(dirfd, name, 0);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

base::Result<bool> sameGenerationFileAt(int dirfd, const std::string& name, int fd) {
  BASE_ASSIGN_OR_RETURN(base::Stat entry, base::Fstatat(dirfd, name, true));
  BASE_ASSIGN_OR_RETURN(base::Stat open, base::Fstat(fd));
  return entry.IsRegular() && entry.SameFile(open);
}

base::Error createCodexExecutableSnapshot(const std::string& source, int dirfd, const std::string& generation) {
  return createSnapshot(source, dirfd, generation, kCodexKind);
}

base::Error createPellmorExecutableSnapshot(const std::string& source, int dirfd, const std::string& generation) {
  return createSnapshot(source, dirfd, generation, kHelperKind);
}

base::Error validateOpenedCodexSnapshot(int fd, int dirfd, const std::string& generation) {
  return validateSnapshot(fd, dirfd, generation, kCodexKind);
}

base::Error validatePellmorExecutableSnapshot(int dirfd, const std::string& generation) {
  BASE_ASSIGN_OR_RETURN(base::Fd fd, openGenerationFileAt(dirfd, generation));
  return validateSnapshot(fd.get(), dirfd, generation, kHelperKind);
}

base::Error pruneExecutableGenerationDirectory(std::string_view raw, const std::set<std::string>& keep) {
  const std::string path = base::filepath::Clean(raw);
  if (auto st = base::Lstat(path); !st) {
    if (base::Is(st.error(), base::ErrNotExist)) return {};
    return st.error();
  }
  BASE_ASSIGN_OR_RETURN(base::Fd dir, openExecutableGenerationDirectory(path, "executable generation directory", false));
  auto st = base::Fstat(dir.get());
  if (!st || !st->IsDir() || st->uid != Geteuid() || (st->mode & 022) != 0) {
    return generationDirFailure("unsafe executable generation directory");
  }
  BASE_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDirAt(dir.get()));
  for (const base::DirEntry& e : entries) {
    if (keep.contains(e.name) || !BusPatterns().generationIDPattern.FullMatch(e.name)) continue;
    auto entry = base::Fstatat(dir.get(), e.name, true);
    if (!entry) {
      if (base::Is(entry.error(), base::ErrNotExist)) continue;
      return entry.error();
    }
    if (!entry->IsRegular() || (entry->mode & 0222) != 0) return generationDirFailure("unsafe executable generation snapshot");
    if (entry->uid != Geteuid()) return generationDirFailure("executable generation snapshot must be owned by the current user");
    BASE_RETURN_IF_ERROR(unlinkGenerationFileIfPresent(dir.get(), e.name));
  }
  return base::Fsync(dir.get());
}

}  // namespace detail

std::string generationIDOfDigest(std::string_view sha256) {
  return "gen_" + base::HexEncode(sha256).substr(0, 24);
}

}  // namespace pellmorbus
