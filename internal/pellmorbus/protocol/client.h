// The one client of the daemon's socket protocol, and the daemon side of the
// socket path: whether an existing socket file belongs to a live daemon, a
// dead one or something that cannot be judged, and the peer credentials of a
// Unix connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmorbus {

// Opens one connection to the home's daemon (Unix socket, or loopback TCP
// when paths.BusTCPAddr is set), runs the TCP handshake when a capability
// would cross TCP, writes the request line, reads one response line and
// closes. A response with ok false is a response, not an error. The deadline
// is the context's, else now + timeout (10 s when timeout <= 0); the call
// fails at once when the context ends.
base::Result<SocketResponse> CallSocket(const base::Context& ctx, const Paths& paths, const SocketRequest& req,
                                        std::chrono::nanoseconds timeout);

struct PeerCredential {
  uint32_t UID = 0;
  uint32_t GID = 0;
  int32_t PID = 0;
};

// The uid, gid and pid of the process at the other end of a Unix
// connection (invalid-argument error for a connection without descriptor).
base::Result<PeerCredential> PeerCredentialFor(const base::Conn& conn);

namespace detail {

// Client limits.
inline constexpr std::chrono::seconds socketDialTimeout{5};
inline constexpr std::chrono::seconds defaultSocketCallTimeout{10};
inline constexpr size_t maxHandshakeResponseLine = 65536;
inline constexpr size_t maxSealedResponseLine = 357914045;
inline constexpr size_t maxOpenedResponsePayload = 268435456;

// Probe limits: dial and the whole exchange, and the answer's read bound.
inline constexpr std::chrono::milliseconds socketProbeTimeout{250};
// How often the probe dials when each connection ends unanswered.
inline constexpr int socketProbeDials = 3;
inline constexpr size_t socketProbeReadLimit = 4096;
// The probe request: id "req_startupprobe", op "health", empty params.
inline constexpr std::string_view socketProbeLine = "{\"id\":\"req_startupprobe\",\"op\":\"health\",\"params\":{}}\n";

enum class socketProbeResult { socketProbeLive, socketProbeStale, socketProbeUnsure };

// Refuses to start over a live or unjudgeable socket; removes a stale socket
// and an unchanged stale PID file.
base::Error prepareSocketPath(const std::string& socket_path, const std::string& pid_path);
// Live: an answer other than a refusal, a silent listener, or connections
// that keep ending unanswered; stale: a dial refused (or no file), also a
// dial again after a connection that ended unanswered; unsure: a dial that
// failed otherwise, or a refusal of the probe.
socketProbeResult probeDaemonSocket(const std::string& socket_path);
// Connection refused or no such file, anywhere in the error's causes.
bool isKnownStaleSocketDialError(const base::Error& err);
// Removes path only when its link-status still agrees with `before`.
// Returns whether it removed it.
base::Result<bool> removeIfSameFileStatus(const std::string& path, const std::optional<base::Stat>& before);
// Both statuses present and equal in device, inode, mode, size and mtime.
bool sameFileUnchanged(const std::optional<base::Stat>& a, const std::optional<base::Stat>& b);

}  // namespace detail
}  // namespace pellmorbus
