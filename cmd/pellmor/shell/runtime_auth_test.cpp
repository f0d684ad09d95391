#include "cmd/pellmor/shell/runtime_auth.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmor::cmd {
namespace {

// Every sign-in file is a dummy written into the test's own HOME.
class RuntimeAuthTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_HOME", "PELLMOR_IO_AGENT_SANDBOX"}) {
      UnsetEnv(name);
    }
    ASSERT_EQ(::mkdir(P("user/.claude").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("user/.codex").c_str(), 0700), 0);
  }
};

TEST_F(RuntimeAuthTest, HeaderNamesTheSignedInRuntimesInOrder) {
  struct Case {
    std::string name;
    std::string claudeJSON, claudeCreds, codexAuth;  // "" leaves the file out
    std::vector<std::pair<std::string, std::string>> env;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "", "", {}, ""},
      {"both", R"({"oauthAccount":{"emailAddress":"x"}})", "", R"({"tokens":{"access_token":"dummy"}})", {}, "claude,codex"},
      {"codex api key file", "", "", R"({"OPENAI_API_KEY":"dummy"})", {}, "codex"},
      {"codex empty tokens", "", "", R"({"tokens":{}})", {}, ""},
      {"claude env key", "", "", "", {{"ANTHROPIC_API_KEY", "dummy"}}, "claude"},
      {"env keys ignored in the sandbox", "", "", "",
       {{"ANTHROPIC_API_KEY", "dummy"}, {"OPENAI_API_KEY", "dummy"}, {"PELLMOR_IO_AGENT_SANDBOX", "1"}}, ""},
      {"null account, no credentials", R"({"oauthAccount":null})", "", "", {}, ""},
      {"unreadable account: benefit of the doubt", "{not json", "", "", {}, "claude"},
      {"sandbox: unreadable account, credentials decide", "{not json", R"({"a":{"b":{"accessToken":"dummy"}}})", "",
       {{"PELLMOR_IO_AGENT_SANDBOX", "1"}}, "claude"},
      {"sandbox: account without tokens", R"({"oauthAccount":{"emailAddress":"x"}})", "", "",
       {{"PELLMOR_IO_AGENT_SANDBOX", "1"}}, ""},
      {"nested credential token", R"({"oauthAccount":null})", R"({"claudeAiOauth":{"x":{"access_token":"dummy"}}})",
       "", {}, "claude"},
      {"blank credential token", R"({"oauthAccount":null})", R"({"claudeAiOauth":{"access_token":"  "}})", "", {}, ""},
      {"numeric credential token", R"({"oauthAccount":null})", R"({"claudeAiOauth":{"access-token":7}})", "", {}, ""},
  };
  for (const auto& c : cases) {
    for (const char* f : {"user/.claude.json", "user/.claude/.credentials.json", "user/.codex/auth.json"}) {
      ::unlink(P(f).c_str());
    }
    if (!c.claudeJSON.empty()) Put("user/.claude.json", c.claudeJSON);
    if (!c.claudeCreds.empty()) Put("user/.claude/.credentials.json", c.claudeCreds);
    if (!c.codexAuth.empty()) Put("user/.codex/auth.json", c.codexAuth);
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "PELLMOR_IO_AGENT_SANDBOX"}) ::unsetenv(name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    EXPECT_EQ(RuntimeAuthHeaderValue(), c.header) << c.name;
  }
}

TEST_F(RuntimeAuthTest, HintsAndCodexHome) {
  Put("user/.claude.json", R"({"oauthAccount":null})");
  RuntimeAuthState claude = RuntimeAuthStateFor("claude");
  EXPECT_FALSE(claude.Ready);
  EXPECT_EQ(claude.Hint, "Claude Code isn't logged in yet — run `claude` and sign in (or `claude setup-token`).");
  EXPECT_EQ(RuntimeFileAuthState("claude").Hint,
            "Claude Code isn't logged in yet — run `claude` inside the Docker sandbox, then `/login`.");

  Put("user/.codex/auth.json", R"({"tokens":{"access_token":"dummy"}})");
  ASSERT_EQ(::mkdir(P("user/other-codex").c_str(), 0700), 0);
  SetEnv("CODEX_HOME", P("user/other-codex"));
  RuntimeAuthState codex = RuntimeAuthStateFor("codex");
  EXPECT_FALSE(codex.Ready);
  EXPECT_EQ(codex.Hint, "Codex isn't logged in yet — run `codex login`.");
  EXPECT_TRUE(RuntimeFileAuthState("codex").Ready);  // the strict reading ignores CODEX_HOME
  EXPECT_TRUE(RuntimeAuthStateFor("gemini").Ready);
}

}  // namespace
}  // namespace pellmor::cmd
