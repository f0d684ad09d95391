// The client side of WebSocket framing (RFC 6455) without a WebSocket
// library: one masked client frame written, one server frame read up to a
// size limit, the token test of the opening handshake's headers, and
// lockedConn, which writes whole frames one at a time under a write
// deadline. Message reassembly, control-frame rules and close handling belong
// to the callers.
//
// The frame functions work on any byte sink and source (a connection, the
// pipes of a child process):
//   base::BufferedReader in([&](std::span<char> b) { return conn.Read(b); });
//   auto frame = base::readWebSocketServerFrameWithLimit(in, 65536);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/stream.h"

namespace base {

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
// One server frame. "invalid websocket frame limit" for limit <= 0 (nothing
// read); "websocket frame is too large" when the length exceeds the limit or
// a signed 64-bit number (payload not read, nothing allocated); a short read
// gives the source's error. Nothing else is checked.
Result<WebSocketFrame> readWebSocketServerFrameWithLimit(BufferedReader& r, int64_t limit);

// True when one of the header's values, split at ",", holds the token
// (trimmed, compared ignoring ASCII case).
bool headerContainsToken(const std::vector<std::string>& values, std::string_view token);

// The Sec-WebSocket-Accept value for a key.
std::string webSocketAcceptValue(std::string_view key);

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

}  // namespace base
