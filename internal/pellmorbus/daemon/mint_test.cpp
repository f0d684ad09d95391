#include "internal/pellmorbus/daemon/mint.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pellmorbus/daemon/daemon_test_fixture.h"
#include "internal/testing/fake_service.h"

namespace pellmorbus::testing {
namespace {

using json = nlohmann::json;

constexpr char kToken[] = "dtok_0123456789abcdef";

class MintTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    svc_ = FakeService::StartForTest();
    ASSERT_TRUE(svc_);
    svc_->AddPairedDaemon(kToken, "daemon_1", "alice");
    Principal p = paths_.Principal;
    p.Origin = svc_->BaseURL();
    auto paths = ResolvePathsForPrincipal(p);
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
    ASSERT_FALSE(base::MkdirAll(paths_.Bus, 0700));
  }

  void Pair() {
    auto ok = InsertDaemonAuthForOriginIfAbsent(paths_, Pairing());
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  DaemonAuth Pairing() {
    return DaemonAuth{.DaemonID = "daemon_1", .Token = kToken, .BaseURL = svc_->BaseURL(),
                      .OwnerHandle = "alice", .Label = "test-computer", .PairedAt = "2026-01-01T00:00:00Z"};
  }

  std::expected<EphemeralMintAnswer, SocketError> Mint(json params,
                                                       const base::Context& ctx = base::Background()) {
    return detail::mintEphemeral(ctx, paths_, "1.2.3-test", &params);
  }

  std::string Store(std::string_view dir) { return paths_.Home + "/" + std::string(dir); }
  std::vector<std::string> Files(std::string_view dir) { return List("user/.pellmor-io/" + std::string(dir)); }

  std::unique_ptr<FakeService> svc_;
};

TEST_F(MintTest, UnauthenticatedUnixCallerGetsAnIdentityStoredInBothStores) {
  Pair();
  DaemonOptions o = Options();
  o.Paths = paths_;
  InstallMintHooks(o.Hooks);
  ASSERT_TRUE(Start(std::move(o)));

  std::string line = RawLine(
      R"({"id":"req_m1","op":"agents.mint-ephemeral","params":{"session":"listen-1","display_name":" Helper "}})"
      "\n");
  json resp = json::parse(line);
  ASSERT_EQ(resp["ok"], true) << resp.dump();
  const json& r = resp["result"];
  auto ids = svc_->EphemeralIdentities();
  ASSERT_EQ(ids.size(), 1u);
  const FakeEphemeralIdentity& id = ids[0];
  // The keys as they stand in the answer line, not as a decoder sorts them.
  auto written = nlohmann::ordered_json::parse(line)["result"];
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "cred_file", "display_name", "expires_at", "handle", "owner"}));
  EXPECT_EQ(r["handle"], id.Handle);
  EXPECT_EQ(r["cred_file"], Store("ephemeral") + "/" + id.Handle + ".json");
  EXPECT_EQ(r["base_url"], svc_->BaseURL());
  EXPECT_EQ(r["display_name"], "Helper");
  EXPECT_EQ(r["expires_at"], id.ExpiresAt);
  EXPECT_EQ(r["owner"], "alice");
  EXPECT_EQ(resp.dump().find(id.AgentSecret), std::string::npos);

  // The request the service saw.
  auto seen = svc_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/daemon/agents/ephemeral");
  EXPECT_EQ(seen[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("X-Pellmor-CLI-Version"), "1.2.3-test");
  EXPECT_EQ(seen[0].Body, R"({"display_name":" Helper "})");  // sent untrimmed

  // Current and legacy credential files: compact, fields in order, 0600.
  std::string file = id.Handle + ".json";
  std::string tail = R"(","display_name":"Helper","expires_at":")" + id.ExpiresAt + R"(","base_url":")" +
                     svc_->BaseURL() + R"(","owner":"alice","session":"listen-1"})";
  EXPECT_EQ(Get("user/.pellmor-io/ephemeral/" + file), R"({"handle":")" + id.Handle + R"(","agent_secret":")" +
                                                          id.AgentSecret + R"(","identity_class":"ephemeral)" + tail);
  EXPECT_EQ(Get("user/.pellmor-io/ethereal/" + file), R"({"handle":")" + id.Handle + R"(","agent_secret":")" +
                                                         id.AgentSecret + R"(","identity_class":"ethereal)" + tail);
  for (const char* dir : {"ephemeral", "ethereal"}) {
    EXPECT_EQ(Perm("user/.pellmor-io/" + std::string(dir)), 0700u) << dir;
    EXPECT_EQ(Perm("user/.pellmor-io/" + std::string(dir) + "/" + file), 0600u) << dir;
    EXPECT_EQ(Files(dir), std::vector<std::string>{file}) << dir;  // no probe or temporary file left
  }
}

TEST_F(MintTest, BlankDisplayNameSendsTheEmptyObjectAndSessionIsTrimmed) {
  Pair();
  auto a = Mint({{"session", "  listen-2 \t"}, {"display_name", "   "}});
  ASSERT_TRUE(a) << a.error().Message;
  ASSERT_EQ(svc_->Requests().size(), 1u);
  EXPECT_EQ(svc_->Requests()[0].Body, "{}");
  auto cred = json::parse(Get("user/.pellmor-io/ephemeral/" + a->Handle + ".json"));
  EXPECT_EQ(cred["session"], "listen-2");
}

TEST_F(MintTest, RefusalsBeforeTheServiceIsCalled) {
  // No pairing yet: a blank session fails first, touching nothing.
  for (json params : {json{{"session", "   "}}, json::object(), json{{"session", 7}}}) {
    auto a = Mint(params);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Code, "VALIDATION_ERROR");
    EXPECT_EQ(a.error().Message, "session is required");
  }
  EXPECT_FALSE(Exists("user/.pellmor-io/ephemeral"));

  auto unpaired = Mint({{"session", "s1"}});
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().Code, "NOT_PAIRED");
  EXPECT_EQ(unpaired.error().Message, "this computer is not paired; run `pellmor bus pair`");

  Put("user/.pellmor-io/bus/daemon-auth.json", "{not json");
  auto unreadable = Mint({{"session", "s1"}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Code, "NOT_PAIRED");
  EXPECT_EQ(unreadable.error().Message, "daemon pairing credential is unreadable");
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(MintTest, StoresThatAreLinksOrFilesAreRefusedBeforeTheServiceIsCalled) {
  Pair();
  ASSERT_FALSE(base::MkdirAll(P("elsewhere"), 0755));
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* message;
  };
  std::vector<Case> cases = {
      {"current store is a link",
       [&] { ASSERT_FALSE(base::Symlink(P("elsewhere"), Store("ephemeral"))); },
       "ephemeral store is not a regular directory; refusing to write"},
      {"legacy store is a link",
       [&] { ASSERT_FALSE(base::Symlink(P("elsewhere"), Store("ethereal"))); },
       "ephemeral store is not a regular directory; refusing to write"},
      {"current store is a file", [&] { Put("user/.pellmor-io/ephemeral", "x"); },
       "could not create ephemeral store"},
  };
  for (const Case& c : cases) {
    (void)base::RemoveAll(Store("ephemeral"));
    (void)base::RemoveAll(Store("ethereal"));
    c.plant();
    auto a = Mint({{"session", "s1"}});
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().Code, "INTERNAL_ERROR") << c.name;
    EXPECT_EQ(a.error().Message, c.message) << c.name;
    EXPECT_FALSE(a.error().Retryable) << c.name;
  }
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_TRUE(List("elsewhere").empty());
  EXPECT_EQ(Perm("elsewhere"), 0755u);  // the link's target was not chmod-ed
}

TEST_F(MintTest, ServiceAnswersAndFaults) {
  Pair();
  const std::string goodSecret = std::string(kAgentSecretPrefix) + "abc.DEF_12-3";
  auto answer = [&](std::string handle, std::string secret) {
    return json{{"handle", handle}, {"agent_secret", secret}, {"display_name", "d"},
                {"expires_at", "2030-01-01T00:00:00Z"}, {"owner", "alice"}}
        .dump();
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    std::string message;
    bool retryable;
  };
  std::vector<Case> cases = {
      {"conflict", [&] { svc_->SetEphemeralLimit(0); }, "UPSTREAM_ERROR", "mint failed (HTTP 409)", false},
      {"unavailable", [&] { svc_->ScriptAnswer("", FakeHTTPResponse{503, {}, "{}"}); }, "UPSTREAM_ERROR",
       "mint failed (HTTP 503)", true},
      {"server error", [&] { svc_->ScriptAnswer("", FakeHTTPResponse{500, {}, std::string(100000, 'e')}); },
       "UPSTREAM_ERROR", "mint failed (HTTP 500)", true},
      {"dropped without answer", [&] { svc_->InjectFault("", FakeFault::kRefuse); }, "UPSTREAM_UNAVAILABLE",
       "mint request failed", true},
      {"dropped after minting",
       [&] {
         svc_->SetEphemeralLimit(10);
         svc_->InjectFault("", FakeFault::kDropAfterEffect);
       },
       "UPSTREAM_UNAVAILABLE", "mint request failed", true},
      {"not json", [&] { svc_->ScriptAnswer("", FakeHTTPResponse{201, {}, "<html>"}); }, "UPSTREAM_ERROR",
       "mint response parse failed", false},
      {"field of another type",
       [&] { svc_->ScriptAnswer("", FakeHTTPResponse{200, {}, R"({"handle":7})"}); }, "UPSTREAM_ERROR",
       "mint response parse failed", false},
      {"answer longer than the read bound",
       [&] {
         json big = json::parse(answer("alice.e-0123abcd", goodSecret));
         big["pad"] = std::string(70000, 'p');
         svc_->ScriptAnswer("", FakeHTTPResponse{201, {}, big.dump()});
       },
       "UPSTREAM_ERROR", "mint response parse failed", false},
      {"handle with ..",
       [&] { svc_->ScriptAnswer("", FakeHTTPResponse{201, {}, answer("alice..x.e-0123abcd", goodSecret)}); },
       "UPSTREAM_ERROR", "mint returned a malformed handle/secret", false},
      {"handle with a slash",
       [&] { svc_->ScriptAnswer("", FakeHTTPResponse{201, {}, answer("a/b.e-0123abcd", goodSecret)}); },
       "UPSTREAM_ERROR", "mint returned a malformed handle/secret", false},
      {"handle without the ephemeral suffix",
       [&] { svc_->ScriptAnswer("", FakeHTTPResponse{201, {}, answer("alice.helper", goodSecret)}); },
       "UPSTREAM_ERROR", "mint returned a malformed handle/secret", false},
      {"secret without the prefix",
       [&] { svc_->ScriptAnswer("", FakeHTTPResponse{201, {}, answer("alice.e-0123abcd", "sk_live")}); },
       "UPSTREAM_ERROR", "mint returned a malformed handle/secret", false},
      {"empty answer", [&] { svc_->ScriptAnswer("", FakeHTTPResponse{200, {}, "null"}); }, "UPSTREAM_ERROR",
       "mint returned a malformed handle/secret", false},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto a = Mint({{"session", "s1"}});
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().Code, c.code) << c.name;
    EXPECT_EQ(a.error().Message, c.message) << c.name;
    EXPECT_EQ(a.error().Retryable, c.retryable) << c.name;
    EXPECT_TRUE(Files("ephemeral").empty()) << c.name;
    EXPECT_TRUE(Files("ethereal").empty()) << c.name;
  }
  // The dropped answer still minted at the service; nothing was stored here.
  EXPECT_EQ(svc_->EphemeralIdentities().size(), 1u);

  // A scripted well-formed 201 and 200 both succeed.
  svc_->ScriptAnswer("", FakeHTTPResponse{200, {}, answer("alice.e-0123abcd", goodSecret)});
  auto ok = Mint({{"session", "s1"}});
  ASSERT_TRUE(ok) << ok.error().Message;
  EXPECT_EQ(ok->Handle, "alice.e-0123abcd");
}

TEST_F(MintTest, RequestContextEndAndUnreachableServiceAreUnavailable) {
  Pair();
  svc_->InjectFault("", FakeFault::kDelay, 1, std::chrono::seconds(30));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  auto ended = Mint({{"session", "s1"}}, ctx);
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Code, "UPSTREAM_UNAVAILABLE");
  EXPECT_TRUE(ended.error().Retryable);

  svc_->Stop();
  auto down = Mint({{"session", "s1"}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Code, "UPSTREAM_UNAVAILABLE");
  EXPECT_EQ(down.error().Message, "mint request failed");
}

TEST_F(MintTest, TrailingSlashesOfTheBaseURLAreDropped) {
  DaemonAuth pairing = Pairing();
  pairing.BaseURL += "//";
  auto a = detail::mintEphemeralWithPairing(base::Background(), paths_.Home, "1.2.3-test", pairing, "s1", "");
  ASSERT_TRUE(a) << a.error().Message;
  EXPECT_EQ(a->BaseURL, svc_->BaseURL());
  EXPECT_EQ(svc_->Requests().at(0).Target, "/daemon/agents/ephemeral");
  EXPECT_EQ(json::parse(Get("user/.pellmor-io/ephemeral/" + a->Handle + ".json"))["base_url"], svc_->BaseURL());

  pairing.BaseURL = "///";
  auto none = detail::mintEphemeralWithPairing(base::Background(), paths_.Home, "v", pairing, "s1", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, "NOT_PAIRED");
  EXPECT_EQ(none.error().Message, "daemon pairing has no base URL");
}

}  // namespace
}  // namespace pellmorbus::testing
