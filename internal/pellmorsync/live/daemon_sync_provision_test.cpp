#include "internal/pellmorsync/live/daemon_sync_provision.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/sys.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorsync/engine/config.h"
#include "internal/pellmorsync/engine/test_fixture.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_sync_credential.h"

namespace pellmorsync {
namespace {

using pellmorbus::testing::FakeService;
using pellmorbus::testing::FakeSyncCredentials;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "dtok_provision_secret_0123456789";
const std::string kProvisionKey = "pmlsk2.ag_alice.key_1.issued-secret";

class ProvisionTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    svc_ = FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    creds_ = std::make_unique<FakeSyncCredentials>(*svc_);
    creds_->Grant(kToken, kProvisionKey);
    auth_ = pellmorbus::DaemonAuth{.DaemonID = "daemon_1",
                                   .Token = kToken,
                                   .BaseURL = svc_->BaseURL(),
                                   .AccountID = "ag_alice",
                                   .OwnerHandle = "alice",
                                   .Label = "laptop"};
    auto inserted = pellmorbus::InsertDaemonAuthForOriginIfAbsent(Paths(), auth_);
    ASSERT_TRUE(inserted) << inserted.error().Message();
  }

  base::Error Provision() { return ensureSyncConfiguredViaDaemon(base::Background(), Paths(), auth_); }
  void ConfigureFor(const std::string& baseURL) {
    ASSERT_FALSE(detail::writeConfig(
        Paths(), Config{.Version = 1, .BaseURL = baseURL, .Root = P("elsewhere"), .Scope = "library-sync:read:team-wiki"}));
  }
  std::string Host() const { return svc_->BaseURL().substr(std::string("http://").size()); }

  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<FakeSyncCredentials> creds_;
  pellmorbus::DaemonAuth auth_;
};

TEST_F(ProvisionTest, AnUnconfiguredHomeIsConfiguredAsALoginWithoutValidationLeavesIt) {
  ASSERT_FALSE(Provision());
  EXPECT_EQ(creds_->Count(), 1u);
  for (const auto& req : svc_->Requests()) EXPECT_EQ(req.Path, "/daemon/sync-credential");
  auto status = ReadStatus(Options());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->Configured);
  EXPECT_TRUE(status->ManualOnly);
  EXPECT_FALSE(status->BackgroundSync);
  EXPECT_EQ(status->BaseURL, svc_->BaseURL());
  EXPECT_EQ(status->Scope, "library-sync:read:team-wiki");
  EXPECT_EQ(status->Root, P("user/Pellmor Docs"));
  EXPECT_TRUE(Exists("user/Pellmor Docs/.pellmor-sync-root.json"));
  auto stored = detail::readCredentials(Paths());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->APIKey, kProvisionKey);
}

TEST_F(ProvisionTest, AHomeConfiguredForThePairingsOriginIsLeftAlone) {
  std::string upper = svc_->BaseURL();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& configured : {upper, svc_->BaseURL() + "/", std::string(" "), std::string()}) {
    SCOPED_TRACE("configured for '" + configured + "'");
    ConfigureFor(configured);
    const std::string before = Get(SyncRel("config.json"));
    EXPECT_FALSE(Provision());
    EXPECT_EQ(Get(SyncRel("config.json")), before);
  }
  auth_.BaseURL = svc_->BaseURL() + "//";
  EXPECT_FALSE(Provision());
  EXPECT_EQ(creds_->Count(), 0u);
}

TEST_F(ProvisionTest, AHomeConfiguredForAnotherOriginIsRefused) {
  ConfigureFor("https://other.example");
  const std::string o = svc_->BaseURL();
  base::Error err = Provision();
  EXPECT_EQ(err.Message(), "local sync in " + HomeDir() + " is configured for https://other.example, but this daemon "
                           "is paired to " + o + "; one Pellmor home can sync only one origin — re-run `pellmor sync "
                           "login` against " + o + ", or pair/sync this origin under a separate PELLMOR_IO_HOME");
  EXPECT_EQ(creds_->Count(), 0u);

  auth_.BaseURL = "  /";
  EXPECT_EQ(Provision().Message(), "daemon auth has no base URL");
}

TEST_F(ProvisionTest, TheCredentialRequestAnswersByStatus) {
  struct Case {
    int status;
    std::string code;  // for a refusal; empty: no body
    std::string key;   // for a grant
    std::string error;
  } cases[] = {
      {200, "", "  " + kProvisionKey + "\n", ""},
      {200, "", "   ", "sync credential response carried no key"},
      {409, "RATE_LIMITED", "", "sync credential request returned status 409 (RATE_LIMITED)"},
      {409, "", "", "sync credential request returned status 409 ()"},
      {403, "FORBIDDEN", "", "sync credential request returned status 403"},
      {500, "", "", "sync credential request returned status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    if (c.status == 200) {
      creds_->Grant(kToken, c.key);
    } else {
      creds_->Refuse(kToken, c.status, c.code);
    }
    auto key = fetchDaemonSyncCredential(base::Background(), svc_->BaseURL(), kToken);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().Message();
      EXPECT_EQ(*key, kProvisionKey);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(), c.error);
    }
  }
  // The request itself: the daemon token as bearer, "{}", no version header
  // (the fake refuses one with 400).
  auto req = svc_->Requests().back();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Body, "{}");
  EXPECT_FALSE(req.Header("X-Pellmor-CLI-Version"));

  svc_->ScriptAnswer("/daemon/sync-credential", {200, {}, "{\"api_key\": \"" + kProvisionKey});
  auto unreadable = fetchDaemonSyncCredential(base::Background(), svc_->BaseURL(), kToken);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().Message(), HasSubstr("sync credential response unreadable: "));
  EXPECT_THAT(unreadable.error().Message(), Not(HasSubstr("issued-secret")));

  // A reply past the bound is not read on, however well formed.
  svc_->ScriptAnswer("/daemon/sync-credential",
                     {200, {}, "{\"api_key\": \"" + kProvisionKey + "\", \"pad\": \"" + std::string(1 << 20, 'x') + "\"}"});
  auto huge = fetchDaemonSyncCredential(base::Background(), svc_->BaseURL(), kToken);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "sync credential response exceeds 65536 bytes");
}

TEST_F(ProvisionTest, ADisabledComputerGetsTheDisabledErrorAndNothingIsConfigured) {
  creds_->Refuse(kToken, 409, "CAPABILITY_DISABLED");
  base::Error err = Provision();
  EXPECT_TRUE(base::Is(err, ErrDaemonSyncDisabled)) << err.Message();
  EXPECT_EQ(err.Message(), "sync is disabled on this paired computer");
  EXPECT_FALSE(Exists(SyncRel("config.json")));
  EXPECT_FALSE(Exists("user/Pellmor Docs"));

  creds_->Refuse(kToken, 401, "");
  err = Provision();
  EXPECT_EQ(err.Message(), "sync credential request returned status 401");
  EXPECT_THAT(err.Message(), Not(HasSubstr(kToken)));
}

TEST_F(ProvisionTest, AForeignDefaultRootSendsTheLoginToAFolderNamedAfterTheHost) {
  for (const std::string marker :
       {R"({"managed_by": "another tool"})",
        R"({"managed_by": "pellmor sync", "base_url_hash": "0000000000000000000000000000000000000000000000000000000000000000"})"}) {
    SCOPED_TRACE(marker);
    (void)base::RemoveAll(P("user/Pellmor Docs (" + Host() + ")"));
    (void)base::Unlink(P(SyncRel("config.json")));
    MkdirAll("user/Pellmor Docs");
    ASSERT_FALSE(base::Chmod(P("user/Pellmor Docs"), 0755));
    Put("user/Pellmor Docs/.pellmor-sync-root.json", marker);
    ASSERT_FALSE(Provision());
    auto status = ReadStatus(Options());
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->Root, P("user/Pellmor Docs (127.0.0.1:" + Host().substr(Host().find(':') + 1) + ")"));
    EXPECT_EQ(Get("user/Pellmor Docs/.pellmor-sync-root.json"), marker);
  }
}

TEST_F(ProvisionTest, AKeyIsAskedForOnceUntilALoginSucceeds) {
  // The default root cannot be made: the login fails after the key came.
  Put("user/Pellmor Docs", "a file in the way");
  base::Error first = Provision();
  ASSERT_TRUE(first);
  EXPECT_THAT(first.Message(), Not(HasSubstr("issued-secret")));
  EXPECT_TRUE(Provision());
  EXPECT_EQ(creds_->Count(), 1u);
  // A key cached for another pairing token is not used.
  creds_->Grant("dtok_second", kProvisionKey);
  auth_.Token = "dtok_second";
  EXPECT_TRUE(Provision());
  EXPECT_EQ(creds_->Count(), 2u);

  ASSERT_FALSE(base::Unlink(P("user/Pellmor Docs")));
  ASSERT_FALSE(Provision());
  EXPECT_EQ(creds_->Count(), 2u);

  // After a success the key is forgotten: a home that lost its
  // configuration asks again.
  ASSERT_FALSE(base::Unlink(P(SyncRel("config.json"))));
  ASSERT_FALSE(Provision());
  EXPECT_EQ(creds_->Count(), 3u);
}

TEST_F(ProvisionTest, ConcurrentProvisioningsAskOnce) {
  base::Error a, b;
  std::thread t1([&] { a = Provision(); });
  std::thread t2([&] { b = Provision(); });
  t1.join();
  t2.join();
  EXPECT_FALSE(a) << a.Message();
  EXPECT_FALSE(b) << b.Message();
  EXPECT_EQ(creds_->Count(), 1u);
}

TEST_F(ProvisionTest, UsableForOriginFollowsTheConfiguredBaseURL) {
  EXPECT_FALSE(daemonSyncUsableForOrigin(HomeDir(), "https://docs.example"));
  struct Case {
    std::string configured, origin;
    bool usable;
  } cases[] = {
      {"", "https://anything.example", true},
      {"https://Docs.Example/", " https://docs.example ", true},
      {"https://docs.example", "https://docs.example//", true},
      {"https://docs.example", "https://other.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " vs " + c.origin);
    ConfigureFor(c.configured);
    EXPECT_EQ(daemonSyncUsableForOrigin(HomeDir(), c.origin), c.usable);
  }
}

}  // namespace
}  // namespace pellmorsync
