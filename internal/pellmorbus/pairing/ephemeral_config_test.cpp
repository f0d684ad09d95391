#include "internal/pellmorbus/pairing/ephemeral_config.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::testing {
namespace {

TEST(EphemeralBaseTest, NormalizeTable) {
  struct Case {
    const char* in;
    const char* base;  // "" when refused
  };
  for (const Case& c : {
           Case{"https://pellmor.example", "https://pellmor.example"},
           Case{"HTTPS://www.Pellmor.example/some/path?q=1#f", "https://www.Pellmor.example"},
           Case{"https://staging.pellmor.example", "https://staging.pellmor.example"},
           Case{"https://pr-7.staging.pellmor.example:8443/x", "https://pr-7.staging.pellmor.example:8443"},
           Case{"http://127.0.0.1:4321/api", "http://127.0.0.1:4321"},
           Case{"https://localhost", "https://localhost"},
           Case{"http://[::1]:9/", "http://[::1]:9"},
           Case{"http://pellmor.example", ""},             // plain http off loopback
           Case{"https://user@pellmor.example", ""},       // user information
           Case{"https://user:pw@127.0.0.1", ""},
           Case{"https://evilpellmor.example", ""},        // not a subdomain
           Case{"https://pellmor.example.evil.test", ""},
           Case{"https://xstaging.pellmor.example", ""},
           Case{"ftp://localhost", ""},
           Case{"not a url", ""},
           Case{"", ""},
       }) {
    ephemeralBase b = ephemeralNormalizeBase(c.in);
    EXPECT_EQ(b.approved, std::string(c.base) != "") << c.in;
    EXPECT_EQ(b.base, c.base) << c.in;
  }
  std::string refused = ephemeralUnapprovedBaseError("http://evil.test:80/x").Message();
  EXPECT_NE(refused.find("(host http://evil.test)"), std::string::npos) << refused;
  EXPECT_NE(refused.find("approved origins: pellmor.example, *.staging.pellmor.example"), std::string::npos)
      << refused;
  EXPECT_NE(ephemeralUnapprovedBaseError("::").Message().find("(host <unparseable>)"), std::string::npos);
}

TEST(EphemeralConfigTest, ParseTable) {
  struct Case {
    const char* text;
    const char* ark;
    const char* origin;
  };
  for (const Case& c : {
           Case{"PELLMOR_IO_ARK_KEY=k1\nPELLMOR_IO_BASE_URL=https://pellmor.example\n", "k1",
                "https://pellmor.example"},
           Case{"   PELLMOR_IO_ARK_KEY= k2  \n", "k2", ""},           // leading blanks count
           Case{"export PELLMOR_IO_ARK_KEY=k3\n", "", ""},           // an export line does not
           Case{"PELLMOR_IO_ARK_KEY=a\nPELLMOR_IO_ARK_KEY=b", "b", ""},  // the later wins
           Case{"PELLMOR_IO_ARK_KEY=\"q\"\n", "\"q\"", ""},         // quotes stay
           Case{"# comment\nOTHER=1\n\n", "", ""},
       }) {
    ephemeralConfig got = ephemeralParseConfigEnv(c.text);
    EXPECT_EQ(got.arkKey, c.ark) << c.text;
    EXPECT_EQ(got.origin, c.origin) << c.text;
  }
}

class EphemeralArkKeyTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = P("user/.pellmor-io");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    UnsetEnv("PELLMOR_IO_ARK_KEY");
  }
  std::string home_;
};

// The file's trust decides even when the environment has the key; the
// environment's key wins over the file's and leaves the environment.
TEST_F(EphemeralArkKeyTest, TrustOfTheFileAndTheEnvironmentKey) {
  struct Case {
    mode_t mode;
    size_t size;  // bytes of padding after the key line
    bool ok;
  };
  for (const Case& c : {Case{0600, 0, true}, Case{0400, 0, true}, Case{0700, 0, false}, Case{0600, 70000, false},
                        Case{0644, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " " << c.size);
    (void)::unlink((home_ + "/config.env").c_str());
    std::string text = "PELLMOR_IO_ARK_KEY=filekey\n" + std::string(c.size, '#');
    Put("user/.pellmor-io/config.env", text, c.mode);
    SetEnv("PELLMOR_IO_ARK_KEY", " envkey ");
    auto got = ephemeralResolveArkKey(home_);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_NE(got.error().Message().find("refusing unsafe ephemeral identity config"), std::string::npos);
      EXPECT_EQ(got.error().Message().find("filekey"), std::string::npos);
      EXPECT_EQ(got.error().Message().find("envkey"), std::string::npos);
      continue;
    }
    EXPECT_EQ(got->arkKey, "envkey");
    EXPECT_EQ(::getenv("PELLMOR_IO_ARK_KEY"), nullptr);
  }
  (void)::unlink((home_ + "/config.env").c_str());
  UnsetEnv("PELLMOR_IO_ARK_KEY");
  Put("user/.pellmor-io/config.env", "PELLMOR_IO_ARK_KEY=filekey\nPELLMOR_IO_BASE_URL= http://127.0.0.1:9 \n", 0400);
  auto file = ephemeralResolveArkKey(home_);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->arkKey, "filekey");
  EXPECT_EQ(file->origin, "http://127.0.0.1:9");
  (void)::unlink((home_ + "/config.env").c_str());
  auto none = ephemeralResolveArkKey(home_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->arkKey, "");
}

}  // namespace
}  // namespace pellmorbus::testing
