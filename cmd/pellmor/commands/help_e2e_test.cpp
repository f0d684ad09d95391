// `pellmor help` and `pellmor docs` of the real program: what each prints,
// where, and with which exit status; none of them touches the home.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/shell/help_topics.h"
#include "cmd/pellmor/shell/reference.h"
#include "cmd/pellmor/shell/usage.h"
#include "internal/testing/daemon_process.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;

class HelpProgramTest : public PellmorProgramTest {
 protected:
  // The expected text comes from the same formatter that the program uses, plus the newline it
  // prints, so a comparison with it tests which topic was chosen and where it went, not the
  // wording. The name must be one that the lookup knows, as the result is dereferenced.
  static std::string Topic(const char* name) { return FormatHelpTopic(*LookupHelpTopic(name)) + "\n"; }

  // Wait, after the child has exited within a generous bound; one that is
  // still running then (a help request that started something) is ended and
  // reported.
  Outcome WaitBounded(pid_t pid, const std::string& tag) {
    // A steady clock keeps the bound at 15 seconds even when the system time is changed during the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    siginfo_t info{};
    // WNOHANG makes waitid return 0 with si_pid still 0 while the child runs, which keeps the loop
    // polling. WNOWAIT leaves the exited child unreaped, so that Wait below can still collect its
    // status; without it that status would be gone. An error from waitid also ends the loop.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        // A non-fatal failure lets the function go on to kill the child and return an Outcome; a
        // fatal assertion cannot be used in a function that returns a value.
        ADD_FAILURE() << tag << " still runs after 15 s";
        ::kill(pid, SIGKILL);
        break;
      }
      ::poll(nullptr, 0, 10);
    }
    // Reached on the killed path too, so the child is reaped either way.
    return Wait(pid, tag);
  }
};

TEST_F(HelpProgramTest, TopicsUsageAndReferenceGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Beyond the plain forms, the rows pin how a topic is found: in any letter case, by the first
  // word of "messages wait", with a leading "pellmor", and by another name ("daemon" gives bus,
  // "bots" gives ferlins, "help" gives docs). The row with "-h" and two more words shows that the
  // help flag is looked at before the argument count.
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
    // Labels a failure with the second word where there is one: "bus" for `help bus`, but "docs"
    // for a bare `docs`.
    std::string name = c.args.size() > 1 ? c.args[1] : c.args[0];
    EXPECT_EQ(o.code, 0) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, "") << name;
  }
  // Literal openings are needed here because the table compares the program with the functions it
  // is built from, and would still pass if a text lost its heading in both.
  EXPECT_TRUE(Topic("messages").starts_with("pellmor messages\n\nSend, wait for, receive, renew, acknowledge, "));
  EXPECT_TRUE(CliDocs().starts_with("# Pellmor CLI Docs\n\n"));
  // Looked at after all the runs, so it fails if even one of them made the home.
  EXPECT_FALSE(Exists("user/.pellmor-io"));
}

TEST_F(HelpProgramTest, BadRequestsFailOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The topic list is in alphabetical order because RunHelp sorts the names before joining them; a
  // new topic has to be added here at its sorted place. `docs --help extra` gets the subcommand
  // message, since RunDocs takes a help flag only as the sole argument.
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
    // Rows here need at least two words, as the second one labels a failure.
    EXPECT_EQ(o.code, 1) << c.args[1];
    EXPECT_EQ(o.out, "") << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

// Every command group and sub-command answers --help with help and does
// nothing else: a group prints its help on standard output and succeeds, a
// sub-command's flag set prints its usage on standard error and ends with
// status 1. None of them writes into the home or starts anything (PATH is an
// empty folder, so nothing could be started by accident).
TEST_F(HelpProgramTest, EveryCommandAnswersHelpWithoutActing) {
  // The kinds differ in how strictly the answer is compared: kTopic wants the topic's exact text,
  // kBlock any text with a usage heading, and kFlags the flag set's title followed by at least one
  // flag.
  enum Kind { kTopic, kBlock, kFlags, kUnavailable };
  struct Case {
    // Holds what comes before the help flag, which is appended when the row is run; a row such as
    // `run acme.alpha` therefore tests a help flag that follows an argument.
    std::vector<std::string> words;
    Kind kind;
    std::string name;  // kTopic: the topic; kFlags: the flag set, when not "pellmor <words>"
  };
  const std::vector<Case> cases = {
      // Groups.
      {{"auth"}, kBlock, ""},
      {{"login"}, kBlock, ""},
      {{"run"}, kTopic, "run"},
      {{"messages"}, kTopic, "messages"},
      {{"listen"}, kTopic, "listen"},
      {{"activity"}, kTopic, "activity"},
      {{"bus"}, kTopic, "bus"},
      {{"daemon"}, kTopic, "bus"},
      {{"sync"}, kBlock, ""},
      {{"secrets"}, kTopic, "secrets"},
      {{"mcp"}, kTopic, "mcp"},
      {{"ferlins"}, kBlock, ""},
      {{"sessions"}, kTopic, "sessions"},
      {{"runtime"}, kBlock, ""},
      {{"plugin"}, kTopic, "plugin"},
      {{"docs"}, kTopic, "docs"},
      {{"skill"}, kTopic, "skill"},
      {{"ephemeral"}, kBlock, ""},
      {{"doctor"}, kFlags, ""},
      {{"diagnose"}, kFlags, ""},
      {{"status"}, kFlags, ""},
      {{"upgrade"}, kFlags, ""},
      {{"uninstall"}, kFlags, ""},
      // auth
      {{"auth", "login"}, kBlock, ""},
      {{"auth", "list"}, kBlock, ""},
      {{"auth", "switch"}, kBlock, ""},
      {{"auth", "status"}, kBlock, ""},
      {{"auth", "resolve"}, kFlags, ""},
      {{"auth", "logout"}, kFlags, ""},
      // run and listen: a help request before "--" is ours, not the runtime's.
      {{"run", "acme.alpha"}, kTopic, "run"},
      {{"run", "--runtime", "claude", "--profile", "acme.alpha"}, kTopic, "run"},
      {{"listen", "acme.alpha"}, kTopic, "listen"},
      {{"listen", "handles"}, kFlags, ""},
      {{"listen", "claim"}, kFlags, ""},
      {{"listen", "release"}, kFlags, ""},
      {{"listen", "codex"}, kTopic, "listen"},
      {{"listen", "codex", "bind"}, kFlags, ""},
      {{"listen", "codex", "status"}, kFlags, ""},
      {{"listen", "codex", "stop"}, kFlags, ""},
      {{"listen", "codex", "abandon"}, kFlags, ""},
      // messages, activity, sessions
      {{"messages", "wait"}, kFlags, ""},
      {{"messages", "receive"}, kFlags, ""},
      {{"messages", "renew"}, kFlags, ""},
      {{"messages", "ack"}, kFlags, ""},
      {{"messages", "release"}, kFlags, ""},
      {{"messages", "send"}, kFlags, ""},
      {{"messages", "list"}, kFlags, ""},
      {{"messages", "sent"}, kFlags, ""},
      {{"messages", "repair"}, kFlags, ""},
      {{"activity", "complete"}, kFlags, ""},
      {{"sessions", "start"}, kFlags, ""},
      {{"sessions", "status"}, kFlags, ""},
      {{"sessions", "stop"}, kFlags, ""},
      {{"sessions", "nudge"}, kFlags, ""},
      // bus and daemon
      {{"bus", "init"}, kFlags, ""},
      {{"bus", "health"}, kFlags, ""},
      {{"bus", "run"}, kFlags, ""},
      {{"bus", "install"}, kFlags, ""},
      {{"bus", "start"}, kFlags, ""},
      {{"bus", "stop"}, kFlags, ""},
      {{"bus", "status"}, kFlags, ""},
      {{"bus", "uninstall"}, kFlags, ""},
      {{"bus", "pair"}, kFlags, ""},
      {{"bus", "verify"}, kFlags, ""},
      {{"bus", "unpair"}, kFlags, ""},
      {{"bus", "reload-profiles"}, kFlags, ""},
      {{"bus", "repair"}, kFlags, "pellmor messages repair"},
      {{"daemon", "health"}, kFlags, ""},
      {{"daemon", "install"}, kFlags, "pellmor bus install"},
      {{"daemon", "run"}, kFlags, "pellmor bus run"},
      {{"daemon", "start"}, kFlags, "pellmor bus start"},
      {{"daemon", "stop"}, kFlags, "pellmor bus stop"},
      {{"daemon", "status"}, kFlags, "pellmor bus status"},
      {{"daemon", "uninstall"}, kFlags, "pellmor bus uninstall"},
      // sync
      {{"sync", "login"}, kFlags, ""},
      {{"sync", "once"}, kFlags, ""},
      {{"sync", "status"}, kFlags, ""},
      {{"sync", "doctor"}, kFlags, ""},
      {{"sync", "conflicts"}, kFlags, ""},
      {{"sync", "recover"}, kFlags, ""},
      {{"sync", "enable"}, kFlags, ""},
      {{"sync", "start"}, kFlags, ""},
      {{"sync", "disable"}, kFlags, ""},
      {{"sync", "stop"}, kFlags, ""},
      {{"sync", "live"}, kFlags, "pellmor sync live status"},
      {{"sync", "live", "enable"}, kFlags, ""},
      {{"sync", "live", "disable"}, kFlags, ""},
      {{"sync", "live", "status"}, kFlags, ""},
      {{"sync", "write"}, kBlock, ""},
      {{"sync", "write", "enable"}, kFlags, ""},
      {{"sync", "write", "disable"}, kFlags, ""},
      {{"sync", "watch"}, kFlags, ""},
      {{"sync", "broker"}, kBlock, ""},
      {{"sync", "logout"}, kFlags, ""},
      // secrets, mcp, docs, skill, plugin, ephemeral
      {{"secrets", "add"}, kFlags, ""},
      {{"secrets", "get"}, kFlags, ""},
      {{"mcp", "run"}, kFlags, ""},
      {{"docs", "create"}, kFlags, ""},
      {{"docs", "import"}, kFlags, ""},
      {{"skill", "install"}, kFlags, "skill install"},
      {{"skill", "register-codex-home"}, kFlags, "skill register-codex-home"},
      {{"plugin", "doctor"}, kFlags, ""},
      {{"ephemeral", "ensure"}, kFlags, ""},
      // ferlins
      {{"ferlins", "setup"}, kFlags, ""},
      {{"ferlins", "register"}, kFlags, ""},
      {{"ferlins", "team-setup"}, kFlags, ""},
      {{"ferlins", "team-resync"}, kFlags, ""},
      {{"ferlins", "session"}, kBlock, ""},
      {{"ferlins", "session", "reset"}, kFlags, ""},
      {{"ferlins", "logs"}, kFlags, ""},
      {{"ferlins", "status"}, kFlags, ""},
      // runtime
      {{"runtime", "status"}, kFlags, ""},
      {{"runtime", "list"}, kFlags, ""},
      {{"runtime", "stop"}, kFlags, ""},
      {{"runtime", "slot"}, kBlock, ""},
      {{"runtime", "slot", "enable"}, kFlags, "pellmor runtime slot"},
      {{"runtime", "slot", "update"}, kFlags, "pellmor runtime slot"},
      {{"runtime", "slot", "status"}, kBlock, ""},
      {{"runtime", "slot", "disable"}, kBlock, ""},
  };

  // Every row of the usage text's command list has its case.
  std::set<std::string> covered;
  // Only first words are collected, so the check below finds a missing command group but not a
  // missing sub-command; those rows have to be added by hand.
  for (const Case& c : cases) covered.insert(c.words[0]);
  const std::string& usage = CliUsage();
  size_t rows = usage.find("\nCommands:\n");
  // Has to stop the test: npos + 11 would wrap round to 10, and the loop would then read rows from
  // an unrelated part of the usage text.
  ASSERT_NE(rows, std::string::npos);
  // 11 is the length of "\nCommands:\n", so reading begins at the first row of the list.
  std::istringstream list(usage.substr(rows + 11));
  // The list ends at the first blank line or at the end of the text.
  for (std::string line; std::getline(list, line) && !line.empty();) {
    // Rows are expected to be indented by two spaces. For "  auth  ..." the next space is at 6, so
    // 6 - 2 = 4 characters from position 2 give "auth". A word with nothing after it is taken to
    // the end of the line.
    std::string word = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_TRUE(covered.count(word)) << "no --help case for `pellmor " << word << "`";
  }

  // MkdirAll returns an error that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(base::MkdirAll(P("empty-path"), 0700));
  const std::map<std::string, std::string> env = {{"PATH", P("empty-path")}};
  // Up to eight programs run side by side, which shortens the long table without starting all of
  // its rows at once.
  constexpr size_t kBatch = 8;
  for (size_t first = 0; first < cases.size(); first += kBatch) {
    std::vector<pid_t> pids;
    // The min bounds the last batch, which may hold fewer than eight rows.
    for (size_t i = first; i < std::min(cases.size(), first + kBatch); ++i) {
      std::vector<std::string> args = cases[i].words;
      // Even rows get --help and odd rows -h, so both spellings are used across the table but each
      // row tries just one. Inserting a row swaps the spelling for those after it.
      args.push_back(i % 2 ? "-h" : "--help");
      // The row number makes the tag unique among programs running together; the same tag must be
      // given to WaitBounded below.
      pids.push_back(Spawn(args, "h" + std::to_string(i), env));
    }
    for (size_t i = first; i < std::min(cases.size(), first + kBatch); ++i) {
      const Case& c = cases[i];
      std::string line;
      for (const std::string& w : c.words) line += (line.empty() ? "" : " ") + w;
      // Indexes within the batch: row 10 of the batch that starts at 8 is pids[2]. The 15 seconds
      // count from this call, not from the spawn, so a row late in the batch has had longer to
      // finish.
      Outcome o = WaitBounded(pids[i - first], "h" + std::to_string(i));
      switch (c.kind) {
        case kTopic:
          EXPECT_EQ(o.code, 0) << line << ": " << o.err;
          EXPECT_EQ(o.out, Topic(c.name.c_str())) << line;
          EXPECT_EQ(o.err, "") << line;
          break;
        case kBlock:
          EXPECT_EQ(o.code, 0) << line << ": " << o.err;
          // The heading may open the text in either form, or follow an introduction, but then it
          // must stand on a line of its own.
          EXPECT_TRUE(o.out.starts_with("Usage:\n") || o.out.starts_with("usage: ") ||
                      o.out.find("\nUsage:\n") != std::string::npos)
              << line << ": " << o.out;
          EXPECT_EQ(o.err, "") << line;
          break;
        case kFlags: {
          // Without a name the title follows the words, so `auth resolve` expects "pellmor auth
          // resolve". Rows with a name are those whose flag set is titled otherwise: `daemon stop`
          // expects "pellmor bus stop", and `skill install` has no "pellmor" in front.
          std::string set = c.name.empty() ? "pellmor " + line : c.name;
          EXPECT_EQ(o.code, 1) << line << ": " << o.err;
          EXPECT_EQ(o.out, "") << line;
          // The two spaces and dash after the title require at least one flag to be listed, so a
          // bare title fails.
          EXPECT_TRUE(o.err.starts_with("Usage of " + set + ":\n  -")) << line << ": " << o.err;
          // The usage has to stand without the parser's "help requested" error printed along with
          // it.
          EXPECT_EQ(o.err.find("help requested"), std::string::npos) << line << ": " << o.err;
          break;
        }
        case kUnavailable:
          EXPECT_EQ(o.code, 1) << line;
          EXPECT_EQ(o.err, "pellmor " + line + " is not available in this build yet\n") << line;
          break;
      }
    }
  }
  // Nothing was written into the home or the user's folders.
  EXPECT_EQ(List("user"), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellmor::cmd
