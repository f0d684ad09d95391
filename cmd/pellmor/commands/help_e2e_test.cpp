// `pellmor help` and `pellmor docs` of the real program: what each prints,
// where, and with which exit status; none of them touches the home.
#include <gtest/gtest.h>

#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/reference.h"
#include "cmd/pellmor/shell/usage.h"
#include "internal/testing/daemon_process.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;

class HelpProgramTest : public pellmorbus::testing::ProgramHomeTest {
 protected:
  HelpProgramTest() : ProgramHomeTest(PELLMOR_BINARY) {}

  static std::string Topic(const char* name) { return FormatHelpTopic(*LookupHelpTopic(name)) + "\n"; }
};

TEST_F(HelpProgramTest, TopicsUsageAndReferenceGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"help"}, CliUsage() + "\n"},
      {{"help", "-h", "bus", "extra"}, CliUsage() + "\n"},
      {{"help", "MESSAGES"}, Topic("messages")},
      {{"help", "messages wait"}, Topic("messages")},
      {{"help", "pellmor bus"}, Topic("bus")},
      {{"help", "daemon"}, Topic("bus")},
      {{"help", "bots"}, Topic("ferlins")},
      {{"help", "help"}, Topic("docs")},
      {{"docs"}, CliDocs() + "\n"},
      {{"docs", "--help"}, Topic("docs")},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    std::string name = c.args.size() > 1 ? c.args[1] : c.args[0];
    EXPECT_EQ(o.code, 0) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, "") << name;
  }
  EXPECT_TRUE(Topic("messages").starts_with("pellmor messages\n\nSend, wait for, receive, renew, acknowledge, "));
  EXPECT_TRUE(CliDocs().starts_with("# Pellmor CLI Docs\n\n"));
  EXPECT_FALSE(Exists("user/.pellmor-io"));
}

TEST_F(HelpProgramTest, BadRequestsFailOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"help", "local"},
       "unknown help topic \"local\"\n\nKnown topics: activity, auth, bus, diagnose, docs, doctor, ferlins, listen, "
       "mcp, messages, plugin, run, runtime, secrets, sessions, skill, status, sync, uninstall, upgrade\n"},
      {{"help", "bus", "extra"}, "usage: pellmor help [command]\n"},
      {{"docs", "--help", "extra"},
       "pellmor docs accepts only the create and import subcommands; run `pellmor help docs` for the "
       "saved-origin/account profile forms, or `pellmor help <command>` for another focused topic\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 1) << c.args[1];
    EXPECT_EQ(o.out, "") << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

}  // namespace
}  // namespace pellmor::cmd
