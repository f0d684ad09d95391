/*
 * Pins how raw argument lists are read before a flag set exists: which count as help or dry runs,
 * which go to the runtime, and what value or truth a named flag ends up with. The rule behind many
 * rows is that a flag outside the fixed boolean names swallows the next argument, even one that
 * looks like a flag. A scanner must therefore step over values before it compares names.
 */
#include "cmd/pellmor/shell/args.h"

#include <gtest/gtest.h>

namespace pellmor::cmd {
namespace {

// Which invocations skip account binding as help requests, and which go whole
// to `run` because they start with a flag and carry --runtime.
TEST(ArgsTest, HelpInvocationAndRuntimeRouting) {
  // One table drives both predicates because they are independent: the last row is a help request
  // and a runtime line at once.
  struct Case {
    Args args;
    bool help;
    bool runtime;
  };
  // An empty list counts as help. A closing bare "help" counts after auth, sync and ferlins, but
  // not after bus, and not when another word follows it.
  const Case cases[] = {
      {{}, true, false},
      {{"help"}, true, false},
      {{"bus", "run", "--help"}, true, false},
      {{"messages", "wait", "--bot", "help", "-h"}, true, false},
      {{"messages", "wait", "--bot", "-h"}, false, false},  // -h is the value of --bot
      {{"messages", "wait", "--json", "-h"}, true, false},  // --json takes no value
      {{"messages", "wait", "--bot=x", "-h"}, true, false},
      {{"messages", "--", "-h"}, false, false},
      {{"auth", "help"}, true, false},
      {{"sync", "help"}, true, false},
      {{"ferlins", "help"}, true, false},
      {{"bus", "help"}, false, false},
      {{"auth", "help", "x"}, false, false},
      {{"sync", "broker", "help"}, true, false},
      {{"--runtime", "claude", "--profile", "x"}, false, true},
      {{"-x", "--runtime=claude"}, false, true},
      {{"foo", "--runtime", "x"}, false, false},  // first word is no flag
      {{"-x", "--", "--runtime", "claude"}, false, false},
      {{"--profile", "x", "--runtime", "claude", "-h"}, true, true},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(CommandIsHelpInvocation(c.args), c.help) << line;
    EXPECT_EQ(HasRootRuntimeFlag(c.args), c.runtime) << line;
  }
}

TEST(ArgsTest, FlagArgName) {
  EXPECT_FALSE(FlagArgName("-").IsFlag);
  EXPECT_FALSE(FlagArgName("--").IsFlag);
  EXPECT_FALSE(FlagArgName("--=x").IsFlag);
  EXPECT_FALSE(FlagArgName("value").IsFlag);
  // The name ends at the first "=", so the second one stays outside it and "home" comes out whole.
  FlagArg f = FlagArgName("---home=/x=y");
  EXPECT_TRUE(f.IsFlag);
  EXPECT_EQ(f.Name, "home");
  EXPECT_TRUE(f.HasValue);
  EXPECT_FALSE(FlagArgName("-h").HasValue);
}

TEST(ArgsTest, ScanningFlagsWithoutAFlagSet) {
  EXPECT_EQ(CommandFlagValue({"bus", "stop", "--home", " /h ", "--home=/last"}, "home"), "/last");
  EXPECT_EQ(CommandFlagValue({"bus", "--home", "--yes"}, "home"), "--yes");  // the next argument, whatever it is
  // --label swallows the first --home, x is then a plain word, and the final --home has nothing
  // after it, so the result is empty.
  EXPECT_EQ(CommandFlagValue({"bus", "--label", "--home", "x", "--home"}, "home"), "");
  EXPECT_EQ(CommandFlagValue({"bus", "--label", "--home"}, "home"), "");  // --home is the value of --label
  // --yes is a boolean name and leaves --home to be read as a flag.
  EXPECT_EQ(CommandFlagValue({"bus", "--yes", "--home", "h"}, "home"), "h");
  EXPECT_EQ(CommandFlagValue({"bus", "--", "--home", "h"}, "home"), "");

  EXPECT_TRUE(CommandHasFlag({"messages", "wait", "--rewake"}, "rewake"));
  EXPECT_FALSE(CommandHasFlag({"messages", "wait", "--rewake=false"}, "rewake"));
  EXPECT_TRUE(CommandHasFlag({"messages", "wait", "--rewake=maybe"}, "rewake"));
  // The first occurrence reads as false and the second as true; the later one decides.
  EXPECT_TRUE(CommandHasFlag({"messages", "wait", "--rewake=0", "--rewake=T"}, "rewake"));
  EXPECT_FALSE(CommandHasFlag({"messages", "wait", "--bot", "--rewake"}, "rewake"));

  EXPECT_TRUE(CommandIsDryRun({"bus", "install", "--dry-run"}));
  EXPECT_TRUE(CommandIsDryRun({"upgrade", "--dry-run"}));
  EXPECT_TRUE(CommandIsDryRun({"messages", "repair", "--dry-run=true"}));
  // The flag alone is not enough: messages repair counts as a dry run, messages list does not.
  EXPECT_FALSE(CommandIsDryRun({"messages", "list", "--dry-run"}));
  EXPECT_FALSE(CommandIsDryRun({"bus", "install", "--dry-run=false"}));
}

TEST(ArgsTest, InterspersedFlags) {
  // Names are listed without dashes. --json is not among them, so below it leaves "b" as a
  // positional.
  std::set<std::string> valueFlags = {"op-id", "profile"};
  auto before = InterspersedFlagArgs({"--op-id", "op_1", "msg_1"}, valueFlags);
  auto after = InterspersedFlagArgs({"msg_1", "--op-id", "op_1"}, valueFlags);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->Flags, after->Flags);
  EXPECT_EQ(before->Positionals, after->Positionals);
  EXPECT_EQ(after->Positionals, Args{"msg_1"});

  auto rest = InterspersedFlagArgs({"a", "--json", "b", "--", "--profile", "c"}, valueFlags);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Flags, Args{"--json"});
  // After "--" even the value flag --profile is a positional.
  EXPECT_EQ(rest->Positionals, (Args{"a", "b", "--profile", "c"}));

  auto missing = InterspersedFlagArgs({"msg_1", "--op-id"}, valueFlags);
  ASSERT_FALSE(missing);
  // The error names the flag with one dash although it was typed with two.
  EXPECT_EQ(missing.error().Message(), "flag needs an argument: -op-id");
}

}  // namespace
}  // namespace pellmor::cmd
