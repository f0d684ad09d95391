/*
 * Turns a stream of bytes into one parsed response, pulling from a caller's source only when its
 * buffer runs dry. A small reader supplies lines, counted runs and the remainder. The parser on
 * top first consumes the head, skipping interim answers, then picks the body's framing from the
 * headers it kept. Body limits are tested before bytes join the body, so an oversized answer fails
 * without being stored whole.
 */
#include "cmd/pellmor/docker/engine_http.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/base/text.h"

namespace pellmor::cmd {
namespace {

// Counts the line ending too, because line() tests the size before stripping it.
constexpr size_t kEngineHTTPLineLimit = 64 * 1024;
constexpr size_t kEngineHTTPHeaderLimit = 256;

const base::Error& engineHTTPMalformed() {
  static const base::Error e = base::Error::New("malformed HTTP response");
  return e;
}

// The unread bytes are buf_[pos_, len_); every method consumes by advancing pos_. The source is
// held by reference and must outlive the reader.
class engineHTTPReader {
 public:
  engineHTTPReader(const principalEngineHTTPSource& source, std::string* raw) : source_(source), raw_(raw) {}

  // Refills the buffer; false at the end of the stream.
  base::Result<bool> fill() {
    // A no-op while unread bytes remain, so callers can ask before each access without losing
    // data.
    if (pos_ < len_) return true;
    auto n = source_(buf_, sizeof(buf_));
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    len_ = *n;
    // Copied per refill, before parsing: raw keeps what led to a failure, and may also hold bytes
    // past the response's end.
    if (raw_ && len_ > 0) raw_->append(buf_, len_);
    return len_ > 0;
  }

  // One line without its CRLF (or LF).
  base::Result<std::string> line() {
    std::string out;
    for (;;) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      // A last line without its newline counts as cut off, even when some of it was read.
      if (!*more) return std::unexpected(base::ErrUnexpectedEOF);
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      // The newline is taken with the line. A 5,000-byte line starting at an empty buffer may come
      // as 4,096 bytes, then 904.
      size_t take = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
      if (out.size() + take > kEngineHTTPLineLimit) return std::unexpected(engineHTTPMalformed());
      out.append(start, take);
      pos_ += take;
      if (nl) break;
    }
    // The loop ends only after a newline was appended, so out cannot be empty here.
    out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }

  // Exactly n bytes appended to *out.
  base::Error exact(size_t n, std::string* out) {
    while (n > 0) {
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return base::ErrUnexpectedEOF;
      size_t take = std::min(n, len_ - pos_);
      out->append(buf_ + pos_, take);
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Everything to the end of the stream, at most limit bytes (one more
  // fails).
  base::Error rest(size_t limit, std::string* out, bool* over) {
    for (;;) {
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return {};
      size_t take = len_ - pos_;
      // Over the limit is reported through *over with no error, and *over is otherwise left alone,
      // so the caller must set it to false first.
      if (out->size() + take > limit) {
        *over = true;
        return {};
      }
      out->append(buf_ + pos_, take);
      pos_ += take;
    }
  }

 private:
  const principalEngineHTTPSource& source_;
  std::string* raw_;
  char buf_[kPrincipalEngineHTTPBufferSize];
  size_t pos_ = 0, len_ = 0;
};

bool engineHTTPParseSize(std::string_view s, int base, uint64_t* out) {
  // Sixteen digits fit 64 bits in base 16 as in base 10, so the sum below cannot overflow. Leading
  // zeros count as digits.
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // In base 16, "1a" gives 1, then 1 * 16 + 10 = 26.
    v = v * base + d;
  }
  *out = v;
  return true;
}

base::Error engineHTTPBodyTooLarge(size_t) { return errPrincipalEngineHTTPBodyTooLarge; }

}  // namespace

const base::Error errPrincipalEngineHTTPBodyTooLarge = base::Error::Sentinel("response body exceeds its limit");

base::Result<principalEngineHTTPResponse> readPrincipalEngineHTTPResponse(const principalEngineHTTPSource& source,
                                                                          size_t bodyLimit, std::string* raw,
                                                                          bool* inBody) {
  engineHTTPReader r(source, raw);
  if (inBody) *inBody = false;
  principalEngineHTTPResponse resp;
  for (;;) {
    BASE_ASSIGN_OR_RETURN(std::string status, r.line());
    // "HTTP/1.1 201 Created"
    if (!base::HasPrefix(status, "HTTP/1.") || status.size() < 12 || status[8] != ' ') {
      return std::unexpected(engineHTTPMalformed());
    }
    uint64_t code = 0;
    // The code is bytes 9 to 11, and a space must follow if anything does: "HTTP/1.1 2010" is
    // refused.
    if (!engineHTTPParseSize(std::string_view(status).substr(9, 3), 10, &code) ||
        (status.size() > 12 && status[12] != ' ')) {
      return std::unexpected(engineHTTPMalformed());
    }
    resp.status = static_cast<int>(code);
    resp.statusText = status.substr(9);
    // Headers of an interim answer must not leak into the final one.
    resp.headers.clear();
    for (;;) {
      BASE_ASSIGN_OR_RETURN(std::string h, r.line());
      if (h.empty()) break;
      size_t colon = h.find(':');
      if (colon == std::string::npos || colon == 0 || resp.headers.size() >= kEngineHTTPHeaderLimit) {
        return std::unexpected(engineHTTPMalformed());
      }
      // Lowercased names allow the exact comparisons below. Only the first colon splits, so a
      // value may contain others.
      resp.headers.emplace_back(base::ToLowerASCII(base::TrimSpace(h.substr(0, colon))),
                                std::string(base::TrimSpace(h.substr(colon + 1))));
    }
    // An interim answer is followed by the real one.
    if (resp.status >= 100 && resp.status < 200) continue;
    break;
  }
  std::string length, encoding;
  for (const auto& [k, v] : resp.headers) {
    if (k == "content-length") {
      // A repeated length is accepted if its text is identical; "5" and "05" conflict.
      if (!length.empty() && length != v) return std::unexpected(engineHTTPMalformed());
      length = v;
    } else if (k == "transfer-encoding") {
      encoding = base::ToLowerASCII(v);
    }
  }
  // These statuses carry no body even if a length is given; reading one would wait for bytes that
  // do not come.
  if (resp.status == 204 || resp.status == 304) return resp;
  if (inBody) *inBody = true;
  // Chunked framing takes precedence over any Content-Length.
  if (!encoding.empty() && encoding != "identity") {
    if (encoding != "chunked") return std::unexpected(engineHTTPMalformed());
    for (;;) {
      BASE_ASSIGN_OR_RETURN(std::string sizeLine, r.line());
      // Drops a chunk extension: "1a;x=1" leaves "1a", or 26 bytes. Without a semicolon the whole
      // line is kept.
      std::string_view sz = base::TrimSpace(std::string_view(sizeLine).substr(0, sizeLine.find(';')));
      uint64_t n = 0;
      if (!engineHTTPParseSize(sz, 16, &n)) return std::unexpected(engineHTTPMalformed());
      if (n == 0) {
        // Trailers up to the empty line.
        for (;;) {
          BASE_ASSIGN_OR_RETURN(std::string t, r.line());
          if (t.empty()) break;
        }
        return resp;
      }
      // The first test keeps the sum from wrapping: with 10 bytes held, a size of 2^64 - 1 would
      // add up to 9.
      if (n > bodyLimit || resp.body.size() + n > bodyLimit) return std::unexpected(engineHTTPBodyTooLarge(bodyLimit));
      BASE_RETURN_IF_ERROR(r.exact(n, &resp.body));
      // A chunk's data ends with its own CRLF, which must read as an empty line before the next
      // size.
      BASE_ASSIGN_OR_RETURN(std::string crlf, r.line());
      if (!crlf.empty()) return std::unexpected(engineHTTPMalformed());
    }
  }
  if (!length.empty()) {
    uint64_t n = 0;
    if (!engineHTTPParseSize(length, 10, &n)) return std::unexpected(engineHTTPMalformed());
    if (n > bodyLimit) return std::unexpected(engineHTTPBodyTooLarge(bodyLimit));
    BASE_RETURN_IF_ERROR(r.exact(n, &resp.body));
    return resp;
  }
  // With neither framing, only the end of the stream marks the end of the body.
  bool over = false;
  BASE_RETURN_IF_ERROR(r.rest(bodyLimit, &resp.body, &over));
  if (over) return std::unexpected(engineHTTPBodyTooLarge(bodyLimit));
  return resp;
}

principalEngineHTTPSource principalEngineHTTPBytes(const std::string& data) {
  // Copies of the returned function share this position, so they continue one another. The string
  // itself is only referenced and must outlive them all.
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos](char* buf, size_t n) -> base::Result<size_t> {
    size_t take = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

}  // namespace pellmor::cmd
