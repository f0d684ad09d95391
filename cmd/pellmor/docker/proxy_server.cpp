// The server side of a principal runtime proxy: admission of connections,
// one request per connection, the claim's identity, the sixteen operations,
// the limits, forwarding to the daemon's own Unix socket and relaying the
// one reply line back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/docker/proxy.h"
#include "cmd/pellmor/docker/proxy_server.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"
#include "internal/pellmorbus/protocol/gate.h"
#include "internal/pellmorbus/protocol/handshake.h"
#include "internal/pellmorbus/protocol/records.h"

namespace pellmor::cmd {
namespace {

// Runs f when the scope ends.
template <class F>
struct proxyServerGuard {
  // Deduction from the braces lets a lambda be guarded without naming its type. Guards in one
  // scope run in reverse order of declaration, which serveProxyConnection relies on.
  F f;
  // Set to false once the cleanup has been done by hand, so that the destructor does not do it
  // again.
  bool armed = true;
  ~proxyServerGuard() {
    if (armed) f();
  }
};
template <class F>
proxyServerGuard(F) -> proxyServerGuard<F>;

// The caller holds c.mu. Comparing the pointer, not just the key, keeps a proxy that was replaced
// under the same key from passing as the current one.
bool proxyServerIsRegistered(principalDockerController& c, const principalRuntimeProxyRef& p) {
  auto it = c.proxies.find(p->target.key);
  return it != c.proxies.end() && it->second == p && !p->stopping;
}

// Chooses between the 256 MiB and the 8 MiB reply limit. An operation missing here has its
// connection closed when its reply grows past 8 MiB.
bool proxyServerLargeReply(std::string_view op) {
  return op == "sync.read" || op == "sync.archive" || op == "sync.manifest" || op == "sync.snapshot" ||
         op == "messages.list";
}

// The peer of an accepted connection as the table over addresses sees it.
void proxyServerPeerOf(const base::Conn& conn, std::string* network, std::string* ip) {
  if (conn.IsUnix()) {
    *network = "unix";
    return;
  }
  *network = "tcp";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failure leaves *ip empty, and principalProxyPeerAllowed refuses an empty address on TCP.
  // Another address family ends the same way, through the zeroed buffer.
  if (::getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  *ip = buf;
}

// ordered_json keeps the keys in the order they are set (id, ok, error); plain json would sort
// them. The test compares the beginning of this line byte by byte.
std::string proxyServerForbiddenLine(const std::string& id, const std::string& message) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ok"] = false;
  j["error"] = nlohmann::ordered_json{{"code", "FORBIDDEN"}, {"message", message}, {"retryable", false}};
  return j.dump() + "\n";
}

}  // namespace

// ---- pieces ----

bool principalProxyPeerAllowed(std::string_view network, std::string_view ip) {
  if (network == "unix") return true;
  if (network != "tcp") return false;
  std::string addr(ip);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168) ||
           (a >> 16) == ((169u << 8) | 254);
  }
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, loop, 16) == 0) return true;
    if ((b[0] & 0xfe) == 0xfc) return true;                 // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      char v4text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, b + 12, v4text, sizeof v4text);
      return principalProxyPeerAllowed("tcp", v4text);
    }
  }
  // Text that parses as neither family, the empty string included, is refused.
  return false;
}

// Takes bytes from the buffer up to the newline and refills it when it runs dry. Bytes behind the
// newline stay between begin_ and end_ for the next call, so two lines that arrive in one read
// come out as two frames.
base::Result<std::string> principalProxyReader::ReadFrame(size_t limit) {
  std::string line;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buf_.get() + begin_;
      size_t avail = end_ - begin_;
      const void* lf = std::memchr(start, '\n', avail);
      size_t take = lf ? static_cast<const char*>(lf) - start + 1 : avail;
      // Checked before the append, so the line held in memory does not grow past limit. The
      // newline counts: with a limit of 10, nine characters and a newline pass.
      if (line.size() + take > limit) return std::unexpected(base::Error::New("principal proxy frame is too large"));
      line.append(start, take);
      begin_ += take;
      if (lf) return line;
    }
    begin_ = end_ = 0;
    auto n = conn_->Read(std::span<char>(buf_.get(), kBufferSize));
    // The end of the stream arrives as an error as well, so a last line without its newline is
    // dropped, not returned.
    if (!n) return std::unexpected(n.error());
    end_ = *n;
  }
}

base::Result<std::string> readPrincipalProxyFrame(principalProxyReader& reader, size_t limit) {
  return reader.ReadFrame(limit);
}

// False means "not a handshake", not "close": on a Unix socket the caller then treats the same
// line as a request. The outputs are written on success alone.
bool parsePrincipalProxyHandshake(std::string_view line, std::string* nonce, std::optional<pellmorbus::SocketAuth>* auth) {
  // Without exceptions, text that is not JSON gives a discarded value, which is not an object
  // either.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  // A named operation marks a request, even if it carries hs_nonce. An empty op string still
  // counts as a handshake.
  if (j.contains("op") && !(j["op"].is_string() && j["op"].get<std::string>().empty())) return false;
  if (!j.contains("hs_nonce") || !j["hs_nonce"].is_string()) return false;
  std::string n = j["hs_nonce"].get<std::string>();
  if (!pellmorbus::detail::isLowerHexNonce(n)) return false;
  std::optional<pellmorbus::SocketAuth> a;
  // A missing or null auth still parses as a handshake; principalProxyAuthMatches refuses it
  // afterwards.
  if (j.contains("auth") && !j["auth"].is_null()) {
    auto decoded = pellmorbus::DecodeSocketAuth(j["auth"]);
    if (!decoded) return false;
    a = *decoded;
  }
  *nonce = n;
  *auth = a;
  return true;
}

// Used twice per handshaken connection. The handshake is checked with requireCapability false and
// must leave the capability empty, since it travels in the clear; the request is checked with true
// and must carry the claim's own.
bool principalProxyAuthMatches(const std::optional<pellmorbus::SocketAuth>& auth, const principalProxyClaim& claim,
                               bool requireCapability) {
  if (!auth || auth->Mode != "session") return false;
  if (!auth->Profile || *auth->Profile != claim.profile) return false;
  if (!auth->SessionID || *auth->SessionID != claim.sessionID) return false;
  if (!auth->SessionGeneration || *auth->SessionGeneration != claim.generation) return false;
  if (!requireCapability) return auth->Capability.empty();
  // The sizes are compared first; the content is then compared in time that does not depend on
  // where the two differ.
  return auth->Capability.size() == claim.capability.size() &&
         base::ConstantTimeEqual(auth->Capability, claim.capability);
}

std::string principalProxyHandshakeProof(std::string_view capability, std::string_view clientNonce) {
  return pellmorbus::detail::handshakeProof(capability, clientNonce);
}

// 16 random bytes become 32 hex digits. A fresh nonce for each handshake ties the sealed frames to
// this one connection.
base::Result<std::string> principalProxyNonce() {
  BASE_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(16));
  return base::HexEncode(raw);
}

std::chrono::nanoseconds principalProxyRequestDeadline(std::string_view op, const nlohmann::json& params) {
  if (op != "messages.wait") return std::chrono::seconds(65);
  int64_t ns = 0;
  if (params.is_object() && params.contains("timeout_ms") && params["timeout_ms"].is_number()) {
    // 30000 ms become 3e10 ns, and with the 5 s added below the deadline is 35 s. A missing,
    // non-numeric or negative value leaves 0, hence 5 s.
    double ms = params["timeout_ms"].get<double>();
    if (ms > 0) ns = static_cast<int64_t>(ms * 1e6);
  }
  return std::chrono::nanoseconds(ns) + std::chrono::seconds(5);
}

base::Error writePrincipalProxyClientFrame(principalProxyConn& client, const principalRuntimeProxy& proxy,
                                           const std::string& clientNonce, const std::string& serverNonce,
                                           const std::string& line) {
  if (proxy.network == kPrincipalTransportTCP) {
    BASE_ASSIGN_OR_RETURN(std::string sealed,
                          pellmorbus::SealBoundTCPFrame(proxy.claim.capability, clientNonce, serverNonce,
                                                        pellmorbus::kBoundTCPDirectionResponse, line));
    // The line is sealed together with any newline of its own; this one ends the frame on the
    // wire.
    sealed += '\n';
    return client.conn.Write(sealed);
  }
  // A daemon reply already ends with its newline and passes through unchanged; one is added just
  // where it is missing, so the client can find the end of the line.
  if (!line.empty() && line.back() == '\n') return client.conn.Write(line);
  return client.conn.Write(line + "\n");
}

base::Error writePrincipalProxyForbidden(principalProxyConn& client, const principalRuntimeProxy& proxy,
                                         const std::string& clientNonce, const std::string& serverNonce,
                                         const std::string& id, const std::string& message) {
  return writePrincipalProxyClientFrame(client, proxy, clientNonce, serverNonce, proxyServerForbiddenLine(id, message));
}

// Moves a connection from the pre-auth set to the admitted ones under one lock, so it is not
// counted twice. A refusal changes nothing: the connection stays in preAuthConns until its thread
// in principalProxyServe removes it.
bool principalDockerController::promotePrincipalProxyConnection(const principalProxyConnRef& conn,
                                                                const principalRuntimeProxyRef& proxy) {
  std::lock_guard lock(mu);
  if (!proxyServerIsRegistered(*this, proxy) || proxy->conns.size() >= 16 || activeProxyConnections >= 128) {
    return false;
  }
  // The counter follows the erase, so a connection that was never in the pre-auth set does not
  // push it below zero.
  if (proxy->preAuthConns.erase(conn) > 0) --activeProxyPreAuth;
  proxy->conns.insert(conn);
  ++activeProxyConnections;
  return true;
}

void principalDockerController::releasePrincipalProxyConnection(const principalProxyConnRef& conn,
                                                                const principalRuntimeProxyRef& proxy) {
  std::lock_guard lock(mu);
  // Releasing a connection that was not promoted, or releasing twice, erases nothing and leaves
  // the counter alone.
  if (proxy->conns.erase(conn) > 0) --activeProxyConnections;
}

// A thread blocks in a one-byte read on the client while the daemon works. When that read ends, by
// hang-up, error or an unexpected byte, the upstream's write side is shut, which the daemon sees
// as the end of its client. The returned function has to be called: destroying a std::thread that
// is still joinable terminates the process.
std::function<void()> watchPrincipalProxyDisconnect(const principalProxyConnRef& client,
                                                    const principalProxyConnRef& upstream) {
  struct state {
    std::atomic<bool> stop{false};
    std::thread task;
  };
  auto s = std::make_shared<state>();
  s->task = std::thread([s, client, upstream] {
    char one;
    (void)client->conn.Read(std::span<char>(&one, 1));
    if (!s->stop.load()) upstream->Shutdown(SHUT_WR);
  });
  return [s, client] {
    // The flag goes first. Were the deadline moved before it, the watcher could wake, find stop
    // unset and shut down an upstream that is still in use.
    s->stop.store(true);
    client->conn.SetReadDeadline(base::NetClock::now());
    // joinable() makes a second call harmless.
    if (s->task.joinable()) s->task.join();
  };
}

base::Seam<void(const principalRuntimeProxy&)> principalProxyBeforeDial([](const principalRuntimeProxy&) {});

// Runs on the connection's own thread, and the caller discards the returned error and closes. An
// early return is therefore a close without a reply, unless a FORBIDDEN line was written just
// before it. The guards undo the steps in reverse: watcher, upstream, request slot, admitted
// connection.
base::Error principalDockerController::serveProxyConnection(const principalProxyConnRef& client,
                                                            const principalRuntimeProxyRef& proxy) {
  base::Conn& conn = client->conn;
  // A moved deadline (the watcher's stop) must end a read in progress.
  BASE_RETURN_IF_ERROR(conn.EnableDeadlineWakeups());
  // 1. and 2.
  conn.SetDeadline(base::DeadlineAfter(kPrincipalProxyFirstLineTime));
  // One reader serves both lines. A client may send the second right behind the first, and those
  // bytes then sit in this buffer, where a new reader would not find them. Both lines also share
  // the one deadline set above.
  principalProxyReader reader(conn);
  BASE_ASSIGN_OR_RETURN(std::string first, readPrincipalProxyFrame(reader, kPrincipalProxyFirstLineLimit));
  const bool tcp = proxy->network == kPrincipalTransportTCP;
  std::string clientNonce, serverNonce, line;
  // 3. and 4.
  std::optional<pellmorbus::SocketAuth> hsAuth;
  if (parsePrincipalProxyHandshake(first, &clientNonce, &hsAuth)) {
    if (!principalProxyAuthMatches(hsAuth, proxy->claim, false)) {
      return base::Error::New("principal proxy handshake claim mismatch");
    }
    BASE_ASSIGN_OR_RETURN(serverNonce, principalProxyNonce());
    nlohmann::ordered_json reply;
    // The proof shows that this side knows the capability without sending it.
    reply["hs_proof"] = principalProxyHandshakeProof(proxy->claim.capability, clientNonce);
    reply["hs_server_nonce"] = serverNonce;
    BASE_RETURN_IF_ERROR(conn.Write(reply.dump() + "\n"));
    BASE_ASSIGN_OR_RETURN(line, readPrincipalProxyFrame(reader, kPrincipalProxySecondLineLimit));
  } else {
    // Closed without a reply: before a handshake there are no nonces to seal one with.
    if (tcp) return base::Error::New("principal TCP proxy requires an authenticated handshake");
    clientNonce.clear();
    line = std::move(first);
  }
  // 5. and 6.
  std::string request;
  if (tcp) {
    std::string_view sealed = line;
    if (!sealed.empty() && sealed.back() == '\n') sealed.remove_suffix(1);
    BASE_ASSIGN_OR_RETURN(request, pellmorbus::OpenBoundTCPFrame(proxy->claim.capability, clientNonce, serverNonce,
                                                                 pellmorbus::kBoundTCPDirectionRequest, sealed));
    // The sealed line was allowed up to 1,398,204 bytes; the opened request is held to the
    // 1,048,576 of a plain first line.
    if (request.size() > kPrincipalProxyFirstLineLimit) return base::Error::New("principal proxy request is too large");
  } else {
    request = std::move(line);
  }
  // The daemon is sent lines, and a sealed request may come without its newline. The decoder below
  // gets the text without it.
  if (request.empty() || request.back() != '\n') request += '\n';
  // 7. to 9.
  auto decoded = pellmorbus::DecodeSocketRequest(std::string_view(request).substr(0, request.size() - 1));
  if (!decoded) {
    (void)writePrincipalProxyForbidden(*client, *proxy, clientNonce, serverNonce, "", "invalid principal proxy request");
    return base::Error::New("invalid principal proxy request");
  }
  const std::string id = decoded->ID;
  const std::string op = decoded->Op;
  // A wrong operation and a wrong claim or capability get the same answer, so the reply does not
  // tell which check failed.
  if (!principalRuntimeProxyAllowedOperations().count(op) ||
      !principalProxyAuthMatches(decoded->Auth, proxy->claim, true)) {
    (void)writePrincipalProxyForbidden(*client, *proxy, clientNonce, serverNonce, id,
                                       "operation is not allowed by the principal runtime proxy");
    return base::Error::New("operation is not allowed by the principal runtime proxy");
  }
  // The gate's result is used for its parameters only; the daemon is sent the client's text, not a
  // re-encoding.
  auto gated = pellmorbus::detail::validateAndDecodeSocketRequest(*decoded);
  if (!gated) {
    (void)writePrincipalProxyForbidden(*client, *proxy, clientNonce, serverNonce, id, "invalid principal proxy request");
    return base::Error::New("invalid principal proxy request");
  }
  // 10.
  if (!promotePrincipalProxyConnection(client, proxy)) {
    (void)writePrincipalProxyForbidden(*client, *proxy, clientNonce, serverNonce, id,
                                       "principal runtime proxy is busy or stopping");
    return base::Error::New("principal runtime proxy is busy or stopping");
  }
  // Declared after the promotion, so a refused connection is not released.
  proxyServerGuard release{[&] { releasePrincipalProxyConnection(client, proxy); }};
  // 11.
  static const nlohmann::json kNoParams = nlohmann::json::object();
  const nlohmann::json& params = gated->Params ? *gated->Params : kNoParams;
  // One absolute point in time for client and upstream, so dialing, waiting and relaying draw on
  // the same budget. It replaces the 3 s deadline of the opening lines.
  base::NetDeadline deadline = base::DeadlineAfter(principalProxyRequestDeadline(op, params));
  conn.SetDeadline(deadline);
  // 12.
  const bool wait = op == "messages.wait";
  bool granted = false;
  {
    // Waits and other operations have separate slots: one wait per proxy and two in total, against
    // two and four for the rest. A long wait thus cannot use up the slots of short requests. The
    // registration is checked again because the proxy may have been stopped since the promotion.
    std::lock_guard lock(mu);
    if (proxyServerIsRegistered(*this, proxy)) {
      if (wait && proxy->activeWaitRequests < 1 && activeProxyWaitRequests < 2) {
        ++proxy->activeWaitRequests;
        ++activeProxyWaitRequests;
        granted = true;
      } else if (!wait && proxy->activeRequests < 2 && activeProxyRequests < 4) {
        ++proxy->activeRequests;
        ++activeProxyRequests;
        granted = true;
      }
    }
  }
  if (!granted) {
    (void)writePrincipalProxyForbidden(*client, *proxy, clientNonce, serverNonce, id,
                                       "principal runtime proxy is busy or stopping");
    return base::Error::New("principal runtime proxy is busy or stopping");
  }
  proxyServerGuard slot{[&] {
    std::lock_guard lock(mu);
    if (wait) {
      --proxy->activeWaitRequests;
      --activeProxyWaitRequests;
    } else {
      --proxy->activeRequests;
      --activeProxyRequests;
    }
  }};
  // 13. and 14.
  principalProxyBeforeDial(*proxy);
  auto dialed = base::DialUnix(paths.Socket, std::chrono::seconds(5));
  // The client gets no line here, just the close.
  if (!dialed) return dialed.error();
  auto upstream = std::make_shared<principalProxyConn>();
  upstream->conn = std::move(*dialed);
  {
    std::lock_guard lock(mu);
    // Check and insert share one lock: a proxy stopped earlier is refused here, and one stopped
    // later already has this upstream in its set. The inner scope frees mu before the slot and
    // connection guards take it again on this return.
    if (!proxyServerIsRegistered(*this, proxy)) {
      upstream->Close();
      return base::Error::New("principal runtime proxy stopped before upstream admission");
    }
    proxy->upstreams.insert(upstream);
    client->awaitingReply = true;
  }
  proxyServerGuard closeUpstream{[&] {
    {
      std::lock_guard lock(mu);
      proxy->upstreams.erase(upstream);
      client->awaitingReply = false;
    }
    upstream->Close();
  }};
  // A revocation while the daemon has the request: the answer will not come
  // through here, and the client hears why.
  auto stoppedMidRequest = [&](base::Error err) -> base::Error {
    // Read under the lock but answered outside it, so a slow client does not hold up mu.
    bool stopping = false;
    {
      std::lock_guard lock(mu);
      stopping = proxy->stopping;
    }
    if (!stopping) return err;
    (void)writePrincipalProxyForbidden(
        *client, *proxy, clientNonce, serverNonce, id,
        base::Sprintf("the runtime of session %s was stopped before the daemon's answer came through (the session "
                      "was stopped, replaced or found no longer running); on the host, `%s` shows it and `%s` starts "
                      "it again",
                      proxy->claim.sessionID, pellmorbus::PellmorCommandFor(paths, "sessions status"),
                      pellmorbus::PellmorCommandFor(paths, "sessions start")));
    return err;
  };
  // 15. and 16.
  upstream->conn.SetDeadline(deadline);
  // On failure the error converts to true. The client's line goes out byte for byte, plus the
  // newline if it lacked one.
  if (base::Error err = upstream->conn.Write(request)) return stoppedMidRequest(err);
  // 17. The watcher is stopped before the upstream closes.
  std::function<void()> stopWatch = watchPrincipalProxyDisconnect(client, upstream);
  // Both normal paths below stop the watcher themselves; this covers an exception in between, such
  // as a failed allocation of the reply buffer.
  proxyServerGuard watcher{[&] { stopWatch(); }};
  // 18. and 19.
  principalProxyReader upReader(upstream->conn);
  auto reply = readPrincipalProxyFrame(
      upReader, proxyServerLargeReply(op) ? kPrincipalProxyLargeReplyLimit : kPrincipalProxyReplyLimit);
  if (!reply) {
    // Stopped before a FORBIDDEN line may be written, so the watcher has left the client
    // connection by then.
    stopWatch();
    watcher.armed = false;
    return stoppedMidRequest(reply.error());
  }
  stopWatch();
  watcher.armed = false;
  // The watcher's read moved the client's read deadline; writing keeps the
  // request's.
  return writePrincipalProxyClientFrame(*client, *proxy, clientNonce, serverNonce, *reply);
}

// Each admitted connection gets a detached thread that holds shared references to the controller,
// the proxy and the connection, so none of them is destroyed under it. An Accept error ends the
// loop.
void principalProxyServe(principalDockerController& c, const principalRuntimeProxyRef& proxy) {
  auto self = c.shared_from_this();
  for (;;) {
    auto accepted = proxy->listener.Accept();
    if (!accepted) break;
    std::string network, ip;
    proxyServerPeerOf(*accepted, &network, &ip);
    if (!principalProxyPeerAllowed(network, ip)) {
      (void)accepted->Close();
      continue;
    }
    auto conn = std::make_shared<principalProxyConn>();
    conn->conn = std::move(*accepted);
    bool admitted = false;
    {
      std::lock_guard lock(c.mu);
      // The caps are 32 connections per proxy and 256 in total that have not yet been promoted.
      // handlers.Add happens under the same lock and before the thread exists, so a handler is
      // counted from its admission on.
      if (proxyServerIsRegistered(c, proxy) && proxy->preAuthConns.size() < 32 && c.activeProxyPreAuth < 256) {
        proxy->preAuthConns.insert(conn);
        ++c.activeProxyPreAuth;
        proxy->handlers.Add();
        admitted = true;
      }
    }
    if (!admitted) {
      conn->Close();
      continue;
    }
    std::thread([self, proxy, conn] {
      (void)self->serveProxyConnection(conn, proxy);
      conn->Close();
      {
        std::lock_guard lock(self->mu);
        // Erases nothing when the connection was promoted, since the promotion has already taken
        // it out and adjusted the counter.
        if (proxy->preAuthConns.erase(conn) > 0) --self->activeProxyPreAuth;
      }
      // Comes after the close and the counters, so whoever sees the handler count at zero finds
      // both settled.
      proxy->handlers.Done();
    }).detach();
  }
  // Tells that accepting has ended; handlers may still be running at this point.
  proxy->done.Close();
}

}  // namespace pellmor::cmd
