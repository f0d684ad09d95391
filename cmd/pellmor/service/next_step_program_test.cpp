// The next steps that commands print name the account they are for, as a
// user meets them: the real program (the copy whose systemctl is the test's
// stand-in user manager, which runs the units' daemons as systemd does), a
// HOME of realistic length, two saved accounts signed in at the fake service
// on loopback, alice the active one and bob selected with `--account`. Each
// printed command is typed as shown (through a shell that finds `pellmor` on
// PATH) and acts on bob's home, never on alice's; for alice, whom a plain
// `pellmor` selects, the commands read as they always did.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/user_manager_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/ferlins_home.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/session/records.h"
#include "internal/pellmorbus/teams/team_runtime.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_runtime.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_build_info.h"
#include "pellmor_systemctl_fixture.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::WaitUntil;
using ::testing::HasSubstr;

class NextStepProgramTest : public testing::UserManagerProgramTest {
 protected:
  void SetUp() override {
    UserManagerProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartManagerAndSignInBoth());
    // `pellmor` as a person's shell finds it.
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    ASSERT_FALSE(base::Symlink(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, P("bin/pellmor")));
    auto list = pellmorbus::ListPrincipals();
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->principals.size(), 2u);
    for (const auto& p : list->principals) (p.Account == "alice" ? alice_ : bob_) = p;
    ASSERT_EQ(Run({"auth", "switch", alice_.Name}).code, 0);
    ASSERT_TRUE(bob_.Home.starts_with(alice_.Home + "/principals/")) << bob_.Home;
  }

  // The command line between `from` and the first of `to` after it in text;
  // "" (with a failure) when text has none.
  static std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << from << " in " << text;
      return "";
    }
    const size_t start = at + from.size();
    return text.substr(start, text.find(to, start) - start);
  }
  // The command typed as shown at a shell whose PATH finds pellmor.
  ProgramOutcome Type(const std::string& line) {
    return RunAs("/bin/sh", {"-c", line}, {{"PATH", P("bin") + ":/usr/bin:/bin"}});
  }
  bool Answers(const pellmorbus::Principal& p) {
    auto paths = pellmorbus::ResolvePathsForPrincipal(p);
    return paths && daemonSocketLive(*paths);
  }
  // What a command for bob must begin with.
  std::string ForBob() { return "pellmor --origin " + bob_.Origin + " --account " + bob_.Name + " "; }

  pellmorbus::Principal alice_, bob_;
};

// bob's daemon, neither installed nor running: doctor tells the install,
// which typed as shown installs and starts bob's daemon; once it is
// stopped, status tells the start, which typed as shown starts it again.
// Every step leaves alice's daemon as it was: never installed, not running.
TEST_F(NextStepProgramTest, ThePrintedInstallAndStartActOnTheSelectedAccount) {
  const std::vector<std::string> asBob = {"--account", bob_.Name};
  auto bob = [&](std::vector<std::string> args) {
    args.insert(args.begin(), asBob.begin(), asBob.end());
    return Run(args);
  };

  ProgramOutcome doctor = bob({"doctor"});
  json installed = DoctorCheck(doctor, "daemon_installed");
  EXPECT_EQ(installed["status"], "warn") << doctor.out;
  const std::string install = Between(installed.value("message", ""), "run with --fix to invoke `", "`");
  EXPECT_EQ(install, ForBob() + "bus install");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome typed = Type(install);
    ASSERT_EQ(typed.code, 0) << typed.out << typed.err;
    EXPECT_TRUE(WaitUntil([&] { return Answers(bob_); }));
    EXPECT_FALSE(Answers(alice_));
  }
  EXPECT_EQ(DoctorCheck(bob({"doctor"}), "daemon_installed")["status"], "ok");

  ProgramOutcome stopped = bob({"bus", "stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_TRUE(WaitUntil([&] { return !Answers(bob_); }));
  ProgramOutcome box = bob({"status", "--no-color"});
  ASSERT_EQ(box.code, 0) << box.err;
  const std::string start = Between(box.out, "Paired, but the daemon isn't running — run: ", "\n");
  EXPECT_EQ(start, ForBob() + "bus start");
  ProgramOutcome typed = Type(start);
  ASSERT_EQ(typed.code, 0) << typed.out << typed.err;
  EXPECT_TRUE(WaitUntil([&] { return Answers(bob_); }));
  EXPECT_FALSE(Answers(alice_));
  EXPECT_THAT(bob({"status", "--no-color"}).out, HasSubstr("CLI installed & this computer paired"));
  EXPECT_FALSE(base::Lstat(user_ + "/.config/systemd/user/" + launchdLabelForHome(alice_.Home) + ".service"));
  ASSERT_EQ(bob({"bus", "stop"}).code, 0);
}

// An issue item: an install killed in its wait while its daemon was healthy
// left the daemon running and the unit disabled (the unit is enabled only
// once the daemon answered); `bus status`, `status` and `doctor` all said
// it was fine, and after the next login the daemon was down. Here bob's
// install is killed as it starts the daemon, which comes up: each of the
// three says, every time it is asked, that the unit is not enabled and that
// the next login will not start the daemon, with the install line for bob;
// the next login indeed does not; the line typed as printed enables bob's
// unit (and alice's daemon never runs), and from then on a login starts it.
TEST_F(NextStepProgramTest, AnInstallKilledAsItStartsItsDaemonLeavesAUnitTheStatusesSayIsNotEnabled) {
  const std::string unit = launchdLabelForHome(bob_.Home) + ".service";
  const std::string unitPath = user_ + "/.config/systemd/user/" + unit;
  auto bob = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--account", bob_.Name});
    return Run(args);
  };
  // Killed as it started the daemon, which then comes up.
  manager_->HoldNext({"--user", "restart", unit});
  const pid_t install = Spawn({"--account", bob_.Name, "bus", "install"}, "install");
  ASSERT_TRUE(manager_->WaitHeld(std::chrono::seconds(15))) << pellmorbus::testing::ReadFileOrEmpty(P("install.err"));
  ASSERT_EQ(::kill(install, SIGKILL), 0);
  EXPECT_EQ(Wait(install, "install").signal, SIGKILL);
  manager_->ReleaseHeld();
  ASSERT_TRUE(WaitUntil([&] { return Answers(bob_); })) << "the daemon did not come up";
  ASSERT_FALSE(manager_->Enabled(unit));

  const std::string line = ForBob() + "bus install";
  const std::string cause =
      "the systemd unit " + unitPath + " is not enabled, so your next login will not start the daemon";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("statuses " + std::to_string(run));
    json status = bob({"bus", "status"}).Out();
    EXPECT_EQ(status["running"], true) << status.dump();
    EXPECT_THAT(status.value("message", ""), HasSubstr(cause + "; `" + line + "` enables it")) << status.dump();
    ProgramOutcome box = bob({"status", "--no-color"});
    EXPECT_EQ(box.code, 0) << box.err;
    EXPECT_THAT(box.out, HasSubstr("Paired and the daemon runs, but " + cause + " — run: " + line + "\n"));
    EXPECT_THAT(box.out, ::testing::Not(HasSubstr("You're ready"))) << box.out;
    json installed = DoctorCheck(bob({"doctor"}), "daemon_installed");
    EXPECT_EQ(installed["status"], "warn") << installed.dump();
    EXPECT_EQ(installed.value("message", ""), cause + "; run with --fix to invoke `" + line + "`");
  }

  // As they said: the next login does not start it; the start the status
  // gives now is the install, which enables it too.
  manager_->NextLogin();
  EXPECT_LE(manager_->MainPID(unit), 0);
  EXPECT_FALSE(Answers(bob_));
  ProgramOutcome box = bob({"status", "--no-color"});
  EXPECT_THAT(box.out, HasSubstr("Paired, but the daemon isn't running and " + cause + " — run: " + line + "\n"));
  const std::string typed = Between(box.out, "Paired, but the daemon isn't running and " + cause + " — run: ", "\n");
  ASSERT_EQ(typed, line);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome o = Type(typed);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(manager_->Enabled(unit));
    EXPECT_TRUE(WaitUntil([&] { return Answers(bob_); }));
    EXPECT_FALSE(Answers(alice_));
  }
  manager_->NextLogin();
  EXPECT_TRUE(WaitUntil([&] { return Answers(bob_); })) << "not started at login";
  EXPECT_THAT(bob({"bus", "status"}).Out().value("message", ""), ::testing::Not(HasSubstr("not enabled")));
  EXPECT_THAT(bob({"status", "--no-color"}).out, HasSubstr("CLI installed & this computer paired"));
  EXPECT_EQ(DoctorCheck(bob({"doctor"}), "daemon_installed")["status"], "ok");
  EXPECT_FALSE(Answers(alice_));
  ASSERT_EQ(bob({"bus", "stop"}).code, 0);
}

// The same next steps of each command for bob name him, and for alice, the
// account a plain `pellmor` selects, read as they always did; a home that
// no saved account names is given with --home.
TEST_F(NextStepProgramTest, EveryPrintedNextStepNamesTheAccountUnlessItIsTheSelectedOne) {
  const std::string adHoc = P("home/ad-hoc-pellmor-home");
  ASSERT_EQ(Run({"bus", "init", "--home", adHoc}).code, 0);
  // Both homes hold their owner capability: their daemons ran once.
  for (const pellmorbus::Principal* p : {&alice_, &bob_}) {
    ASSERT_EQ(Run({"--account", p->Name, "bus", "init"}).code, 0);
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Where the step is: the whole output, or a doctor check's message.
    std::string check;
    std::string before, after, words;
  } cases[] = {
      {"status", {"status", "--no-color"}, "", "Paired, but the daemon isn't running — run: ", "\n", "bus start"},
      {"doctor", {"doctor"}, "daemon_installed", "run with --fix to invoke `", "`", "bus install"},
      {"bus start", {"bus", "start"}, "", "is not installed; run `", "`", "bus install"},
      {"sync status", {"sync", "status"}, "", "Run ", ". If this computer", "sync login"},
      {"sync once", {"sync", "once"}, "", "library sync is not configured; run ", " first", "sync login"},
      {"sessions status", {"sessions", "status"}, "", "); run `", "`", "bus install"},
      {"runtime status", {"runtime", "status", "--profile", "alice.helper"}, "", "is not running; run `", "`",
       "bus install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Selection {
      std::vector<std::string> args;
      std::string want;
    } selections[] = {
        {{"--account", bob_.Name}, ForBob() + c.words},
        {{}, "pellmor " + c.words},
        {{"--account", alice_.Name}, "pellmor " + c.words},
    };
    for (const Selection& s : selections) {
      std::vector<std::string> args = s.args;
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(::testing::PrintToString(args));
      ProgramOutcome o = Run(args);
      const std::string text = c.check.empty() ? o.out + o.err : DoctorCheck(o, c.check).value("message", "");
      EXPECT_EQ(Between(text, c.before, c.after), s.want) << text;
    }
  }
  // A home no saved account names.
  ProgramOutcome box = Run({"status", "--no-color", "--home", adHoc});
  EXPECT_THAT(box.out, HasSubstr("Pair this computer — run: pellmor bus pair --home " + adHoc + "\n")) << box.out;
  ProgramOutcome doctor = Run({"doctor", "--home", adHoc});
  EXPECT_EQ(Between(DoctorCheck(doctor, "daemon_paired").value("message", ""), "install it first (`", "`"),
            "pellmor bus install --home " + adHoc);
}

// No user service manager answers (this machine's systemctl, in a session
// without one): bob's install says so and names his daemon in the
// foreground, and so does his `bus status`. That line typed as printed runs
// bob's daemon, and again once it was stopped; alice's never runs.
TEST_F(NextStepProgramTest, WithoutAUserManagerTheForegroundDaemonNamedIsTheSelectedAccounts) {
  const std::map<std::string, std::string> noManager = {{"XDG_RUNTIME_DIR", P("no-runtime")}};
  auto bob = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--account", bob_.Name});
    return RunAs(PELLMOR_BINARY, args, noManager);
  };
  ProgramOutcome install = bob({"bus", "install"});
  EXPECT_EQ(install.code, 1) << install.out;
  EXPECT_THAT(install.err, HasSubstr("no systemd user manager answers in this session; log in to a session that "
                                     "runs one and retry. pellmor bus install supports macOS launchd and Linux "
                                     "systemd --user; run `" +
                                     ForBob() + "bus run` under your user service manager as a foreground fallback"));
  const std::string line = Between(install.err, "; run `", "` under");
  ProgramOutcome status = bob({"bus", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.Out().value("message", ""), HasSubstr("no systemd user manager answers in this session; log in "
                                                           "to a session that runs one and retry, or run `" +
                                                           line + "` in the foreground instead"));

  ASSERT_FALSE(base::MkdirAll(P("real"), 0700));
  ASSERT_FALSE(base::Symlink(PELLMOR_BINARY, P("real/pellmor")));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    pid_t daemon = pellmorbus::testing::SpawnProgram(
        "/bin/sh", {"-c", "exec " + line},
        {{"PATH", P("real") + ":/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", P("no-runtime")}}, P("foreground.out"),
        P("foreground.err"));
    ASSERT_GT(daemon, 0);
    children_.push_back(daemon);
    EXPECT_TRUE(WaitUntil([&] { return Answers(bob_); }));
    EXPECT_FALSE(Answers(alice_));
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    ProgramOutcome ended = Wait(daemon, "foreground");
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_FALSE(Answers(bob_));
  }
}

// bob names a recovery he does not have: the listing it points to, typed as
// printed, lists his recoveries (none), not alice's. His team-resync
// without a team names his team-setup, which typed as printed with the
// setup code stores the team runner in his team home, never alice's.
TEST_F(NextStepProgramTest, TheSyncAndTeamStepsNameTheSelectedAccount) {
  ProgramOutcome recover = Run({"--account", bob_.Name, "sync", "recover", "no-such-recovery"});
  EXPECT_EQ(recover.code, 1) << recover.out;
  const std::string conflicts = Between(recover.err, "; run ", " to list the pending recoveries");
  EXPECT_EQ(conflicts, ForBob() + "sync conflicts");
  for (int typed = 1; typed <= 2; ++typed) {
    ProgramOutcome listed = Type(conflicts + " --json");
    ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
    EXPECT_EQ(listed.Out()["conflicts"], json::array()) << listed.out;
  }

  svc_->Ferlins().AddWorkspace("fw_team1", "fsc_1", "ftok_secret");
  ProgramOutcome resync = Run({"--account", bob_.Name, "ferlins", "team-resync"});
  EXPECT_EQ(resync.code, 1) << resync.out;
  const std::string setup = Between(resync.err, "no team runtime configured (run `", "` first)");
  EXPECT_EQ(setup, ForBob() + "ferlins team-setup");
  // Without the setup code, as printed; then with it.
  EXPECT_THAT(Type(setup).err, HasSubstr("ferlins team-setup requires --workspace-id and --code"));
  Type(setup + " --workspace-id fw_team1 --code fsc_1 --token ftok_secret");
  for (const pellmorbus::Principal* p : {&bob_, &alice_}) {
    auto paths = pellmorbus::ResolvePathsForPrincipal(*p);
    ASSERT_TRUE(paths);
    auto [stored, err] = pellmorbus::readFerlinsTeamRuntimeConfig(pellmorbus::DefaultFerlinsHomeForPaths(*paths));
    if (p == &bob_) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(stored.WorkspaceID, "fw_team1");
    } else {
      EXPECT_TRUE(err) << "alice's team home holds a runner";
    }
  }
}

// Both accounts with a bot named beta that the daemon runs in a session of
// its own on this computer (local sync v2 off, as the installs pin it; the
// fake runtime as its claude, in the user's ~/.local/bin, as the units'
// login shells find it) and a bot alpha without one. Their daemons run
// under the user manager, whose units set PELLMOR_IO_HOME to their home.
class BotNextStepProgramTest : public NextStepProgramTest {
 protected:
  void SetUp() override {
    NextStepProgramTest::SetUp();
    if (HasFatalFailure()) return;
    SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "0");
    std::string why;
    if (pellmorbus::testing::RuntimeHome::TmuxProgram(&why).empty()) GTEST_SKIP() << why;
    for (const pellmorbus::Principal* p : {&alice_, &bob_}) {
      auto paths = pellmorbus::ResolvePathsForPrincipal(*p);
      ASSERT_TRUE(paths) << paths.error().Message();
      const std::string owner = p->Account;
      std::vector<pellmorbus::testing::FixtureAgent> agents = {{.handle = owner + ".beta",
                                                                .bot_name = "beta",
                                                                .bot_agent_id = "ag_" + owner + "_beta",
                                                                .managed_session = true,
                                                                .base_url = svc_->BaseURL()},
                                                               {.handle = owner + ".alpha",
                                                                .bot_name = "alpha",
                                                                .bot_agent_id = "ag_" + owner + "_alpha",
                                                                .base_url = svc_->BaseURL()}};
      ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(*paths, agents));
      for (const auto& a : agents) svc_->Notifications().AddAgent(a.handle, a.BotAgentID(), a.Secret());
      (p == &alice_ ? alicePaths_ : bobPaths_) = *paths;
    }
    ASSERT_EQ(aliceRuntimes_.Install(user_, alice_.Home), "");
    ASSERT_EQ(bobRuntimes_.Install(user_, bob_.Home), "");
  }
  void TearDown() override {
    aliceRuntimes_.KillTmuxServers();
    bobRuntimes_.KillTmuxServers();
    NextStepProgramTest::TearDown();
  }
  // The account's daemon installed through its user manager, and answering.
  void Install(const pellmorbus::Principal& p) {
    ProgramOutcome o = Run({"--account", p.Name, "bus", "install"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    ASSERT_TRUE(WaitUntil([&] { return Answers(p); }));
  }
  // The states of beta's session records in the account's home.
  static std::vector<std::string> BetaStates(const pellmorbus::Paths& paths) {
    std::vector<std::string> out;
    for (const pellmorbus::SessionRecord& r :
         pellmorbus::ListSessionRecords(paths).value_or(std::vector<pellmorbus::SessionRecord>{})) {
      if (r.BotName == "beta") out.push_back(r.State);
    }
    return out;
  }
  static int Alive(const std::vector<std::string>& states) {
    return static_cast<int>(std::count(states.begin(), states.end(), "alive"));
  }
  // The daemon's process id as its pid file gives it.
  static std::string DaemonPID(const pellmorbus::Paths& paths) {
    return std::string(base::TrimSpace(pellmorbus::testing::ReadFileOrEmpty(paths.PID)));
  }

  pellmorbus::Paths alicePaths_, bobPaths_;
  pellmorbus::testing::RuntimeHome aliceRuntimes_, bobRuntimes_;
};

// bob's beta cannot start (no claude is installed): the daemon's refusal of
// the owner's start, of `run --detach` and of a message's dispatch (the
// pause of its automatic launches), and its answer to `listen` for the
// managed handle, each name bob's start. Once claude is there, each line
// typed as printed starts bob's beta, and only his; typed again it finds
// it running; alice's beta, whose daemon runs too, is never started.
TEST_F(BotNextStepProgramTest, TheDaemonsStartOfABotActsOnItsOwnAccount) {
  ASSERT_NO_FATAL_FAILURE(Install(alice_));
  ASSERT_NO_FATAL_FAILURE(Install(bob_));
  const std::string claude = bobRuntimes_.BinDir() + "/claude";
  ASSERT_EQ(::unlink(claude.c_str()), 0);
  auto bob = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--account", bob_.Name});
    return Run(args);
  };
  const std::string start = ForBob() + "sessions start --bot beta";

  ProgramOutcome refused = bob({"sessions", "start", "--bot", "beta"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(Between(refused.err, "then run `", "`"), start) << refused.err;
  ProgramOutcome detached = bob({"run", bob_.Account + ".beta", "--detach"});
  EXPECT_EQ(detached.code, 1) << detached.out;
  EXPECT_EQ(Between(detached.err, "then run `", "`"), start) << detached.err;
  ProgramOutcome sent = bob({"messages", "send", "--profile", bob_.Account + ".alpha", "--to", "beta", "--body", "hi"});
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  const json errors = sent.Out()["result"]["dispatch_errors"];
  ASSERT_EQ(errors.size(), 1u) << sent.out;
  const std::string paused = errors[0].value("message", "");
  EXPECT_THAT(paused, HasSubstr("; automatic launches of beta pause until "));
  const std::string tryNow = Between(paused, " (`", "` tries now)");
  EXPECT_EQ(tryNow, start);
  ProgramOutcome listen = bob({"listen", bob_.Account + ".beta"});
  EXPECT_EQ(listen.code, 1) << listen.out;
  const std::string run = Between(listen.err, "is daemon-managed; use ", "\n");
  EXPECT_EQ(run, ForBob() + "run " + bob_.Account + ".beta");
  EXPECT_TRUE(BetaStates(alicePaths_).empty());

  ASSERT_NE(pellmorbus::testing::WriteFakeRuntime(bobRuntimes_.BinDir(), "claude"), "");
  const std::string typedLines[] = {Between(refused.err, "then run `", "`"), tryNow, run};
  for (const std::string& line : typedLines) {
    SCOPED_TRACE(line);
    ProgramOutcome typed =
        RunAs("/bin/sh", {"-c", line}, {{"PATH", P("bin") + ":/usr/bin:/bin"}, {"PELLMOR_IO_SKIP_ATTACH", "1"}});
    EXPECT_EQ(typed.code, 0) << typed.out << typed.err;
    EXPECT_EQ(Alive(BetaStates(bobPaths_)), 1) << ::testing::PrintToString(BetaStates(bobPaths_));
    EXPECT_TRUE(BetaStates(alicePaths_).empty()) << ::testing::PrintToString(BetaStates(alicePaths_));
  }
  // A bot bob does not have is refused by his daemon, not looked for in
  // alice's.
  ProgramOutcome wrong = Type(ForBob() + "sessions start --bot gamma");
  EXPECT_EQ(wrong.code, 1) << wrong.out;
  EXPECT_TRUE(BetaStates(alicePaths_).empty());
}

// bob's daemon runs a program that was replaced since (an upgrade without a
// restart): its refusal names his restart, which typed as printed restarts
// his daemon, from the new program, and leaves alice's running as it was.
TEST_F(BotNextStepProgramTest, TheRestartAfterAReplacedProgramRestartsTheSelectedAccountsDaemon) {
  // The program the units run is a copy that can be replaced.
  std::error_code ec;
  ASSERT_FALSE(base::Unlink(P("bin/pellmor")));
  std::filesystem::copy_file(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, P("bin/pellmor"), ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const pellmorbus::Principal* p : {&alice_, &bob_}) {
    ProgramOutcome o = RunAs(P("bin/pellmor"), {"--account", p->Name, "bus", "install"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    ASSERT_TRUE(WaitUntil([&] { return Answers(*p); }));
  }
  std::filesystem::copy_file(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, P("bin/pellmor.new"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(base::Rename(P("bin/pellmor.new"), P("bin/pellmor")));
  const std::string alicePID = DaemonPID(alicePaths_), bobPID = DaemonPID(bobPaths_);
  ASSERT_NE(bobPID, "");

  ProgramOutcome refused = Run({"--account", bob_.Name, "sessions", "start", "--bot", "beta"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr(P("bin/pellmor") + " was replaced or removed after the daemon started"));
  const std::string stop = Between(refused.err, "restart the daemon (`", "`");
  const std::string startAgain = Between(refused.err, "`, then `", "`");
  EXPECT_EQ(stop, ForBob() + "bus stop");
  EXPECT_EQ(startAgain, ForBob() + "bus start");
  for (const std::string& line : {stop, startAgain}) {
    ProgramOutcome typed = Type(line);
    ASSERT_EQ(typed.code, 0) << line << ": " << typed.out << typed.err;
  }
  ASSERT_TRUE(WaitUntil([&] { return Answers(bob_) && DaemonPID(bobPaths_) != bobPID; }));
  ProgramOutcome started = Run({"--account", bob_.Name, "sessions", "start", "--bot", "beta"});
  EXPECT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_EQ(Alive(BetaStates(bobPaths_)), 1);
  EXPECT_EQ(DaemonPID(alicePaths_), alicePID);
  EXPECT_TRUE(Answers(alice_));
  // Typed a second time, the start finds bob's daemon running.
  EXPECT_EQ(Type(startAgain).code, 0);
  EXPECT_EQ(DaemonPID(alicePaths_), alicePID);
}

}  // namespace
}  // namespace pellmor::cmd
