/*
 * A TLS client session runs here over any Stream without OpenSSL touching the connection: the SSL
 * object works on two memory buffers, and TLSStream carries bytes between them and the lower
 * stream. feed brings received bytes in; flush and Write send the records that were made.
 * TLSClient sets up certificate checks, builds the stream and finishes the handshake before
 * handing it out. sslMu_ is released around calls to the lower stream, so a reader waiting for the
 * peer does not hold up a writer.
 */
#include "internal/base/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string_view>

namespace base {

namespace {

// The first queued OpenSSL error, or the fallback text.
std::string sslErrorText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  // Drops the remaining errors, which a later failure on this thread would otherwise report as its
  // own.
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class TLSStream final : public Stream {
 public:
  TLSStream(std::unique_ptr<Stream> lower, SSL* ssl) : lower_(std::move(lower)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);  // an empty input buffer means "want more", not end of stream
    SSL_set_bio(ssl_, rbio_, wbio_);    // ssl_ owns both
  }
  ~TLSStream() override {
    (void)lower_->Close();
    SSL_free(ssl_);
  }

  Error handshake() {
    for (;;) {
      int r, code;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        // Asked under the same lock and right after the call, since the answer depends on the
        // session's state and this thread's error queue.
        code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      // Sent before the result is looked at. The peer cannot answer a message still in the buffer,
      // a finished handshake may have left a last message there, and a failed one an alert.
      if (Error err = flush()) return Errorf("tls handshake: %w", err);
      if (r == 1) return {};
      if (code == SSL_ERROR_WANT_READ) {
        if (Error err = feed()) return Errorf("tls handshake: %w", err);
        continue;
      }
      // A failed certificate check has its own result code, which gives a clearer reason than the
      // error queue.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Errorf("tls handshake: certificate verify failed: %s", X509_verify_cert_error_string(verify));
      }
      return Errorf("tls handshake: %s", sslErrorText("failed"));
    }
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      int n, code;
      bool pending;
      {
        std::lock_guard lock(sslMu_);
        if (closed_) return std::unexpected(Errorf("read: %w", ErrClosed));
        ERR_clear_error();
        // SSL_read takes an int length, so larger buffers are filled only in part, which a Read
        // may do.
        n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
        code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        pending = BIO_ctrl_pending(wbio_) > 0;
      }
      // Reading may have produced records to send (a key update's answer).
      if (pending) {
        if (Error err = flush()) return std::unexpected(err);
      }
      if (n > 0) return static_cast<size_t>(n);
      if (code == SSL_ERROR_ZERO_RETURN) return std::unexpected(ErrEOF);
      if (code != SSL_ERROR_WANT_READ) return std::unexpected(Errorf("tls read: %s", sslErrorText("failed")));
      // There is no complete record yet. One may take several rounds, as partial input stays in
      // rbio_ between them.
      if (Error err = feed()) return std::unexpected(err);
    }
  }

  Error Write(std::string_view data) override {
    if (data.empty()) return {};
    // Held from encryption until the lower write returns. TLS numbers its records implicitly, so
    // if two writers sent theirs in the wrong order the peer would fail to decrypt them.
    std::lock_guard order(writeMu_);
    std::string out;
    {
      std::lock_guard lock(sslMu_);
      if (closed_) return Errorf("write: %w", ErrClosed);
      ERR_clear_error();
      size_t written = 0;
      // Renegotiation is off and the output is a memory buffer, so a write
      // never has to wait for the peer.
      if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1 || written != data.size()) {
        return Errorf("tls write: %s", sslErrorText("failed"));
      }
      drainLocked(out);
    }
    return lower_->Write(out);
  }

  void SetReadDeadline(NetDeadline d) override { lower_->SetReadDeadline(d); }
  void SetWriteDeadline(NetDeadline d) override { lower_->SetWriteDeadline(d); }
  void SetCancelFd(int fd) override { lower_->SetCancelFd(fd); }
  Error Close() override {
    {
      std::lock_guard lock(sslMu_);
      // Set before the lower stream closes, so later reads and writes report ErrClosed without
      // using the session.
      closed_ = true;
    }
    return lower_->Close();
  }

  std::string negotiated() {
    std::lock_guard lock(sslMu_);
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    // The name is not NUL-terminated, hence the length; p stays null when no protocol was agreed.
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }

 private:
  void drainLocked(std::string& out) {
    char* p = nullptr;
    long len = BIO_get_mem_data(wbio_, &p);
    if (len > 0) {
      // p points into the BIO's own memory, so the bytes are copied out before the reset.
      out.append(p, static_cast<size_t>(len));
      (void)BIO_reset(wbio_);
    }
  }
  // Sends whatever the TLS state has queued. Draining and sending happen
  // under writeMu_, so records reach the connection in the order they were
  // made whichever thread made them.
  Error flush() {
    std::lock_guard order(writeMu_);
    std::string out;
    {
      std::lock_guard lock(sslMu_);
      drainLocked(out);
    }
    if (out.empty()) return {};
    return lower_->Write(out);
  }
  // Reads what the connection has (only the one reader does this) into the
  // TLS state's input.
  Error feed() {
    char chunk[16 * 1024 + 512];
    // Waits without sslMu_; the lock is taken only to hand the bytes over.
    auto n = lower_->Read(std::span<char>(chunk, sizeof(chunk)));
    if (!n) return n.error();
    std::lock_guard lock(sslMu_);
    if (BIO_write(rbio_, chunk, static_cast<int>(*n)) != static_cast<int>(*n)) {
      return Error::New("tls read: buffer failure");
    }
    return {};
  }

  std::unique_ptr<Stream> lower_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex writeMu_;  // taken before sslMu_
  std::mutex sslMu_;    // every use of ssl_ and its buffers; never held while waiting
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Stream>> TLSClient(std::unique_ptr<Stream> lower, const TLSClientConfig& config) {
  // Only for use while lower is still held here; once it has moved into the TLSStream, that object
  // closes it.
  auto fail = [&](std::string what) -> Result<std::unique_ptr<Stream>> {
    ERR_clear_error();
    (void)lower->Close();
    return std::unexpected(Errorf("tls handshake: %s", what));
  };
  // Without a name there would be nothing to match the certificate against.
  if (config.ServerName.empty()) return fail("no server name");
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(sslErrorText("no context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!config.CAFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), config.CAFile.c_str(), nullptr) != 1) {
      return fail("cannot load CA file " + config.CAFile + ": " + sslErrorText("unreadable"));
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail("cannot load the system certificate store: " + sslErrorText("unreadable"));
  }
  if (!config.ALPN.empty()) {
    std::string wire;
    for (const std::string& p : config.ALPN) {
      // Each name goes on the wire behind a single length byte, which limits it to 1 to 255 bytes:
      // "h2" and "http/1.1" become 2, h2, 8, http/1.1, 12 bytes in all.
      if (p.empty() || p.size() > 255) return fail("invalid application protocol");
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // Unlike most of OpenSSL, 0 means success here.
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return fail("cannot set application protocols");
    }
  }
  // The session takes its own reference to the context, so ctx may be released when this function
  // returns.
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return fail(sslErrorText("no session"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  // An address is matched against the certificate's IP entries, and no server name is sent for it
  // because that extension carries DNS names only.
  if (isIPLiteral(config.ServerName)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, config.ServerName.c_str()) == 1;
  } else {
    // A wildcard must then stand for a whole label: *.example.org can match, w*.example.org
    // cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, config.ServerName.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl, config.ServerName.c_str()) == 1;
  }
  if (!ok) {
    // No TLSStream owns the session yet, so it is freed by hand.
    SSL_free(ssl);
    return fail("invalid server name");
  }
  SSL_set_connect_state(ssl);
  auto stream = std::make_unique<TLSStream>(std::move(lower), ssl);  // owns ssl and lower from here
  if (Error err = stream->handshake()) return std::unexpected(err);  // the destructor closes lower
  return std::unique_ptr<Stream>(std::move(stream));
}

std::string TLSNegotiatedProtocol(Stream& s) {
  // A stream of another kind yields an empty string, the same as a TLS session without an agreed
  // protocol.
  auto* t = dynamic_cast<TLSStream*>(&s);
  return t ? t->negotiated() : std::string();
}

}  // namespace base
