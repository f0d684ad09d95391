// `pellmor runtime` and `pellmor __runtime-tail` of the real program in a
// throw-away home with one fixture agent (acme.alpha, bot alpha).
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "cmd/pellmor/program_test_fixture.h"
#include "cmd/pellmor/run/output_tail.h"
#include "internal/base/sys.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/profile_fixture.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;

// Runs the built program as a child process and checks its exit codes, error text and files. One
// test takes the runtime sub-commands through their checks in order: arguments, then owner
// authority, then the daemon, which is started only for the last part. The other feeds the tail
// helper through a shell and reads back the log it leaves. Both get a fresh home from the fixture.
constexpr char kRuntimeNotRunning[] =
    "pellmor bus daemon is not running; run `pellmor bus install` or `pellmor bus start` first";
// Well formed, so it passes the run-id pattern and the later checks are reached, but no runtime in
// this home has it.
constexpr char kRun[] = "sess_runtimeStopRunAAAAAAAAAA";

class RuntimeProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    InitHome({alpha_});
  }

  pellmorbus::testing::FixtureAgent alpha_{.handle = "acme.alpha", .bot_name = "alpha"};
};

TEST_F(RuntimeProgramTest, ArgumentErrorsAndTheDaemonsAnswers) {
  ExpectFailure({"runtime"}, "usage: pellmor runtime status|list|stop|slot");
  ExpectFailure({"runtime", "frob"}, "unknown runtime command \"frob\"");
  ExpectFailure({"runtime", "status"}, "pellmor runtime status requires --profile");
  ExpectFailure({"runtime", "list", "--profile", "Not A Handle"}, "invalid profile");
  ExpectFailure({"runtime", "list", "--profile", "acme.alpha", "extra"},
                "pellmor runtime list does not accept positional arguments");
  ExpectFailure({"runtime", "stop", "--profile", "acme.alpha"}, "pellmor runtime stop requires exactly one run-id");
  // Two valid ids fail on their count, which is tested before the pattern.
  ExpectFailure({"runtime", "stop", "--profile", "acme.alpha", kRun, kRun},
                "pellmor runtime stop requires exactly one run-id");
  ExpectFailure({"runtime", "stop", "--profile", "acme.alpha", "bad"}, "invalid run-id");
  // Everything after "slot" goes to runRuntimeSlot, which has an unknown-command error of its own.
  ExpectFailure({"runtime", "slot", "frob"}, "unknown runtime slot command \"frob\"");

  // No daemon: the advice, for all three; "@" before the handle is accepted.
  ExpectFailure({"runtime", "status", "--profile", "@acme.alpha"}, kRuntimeNotRunning);
  ExpectFailure({"runtime", "list", "--profile", "acme.alpha"}, kRuntimeNotRunning);
  ExpectFailure({"runtime", "stop", "--profile", "acme.alpha", kRun}, kRuntimeNotRunning);

  // From a managed session's environment: owner-only.
  pellmorbus::Paths paths = HomePaths();
  const std::string session = "sess_managedSessionAAAAAAAAAA";
  const std::string generation = "gen_managedGenerationAAA";
  // The folders and the file name repeat the profile, session and generation given in the
  // environment below.
  const std::string dir = paths.Capabilities + "/acme.alpha/" + session;
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  const std::string capFile = dir + "/" + generation + ".cap";
  {
    auto fd = base::Open(capFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(base::WriteAll(fd->get(), "pcp_DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"));
  }
  const std::map<std::string, std::string> inSession = {{"PELLMOR_IO_PROFILE", "acme.alpha"},
                                                        {"PELLMOR_IO_BOT_NAME", "alpha"},
                                                        {"PELLMOR_IO_SESSION_ID", session},
                                                        {"PELLMOR_IO_SESSION_GENERATION", generation},
                                                        {"PELLMOR_IO_SESSION_CAP_FILE", capFile}};
  // No daemon runs yet, so this refusal also pins an order: CallRuntimeControlOperation gets the
  // owner authority before it opens the socket. The other way round, the "not running" advice
  // would come back here.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"runtime", "status", "--profile", "acme.alpha"},
        std::vector<std::string>{"runtime", "list", "--profile", "acme.alpha"},
        std::vector<std::string>{"runtime", "stop", "--profile", "acme.alpha", kRun}}) {
    ExpectFailure(args, "owner-only command is not allowed from a managed session", inSession);
  }

  // With the daemon up, its answers and refusals are printed as they come.
  StartDaemon();
  Outcome status = Run({"runtime", "status", "--profile", "acme.alpha"});
  EXPECT_EQ(status.code, 0) << status.err;
  // A profile without a transient runtime is a successful answer with a null value, not an error.
  EXPECT_TRUE(status.Out()["runtime"].is_null()) << status.out;
  ExpectFailure({"runtime", "stop", "--profile", "acme.alpha", kRun}, "NOT_FOUND: runtime is not active");
}

TEST_F(RuntimeProgramTest, TailKeepsTheLastBytesOfItsInput) {
  // The test makes neither folder, so the helper has to create both.
  const std::string log = P("logs/deep/run.log");
  // The shell's $0 is the program and $1 the input file. The flags are spliced into the script and
  // split by the shell, which is why callers put the log path in single quotes. With exec, the
  // exit code is the helper's own.
  auto tail = [&](const std::string& flags, const std::string& input) {
    Put("input", input);
    return RunAs("/bin/sh", {"-c", "exec \"$0\" __runtime-tail " + flags + " < \"$1\"", PELLMOR_BINARY, P("input")});
  };
  std::string big;
  // The letters repeat every 26 bytes, so a tail cut at the wrong place shows. The default tail
  // starts at 100000 - 65536 = 34464, which is 14 past a full cycle: 14 * 7 % 26 = 20, the letter
  // 'u', while the input starts with 'a'.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + (i * 7) % 26);
  const struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"100,000 bytes", big, big.substr(100000 - 65536)},
      {"10 bytes", "0123456789", "0123456789"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    Outcome o = tail("--log '" + log + "'", c.input);
    ASSERT_EQ(o.code, 0) << c.name << ": " << o.err;
    // All cases write the same log, so each run must replace what the one before left; the last
    // one has to empty it.
    EXPECT_EQ(Get("logs/deep/run.log"), c.want) << c.name;
    // Private while it is written; its final rewrite, once the input has
    // closed, is read-only: the mark `pellmor run` waits for.
    EXPECT_EQ(Perm("logs/deep/run.log"), kRuntimeTailDoneMode) << c.name;
    EXPECT_EQ(Perm("logs/deep"), 0700u) << c.name;
  }
  // Rewriting the log leaves no other file beside it.
  EXPECT_EQ(List("logs/deep"), std::vector<std::string>{"run.log"});

  EXPECT_EQ(tail("--log '" + log + "' --bytes 1024", big).code, 0);
  EXPECT_EQ(Get("logs/deep/run.log"), big.substr(100000 - 1024));
  // One below the minimum, while the call above shows that 1024 itself is accepted.
  Outcome small = tail("--log '" + log + "' --bytes 1023", big);
  EXPECT_EQ(small.code, 1);
  EXPECT_NE(small.err.find("__runtime-tail --bytes must be at least 1024"), std::string::npos) << small.err;
  Outcome noLog = tail("", "x");
  EXPECT_NE(noLog.err.find("__runtime-tail requires --log"), std::string::npos) << noLog.err;
  Outcome positional = tail("--log '" + log + "' extra", "x");
  EXPECT_NE(positional.err.find("__runtime-tail does not accept positional arguments"), std::string::npos)
      << positional.err;

  // --check reads nothing: an endless input does not keep it running.
  Outcome check = RunAs("/bin/sh", {"-c", "exec \"$0\" __runtime-tail --check < /dev/zero", PELLMOR_BINARY});
  // Passes without --log too, since --check returns before that flag is required.
  EXPECT_EQ(check.code, 0) << check.err;
}

}  // namespace
}  // namespace pellmor::cmd
