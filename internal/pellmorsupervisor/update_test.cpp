#include "internal/pellmorsupervisor/update.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/pellmorsupervisor/seams.h"
#include "internal/testing/fake_npm_registry.h"
#include "internal/testing/result.h"

namespace pellmorsupervisor {
namespace {

using pellmorbus::testing::FakeHTTPResponse;
using pellmorbus::testing::FakeUpdatePolicy;

std::string Integrity(const std::string& data = "pkg") {
  return "sha512-" + base::Base64StdEncode(base::SHA512(data));
}

std::string PolicyJSON(const std::string& selector, const std::string& target, const std::string& integrity) {
  return "{\"update_policy\":\"supervisor\",\"supervisor\":{\"enabled\":true,\"package_name\":\"@pellmor-io/cli\","
         "\"selector\":\"" + selector + "\",\"target_version\":\"" + target + "\",\"integrity\":\"" + integrity +
         "\"}}";
}

class SupervisorPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = FakeUpdatePolicy::Start();
    ASSERT_TRUE(p) << p.error().Message();
    policy_ = std::move(*p);
  }
  HomeState State(const std::string& baseURL, const std::string& env = "") {
    HomeState s;
    s.Home = "/home/u/.pellmor-io";
    s.BaseURL = baseURL;
    s.Environment = env;
    s.Active = "1.2.3 &+";
    s.LastOutcome = "update_check_failed: something";
    return s;
  }
  std::unique_ptr<FakeUpdatePolicy> policy_;
};

TEST_F(SupervisorPolicy, RequestAndBounds) {
  policy_->SetPolicyJSON(PolicyJSON("latest", "1.3.0", Integrity()));
  HomeState s = State(policy_->BaseURL() + "//");
  s.TargetVersion = "1.3.0";
  auto got = FetchUpdatePolicy(base::Background(), s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Supervisor.TargetVersion, "1.3.0");
  auto reqs = policy_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/cli/version?current=1.2.3+%26%2B");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Pellmor-CLI-Version"), "1.2.3 &+");
  EXPECT_EQ(reqs[0].Header("X-Pellmor-CLI-Id"), SupervisorInstanceID(s.Home));
  EXPECT_EQ(reqs[0].Header("X-Pellmor-CLI-OS-Arch"), supervisorOSArch());
  EXPECT_EQ(reqs[0].Header("X-Pellmor-CLI-Update-Capability"), "supervisor-v1");
  EXPECT_EQ(reqs[0].Header("X-Pellmor-Supervisor-Phase"), "update_check_failed");
  EXPECT_EQ(reqs[0].Header("X-Pellmor-Supervisor-Target"), "1.3.0");
#if defined(__x86_64__)
  EXPECT_EQ(supervisorOSArch(), "linux/amd64");
#endif

  struct Case {
    FakeHTTPResponse answer;
    std::string error;
  } cases[] = {
      {{500, {}, "{}"}, "supervisor policy returned status 500"},
      {{200, {}, "{\"x\":\"" + std::string(1048576 - 8, 'a') + "\"}"}, ""},
      {{200, {}, "{\"x\":\"" + std::string(1048576 - 7, 'a') + "\"}"},
       "supervisor policy response exceeded the size limit"},
      {{200, {}, "{} {}"}, "supervisor policy response contained trailing data"},
      {{200, {}, "{} \n\t "}, ""},
  };
  for (const auto& c : cases) {
    policy_->SetAnswer(c.answer);
    auto r = FetchUpdatePolicy(base::Background(), State(policy_->BaseURL()));
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.answer.Body.size();
  }

  size_t before = policy_->Requests().size();
  EXPECT_FAILS_WITH(FetchUpdatePolicy(base::Background(), State("http://127.0.0.1:1")),
                    "invalid supervisor update base URL");
  EXPECT_EQ(policy_->Requests().size(), before);

  // A redirect to another port of the same host is refused.
  policy_->SetAnswer({302, {{"Location", "https://127.0.0.1:1/cli/version"}}, ""});
  EXPECT_FAILS_WITH(FetchUpdatePolicy(base::Background(), State(policy_->BaseURL())),
                    "supervisor policy redirect left the trusted origin");
}

TEST(SupervisorPolicyOrigins, BuiltInOriginsChosenNeverSent) {
  std::vector<std::string> urls;
  base::ScopedOverride http(HTTPDo, [&](const base::Context&, const base::HTTPRequest& req) {
    urls.push_back(req.URL);
    return base::Result<base::HTTPResponse>(std::unexpected(base::Error::New("not sent")));
  });
  HomeState s;
  s.Active = "1.2.3";
  for (const char* env : {"staging", "production", ""}) {
    s.Environment = env;
    (void)FetchUpdatePolicy(base::Background(), s);
  }
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0], "https://staging.pellmor.example/cli/version?current=1.2.3");
  EXPECT_EQ(urls[1], "https://pellmor.example/cli/version?current=1.2.3");
  EXPECT_EQ(urls[2], urls[1]);
}

TEST(SupervisorPolicyValidation, OrderAndChannels) {
  HomeState prod, staging;
  staging.Environment = "staging";
  auto check = [](const std::string& json, const HomeState& s) -> std::string {
    // Through the same path as the client, with the answer given.
    base::ScopedOverride http(HTTPDo, [&](const base::Context&, const base::HTTPRequest&) {
      base::HTTPResponse r;
      r.Status = 200;
      r.Body = json;
      return base::Result<base::HTTPResponse>(r);
    });
    HomeState withBase = s;
    withBase.BaseURL = "https://policy.example";
    auto got = FetchUpdatePolicy(base::Background(), withBase);
    return got ? "" : got.error().Message();
  };
  struct Case {
    std::string json;
    bool staging;
    std::string error;
  } cases[] = {
      {"{\"supervisor\":{\"enabled\":false,\"selector\":\"???\"}}", false, ""},
      {"{\"update_policy\":\"other\",\"supervisor\":{\"enabled\":true}}", false,
       "server returned an inconsistent supervisor update policy"},
      {PolicyJSON("beta", "1.3.0", Integrity()), false, "server returned an unknown supervisor package selector"},
      {PolicyJSON("latest", "v1.3", Integrity()), false, "server omitted a valid exact supervisor target version"},
      {PolicyJSON("latest", "1.3.0", "sha1-abc"), false, "server omitted a valid exact supervisor integrity digest"},
      {PolicyJSON("latest", "1.3.0-rc.1", Integrity()), true, "staging home was offered a non-staging package channel"},
      {PolicyJSON("staging", "1.3.0", Integrity()), false,
       "production home was offered a non-production package channel"},
      {PolicyJSON("latest", "2.0.0-rc.1", Integrity()), false,
       "server returned a supervisor target outside the home's package channel"},
      {PolicyJSON("staging", "2.0.0", Integrity()), true,
       "server returned a supervisor target outside the home's package channel"},
      {PolicyJSON("latest", "1.2.3+build-7", Integrity()), false, ""},
      {PolicyJSON("staging", "1.3.0-rc.2", Integrity()), true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.json, c.staging ? staging : prod), c.error) << c.json;

  UpdatePolicy p;
  p.Supervisor.TargetVersion = "1.3.0";
  p.Supervisor.Integrity = Integrity("a");
  PackageMetadata meta{"@pellmor-io/cli", "1.3.0", "", Integrity("a")};
  EXPECT_FALSE(ValidatePolicyArtifact(meta, p));
  meta.Integrity = Integrity("b");
  EXPECT_EQ(ValidatePolicyArtifact(meta, p).Message(),
            "npm metadata integrity does not match the backend-approved digest");
  meta.Version = "1.3.1";
  EXPECT_EQ(ValidatePolicyArtifact(meta, p).Message(), "npm metadata version 1.3.1 does not match approved target 1.3.0");
}

TEST(SupervisorPolicyValidation, PhaseAndInstanceID) {
  struct Case {
    const char* outcome;
    const char* phase;
  } cases[] = {
      {"", ""},
      {"healthy", "healthy"},
      {"recovered_local_fallback: runtime_missing_on_startup", "recovered_local_fallback"},
      {"Healthy", "unknown"},
      {" rolled_back : x", "rolled_back"},
  };
  for (const auto& c : cases) EXPECT_EQ(supervisorTelemetryPhase(c.outcome), c.phase) << c.outcome;
  EXPECT_EQ(supervisorTelemetryPhase(std::string(65, 'a')), "unknown");
  std::string id = SupervisorInstanceID("/home/u/.pellmor-io");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, SupervisorInstanceID("/home/u/.pellmor-io"));
  base::ScopedOverride host(Hostname, [] { return std::string("box"); });
  EXPECT_EQ(SupervisorInstanceID("/h"), base::HexEncode(base::SHA256("box|/h").substr(0, 8)));
}

}  // namespace
}  // namespace pellmorsupervisor
