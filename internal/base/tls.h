// TLS client streams (OpenSSL inside tls.cpp only): TLS 1.2 or later, peer
// verification against the system store (which honours SSL_CERT_FILE and
// SSL_CERT_DIR) or a CA file, host-name or IP checks, SNI and ALPN.
//
// The TLS state is driven through memory buffers, so no OpenSSL call ever
// waits on the network while it holds the stream's lock: a reader blocked on
// the connection never holds up a writer on another thread, and the two
// never touch the OpenSSL objects at the same time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/stream.h"

namespace base {

struct TLSClientConfig {
  // The server's name: sent as SNI (unless it is an IP literal) and required
  // of its certificate (a DNS name, or an IP address for a literal).
  std::string ServerName;
  // A PEM file of trusted certificates that replaces the system store; empty:
  // the system store.
  std::string CAFile;
  // Application protocols offered, in order (none: no ALPN).
  std::vector<std::string> ALPN;
};

// Runs the client handshake over lower within lower's deadlines and cancel
// descriptor, and gives the TLS stream that owns lower. A failed handshake
// closes lower. Errors begin with "tls handshake".
Result<std::unique_ptr<Stream>> TLSClient(std::unique_ptr<Stream> lower, const TLSClientConfig& config);

// The application protocol the server chose on a TLS stream ("" for none or
// for a stream that is not TLS).
std::string TLSNegotiatedProtocol(Stream& s);

}  // namespace base
