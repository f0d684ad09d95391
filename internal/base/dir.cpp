/*
 * Lists a directory as a vector of entries sorted by name. Both public functions open a descriptor
 * of their own and pass it to readOpenDir, which reads the stream to its end or returns the first
 * read error without a partial list.
 */
#include "internal/base/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/sys.h"

namespace base {
namespace {

FileType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDir;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

Result<std::vector<DirEntry>> readOpenDir(Fd fd, const std::string& path);

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  auto fd = Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  return readOpenDir(std::move(*fd), path);
}

Result<std::vector<DirEntry>> ReadDirAt(int dirfd) {
  // Opening "." afresh gives a separate read position. A dup would share the caller's, so the
  // listing would move it, or start where the caller had stopped.
  auto fd = OpenAt(dirfd, ".", O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return readOpenDir(std::move(*fd), ".");
}

namespace {

Result<std::vector<DirEntry>> readOpenDir(Fd fd, const std::string& path) {
  // After fdopendir succeeds the stream owns the descriptor and closedir closes it, so fd must
  // give it up here; on failure it is closed by hand.
  int dfd = fd.release();
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dfd);
    return std::unexpected(PathError("fdopendir", path, err));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. The
    // fstatat of an earlier round may have left it set.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        ::closedir(dir);
        return std::unexpected(PathError("readdirent", path, err));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, FileType::kOther};
    switch (e->d_type) {
      case DT_REG: entry.type = FileType::kRegular; break;
      case DT_DIR: entry.type = FileType::kDir; break;
      case DT_LNK: entry.type = FileType::kSymlink; break;
      // Some file systems do not fill in d_type. If the entry vanishes before fstatat, it stays
      // kOther and the listing goes on.
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.type = typeOfMode(st.st_mode);
        }
        break;
      }
      default: break;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace
}  // namespace base
