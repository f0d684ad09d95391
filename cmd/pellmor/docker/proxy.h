// The filtering proxy of one principal runtime: a listener that the
// container reaches in place of the daemon's socket, bound to one session's
// identity, forwarding only a fixed set of operations. Here: the proxy
// record, the transport, start, verification, detach, revoke, drain and stop.
// The server side (serveProxy) is proxy_server.cpp's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "cmd/pellmor/docker/controller.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/once_signal.h"

namespace pellmor::cmd {

// Counts running tasks; Wait returns once the count is back to zero.
class principalWaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  int Count() const;
  bool Wait(const base::Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// A connection a proxy task owns and revocation may shut down from another
// task. Shutdown never closes the descriptor (its owner does, through
// Close), so a revocation can never reach a reused descriptor.
struct principalProxyConn {
  base::Conn conn;
  std::mutex closeMu;
  bool closed = false;
  // A client whose request went to the daemon and whose answer is awaited
  // (under the controller's mu). A revocation then ends the upstream only:
  // the connection's task tells the client why before it closes.
  bool awaitingReply = false;

  // shutdown(2) with how, unless already closed.
  void Shutdown(int how);
  void Close();
};
using principalProxyConnRef = std::shared_ptr<principalProxyConn>;

// The only identity a proxy admits.
struct principalProxyClaim {
  std::string profile;
  std::string sessionID;
  std::string generation;
  std::string capability;
};

struct principalRuntimeProxy {
  base::Listener listener;
  base::OnceSignal done;  // closed when the accept loop ends
  std::string path;       // the key's socket path (both transports)
  std::string address;    // the TCP port, "" on Unix
  std::string network;    // "unix" or "tcp"
  principalDockerTarget target;
  principalProxyClaim claim;
  // Guarded by the controller's mu.
  bool stopping = false;
  std::set<principalProxyConnRef> preAuthConns;
  std::set<principalProxyConnRef> conns;
  std::set<principalProxyConnRef> upstreams;
  std::set<std::shared_ptr<principalControllerOperation>> operations;
  int activeRequests = 0;
  int activeWaitRequests = 0;
  int promoted = 0;
  principalWaitGroup handlers;
};
using principalRuntimeProxyRef = std::shared_ptr<principalRuntimeProxy>;

// The 16 operations a proxy forwards.
const std::set<std::string, std::less<>>& principalRuntimeProxyAllowedOperations();

inline constexpr std::string_view kPrincipalTransportUnix = "unix";
inline constexpr std::string_view kPrincipalTransportTCP = "tcp";
inline constexpr uint32_t kPrincipalContainerUID = 1001;
inline constexpr uint32_t kPrincipalContainerGID = 1001;

// "unix" on Linux when the uid/gid seams both answer 1001, "tcp" on macOS.
extern base::Seam<base::Result<std::string>()> principalRuntimeTransportForHost;
base::Result<std::string> principalRuntimeTransportForHostReal();

// The accept loop of a proxy: accepts until the listener closes, then closes
// done. Replaceable (tests install stand-ins).
extern base::Seam<void(principalDockerController& controller, const principalRuntimeProxyRef& proxy)> serveProxy;

// The first 8 bytes of SHA-256, as 16 lower-case hex digits.
std::string sha256Short(std::string_view text);
// 24 lower-case hex digits.
bool validPrincipalRuntimeKey(std::string_view key);

base::Error verifyPrincipalRuntimeProxySocket(const std::string& path);

}  // namespace pellmor::cmd
