/*
 * Exercises origin normalization, channel choice, account ids, slugs, default homes and folder
 * names in a temporary directory with a controlled environment. The fixture clears the variables
 * that steer the channel and base URL, and tests then set them step by step, so the order of
 * statements within a test matters. Expected paths are built from UserHome, and expected origins
 * from the shared constants. In the tables, a wanted text that starts with "!" stands for an error
 * message.
 */
#include "internal/pellmorbus/home/principal.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

using namespace detail;

class PrincipalTest : public testing::TempDirTest {
 protected:
  // The base fixture is set up first. Clearing the variables then keeps values from the shell that
  // runs the tests from changing the expected production defaults.
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* v : {"PELLMOR_IO_ENV", "PELLMOR_IO_BASE_URL", "PELLMOR_IO_STAGING_BASE_URL"}) {
      UnsetEnv(v);
    }
  }
  // Expected default homes are spelled relative to this directory, which the code under test must
  // resolve as the user's home.
  std::string UserHome() const { return P("user"); }
};

// The production host is one of ours (a reserved .example host).
const std::string kProdHost = std::string(kProductionOrigin).substr(std::string("https://").size());

TEST_F(PrincipalTest, NormalizeOrigin) {
  // A default port is dropped only with its own scheme: 443 goes for https but stays for http. The
  // www alias folds only for the production host over https on the default port, so the 8443 and
  // http cases keep it. One trailing slash is accepted, but two count as a path, and an empty user
  // part before "@" is still refused.
  struct Case {
    std::string in;
    std::string want;  // canonical origin, or "!" + message
  } cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"HTTPS://Dev.Example:443/", "https://dev.example"},
      {"https://dev.example:8443", "https://dev.example:8443"},
      {"HTTP://Dev.Example:80", "http://dev.example"},
      {"http://dev.example:443", "http://dev.example:443"},
      {"https://dev.example:80", "https://dev.example:80"},
      {"  https://dev.example  ", "https://dev.example"},
      {"https://[::1]:443", "https://[::1]"},
      {"https://[::1]:9000/", "https://[::1]:9000"},
      {"http://[2001:DB8::1]", "http://[2001:db8::1]"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://www." + kProdHost, std::string(kProductionOrigin)},
      {"https://WWW." + kProdHost + ":443/", std::string(kProductionOrigin)},
      {"https://www." + kProdHost + ":8443", "https://www." + kProdHost + ":8443"},
      {"http://www." + kProdHost, "http://www." + kProdHost},
      {"https://www.dev.example", "https://www.dev.example"},
      {"https://dev.example/path", "!origin must not include credentials, a path, query, or fragment"},
      {"https://dev.example//", "!origin must not include credentials, a path, query, or fragment"},
      {"https://dev.example?x=1", "!origin must not include credentials, a path, query, or fragment"},
      {"https://dev.example#frag", "!origin must not include credentials, a path, query, or fragment"},
      {"https://user:pw@dev.example", "!origin must not include credentials, a path, query, or fragment"},
      {"https://@dev.example", "!origin must not include credentials, a path, query, or fragment"},
      {"ftp://dev.example", "!origin must use http or https"},
      {"dev.example", "!origin must be an absolute http(s) URL"},
      {"https://", "!origin must be an absolute http(s) URL"},
      {"https:///path", "!origin must be an absolute http(s) URL"},
      {"https://dev.example:x", "!origin must be an absolute http(s) URL"},
      {"https://:443", "!origin must include a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeOrigin(c.in);
    if (c.want.starts_with("!")) {
      // The streamed value is evaluated only when the assertion fails, which is when a result
      // exists to be dereferenced.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(sameNormalizedOrigin("https://Dev.example:443", "https://dev.example/"));
  // Blank origins and origins with a refused scheme do not equal even themselves, so two unknown
  // origins are never taken for the same service.
  EXPECT_FALSE(sameNormalizedOrigin("", ""));
  EXPECT_FALSE(sameNormalizedOrigin("ftp://a", "ftp://a"));
  EXPECT_TRUE(IsProductionOrigin("https://www." + kProdHost + "/"));
  EXPECT_FALSE(IsProductionOrigin(kStagingOrigin));
  EXPECT_FALSE(IsProductionOrigin(""));
}

// Settings accumulate through this test: each SetEnv stays in force for the checks after it.
TEST_F(PrincipalTest, EnvironmentDefaults) {
  EXPECT_EQ(CurrentEnvironment(), EnvProduction);
  // Surrounding space and letter case are ignored, but the word must be complete, as the "stage"
  // check shows.
  SetEnv("PELLMOR_IO_ENV", "  Staging ");
  EXPECT_EQ(CurrentEnvironment(), EnvStaging);
  SetEnv("PELLMOR_IO_ENV", "stage");
  EXPECT_EQ(CurrentEnvironment(), EnvProduction);

  EXPECT_EQ(*EnvProduction.DefaultHomeDir(), UserHome() + "/.pellmor-io");
  EXPECT_EQ(*EnvStaging.DefaultHomeDir(), UserHome() + "/.pellmor-io-staging");

  EXPECT_EQ(EnvProduction.DefaultBaseURL(), kProductionOrigin);
  EXPECT_EQ(EnvStaging.DefaultBaseURL(), kStagingOrigin);
  // A lone slash is stripped to nothing and so leaves both built-in origins in force.
  SetEnv("PELLMOR_IO_BASE_URL", "/");
  EXPECT_EQ(EnvProduction.DefaultBaseURL(), kProductionOrigin);
  EXPECT_EQ(EnvStaging.DefaultBaseURL(), kStagingOrigin);
  // Only one of the two slashes goes, and staging uses this shared variable while its own is
  // unset.
  SetEnv("PELLMOR_IO_BASE_URL", "http://localhost:3000//");
  EXPECT_EQ(EnvProduction.DefaultBaseURL(), "http://localhost:3000/");
  EXPECT_EQ(EnvStaging.DefaultBaseURL(), "http://localhost:3000/");
  // The staging variable now wins for staging, and production keeps the shared value.
  SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://stage.dev.example/");
  EXPECT_EQ(EnvStaging.DefaultBaseURL(), "https://stage.dev.example");
  EXPECT_EQ(EnvProduction.DefaultBaseURL(), "http://localhost:3000/");
}

TEST_F(PrincipalTest, AccountIDsAndDerivedContext) {
  EXPECT_EQ(canonicalAccountID("  AG_Xy12 "), "AG_Xy12");
  EXPECT_EQ(canonicalAccountID("ag_"), "ag_");
  EXPECT_EQ(canonicalAccountID("user@example"), "");
  EXPECT_EQ(canonicalAccountID("xag_1"), "");

  // The Channel given here contradicts the origin on purpose of the check: derivation must replace
  // it with "staging".
  Principal dev{.Name = "work", .Origin = "https://dev.example", .Account = " ag_1 ",
                .Channel = "production"};
  Principal got = derivePrincipalExecutionContext(dev);
  EXPECT_EQ(got.Channel, "staging");  // developer origins count as staging
  EXPECT_EQ(got.AccountID, "ag_1");
  // Only the derived id is trimmed; the account stays as the user wrote it.
  EXPECT_EQ(got.Account, " ag_1 ");

  // "alice" yields no canonical id, and the id already present must survive.
  Principal prod{.Origin = "https://www." + kProdHost, .Account = "alice", .AccountID = "ag_keep"};
  got = derivePrincipalExecutionContext(prod);
  EXPECT_EQ(got.Channel, "production");
  EXPECT_EQ(got.AccountID, "ag_keep");

  // Without an origin the channel follows the environment, so the same principal changes channel
  // once the variable is set below.
  Principal none{.Account = "alice"};
  EXPECT_EQ(derivePrincipalExecutionContext(none).Channel, "production");
  EXPECT_EQ(derivePrincipalExecutionContext(none).AccountID, "");
  SetEnv("PELLMOR_IO_ENV", "staging");
  EXPECT_EQ(derivePrincipalExecutionContext(none).Channel, "staging");
}

TEST_F(PrincipalTest, StagingAndDeterminateTests) {
  // The first case shows that a filled Channel beats the name, and the last falls through to the
  // environment, which is unset at this point.
  struct Case {
    Principal p;
    bool staging;
  } cases[] = {
      {{.Name = "staging", .Channel = "production"}, false},
      {{.Name = " STAGING "}, true},
      {{.Origin = "https://dev.example"}, true},
      {{.Origin = std::string(kProductionOrigin)}, false},
      {{.Channel = "Staging"}, false},  // compared exactly
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStagingPrincipal(c.p), c.staging) << c.p.Name << c.p.Origin;
  // Set only after the table has run, because the empty principal there expects production.
  SetEnv("PELLMOR_IO_ENV", "staging");
  EXPECT_TRUE(IsStagingPrincipal(Principal{}));

  EXPECT_FALSE(HasDeterminateOrigin({.Name = "work", .Origin = " "}));
  EXPECT_TRUE(HasDeterminateOrigin({.Name = "work", .Origin = "https://dev.example"}));
  // An origin without a name becomes determinate only through the credentials flag, as the next
  // check shows.
  EXPECT_FALSE(HasDeterminateOrigin({.Origin = "https://dev.example"}));
  EXPECT_TRUE(HasDeterminateOrigin({.Origin = "https://dev.example", .OriginFromCredentials = true}));
}

TEST_F(PrincipalTest, SlugsAndDefaultHomes) {
  const std::string slug = PrincipalSlug("https://Dev.Example/", " ag_ABC ");
  // The explicit length 26 is 19 for the origin, 1 for the NUL separator and 6 for the account;
  // without it the string would end at the NUL. The digest covers the account with its case kept,
  // while the readable part is lower-cased.
  EXPECT_EQ(slug, "https-dev-example-ag-abc-" + base::SHA256Hex(std::string("https://dev.example\0ag_ABC", 26)));
  EXPECT_EQ(PrincipalSlug("", "").substr(0, 8), "account-");
  EXPECT_EQ(PrincipalSlug("not a url", "x").substr(0, 12), "not-a-url-x-");

  // Equal readable parts after the cut still differ by digest.
  const std::string long_account(60, 'a');
  // "https-dev-example-" takes 18 of the 48 readable characters, leaving room for 30 of the 60
  // letters, so the differing last digit is cut off and only the digest tells the slugs apart.
  std::string a = PrincipalSlug("https://dev.example", long_account + "1");
  std::string b = PrincipalSlug("https://dev.example", long_account + "2");
  EXPECT_EQ(a.substr(0, 48), b.substr(0, 48));
  EXPECT_NE(a, b);
  // 48 readable characters, one hyphen and 64 hexadecimal digits make 113.
  EXPECT_EQ(a.size(), 48u + 1 + 64);
  // A cut that ends in a separator drops it.
  std::string cut = PrincipalSlug("https://dev.example", std::string(29, 'b') + "-x");
  // The 18-character origin part, 29 letters and a hyphen fill exactly 48, so the cut ends in that
  // hyphen and 47 characters remain. The 65 removed here are the joining hyphen and the digest.
  EXPECT_EQ(cut.substr(0, cut.size() - 65), "https-dev-example-" + std::string(29, 'b'));

  const std::string h = UserHome();
  EXPECT_EQ(*defaultHomeForNamedPrincipal("Default", "", ""), h + "/.pellmor-io");
  EXPECT_EQ(*defaultHomeForNamedPrincipal(" production", "", ""), h + "/.pellmor-io");
  EXPECT_EQ(*defaultHomeForNamedPrincipal("STAGING", "", ""), h + "/.pellmor-io-staging");
  EXPECT_EQ(*defaultHomeForNamedPrincipal("work", "https://dev.example", "ag_1"),
            h + "/.pellmor-io/principals/" + PrincipalSlug("https://dev.example", "ag_1"));
  // The record variant trims the account before it forms the slug, so the result equals the one
  // above.
  EXPECT_EQ(*defaultHomeForPrincipalRecord("work", "https://dev.example", " ag_1 "),
            h + "/.pellmor-io/principals/" + PrincipalSlug("https://dev.example", "ag_1"));
  // "alice" is no canonical id, which a built-in name tolerates and "work" in the next check does
  // not.
  EXPECT_EQ(*defaultHomeForPrincipalRecord("staging", "", "alice"), h + "/.pellmor-io-staging");
  EXPECT_EQ(ErrorOf(defaultHomeForPrincipalRecord("work", "https://dev.example", "alice")).Message(),
            "saved account \"work\" is missing both home and canonical account id");
  EXPECT_TRUE(isReservedPrincipalName(" Production "));
  EXPECT_FALSE(isReservedPrincipalName("prod"));

  EXPECT_EQ(compactHomePath(h), "~");
  EXPECT_EQ(compactHomePath(h + "/x/../.pellmor-io/"), "~/.pellmor-io");
  // A sibling directory whose name merely begins with the home's name must not be shortened.
  EXPECT_EQ(compactHomePath(h + "er/x"), h + "er/x");
  EXPECT_EQ(compactHomePath("/other//x"), "/other/x");
}

TEST_F(PrincipalTest, DefaultSyncRootNames) {
  // Built-in names match whatever their case and surrounding space. The two unnamed cases depend
  // on the channel: no origin falls back to the cleared environment, and a developer origin counts
  // as staging.
  struct Case {
    Principal p;
    std::string want;
  } cases[] = {
      {{.Name = "Default"}, "Pellmor Docs"},
      {{.Name = "production"}, "Pellmor Docs"},
      {{.Name = " staging "}, "Pellmor Docs (staging)"},
      {{.Name = "work.2"}, "Pellmor Docs (work.2)"},
      {{.Name = "bad name"}, "!invalid saved account name \"bad name\""},
      {{.Name = "-x"}, "!invalid saved account name \"-x\""},
      {{}, "Pellmor Docs"},
      {{.Origin = "https://dev.example"}, "Pellmor Docs (staging)"},
  };
  for (const auto& c : cases) {
    auto got = DefaultSyncRootNameForPrincipal(c.p);
    if (c.want.starts_with("!")) {
      EXPECT_EQ(ErrorOf(got).Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace pellmorbus
