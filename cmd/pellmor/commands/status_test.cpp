/*
 * Checks the readiness box and the sandbox health record in-process, from hand-built records,
 * without starting the program. Whole boxes are compared with golden text, first plain and then
 * with colour sequences, while smaller variants are checked by searching for the line that
 * changes. Rendering takes just the record and a colour flag, so those tests need no home or
 * daemon. The health test does reach the environment, and swaps the sandbox check and the mount
 * table path through scoped overrides that end with their block. A change of wording, spacing or
 * step order in the renderer has to be made in the golden strings too.
 */
#include "cmd/pellmor/commands/status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/shell/runtime_auth.h"
#include "internal/base/seams.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::dockerAgentMountReadiness;
using pellmorbus::dockerAgentReadiness;

// The boxes as a person sees them, written out by hand.
const std::string kFreshBox = R"(
  ╭─ PELLMOR · SETUP READINESS ───────────────────────────────
  │
  │   ●  Pair this computer — run: pellmor bus pair
  │   ●  Log in to a coding agent — Claude or Codex    ◀ LOG IN NOW 
  │        ↳ install Claude Code, then run:  claude
  │        ↳ install Codex, then run:  codex login
  │
  │   Not ready yet — finish the glowing step above.
  ╰───────────────────────────────────────────────────────────

)";

// The box once every step is done: the hints under the coding agent step are gone and the closing
// line turns into the link for creating agents.
const std::string kReadyBox = R"(
  ╭─ PELLMOR · SETUP READINESS ───────────────────────────────
  │
  │   ✓  CLI installed & this computer paired  (as "work laptop")
  │   ✓  Coding agent ready — Codex logged in
  │
  │   You're ready! Create agents at https://app.example/setup/handle
  ╰───────────────────────────────────────────────────────────

)";

// Inside a sandbox the Claude hint changes to `claude` followed by /login, and a storage section
// is added between the steps and the closing line. That line names the mounts although the agent
// sign-in is pending as well.
const std::string kSandboxBox = R"(
  ╭─ PELLMOR · SETUP READINESS ───────────────────────────────
  │
  │   ✓  CLI installed & this computer paired
  │   ●  Log in to a coding agent — Claude or Codex    ◀ LOG IN NOW 
  │        ↳ run:  claude        (then  /login)
  │        ↳ install Codex, then run:  codex login
  │
  │   Docker storage
  │   ✓  State has a restart-safe mount at /state
  │   ●  Agent home mounted at /home/agent but not persistent (tmpfs)
  │   ●  Claude installed, not logged in
  │   ●  Codex missing or logged out
  │
  │   Almost there — Docker storage mounts are not ready.
  ╰───────────────────────────────────────────────────────────

)";

TEST(StatusBox, GoldenPlainBoxes) {
  // A default record stands for a fresh computer: unpaired, nothing installed, no sandbox, and the
  // default pairing command.
  EXPECT_EQ(RenderReadinessBox(SetupReadiness{}, false), kFreshBox);

  // The base URL ends in two slashes while the expected link has a single one before setup, so the
  // renderer has to trim them all before adding the path.
  SetupReadiness ready{.paired = true, .machineLabel = "work laptop", .daemonRunning = true,
                       .loggedInRuntimes = {"codex"}, .codexInstalled = true, .baseURL = "https://app.example//"};
  EXPECT_EQ(RenderReadinessBox(ready, false), kReadyBox);

  SetupReadiness sandbox{.paired = true, .daemonRunning = true, .claudeInstalled = true, .baseURL = "https://app.example"};
  // One case for each mount mark: State is mounted and persistent, so it gets the tick; Home is
  // mounted on tmpfs without the persistent flag, so it stays pending and its filesystem is named.
  // Claude is installed but not signed in, and Codex is neither.
  sandbox.dockerAgent = dockerAgentReadiness{
      .State = {.Path = "/state", .Mounted = true, .Persistent = true, .FSType = "ext4", .Source = "/dev/vda1"},
      .Home = {.Path = "/home/agent", .Mounted = true, .FSType = "tmpfs", .Source = "tmpfs"},
      .Runtimes = {{.Name = "claude", .Installed = true}, {.Name = "codex"}}};
  EXPECT_EQ(RenderReadinessBox(sandbox, false), kSandboxBox);
}

// Starts each case from a small record and changes one condition, so that a failure points at the
// step whose wording moved.
TEST(StatusBox, StepVariants) {
  auto lines = [](const SetupReadiness& r) { return RenderReadinessBox(r, false); };
  auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };

  // No label and no base URL: the "(as ...)" part disappears, and the link falls back to the
  // default site.
  SetupReadiness unlabelled{.paired = true, .daemonRunning = true, .loggedInRuntimes = {"claude", "codex"},
                            .claudeInstalled = true, .codexInstalled = true};
  std::string box = lines(unlabelled);
  EXPECT_TRUE(has(box, "   ✓  CLI installed & this computer paired\n")) << box;
  EXPECT_TRUE(has(box, "Coding agent ready — Claude & Codex logged in\n")) << box;
  EXPECT_TRUE(has(box, "You're ready! Create agents at https://pellmor.example/setup/handle\n")) << box;

  // Paired with a stopped daemon closes with "Almost there", where an unpaired computer gets "Not
  // ready yet".
  SetupReadiness stopped{.paired = true, .loggedInRuntimes = {"claude"}, .claudeInstalled = true};
  box = lines(stopped);
  EXPECT_TRUE(has(box, "   ●  Paired, but the daemon isn't running — run: pellmor bus start\n")) << box;
  EXPECT_TRUE(has(box, "   Almost there — finish the glowing step above.\n")) << box;

  // run wants codex; only Claude is signed in: pending, with the Codex hint only.
  SetupReadiness wanted{.paired = true, .daemonRunning = true, .loggedInRuntimes = {"claude"}, .claudeInstalled = true,
                        .codexInstalled = true, .wantedRuntime = "codex"};
  box = lines(wanted);
  EXPECT_TRUE(has(box, "Log in to a coding agent — Claude or Codex")) << box;
  EXPECT_TRUE(has(box, "        ↳ run:  codex login\n")) << box;
  // The search is case-sensitive: the heading still says "Claude", but no lower-case `claude`
  // command may be offered when Codex is wanted.
  EXPECT_FALSE(has(box, "claude")) << box;
  // The same record turned round: with Claude wanted and nobody signed in, the hint offers
  // setup-token, which is the wording outside a sandbox.
  wanted.wantedRuntime = "claude";
  wanted.loggedInRuntimes.clear();
  EXPECT_TRUE(has(lines(wanted), "        ↳ run:  claude        (or  claude setup-token)\n"));
  EXPECT_FALSE(has(lines(wanted), "codex login"));

  // Known runtimes get their display names and an unknown one is shown as it is spelled. Commas
  // separate the names up to the last, which is joined with an ampersand.
  EXPECT_EQ(LoggedInSummary({.loggedInRuntimes = {"claude", "codex", "gemini"}}), "Claude, Codex & gemini");
  // A wanted runtime replaces the list in the summary, even when the list does not contain it; the
  // summary itself does not check the sign-in.
  EXPECT_EQ(LoggedInSummary({.loggedInRuntimes = {"claude"}, .wantedRuntime = "codex"}), "Codex");
  EXPECT_EQ(LoggedInSummary({}), "");

  // The mount line drops what it does not know: without a path there is no "at", and without a
  // filesystem type it says "unknown filesystem".
  EXPECT_EQ(RenderDockerAgentMount("State", {}, false), "  │   ●  State is not mounted\n");
  EXPECT_EQ(RenderDockerAgentMount("State", {.Path = "/state"}, false), "  │   ●  State is not mounted at /state\n");
  EXPECT_EQ(RenderDockerAgentMount("State", {.Path = "/s", .Mounted = true}, false),
            "  │   ●  State mounted at /s but not persistent (unknown filesystem)\n");
  // The tick needs both the program and its sign-in. Codex has a sign-in here but no program, so
  // it stays pending with a wording of its own.
  std::string runtimes = RenderDockerAgentReadiness({.Runtimes = {{.Name = "claude", .Installed = true, .Authenticated = true},
                                                                  {.Name = "codex", .Authenticated = true}}},
                                                    false);
  EXPECT_TRUE(has(runtimes, "   ✓  Claude installed & logged in\n")) << runtimes;
  EXPECT_TRUE(has(runtimes, "   ●  Codex auth found, binary missing\n")) << runtimes;
}

// Compares the escape sequences byte for byte, since a missing reset would let a colour run on
// into the following text.
TEST(StatusBox, ColouredSequences) {
  const std::string cyanBar = "  \x1b[36m│\x1b[0m";
  std::string box = RenderReadinessBox(SetupReadiness{}, true);
  // Spaces between the coloured parts lie outside the sequences, so the reverse-video badge covers
  // its own text and not the gap before it.
  EXPECT_EQ(box,
            "\n"
            "  \x1b[36m╭─ \x1b[0m\x1b[1m\x1b[36mPELLMOR · SETUP READINESS\x1b[0m\x1b[36m ───────────────────────────────\x1b[0m\n" +
                cyanBar + "\n" + cyanBar +
                "   \x1b[93m\x1b[1m●\x1b[0m  \x1b[1m\x1b[93mPair this computer — run: pellmor bus pair\x1b[0m\n" + cyanBar +
                "   \x1b[93m\x1b[1m●\x1b[0m  \x1b[1m\x1b[93mLog in to a coding agent — Claude or Codex\x1b[0m   "
                "\x1b[7m\x1b[1m\x1b[93m ◀ LOG IN NOW \x1b[0m\n" +
                cyanBar + "        \x1b[2m↳\x1b[0m install Claude Code, then run:  claude\n" + cyanBar +
                "        \x1b[2m↳\x1b[0m install Codex, then run:  codex login\n" + cyanBar + "\n" + cyanBar +
                "   \x1b[1m\x1b[33mNot ready yet — finish the glowing step above.\x1b[0m\n"
                "  \x1b[36m╰───────────────────────────────────────────────────────────\x1b[0m\n"
                "\n");
  SetupReadiness ready{.paired = true, .machineLabel = "m", .daemonRunning = true, .loggedInRuntimes = {"claude"},
                       .claudeInstalled = true};
  box = RenderReadinessBox(ready, true);
  // The label has a dim sequence of its own that starts before its two leading spaces, so a change
  // of that spacing breaks this match.
  EXPECT_NE(box.find("\x1b[92m\x1b[1m✓\x1b[0m  CLI installed & this computer paired\x1b[2m  (as \"m\")\x1b[0m\n"),
            std::string::npos)
      << box;
  EXPECT_NE(box.find("\x1b[1m\x1b[92mYou're ready! Create agents at https://pellmor.example/setup/handle\x1b[0m"),
            std::string::npos)
      << box;
  // Without colour not a single escape character may remain, which keeps redirected output
  // readable.
  EXPECT_EQ(RenderReadinessBox(ready, false).find('\x1b'), std::string::npos);
}

TEST(StatusBox, DockerHealthOnlyInsideTheSandbox) {
  nlohmann::json record = {{"ok", true}};
  {
    // The inner block bounds this override: it is undone at the closing brace, before the opposite
    // answer is installed for the rest of the test.
    base::ScopedOverride outside(RunningInsideDockerAgentSandbox, [] { return false; });
    AddDockerAgentHealth(record, Paths{.Home = "/state"});
    // Outside the sandbox the record must come back exactly as it went in, with no empty or false
    // fields added.
    EXPECT_EQ(record, nlohmann::json({{"ok", true}}));
  }
  base::ScopedOverride inside(RunningInsideDockerAgentSandbox, [] { return true; });
  // A mount table that cannot be opened must still give a record, with both mounts reported as not
  // mounted, and not an error.
  base::ScopedOverride table(DockerAgentMountInfoPath, [] { return std::string("/nonexistent/mountinfo"); });
  AddDockerAgentHealth(record, Paths{.Home = "/state/"});
  EXPECT_EQ(record["agent_sandbox"], true);
  const auto& r = record["docker_agent_readiness"];
  // The whole object is compared, so an unknown filesystem type or source has to be left out and
  // not written as an empty string. The path also loses the trailing slash of the home given
  // above.
  EXPECT_EQ(r["state"], nlohmann::json({{"path", "/state"}, {"mounted", false}, {"persistent", false}}));
  // An assertion and not an expectation: r is constant, and indexing a constant JSON array past
  // its end is undefined.
  ASSERT_EQ(r["runtimes"].size(), 2u);
  EXPECT_EQ(r["runtimes"][0]["name"], "claude");
  EXPECT_EQ(r["runtimes"][1]["name"], "codex");
}

}  // namespace
}  // namespace pellmor::cmd
