// Test helpers for the account and credential code: a temporary user home
// (HOME, XDG_CONFIG_HOME inside it, PELLMOR_IO_HOME and the channel
// variables cleared), credential records and file writers.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/principal.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::testing {

inline const std::string kProd(kProductionOrigin);
inline const std::string kStage(kStagingOrigin);
inline const std::string kDev = "https://dev.pellmor.example";

class AccountsTest : public TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* name : {"PELLMOR_IO_HOME", "PELLMOR_IO_ENV", "PELLMOR_ENV", "PELLMOR_IO_ACCOUNT",
                             "PELLMOR_IO_BASE_URL", "PELLMOR_IO_STAGING_BASE_URL"}) {
      UnsetEnv(name);
    }
  }

  // The user's home directory and paths below it.
  std::string UserHome() const { return P("user"); }
  std::string U(const std::string& rel) const { return P("user/" + rel); }
  std::string ProdHome() const { return U(".pellmor-io"); }
  std::string StageHome() const { return U(".pellmor-io-staging"); }
  std::string RegistryFile() const { return U(".config/pellmor-io/config.toml"); }

  static Paths PathsFor(const std::string& home, const std::string& origin = "",
                        const std::string& name = "") {
    Principal p;
    p.Home = home;
    p.Origin = origin;
    p.Name = name;
    auto paths = ResolvePathsForPrincipal(p);
    EXPECT_TRUE(paths) << paths.error().Message();
    return paths ? *paths : Paths{};
  }

  static DaemonAuth Auth(const std::string& origin, const std::string& id = "d1",
                         const std::string& account_id = "", const std::string& handle = "") {
    DaemonAuth a;
    a.DaemonID = id;
    a.Token = "tok-" + id;
    a.BaseURL = origin;
    a.AccountID = account_id;
    a.OwnerHandle = handle;
    a.Label = "laptop";
    a.Capabilities = {"bus"};
    a.PairedAt = "2026-01-02T03:04:05Z";
    return a;
  }

  // Creates an absolute directory (and its parents) with mode 0700.
  static void MakeDir(const std::string& abs) {
    ASSERT_FALSE(base::MkdirAll(abs, 0700));
    ASSERT_FALSE(base::Chmod(abs, 0700));
  }
  // Writes an absolute file (creating its directory 0700).
  static void WriteAbs(const std::string& abs, std::string_view data, mode_t mode = 0600) {
    std::string dir = abs.substr(0, abs.rfind('/'));
    MakeDir(dir);
    auto fd = base::Open(abs, O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(base::WriteAll(fd->get(), data));
    ASSERT_FALSE(base::Fchmod(fd->get(), mode));
  }
  static std::string ReadAbs(const std::string& abs) {
    auto data = base::ReadFile(abs);
    return data ? *data : "<missing>";
  }
  static bool ExistsAbs(const std::string& abs) { return static_cast<bool>(base::Lstat(abs)); }

  // Stores credentials in a home through the public insert.
  static void Pair(const std::string& home, const DaemonAuth& auth) {
    auto inserted = InsertDaemonAuthForOriginIfAbsent(PathsFor(home), auth);
    ASSERT_TRUE(inserted) << inserted.error().Message();
    ASSERT_TRUE(*inserted);
  }
  // A registry file: "schema_version = 1" followed by body.
  void SaveRegistry(const std::string& body) const { WriteAbs(RegistryFile(), "schema_version = 1\n" + body); }
  // One registry table as the writer writes it (with its leading empty line).
  static std::string Table(const std::string& name, const std::string& origin, const std::string& account,
                           const std::string& home) {
    return "\n[principals." + name + "]\norigin = \"" + origin + "\"\naccount = \"" + account +
           "\"\nhome = \"" + home + "\"\n";
  }

  // A sync configuration in a home.
  static void WriteSyncConfig(const std::string& home, const std::string& base_url,
                              const std::string& human_id) {
    WriteAbs(home + "/sync/config.json",
             "{\"base_url\": \"" + base_url + "\", \"human_id\": \"" + human_id + "\"}\n");
  }
};

}  // namespace pellmorbus::testing
