/*
 * Builds npm packages in memory and serves them over TLS from a local registry, beside a similar
 * update policy endpoint. Tar headers and contents are streamed through one gzip writer, with
 * support for pax records, long names and declared sizes that differ from the content. Both
 * servers stand on TLSFakeService, a plain HTTP service behind a TLS listener, and share one
 * certificate set made on first use. Their answers are read under a mutex at request time, so a
 * test can change them while the server runs.
 */
#include "internal/testing/fake_npm_registry.h"

#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/sys.h"
#include "internal/testing/fake_daemon.h"

namespace pellmorbus::testing {

namespace {

struct NPMTestTrust {
  std::string dir;
  TestCertificates certs;
  std::string emptyDir;
  NPMTestTrust() {
    char tmpl[] = "/tmp/pellmor-test-ca-XXXXXX";
    // Aborts because a constructor behind a static accessor has no way to report failure, and no
    // TLS test could run without certificates.
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto made = TestCertificates::Make(dir, {"127.0.0.1", "localhost"});
    if (!made) {
      std::fprintf(stderr, "test certificates: %s\n", made.error().Message().c_str());
      std::abort();
    }
    certs = *made;
    emptyDir = dir + "/empty";
    (void)base::MkdirAll(emptyDir, 0755);
    // Readable by the unprivileged test user too.
    (void)base::Chmod(dir, 0755);
    (void)base::Chmod(certs.CAFile, 0644);
  }
  ~NPMTestTrust() { (void)base::RemoveAll(dir); }
};

NPMTestTrust& npmTrust() {
  // Built on the first call, with thread-safe initialisation by the language, and destroyed at
  // normal exit, which removes the folder. Paths taken from it are valid until then.
  static NPMTestTrust t;
  return t;
}

// Streams bytes through one gzip deflate.
class NPMGzipWriter {
 public:
  NPMGzipWriter() {
    std::memset(&z_, 0, sizeof z_);
    // Level 1 favours speed. In the window argument, 15 is the largest window and the added 16
    // asks zlib for a gzip wrapper instead of a zlib one.
    deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~NPMGzipWriter() { deflateEnd(&z_); }
  // Repeats while deflate fills the whole buffer, as more output may then be pending. avail_in is
  // a uInt, so one call must pass less than 4 GiB.
  void Write(const char* data, size_t n, int flush = Z_NO_FLUSH) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    char buf[1 << 16];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      out_.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in > 0));
  }
  // Feeds a shared 1 MiB block repeatedly, so a huge entry never exists uncompressed in memory.
  // For 3 MiB + 5 bytes it writes three full blocks and then 5 bytes.
  void Zeros(int64_t n) {
    static const std::string zeros(1 << 20, '\0');
    while (n > 0) {
      size_t chunk = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(zeros.size())));
      Write(zeros.data(), chunk);
      n -= static_cast<int64_t>(chunk);
    }
  }
  // Writes the gzip trailer and moves the buffer out, so the writer must not be used afterwards.
  std::string Finish() {
    Write(nullptr, 0, Z_FINISH);
    return std::move(out_);
  }

 private:
  z_stream z_{};
  std::string out_;
};

void npmOctal(char* field, size_t len, int64_t v) {
  // Zero-padded to len - 1 digits, with the final byte left for the NUL: 0644 in an 8-byte field
  // becomes "0000644".
  std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
}

void npmHeader(NPMGzipWriter& w, const std::string& name, char type, int64_t mode, int64_t size) {
  char h[512];
  std::memset(h, 0, sizeof h);
  std::string n = name, prefix;
  // ustar stores a longer name as prefix and name, joined by a slash that isn't stored. A 120-byte
  // name whose last slash is at index 40 splits into 40 and 79 bytes. If no such split fits, the
  // name is cut to its first 100 bytes below.
  if (n.size() > 100) {
    size_t cut = n.rfind('/', 155);
    if (cut != std::string::npos && n.size() - cut - 1 <= 100) {
      prefix = n.substr(0, cut);
      n = n.substr(cut + 1);
    }
  }
  std::memcpy(h, n.data(), std::min<size_t>(n.size(), 100));
  npmOctal(h + 100, 8, mode);
  npmOctal(h + 108, 8, 0);
  npmOctal(h + 116, 8, 0);
  if (size < 077777777777LL) {
    npmOctal(h + 124, 12, size);
  } else {
    // Base-256 for sizes an octal field cannot hold.
    h[124] = static_cast<char>(0x80);
    // Fills the field from its last byte, most significant byte first, after the 0x80 marker. A
    // size of 8 GiB, 0x200000000, puts 2 into h[131] and zeros elsewhere.
    for (int i = 11; i >= 1; --i) {
      h[124 + i] = static_cast<char>(size & 0xff);
      size >>= 8;
    }
  }
  npmOctal(h + 136, 12, 0);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  // The checksum is taken with its own field read as eight spaces, so the other fields must be
  // filled in before this step.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : std::string_view(h, 512)) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  w.Write(h, 512);
}

void npmContent(NPMGzipWriter& w, const std::string& data) {
  w.Write(data.data(), data.size());
  // Content is padded to whole 512-byte blocks. 700 bytes need 324 more; the outer modulo turns
  // 512 into 0 for lengths that already fit.
  size_t pad = (512 - data.size() % 512) % 512;
  static const char zeros[512] = {};
  if (pad) w.Write(zeros, pad);
}

}  // namespace

const TestCertificates& SharedTestCertificates() { return npmTrust().certs; }

// Replaces both variables in this process, and children started later inherit them. The empty
// folder keeps clients that honour these variables from finding system certificates, leaving the
// test CA as their root.
void UseTestTrust() {
  ::setenv("SSL_CERT_FILE", npmTrust().certs.CAFile.c_str(), 1);
  ::setenv("SSL_CERT_DIR", npmTrust().emptyDir.c_str(), 1);
}

std::string WriteTarGz(const std::vector<TarEntry>& entries) {
  NPMGzipWriter w;
  for (const auto& e : entries) {
    if (!e.pax.empty()) {
      std::string records;
      for (const auto& [k, v] : e.pax) {
        std::string body = " " + k + "=" + v + "\n";
        // A pax record starts with its own length, digits included, so len grows until it agrees
        // with itself. For path=abc the body is 10 bytes: 11 would need 12, and 12 fits, giving
        // "12 path=abc".
        size_t len = body.size() + 1;
        while (std::to_string(len).size() + body.size() != len) ++len;
        records += std::to_string(len) + body;
      }
      npmHeader(w, "PaxHeaders/x", 'x', 0644, static_cast<int64_t>(records.size()));
      npmContent(w, records);
    }
    if (!e.longName.empty()) {
      // The GNU long name is stored with a trailing NUL, counted in the size. It applies to the
      // header that follows, which still carries e.name.
      std::string ln = e.longName + std::string(1, '\0');
      npmHeader(w, "././@LongLink", 'L', 0644, static_cast<int64_t>(ln.size()));
      npmContent(w, ln);
    }
    // A declaredSize of zero or more goes into the header as it is. Without zeros the body is
    // still just e.content, so a test can make header and data disagree.
    int64_t size = e.declaredSize >= 0 ? e.declaredSize : static_cast<int64_t>(e.content.size());
    npmHeader(w, e.name, e.type, e.mode, size);
    if (e.zeros) {
      w.Zeros(size);
      int64_t pad = (512 - size % 512) % 512;
      w.Zeros(pad);
    } else {
      npmContent(w, e.content);
    }
  }
  // Two zero blocks mark the end of a tar archive.
  static const char zeros[1024] = {};
  w.Write(zeros, sizeof zeros);
  return w.Finish();
}

std::string SHA512Integrity(const std::string& data) { return "sha512-" + base::Base64StdEncode(base::SHA512(data)); }

// version goes into the fake binary, while a non-empty packageVersion changes just the manifest,
// so a test can make the two disagree. Returns "" when the temporary folder can't be made.
std::string FakeDaemonPackage(const std::string& version, const std::string& mode, const std::string& packageVersion) {
  char tmpl[] = "/tmp/pellmor-fake-pkg-XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  std::string dir = tmpl;
  std::string bin = dir + "/pellmor";
  std::string binary;
  if (WriteFakeDaemon(bin, version, mode)) {
    auto data = base::ReadFile(bin);
    if (data) binary = *data;
  }
  (void)base::RemoveAll(dir);
#if defined(__aarch64__)
  std::string target = "pellmor-linux-arm64";
#else
  std::string target = "pellmor-linux-amd64";
#endif
  std::string manifest = "{\"name\":\"@pellmor-io/cli\",\"version\":\"" +
                         (packageVersion.empty() ? version : packageVersion) + "\"}";
  return WriteTarGz({
      {.name = "package/package.json", .content = manifest},
      {.name = "package/README.md", .content = "a release\n"},
      {.name = "package/dist/" + target, .mode = 0755, .content = binary},
  });
}

// ---- The service behind TLS ----

base::Result<TLSFakeService> TLSFakeService::Start() {
  TLSFakeService front;
  BASE_ASSIGN_OR_RETURN(front.service_, FakeService::Start());
  std::string upstream = front.service_->BaseURL().substr(std::string("http://").size());
  BASE_ASSIGN_OR_RETURN(front.tls_, TLSListener::Start(SharedTestCertificates(), upstream));
  return front;
}

void TLSFakeService::Stop() {
  // The TLS front goes before the service it forwards to. Origin reads tls_, so it must not be
  // called after this.
  tls_.reset();
  if (service_) service_->Stop();
}

std::string TLSFakeService::Origin() const { return "https://127.0.0.1:" + tls_->Port(); }

// ---- The registry ----

base::Result<std::unique_ptr<FakeNPMRegistry>> FakeNPMRegistry::Start() {
  // Lives on the heap so its address stays fixed: the route handlers capture this.
  auto reg = std::unique_ptr<FakeNPMRegistry>(new FakeNPMRegistry());
  BASE_ASSIGN_OR_RETURN(reg->front_, TLSFakeService::Start());
  return reg;
}

// Stops serving before the members go away, as the handlers use mu_ and answers_.
FakeNPMRegistry::~FakeNPMRegistry() { front_.Stop(); }

std::string FakeNPMRegistry::Origin() const { return front_.Origin(); }

// Registers a route once per path; later changes just replace the stored answer, which the handler
// looks up on each request. Takes mu_ itself, so callers lock only after it returns. Until an
// answer is set, the path gives 404.
void FakeNPMRegistry::ensureRoute(const std::string& path) {
  bool fresh;
  {
    std::lock_guard g(mu_);
    fresh = !answers_.count(path);
    if (fresh) answers_[path] = FakeHTTPResponse{404, {}, "{\"error\":\"not found\"}"};
  }
  if (fresh) {
    front_.Service().Route("", path, [this, path](const FakeHTTPRequest&) {
      std::lock_guard g(mu_);
      return answers_[path];
    });
  }
}

void FakeNPMRegistry::SetMetadata(const std::string& selector, const std::string& json) {
  std::string path = "/@pellmor-io%2fcli/" + selector;
  ensureRoute(path);
  std::lock_guard g(mu_);
  answers_[path] = FakeHTTPResponse{200, {{"Content-Type", "application/json"}}, json};
}

void FakeNPMRegistry::SetTarball(const std::string& version, const std::string& tarball) {
  std::string path = "/-/cli-" + version + ".tgz";
  ensureRoute(path);
  std::lock_guard g(mu_);
  answers_[path] = FakeHTTPResponse{200, {{"Content-Type", "application/octet-stream"}}, tarball};
}

// The tarball is served before the metadata that points to it. The integrity is computed from this
// tarball, so calling SetTarball afterwards with other bytes gives a mismatch.
void FakeNPMRegistry::Publish(const std::string& version, const std::string& tarball) {
  SetTarball(version, tarball);
  SetMetadata(version, "{\"name\":\"@pellmor-io/cli\",\"version\":\"" + version + "\",\"dist\":{\"tarball\":\"" +
                           Origin() + "/-/cli-" + version + ".tgz\",\"integrity\":\"" + SHA512Integrity(tarball) +
                           "\"}}");
}

// Copies the version's metadata as it is now, so publish that version first; publishing it again
// later leaves the tag on the old copy. The lock ends before SetMetadata, which takes it again.
void FakeNPMRegistry::Tag(const std::string& selector, const std::string& version) {
  std::string source = "/@pellmor-io%2fcli/" + version;
  ensureRoute(source);
  std::string body;
  {
    std::lock_guard g(mu_);
    body = answers_[source].Body;
  }
  SetMetadata(selector, body);
}

// ---- The policy endpoint ----

base::Result<std::unique_ptr<FakeUpdatePolicy>> FakeUpdatePolicy::Start() {
  auto p = std::unique_ptr<FakeUpdatePolicy>(new FakeUpdatePolicy());
  BASE_ASSIGN_OR_RETURN(p->front_, TLSFakeService::Start());
  p->answer_ = FakeHTTPResponse{200, {}, "{}"};
  // raw stays valid when p is returned, since moving a unique_ptr doesn't move the object, and the
  // destructor stops the server.
  p->front_.Service().Route("GET", "/cli/version", [raw = p.get()](const FakeHTTPRequest&) {
    std::lock_guard g(raw->mu_);
    return raw->answer_;
  });
  return p;
}

FakeUpdatePolicy::~FakeUpdatePolicy() { front_.Stop(); }

std::string FakeUpdatePolicy::BaseURL() const { return front_.Origin(); }

void FakeUpdatePolicy::SetAnswer(FakeHTTPResponse resp) {
  std::lock_guard g(mu_);
  answer_ = std::move(resp);
}

void FakeUpdatePolicy::SetPolicyJSON(const std::string& json) { SetAnswer(FakeHTTPResponse{200, {}, json}); }

}  // namespace pellmorbus::testing
