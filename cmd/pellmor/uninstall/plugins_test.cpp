#include "cmd/pellmor/uninstall/plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/linked_codex_home_fixture.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/testing/codex_fixture.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
namespace pb = pellmorbus;

// An action without detail gives a null value. Indexing that temporary with "output" gives null
// again, so a missing detail shows up as a failed comparison and not as an exception.
json PluginDetailOf(const pb::uninstallAction& a) { return a.Detail ? json::parse(*a.Detail) : json(); }

// Rows are copied in the order they were added, which lets a test check one kind of action without
// depending on what was recorded around it.
std::vector<pb::uninstallAction> PluginActionsNamed(const pb::uninstallResult& r, std::string_view name) {
  std::vector<pb::uninstallAction> out;
  for (const auto& a : r.Actions) {
    if (a.Name == name) out.push_back(a);
  }
  return out;
}

class UninstallPluginsTest : public LinkedCodexHomeTest {
 protected:
  void SetUp() override {
    LinkedCodexHomeTest::SetUp();
    // A fatal assertion inside the base SetUp leaves only that function. Without this check the
    // setup here would go on with a half-built home.
    if (HasFatalFailure()) return;
    SetEnv("XDG_CACHE_HOME", P("user/.cache"));
    // A value inherited from the developer's shell would move the Claude directory away from
    // user/.claude, where the cases below expect it.
    UnsetEnv("CLAUDE_CONFIG_DIR");
  }
  void MkdirAll(const std::string& rel) { ASSERT_FALSE(base::MkdirAll(P(rel), 0700)) << rel; }
};

TEST_F(UninstallPluginsTest, PlanShapes) {
  pb::uninstallOptions options;
  pb::uninstallResult shared;
  // With both preserve flags set, the plan still lists the surfaces, each as skipped and with the
  // reason passed in, so the user sees what stays and why.
  addPluginPlanActions(shared, {}, true, "shared with saved Pellmor account work", true,
                       "shared with saved Pellmor account work", options);
  ASSERT_EQ(shared.Actions.size(), 5u);
  EXPECT_EQ(shared.Actions[0].Name, "remove_plugin_files");
  EXPECT_EQ(shared.Actions[0].Message, "shared machine-wide plugins preserved: shared with saved Pellmor account work");
  EXPECT_EQ(shared.Actions[1].Name, "remove_codex_pellmor_skill");
  EXPECT_EQ(shared.Actions[2].Name, "remove_codex_listen_skill");
  EXPECT_EQ(shared.Actions[2].Message, "marker-owned shared skill preserved: shared with saved Pellmor account work");
  EXPECT_EQ(shared.Actions[3].Name, "uninstall_codex_plugin");
  EXPECT_EQ(shared.Actions[3].Path, P("user/.codex"));  // the link and the default home are one
  EXPECT_EQ(shared.Actions[3].Message, "shared Codex plugin preserved: shared with saved Pellmor account work");
  EXPECT_EQ(shared.Actions[4].Name, "uninstall_claude_plugins");
  EXPECT_EQ(shared.Actions[4].Message, shared.Actions[0].Message);
  for (const auto& a : shared.Actions) EXPECT_EQ(a.Status, "skipped") << a.Name;

  pb::uninstallResult planned;
  addPluginPlanActions(planned, {}, false, "", false, "", options);
  const auto files = PluginActionsNamed(planned, "remove_plugin_files");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Status, "planned");
  // The plan lists candidate locations without looking whether they exist; the removal test below
  // gets the same 11, of which 9 are missing.
  EXPECT_EQ(files[0].Paths.size(), 11u);
  EXPECT_THAT(files[0].Paths, ::testing::Contains(P("user/.openclaw/skills/pellmor")));
  EXPECT_THAT(files[0].Paths, ::testing::Contains(P("user/.claude/skills/pellmor")));
  const auto claude = PluginActionsNamed(planned, "uninstall_claude_plugins");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].Args, (std::vector<std::string>{
                                "claude plugin uninstall pellmor-io@pellmor-io-plugins",
                                "claude plugin uninstall kestrune@kestrune-plugins",
                                "claude plugin marketplace remove pellmor-io-plugins",
                                "claude plugin marketplace remove kestrune-plugins"}));
  const auto codex = PluginActionsNamed(planned, "uninstall_codex_plugin");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].Status, "skipped");
  EXPECT_EQ(codex[0].Message, "Pellmor Codex plugin is not installed");

  // Blank entries are dropped, paths are cleaned, duplicates merged and the result ordered: "/b/"
  // becomes "/b", "/a" and "/a/./" become one "/a", and "/a" comes out first although it was given
  // later.
  EXPECT_EQ(unionUninstallPaths({{"/b/", "", "/a"}, {"/a/./", " "}}), (std::vector<std::string>{"/a", "/b"}));
}

// The plugin files go through the guarded removal; Cursor's and Gemini's
// skill directories are not among them.
TEST_F(UninstallPluginsTest, PluginFilesAreRemovedAndOthersStay) {
  MkdirAll("user/.claude/skills/pellmor");
  Put("user/.claude/skills/pellmor/SKILL.md", "x");
  MkdirAll("user/.openclaw/skills/pellmor");
  MkdirAll("user/.cursor/skills/pellmor");
  MkdirAll("user/.gemini/skills/pellmor");
  pb::uninstallResult r;
  pb::uninstallRemovedSet removed;
  removePluginFilesForUninstall(r, removed, {}, false, "");
  const auto files = PluginActionsNamed(r, "remove_plugin_files");
  ASSERT_EQ(files.size(), 11u);
  int removedCount = 0;
  // Every candidate has its own row. Two directories were created, so two rows are removed and the
  // other nine must say that the path does not exist, not report an error.
  for (const auto& a : files) {
    if (a.Status == "removed") {
      ++removedCount;
    } else {
      EXPECT_EQ(a.Status, "skipped") << a.Path;
      EXPECT_EQ(a.Message, "path does not exist") << a.Path;
    }
  }
  EXPECT_EQ(removedCount, 2);
  EXPECT_FALSE(Exists("user/.claude/skills/pellmor"));
  EXPECT_FALSE(Exists("user/.openclaw/skills/pellmor"));
  EXPECT_TRUE(Exists("user/.cursor/skills/pellmor"));
  EXPECT_TRUE(Exists("user/.gemini/skills/pellmor"));
}

TEST_F(UninstallPluginsTest, ClaudeCommandsRunOneAfterAnother) {
  {
    // The override is confined to this block, so the second half of the test can install a lookup
    // that finds a program.
    base::ScopedOverride look(pb::uninstallLookPath, [](std::string_view) -> base::Result<std::string> {
      return std::unexpected(base::Error::New("not found"));
    });
    pb::uninstallResult r;
    runPluginCommandsForUninstall(base::Background(), r);
    ASSERT_EQ(r.Actions.size(), 1u);
    EXPECT_EQ(r.Actions[0].Status, "skipped");
    EXPECT_EQ(r.Actions[0].Message, "claude not found on PATH");
  }
  // A claude whose second command fails: every command still runs.
  MkdirAll("bin");
  // The third argument is the plugin name for "plugin uninstall NAME" but the word "remove" for
  // "plugin marketplace remove NAME", so the script exits with 3 for the second command alone.
  Put("bin/claude",
      "#!/bin/sh\necho \"$*\" >> \"" + P("claude.log") +
          "\"\nif [ \"$3\" = kestrune@kestrune-plugins ]; then echo refused >&2; exit 3; fi\necho done\n",
      0700);
  base::ScopedOverride look(pb::uninstallLookPath, [&](std::string_view name) -> base::Result<std::string> {
    return P("bin/" + std::string(name));
  });
  pb::uninstallResult r;
  runPluginCommandsForUninstall(base::Background(), r);
  ASSERT_EQ(r.Actions.size(), 4u);
  EXPECT_EQ(r.Actions[0].Status, "removed");
  EXPECT_EQ(PluginDetailOf(r.Actions[0])["output"], "done");
  EXPECT_EQ(r.Actions[1].Status, "error");
  EXPECT_THAT(r.Actions[1].Error, HasSubstr("refused"));
  EXPECT_EQ(r.Actions[3].Status, "removed");
  // One failed command is enough to clear OK, even though the two commands after it succeeded.
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(Get("claude.log"),
            "plugin uninstall pellmor-io@pellmor-io-plugins\nplugin uninstall kestrune@kestrune-plugins\n"
            "plugin marketplace remove pellmor-io-plugins\nplugin marketplace remove kestrune-plugins\n");
}

TEST_F(UninstallPluginsTest, CodexPluginThroughTheManagedExecutable) {
  // Named in config.toml without a managed executable: kept for a retry.
  Put("user/.codex/config.toml", "[plugins.\"pellmor-codex@pellmor-io\"]\nenabled = true\n");
  auto unresolved = planCodexPluginRemovalsForUninstall(false, "", {});
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0].Status, "warning");
  EXPECT_EQ(unresolved[0].Message, "could not resolve a trusted Codex plugin remover; Pellmor CLI will be preserved");

  auto exe = pb::testing::InstallFakeCodex(P("user/.codex"), "1.0.0");
  ASSERT_TRUE(exe) << exe.error().Message();
  auto planned = planCodexPluginRemovalsForUninstall(false, "", {});
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].Status, "planned") << planned[0].Error;
  // The first argument is the executable's path, which depends on the fake installation, so only
  // the four arguments after it are compared by value.
  ASSERT_EQ(planned[0].Args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(planned[0].Args.begin() + 1, planned[0].Args.end()),
            (std::vector<std::string>{"plugin", "remove", "pellmor-codex@pellmor-io", "--json"}));

  pb::uninstallResult r;
  // The list of historical homes is empty, yet one row comes back: the current Codex home is
  // visited without being named.
  EXPECT_TRUE(runCodexPluginCommandsForUninstall(base::Background(), r, {}));
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Actions[0].Status, "removed") << r.Actions[0].Error;
  EXPECT_EQ(PluginDetailOf(r.Actions[0])["output"], R"({"removed":true,"plugin":"pellmor-codex@pellmor-io"})");
  // The child saw exactly the fixed environment.
  std::vector<std::string> env;
  std::istringstream log(pb::testing::FakeCodexExecLog(P("user/.codex")));
  // Keeps the logged lines that start with "env " and strips those four characters, so "env
  // LANG=C.UTF-8" becomes "LANG=C.UTF-8".
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("env ", 0) == 0) env.push_back(line.substr(4));
  }
  // Whole lists are compared, so a variable leaking in from the test process fails the check just
  // as a missing one does.
  EXPECT_EQ(env, (std::vector<std::string>{"CODEX_HOME=" + P("user/.codex"),
                                           "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                           "SHELL=/bin/sh", "LANG=C.UTF-8", "TMPDIR=/tmp", "HOME=" + P("user")}));

  Put("user/.codex/.fake-codex/plugin-remove.exit", "4\nplugin is busy\n");
  pb::uninstallResult failed;
  // The false return matters to the caller: the uninstall run keeps the CLI and the detached home
  // when it sees it.
  EXPECT_FALSE(runCodexPluginCommandsForUninstall(base::Background(), failed, {}));
  ASSERT_EQ(failed.Actions.size(), 1u);
  EXPECT_EQ(failed.Actions[0].Status, "error");
  EXPECT_EQ(failed.Actions[0].Message,
            "Codex could not remove the Pellmor marketplace plugin; Pellmor CLI was preserved");
  EXPECT_THAT(failed.Actions[0].Error, HasSubstr("plugin is busy"));
}

TEST_F(UninstallPluginsTest, CodexHomes) {
  // A blank historical home is refused; a home named twice (with a slash)
  // is visited once.
  auto blank = planCodexPluginRemovalsForUninstall(false, "", {" "});
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].Status, "warning");
  EXPECT_EQ(blank[0].Error, "invalid historical Codex home \" \"");
  MkdirAll("old-codex");
  // The current home is passed again with a trailing slash, so it has to be cleaned before it is
  // compared; otherwise three homes would come back.
  auto homes = codexHomesForUninstall({P("old-codex"), P("user/.codex/")});
  ASSERT_TRUE(homes) << homes.error().Message();
  EXPECT_THAT(*homes, ::testing::UnorderedElementsAre(P("old-codex"), P("user/.codex")));
}

}  // namespace
}  // namespace pellmor::cmd
