#include "internal/base/unix_address.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/net.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"

namespace base {

const Error ErrUnixSocketPathTooLong = Error::Sentinel("unix socket path too long");

namespace {

#if defined(O_PATH)
constexpr int kSocketDirOpenFlags = O_PATH | O_DIRECTORY;
#else
constexpr int kSocketDirOpenFlags = O_RDONLY | O_DIRECTORY;
#endif

// Hex digits of a link's key: 48 bits keep two directories of one user apart.
constexpr size_t kLinkKeyDigits = 12;
// The widest "/proc/<pid>/fd/<n>/" a bound name can start with.
constexpr size_t kProcPrefixBound = std::string_view("/proc/4194304/fd/2147483647/").size();

// The start every refusal shares: the path, its length and the limit.
Error tooLong(std::string_view path, const std::string& rest) {
  return Errorf("%w: %s is %d bytes, more than the %d a Unix socket address holds, %s", ErrUnixSocketPathTooLong,
                path, path.size(), kUnixSocketPathMax, rest);
}

Error fileNameTooLong(std::string_view path, std::string_view file, size_t room) {
  return tooLong(path, Sprintf("and its file name %q (%d bytes) is too long to reach it through a shorter name of "
                               "its folder (at most %d bytes); give the socket a shorter name",
                               file, file.size(), room));
}

Result<std::string> socketDir(std::string_view path) {
  std::string dir = filepath::Dir(path);
  if (!filepath::IsAbs(dir)) {
    BASE_ASSIGN_OR_RETURN(std::string cwd, Getcwd());
    dir = filepath::Join(cwd, dir);
  }
  return filepath::Clean(dir);
}

std::string privateLinkDir() {
  return filepath::Join(UnixSocketLinkRoot(), "pellmor-" + std::to_string(Geteuid()));
}

std::string linkKey(std::string_view dir) { return SHA256Hex(dir).substr(0, kLinkKeyDigits); }

// Makes the private link directory, or checks the one there: a real
// directory of this user that no one else may write to.
Error ensurePrivateLinkDir(std::string_view path, const std::string& priv) {
  auto refuse = [&](const std::string& why) {
    return tooLong(path, Sprintf("and the private folder that gives it a shorter name, %s, %s", priv, why));
  };
  if (Error err = Mkdir(priv, 0700); err && !Is(err, ErrExist)) {
    return refuse(Sprintf("cannot be made (%v); make %s writable or free that name, then run the command again",
                          err.Message(), UnixSocketLinkRoot()));
  }
  auto st = Lstat(priv);
  if (!st) return refuse(Sprintf("cannot be inspected (%v); run the command again", st.error().Message()));
  std::string why;
  if (st->IsSymlink()) {
    why = "is a symbolic link";
  } else if (!st->IsDir()) {
    why = "is not a folder";
  } else if (st->uid != Geteuid()) {
    why = Sprintf("belongs to uid %d, not to you", st->uid);
  }
  if (!why.empty()) return refuse(why + ": remove it, then run the command again");
  if ((st->Perm() & 077) != 0) {
    if (Error err = Chmod(priv, 0700)) return refuse(Sprintf("cannot be made private (%v)", err.Message()));
  }
  return {};
}

// Removes the links whose directory is gone (a removed home's, a test's).
void pruneLinks(const std::string& priv) {
  auto entries = ReadDir(priv);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (!e.IsSymlink()) continue;
    const std::string link = filepath::Join(priv, e.name);
    auto target = StatPath(link);
    if (!target && Is(target.error(), ErrNotExist)) (void)Unlink(link);
  }
}

// The name of the socket at path through the link to its directory; with
// make, the link is made or pointed at the directory first.
Result<std::string> linkName(std::string_view path, std::string_view op, bool make) {
  BASE_ASSIGN_OR_RETURN(std::string dir, socketDir(path));
  const std::string file = filepath::Base(path);
  const std::string priv = privateLinkDir();
  const std::string link = filepath::Join(priv, linkKey(dir));
  std::string name = filepath::Join(link, file);
  if (name.size() > kUnixSocketPathMax) {
    const size_t room = kUnixSocketPathMax > link.size() + 1 ? kUnixSocketPathMax - link.size() - 1 : 0;
    return std::unexpected(fileNameTooLong(path, file, room));
  }
  if (!make) return name;
  BASE_RETURN_IF_ERROR(ensurePrivateLinkDir(path, priv));
  if (auto target = Readlink(link); target && *target == dir) return name;
  // A link is made only to a directory that is there: one to nowhere would
  // be pruned again, and a missing directory is a missing socket.
  auto st = StatPath(dir);
  if (!st) return std::unexpected(OpError(op, Network::kUnix, path, st.error().Errno() ? st.error().Errno() : ENOENT));
  if (!st->IsDir()) return std::unexpected(OpError(op, Network::kUnix, path, ENOTDIR));
  pruneLinks(priv);
  auto suffix = RandomBytes(6);
  if (!suffix) return std::unexpected(suffix.error());
  const std::string tmp = link + ".new-" + HexEncode(*suffix);
  if (Error err = Symlink(dir, tmp)) return std::unexpected(tooLong(path, Sprintf("and its link cannot be made: %v", err.Message())));
  if (Error err = Rename(tmp, link)) {
    (void)Unlink(tmp);
    return std::unexpected(tooLong(path, Sprintf("and its link cannot be made: %v", err.Message())));
  }
  return name;
}

}  // namespace

Result<UnixSocketName> UnixSocketName::For(std::string_view path, bool bind, std::string_view op) {
  UnixSocketName out;
  out.sa_.sun_family = AF_UNIX;
  auto put = [&](std::string_view name) { std::memcpy(out.sa_.sun_path, name.data(), name.size()); };
  if (path.empty()) return std::unexpected(OpError(op, Network::kUnix, path, EINVAL));
  if (path.size() <= kUnixSocketPathMax) {
    put(path);
    return out;
  }
  if (!UnixSocketProcNames()) {
    BASE_ASSIGN_OR_RETURN(std::string name, linkName(path, op, true));
    put(name);
    return out;
  }
  const std::string file = filepath::Base(path);
  auto dir = Open(filepath::Dir(path), kSocketDirOpenFlags);
  if (!dir) return std::unexpected(OpError(op, Network::kUnix, path, dir.error().Errno()));
  out.dir_ = std::move(*dir);
  const int fd = out.dir_.get();
  // A bound name is read by others too (lsof, a holder check): it names this
  // process, not whichever process reads /proc/self.
  std::string name = (bind ? "/proc/" + std::to_string(::getpid()) : std::string("/proc/self")) + "/fd/" +
                     std::to_string(fd) + "/" + file;
  if (name.size() > kUnixSocketPathMax) {
    return std::unexpected(fileNameTooLong(path, file, kUnixSocketPathMax - (name.size() - file.size())));
  }
  put(name);
  return out;
}

Result<std::string> UnixSocketPeerPath(std::string_view path) {
  if (path.empty() || path.size() <= kUnixSocketPathMax) return std::string(path);
  return linkName(path, "dial", true);
}

Error CheckUnixSocketPath(std::string_view path) {
  if (path.size() <= kUnixSocketPathMax) return {};
  if (UnixSocketProcNames()) {
    const std::string file = filepath::Base(path);
    if (kProcPrefixBound + file.size() > kUnixSocketPathMax) {
      return fileNameTooLong(path, file, kUnixSocketPathMax - kProcPrefixBound);
    }
    return {};
  }
  BASE_RETURN_IF_ERROR(ErrorOf(linkName(path, "listen", false)));
  return ensurePrivateLinkDir(path, privateLinkDir());
}

bool UnixSocketNameIsFile(std::string_view name, std::string_view path) {
  if (name.empty()) return false;
  if (name == path) return true;
  auto bound = StatPath(std::string(name));
  auto file = Lstat(std::string(path));
  return bound && file && bound->SameFile(*file) && (file->mode & S_IFMT) == S_IFSOCK;
}

std::vector<std::string> UnixSocketBoundNames(std::string_view path) {
  std::vector<std::string> names{std::string(path)};
  auto add = [&](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  if (path.size() <= kUnixSocketPathMax) return names;
  const std::string file = filepath::Base(path);
  // The system's table of sockets (Linux): the names that end in the same
  // file name and resolve to the same file.
  if (auto table = ReadFile("/proc/net/unix")) {
    for (std::string_view line : SplitString(*table, '\n')) {
      std::vector<std::string_view> fields = Fields(line);
      if (fields.size() < 8) continue;
      std::string_view name = fields[7];
      // Another process's /proc/self names would resolve to this one's.
      if (name.front() != '/' || name.starts_with("/proc/self/") || filepath::Base(name) != file) continue;
      if (UnixSocketNameIsFile(name, path)) add(std::string(name));
    }
  }
  if (auto name = linkName(path, "dial", false)) {
    auto dir = socketDir(path);
    auto target = Readlink(filepath::Dir(*name));
    if (dir && target && *target == *dir) add(*name);
  }
  return names;
}

}  // namespace base
