// The next steps that commands print name the account they are for, as a
// user meets them: the real program (the copy whose systemctl is the test's
// stand-in user manager, which runs the units' daemons as systemd does), a
// HOME of realistic length, two saved accounts signed in at the fake service
// on loopback, alice the active one and bob selected with `--account`. Each
// printed command is typed as shown (through a shell that finds `pellmor` on
// PATH) and acts on bob's home, never on alice's; for alice, whom a plain
// `pellmor` selects, the commands read as they always did.
#include <signal.h>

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
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/fake_systemctl.h"
#include "internal/testing/fake_user_manager.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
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
    // A second account of the fake's origin gets a home of its own below
    // "principals", as on the production origin.
    SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://staging.example");
    ASSERT_NO_FATAL_FAILURE(StartManager());
    // `pellmor` as a person's shell finds it.
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    ASSERT_FALSE(base::Symlink(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, P("bin/pellmor")));
    for (const std::string& id : {aliceID_, bobID_}) {
      ProgramOutcome o = Login(id);
      ASSERT_EQ(o.code, 0) << o.out << o.err;
    }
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
  static json DoctorCheck(const ProgramOutcome& o, const std::string& name) {
    for (const json& c : o.Out().value("checks", json::array())) {
      if (c.value("name", "") == name) return c;
    }
    ADD_FAILURE() << "no check " << name << " in " << o.out;
    return json::object();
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

}  // namespace
}  // namespace pellmor::cmd
