// The pieces of the proxy's server side (proxy_server.cpp), for its tests
// and its benchmark.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/pellmor/docker/proxy.h"
#include "internal/base/net.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {

inline constexpr std::chrono::seconds kPrincipalProxyFirstLineTime{3};
inline constexpr size_t kPrincipalProxyFirstLineLimit = 1048576;
inline constexpr size_t kPrincipalProxySecondLineLimit = 1398204;
inline constexpr size_t kPrincipalProxyReplyLimit = 8388608;
inline constexpr size_t kPrincipalProxyLargeReplyLimit = 268435456;

// Lines of a connection through a 64 KiB buffer: a reply of a sync
// operation can be 256 MiB, and a small buffer turns it into tens of
// thousands of reads.
class principalProxyReader {
 public:
  static constexpr size_t kBufferSize = 65536;
  explicit principalProxyReader(base::Conn& conn) : conn_(&conn), buf_(new char[kBufferSize]) {}
  // One line with its newline, at most limit bytes; "principal proxy frame
  // is too large" as soon as the limit would be passed.
  base::Result<std::string> ReadFrame(size_t limit);

 private:
  base::Conn* conn_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;
};

base::Result<std::string> readPrincipalProxyFrame(principalProxyReader& reader, size_t limit);
// A Unix peer; a TCP peer with a loopback, private or link-local address.
bool principalProxyPeerAllowed(std::string_view network, std::string_view ip);
bool parsePrincipalProxyHandshake(std::string_view line, std::string* nonce,
                                  std::optional<pellmorbus::SocketAuth>* auth);
bool principalProxyAuthMatches(const std::optional<pellmorbus::SocketAuth>& auth, const principalProxyClaim& claim,
                               bool requireCapability);
std::string principalProxyHandshakeProof(std::string_view capability, std::string_view clientNonce);
base::Result<std::string> principalProxyNonce();
// messages.wait: timeout_ms (negative as 0) plus 5 s; any other op 65 s.
std::chrono::nanoseconds principalProxyRequestDeadline(std::string_view op, const nlohmann::json& params);
base::Error writePrincipalProxyClientFrame(principalProxyConn& client, const principalRuntimeProxy& proxy,
                                           const std::string& clientNonce, const std::string& serverNonce,
                                           const std::string& line);
base::Error writePrincipalProxyForbidden(principalProxyConn& client, const principalRuntimeProxy& proxy,
                                         const std::string& clientNonce, const std::string& serverNonce,
                                         const std::string& id, const std::string& message);
// Starts the watcher; the returned function stops it and waits for it.
std::function<void()> watchPrincipalProxyDisconnect(const principalProxyConnRef& client,
                                                    const principalProxyConnRef& upstream);
// The accept loop (the default of serveProxy).
void principalProxyServe(principalDockerController& controller, const principalRuntimeProxyRef& proxy);
// Runs between a request's slot and its dial (tests stop the proxy there).
extern base::Seam<void(const principalRuntimeProxy&)> principalProxyBeforeDial;

}  // namespace pellmor::cmd
