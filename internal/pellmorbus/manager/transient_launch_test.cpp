#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/manager/transient_runtime.h"
#include "internal/pellmorbus/session/trusted_executable.h"
#include "internal/pellmorbus/store/transient_test_records.h"
#include "internal/testing/result.h"

namespace pellmorbus::detail {
namespace {

constexpr char kKeepTerm[] = "case \"${TERM:-}\" in ''|dumb) export TERM='xterm-256color';; esac";

TransientRuntimeRecord ClaudeRecord() { return testing::ClaudeTransientRecord("sess_transientRunAAAAAAAAAAAAA", "/h"); }

TEST(TransientLaunchTest, LaunchLinesForAFewRecords) {
  TransientRuntimeRecord claude = ClaudeRecord();
  claude.Env = {"PELLMOR_IO_LOCAL_SYNC=1", "PELLMOR_IO_LOCAL_SYNC_ROOT=/h/Pellmor\nDocs", "HOME=/h",
                "PELLMOR_IO_LOCAL_DOCS_ROOT=/h/docs as_secretvalue1", "PELLMOR_IO_LOCAL_SYNC_MODE=read-only-projection"};
  const std::string path = trustedRuntimeSearchPath(claude.RuntimePath, {"/h/bus/bin", "/usr/local/bin"});
  std::string want =
      "sleep 0.1; export PELLMOR_IO_PROFILE='acme.alpha'; PELLMOR_IO_RUNTIME_RUN=1; PELLMOR_IO_LISTEN=1; export "
      "PELLMOR_IO_LISTEN; export PELLMOR_IO_LOCAL_SYNC='1'; export PELLMOR_IO_LOCAL_SYNC_MODE='read-only-projection'; "
      "unset NO_COLOR; ";
  want += kKeepTerm;
  want += "; export COLORTERM='truecolor'; export FORCE_COLOR='1'; export CLICOLOR_FORCE='1'; ";
  if (!path.empty()) want += "PATH='" + path + "'; ";
  want += "export PELLMOR_IO_RUNTIME_RUN PATH; exec '/opt/claude/bin/claude' '--model' 'it'\\''s'";
  EXPECT_EQ(transientRuntimeLaunchCommand(claude), want);

  // A task runtime gets no listen flag; without a log there is no pause.
  TransientRuntimeRecord task = ClaudeRecord();
  task.Role = "task";
  task.OutputLogPath.clear();
  std::string line = transientRuntimeLaunchCommand(task);
  EXPECT_TRUE(line.starts_with("export PELLMOR_IO_PROFILE='acme.alpha'; PELLMOR_IO_RUNTIME_RUN=1; unset NO_COLOR"))
      << line;

  // Codex as main: no listen flag either.
  TransientRuntimeRecord codex = ClaudeRecord();
  codex.Runtime = "codex";
  codex.RuntimeCommand = {"codex"};
  codex.RuntimeCommandPath = "/usr/bin/codex";
  codex.RuntimePath = "/usr/lib/node_modules/codex/bin/codex.js";
  line = transientRuntimeLaunchCommand(codex);
  EXPECT_EQ(line.find("PELLMOR_IO_LISTEN"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("; exec '/usr/lib/node_modules/codex/bin/codex.js'")) << line;
}

TEST(TransientLaunchTest, TerminalStatements) {
  EXPECT_EQ(transientRuntimeTerminalColorCommands({}),
            (std::vector<std::string>{kKeepTerm, "export COLORTERM='truecolor'", "export FORCE_COLOR='1'",
                                      "export CLICOLOR_FORCE='1'"}));
  EXPECT_EQ(transientRuntimeTerminalColorCommands({"TERM=screen-256color", "COLORTERM=24bit"}),
            (std::vector<std::string>{"export TERM='screen-256color'", "export COLORTERM='24bit'",
                                      "export FORCE_COLOR='1'", "export CLICOLOR_FORCE='1'"}));
  EXPECT_EQ(transientRuntimeTerminalColorCommands({"TERM=DUMB"})[0], "export TERM='xterm-256color'");
}

class TransientResolveTest : public testing::TempDirTest {};

TEST_F(TransientResolveTest, CommandResolution) {
  ASSERT_EQ(::mkdir(P("bin").c_str(), 0700), 0);
  Put("bin/fake-agent", "#!/bin/sh\n", 0700);
  auto byPath = resolveTransientRuntimeCommandWithPath({"fake-agent"}, P("bin//fake-agent"));
  ASSERT_TRUE(byPath) << byPath.error().Message();
  EXPECT_EQ(byPath->CommandPath, P("bin/fake-agent"));
  EXPECT_EQ(byPath->RuntimePath, P("bin/fake-agent"));
  EXPECT_FAILS_WITH(resolveTransientRuntimeCommandWithPath({"x"}, "bin/x"),
            "runtime command path must be absolute");
  EXPECT_FAILS_WITH(resolveTransientRuntimeCommand({}), "invalid runtime command");
  EXPECT_FAILS_WITH(resolveTransientRuntimeCommand({""}), "invalid runtime command");
  // A word with a slash is a path; "~/" is the user's home.
  ASSERT_EQ(::mkdir(P("user/tools").c_str(), 0700), 0);
  Put("user/tools/agent", "#!/bin/sh\n", 0700);
  auto home = resolveTransientRuntimeCommand({"~/tools/agent"});
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->CommandPath, P("user/tools/agent"));
  // A bare name found in no trusted directory goes through the search path.
  SetEnv("PATH", P("bin"));
  auto bare = resolveTransientRuntimeCommand({"fake-agent"});
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->RuntimePath, P("bin/fake-agent"));
  auto sh = resolveTransientRuntimeCommand({"sh"});
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_TRUE(sh->CommandPath == "/usr/bin/sh" || sh->CommandPath == "/bin/sh") << sh->CommandPath;
}

}  // namespace
}  // namespace pellmorbus::detail
