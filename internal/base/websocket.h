// The client side of WebSocket framing (RFC 6455) without a WebSocket
// library: one masked client frame written, one server frame read up to a
// size limit, the reply head and token test of the opening handshake, and
// lockedConn, which writes whole frames one at a time under a write
// deadline. Message reassembly, control-frame rules and close handling belong
// to the callers. Below them, the live events socket of library sync: its
// URL, its dial and handshake (plain or TLS) and its keep-alive text.
//
// The frame functions work on any byte sink and source (a connection, the
// pipes of a child process):
//   base::BufferedReader in([&](std::span<char> b) { return conn.Read(b); });
//   auto frame = base::readWebSocketServerFrameWithLimit(in, 65536);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/stream.h"

namespace base {

class HTTPClient;

// Writes all of data or fails.
using ByteWriteFunc = std::function<Error(std::string_view data)>;
// Reads at least one byte into buf (end of stream: an error matching ErrEOF).
using ByteReadFunc = std::function<Result<size_t>(std::span<char> buf)>;

// Reads through a 4,096-byte buffer; bytes after what a call asked for stay
// buffered for the next call.
class BufferedReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit BufferedReader(ByteReadFunc read) : read_(std::move(read)) {}

  // Fills out exactly, or gives the source's error (end of stream midway
  // included).
  Error ReadFull(std::span<char> out);
  // Up to and including the next line feed; longer than max_len gives an
  // error matching ErrLineTooLong.
  Result<std::string> ReadLine(size_t max_len);
  size_t Buffered() const { return end_ - begin_; }

 private:
  Error fill();
  ByteReadFunc read_;
  char buf_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
};

inline constexpr uint8_t kWebSocketText = 1;
inline constexpr uint8_t kWebSocketBinary = 2;
inline constexpr uint8_t kWebSocketClose = 8;
inline constexpr uint8_t kWebSocketPing = 9;
inline constexpr uint8_t kWebSocketPong = 10;
// The largest payload a client frame is written with (no 8-byte lengths).
inline constexpr size_t kWebSocketMaxClientPayload = 65535;

// One final, masked frame: header, key (from the secure random source) and
// the masked payload, as three writes. "websocket payload is too large" for
// more than 65,535 bytes (nothing written); the opcode's high bits dropped.
Error writeWebSocketClientFrame(const ByteWriteFunc& w, uint8_t opcode, std::string_view payload);

struct WebSocketFrame {
  bool Fin = false;
  uint8_t Opcode = 0;
  std::string Payload;  // unmasked
};
// The largest payload a server frame of the live events socket may carry.
inline constexpr int64_t kWebSocketMaxServerPayload = 65536;

// One server frame. "invalid websocket frame limit" for limit <= 0 (nothing
// read); "websocket frame is too large" when the length exceeds the limit or
// a signed 64-bit number (payload not read, nothing allocated); a short read
// gives the source's error. Nothing else is checked.
Result<WebSocketFrame> readWebSocketServerFrameWithLimit(BufferedReader& r, int64_t limit);
// The same with the limit of 65,536 bytes.
Result<WebSocketFrame> readWebSocketServerFrame(BufferedReader& r);

// True when one of the header's values, split at ",", holds the token
// (trimmed, compared ignoring ASCII case).
bool headerContainsToken(const std::vector<std::string>& values, std::string_view token);
inline bool headerHasToken(const std::vector<std::string>& values, std::string_view token) {
  return headerContainsToken(values, token);
}

// The Sec-WebSocket-Accept value for a key.
std::string webSocketAcceptValue(std::string_view key);

// The status and headers (names in lower case, values trimmed) of an HTTP
// reply head read through r; the bytes after it stay in r. "malformed HTTP
// reply" for a status line that is not HTTP/1.x with a 3-digit code, "HTTP
// reply head is too large" once the head passes max_bytes (nothing more is
// read).
struct HTTPReplyHead {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The values of one header (name in lower case), in order.
  std::vector<std::string> Values(std::string_view name) const;
};
Result<HTTPReplyHead> ReadHTTPReplyHead(BufferedReader& r, size_t max_bytes);

// Writes whole frames to a stream one at a time, each under its own write
// deadline (5 s unless set otherwise).
class lockedConn {
 public:
  explicit lockedConn(Stream& conn, std::chrono::nanoseconds write_timeout = std::chrono::seconds(5))
      : conn_(conn), timeout_(write_timeout) {}
  Error writeFrame(uint8_t opcode, std::string_view payload);
  void clearWriteDeadline();

 private:
  Stream& conn_;
  std::chrono::nanoseconds timeout_;
  std::mutex mu_;
};

// ---- The live events socket of library sync ----

// The events endpoint of a service base URL: trailing "/" removed,
// "/auth/library-sync/events" appended, http/https turned into ws/wss
// ("invalid live sync base url" for any other scheme) and the query
// "cursor=<cursor>&v=1" (v=1 alone for an empty cursor).
Result<std::string> buildLiveEventsURL(std::string_view base_url, std::string_view cursor);

// An open live events socket: the stream (plain, or TLS for wss) and the
// buffered reader that read the handshake reply, so frames the server sent
// right behind it are kept. The reader reads from Conn; both keep their
// addresses when the struct moves.
struct LiveWebSocket {
  std::unique_ptr<Stream> Conn;
  std::unique_ptr<BufferedReader> Reader;
};

// Dials the events URL and completes the opening handshake with the API key
// as bearer token. With a client whose time-out is positive the whole dial
// runs under that time-out. wss runs TLS 1.2 or later with SNI, the peer
// checked against the system store (SSL_CERT_FILE / SSL_CERT_DIR honoured)
// and the host name. Exactly the headers Host, Upgrade, Connection,
// Sec-WebSocket-Version, Sec-WebSocket-Key, Authorization and User-Agent are
// sent. Refusals: "live sync websocket failed: HTTP <status>", "invalid live
// sync websocket upgrade response", "invalid live sync websocket accept
// response"; other errors (dial, TLS, reads and writes) pass through. Every
// failure closes the connection. On success the stream has no deadline, no
// longer follows ctx, and belongs to the caller.
Result<LiveWebSocket> dialLiveWebSocket(const Context& ctx, const HTTPClient* client, std::string_view events_url,
                                        std::string_view api_key);

// Shuts conn's socket down (both directions; descriptors stay open) when
// ctx ends, which wakes a read or write blocked on it. The returned function
// stops the watch; once it has returned the watch never touches the socket.
// The watch keeps a duplicate descriptor of its own until stopped.
Result<std::function<void()>> closeConnOnContextDone(const Context& ctx, const Conn& conn);

// The client's keep-alive text: {"type":"ping","cursor":"<cursor>"}, or
// {"type":"ping"} for an empty cursor.
std::string livePingPayload(std::string_view cursor);

}  // namespace base
