// Binding credentials in a running daemon: ephemeral credential files, the
// proof that a binding's credential is still the one it was armed with, and
// the ephemeral credentials the daemon serves while bindings use them.
#include "internal/pellmorbus/codex/binding_credentials.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/pellmorbus/codex/delivery_test_fixture.h"
#include "internal/pellmorbus/home/private_files.h"

namespace pellmorbus::testing {
namespace {

using nlohmann::json;

const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1'800'000'000));
constexpr char kTemp[] = "acme.temp";
constexpr char kTempOrigin[] = "https://eph.example";

class BindingCredentialsTest : public CodexDeliveryTest {
 protected:
  void SetUp() override {
    CodexDeliveryTest::SetUp();
    StartWith({{.handle = "acme.alpha", .bot_name = "alpha"}}, [](DaemonOptions& o, MessageServices&) {
      o.Now = [] { return kNow; };
    });
  }
  std::string EphemeralPath(const std::string& handle = kTemp) const {
    return paths_.Home + "/ephemeral/" + handle + ".json";
  }
  static json Ephemeral(const std::string& handle = kTemp) {
    return {{"handle", handle},
            {"agent_secret", "as_ephemeral"},
            {"identity_class", "ephemeral"},
            {"display_name", "Temp"},
            {"session", "s1"},
            {"expires_at", base::FormatRFC3339Nano(kNow + std::chrono::seconds(1))},
            {"base_url", kTempOrigin},
            {"owner", "acme"}};
  }
  void WriteEphemeral(const std::string& text, const std::string& handle = kTemp) {
    base::Error err = WritePrivateFileAtomic(EphemeralPath(handle), text, 0600);
    ASSERT_FALSE(err) << err.Message();
  }
  CodexListenBinding TempBinding() const {
    CodexListenBinding b = CodexTestBinding("sess_t", kTemp, "0190b6f8-7c1d-7a2e-9f00-00000000000e");
    b.Origin = kTempOrigin;
    b.CredentialRef = EphemeralPath();
    b.CredentialFingerprint = CredentialFingerprint(kTemp, "as_ephemeral", kTempOrigin);
    b.PellmorHome = paths_.Home;
    return b;
  }
  std::optional<AgentProfile> Loaded(const std::string& handle) {
    auto state = daemon_->servedProfileState();
    auto it = state->AgentProfiles.find(handle);
    if (it == state->AgentProfiles.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(BindingCredentialsTest, EphemeralCredentialFiles) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string error;     // empty: resolves
    std::string base_url;  // when it resolves
  };
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, "", kTempOrigin},
      {"without expiry", [](json& j) { j.erase("expires_at"); }, "", kTempOrigin},
      {"legacy class", [](json& j) { j["identity_class"] = "ethereal"; }, "", kTempOrigin},
      {"one trailing slash", [](json& j) { j["base_url"] = "https://eph.example/"; }, "", kTempOrigin},
      {"two trailing slashes", [](json& j) { j["base_url"] = "https://eph.example//"; }, "", "https://eph.example/"},
      {"expires now", [](json& j) { j["expires_at"] = base::FormatRFC3339Nano(kNow); }, "expired ephemeral credential"},
      {"unparsable expiry", [](json& j) { j["expires_at"] = "soon"; }, "expired ephemeral credential"},
      {"origin of a slash", [](json& j) { j["base_url"] = "/"; }, "invalid ephemeral origin"},
      {"no origin", [](json& j) { j.erase("base_url"); }, "invalid ephemeral origin"},
      {"another handle", [](json& j) { j["handle"] = "acme.other"; }, "invalid ephemeral credential"},
      {"not an agent secret", [](json& j) { j["agent_secret"] = "tok_1"; }, "invalid ephemeral credential"},
      {"another class", [](json& j) { j["identity_class"] = "agent"; }, "invalid ephemeral credential"},
      {"no session", [](json& j) { j["session"] = ""; }, "invalid ephemeral credential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = Ephemeral();
    c.edit(j);
    WriteEphemeral(j.dump());
    auto got = resolveCodexListenCredential(*daemon_, kTemp);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Handle, kTemp);
    EXPECT_EQ(got->AgentSecret, "as_ephemeral");
    EXPECT_EQ(got->BaseURL, c.base_url);
    EXPECT_EQ(got->Path, EphemeralPath());
  }
  WriteEphemeral("{not json");
  auto garbled = resolveCodexListenCredential(*daemon_, kTemp);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().Message(), "invalid ephemeral credential");
  auto traversal = resolveCodexListenCredential(*daemon_, "../agents/acme.alpha");
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().Message(), "invalid ephemeral credential");
}

TEST_F(BindingCredentialsTest, ABindingsCredentialMustBeTheOneItWasArmedWith) {
  WriteEphemeral(Ephemeral().dump());
  struct Case {
    std::string name;
    CodexListenBinding binding;
    std::function<void(CodexListenBinding&)> edit;
    std::string error;
  };
  const CodexListenBinding installed = BindingOf(agents_[0]);
  const std::vector<Case> cases = {
      {"installed profile", installed, [](CodexListenBinding&) {}, ""},
      {"ephemeral file", TempBinding(), [](CodexListenBinding&) {}, ""},
      {"the home itself", installed, [&](CodexListenBinding& b) { b.CredentialRef = paths_.Home; },
       "invalid credential reference"},
      {"outside the home", installed, [](CodexListenBinding& b) { b.CredentialRef = "/etc/passwd"; },
       "invalid credential reference"},
      {"relative", installed, [](CodexListenBinding& b) { b.CredentialRef = "agents/acme.alpha.json"; },
       "invalid credential reference"},
      {"another file", installed, [&](CodexListenBinding& b) { b.CredentialRef = paths_.Home + "/agents/x.json"; },
       "credential changed"},
      {"another origin", installed, [](CodexListenBinding& b) { b.Origin = "https://other.example"; },
       "credential changed"},
      {"no fingerprint", installed, [](CodexListenBinding& b) { b.CredentialFingerprint = ""; }, "credential rotated"},
      {"expired ephemeral", TempBinding(),
       [&](CodexListenBinding&) {
         json j = Ephemeral();
         j["expires_at"] = base::FormatRFC3339Nano(kNow - std::chrono::seconds(1));
         WriteEphemeral(j.dump());
       },
       "credential changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexListenBinding b = c.binding;
    c.edit(b);
    auto got = resolveCodexListenCredentialFromBinding(*daemon_, b);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Path, b.CredentialRef);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(got.error().Message().find(b.CredentialFingerprint.empty() ? "\x01" : b.CredentialFingerprint),
                std::string::npos);
    }
  }

  // The profile file is read again every time: a new secret is seen at the
  // next check.
  FixtureAgent edited = agents_[0];
  edited.secret = "as_rotated";
  ASSERT_FALSE(WriteFixtureProfile(paths_, edited));
  auto rotated = resolveCodexListenCredentialFromBinding(*daemon_, installed);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().Message(), "credential rotated");
}

TEST_F(BindingCredentialsTest, EphemeralCredentialsAreServedWhileAnActiveBindingUsesThem) {
  const base::Context ctx = base::Background();
  // An ephemeral credential of an installed handle never replaces it.
  WriteEphemeral(Ephemeral("acme.alpha").dump(), "acme.alpha");
  AgentProfile ephemeral{.Handle = "acme.alpha", .AgentSecret = "as_ephemeral", .BaseURL = kTempOrigin,
                         .Path = EphemeralPath("acme.alpha")};
  installCodexListenCredentialProfile(*daemon_, ephemeral);
  EXPECT_EQ(Loaded("acme.alpha")->Path, ProfilePath(agents_[0]));

  WriteEphemeral(Ephemeral().dump());
  CodexListenBinding temp = TempBinding();
  PutBinding(temp);
  daemon_->hooks().SyncCodexListenCredentialProfiles(*daemon_, ctx);
  ASSERT_TRUE(Loaded(kTemp));
  EXPECT_EQ(Loaded(kTemp)->Path, EphemeralPath());
  EXPECT_FALSE(delivery_->ConflictBlocked(kTemp));  // serving a credential starts no reconciliation

  // A reload loads the home's files again; the follow-up serves the
  // credential once more.
  ASSERT_TRUE(Call("reload-profiles", json::object(), Owner()).OK);
  EXPECT_TRUE(Loaded(kTemp));

  // Once the binding leaves "active" the credential goes; the installed
  // profile stays.
  ASSERT_TRUE(*daemon_->store().MarkCodexListenBindingState(ctx, temp.ThreadID, temp.Generation, "stopped", "", "",
                                                            kNow));
  daemon_->hooks().SyncCodexListenCredentialProfiles(*daemon_, ctx);
  EXPECT_FALSE(Loaded(kTemp));
  EXPECT_TRUE(Loaded("acme.alpha"));

  // Removal by binding touches only the ephemeral file it names.
  installCodexListenCredentialProfile(*daemon_, *resolveCodexListenCredential(*daemon_, kTemp));
  ASSERT_TRUE(Loaded(kTemp));
  removeCodexListenCredentialProfile(*daemon_, BindingOf(agents_[0]));
  removeCodexListenCredentialProfile(*daemon_, temp);
  EXPECT_FALSE(Loaded(kTemp));
  EXPECT_TRUE(Loaded("acme.alpha"));
}

TEST(PathWithinTest, StrictlyBelow) {
  struct Case {
    const char* dir;
    const char* path;
    bool within;
  };
  for (const Case& c : std::vector<Case>{{"/h", "/h/a", true},
                                         {"/h/", "/h/a/../b", true},
                                         {"/h", "/h", false},
                                         {"/h", "/h/.", false},
                                         {"/h", "/h/../x", false},
                                         {"/h", "/hx/a", false},
                                         {"/h", "h/a", false}}) {
    EXPECT_EQ(pathWithin(c.dir, c.path), c.within) << c.dir << " " << c.path;
  }
}

}  // namespace
}  // namespace pellmorbus::testing
