/*
 * Tells whether an error comes from a disk that refuses writes, and words it for the user.
 * DiskRefusalOf classifies the error, first by the codes it carries and then, for vaguer SQLite
 * failures, by asking DiskStateAt about the disk now. The text functions build on that result, and
 * WithDiskState adds the text to an error along with the path, which DiskRefusalTextOf can later
 * read back.
 */
#include "internal/base/disk_state.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/path.h"
#include "internal/base/sqlite.h"

namespace base {

namespace {

// Also the mark by which WithDiskState knows a message that already tells the disk's state, so the
// texts of DiskRefusalText must start with it.
constexpr std::string_view kDiskHolding = "the disk holding ";

// The path a disk's text names, kept on the error that tells it.
struct DiskStatePath {
  std::string path;
};

// Whether the file system of path refuses a new file as read-only though
// statvfs calls it writable: one that turned read-only on an error (ext4's
// errors=remount-ro) still reports itself mounted read-write. The probe is
// an unnamed file (O_TMPFILE) in path's folder, gone with its descriptor:
// nothing appears in the folder. A file system without unnamed files tells
// nothing.
bool refusesNewFiles(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // O_TMPFILE takes a directory, so a file is probed through its folder.
  const std::string dir = S_ISDIR(st.st_mode) ? path : filepath::Dir(path);
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Other errors, such as EACCES or ENOSPC, do not show a read-only disk.
  return errno == EROFS;
}

}  // namespace

std::optional<DiskState> DiskStateAt(const std::string& path) {
  std::string at = path.empty() ? std::string(".") : path;
  // Climbs to the nearest path that exists: with only /d present, "/d/x/y" is tried as /d/x/y,
  // /d/x and /d. The climb also ends where Dir returns its own input, and the count bounds it in
  // any case.
  for (int i = 0; i < 256; ++i) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) {
      // f_bavail counts blocks of f_frsize bytes: 256 blocks of 4096 are 1048576 bytes.
      DiskState disk{.read_only = (st.f_flag & ST_RDONLY) != 0,
                     .available = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize)};
      if (!disk.read_only) disk.read_only = refusesNewFiles(at);
      return disk;
    }
    // These two mean that part of the path is missing, so a parent may still answer. Any other
    // error ends the search.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    std::string parent = filepath::Dir(at);
    if (parent == at) return std::nullopt;
    at = std::move(parent);
  }
  return std::nullopt;
}

DiskRefusal DiskRefusalOf(const Error& err) {
  if (!err) return DiskRefusal::kNone;
  // Codes inside the error come before any look at the disk, whose state may have changed since
  // the failure.
  if (HasErrno(err, ENOSPC) || HasErrno(err, EDQUOT)) return DiskRefusal::kFull;
  if (HasErrno(err, EROFS)) return DiskRefusal::kReadOnly;
  const int code = sqlite::PrimaryCode(err);
  if (code == SQLITE_FULL) return DiskRefusal::kFull;
  const DiskFileInfo* file = As<DiskFileInfo>(err);
  if (file != nullptr) {
    if (file->system_errno == ENOSPC || file->system_errno == EDQUOT) return DiskRefusal::kFull;
    if (file->system_errno == EROFS) return DiskRefusal::kReadOnly;
  }
  // These codes can have other causes, such as file permissions, so they count as a refusal only
  // if the disk's present state bears it out.
  if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN && code != SQLITE_IOERR) return DiskRefusal::kNone;
  if (file == nullptr || file->path.empty()) return DiskRefusal::kNone;
  auto disk = DiskStateAt(file->path);
  if (!disk) return DiskRefusal::kNone;
  if (disk->read_only) return DiskRefusal::kReadOnly;
  if (code == SQLITE_IOERR && disk->available <= 0) return DiskRefusal::kFull;
  return DiskRefusal::kNone;
}

std::string HumanBytes(uint64_t n) {
  constexpr uint64_t unit = 1024;
  if (n < unit) return fmt::format("{} B", n);
  uint64_t div = unit;
  int exp = 0;
  // For 1572864, q starts at 1536, so div becomes 1048576 and exp 1; q is then 1 and the result is
  // "1.5 MiB". The largest uint64_t stops at exp 5, the "E" of the suffixes.
  for (uint64_t q = n / unit; q >= unit; q /= unit) {
    div *= unit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string DiskRefusalText(std::string_view path, DiskRefusal refusal) {
  const std::string p(path);
  switch (refusal) {
    case DiskRefusal::kFull: {
      auto disk = DiskStateAt(p);
      // Clamped because HumanBytes takes an unsigned number. If the disk cannot be asked, the text
      // says 0 B.
      const int64_t free = disk ? std::max<int64_t>(disk->available, 0) : 0;
      return std::string(kDiskHolding) + p + " is full (" + HumanBytes(static_cast<uint64_t>(free)) + " free)";
    }
    case DiskRefusal::kReadOnly:
      return std::string(kDiskHolding) + p + " is read-only";
    case DiskRefusal::kNone:
      break;
  }
  return "";
}

std::string DiskRefusalMend(DiskRefusal refusal) {
  switch (refusal) {
    case DiskRefusal::kFull:
      return "free space on it";
    case DiskRefusal::kReadOnly:
      return "make it writable again (remount it read-write)";
    case DiskRefusal::kNone:
      break;
  }
  return "";
}

std::optional<std::string> DiskRefusalTextOf(const Error& err, std::string_view fallback_path) {
  const DiskRefusal refusal = DiskRefusalOf(err);
  if (refusal == DiskRefusal::kNone) return std::nullopt;
  std::string path;
  if (const DiskStatePath* told = As<DiskStatePath>(err)) {
    path = told->path;
  } else if (const DiskFileInfo* file = As<DiskFileInfo>(err); file != nullptr && !file->path.empty()) {
    path = file->path;
  } else {
    path = std::string(fallback_path);
  }
  if (path.empty()) return std::nullopt;
  return DiskRefusalText(path, refusal);
}

std::optional<std::string> DiskRefusalSentenceOf(const Error& err, std::string_view fallback_path) {
  auto text = DiskRefusalTextOf(err, fallback_path);
  if (!text) return std::nullopt;
  return *text + "; " + DiskRefusalMend(DiskRefusalOf(err));
}

Error WithDiskState(const Error& err, std::string_view path) {
  // Callers at several levels may each call this; the disk's state is added once.
  if (!err || err.Message().find(kDiskHolding) != std::string::npos) return err;
  const DiskRefusal refusal = DiskRefusalOf(err);
  if (refusal == DiskRefusal::kNone) return err;
  std::string where(path);
  // The file named by the error wins over the caller's path, being the one the failed call was
  // working on.
  if (const DiskFileInfo* file = As<DiskFileInfo>(err); file != nullptr && !file->path.empty()) where = file->path;
  if (where.empty()) return err;
  std::string text = err.Message() + ": " + DiskRefusalText(where, refusal) + "; " + DiskRefusalMend(refusal);
  // The first cause keeps err's errno and payload within reach of HasErrno and As; the second
  // carries only the path.
  return Error::Wrapping(text, {err, Error::WithPayload(text, DiskStatePath{where})});
}

}  // namespace base
