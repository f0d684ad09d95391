// TLS on loopback for tests of clients that speak TLS: a certificate
// authority and a server certificate made at test time, and a listener that
// terminates TLS with them and forwards each connection's plaintext to one
// upstream address (the fake service, a forwarding proxy, another TLS
// listener). OpenSSL and Asio stay inside the .cpp file.
//
//   auto certs = testing::TestCertificates::Make(dir, {"localhost", "127.0.0.1"});
//   auto tls = testing::TLSListener::Start(*certs, "127.0.0.1:" + port);
//   ... point the client at "https://127.0.0.1:" + (*tls)->Port(), trusting certs->CAFile ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pellmorbus::testing {

struct TestCertificates {
  std::string CAFile;    // the authority's certificate (PEM), to trust
  std::string CertFile;  // the server's certificate (PEM)
  std::string KeyFile;   // the server's private key (PEM)

  // A fresh authority and a server certificate it signs for the names (DNS
  // names and IP literals), written as PEM files into dir (which must exist).
  static base::Result<TestCertificates> Make(const std::string& dir, const std::vector<std::string>& names);
};

class TLSListener {
 public:
  // What one accepted client asked for in its handshake.
  struct Handshake {
    std::string ServerName;  // the SNI name, "" when none was sent
    std::string Protocol;    // the application protocol chosen ("http/1.1" when offered)
  };

  // Listens on 127.0.0.1 (a free port) and forwards to upstream "host:port".
  static base::Result<std::unique_ptr<TLSListener>> Start(const TestCertificates& certs, std::string upstream);
  ~TLSListener();

  std::string Address() const;  // "127.0.0.1:port"
  std::string Port() const;
  // Completed handshakes, in order.
  std::vector<Handshake> Handshakes() const;
  // Handshakes that failed (a client that refused the certificate among them).
  int FailedHandshakes() const;
  // Waits (bounded: only a hang fails) until at least ok handshakes have
  // completed and failed ones have failed; a client may finish its side of a
  // handshake before the listener has finished its own.
  bool WaitForHandshakes(size_t ok, int failed = 0) const;

  struct Impl;

 private:
  explicit TLSListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmorbus::testing
