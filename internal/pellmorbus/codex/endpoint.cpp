#include "internal/pellmorbus/codex/endpoint.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/base_seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

const base::Error ErrCodexAppServerSocketPathTooLong =
    base::Error::Sentinel("Codex app-server socket path is too long");

namespace {

const char kUnsafeParent[] = "unsafe Codex app-server socket parent";
const char kParentNotOwned[] = "Codex app-server socket parent is not owned by the current user";
const char kUnsafeSocket[] = "unsafe Codex app-server socket";
const char kSocketMetadata[] = "Codex app-server socket metadata unavailable";

base::Error endpointFailure(const char* message) { return base::Error::New(message); }

// The socket's own directory: a real directory of the user, private to them.
base::Error checkPrivateSocketDir(int dirfd) {
  auto st = base::Fstat(dirfd);
  if (!st || !st->IsDir() || (st->Perm() & 077) != 0) return endpointFailure(kUnsafeParent);
  if (st->uid != Geteuid()) return endpointFailure(kParentNotOwned);
  return {};
}

// A directory on the way to a linked socket: the user's or root's, and
// writable by nobody else unless sticky (as the system temp directory is).
base::Error checkLinkAncestor(int dirfd) {
  auto st = base::Fstat(dirfd);
  if (!st || !st->IsDir()) return endpointFailure(kUnsafeParent);
  if (st->uid != Geteuid() && st->uid != 0) return endpointFailure(kUnsafeParent);
  if ((st->Perm() & 022) != 0 && (st->Perm() & S_ISVTX) == 0) return endpointFailure(kUnsafeParent);
  return {};
}

// Opens the directory of an absolute link target component by component
// from "/", without following any link, checking every directory on the way
// and the last one as the socket's own.
base::Result<base::Fd> openLinkTargetDir(const std::string& dir) {
  auto root = base::OpenDirNoFollow("/");
  if (!root) return std::unexpected(root.error());
  base::Fd cur = std::move(*root);
  for (const std::string& part : base::SplitPathComponents(dir)) {
    BASE_RETURN_IF_ERROR(checkLinkAncestor(cur.get()));
    auto next = base::OpenDirAtNoFollow(cur.get(), part);
    if (!next) {
      if (base::Is(next.error(), base::ErrNotExist)) return std::unexpected(next.error());
      return std::unexpected(endpointFailure(kUnsafeParent));
    }
    cur = std::move(*next);
  }
  BASE_RETURN_IF_ERROR(checkPrivateSocketDir(cur.get()));
  return cur;
}

base::Result<std::string> readLinkAt(int dirfd, const std::string& name) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(base::PathError("readlinkat", name, errno));
  if (static_cast<size_t>(n) >= sizeof buf) return std::unexpected(endpointFailure(kUnsafeSocket));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string configuredCodexHome() {
  const std::string raw = base::Getenv("CODEX_HOME");
  std::string_view env = base::TrimSpace(raw);
  if (!env.empty()) return std::string(env);
  auto home = UserHomeDir();
  if (!home || home->empty()) return "";
  return base::filepath::Join(*home, ".codex");
}

base::Result<std::string> CodexAppServerSocketPath(std::string_view codex_home) {
  std::string path =
      base::filepath::Join(base::filepath::Clean(codex_home), "app-server-control", "app-server-control.sock");
  if (path.size() > kCodexAppServerSocketPathMax) {
    return std::unexpected(base::Errorf("%w (%d bytes; maximum %d)", ErrCodexAppServerSocketPathTooLong,
                                        path.size(), kCodexAppServerSocketPathMax));
  }
  return path;
}

base::Result<CodexEndpointSnapshot> codexEndpointFileSnapshot(std::string_view codex_home) {
  BASE_ASSIGN_OR_RETURN(std::string path, CodexAppServerSocketPath(codex_home));
  auto control = base::OpenDirNoFollow(base::filepath::Dir(path));
  if (!control) return std::unexpected(endpointFailure(kUnsafeParent));
  BASE_RETURN_IF_ERROR(checkPrivateSocketDir(control->get()));
  base::Fd dir = std::move(*control);
  std::string name = base::filepath::Base(path);
  BASE_ASSIGN_OR_RETURN(base::Stat st, base::Fstatat(dir.get(), name, true));
  for (int links = 0; st.IsSymlink(); links++) {
    if (links == kCodexAppServerSocketMaxLinks) return std::unexpected(endpointFailure(kUnsafeSocket));
    BASE_ASSIGN_OR_RETURN(std::string target, readLinkAt(dir.get(), name));
    if (!base::filepath::IsAbs(target)) return std::unexpected(endpointFailure(kUnsafeSocket));
    target = base::filepath::Clean(target);
    if (target == "/") return std::unexpected(endpointFailure(kUnsafeSocket));
    BASE_ASSIGN_OR_RETURN(dir, openLinkTargetDir(base::filepath::Dir(target)));
    name = base::filepath::Base(target);
    BASE_ASSIGN_OR_RETURN(st, base::Fstatat(dir.get(), name, true));
  }
  if (!S_ISSOCK(st.mode) || (st.Perm() & 077) != 0) return std::unexpected(endpointFailure(kUnsafeSocket));
  if (st.uid != Geteuid()) return std::unexpected(endpointFailure(kSocketMetadata));
  CodexEndpointSnapshot out;
  out.SocketPath = path;
  out.UID = st.uid;
  out.Mode = CodexPortableSocketMode(st.mode);
  out.Device = st.dev;
  out.Inode = st.ino;
  out.CodexHome = std::string(codex_home);
  return out;
}

}  // namespace pellmorbus
