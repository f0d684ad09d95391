/*
 * Makes a throwaway certificate authority with a server certificate, and runs a TLS front on a
 * loopback port that passes decrypted bytes to a plaintext upstream. Start loads the certificate,
 * listens, and hands the io_context to one thread, on which the accepting, the handshakes and the
 * copying run. Each accepted client gets a Relay that its own pending handlers keep alive. The
 * handshake records cross to the test's threads under a mutex, with a condition variable for
 * waiting.
 */
#include "internal/testing/tls_listener.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/net.h"
#include "internal/testing/wait.h"

namespace pellmorbus::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest entry of OpenSSL's error queue, then empties the queue so that leftovers do
// not show up in a later message. With an empty queue the text is "unknown".
base::Error sslError(std::string_view what) {
  char buf[256] = "unknown";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return base::Errorf("test certificates: %s: %s", what, buf);
}

bool addExt(X509* x, X509V3_CTX* v3, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
  // appends it at the end.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, signed by issuer (itself when null).
base::Result<Cert> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                            const std::vector<std::string>& names) {
  Cert x(X509_new());
  uint64_t serial = 0;
  if (!x || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial)) != 1) {
    return std::unexpected(sslError("new certificate"));
  }
  // Versions are counted from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  // The shift clears the top bit, so the serial stays below 2^63 and fits eight bytes as a
  // positive integer.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1);
  // Valid from an hour ago, which tolerates a peer whose clock is a little behind, until a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The extensions below draw on this context: "hash" digests the subject's public key, so the key
  // must be set already, and "keyid:always" copies the issuer's key identifier, which the
  // authority's certificate therefore has to carry.
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  bool ok = addExt(x.get(), &v3, NID_subject_key_identifier, "hash");
  if (!issuer) {
    ok = ok && addExt(x.get(), &v3, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(x.get(), &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string alt;
    for (const std::string& n : names) {
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
      alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    ok = ok && addExt(x.get(), &v3, NID_authority_key_identifier, "keyid:always") &&
         addExt(x.get(), &v3, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(x.get(), &v3, NID_key_usage, "critical,digitalSignature") &&
         addExt(x.get(), &v3, NID_ext_key_usage, "serverAuth") &&
         (alt.empty() || addExt(x.get(), &v3, NID_subject_alt_name, alt));
  }
  if (!ok) return std::unexpected(sslError("certificate extensions"));
  // Signing comes last, since the signature covers all the fields and extensions set above.
  if (X509_sign(x.get(), issuerKey, EVP_sha256()) == 0) return std::unexpected(sslError("sign"));
  return x;
}

// Writes the certificate when cert is given and the private key otherwise, so a caller passes one
// of the two and null for the other.
base::Error writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return base::Errorf("test certificates: open %s", path);
  // The mode is narrowed while the file is still empty, before key bytes are written.
  if (key) ::fchmod(fileno(f), 0600);
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that it runs even after a failed write; its own failure counts too, as
  // buffered bytes may be lost there.
  ok = std::fclose(f) == 0 && ok;
  return ok ? base::Error() : sslError("write " + path);
}

}  // namespace

// Only the authority's certificate is written, not its key, which is freed on return; each call
// thus makes a new authority that can sign nothing further.
base::Result<TestCertificates> TestCertificates::Make(const std::string& dir, const std::vector<std::string>& names) {
  OwnedKey caKey(EVP_EC_gen("P-256"));
  OwnedKey serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return std::unexpected(sslError("key"));
  uint32_t tag = 0;
  // The random tag gives authorities from different calls different subject names, so that they
  // are not mistaken for one another in chain building.
  RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof(tag));
  BASE_ASSIGN_OR_RETURN(Cert ca, makeCert(caKey.get(), "pellmor test authority " + std::to_string(tag), nullptr,
                                          caKey.get(), {}));
  BASE_ASSIGN_OR_RETURN(Cert server, makeCert(serverKey.get(), names.empty() ? "server" : names[0], ca.get(),
                                              caKey.get(), names));
  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  BASE_RETURN_IF_ERROR(writePEM(out.CAFile, ca.get(), nullptr));
  BASE_RETURN_IF_ERROR(writePEM(out.CertFile, server.get(), nullptr));
  BASE_RETURN_IF_ERROR(writePEM(out.KeyFile, nullptr, serverKey.get()));
  return out;
}

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {
struct Relay;
}

struct TLSListener::Impl {
  // Declared before the acceptor so that it is destroyed after it; the acceptor refers to it.
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint upstream;
  std::thread thread;
  std::vector<std::weak_ptr<Relay>> relays;  // the I/O thread's only

  // Guards handshakes and failed, which the I/O thread writes and the test's threads read.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Handshake> handshakes;
  int failed = 0;

  void accept();
};

namespace {

// One client: TLS in, plaintext to the upstream, until either side ends.
struct Relay : std::enable_shared_from_this<Relay> {
  TLSListener::Impl& impl;
  ssl::stream<tcp::socket> client;
  tcp::socket up;
  std::array<char, 16384> fromClient, fromUp;

  Relay(TLSListener::Impl& i, tcp::socket s) : impl(i), client(std::move(s), i.ctx), up(i.ioc) {}

  void start() {
    // Each handler holds a shared_ptr to the relay while the listener's list holds a weak one, so
    // the relay goes away once its last pending operation has finished.
    client.async_handshake(ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) {
        {
          std::lock_guard lock(self->impl.mu);
          ++self->impl.failed;
        }
        self->impl.cv.notify_all();
        return self->close();
      }
      SSL* s = self->client.native_handle();
      TLSListener::Handshake h;
      // ServerName stays empty when the client sent no SNI, and Protocol when no ALPN protocol was
      // agreed.
      if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) h.ServerName = sni;
      const unsigned char* p = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(s, &p, &len);
      if (p) h.Protocol.assign(reinterpret_cast<const char*>(p), len);
      {
        std::lock_guard lock(self->impl.mu);
        self->impl.handshakes.push_back(std::move(h));
      }
      self->impl.cv.notify_all();
      // The handshake is recorded before this connect, so it counts even when the upstream
      // refuses.
      self->up.async_connect(self->impl.upstream, [self](boost::system::error_code ec2) {
        if (ec2) return self->close();
        // The two directions run side by side, each with its own buffer, which the next read may
        // overwrite only after the write of the last one is done.
        self->pump(self->client, self->up, self->fromClient);
        self->pump(self->up, self->client, self->fromUp);
      });
    });
  }
  // Copies from one side to the other, one read and one write at a time,
  // until either side fails or ends.
  template <class From, class To>
  void pump(From& from, To& to, std::array<char, 16384>& buf) {
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](boost::system::error_code ec,
                                                                                          size_t n) {
      // The end of a stream arrives as an error code too, so one side's end closes both.
      if (ec) return self->close();
      asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf](boost::system::error_code ec2, size_t) {
        if (ec2) return self->close();
        self->pump(from, to, buf);
      });
    });
  }
  // Runs again when the other direction's pending operation fails in turn; errors are ignored, so
  // the repeat does nothing. The TCP connection is ended without a TLS closing message.
  void close() {
    boost::system::error_code ignored;
    client.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    client.lowest_layer().close(ignored);
    up.close(ignored);
  }
};

int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  // ALPN lists prefix each name with its length: 8, then the eight characters of "http/1.1". The
  // sizeof less one leaves out the string's final NUL, which gives 9 bytes.
  static const unsigned char ours[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof(ours) - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    // Without a common protocol the handshake goes on, with none selected.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void TLSListener::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
    if (ec) return;  // closed
    auto r = std::make_shared<Relay>(*this, std::move(s));
    // Drops the entries of finished relays at each new connection, so the list does not grow with
    // every client ever served.
    std::erase_if(relays, [](const std::weak_ptr<Relay>& w) { return w.expired(); });
    relays.push_back(r);
    r->start();
    accept();
  });
}

TLSListener::TLSListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<TLSListener>> TLSListener::Start(const TestCertificates& certs, std::string upstream) {
  auto impl = std::make_unique<Impl>();
  BASE_ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(upstream));
  boost::system::error_code ec;
  // No name is looked up: the host must be a literal IP address, and "localhost" ends in the error
  // below.
  impl->upstream = tcp::endpoint(asio::ip::make_address(hp.first, ec), static_cast<uint16_t>(std::stoi(hp.second)));
  if (ec) return std::unexpected(base::Errorf("tls listener: upstream %s: %s", upstream, ec.message()));
  impl->ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1);
  impl->ctx.use_certificate_chain_file(certs.CertFile, ec);
  if (!ec) impl->ctx.use_private_key_file(certs.KeyFile, ssl::context::pem, ec);
  if (ec) return std::unexpected(base::Errorf("tls listener: certificate: %s", ec.message()));
  SSL_CTX_set_alpn_select_cb(impl->ctx.native_handle(), selectHTTP11, nullptr);
  // Port 0 lets the system pick a free port, which Port() reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::Errorf("tls listener: listen: %s", ec.message()));
  // The first accept is queued before the thread starts, because run() returns at once when there
  // is no work.
  impl->accept();
  // The Impl stays at its heap address when the unique_ptr moves into the listener, so the
  // thread's raw pointer remains valid until the destructor has joined it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<TLSListener>(new TLSListener(std::move(impl)));
}

TLSListener::~TLSListener() {
  // Posted rather than done here, because the acceptor and the relays belong to the I/O thread
  // while it runs. The join then lets impl_ be destroyed with no handler running.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& w : impl->relays) {
      if (auto r = w.lock()) r->close();
    }
    impl->ioc.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TLSListener::Port() const { return std::to_string(impl_->acceptor.local_endpoint().port()); }
std::string TLSListener::Address() const { return "127.0.0.1:" + Port(); }

std::vector<TLSListener::Handshake> TLSListener::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

// Both counts are totals since Start, not new arrivals: after two successes, waiting for ok = 3
// needs one more. False means that kHangBound passed before both were reached.
bool TLSListener::WaitForHandshakes(size_t ok, int failed) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, kHangBound,
                            [&] { return impl_->handshakes.size() >= ok && impl_->failed >= failed; });
}

int TLSListener::FailedHandshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed;
}

}  // namespace pellmorbus::testing
