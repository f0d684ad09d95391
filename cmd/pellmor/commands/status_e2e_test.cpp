// `pellmor status`, `bus health` inside a Docker agent sandbox and
// `pellmor plugin doctor`, run as the real program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/testing/program.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

// Adds one helper to the service fixture: the environment for a run whose PATH holds just the
// system directories, so a coding agent installed elsewhere on the test machine is not found and
// the hints stay predictable.
class StatusProgramTest : public ServiceProgramTest {
 protected:
  std::map<std::string, std::string> Plain(std::map<std::string, std::string> env = {}) {
    // emplace leaves an existing key alone, so a PATH given by the caller wins;
    // PairedRunningAndCodexSignedIn relies on this to put its runtimes first.
    env.emplace("PATH", "/usr/bin:/bin");
    return Env(env);
  }
};

// Being not ready is an answer and not a failure: the command exits 0 with unfinished steps in the
// box, and 1 for an argument it does not take.
TEST_F(StatusProgramTest, FreshMachineIsNotReadyButExitsZero) {
  ProgramOutcome o = Run({"status"}, Plain());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "●  Pair this computer — run: pellmor bus pair\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "↳ install Claude Code, then run:  claude\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "↳ install Codex, then run:  codex login\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "Not ready yet — finish the glowing step above.\n")) << o.out;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);  // a file is no terminal
  EXPECT_EQ(Run({"status", "extra"}, Plain()).code, 1);
}

// Runs status twice with the same environment, before and after the daemon starts, so the daemon
// is what turns the pairing step from pending to done.
TEST_F(StatusProgramTest, PairedRunningAndCodexSignedIn) {
  pellmorbus::testing::RuntimeHome runtimes;
  ASSERT_EQ(runtimes.Install(P("user"), home_), "");
  ASSERT_FALSE(base::MkdirAll(P("user/.codex"), 0700));
  Put("user/.codex/auth.json", R"({"tokens":{"access_token":"t"}})");
  // Claude's two files exist but hold empty objects, and the box below names Codex alone: the
  // presence of the files does not count as a sign-in.
  Put("user/.claude.json", "{}");
  ASSERT_FALSE(base::MkdirAll(P("user/.claude"), 0700));
  Put("user/.claude/.credentials.json", "{}");
  const std::map<std::string, std::string> env = Plain({{"PATH", runtimes.BinDir() + ":/usr/bin:/bin"}});
  SetEnv("PELLMOR_IO_BASE_URL", svc_->BaseURL());
  Pair();
  ProgramOutcome o = Run({"status", "--no-color"}, env);
  EXPECT_TRUE(Has(o.out, "●  Paired, but the daemon isn't running — run: pellmor bus start\n")) << o.out;
  StartDaemon(env);
  o = Run({"status", "--no-color"}, env);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(Has(o.out, "✓  CLI installed & this computer paired  (as \"box\")\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "✓  Coding agent ready — Codex logged in\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "You're ready! Create agents at " + svc_->BaseURL() + "/setup/handle\n")) << o.out;
  StopDaemon();
}

// The same command runs with and without the sandbox variable; both fields must be absent outside,
// not merely false.
TEST_F(StatusProgramTest, SandboxReadinessInBusHealth) {
  ProgramOutcome outside = Run({"bus", "health"}, Plain());
  ASSERT_EQ(outside.code, 0) << outside.err;
  EXPECT_FALSE(outside.Out().contains("agent_sandbox"));
  EXPECT_FALSE(outside.Out().contains("docker_agent_readiness"));
  ProgramOutcome inside = Run({"bus", "health"}, Plain({{"PELLMOR_IO_AGENT_SANDBOX", "1"}}));
  ASSERT_EQ(inside.code, 0) << inside.err;
  nlohmann::json h = inside.Out();
  EXPECT_EQ(h["agent_sandbox"], true);
  EXPECT_EQ(h["docker_agent_readiness"]["state"]["path"], home_);
  EXPECT_EQ(h["docker_agent_readiness"]["runtimes"][0]["hint"],
            "Claude Code isn't logged in yet — run `claude` inside the Docker sandbox, then `/login`.");
  // This home is unpaired, yet the closing line speaks of the storage mounts: unready mounts take
  // precedence over the general "Not ready yet" line.
  ProgramOutcome status = Run({"status"}, Plain({{"PELLMOR_IO_AGENT_SANDBOX", "1"}}));
  EXPECT_TRUE(Has(status.out, "   Docker storage\n")) << status.out;
  EXPECT_TRUE(Has(status.out, "Almost there — Docker storage mounts are not ready.")) << status.out;
}

// Exit codes tell the outcomes apart: 1 for wrong usage, 0 when nothing is found or the fix
// succeeded, 2 when the doctor has a finding.
TEST_F(StatusProgramTest, PluginDoctor) {
  ProgramOutcome o = Run({"plugin"}, Plain());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(Has(o.err, "usage: pellmor plugin doctor [--claude-home ~/.claude] [--fix]")) << o.err;
  o = Run({"plugin", "list"}, Plain());
  EXPECT_TRUE(Has(o.err, "unknown plugin command \"list\"")) << o.err;
  o = Run({"plugin", "doctor"}, Plain());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.Out()["findings"], nullptr);
  std::string dir = P("user/.claude/plugins/cache/pellmor-io-plugins/pellmor-io/1.0");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  // An empty script in a versioned cache directory is enough for a finding; the content plays no
  // part here.
  Put("user/.claude/plugins/cache/pellmor-io-plugins/pellmor-io/1.0/pellmor-io.js", "");
  o = Run({"plugin", "doctor"}, Plain());
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.Out()["ok"], false);
  EXPECT_TRUE(Has(o.Out()["message"].get<std::string>(), "--fix`")) << o.out;
  o = Run({"plugin", "doctor", "--fix"}, Plain());
  EXPECT_EQ(o.code, 0) << o.err;
  // The check is on the parent of the 1.0 directory, so the fix has to remove the plugin's whole
  // cache entry and not just one version.
  EXPECT_FALSE(Exists("user/.claude/plugins/cache/pellmor-io-plugins/pellmor-io"));
}

}  // namespace
}  // namespace pellmor::cmd
