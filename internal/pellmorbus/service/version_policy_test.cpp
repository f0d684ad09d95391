// The CLI version policy: the request against the fake service, the cache,
// the version order and the re-execution.
#include "internal/pellmorbus/service/version_policy.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/base/time.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/fake_npm.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_cli_version.h"
#include "internal/testing/program.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

class VersionPolicyTest : public testing::TempDirTest {};

TEST_F(VersionPolicyTest, VersionOrder) {
  struct Case {
    const char* version;
    const char* minimum;
    bool outdated;
  };
  const std::vector<Case> cases = {
      {"0.9.0", "0.10.0", true},        {"1.2", "1.2.0", false},
      {"1.2.3-beta.2", "1.2.3-beta.10", true}, {"1.2.3", "1.2.3-rc.1", false},
      {"1.2.3-rc.1", "1.2.3", true},    {"1.2.3-alpha", "1.2.3-1", false},
      {"1.2.3-1", "1.2.3-alpha", true}, {"v1.2.3", "1.2.4", true},
      {"v1.2.3", "1.2.3", false},       {"dev", "9.9.9", false},
      {"", "1.0.0", false},             {"1.0.0", "dev", false},
      {"1", "1.0.1", true},             {"1.2.3.9", "1.2.3", false},
      {"1.2.3+build.5", "1.2.3+build.9", false}, {"1.2.3-a.b", "1.2.3-a.b.c", true},
      {"1.x.3", "2.0.0", false},        {"2.0.0", "10.0.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cliVersionOutdated(c.version, c.minimum), c.outdated) << c.version << " vs " << c.minimum;
  }
  EXPECT_EQ(parseCLIVersion("v1.2"), (CLIVersionNumbers{1, 2, 0}));
  EXPECT_FALSE(parseCLIVersion("1.-2.0"));
  EXPECT_EQ(cliVersionPrerelease("1.2.3-rc.1+b.2"), "rc.1");
  EXPECT_TRUE(isTruthyEnv(" Yes "));
  EXPECT_TRUE(isTruthyEnv("ON"));
  EXPECT_FALSE(isTruthyEnv("2"));
  EXPECT_FALSE(isTruthyEnv(""));
}

TEST_F(VersionPolicyTest, RequestAgainstTheService) {
  auto svc = testing::FakeService::Start();
  ASSERT_TRUE(svc);
  (*svc)->CLIVersion().Set("1.1.0", "1.3.0", "staging");
  auto p = fetchForegroundCLIVersion(base::Background(), (*svc)->BaseURL() + "/", "1.0.0 beta", "0123456789abcdef",
                                     "linux/amd64");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Minimum, "1.1.0");
  EXPECT_EQ(p->Latest, "1.3.0");
  EXPECT_EQ(p->Environment, "staging");
  auto plain = fetchCLIVersion(base::Background(), (*svc)->BaseURL(), "1.0.0", "", "");
  ASSERT_TRUE(plain);

  auto reqs = (*svc)->CLIVersion().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/cli/version?current=1.0.0+beta");
  auto names = [](const testing::FakeHTTPRequest& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.Headers) {
      if (k.starts_with("X-Pellmor") || k == "Accept") out.push_back(k + ": " + v);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(reqs[0]), (std::vector<std::string>{"Accept: application/json", "X-Pellmor-CLI-Id: 0123456789abcdef",
                                                      "X-Pellmor-CLI-OS-Arch: linux/amd64",
                                                      "X-Pellmor-CLI-Update-Capability: foreground-v2",
                                                      "X-Pellmor-CLI-Version: 1.0.0 beta"}));
  EXPECT_EQ(names(reqs[1]), (std::vector<std::string>{"Accept: application/json", "X-Pellmor-CLI-Version: 1.0.0"}));

  (*svc)->ScriptAnswer("/cli/version", {503, {}, "{}"});
  EXPECT_FAILS_WITH(fetchCLIVersion(base::Background(), (*svc)->BaseURL(), "1.0.0", "", ""),
                    "cli version check returned status 503");
  (*svc)->InjectFault("/cli/version", testing::FakeFault::kDelay, 1, std::chrono::milliseconds(3000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetchCLIVersion(base::Background(), (*svc)->BaseURL(), "1.0.0", "", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));

  const std::string id = cliInstanceID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cliPlatform().find('/') != std::string::npos, true);
}

TEST_F(VersionPolicyTest, CacheAndFreshness) {
  const std::string home = P("user/.pellmor-io");
  EXPECT_FALSE(readVersionCheckCache(home));
  const auto now = *base::ParseRFC3339("2026-03-01T09:30:00.5Z");
  writeVersionCheckCache(home, now, "https://a.example", "1.0.0", "1.2.0");
  auto text = base::ReadFile(home + "/version-check.json");
  ASSERT_TRUE(text);
  auto v = nlohmann::json::parse(*text);
  EXPECT_TRUE(v["checked_at"].get<std::string>().starts_with("2026-03-01T"));
  auto c = readVersionCheckCache(home);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->CheckedAt, now);
  EXPECT_EQ(c->BaseURL, "https://a.example");
  EXPECT_TRUE(cliVersionCacheFresh(*c, now + std::chrono::minutes(59), std::chrono::hours(1)));
  EXPECT_FALSE(cliVersionCacheFresh(*c, now + std::chrono::hours(1), std::chrono::hours(1)));
  EXPECT_FALSE(cliVersionCacheFresh(*c, now - std::chrono::seconds(1), std::chrono::hours(1)));
  EXPECT_FALSE(cliVersionCacheFresh(*c, now, std::chrono::nanoseconds(0)));

  // Another origin's cache is of no use; any RFC 3339 form reads.
  ASSERT_FALSE(base::WriteAll(base::Open(home + "/version-check.json", O_WRONLY | O_TRUNC)->get(),
                              R"({"checked_at":"2026-03-01T10:30:00+01:00","base_url":"b","minimum":"1"})"));
  EXPECT_EQ(readVersionCheckCache(home)->CheckedAt, *base::ParseRFC3339("2026-03-01T09:30:00Z"));
  ASSERT_FALSE(base::WriteAll(base::Open(home + "/version-check.json", O_WRONLY | O_TRUNC)->get(), "{\"checked_at\":5}"));
  EXPECT_FALSE(readVersionCheckCache(home));

  struct TTL {
    const char* text;
    std::chrono::nanoseconds want;
  };
  for (const TTL& t : std::vector<TTL>{{"30m", std::chrono::minutes(30)},
                                       {" 2h ", std::chrono::hours(2)},
                                       {"1h30m", std::chrono::minutes(90)},
                                       {"-5m", std::chrono::hours(1)},
                                       {"soon", std::chrono::hours(1)},
                                       {"0s", std::chrono::nanoseconds(0)}}) {
    SetEnv("PELLMOR_IO_VERSION_CHECK_TTL", t.text);
    EXPECT_EQ(versionCheckTTL(), t.want) << t.text;
  }
  UnsetEnv("PELLMOR_IO_VERSION_CHECK_TTL");
  EXPECT_EQ(versionCheckTTL(), std::chrono::hours(1));
}

TEST_F(VersionPolicyTest, ReexecReplacesTheProcessWithExactlyTheGivenEnvironment) {
  testing::FakeNpm npm;
  ASSERT_EQ(npm.Install(P("user")), "");
  const std::string program = P("user/pellmor");
  ASSERT_FALSE(base::Link(npm.Node(), program));
  pid_t pid = ::fork();
  if (pid == 0) {
    base::Error err = reexecPellmor(program, {"ignored-argv0", "version"}, {"HOME=" + P("user"), "ONLY=1"});
    (void)err;
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto runs = npm.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{program, "version"}));
  EXPECT_EQ(runs[0].env, (std::vector<std::string>{"HOME=" + P("user"), "ONLY=1"}));
  EXPECT_EQ(reexecPellmor(P("none"), {}, {}).Message().rfind("exec " + P("none") + ": ", 0), 0u);
}

}  // namespace
}  // namespace pellmorbus
