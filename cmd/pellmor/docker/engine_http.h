// One HTTP/1.1 response as the Docker Engine sends it over `docker system
// dial-stdio`: the status line, the headers and a body framed by
// Content-Length, by chunks, or by the end of the stream. The reader pulls
// bytes through a 4,096-byte buffer and never reads a line unbounded.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace pellmor::cmd {

struct principalEngineHTTPResponse {
  int status = 0;
  std::string statusText;  // "201 Created"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded (chunks joined)
};

// Reads up to n bytes into buf; 0 at the end of the stream.
using principalEngineHTTPSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

inline constexpr size_t kPrincipalEngineHTTPBufferSize = 4096;

// The decoded body passed its limit.
extern const base::Error errPrincipalEngineHTTPBodyTooLarge;  // "response body exceeds its limit"

// Reads one response. A decoded body over bodyLimit bytes fails with
// errPrincipalEngineHTTPBodyTooLarge; a stream that ends inside the response
// fails with base::ErrUnexpectedEOF, and bytes that are not HTTP with
// "malformed HTTP response". Every byte taken from source is appended to
// *raw when raw is given; *inBody tells whether a failure came after the
// header.
base::Result<principalEngineHTTPResponse> readPrincipalEngineHTTPResponse(const principalEngineHTTPSource& source,
                                                                          size_t bodyLimit, std::string* raw,
                                                                          bool* inBody = nullptr);

// A source over bytes in memory.
principalEngineHTTPSource principalEngineHTTPBytes(const std::string& data);

}  // namespace pellmor::cmd
