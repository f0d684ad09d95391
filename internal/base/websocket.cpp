/*
 * Speaks the client side of WebSocket, from the opening HTTP handshake to single frames. Incoming
 * bytes pass through one BufferedReader: the reply head is read from it line by line, then frames,
 * so the same reader must be kept after the handshake or bytes it already holds are lost. Outgoing
 * frames are masked with a fresh key and written in pieces, which lockedConn keeps together under
 * a mutex. The dial ties these to a context: a watch shuts the socket down when the context ends,
 * and guards undo the watch, the timer and, on failure, the connection.
 */
#include "internal/base/websocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/http.h"
#include "internal/base/text.h"
#include "internal/base/tls.h"
#include "internal/base/url.h"

namespace base {

// Called only with the buffer used up, since unread bytes would be overwritten. Both indices go to
// zero before the read, so a failed read leaves the buffer empty rather than pointing at old
// bytes.
Error BufferedReader::fill() {
  begin_ = end_ = 0;
  auto n = read_(std::span<char>(buf_, kBufferSize));
  if (!n) return n.error();
  end_ = *n;
  return {};
}

Error BufferedReader::ReadFull(std::span<char> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      // Large reads go straight to the caller's buffer.
      if (out.size() - done >= kBufferSize) {
        // Only reached with the buffer empty, which keeps the bytes in order. Asked for 10,000
        // bytes and given 7,000, the loop finds 3,000 left and goes through fill instead.
        auto n = read_(out.subspan(done));
        if (!n) return n.error();
        done += *n;
        continue;
      }
      if (Error err = fill()) return err;
    }
    size_t take = std::min(end_ - begin_, out.size() - done);
    std::memcpy(out.data() + done, buf_ + begin_, take);
    begin_ += take;
    done += take;
  }
  return {};
}

// Gathers a line over as many fills as it takes. The limit counts the line feed: max_len 5 accepts
// "abcd\n" and refuses "abcde\n". A stream that ends before a line feed gives the source's error,
// and the partial line is dropped.
Result<std::string> BufferedReader::ReadLine(size_t max_len) {
  std::string line;
  while (true) {
    if (begin_ == end_) {
      if (Error err = fill()) return std::unexpected(err);
    }
    const char* start = buf_ + begin_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : end_ - begin_;
    if (line.size() + take > max_len) return std::unexpected(Errorf("%w", ErrLineTooLong));
    line.append(start, take);
    begin_ += take;
    if (nl) return line;
  }
}

Error writeWebSocketClientFrame(const ByteWriteFunc& w, uint8_t opcode, std::string_view payload) {
  if (payload.size() > kWebSocketMaxClientPayload) return Error::New("websocket payload is too large");
  char header[4];
  size_t headerLen = 2;
  header[0] = static_cast<char>(0x80 | (opcode & 0x0f));
  if (payload.size() < 126) {
    header[1] = static_cast<char>(0x80 | payload.size());
  } else {
    // 126 announces a 2-byte length, high byte first: 300 bytes give 254, 1, 44.
    header[1] = static_cast<char>(0x80 | 126);
    header[2] = static_cast<char>((payload.size() >> 8) & 0xff);
    header[3] = static_cast<char>(payload.size() & 0xff);
    headerLen = 4;
  }
  uint8_t key[4];
  // Drawn before the first write, so a failure here leaves the sink untouched. A write that fails
  // further down may leave part of a frame behind.
  if (Error err = RandomBytes(std::span<uint8_t>(key, 4))) return err;
  std::string masked(payload);
  for (size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ key[i % 4]);
  if (Error err = w(std::string_view(header, headerLen))) return err;
  if (Error err = w(std::string_view(reinterpret_cast<const char*>(key), 4))) return err;
  if (masked.empty()) return {};
  return w(masked);
}

Result<WebSocketFrame> readWebSocketServerFrameWithLimit(BufferedReader& r, int64_t limit) {
  if (limit <= 0) return std::unexpected(Error::New("invalid websocket frame limit"));
  unsigned char head[2];
  if (Error err = r.ReadFull(std::span<char>(reinterpret_cast<char*>(head), 2))) return std::unexpected(err);
  WebSocketFrame f;
  f.Fin = (head[0] & 0x80) != 0;
  f.Opcode = head[0] & 0x0f;
  bool masked = (head[1] & 0x80) != 0;
  // Up to 125 the seven bits are the length itself; 126 and 127 say that 2 or 8 bytes follow with
  // the real one, high byte first, so 0x01 0x2c reads as 300.
  uint64_t len = head[1] & 0x7f;
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (Error err = r.ReadFull(std::span<char>(reinterpret_cast<char*>(ext), n))) return std::unexpected(err);
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  // The unsigned test comes first: a length with the top bit set would turn negative in the cast
  // and pass the limit. After this error the payload is still unread, so the reader no longer
  // stands at a frame boundary.
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || static_cast<int64_t>(len) > limit) {
    return std::unexpected(Error::New("websocket frame is too large"));
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) {
    if (Error err = r.ReadFull(std::span<char>(reinterpret_cast<char*>(key), 4))) return std::unexpected(err);
  }
  // The payload grows as its bytes arrive: a header that claims more than
  // the peer sends costs no more memory than what was sent.
  constexpr size_t kChunk = 64 * 1024;
  while (f.Payload.size() < len) {
    const size_t have = f.Payload.size();
    const size_t n = std::min<uint64_t>(kChunk, len - have);
    f.Payload.resize(have + n);
    if (Error err = r.ReadFull(std::span<char>(f.Payload.data() + have, n))) return std::unexpected(err);
  }
  if (masked) {
    for (size_t i = 0; i < f.Payload.size(); ++i) f.Payload[i] = static_cast<char>(f.Payload[i] ^ key[i % 4]);
  }
  return f;
}

Result<WebSocketFrame> readWebSocketServerFrame(BufferedReader& r) {
  return readWebSocketServerFrameWithLimit(r, kWebSocketMaxServerPayload);
}

bool headerContainsToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = TrimSpace(rest.substr(0, comma));
      if (piece.size() == token.size() && ToLowerASCII(piece) == ToLowerASCII(token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Hashes the key as the Base64 text sent in the header, not its decoded bytes, and encodes the raw
// 20-byte digest, which gives 28 characters.
std::string webSocketAcceptValue(std::string_view key) {
  return Base64StdEncode(SHA1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

std::vector<std::string> HTTPReplyHead::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers)
    if (k == name) out.push_back(v);
  return out;
}

Result<HTTPReplyHead> ReadHTTPReplyHead(BufferedReader& r, size_t max_bytes) {
  const Error tooLarge = Error::New("HTTP reply head is too large");
  // One budget for the whole head, line ends included: each line read takes its size off, so many
  // short lines hit the bound as surely as one long one.
  size_t left = max_bytes;
  // One line within what is left of the bound.
  auto line = [&]() -> Result<std::string> {
    auto l = r.ReadLine(left);
    if (!l && Is(l.error(), ErrLineTooLong)) return std::unexpected(tooLarge);
    if (l) left -= l->size();
    return l;
  };
  BASE_ASSIGN_OR_RETURN(std::string status, line());
  std::string_view text = TrimSpace(status);
  auto sp = text.find(' ');
  if (!HasPrefix(text, "HTTP/1.") || sp == std::string_view::npos) {
    return std::unexpected(Error::New("malformed HTTP reply"));
  }
  std::string_view code = TrimSpace(text.substr(sp + 1)).substr(0, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(Error::New("malformed HTTP reply"));
  }
  HTTPReplyHead head;
  head.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  while (true) {
    BASE_ASSIGN_OR_RETURN(std::string raw, line());
    std::string_view l = TrimSpace(raw);
    if (l.empty()) return head;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    head.Headers.emplace_back(ToLowerASCII(TrimSpace(l.substr(0, colon))), std::string(TrimSpace(l.substr(colon + 1))));
  }
}

// The lock covers the deadline and all the writes of the frame, so frames from several threads do
// not mix and one thread cannot clear another's deadline midway. A zero or negative timeout_
// leaves the stream's deadline alone.
Error lockedConn::writeFrame(uint8_t opcode, std::string_view payload) {
  std::lock_guard lock(mu_);
  bool timed = timeout_ > std::chrono::nanoseconds::zero();
  if (timed) conn_.SetWriteDeadline(DeadlineAfter(timeout_));
  Error err = writeWebSocketClientFrame([this](std::string_view d) { return conn_.Write(d); }, opcode, payload);
  if (timed) conn_.SetWriteDeadline(NoDeadline);
  return err;
}

void lockedConn::clearWriteDeadline() {
  std::lock_guard lock(mu_);
  conn_.SetWriteDeadline(NoDeadline);
}

// ---- The live events socket ----

namespace {

constexpr size_t kLiveReplyHeadLimit = 64 * 1024;

// Leaves deadlines and the watch as the dial found them on every path out,
// and closes the stream unless the dial succeeded.
struct liveDialGuard {
  std::function<void()> stopWatch;
  // Points at the owner, not the stream, because the TLS step replaces the stream; the guard sees
  // whichever one is held at the end, or null.
  std::unique_ptr<Stream>* stream = nullptr;
  bool ok = false;
  ~liveDialGuard() {
    if (stopWatch) stopWatch();
    if (!ok && stream && *stream) (void)(*stream)->Close();
  }
};

}  // namespace

Result<std::string> buildLiveEventsURL(std::string_view base_url, std::string_view cursor) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  BASE_ASSIGN_OR_RETURN(URL u, ParseURL(std::string(base_url) + "/auth/library-sync/events"));
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else {
    return std::unexpected(Error::New("invalid live sync base url"));
  }
  QueryValues q{{"v", "1"}};
  if (!cursor.empty()) q.emplace_back("cursor", std::string(cursor));
  u.raw_query = EncodeQuery(q);
  u.force_query = false;
  return u.String();
}

Result<std::function<void()>> closeConnOnContextDone(const Context& ctx, const Conn& conn) {
  // The watch holds a descriptor of its own for the socket, so a shutdown
  // can never reach another file that reused the number after the caller
  // closed the connection.
  struct watch {
    std::mutex mu;
    int fd = -1;
  };
  auto w = std::make_shared<watch>();
  // shutdown acts on the socket behind both descriptors, so calling it through the duplicate also
  // wakes reads and writes on conn.
  w->fd = ::fcntl(conn.fd(), F_DUPFD_CLOEXEC, 0);
  if (w->fd < 0) return std::unexpected(Error::FromErrno("dup", errno));
  Context::StopFunc stop = ctx.AfterFunc([w] {
    std::lock_guard lock(w->mu);
    if (w->fd >= 0) ::shutdown(w->fd, SHUT_RDWR);
  });
  // The callback may already be running when stop is called; the lock waits for it to finish, and
  // fd = -1 turns a later callback, or a second call of this function, into a no-op.
  return std::function<void()>([w, stop] {
    (void)stop();
    std::lock_guard lock(w->mu);
    if (w->fd >= 0) ::close(w->fd);
    w->fd = -1;
  });
}

Result<LiveWebSocket> dialLiveWebSocket(const Context& parent, const HTTPClient* client, std::string_view events_url,
                                        std::string_view api_key) {
  Context ctx = parent;
  CancelFunc cancel = [] {};
  if (client && client->Timeout() > std::chrono::milliseconds::zero()) {
    auto timed = WithTimeout(parent, client->Timeout());
    ctx = timed.ctx;
    cancel = timed.cancel;
  }
  // Declared before the guard below and so destroyed after it: the watch is stopped before cancel
  // ends ctx. The other way round, a successful dial under a time-out would shut down its own
  // socket on return.
  struct cancelOnReturn {
    CancelFunc& f;
    ~cancelOnReturn() { f(); }
  } cancelGuard{cancel};

  BASE_ASSIGN_OR_RETURN(URL u, ParseURL(events_url));
  const bool tls = u.scheme == "wss";
  std::string address = u.host;
  const bool bracketed = !address.empty() && address.front() == '[' && address.back() == ']';
  if (address.find(':') == std::string::npos || bracketed) address += tls ? ":443" : ":80";

  std::chrono::nanoseconds dialLimit{0};
  std::optional<NetDeadline> deadline;
  if (auto dl = ctx.Deadline()) {
    dialLimit = *dl - std::chrono::system_clock::now();
    // Zero is also what DialTCP gets when there is no deadline, so a spent one must be refused
    // here. ctx.Err() may still be empty at this moment, hence the fallback.
    if (dialLimit <= std::chrono::nanoseconds::zero()) return std::unexpected(ctx.Err() ? ctx.Err() : ErrContextDeadlineExceeded);
    deadline = DeadlineAfter(dialLimit);
  }
  if (Error err = ctx.Err()) return std::unexpected(err);
  BASE_ASSIGN_OR_RETURN(Conn conn, DialTCP(address, dialLimit));

  LiveWebSocket ws;
  liveDialGuard guard;
  guard.stream = &ws.Conn;
  if (deadline) conn.SetDeadline(*deadline);
  BASE_ASSIGN_OR_RETURN(guard.stopWatch, closeConnOnContextDone(ctx, conn));
  ws.Conn = MakeConnStream(std::move(conn));
  if (tls) {
    // TLSClient closes the connection itself when the handshake fails.
    auto wrapped = TLSClient(std::move(ws.Conn), TLSClientConfig{.ServerName = u.Hostname()});
    if (!wrapped) return std::unexpected(wrapped.error());
    ws.Conn = std::move(*wrapped);
  }
  // Taken after the TLS wrap so that the reader gets decrypted bytes. The pointer stays good when
  // ws moves, since only the owning pointer moves.
  Stream* stream = ws.Conn.get();
  ws.Reader = std::make_unique<BufferedReader>([stream](std::span<char> b) { return stream->Read(b); });

  BASE_ASSIGN_OR_RETURN(std::string rawKey, RandomBytes(16));
  const std::string key = Base64StdEncode(rawKey);
  std::string target = u.EscapedPath();
  if (target.empty()) target = "/";
  if (!u.raw_query.empty()) target += "?" + u.raw_query;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + u.host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: " + key + "\r\nAuthorization: Bearer " + std::string(api_key) +
                        "\r\nUser-Agent: pellmor-sync/live\r\n\r\n";
  BASE_RETURN_IF_ERROR(ws.Conn->Write(request));
  BASE_ASSIGN_OR_RETURN(HTTPReplyHead head, ReadHTTPReplyHead(*ws.Reader, kLiveReplyHeadLimit));
  if (head.Status != 101) return std::unexpected(Errorf("live sync websocket failed: HTTP %d", head.Status));
  auto upgrade = head.Values("upgrade");
  if (upgrade.empty() || ToLowerASCII(upgrade.front()) != "websocket" ||
      !headerHasToken(head.Values("connection"), "upgrade")) {
    return std::unexpected(Error::New("invalid live sync websocket upgrade response"));
  }
  auto accept = head.Values("sec-websocket-accept");
  if (accept.empty() || accept.front() != webSocketAcceptValue(key)) {
    return std::unexpected(Error::New("invalid live sync websocket accept response"));
  }
  // The dial's deadline would otherwise cut off reads long after the handshake.
  ws.Conn->SetDeadline(NoDeadline);
  guard.ok = true;
  return ws;
}

// ordered_json keeps type in front of cursor. dump throws on text that is not UTF-8, and the ping
// then goes out without a cursor instead of failing.
std::string livePingPayload(std::string_view cursor) {
  nlohmann::ordered_json msg{{"type", "ping"}};
  if (!cursor.empty()) msg["cursor"] = cursor;
  try {
    return msg.dump();
  } catch (const nlohmann::json::exception&) {
    // A cursor that is not UTF-8 cannot be written as JSON text.
    return R"({"type":"ping"})";
  }
}

}  // namespace base
