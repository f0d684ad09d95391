// Loopback TLS stand-ins for the npm registry and the service's update
// policy endpoint, and a writer of release tarballs (ustar + gzip) that can
// also write everything a careful reader refuses.
//
//   auto reg = FakeNPMRegistry::Start();
//   (*reg)->Publish("1.2.3", FakeDaemonPackage("1.2.3"));
//   base::ScopedOverride origin(pellmorsupervisor::RegistryOrigin, [&] { return (*reg)->Origin(); });
//
// Both fakes terminate TLS with the process's shared test authority
// (SharedTestCertificates), which UseTestTrust makes the only trusted one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/tls_listener.h"

namespace pellmorbus::testing {

// One authority and server certificate per test process (127.0.0.1 and
// localhost), made on first use.
const TestCertificates& SharedTestCertificates();
// SSL_CERT_FILE = the shared authority, SSL_CERT_DIR = an empty folder: a
// request to any host but our fakes fails in its handshake.
void UseTestTrust();

struct TarEntry {
  std::string name;
  char type = '0';
  int64_t mode = 0644;
  std::string content;
  // The size written in the header; -1: the content's size.
  int64_t declaredSize = -1;
  // The content is declaredSize zero bytes, streamed (content ignored).
  bool zeros = false;
  // Raw pax records ("path" -> value) written as an 'x' entry before it.
  std::map<std::string, std::string> pax;
  // A GNU long name ('L' entry) before it.
  std::string longName;
};

// The entries as a gzip-compressed ustar archive (with its end blocks).
std::string WriteTarGz(const std::vector<TarEntry>& entries);
// "sha512-<base64>" of data.
std::string SHA512Integrity(const std::string& data);
// A release package of the fake daemon: package/package.json and
// package/dist/<this platform's target> (mode 0755).
std::string FakeDaemonPackage(const std::string& version, const std::string& mode = "normal",
                              const std::string& packageVersion = "");

// A fake service behind a TLS listener that presents the shared test
// authority's certificate: both stand-ins below are served through one.
class TLSFakeService {
 public:
  static base::Result<TLSFakeService> Start();
  // Closes the listener, then stops the service (its routes run no more).
  void Stop();

  // "https://127.0.0.1:<port>".
  std::string Origin() const;
  FakeService& Service() const { return *service_; }

 private:
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<TLSListener> tls_;
};

class FakeNPMRegistry {
 public:
  static base::Result<std::unique_ptr<FakeNPMRegistry>> Start();
  ~FakeNPMRegistry();

  // "https://127.0.0.1:<port>".
  std::string Origin() const;
  // Metadata at /@pellmor-io%2fcli/<version> and the tarball at
  // /-/cli-<version>.tgz (dist.tarball names it on this origin).
  void Publish(const std::string& version, const std::string& tarball);
  // A distribution tag answering with a published version's metadata.
  void Tag(const std::string& selector, const std::string& version);
  // The metadata answer of a selector, as it stands.
  void SetMetadata(const std::string& selector, const std::string& json);
  // The tarball bytes served for a version.
  void SetTarball(const std::string& version, const std::string& tarball);
  FakeService& Service() { return front_.Service(); }
  std::vector<FakeHTTPRequest> Requests() const { return front_.Service().Requests(); }

 private:
  void ensureRoute(const std::string& path);
  TLSFakeService front_;
  mutable std::mutex mu_;
  std::map<std::string, FakeHTTPResponse> answers_;
};

class FakeUpdatePolicy {
 public:
  static base::Result<std::unique_ptr<FakeUpdatePolicy>> Start();
  ~FakeUpdatePolicy();

  // "https://127.0.0.1:<port>".
  std::string BaseURL() const;
  // The answer of GET /cli/version (a 200 with an empty object at first).
  void SetAnswer(FakeHTTPResponse resp);
  void SetPolicyJSON(const std::string& json);
  FakeService& Service() { return front_.Service(); }
  std::vector<FakeHTTPRequest> Requests() const { return front_.Service().Requests(); }

 private:
  TLSFakeService front_;
  mutable std::mutex mu_;
  FakeHTTPResponse answer_;
};

}  // namespace pellmorbus::testing
