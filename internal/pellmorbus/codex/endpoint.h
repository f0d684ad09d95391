// The Codex home in use and the identity of its app-server control socket.
// A binding pins that identity, so that an app-server that re-created its
// socket (or another program put in its place) is noticed before the next
// connection.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/store/codex_records.h"

namespace pellmorbus {

// "Codex app-server socket path is too long": compared by identity (the bind
// command tells it apart from other failures).
extern const base::Error ErrCodexAppServerSocketPathTooLong;

// The room of a Unix socket address for a path, less its terminating zero.
inline constexpr size_t kCodexAppServerSocketPathMax = 107;
// How many symbolic links the control path may pass through before the
// socket itself.
inline constexpr int kCodexAppServerSocketMaxLinks = 8;

// $CODEX_HOME trimmed of white space when not empty (used as it is, neither
// cleaned nor resolved), else ".codex" in the user's home; empty when there
// is no user home.
std::string configuredCodexHome();

// app-server-control/app-server-control.sock in the cleaned Codex home; at
// most 107 bytes, else ErrCodexAppServerSocketPathTooLong wrapped with
// "(N bytes; maximum 107)".
base::Result<std::string> CodexAppServerSocketPath(std::string_view codex_home);

// The identity of the Codex home's control socket as the file system shows
// it now. The control directory must be a real directory of the effective
// user without group or other bits. The control path is the socket, or a
// symbolic link to it (the shared app-server's layout): then each absolute
// target is followed (at most kCodexAppServerSocketMaxLinks), every
// directory on the way must be owned by the user or root and writable by
// nobody else unless sticky, and the socket's own directory must be private
// to the user like the control directory. The socket must be the user's,
// without group or other bits. The result keeps the control path as
// SocketPath, the Codex home as given, and the socket's owner, mode, device
// and inode.
base::Result<CodexEndpointSnapshot> codexEndpointFileSnapshot(std::string_view codex_home);

}  // namespace pellmorbus
