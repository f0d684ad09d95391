#include "internal/base/websocket.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"

namespace base {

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
    header[1] = static_cast<char>(0x80 | 126);
    header[2] = static_cast<char>((payload.size() >> 8) & 0xff);
    header[3] = static_cast<char>(payload.size() & 0xff);
    headerLen = 4;
  }
  uint8_t key[4];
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
  uint64_t len = head[1] & 0x7f;
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (Error err = r.ReadFull(std::span<char>(reinterpret_cast<char*>(ext), n))) return std::unexpected(err);
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || static_cast<int64_t>(len) > limit) {
    return std::unexpected(Error::New("websocket frame is too large"));
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) {
    if (Error err = r.ReadFull(std::span<char>(reinterpret_cast<char*>(key), 4))) return std::unexpected(err);
  }
  f.Payload.resize(len);
  if (Error err = r.ReadFull(std::span<char>(f.Payload.data(), len))) return std::unexpected(err);
  if (masked) {
    for (size_t i = 0; i < f.Payload.size(); ++i) f.Payload[i] = static_cast<char>(f.Payload[i] ^ key[i % 4]);
  }
  return f;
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

std::string webSocketAcceptValue(std::string_view key) {
  return Base64StdEncode(SHA1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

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

}  // namespace base
