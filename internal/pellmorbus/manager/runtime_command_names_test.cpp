#include "internal/pellmorbus/manager/runtime_command_names.h"

#include <gtest/gtest.h>

#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus::detail {
namespace {

using Names = std::vector<std::string>;

class RuntimeCommandNamesTest : public testing::TempDirTest {};

TEST_F(RuntimeCommandNamesTest, ScriptHeadersNameTheProgramThePaneShows) {
  const struct {
    const char* name;
    const char* text;
    Names want;
  } cases[] = {
      {"node script", "#!/usr/bin/node\nconsole.log(1)\n", {"node"}},
      // U+00E0 ends in the byte 0xA0, which as a character is a no-break space.
      {"interpreter path with a multi-byte letter", "#!/opt/voil\u00e0/bin/node\n", {"node"}},
      {"env with assignments and flags", "#!/usr/bin/env -u FOO A=1 node --x\n", {"env", "node"}},
      {"env split string", "#!/usr/bin/env -S node --max-old-space-size=1\n", {"env", "node"}},
      {"env alone", "#!/usr/bin/env\n", {"env"}},
      {"shell wrapper execs its program",
       "#!/bin/sh\n# exec not-this\nset -e\nexport X=1\nexec \"$HOME/.local/bin/claude\" \"$@\"\nexec -a name "
       "/opt/node/bin/node x\n",
       {"claude", "node"}},
      {"env shell wrapper", "#!/usr/bin/env bash\nexec env FOO=1 codex \"$@\"\n", {"codex"}},
      {"shell without exec", "#!/bin/bash\necho hi\n", {"bash"}},
      {"no interpreter line", "ELF....", {}},
      {"blank interpreter line", "#!   \n", {}},
  };
  for (const auto& c : cases) {
    Put("script", c.text, 0700);
    EXPECT_EQ(runtimeScriptCommandNames(P("script")), c.want) << c.name;
  }
  EXPECT_EQ(runtimeScriptCommandNames(P("missing")), Names{});
}

TEST(ShellFieldsTest, QuotesEscapesAndEnvArguments) {
  EXPECT_EQ(splitShellFields(R"(  exec 'a b' "c\"d" e\ f 'g\h' x\)"),
            (Names{"exec", "a b", "c\"d", "e f", "g\\h", "x\\"}));
  EXPECT_EQ(splitShellFields("\"unclosed quote"), Names{"unclosed quote"});
  EXPECT_EQ(envCommandName({"-C", "/tmp", "--chdir=/x", "-i", "$X", "A=1", "(node)"}), "node");
  EXPECT_EQ(envCommandName({"--split-string=python3 -u"}), "python3");
  EXPECT_EQ(envCommandName({"-a", "arg0", "/usr/bin/ruby"}), "ruby");
  EXPECT_EQ(envCommandName({"-u", "X", "A=1"}), "");
  EXPECT_EQ(shellExecCommandName({"$RUNTIME", "-l", "env", "-S", "deno run"}), "deno");
  EXPECT_EQ(shellExecCommandName({"env"}), "env");
}

TEST_F(RuntimeCommandNamesTest, ExpectedNamesKeepOnlySafeNames) {
  Put("claude", "#!/usr/bin/env node\n", 0700);
  EXPECT_EQ(expectedRuntimeCommandNames("claude", "/usr/local/bin/claude-link", P("claude")),
            (std::set<std::string>{"claude", "claude-link", "env", "node"}));
  EXPECT_FALSE(isSafePaneCommandName(""));
  EXPECT_FALSE(isSafePaneCommandName("a\\b"));
  EXPECT_FALSE(isSafePaneCommandName(std::string(129, 'a')));
  EXPECT_TRUE(isSafePaneCommandName(std::string(128, 'a')));
}

}  // namespace
}  // namespace pellmorbus::detail
