// A small HTTP client for calls to the hosted service: one request, one
// response, a time-out per call, a Context that aborts the transfer at once
// when it ends, request and response headers and a bound on how much of the
// response body is kept.
//
//   base::HTTPRequest req{.Method = "POST", .URL = base + "/daemon/agents/ephemeral"};
//   req.Headers.push_back({"Content-Type", "application/json"});
//   req.Body = "{}";
//   req.Timeout = std::chrono::seconds(60);
//   req.MaxBodyBytes = 65536;
//   auto resp = base::HTTPDo(ctx, req);
//
// Only http and https URLs are accepted; redirects are not followed; the
// environment's proxy settings apply, except to loopback hosts. A status of
// 400 or above is an answer, not an error: errors are transport failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace base {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// Connections (and name lookups and TLS sessions) kept between requests:
// requests that name one cache reuse each other's idle connections instead
// of opening a new one each. Safe for any number of concurrent requests; it
// must outlive every request that uses it.
class HTTPConnectionCache {
 public:
  HTTPConnectionCache();
  ~HTTPConnectionCache();
  HTTPConnectionCache(const HTTPConnectionCache&) = delete;
  HTTPConnectionCache& operator=(const HTTPConnectionCache&) = delete;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  HTTPHeaders Headers;
  std::string Body;  // sent when not empty, or always for POST, PUT and PATCH
  // The whole exchange, connecting included; zero or less means none (the
  // context's deadline still applies).
  std::chrono::milliseconds Timeout{0};
  // How much of the response body is kept; zero means all of it. The
  // transfer stops once the bound is reached.
  size_t MaxBodyBytes = 0;
  // The bound for the body of an answer with a status of 400 or above (the
  // smaller of the two when both are set); zero: MaxBodyBytes alone.
  size_t MaxErrorBodyBytes = 0;
  // A PEM file of the certificate authorities to trust instead of every
  // other store. Empty: SSL_CERT_FILE and SSL_CERT_DIR when set (each in
  // place of the built-in file or folder), else the built-in store.
  std::string CAFile;
  // Where idle connections are kept for reuse; none: a new connection per
  // request, closed when it ends.
  HTTPConnectionCache* Connections = nullptr;
};

struct HTTPResponse {
  int Status = 0;
  // In the order received; names as the peer wrote them.
  HTTPHeaders Headers;
  std::string Body;
  // The body was longer than MaxBodyBytes and was cut there.
  bool Truncated = false;

  // The first header of that name (compared ignoring ASCII case).
  std::optional<std::string> Header(std::string_view name) const;
};

// The error of a request whose time-out passed (also matches
// ErrDeadlineExceeded).
extern const Error ErrHTTPTimeout;  // "http request timed out"
// Matched by the error of a request that cannot be built.
extern const Error ErrHTTPInvalidRequest;  // "invalid http request"

// The wait a Retry-After header asks for: a decimal number of seconds (none
// when not above zero) or an HTTP date (the time from now until then, none
// when not in the future). Empty or unreadable values give zero.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// Sends the request and reads the answer. Failures: a URL that is not
// http(s) or a request that cannot be built (ErrHTTPInvalidRequest),
// the context ending (wraps ctx.Err()), the time-out (ErrHTTPTimeout) and
// every other transport failure ("http request failed: ...").
Result<HTTPResponse> HTTPDo(const Context& ctx, const HTTPRequest& req);

// Whether a client keeps its connections between requests. Reuse suits
// idempotent requests: libcurl sends a request again when a reused
// connection turns out closed before any answer, which a request with an
// effect must not risk, so reuse is chosen, not the default.
enum class HTTPClientReuse { kNone, kConnections };

// A client that several calls share: a request without a time-out of its
// own gets the client's, and, with kConnections, a request without a cache
// of its own uses the client's (copies of the client share it). Do is
// virtual so that tests can stand in a peer.
class HTTPClient {
 public:
  explicit HTTPClient(std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                      HTTPClientReuse reuse = HTTPClientReuse::kNone);
  virtual ~HTTPClient() = default;

  virtual Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req);
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<HTTPConnectionCache> connections_;
};

}  // namespace base
