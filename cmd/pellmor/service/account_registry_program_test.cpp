// The saved-account registry (config.toml in the user's configuration
// folder) damaged or removed while both accounts' daemons run, as a user
// meets it: the real program whose systemctl is the stand-in user manager, a
// HOME of realistic length, alice and bob signed in at the fake service on
// loopback, each with its daemon installed and running. A command that needs
// the registry names the file, what is wrong with it and a mend; the mend,
// typed as shown at a shell, brings both accounts back with their homes; a
// command given a home acts on that home without the registry; neither
// daemon is touched by any of it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/user_manager_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_service_pairing.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"
#include "pellmor_systemctl_fixture.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

class AccountRegistryProgramTest : public testing::UserManagerProgramTest {
 protected:
  void SetUp() override {
    UserManagerProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartManagerAndSignInBoth());
    ASSERT_FALSE(base::MkdirAll(P("bin"), 0700));
    ASSERT_FALSE(base::Symlink(PELLMOR_SYSTEMCTL_FIXTURE_BINARY, P("bin/pellmor")));
    ASSERT_EQ(Run({"auth", "switch", "default"}).code, 0);
    ASSERT_NO_FATAL_FAILURE(ReadAccounts());
    ASSERT_EQ(alice_.Name, "default");
    ASSERT_TRUE(bob_.Home.starts_with(alice_.Home + "/principals/")) << bob_.Home;
    registry_ = user_ + "/.config/pellmor-io/config.toml";
    ASSERT_TRUE(base::Lstat(registry_));
    for (const pellmorbus::Principal* p : {&alice_, &bob_}) {
      ProgramOutcome installed = Run({"--account", p->Name, "bus", "install"});
      ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
      ASSERT_TRUE(WaitUntil([&] { return Answers(*p); })) << p->Name;
    }
  }
  void TearDown() override {
    for (const pellmorbus::Principal* p : {&alice_, &bob_}) {
      if (!p->Home.empty()) (void)Run({"bus", "stop", "--home", p->Home});
    }
    UserManagerProgramTest::TearDown();
  }

  // alice and bob as the registry saves them now (a failure when it does
  // not hold exactly those two).
  void ReadAccounts() {
    auto list = pellmorbus::ListPrincipals();
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->principals.size(), 2u);
    for (const auto& p : list->principals) (p.Home.find("/principals/") == std::string::npos ? alice_ : bob_) = p;
  }
  bool Answers(const pellmorbus::Principal& p) {
    auto paths = pellmorbus::ResolvePathsForPrincipal(p);
    return paths && daemonSocketLive(*paths);
  }
  // A line typed as shown at a shell whose PATH finds pellmor; a sign-in
  // there is approved in the browser by bob.
  ProgramOutcome Type(const std::string& line) {
    svc_->Pairing().AutoApprove(bobID_);
    ProgramOutcome o = RunAs("/bin/sh", {"-c", line}, {{"PATH", P("bin") + ":/usr/bin:/bin"}});
    svc_->Pairing().AutoApprove("");
    return o;
  }
  // The indented lines after the line of text that holds `from`.
  static std::vector<std::string> StepsAfter(const std::string& text, const std::string& from) {
    std::vector<std::string> out;
    size_t at = text.find(from);
    if (at == std::string::npos) return out;
    at = text.find('\n', at);
    while (at != std::string::npos && text.compare(at + 1, 2, "  ") == 0) {
      const size_t end = text.find('\n', at + 1);
      std::string line = text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
      if (const size_t comment = line.find("   # "); comment != std::string::npos) line.resize(comment);
      out.push_back(line);
      at = end;
    }
    return out;
  }
  // Every step typed, each succeeding, and then both accounts saved again
  // with the homes they had, their statuses answering, and active (the
  // saved name of the account that was active) active again: a plain
  // command acts on its home, the other account's on its own.
  void ExpectStepsBringBothBack(const std::vector<std::string>& steps, const std::string& active) {
    ASSERT_FALSE(steps.empty());
    const pellmorbus::Principal aliceBefore = alice_, bobBefore = bob_;
    for (const std::string& step : steps) {
      ProgramOutcome typed = Type(step);
      ASSERT_EQ(typed.code, 0) << step << "\n" << typed.out << typed.err;
    }
    ASSERT_NO_FATAL_FAILURE(ReadAccounts());
    EXPECT_EQ(alice_.Home, aliceBefore.Home);
    EXPECT_EQ(bob_.Home, bobBefore.Home);
    EXPECT_EQ(bob_.Name, bobBefore.Name);
    EXPECT_EQ(bob_.Account, "bob");
    for (const char* who : {"default", "bob"}) {
      ProgramOutcome status = Run({"--account", who, "bus", "status"});
      EXPECT_EQ(status.code, 0) << who << ": " << status.err;
    }
    ProgramOutcome list = Run({"auth", "list"});
    EXPECT_THAT(list.out, HasSubstr(alice_.Name));
    EXPECT_THAT(list.out, HasSubstr(bob_.Name));
    auto saved = pellmorbus::ListPrincipals();
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->active, active) << "the mend changed the active account";
    const pellmorbus::Principal& plain = active == bob_.Name ? bob_ : alice_;
    const pellmorbus::Principal& other = active == bob_.Name ? alice_ : bob_;
    ProgramOutcome status = Run({"bus", "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.Out().value("home", ""), plain.Home) << status.out;
    ProgramOutcome selected = Run({"--account", other.Name, "bus", "status"});
    EXPECT_EQ(selected.code, 0) << selected.err;
    EXPECT_EQ(selected.Out().value("home", ""), other.Home) << selected.out;
  }

  pellmorbus::Principal alice_, bob_;
  std::string registry_;
};

// One way the registry file is damaged, the words that tell it, whether
// the mend is a chmod (else the file is moved aside), and whether bob is
// the active account when it comes (else alice is).
struct Damage {
  const char* name;
  void (*apply)(const std::string& registry, const std::string& scratch);
  const char* refusal;
  bool chmod;
  bool bobActive = false;
};

void writeOver(const std::string& registry, const std::string& bytes) {
  ASSERT_FALSE(base::WriteNewFileAndRename(registry + ".tmp", registry, bytes, 0600));
}

const Damage kDamages[] = {
    {"RandomBytes",
     [](const std::string& r, const std::string&) { writeOver(r, "\x8f\xe2\x1b]0;owned\x07\x9c=\x01\x02\n"); },
     "account config is invalid: line 1 has an unknown key \"\\x8f\\xe2\\x1b]0;owned\\a\\x9c\"", false},
    {"ALongLineOfRandomBytes",
     [](const std::string& r, const std::string&) { writeOver(r, std::string(6000, '\x1b') + "=x\n"); },
     "account config is invalid: line 1 has an unknown key \"\\x1b\\x1b", false},
    {"ModeOtherThan0600",
     [](const std::string& r, const std::string&) { ASSERT_EQ(::chmod(r.c_str(), 0644), 0); },
     "account config must have 0600 permissions", true},
    {"AFifo",
     [](const std::string& r, const std::string&) {
       ASSERT_FALSE(base::Remove(r));
       ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0);
     },
     "account config must be a regular file, not a symlink", false},
    {"ASymlink",
     [](const std::string& r, const std::string& scratch) {
       ASSERT_FALSE(base::Rename(r, scratch));
       ASSERT_FALSE(base::Symlink(scratch, r));
     },
     "account config must be a regular file, not a symlink", false},
    // A bad sector in its first line: the rest, bob active, still reads.
    {"AZeroedLine",
     [](const std::string& r, const std::string&) {
       std::string text = ReadFileOrEmpty(r);
       ASSERT_NE(text.find("\nactive = "), std::string::npos) << text;
       std::fill(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.find('\n')), '\0');
       writeOver(r, text);
     },
     "account config is invalid: line 1 must contain =", false, true},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedRegistryProgramTest : public AccountRegistryProgramTest,
                                   public ::testing::WithParamInterface<Damage> {};

INSTANTIATE_TEST_SUITE_P(Damages, DamagedRegistryProgramTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

// Every command of either account that needs the registry refuses at once,
// naming the file, its fault (escaped and cut) and the mend; both daemons
// run on. Given a home, status and stop act on it without the registry,
// however the home is given. The printed mend, typed, brings both back.
TEST_P(DamagedRegistryProgramTest, CommandsNameTheFileAndTheMendAndAGivenHomeStillWorks) {
  const Damage& damage = GetParam();
  if (damage.bobActive) {
    ASSERT_EQ(Run({"auth", "switch", bob_.Name}).code, 0);
  }
  const std::string active = damage.bobActive ? bob_.Name : alice_.Name;
  ASSERT_NO_FATAL_FAILURE(damage.apply(registry_, P("registry-copy.toml")));
  struct stat before {};
  ASSERT_EQ(::lstat(registry_.c_str(), &before), 0);

  std::string mend;
  for (int run = 1; run <= 2; ++run) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"bus", "status"}, {"--account", "bob", "bus", "status"}, {"--account", "bob", "status"},
             {"auth", "list"}, {"--account", "bob", "messages", "list", "--profile", "bob.x"}}) {
      SCOPED_TRACE(::testing::PrintToString(args) + " run " + std::to_string(run));
      ProgramOutcome o = Run(args);
      EXPECT_EQ(o.code, 1) << o.out << o.err;
      EXPECT_THAT(o.err, HasSubstr(damage.refusal));
      EXPECT_THAT(o.err, HasSubstr("The saved-account registry " + registry_ + " cannot be used"));
      EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
      EXPECT_LT(o.err.size(), 2000u) << o.err;
      if (mend.empty()) mend = o.err;
      EXPECT_EQ(o.err, mend) << "every command tells the same";
    }
  }
  EXPECT_TRUE(Answers(alice_));
  EXPECT_TRUE(Answers(bob_));

  // A given home works, the registry untouched.
  for (const pellmorbus::Principal* p : {&alice_, &bob_}) {
    SCOPED_TRACE(p->Home);
    ProgramOutcome status = Run({"bus", "status", "--home", p->Home});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.Out()["running"], true) << status.out;
    ProgramOutcome leading = Run({"--home", p->Home, "bus", "status"});
    EXPECT_EQ(leading.code, 0) << leading.err;
    EXPECT_EQ(leading.Out()["running"], true) << leading.out;
    ProgramOutcome fromEnv = Run({"bus", "status"}, {{"PELLMOR_IO_HOME", p->Home}});
    EXPECT_EQ(fromEnv.code, 0) << fromEnv.err;
    EXPECT_EQ(fromEnv.Out()["running"], true) << fromEnv.out;
    ProgramOutcome box = Run({"status", "--no-color", "--home", p->Home});
    EXPECT_EQ(box.code, 0) << box.err;
  }
  ProgramOutcome stopBob = Run({"--home", bob_.Home, "bus", "stop"});
  EXPECT_EQ(stopBob.code, 0) << stopBob.out << stopBob.err;
  EXPECT_TRUE(WaitUntil([&] { return !Answers(bob_); }));
  EXPECT_TRUE(Answers(alice_));
  ProgramOutcome stopAlice = Run({"bus", "stop", "--home", alice_.Home});
  EXPECT_EQ(stopAlice.code, 0) << stopAlice.out << stopAlice.err;
  EXPECT_TRUE(WaitUntil([&] { return !Answers(alice_); }));
  struct stat after {};
  ASSERT_EQ(::lstat(registry_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the damaged registry was replaced";
  EXPECT_EQ(after.st_mode, before.st_mode);

  const std::vector<std::string> steps = StepsAfter(mend, "To mend it");
  if (damage.chmod) {
    EXPECT_EQ(steps, std::vector<std::string>{"chmod 600 " + registry_}) << mend;
  } else {
    ASSERT_GE(steps.size(), 4u) << mend;
    EXPECT_EQ(steps[0], "mv -- " + registry_ + " " + registry_ + ".damaged") << mend;
    EXPECT_EQ(steps.back(), "pellmor auth switch " + active) << mend;
  }
  ExpectStepsBringBothBack(steps, active);
  if (!damage.chmod) {
    struct stat aside {};
    ASSERT_EQ(::lstat((registry_ + ".damaged").c_str(), &aside), 0) << "the damaged file is kept";
    EXPECT_EQ(aside.st_ino, before.st_ino);
  }
}

// The registry removed: a command for bob says that bob is not saved, that
// the registry was missing, and the sign-in that saves bob again with his
// home; typed (twice), it brings bob back with his home and keeps alice.
TEST_F(AccountRegistryProgramTest, ARemovedRegistryNamesTheSignInThatBringsAnAccountBackWithItsHome) {
  ASSERT_FALSE(base::Remove(registry_));
  ProgramOutcome o = Run({"--account", "bob", "bus", "status"});
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_THAT(o.err, HasSubstr("account \"bob\" is not configured"));
  EXPECT_THAT(o.err, HasSubstr("The saved-account registry " + registry_ + " was missing"));
  EXPECT_THAT(o.err, HasSubstr(bob_.Home));
  const std::vector<std::string> steps = {"pellmor auth login --origin " + bob_.Origin + " --account bob",
                                          "pellmor auth switch " + alice_.Name};
  EXPECT_EQ(StepsAfter(o.err, "signing in again saves the account"), steps) << o.err;
  EXPECT_TRUE(Answers(alice_));
  EXPECT_TRUE(Answers(bob_));

  ProgramOutcome again = Run({"--account", "bob", "bus", "status"});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr(steps[0]));
  ProgramOutcome ofOrigin = Run({"--origin", bob_.Origin, "--account", "bob", "bus", "status"});
  EXPECT_EQ(ofOrigin.code, 1);
  EXPECT_THAT(ofOrigin.err, HasSubstr("account \"bob\" is not configured for origin " + bob_.Origin));
  EXPECT_THAT(ofOrigin.err, HasSubstr(steps[0]));
  ExpectStepsBringBothBack(steps, alice_.Name);
  ExpectStepsBringBothBack(steps, alice_.Name);
  EXPECT_TRUE(Answers(bob_));

  // Removed again, bob signs in with the origin in front of the command,
  // which makes the built-in staging account one of that origin too: he
  // still goes back to his own home and pairing, and alice stays.
  ASSERT_FALSE(base::Remove(registry_));
  ExpectStepsBringBothBack({"pellmor --origin " + bob_.Origin + " auth login --account bob"}, bob_.Name);
  EXPECT_TRUE(Answers(bob_));
}

}  // namespace
}  // namespace pellmor::cmd
