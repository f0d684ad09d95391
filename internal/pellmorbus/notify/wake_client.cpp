// WaitNotificationWake: the profile's wake WebSocket, opened by hand (direct,
// through an HTTP proxy in absolute form, or through a CONNECT tunnel, with
// TLS for wss and https proxies), kept in the waiter's cursor across calls,
// pinged by a writer task while it is open.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/base_seams.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json_string_member.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/base/tls.h"
#include "internal/base/websocket.h"
#include "internal/pellmorbus/notify/client.h"
#include "internal/pellmorbus/notify/wake.h"
#include "internal/pellmorbus/home/patterns.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {

namespace {

// Dialling, proxy tunnel, TLS and handshake together.
constexpr std::chrono::seconds kWakeOpenTimeout{10};

// Stands in for the underlying dial, socket or handshake error, whose text does not reach the
// caller through it.
base::Error wakeTransportError() { return base::Error::New("notification transport error"); }

// One open wake socket.
class WakeSession : public NotificationWakeConnection {
 public:
  // The reader's callback captures this and lc refers to *conn, so a session must stay at one
  // address; it is kept behind a smart pointer and never moved. conn must stay declared before lc,
  // because members are initialised in declaration order.
  WakeSession(std::unique_ptr<base::Stream> s, std::string key)
      : conn(std::move(s)),
        reader([this](std::span<char> b) { return conn->Read(b); }),
        lc(*conn),
        profileKey(std::move(key)) {}
  ~WakeSession() override { Close(); }

  // Call at most once per session: assigning over a thread that is still joinable would terminate
  // the process. The interval needs to be above zero, because with zero the wait returns at once
  // and pings would follow each other without a pause.
  void startWriter(std::chrono::nanoseconds interval) {
    writer_ = std::thread([this, interval] {
      std::unique_lock lock(mu_);
      // The predicate form returns false when the interval runs out, which means a ping is due,
      // and true once Close has set done_, which ends the task. Spurious wakeups send nothing.
      while (!cv_.wait_for(lock, interval, [this] { return done_; })) {
        // The ping is written without mu_, so a slow network write does not hold up
        // takeWriterError or the part of Close that sets done_. lc, not mu_, is what the ping
        // shares with the waiter's own frame writes.
        lock.unlock();
        base::Error err = lc.writeFrame(base::kWebSocketPing, "");
        lock.lock();
        if (err) {
          if (!writerErr_) writerErr_ = err;
          // A deadline that has already passed makes the waiter's blocked read return with an
          // error. The waiter then drops the socket instead of sitting out its full read timeout
          // on a connection that can no longer be written.
          conn->SetReadDeadline(base::DeadlineAfter(std::chrono::nanoseconds::zero()));
          return;
        }
      }
    });
  }
  // Hands the error over once: the exchange leaves an empty error behind, so a second call reports
  // nothing.
  base::Error takeWriterError() {
    std::lock_guard lock(mu_);
    return std::exchange(writerErr_, base::Error());
  }

  // Stops and joins the writer, then closes: nothing writes after Close.
  void Close() override {
    // Close runs from the cursor and again from the destructor; call_once makes the later call do
    // nothing. It must not be called from the writer task, which would then join itself.
    std::call_once(closeOnce_, [this] {
      {
        // done_ is set under mu_ so that the change cannot fall between the writer's check of the
        // predicate and its sleep. Otherwise the notify could be missed and the join would last
        // until the next interval.
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
      if (writer_.joinable()) writer_.join();
      (void)conn->Close();
    });
  }

  std::unique_ptr<base::Stream> conn;
  base::BufferedReader reader;
  base::lockedConn lc;
  const std::string profileKey;

 private:
  // Guards done_ and writerErr_, the two fields that the writer task and the waiter both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Error writerErr_;
  std::thread writer_;
  std::once_flag closeOnce_;
};

// The reply head of a CONNECT or an opening handshake, bounded.
base::Result<base::HTTPReplyHead> readReplyHead(base::BufferedReader& r) {
  return base::ReadHTTPReplyHead(r, detail::kNotificationWakeReplyHeadLimit);
}

// A connection that is ready for the handshake.
struct WakeConnection {
  std::unique_ptr<base::Stream> stream;
  std::string target;     // the handshake's request target
  std::string proxyAuth;  // "" unless the handshake goes to a proxy
};

// ALPN offers only http/1.1 because the CONNECT request and the opening handshake are written as
// HTTP/1.1 text; a peer that settled on h2 could not read them. serverName is the host at the far
// end of this TLS layer: the proxy's for an https proxy, the service's inside a tunnel.
base::TLSClientConfig wakeTLSConfig(const NotificationTransport& transport, std::string serverName) {
  return base::TLSClientConfig{.ServerName = std::move(serverName), .CAFile = transport.WakeTLSCAFile,
                               .ALPN = {"http/1.1"}};
}

// Dials address; every wait of the stream (TLS handshakes included) ends
// with the context or after the opening time limit.
base::Result<std::unique_ptr<base::Stream>> dialWake(const base::Context& ctx, const std::string& address) {
  BASE_ASSIGN_OR_RETURN(base::Conn conn, NotificationWakeDial(ctx, address));
  // The ping writer pulls the read deadline to end a blocked read.
  BASE_RETURN_IF_ERROR(conn.EnableDeadlineWakeups());
  // Both limits are set on the raw connection before it is wrapped, so they also cover TLS layers
  // put on top. They belong to the opening only, and openWakeSocket lifts them once the upgrade is
  // accepted.
  conn.SetCancelFd(ctx.DoneFd());
  conn.SetDeadline(base::DeadlineAfter(kWakeOpenTimeout));
  return base::MakeConnStream(std::move(conn));
}

// The proxy's connection: plain for "http", TLS with the proxy's host for
// "https".
base::Result<std::unique_ptr<base::Stream>> openNotificationProxyConnection(const base::Context& ctx,
                                                                            const NotificationTransport& transport,
                                                                            const base::URL& proxy) {
  if (proxy.scheme != "http" && proxy.scheme != "https") {
    return std::unexpected(base::Error::New("unsupported notification proxy scheme"));
  }
  BASE_ASSIGN_OR_RETURN(std::string address, notificationURLDialAddress(proxy));
  BASE_ASSIGN_OR_RETURN(auto stream, dialWake(ctx, address));
  if (proxy.scheme == "http") return stream;
  return base::TLSClient(std::move(stream), wakeTLSConfig(transport, proxy.Hostname()));
}

// A CONNECT tunnel to address through the proxy's stream.
base::Error connectNotificationWakeProxy(base::Stream& proxy, const std::string& address,
                                         const std::string& proxyAuth) {
  // address already has its port, and brackets for IPv6, as CONNECT requires: "example.test:443"
  // gives "CONNECT example.test:443 HTTP/1.1".
  std::string req = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
  if (!proxyAuth.empty()) req += "Proxy-Authorization: " + proxyAuth + "\r\n";
  req += "\r\n";
  BASE_RETURN_IF_ERROR(proxy.Write(req));
  // This reader lives only for this call, while the TLS client later reads the stream directly.
  // Bytes left in its buffer would be lost to that client, which is why the buffer must be empty
  // before the tunnel is used.
  base::BufferedReader reader([&](std::span<char> b) { return proxy.Read(b); });
  BASE_ASSIGN_OR_RETURN(base::HTTPReplyHead head, readReplyHead(reader));
  if (head.Status != 200) return MakeNotificationHTTPError(head.Status, "");
  // The server speaks only after the client's TLS hello: anything already
  // here did not come from it.
  if (reader.Buffered() > 0) return base::Error::New("unexpected bytes after the proxy's CONNECT reply");
  return {};
}

// Chooses one of three routes. Without a proxy it dials the service, adding TLS for wss. With a
// proxy and ws, the proxy gets the handshake itself in absolute form. With a proxy and wss, a
// CONNECT tunnel comes first and TLS to the service runs inside it.
base::Result<WakeConnection> openNotificationWakeConnection(const base::Context& ctx,
                                                            const NotificationTransport& transport,
                                                            const base::URL& u) {
  BASE_ASSIGN_OR_RETURN(std::string addr, notificationURLDialAddress(u));
  WakeConnection c;
  c.target = u.EscapedPath();
  if (c.target.empty()) c.target = "/";
  if (!u.raw_query.empty()) c.target += "?" + u.raw_query;
  const bool tls = u.scheme == "wss";
  // Proxy selection works on http and https URLs, so ws is presented as http and wss as https; a
  // wss URL is therefore matched against HTTPS_PROXY. This form also becomes the absolute request
  // target below.
  base::URL httpForm = u;
  httpForm.scheme = tls ? "https" : "http";
  BASE_ASSIGN_OR_RETURN(auto proxy,
                        transport.Proxy ? transport.Proxy(httpForm) : notificationProxyFromEnvironment(httpForm));
  if (!proxy) {
    BASE_ASSIGN_OR_RETURN(c.stream, dialWake(ctx, addr));
    if (tls) {
      BASE_ASSIGN_OR_RETURN(c.stream, base::TLSClient(std::move(c.stream), wakeTLSConfig(transport, u.Hostname())));
    }
    return c;
  }
  BASE_ASSIGN_OR_RETURN(c.stream, openNotificationProxyConnection(ctx, transport, *proxy));
  const std::string proxyAuth = notificationProxyAuthorization(*proxy);
  if (!tls) {
    c.target = httpForm.String();  // absolute form: the proxy forwards it
    c.proxyAuth = proxyAuth;
    return c;
  }
  if (base::Error err = connectNotificationWakeProxy(*c.stream, addr, proxyAuth)) {
    (void)c.stream->Close();
    return std::unexpected(err);
  }
  BASE_ASSIGN_OR_RETURN(c.stream, base::TLSClient(std::move(c.stream), wakeTLSConfig(transport, u.Hostname())));
  return c;
}

base::Result<std::unique_ptr<WakeSession>> openWakeSocket(const base::Context& ctx, const base::URL& u,
                                                          const std::string& secret, const std::string& userAgent,
                                                          const NotificationTransport& transport,
                                                          std::string profileKey) {
  BASE_ASSIGN_OR_RETURN(WakeConnection c, openNotificationWakeConnection(ctx, transport, u));
  // The session owns the stream from here: every failure below closes it.
  auto session = std::make_unique<WakeSession>(std::move(c.stream), std::move(profileKey));
  // The WebSocket handshake requires a fresh 16-byte nonce, 24 characters in base64. The same key
  // is kept for checking the server's accept value.
  BASE_ASSIGN_OR_RETURN(std::string rawKey, base::RandomBytes(16));
  const std::string key = base::Base64StdEncode(rawKey);
  std::string hs = "GET " + c.target + " HTTP/1.1\r\nHost: " + u.host +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: " + key + "\r\nAuthorization: Bearer " + secret +
                   "\r\nUser-Agent: " + userAgent + "\r\n";
  if (!c.proxyAuth.empty()) hs += "Proxy-Authorization: " + c.proxyAuth + "\r\n";
  hs += "\r\n";
  // Writing past lc is fine at this point, because the ping writer has not been started and
  // nothing else can interleave with the request.
  BASE_RETURN_IF_ERROR(session->conn->Write(hs));
  // The head is read through the session's own reader, not a temporary one: the server may send
  // its first frames right behind the 101 reply, and they stay buffered for the frame loop.
  BASE_ASSIGN_OR_RETURN(base::HTTPReplyHead head, readReplyHead(session->reader));
  BASE_RETURN_IF_ERROR(detail::checkNotificationWakeUpgrade(head, key));
  // The socket outlives both the opening limit and the context it was opened under. Leaving either
  // in place would end a healthy connection after ten seconds, or tie it to a finished call;
  // WaitNotificationWake sets its own limits for each call.
  session->conn->SetDeadline(base::NoDeadline);
  session->conn->SetCancelFd(-1);
  return session;
}

}  // namespace

namespace detail {

// The status is checked first, so a refusal such as 401 becomes an HTTP error rather than a
// complaint about missing upgrade headers.
base::Error checkNotificationWakeUpgrade(const base::HTTPReplyHead& head, std::string_view key) {
  if (head.Status != 101) return MakeNotificationHTTPError(head.Status, "");
  auto upgrade = head.Values("upgrade");
  if (upgrade.empty() || base::ToLowerASCII(upgrade[0]) != "websocket") {
    return base::Error::New("invalid websocket upgrade response");
  }
  // Connection is a token list, so "keep-alive, Upgrade" has to pass; comparing the whole value
  // would refuse it.
  if (!base::headerContainsToken(head.Values("connection"), "upgrade")) {
    return base::Error::New("invalid websocket connection response");
  }
  auto accept = head.Values("sec-websocket-accept");
  // The accept value is derived from the key sent, so a match shows that the reply answers this
  // handshake and is not a stored or unrelated 101.
  if (accept.empty() || accept[0] != base::webSocketAcceptValue(key)) {
    return base::Error::New("invalid websocket accept response");
  }
  return {};
}

// Turns one frame into an action without touching the socket or the cursor, which leaves every
// side effect to the wait loop. Text that is not a wake, and opcodes without a case here, leave
// the action's kind at its default.
notificationWakeFrameAction classifyNotificationWakeFrame(const base::WebSocketFrame& frame) {
  using Kind = notificationWakeFrameAction::Kind;
  notificationWakeFrameAction out;
  switch (frame.Opcode) {
    case base::kWebSocketText: {
      // With exceptions turned off, malformed JSON yields a discarded value, which is not an
      // object and so takes the same exit as an array or a bare number.
      auto v = nlohmann::json::parse(frame.Payload, nullptr, false);
      if (!v.is_object()) return out;
      NotificationWake& w = out.wake;
      w.Type = base::JSONStringMember(v, "type");
      if (w.Type != "notification_wake") {
        out.wake = {};
        return out;
      }
      w.WakeID = base::JSONStringMember(v, "wake_id");
      w.NewestNotificationID = base::JSONStringMember(v, "newest_notification_id");
      // Only integers count: 3 is taken, while 3.0 and "3" leave UnreadCount at its initial value.
      if (auto it = v.find("unread_count"); it != v.end() && it->is_number_integer()) {
        // A count above int64's range is no count.
        if (!(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
          w.UnreadCount = it->get<int64_t>();
        }
      }
      // Zero and negative counts both mean nothing unread, and the wake's ids are then cleared so
      // that they cannot be used by mistake.
      out.kind = w.UnreadCount > 0 ? Kind::kWake : Kind::kNothingUnread;
      if (out.kind == Kind::kNothingUnread) out.wake = {};
      return out;
    }
    case base::kWebSocketClose:
      out.kind = Kind::kClosed;
      out.closed = errNotificationWakeResponseUncertain;
      if (frame.Payload.size() >= 2) {
        // The close code is the payload's first two bytes, high byte first: 0x03 0xE8 gives 768 +
        // 232 = 1000. Without the casts, 0xE8 would be negative where char is signed and would
        // spoil the result. A shorter payload keeps the uncertain error.
        int code = (static_cast<uint8_t>(frame.Payload[0]) << 8) | static_cast<uint8_t>(frame.Payload[1]);
        if (code == 4431) out.closed = errNotificationWakeAgentAuthRevoked;
        if (code == 4435) out.closed = errNotificationWakeDeliveryCursorInvalid;
      }
      return out;
    case base::kWebSocketPing:
      out.kind = Kind::kPing;
      return out;
    default:
      return out;
  }
}

}  // namespace detail

base::Result<std::string> notificationURLDialAddress(const base::URL& u) {
  std::string host = u.Hostname();
  std::string port = u.Port();
  if (port.empty()) {
    if (u.scheme == "ws" || u.scheme == "http") port = "80";
    else if (u.scheme == "wss" || u.scheme == "https") port = "443";
  }
  if (host.empty() || port.empty()) return std::unexpected(base::Error::New("invalid notification base url"));
  // A colon in the bare host can only be IPv6, which needs brackets to keep the port apart:
  // "2001:db8::1" becomes "[2001:db8::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// An empty result means no credentials, and callers then leave the header out. A user without a
// password still gives a value, built from "user:".
std::string notificationProxyAuthorization(const base::URL& proxy) {
  if (!proxy.user) return "";
  return "Basic " + base::Base64StdEncode(proxy.user->username + ":" + proxy.user->password);
}

namespace {

std::string envFirst(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v = base::Getenv(name);
    // A variable that is set but empty counts as unset, so an empty HTTPS_PROXY falls through to
    // https_proxy.
    if (!v.empty()) return v;
  }
  return "";
}

// Whether one NO_PROXY entry exempts host (lower case) at port.
bool noProxyEntryMatches(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  std::string entryPort;
  // An entry such as "example.test:8080" exempts that port only; an entry without a port exempts
  // the host at every port.
  if (auto hp = base::SplitHostPort(entry)) {
    entry = hp->first;
    entryPort = hp->second;
  }
  if (!entryPort.empty() && entryPort != port) return false;
  // "*.example.test" is reduced to ".example.test", which matches both "api.example.test" and
  // "example.test".
  if (base::HasPrefix(entry, "*.")) entry = entry.substr(1);
  if (base::HasPrefix(entry, ".")) return host.ends_with(entry) || host == entry.substr(1);
  // The added dot keeps the match on a label boundary: "example.test" covers "api.example.test"
  // but not "myexample.test".
  return host == entry || host.ends_with("." + entry);
}

}  // namespace

// An empty optional means connect directly; an error means a proxy is configured but unusable, and
// the caller fails rather than going around it. Local and loopback hosts skip the proxy before any
// variable is read.
base::Result<std::optional<base::URL>> notificationProxyFromEnvironment(const base::URL& u) {
  const std::string host = base::ToLowerASCII(u.Hostname());
  if (host.empty() || host == "localhost" || base::IsLoopbackIP(host)) return std::optional<base::URL>();
  std::string value = u.scheme == "https" ? envFirst({"HTTPS_PROXY", "https_proxy"})
                                          : envFirst({"HTTP_PROXY", "http_proxy"});
  if (value.empty()) return std::optional<base::URL>();
  BASE_ASSIGN_OR_RETURN(std::string address, notificationURLDialAddress(u));
  // The last colon is the one before the port, even for a bracketed IPv6 address whose host part
  // has colons of its own.
  const std::string port = address.substr(address.rfind(':') + 1);
  std::string exempt = envFirst({"NO_PROXY", "no_proxy"});
  // rest is a view into exempt, which must outlive the loop. The last entry has no comma: substr
  // then takes everything left and the break ends the loop. Blank entries, as in "a,,b", match
  // nothing.
  for (std::string_view rest = exempt; !rest.empty();) {
    auto comma = rest.find(',');
    std::string entry = base::ToLowerASCII(base::TrimSpace(rest.substr(0, comma)));
    if (!entry.empty() && noProxyEntryMatches(entry, host, port)) return std::optional<base::URL>();
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto proxy = base::ParseURL(value);
  if (!proxy || proxy->host.empty()) return std::unexpected(base::Error::New("invalid notification proxy address"));  // the value may hold a password
  return std::optional<base::URL>(std::move(*proxy));
}

// Reads the delivery contract and its cursor out of kinds and ignores other entries. Both or
// neither must be present. Repeating the contract entry is harmless, but a second cursor is
// refused even when it equals the first.
base::Result<std::string> buildNotificationWakeURL(std::string_view base, const std::vector<std::string>& kinds) {
  bool contract = false;
  std::optional<std::string> cursor;
  int cursors = 0;
  for (const std::string& k : kinds) {
    if (k == "native_codex_v1") contract = true;
    if (base::HasPrefix(k, "native_cursor:")) {
      // 14 is the length of "native_cursor:", so c is whatever follows the colon.
      std::string c = k.substr(14);
      if (!BusPatterns().deliveryCursorPattern.FullMatch(c) || ++cursors > 1) {
        return std::unexpected(base::Error::New("invalid native Codex delivery cursor contract"));
      }
      cursor = std::move(c);
    }
  }
  if (contract != cursor.has_value()) {
    return std::unexpected(base::Error::New("native Codex delivery contract and cursor must be provided together"));
  }
  base::QueryValues q{{"client", "daemon"}};
  if (cursor) {
    q.emplace_back("delivery_contract", "native_codex_v1");
    q.emplace_back("delivery_cursor", *cursor);
  }
  BASE_ASSIGN_OR_RETURN(std::string url, buildNotificationURL(base, "/agents/me/notifications/connect", q));
  if (base::HasPrefix(url, "http://")) return "ws://" + url.substr(7);
  if (base::HasPrefix(url, "https://")) return "wss://" + url.substr(8);
  return std::unexpected(base::Error::New("invalid notification base url"));
}

// Reuses the cursor's socket or opens one, then reads frames until one holds a wake that is not
// suppressed. A success always carries a wake; every other way out is an error. Once a socket is
// open, each error path also drops it from the cursor, so the next call starts on a new
// connection.
base::Result<std::optional<NotificationWake>> HTTPNotificationClient::WaitNotificationWake(
    const base::Context& ctx, NotificationWakeCursor& cursor, const std::vector<std::string>& kinds,
    const AgentProfile& profile) {
  BASE_RETURN_IF_ERROR(validateNotificationProfile(profile));
  BASE_ASSIGN_OR_RETURN(std::string wakeURL, buildNotificationWakeURL(profile.BaseURL, kinds));
  auto parsed = base::ParseURL(wakeURL);
  if (!parsed) return std::unexpected(base::Error::New("invalid notification base url"));
  // The key decides whether a kept socket may be reused, so a change of URL, contract, cursor,
  // handle or secret opens a new one. The NUL separators keep "ab" + "c" distinct from "a" + "bc";
  // they are built by length because appending a "\0" literal would add nothing.
  std::string profileKey = wakeURL + std::string(1, '\0') + profile.Handle + std::string(1, '\0') + profile.AgentSecret;
  const auto& ended = detail::errNotificationWakeEndedBeforeResponse;
  const auto& uncertain = detail::errNotificationWakeResponseUncertain;
  auto failTransport = [&]() -> base::Result<std::optional<NotificationWake>> {
    // The context is looked at when the failure is reported, so a read or write cut short by the
    // context ending counts as ended, and other failures leave the outcome uncertain.
    return std::unexpected(base::Errorf("%w: %w", ctx.Done() ? ended : uncertain, wakeTransportError()));
  };

  auto* session = dynamic_cast<WakeSession*>(cursor.session().get());
  if (cursor.session() && (!session || session->profileKey != profileKey)) {
    // A full reset, not resetSession: the observed wake and the suppression source belong to the
    // profile being left and must not affect wakes of the new one.
    cursor.reset();
    session = nullptr;
  }
  bool fresh = false;
  if (!session) {
    auto opened = openWakeSocket(ctx, *parsed, profile.AgentSecret, userAgent(), transport_, profileKey);
    if (!opened) return failTransport();
    std::shared_ptr<WakeSession> s(std::move(*opened));
    session = s.get();
    cursor.setSession(std::move(s));
    // Must come before any frame of the new socket is judged, or releases from before the
    // reconnect could still suppress its first wakes.
    if (cursor.rebaseSuppressionOnNextSession()) {
      if (auto source = cursor.suppressionSource()) source->rebase(&cursor);
      cursor.clearRebaseSuppressionOnNextSession();
    }
    fresh = true;
  }
  // Keeps the session alive to the end of the call, since resetSession drops the cursor's
  // reference while the raw session pointer is still in scope. It is declared before unwatch, so
  // it is destroyed after it.
  std::shared_ptr<NotificationWakeConnection> held = cursor.session();
  // The call's context watcher: a context that ends makes every wait of the
  // connection (reads and writes) return at once.
  session->conn->SetCancelFd(ctx.DoneFd());
  // Leaves a kept socket free of this call's context and time limits, because the next call may
  // come with another context. After a reset the cursor no longer holds this session, and there is
  // nothing to restore.
  struct Unwatch {
    NotificationWakeCursor& cursor;
    const std::shared_ptr<NotificationWakeConnection>& held;
    WakeSession* s;
    ~Unwatch() {
      if (cursor.session() == held) {
        s->conn->SetCancelFd(-1);
        s->conn->SetReadDeadline(base::NoDeadline);
        s->lc.clearWriteDeadline();
      }
    }
  } unwatch{cursor, held, session};

  if (fresh) {
    if (session->lc.writeFrame(base::kWebSocketText, R"({"type":"ping"})")) {
      cursor.resetSession();
      return failTransport();
    }
    // Started once per socket and only after the first ping went out, so a socket that failed at
    // once never gets a writer task.
    session->startWriter(transport_.WakePingInterval);
  }
  while (true) {
    if (ctx.Done()) break;
    if (base::Error werr = session->takeWriterError()) {
      cursor.resetSession();
      return std::unexpected(base::Errorf("%w: %w", uncertain, wakeTransportError()));
    }
    // Renewed on each pass, so the limit is the longest silence between frames, not the length of
    // the call; a frame that is skipped also restarts it.
    session->conn->SetReadDeadline(base::DeadlineAfter(transport_.WakeReadTimeout));
    auto frame = base::readWebSocketServerFrameWithLimit(session->reader, detail::kNotificationWakeFrameLimit);
    if (!frame) {
      // A failed read may have consumed part of a frame, after which the stream can no longer be
      // split into frames, so the socket is dropped rather than read again.
      cursor.resetSession();
      return failTransport();
    }
    detail::notificationWakeFrameAction action = detail::classifyNotificationWakeFrame(*frame);
    switch (action.kind) {
      case detail::notificationWakeFrameAction::Kind::kSkip:
        continue;
      case detail::notificationWakeFrameAction::Kind::kNothingUnread:
        cursor.clearObservedWake();
        continue;
      case detail::notificationWakeFrameAction::Kind::kWake: {
        NotificationWake& w = action.wake;
        // This can block while a matching release is still in flight, which is why the context is
        // passed in and its end is reported separately.
        auto [suppress, ctxEnded] =
            cursor.shouldSuppressContext(ctx, w.Type, w.WakeID, w.UnreadCount, w.NewestNotificationID);
        if (ctxEnded) {
          cursor.resetSession();
          return std::unexpected(base::Errorf("%w: %w", ended, ctx.Err()));
        }
        if (suppress) continue;
        // Recorded before the return because a later prepareCandidate ties its release to this
        // tuple, and before w is moved from, while its strings are still intact. Suppressed wakes
        // skip this and leave the earlier record in place.
        cursor.observe(w.Type, w.WakeID, w.UnreadCount, w.NewestNotificationID, held);
        return std::optional<NotificationWake>(std::move(w));
      }
      case detail::notificationWakeFrameAction::Kind::kClosed:
        cursor.resetSession();
        return std::unexpected(action.closed);
      case detail::notificationWakeFrameAction::Kind::kPing:
        // A pong must echo the ping's payload. It goes through lc because the ping writer may be
        // sending at the same moment.
        if (session->lc.writeFrame(base::kWebSocketPong, frame->Payload)) {
          cursor.resetSession();
          return failTransport();
        }
        continue;
    }
  }
  cursor.resetSession();
  return std::unexpected(base::Errorf("%w: %w", ended, ctx.Err()));
}

}  // namespace pellmorbus
