/*
 * Checks argument parsing, base URL normalization, environment filtering and the choice of the
 * launch program. The first three work on literal input alone. The program tests build small file
 * trees in a temporary directory and override the executable path and the source directories, so
 * the outcome does not depend on where the test itself was built. Failures are compared by their
 * full message.
 */
#include "internal/pellmorbus/docs/mcp.h"

#include <gtest/gtest.h>

#include "internal/base/seams.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::ErrorText;

TEST(MCPArgs, ParseRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The first case has its flag after the positional, where it is not parsed, and must still
  // report the positional. The last one gives its length, 4, because a plain literal would end at
  // "/e" and lose the NUL under test.
  for (const Case& c : std::vector<Case>{
           {{"x", "--profile", "acme.alpha"}, "pellmor mcp run does not accept positional arguments"},
           {{"--profile", "acme.alpha", "x"}, "pellmor mcp run does not accept positional arguments"},
           {{}, "pellmor mcp run requires --profile"},
           {{"--profile", "@"}, "pellmor mcp run requires --profile"},
           {{"--profile", "Acme.alpha"}, "invalid profile"},
           {{"--profile", "acme.alpha", "--node", "/bin/no\nde"}, "invalid mcp launcher path"},
           {{"--profile", "acme.alpha", "--entrypoint", std::string("/e\0p", 4)}, "invalid mcp launcher path"},
       }) {
    EXPECT_EQ(ErrorText(parseMCPRunArgs(c.args)), c.want) << ::testing::PrintToString(c.args);
  }
  auto ok = parseMCPRunArgs({"--profile", "@acme.alpha", "--unsafe-dev-host"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Profile, "acme.alpha");
  EXPECT_TRUE(ok->UnsafeDevHost);
}

TEST(MCPArgs, BaseURLs) {
  // The third input covers several rules at once: the scheme is lowered, path, query and fragment
  // go, and the host's case and ":443" stay. The last shows that the scheme is not limited to web
  // ones.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://pellmor.example/", "https://pellmor.example"},
           {"https://pellmor.example", "https://pellmor.example"},
           {"HTTPS://Pellmor.Example:443/x?y#z", "https://Pellmor.Example:443"},
           {"ftp://h.example", "ftp://h.example"},
       }) {
    auto got = normalizeMCPBaseURL(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_EQ(ErrorText(normalizeMCPBaseURL("pellmor.example")), "invalid --base-url \"pellmor.example\"");
  EXPECT_EQ(ErrorText(normalizeMCPBaseURL("https://u:p@h.example")), "base URL must not include username or password");
}

TEST(MCPEnv, BaseAndChildEnvironments) {
  // Holds one entry for each rule: "=x" has an empty name, "junk" has no "=", PATH appears twice,
  // and two names are outside the allow-list.
  std::vector<std::string> env = {"PATH=/a", "HTTPS_PROXY=http://p", "HOME=/h", "=x", "junk",
                                  "PELLMOR_IO_ACCOUNT=me", "PATH=/b", "LANG=C"};
  EXPECT_EQ(mcpBaseEnv(env), (std::vector<std::string>{"PATH=/a", "HOME=/h", "LANG=C"}));
  // The same list that gave PATH=/a above gives PATH=/b here, still in first place. HOME is
  // overwritten where it stood, while NEW is appended.
  EXPECT_EQ(mcpChildEnv(env, {{"NEW", "1"}, {"HOME", "/n"}}, {"HTTPS_PROXY"}),
            (std::vector<std::string>{"PATH=/b", "HOME=/n", "PELLMOR_IO_ACCOUNT=me", "LANG=C", "NEW=1"}));
  // A removed name that is set again comes back once, at the end.
  EXPECT_EQ(mcpChildEnv({"A=1", "B=2"}, {{"A", "3"}}, {"A"}), (std::vector<std::string>{"B=2", "A=3"}));
}

// Builds trees of one-character files, since the code under test looks at paths and file kinds and
// not at content.
class MCPProgramTest : public testing::TempDirTest {
 protected:
  void File(const std::string& rel, mode_t mode = 0600) {
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(P(rel)), 0700));
    Put(rel, "x", mode);
  }
  // Both overrides are local objects and so cover this one call. No test puts a checkout at or
  // above P("elsewhere"), so a checkout can be found only from exe.
  base::Result<mcpLaunchPlan> Resolve(const std::string& exe, mcpRunOptions options = {}) {
    base::ScopedOverride self(SelfExecutablePath, [exe]() -> base::Result<std::string> { return exe; });
    base::ScopedOverride src(MCPSourceDirs, [this] { return std::vector<std::string>{P("elsewhere")}; });
    return resolveMCPProgram(options);
  }
};

// The steps share one growing tree, so their order matters: later ones rely on files that earlier
// ones created or removed.
TEST_F(MCPProgramTest, InstalledPackageThenCheckoutThenNothing) {
  File("pkg/dist/pellmor", 0700);
  File("pkg/mcp/pellmor-mcp.mjs");
  File("bin/node", 0700);
  SetEnv("PATH", P("bin"));
  auto plan = Resolve(P("pkg/dist/pellmor"));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Program, P("bin/node"));
  EXPECT_EQ(plan->Args, std::vector<std::string>{P("pkg/mcp/pellmor-mcp.mjs")});
  EXPECT_EQ(plan->Dir, "");
  // Reached through a link, the real location counts.
  ASSERT_FALSE(base::Symlink(P("pkg/dist/pellmor"), P("bin/pellmor")));
  // bin/pellmor is not in a "dist" directory; the package is found only because the link is
  // resolved first.
  plan = Resolve(P("bin/pellmor"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Args, std::vector<std::string>{P("pkg/mcp/pellmor-mcp.mjs")});

  // Not in "dist": the checkout search runs upward from the executable.
  File("repo/package.json");
  File("repo/packages/pellmor-mcp/src/index.ts");
  File("repo/node_modules/.bin/tsx", 0700);
  File("repo/out/bin/pellmor", 0700);
  // The climb passes repo/out/bin and repo/out before it finds both marker files in repo.
  plan = Resolve(P("repo/out/bin/pellmor"));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Program, P("repo/node_modules/.bin/tsx"));
  EXPECT_EQ(plan->Args, std::vector<std::string>{"packages/pellmor-mcp/src/index.ts"});
  EXPECT_EQ(plan->Dir, P("repo"));
  // A tsx nearer the entry point wins; one outside the root is not used.
  File("repo/packages/pellmor-mcp/node_modules/.bin/tsx", 0700);
  plan = Resolve(P("repo/out/bin/pellmor"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Program, P("repo/packages/pellmor-mcp/node_modules/.bin/tsx"));
  ASSERT_FALSE(base::RemoveAll(P("repo/node_modules")));
  ASSERT_FALSE(base::RemoveAll(P("repo/packages/pellmor-mcp/node_modules")));
  File("node_modules/.bin/tsx", 0700);
  // The one tsx left is a level above repo, and the search must stop at repo without taking it.
  EXPECT_EQ(ErrorText(Resolve(P("repo/out/bin/pellmor"))),
            "development MCP entrypoint requires tsx; run npm install in the monorepo");

  File("lone/pellmor", 0700);
  EXPECT_EQ(ErrorText(Resolve(P("lone/pellmor"))),
            "could not locate Pellmor MCP entrypoint; reinstall @pellmor-io/cli or run from the monorepo");
}

TEST_F(MCPProgramTest, Entrypoints) {
  File("e/server.ts");
  File("e/server.mjs");
  File("bin/mynode", 0700);
  // No node can be found on this PATH, so a plan can come only from an explicit Node.
  SetEnv("PATH", P("empty"));
  EXPECT_EQ(ErrorText(Resolve("/nowhere", {.Entrypoint = P("e/server.ts")})),
            "development MCP entrypoint requires a trusted repo root");
  // With Node given, a .ts entrypoint needs no checkout root, and its argument stays absolute
  // because there is no root to shorten it against.
  auto plan = Resolve("/nowhere", {.Node = P("bin/mynode"), .Entrypoint = P("e/server.ts")});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Program, P("bin/mynode"));
  EXPECT_EQ(plan->Args, std::vector<std::string>{P("e/server.ts")});
  EXPECT_EQ(ErrorText(Resolve("/nowhere", {.Entrypoint = P("e/server.mjs")})), "pellmor mcp run requires node on PATH");
  // The file is checked before node is looked up, so a missing entrypoint is what gets reported
  // although node is missing too.
  EXPECT_EQ(ErrorText(Resolve("/nowhere", {.Entrypoint = P("e/missing.mjs")})),
            "MCP entrypoint does not exist: " + P("e/missing.mjs"));
  EXPECT_EQ(ErrorText(Resolve("/nowhere", {.Entrypoint = P("e")})), "MCP entrypoint does not exist: " + P("e"));
}

}  // namespace
}  // namespace pellmorbus
