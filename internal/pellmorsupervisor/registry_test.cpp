#include "internal/pellmorsupervisor/registry.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorsupervisor/runtime.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/pellmorsupervisor/state.h"
#include "internal/testing/fake_daemon.h"
#include "internal/testing/fake_npm_registry.h"
#include "internal/testing/result.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::FakeDaemonPackage;
using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeNPMRegistry;
using pellmorbus::testing::TarEntry;
using pellmorbus::testing::WriteTarGz;

// Every test of this binary: the registry is a closed loopback origin unless
// a test points it at its fake, and only the test authority is trusted, so a
// stray request to a public host fails in its handshake.
class SupervisorNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    pellmorbus::testing::UseTestTrust();
    (void)RegistryOrigin.Swap([] { return std::string("https://127.0.0.1:1"); });
  }
};
const auto* const kSupervisorNetworkEnvironment =
    ::testing::AddGlobalTestEnvironment(new SupervisorNetworkEnvironment());

std::string Target() { return RuntimeTargetName().value_or("pellmor-linux-amd64"); }

class SupervisorRegistry : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto reg = FakeNPMRegistry::Start();
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
    origin_.emplace(RegistryOrigin, [o = reg_->Origin()] { return o; });
  }
  void TearDown() override {
    origin_.reset();
    reg_.reset();
    TempDirTest::TearDown();
  }
  size_t RequestCount() const { return reg_->Requests().size(); }
  std::unique_ptr<FakeNPMRegistry> reg_;
  std::optional<base::ScopedOverride<std::string()>> origin_;
};

TEST_F(SupervisorRegistry, InstallsAPublishedRelease) {
  reg_->Publish("1.2.3", FakeDaemonPackage("1.2.3"));
  reg_->Tag("latest", "1.2.3");
  auto meta = ResolvePackageMetadata(base::Background(), " latest ");
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Version, "1.2.3");
  ASSERT_FALSE(reg_->Requests().empty());
  EXPECT_EQ(reg_->Requests().back().Target, "/@pellmor-io%2fcli/latest");
  EXPECT_EQ(reg_->Requests().back().Header("Accept"), "application/vnd.npm.install-v1+json, application/json");

  std::string home = P("home");
  auto installed = DownloadAndInstallPackage(base::Background(), home, *meta);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(*installed, P("home/runtime/versions/1.2.3/pellmor"));
  EXPECT_TRUE(validateInstalledRuntimePath(home, "1.2.3", *installed));
  for (const auto& name : List("home/runtime")) EXPECT_EQ(name.rfind(".candidate-", 0), std::string::npos) << name;

  // Other bytes stored under the version are moved aside as corrupt.
  std::string home2 = P("home2");
  ASSERT_TRUE(pellmorbus::testing::WriteFakeDaemon(P("other"), "1.2.3", "no-brief"));
  ASSERT_TRUE(InstallLocalRuntime(home2, "1.2.3", P("other")));
  auto again = DownloadAndInstallPackage(base::Background(), home2, *meta);
  ASSERT_TRUE(again) << again.error().Message();
  auto names = List("home2/runtime/versions/1.2.3");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "pellmor");
  EXPECT_EQ(names[1].rfind("pellmor.corrupt-", 0), 0u) << names[1];
  EXPECT_TRUE(validateInstalledRuntimePath(home2, "1.2.3", *again));

  // A tarball that does not match the integrity value is refused.
  reg_->SetTarball("1.2.3", FakeDaemonPackage("1.2.3", "ignore-term"));
  EXPECT_FAILS_WITH(DownloadAndInstallPackage(base::Background(), P("home3"), *meta),
                    "npm tarball failed dist.integrity verification");
}

TEST_F(SupervisorRegistry, SelectorsAndMetadataChecks) {
  for (const char* bad : {"a/b", "a b", "lat\xc3\xa9st"}) {
    auto r = ResolvePackageMetadata(base::Background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), base::Sprintf("invalid npm selector %q", bad));
  }
  EXPECT_FAILS_WITH(ResolvePackageMetadata(base::Background(), "  "), "invalid npm selector");
  EXPECT_FAILS_WITH(ResolvePackageMetadata(base::Background(), std::string(65, 'a')), "invalid npm selector");
  EXPECT_EQ(RequestCount(), 0u);

  std::string good = "\"dist\":{\"tarball\":\"" + reg_->Origin() + "/-/x.tgz\",\"integrity\":\"sha512-x\"}";
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"{\"name\":\"other\",\"version\":\"1.2.3\"," + good + "}",
       "registry package name \"other\" does not match \"@pellmor-io/cli\""},
      {"{\"name\":\"@pellmor-io/cli\",\"version\":\"v1\"," + good + "}",
       "invalid registry version: invalid semantic runtime version \"v1\""},
      {"{\"name\":\"@pellmor-io/cli\",\"version\":\"1.2.3\",\"dist\":{\"tarball\":\"x\"}}",
       "registry metadata omitted dist.integrity"},
      {"{\"name\":\"@pellmor-io/cli\",\"version\":\"1.2.3\",\"dist\":{\"tarball\":\"http://127.0.0.1/x.tgz\","
       "\"integrity\":\"sha512-x\"}}",
       "registry metadata returned an untrusted tarball URL"},
      {"{\"name\":\"@pellmor-io/cli\",\"version\":\"1.2.3\",\"dist\":{\"tarball\":\"https://localhost/x.tgz\","
       "\"integrity\":\"sha512-x\"}}",
       "registry metadata returned an untrusted tarball URL"},
      // Port 443 on the registry's own host is fine.
      {"{\"name\":\"@pellmor-io/cli\",\"version\":\"1.2.3\",\"dist\":{\"tarball\":\"https://127.0.0.1:443/x.tgz\","
       "\"integrity\":\"sha512-x\"}} trailing",
       ""},
  };
  for (const auto& c : cases) {
    reg_->SetMetadata("t", c.json);
    auto r = ResolvePackageMetadata(base::Background(), "t");
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.json;
  }
  reg_->Service().ScriptAnswer("/@pellmor-io%2fcli/t", FakeHTTPResponse{503, {}, "{}"});
  EXPECT_FAILS_WITH(ResolvePackageMetadata(base::Background(), "t"), "npm metadata returned status 503");
}

TEST_F(SupervisorRegistry, Redirects) {
  reg_->Publish("1.2.3", FakeDaemonPackage("1.2.3"));
  auto hop = [&](const std::string& from, const std::string& to) {
    reg_->Service().ScriptAnswer(from, FakeHTTPResponse{302, {{"Location", to}}, ""});
  };
  std::string port = reg_->Origin().substr(reg_->Origin().rfind(':') + 1);
  // Three hops on the registry's host are followed.
  hop("/@pellmor-io%2fcli/r", "/r1");
  hop("/r1", reg_->Origin() + "/r2");
  hop("/r2", "https://127.0.0.1:" + port + "/@pellmor-io%2fcli/1.2.3");
  auto ok = ResolvePackageMetadata(base::Background(), "r");
  EXPECT_TRUE(ok) << ok.error().Message();
  // A fourth is not.
  hop("/@pellmor-io%2fcli/r", "/r1");
  hop("/r1", "/r2");
  hop("/r2", "/r3");
  hop("/r3", "/@pellmor-io%2fcli/1.2.3");
  EXPECT_FAILS_WITH(ResolvePackageMetadata(base::Background(), "r"), "too many registry redirects");
  hop("/@pellmor-io%2fcli/r", "http://127.0.0.1:" + port + "/@pellmor-io%2fcli/1.2.3");
  EXPECT_FAILS_WITH(ResolvePackageMetadata(base::Background(), "r"), "registry redirect left the trusted npm origin");
  hop("/@pellmor-io%2fcli/r", "https://localhost:" + port + "/@pellmor-io%2fcli/1.2.3");
  EXPECT_FAILS_WITH(ResolvePackageMetadata(base::Background(), "r"), "registry redirect left the trusted npm origin");
}

TEST(SupervisorIntegrity, Tokens) {
  std::string data = "tarball bytes";
  std::string sha512 = "sha512-" + base::Base64StdEncode(base::SHA512(data));
  std::string sha1 = "sha1-" + base::Base64StdEncode(base::SHA1(data));
  EXPECT_FALSE(verifyPackageIntegrity(data, sha1 + " " + sha512));
  EXPECT_EQ(verifyPackageIntegrity(data, sha1).Message(), "dist.integrity does not contain a valid sha512 digest");
  EXPECT_EQ(verifyPackageIntegrity("other", sha512).Message(), "npm tarball failed dist.integrity verification");
  EXPECT_FAILS_WITH(parseSHA512Integrity("sha512-***"), "invalid sha512 dist.integrity encoding");
  EXPECT_FAILS_WITH(parseSHA512Integrity("sha512-" + base::Base64StdEncode("short")),
                    "dist.integrity does not contain a valid sha512 digest");
}

class SupervisorTarball : public pellmorbus::testing::TempDirTest {};

TEST_F(SupervisorTarball, ExtractionRules) {
  const std::string manifest = R"({"name":"@pellmor-io/cli","version":"1.2.3"})";
  const std::string bin = "package/dist/" + Target();
  auto good = [&](std::vector<TarEntry> extra, int64_t binMode = 0755) {
    std::vector<TarEntry> all = {{.name = "package/package.json", .content = manifest},
                                 {.name = bin, .mode = binMode, .content = "#!/bin/sh\n"}};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  PackageMetadata meta{"@pellmor-io/cli", "1.2.3", "", ""};
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  };
  std::vector<TarEntry> many;
  for (int i = 0; i < 4095; ++i) many.push_back({.name = "package/f" + std::to_string(i), .content = "x"});
  std::vector<Case> cases = {
      {"plain", good({}), ""},
      {"./ spelling", {{.name = "./package/package.json", .content = manifest}, {.name = "./" + bin, .mode = 0700, .content = "x"}}, ""},
      {"duplicate spellings", good({{.name = "./package/package.json", .content = manifest}}),
       "npm tarball contains duplicate path \"package/package.json\""},
      {"trailing slash", good({{.name = "package/docs/", .type = '5', .mode = 0755}}),
       "npm tarball contains unsafe path \"package/docs/\""},
      {"dot step", good({{.name = "package/./x", .content = "x"}}), "npm tarball contains unsafe path \"package/./x\""},
      {"parent", good({{.name = "../x", .content = "x"}}), "npm tarball contains unsafe path \"../x\""},
      {"absolute", good({{.name = "/etc/x", .content = "x"}}), "npm tarball contains unsafe path \"/etc/x\""},
      {"mode 0775", good({}, 0775), "runtime binary has unsafe or non-executable mode"},
      {"mode 0644", good({}, 0644), "runtime binary has unsafe or non-executable mode"},
      {"mode 0700", good({}, 0700), ""},
      {"hard link", good({{.name = "package/l", .type = '1'}}), "npm tarball entry \"package/l\" has forbidden type 49"},
      {"symlink", good({{.name = "package/s", .type = '2'}}), "npm tarball entry \"package/s\" has forbidden type 50"},
      {"contiguous", good({{.name = "package/c", .type = '7', .content = "x"}}),
       "npm tarball entry \"package/c\" has forbidden type 55"},
      {"setuid", good({{.name = "package/u", .mode = 04755, .content = "x"}}),
       "npm tarball entry \"package/u\" has unsafe special mode bits"},
      {"4,097 entries", good(many), "npm tarball has too many entries"},
      {"a file over 256 MiB", good({{.name = "package/big", .declaredSize = kRegistryMaxFile + 1}}),
       "npm tarball entry \"package/big\" exceeds the file size limit"},
      {"over 768 MiB in all",
       good({{.name = "package/z1", .declaredSize = kRegistryMaxFile, .zeros = true},
             {.name = "package/z2", .declaredSize = kRegistryMaxFile, .zeros = true},
             {.name = "package/z3", .declaredSize = kRegistryMaxFile}}),
       "npm tarball exceeds the expanded size limit"},
      {"identity", {{.name = "package/package.json", .content = R"({"name":"@pellmor-io/cli","version":"1.2.4"})"}, {.name = bin, .mode = 0755, .content = "x"}},
       "npm tarball identity @pellmor-io/cli@1.2.4 does not match metadata @pellmor-io/cli@1.2.3"},
      {"missing runtime", {{.name = "package/package.json", .content = manifest}},
       "npm tarball is missing package.json or the current-platform runtime"},
      {"invalid manifest", {{.name = "package/package.json", .content = R"({"name":1})"}, {.name = bin, .mode = 0755, .content = "x"}},
       "npm tarball package.json is invalid"},
      {"pax path", {{.name = "short", .content = manifest, .pax = {{"path", "package/package.json"}}}, {.name = bin, .mode = 0755, .content = "x"}}, ""},
      {"gnu long name", {{.name = "package/package.json", .content = manifest}, {.name = "x", .mode = 0755, .content = "x", .longName = bin}}, ""},
  };
  for (const auto& c : cases) {
    std::string dest = P(std::string("out-") + std::to_string(&c - cases.data()));
    base::Error err = extractValidatedRuntime(WriteTarGz(c.entries), meta, dest);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(Exists(dest.substr(dir_.size() + 1))) << c.name;
      EXPECT_EQ(Perm(dest.substr(dir_.size() + 1)), 0700u) << c.name;
    }
  }
  EXPECT_EQ(extractValidatedRuntime("not gzip", meta, P("x")).Message(), "open npm tarball: gzip: invalid header");
}

TEST(SupervisorTrust, OnlyTheTestAuthorityOpensTheFake) {
  auto reg = FakeNPMRegistry::Start();
  ASSERT_TRUE(reg);
  (*reg)->SetMetadata("x", "{}");
  base::HTTPRequest req;
  req.URL = (*reg)->Origin() + "/@pellmor-io%2fcli/x";
  req.Timeout = std::chrono::seconds(20);
  std::string file = ::getenv("SSL_CERT_FILE"), dir = ::getenv("SSL_CERT_DIR");
  ::unsetenv("SSL_CERT_DIR");
  auto ok = base::HTTPDo(base::Background(), req);
  EXPECT_TRUE(ok) << ok.error().Message();
  ::unsetenv("SSL_CERT_FILE");
  auto refused = base::HTTPDo(base::Background(), req);
  EXPECT_FALSE(refused);
  // A request's own authority file replaces every store.
  req.CAFile = file;
  EXPECT_TRUE(base::HTTPDo(base::Background(), req));
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
}

}  // namespace
}  // namespace pellmorsupervisor
