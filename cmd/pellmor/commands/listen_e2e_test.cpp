// `pellmor listen` of the real program against a real daemon (`bus run`) in
// a throw-away home, with a fake claude on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/sys.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/program.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;

// Follows a handle's claim through its life: taken by hand or by a launch, refused to a second
// session, given back when the runtime ends, and lost with the daemon. The fixture prepares a
// home, a fake claude and a fake service; tests write profiles and registry while no daemon runs,
// start it, and compare exit codes, output and the record file the fake claude leaves. A missing
// record proves that claude never started, so a test relying on that removes an earlier record
// first.
class ListenProgramTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    // mkdir creates no parents, so home_ has to come before its agents directory.
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_ + "/agents").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("bin").c_str(), 0700), 0);
    claude_ = pellmorbus::testing::WriteFakeRuntime(P("bin"));
    ASSERT_FALSE(claude_.empty());
    // The fake's directory comes first, so its claude is found before one installed in the system
    // directories.
    path_ = P("bin") + ":/usr/bin:/bin";
    svc_ = pellmorbus::testing::FakeService::StartForTest();
    ASSERT_TRUE(svc_);
  }

  // The profiles' origin is the fake service (a managed bot's poller asks
  // it for notifications).
  void PutProfile(const std::string& handle) {
    // Needs svc_ running, since the service's address is written into the file.
    Put("user/.pellmor-io/agents/" + handle + ".json",
        nlohmann::json{{"handle", handle}, {"agent_secret", "as_secret1"}, {"base_url", svc_->BaseURL()}}.dump());
  }
  // An agent-team registry whose one bot runs in a daemon-managed session.
  void PutManagedBot(const std::string& handle) {
    // A second call in one test would fail here, as the directory then exists. The ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_EQ(::mkdir((home_ + "/ferlins").c_str(), 0700), 0);
    nlohmann::json bot = {{"name", "mgr"},
                          {"bot_agent_id", "ag_1"},
                          {"handle", handle},
                          {"credential_profile", "~/.pellmor-io/agents/" + handle + ".json"},
                          {"managed_session", {{"enabled", true}, {"runtime", "claude"}}}};
    // The inner {bot} becomes an array with one element, so "bots" is a list even for a single
    // bot.
    Put("user/.pellmor-io/ferlins/registry.json", nlohmann::json{{"bots", {bot}}}.dump());
  }

  // Standard error without the audit line that mutating commands write first.
  static std::string WithoutAudit(const std::string& err) {
    // Drops one line at most: "account=x\nHANDLE_BUSY: y\n" becomes "HANDLE_BUSY: y\n", and an
    // audit line without a newline becomes "". This lets tests compare the whole of standard
    // error.
    if (!err.starts_with("account=")) return err;
    size_t nl = err.find('\n');
    return nl == std::string::npos ? "" : err.substr(nl + 1);
  }

  // Commands run with the fake claude first on PATH; standard error comes
  // without the audit line.
  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    // emplace keeps a PATH the test passed itself, which is how the "cannot find claude" case gets
    // its empty search path.
    env.emplace("PATH", path_);
    // The qualified name matters: a plain Run would call this same method again without end.
    Outcome o = ProgramHomeTest::Run(args, env);
    o.err = WithoutAudit(o.err);
    return o;
  }

  std::string claude_, path_;
  std::unique_ptr<pellmorbus::testing::FakeService> svc_;
};

TEST_F(ListenProgramTest, HandlesAndClaims) {
  StartDaemon();
  Outcome none = Run({"listen", "handles"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No configured handles.\n");

  // The profiles are written while the daemon is down, so the test does not depend on a running
  // daemon noticing new files.
  StopDaemon();
  PutProfile("alpha-one.team");
  PutProfile("bravo-longer.team");
  StartDaemon();

  Outcome first = Run({"listen", "claim", "alpha-one.team", "--session", "sess-a"});
  ASSERT_EQ(first.code, 0) << first.err;
  nlohmann::json claimed = nlohmann::json::parse(first.out);
  EXPECT_EQ(claimed["ok"], true);
  EXPECT_EQ(claimed["result"]["claimed_by"], "sess-a");

  // The handle comes through --profile this time, and the refusal shows that both spellings name
  // the same claim.
  Outcome second = Run({"listen", "claim", "--profile", "alpha-one.team", "--session", "sess-b"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(nlohmann::json::parse(second.out)["error"]["code"], "HANDLE_BUSY");
  EXPECT_EQ(second.err, "HANDLE_BUSY: handle alpha-one.team is already being listened to by sess-a\n");

  Outcome table = Run({"listen", "handles"});
  ASSERT_EQ(table.code, 0) << table.err;
  // Columns are padded to their widest entry plus two spaces: "bravo-longer.team" has 17
  // characters, so the 14 of "alpha-one.team" get five spaces. The kind column keeps room for
  // "managed" even when no row has it, and a row without a claim ends without trailing spaces.
  EXPECT_EQ(table.out,
            "alpha-one.team     free     claimed by sess-a\n"
            "bravo-longer.team  free\n");
  Outcome asJSON = Run({"listen", "handles", "--json"});
  ASSERT_EQ(asJSON.code, 0);
  EXPECT_EQ(nlohmann::json::parse(asJSON.out)["result"]["handles"].size(), 2u);

  // sess-a still holds the claim, so a release naming no session is refused; --force then works
  // without one.
  Outcome busyRelease = Run({"listen", "release", "alpha-one.team"});
  EXPECT_EQ(busyRelease.code, 1);
  EXPECT_NE(busyRelease.err.find("pass the matching --session or --force"), std::string::npos) << busyRelease.err;
  Outcome forced = Run({"listen", "release", "alpha-one.team", "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(nlohmann::json::parse(forced.out)["result"]["released"], true);

  // A restarted daemon remembers no claim.
  ASSERT_EQ(Run({"listen", "claim", "bravo-longer.team"}).code, 0);
  StopDaemon();
  StartDaemon();
  // The claim is gone but both handles remain, since their profiles are on disk.
  EXPECT_EQ(Run({"listen", "handles"}).out, "alpha-one.team     free\nbravo-longer.team  free\n");
}

TEST_F(ListenProgramTest, LaunchRunsTheRuntimeUnderItsClaimAndReleasesIt) {
  PutProfile("alpha-one.team");
  StartDaemon();
  std::string record = P("record");
  // "hello world" has to arrive as one argument, which shows that the words are not split again.
  // The probe lists the handles from inside the runtime, the only moment the launch's claim can be
  // seen. PELLMOR_IO_RUNTIME_RUN is set here so that its absence from the record means the launch
  // removed it.
  Outcome launch = Run({"listen", "alpha-one.team", "--", "--model", "opus", "hello world"},
                       {{"FAKE_RUNTIME_RECORD", record},
                        {"FAKE_RUNTIME_EXIT", "3"},
                        {"FAKE_RUNTIME_PROBE", std::string(PELLMOR_BINARY) + " listen handles"},
                        {"PELLMOR_IO_RUNTIME_RUN", "1"}});
  // The launch passes on the runtime's own exit code.
  EXPECT_EQ(launch.code, 3) << launch.err;
  EXPECT_EQ(launch.err, "");
  std::string token = "launch-" + std::to_string(lastRun_);
  std::string seen = pellmorbus::testing::ReadFileOrEmpty(record);
  // The record opens with the arguments in order; neither the handle nor the "--" reaches claude.
  EXPECT_TRUE(seen.starts_with("arg=--model\narg=opus\narg=hello world\nPELLMOR_IO_")) << seen;
  for (const std::string& line : std::vector<std::string>{"PELLMOR_IO_LISTEN=1\n", "PELLMOR_IO_LISTEN_SESSION=" + token + "\n",
                                                          "PELLMOR_IO_PROFILE=alpha-one.team\n"}) {
    EXPECT_NE(seen.find(line), std::string::npos) << line << seen;
  }
  EXPECT_EQ(seen.find("PELLMOR_IO_RUNTIME_RUN"), std::string::npos) << seen;
  // While the runtime ran the handle was claimed by the launch; afterwards
  // the claim is gone.
  EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(record + ".probe"), "alpha-one.team  free     claimed by " + token + "\n");
  EXPECT_EQ(Run({"listen", "handles"}).out, "alpha-one.team  free\n");

  // The first launch ended with 3 and this one ends with 0, so the claim is seen to be released
  // after failure and success alike.
  Outcome ok = Run({"listen", "alpha-one.team"}, {{"FAKE_RUNTIME_RECORD", record}});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(Run({"listen", "handles"}).out, "alpha-one.team  free\n");

  // The daemon gone (the home initialised): the runtime starts unclaimed.
  StopDaemon();
  // With the old record gone, "arg=y" can come only from the launch below.
  ASSERT_EQ(::unlink(record.c_str()), 0);
  Outcome down = Run({"listen", "alpha-one.team", "y"}, {{"FAKE_RUNTIME_RECORD", record}});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_NE(pellmorbus::testing::ReadFileOrEmpty(record).find("arg=y\n"), std::string::npos);
}

TEST_F(ListenProgramTest, LaunchRefusedForAManagedHandleAndRunWithoutADaemon) {
  std::string record = P("record");
  // No daemon: the runtime starts all the same.
  Outcome alone = Run({"listen", "alpha-one.team", "x"}, {{"FAKE_RUNTIME_RECORD", record}});
  EXPECT_EQ(alone.code, 0) << alone.err;
  EXPECT_NE(pellmorbus::testing::ReadFileOrEmpty(record).find("arg=x\n"), std::string::npos);

  // Clears the record of the launch above; otherwise the Lstat checks below would find it and
  // prove nothing.
  ASSERT_EQ(::unlink(record.c_str()), 0);
  PutProfile("alpha-one.team");
  PutProfile("mgr-bot.team");
  PutManagedBot("mgr-bot.team");
  StartDaemon();
  Outcome managed = Run({"listen", "mgr-bot.team"}, {{"FAKE_RUNTIME_RECORD", record}});
  EXPECT_EQ(managed.code, 1);
  EXPECT_EQ(nlohmann::json::parse(managed.out)["error"]["code"], "MANAGED_HANDLE");
  EXPECT_EQ(managed.err,
            "MANAGED_HANDLE: handle mgr-bot.team is daemon-managed; use " + DaemonCommand("run mgr-bot.team") + "\n");
  EXPECT_FALSE(base::Lstat(record)) << "claude must not start";

  // A claude that anyone may replace is not run.
  ASSERT_EQ(::chmod(claude_.c_str(), 0777), 0);
  // The handle is free and the daemon is up, so the file mode alone causes this refusal.
  Outcome untrusted = Run({"listen", "alpha-one.team"}, {{"FAKE_RUNTIME_RECORD", record}});
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_EQ(untrusted.err, "pellmor listen: refusing to run claude: claude binary must not be group- or world-writable\n");
  EXPECT_FALSE(base::Lstat(record));
  Outcome missing = Run({"listen", "alpha-one.team"}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(missing.err, "pellmor listen: cannot find claude on PATH; install it or run claude directly\n");
  // Nothing ran, and the claim taken for it is gone again.
  EXPECT_EQ(Run({"listen", "handles"}).out, "alpha-one.team  free\nmgr-bot.team    managed\n");
}

// No daemon is started here, so each message has to come from the command's own checks.
TEST_F(ListenProgramTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"listen"}, "pellmor listen requires a handle or one of: handles, claim, release, codex"},
      {{"listen", "--json"}, "pellmor listen: unknown flag or subcommand \"--json\""},
      {{"listen", "Alpha-one.team"}, "pellmor listen: \"Alpha-one.team\" is not a valid handle"},
      {{"listen", "alpha_one.team"}, "pellmor listen: \"alpha_one.team\" is not a valid handle"},
      {{"listen", "claim", "--profile", "alpha-one.team", "bravo-two.team"},
       "listen claim accepts at most one positional handle"},
      {{"listen", "release"}, "listen release requires --profile <handle>"},
      {{"listen", "claim", "nohandle"}, "invalid profile"},
      {{"listen", "handles", "extra"}, "listen handles does not accept positional arguments"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 1) << c.err;
    // Compares the whole text, so an extra line on standard error fails the case too.
    EXPECT_EQ(o.err, c.err + "\n");
  }
  // The same claim succeeds in HandlesAndClaims; only the variable differs. A launch accepts it
  // and strips it for the runtime, while claim refuses.
  Outcome inRun = Run({"listen", "claim", "alpha-one.team"}, {{"PELLMOR_IO_RUNTIME_RUN", "1"}});
  EXPECT_NE(inRun.err.find("pellmor listen claim is for a bare `claude` session"), std::string::npos) << inRun.err;
}

}  // namespace
}  // namespace pellmor::cmd
