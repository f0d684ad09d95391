// Unix socket addresses for socket files at paths of any length.
//
// A socket address holds a path of at most kUnixSocketPathMax bytes (107 on
// Linux, 103 on macOS), fewer than an account home below "principals" gives
// its daemon.sock. A socket whose path is longer is still made and reached at
// that very path, through a shorter name of its directory; the file, its mode
// and its identity (lstat of the path) are those of the path itself:
//
//  - Linux: "/proc/<pid>/fd/<n>/<file>" to bind and "/proc/self/fd/<n>/<file>"
//    to dial, where <n> is the socket's directory opened with O_PATH. A
//    listener keeps <n> open for its whole life, so the name it was bound
//    under (what getsockname and lsof show) still resolves to the file.
//  - macOS, and Linux without /proc: "<root>/pellmor-<uid>/<key>/<file>",
//    where <key> (12 hex digits of the SHA-256 of the directory's path) is a
//    symbolic link to the directory, in a directory of the user's own below
//    root ("/tmp"): made with mode 0700, refused unless it is a real
//    directory owned by the user, and never writable by anyone else, so no
//    one else can point a link elsewhere. Links whose directory is gone are
//    pruned when a new link is made.
//
// Another program handed a socket path (zelk binds and dials its own) cannot
// use our descriptors: it gets UnixSocketPeerPath, the path itself when it
// fits and otherwise the link name, which stays valid for as long as the
// directory exists.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sys.h"

namespace base {

// The longest path a socket address holds (its terminating zero excluded).
inline constexpr size_t kUnixSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;

// Matched by the error of a socket path that cannot be reached by any
// shorter name; its text names the path, the limit and what to change.
extern const Error ErrUnixSocketPathTooLong;

// The address of the socket file at path for this process, and what keeps
// its shorter name valid (the directory descriptor of the /proc name).
class UnixSocketName {
 public:
  // For bind (a name others can resolve while TakeDir's descriptor stays
  // open) or for connect. op ("dial", "listen") starts the errors' text, as
  // the socket calls' own errors do; a missing directory is an error that
  // matches ErrNotExist (ENOENT), as a connect to a missing socket is.
  static Result<UnixSocketName> For(std::string_view path, bool bind, std::string_view op);

  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&sa_); }
  socklen_t len() const { return sizeof sa_; }
  // The descriptor that keeps the name valid (-1 for none); the caller then
  // owns it.
  int TakeDir() { return dir_.release(); }

 private:
  sockaddr_un sa_{};
  Fd dir_;
};

// The path to hand another program for the socket at path: path itself
// when it fits an address, else its name through the private link
// directory, made or refreshed here.
Result<std::string> UnixSocketPeerPath(std::string_view path);

// Whether a socket at path can be bound and dialled by this program: no
// error, or one matching ErrUnixSocketPathTooLong (or the private link
// directory's error) that names the path, the limit and the next step. Makes
// nothing but, where links are the road, the private link directory.
Error CheckUnixSocketPath(std::string_view path);

// The names under which a socket bound to the file at path may show in the
// system's table of sockets (for lsof): path itself, the /proc names of
// listeners that still resolve to that file, and its link name when the
// link exists. Makes nothing.
std::vector<std::string> UnixSocketBoundNames(std::string_view path);

// Whether name, the address a socket was bound under, is the file at path:
// the same text, or a name that resolves to the same file.
bool UnixSocketNameIsFile(std::string_view name, std::string_view path);

}  // namespace base
