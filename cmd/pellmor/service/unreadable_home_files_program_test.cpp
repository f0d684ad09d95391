// Files of a home that cannot be used while its daemon runs, as a user
// meets them: the real program with the stand-in user manager, a HOME of
// realistic length, two saved accounts with a daemon each, and a file of the
// second account's home damaged.
//
// Its owner capability (bus/capabilities/owner.cap) overwritten, emptied,
// closed by its mode (as the plain user the tests run as), put as a FIFO or
// removed: every command that needs the daemon names the file, why and the
// mend; status, bus status and doctor do not call the home ready; bus stop,
// bus uninstall and uninstall stop and remove the daemon at once without the
// barrier and say so; bus install refuses at once; the mend typed as printed
// makes the daemon reachable again, and the other account's daemon runs on.
//
// Its pairing credentials (bus/daemon-auth.json) overwritten: status and
// uninstall name the `bus pair --force` that replaces them, after which
// uninstall's printed retry goes through.
//
// A file that keeps the second account's daemon from starting, damaged
// while it is stopped (its singleton lock, its owner capability), with its
// unit restarting the daemon again and again: the statuses name the file
// with its mend, the install and doctor --fix refuse naming the same and end
// the loop, stop and both uninstalls go through, and the mend typed as
// printed, then the printed install, give a healthy account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/service/definitions.h"
#include "cmd/pellmor/service/direct.h"
#include "cmd/pellmor/service/user_manager_program_fixture.h"
#include "cmd/pellmor/shell/socket_cli.h"
#include "internal/base/exec.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/fake_service_browser.h"
#include "internal/testing/fake_service_docs.h"
#include "internal/testing/fake_service_library.h"
#include "internal/testing/fake_service_sync_login.h"
#include "internal/testing/profile_fixture.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using nlohmann::json;
using pellmorbus::testing::ProgramOutcome;
using pellmorbus::testing::ReadFileOrEmpty;
using pellmorbus::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kWait{15};
// Far below the drain's 30 s wait for a daemon that is starting.
constexpr std::chrono::seconds kAtOnce{10};

enum class CapabilityDamage { kGarbage, kEmpty, kClosed, kFifo, kRemoved };

struct CapabilityCase {
  const char* name;
  CapabilityDamage damage;
  const char* error;  // what the commands say of the file
  const char* mend;   // how the mend they print begins
  friend void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }
};

class TwoAccountsProgramTest : public testing::UserManagerProgramTest {
 protected:
  void SetUp() override {
    UserManagerProgramTest::SetUp();
    if (HasFatalFailure()) return;
    home_ = user_ + "/.pellmor-io";
    socket_ = home_ + "/daemon.sock";
  }
  // alice (the default home, selected) and bob (a home of his own), both
  // with their daemon installed and answering.
  void InstallTwoAccounts() {
    StartManager();
    ASSERT_EQ(Login(aliceID_).code, 0);
    ASSERT_EQ(Login(bobID_).code, 0);
    auto list = pellmorbus::ListPrincipals();
    ASSERT_TRUE(list) << list.error().Message();
    for (const auto& p : list->principals) {
      if (p.Account == "alice") {
        ASSERT_EQ(Run({"auth", "switch", p.Name}).code, 0);
      } else {
        bobHome_ = p.Home;
      }
    }
    ASSERT_FALSE(bobHome_.empty());
    ProgramOutcome a = Run({"bus", "install"});
    ASSERT_EQ(a.code, 0) << a.err;
    ProgramOutcome b = Run({"bus", "install", "--home", bobHome_});
    ASSERT_EQ(b.code, 0) << b.err;
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(AlicePaths()); }, kWait));
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(BobPaths()); }, kWait));
    cap_ = bobHome_ + "/bus/capabilities/owner.cap";
    ASSERT_TRUE(base::Lstat(cap_));
  }
  Paths AlicePaths() { return HomePaths(); }
  Paths BobPaths() {
    auto bob = ResolveCLIPaths(bobHome_);
    EXPECT_TRUE(bob) << bob.error().Message();
    return bob ? *bob : HomePaths();
  }
  // Writes text in place of the file at path (a new file, as an editor
  // saves one), mode 0600.
  static void Overwrite(const std::string& path, const std::string& text) {
    ASSERT_FALSE(base::Unlink(path));
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(base::WriteAll(fd->get(), text));
  }
  void Damage(CapabilityDamage d) {
    switch (d) {
      case CapabilityDamage::kGarbage: {
        std::string junk(300, '\0');
        uint32_t x = 2463534242u;
        for (char& c : junk) {
          x ^= x << 13, x ^= x >> 17, x ^= x << 5;
          c = static_cast<char>(x);
        }
        ASSERT_NO_FATAL_FAILURE(Overwrite(cap_, junk));
        break;
      }
      case CapabilityDamage::kEmpty:
        ASSERT_NO_FATAL_FAILURE(Overwrite(cap_, ""));
        break;
      case CapabilityDamage::kClosed:
        ASSERT_EQ(::chmod(cap_.c_str(), 0), 0);
        break;
      case CapabilityDamage::kFifo:
        ASSERT_FALSE(base::Unlink(cap_));
        ASSERT_EQ(::mkfifo(cap_.c_str(), 0600), 0);
        break;
      case CapabilityDamage::kRemoved:
        ASSERT_FALSE(base::Unlink(cap_));
        break;
    }
  }
  // Runs the command text quotes between backquotes after lead, as a person
  // types it: its `pellmor` words through the program under test, the rest
  // in /bin/sh.
  void Type(const std::string& text, const std::string& lead) {
    const size_t at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << "no \"" << lead << "\" in " << text;
    const size_t open = text.find('`', at + lead.size());
    const size_t close = open == std::string::npos ? open : text.find('`', open + 1);
    ASSERT_NE(close, std::string::npos) << text;
    std::string line = text.substr(open + 1, close - open - 1);
    for (size_t from = 0; from <= line.size();) {
      size_t end = line.find(" && ", from);
      if (end == std::string::npos) end = line.size();
      const std::string part = line.substr(from, end - from);
      from = end + 4;
      if (part.starts_with("pellmor ")) {
        std::vector<std::string> words;
        for (std::string_view w : base::SplitString(std::string_view(part).substr(8), ' ')) {
          std::string word(w);
          if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') word = word.substr(1, word.size() - 2);
          words.push_back(word);
        }
        ProgramOutcome o = Run(words);
        ASSERT_EQ(o.code, 0) << part << ": " << o.err;
      } else {
        base::Command sh;
        sh.argv = {"/bin/sh", "-c", part};
        base::CommandResult r = base::RunCommand(base::Background(), sh);
        ASSERT_FALSE(r.err) << part << ": " << r.err.Message() << r.stderr_data;
      }
    }
  }
  ProgramOutcome Timed(const std::vector<std::string>& args) {
    const auto began = std::chrono::steady_clock::now();
    ProgramOutcome o = Run(args);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kAtOnce) << args[0] << " " << args[1] << " waited";
    return o;
  }
  std::string bobHome_, cap_;
};

class UnusableCapabilityProgramTest : public TwoAccountsProgramTest,
                                      public ::testing::WithParamInterface<CapabilityCase> {};

// Commands that need bob's daemon name the file, why and the mend; the
// statuses do not call it ready; the install refuses at once; the mend
// typed as printed makes the daemon reachable again without a restart.
TEST_P(UnusableCapabilityProgramTest, TheFileIsNamedWithAMendThatWorks) {
  PELLMOR_RUN_UNPRIVILEGED();
  const CapabilityCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(Damage(c.damage));
  const std::string named = "the owner capability file " + cap_ + " cannot be used: ";

  ProgramOutcome reload = Timed({"bus", "reload-profiles", "--home", bobHome_});
  EXPECT_NE(reload.code, 0);
  EXPECT_THAT(reload.err, HasSubstr(named));
  EXPECT_THAT(reload.err, HasSubstr(c.error));
  EXPECT_THAT(reload.err, HasSubstr(c.mend));
  ProgramOutcome send = Timed({"messages", "send", "--home", bobHome_, "--profile", "bob.alpha", "--to", "bob.beta",
                               "--body", "hello"});
  EXPECT_NE(send.code, 0);
  EXPECT_THAT(send.err, HasSubstr(named));
  EXPECT_THAT(send.err, HasSubstr(c.mend));

  ProgramOutcome box = Run({"status", "--no-color", "--home", bobHome_});
  EXPECT_THAT(box.out, HasSubstr("Paired and the daemon runs, but no command can reach it — " + std::string(c.mend)));
  EXPECT_THAT(box.out, HasSubstr("↳ " + named));
  EXPECT_THAT(box.out, Not(HasSubstr("You're ready")));
  json bus = Run({"bus", "status", "--home", bobHome_}).Out();
  EXPECT_THAT(bus.value("message", ""), HasSubstr("the daemon answers, but no command can reach it: " + named));
  json running = DoctorCheck(Run({"doctor", "--home", bobHome_}), "daemon_running");
  EXPECT_EQ(running.value("status", ""), "error");
  EXPECT_THAT(running.value("message", ""), HasSubstr(named));

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome refused = Timed({"bus", "install", "--home", bobHome_});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr(named));
    EXPECT_THAT(refused.err, Not(HasSubstr("starting without a socket")));
  }
  // The other account is untouched.
  EXPECT_TRUE(daemonSocketLive(AlicePaths()));
  EXPECT_EQ(Run({"bus", "reload-profiles"}).code, 0);

  ASSERT_NO_FATAL_FAILURE(Type(box.out, "no command can reach it — "));
  ProgramOutcome mended = Run({"bus", "reload-profiles", "--home", bobHome_});
  EXPECT_EQ(mended.code, 0) << mended.err;
  EXPECT_THAT(Run({"status", "--no-color", "--home", bobHome_}).out, HasSubstr("CLI installed & this computer paired"));
  EXPECT_EQ(DoctorCheck(Run({"doctor", "--home", bobHome_}), "daemon_running").value("status", ""), "ok");
}

// bus stop stops bob's daemon at once, without the barrier and saying so,
// and again; bus uninstall removes its service, twice; alice's daemon runs
// on. The mend typed, bob's install goes through again.
TEST_P(UnusableCapabilityProgramTest, StopAndUninstallEndTheDaemonAtOnce) {
  PELLMOR_RUN_UNPRIVILEGED();
  const CapabilityCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(Damage(c.damage));
  const std::string notPublished = "pellmor: the native Codex barrier was not published: the daemon answers, but "
                                   "the owner capability file " +
                                   cap_ + " cannot be used: ";
  const std::string mendText = Run({"status", "--no-color", "--home", bobHome_}).out;

  ProgramOutcome stopped = Timed({"bus", "stop", "--home", bobHome_});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr(notPublished));
  EXPECT_FALSE(daemonSocketLive(BobPaths())) << "bob's daemon still answers";
  ProgramOutcome again = Timed({"bus", "stop", "--home", bobHome_});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";

  ASSERT_EQ(Run({"bus", "start", "--home", bobHome_}).code, 0);
  // Only a daemon that rewrites the capability at its start answers again.
  if (c.damage != CapabilityDamage::kClosed && c.damage != CapabilityDamage::kFifo) {
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(BobPaths()); }, kWait));
    ASSERT_NO_FATAL_FAILURE(Damage(c.damage));
  }
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("uninstall " + std::to_string(run));
    ProgramOutcome removed = Timed({"bus", "uninstall", "--home", bobHome_});
    EXPECT_EQ(removed.code, 0) << removed.err;
    if (run == 1 && c.damage != CapabilityDamage::kClosed && c.damage != CapabilityDamage::kFifo) {
      EXPECT_THAT(removed.err, HasSubstr(notPublished));
    }
    EXPECT_FALSE(daemonSocketLive(BobPaths()));
  }
  EXPECT_EQ(Run({"bus", "status", "--home", bobHome_}).Out()["installed"], false);
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";

  ASSERT_NO_FATAL_FAILURE(Type(mendText, "no command can reach it — "));
  ProgramOutcome installed = Run({"bus", "install", "--home", bobHome_});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(BobPaths()); }, kWait));
  EXPECT_EQ(Run({"bus", "reload-profiles", "--home", bobHome_}).code, 0);
}

// uninstall --yes of bob's account stops and removes its daemon at once,
// saying the barrier was not published, and removes bob's home; alice's
// home and daemon stay.
TEST_P(UnusableCapabilityProgramTest, UninstallRemovesTheAccountAtOnce) {
  PELLMOR_RUN_UNPRIVILEGED();
  const CapabilityCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(InstallTwoAccounts());
  ASSERT_NO_FATAL_FAILURE(Damage(c.damage));
  const std::vector<std::string> uninstall = {"uninstall",     "--yes",  "--skip-cli", "--skip-plugins",
                                              "--skip-docker", "--home", bobHome_};
  ProgramOutcome removed = Timed(uninstall);
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  json drain;
  for (const json& a : removed.Out().value("actions", json::array())) {
    if (a.value("name", "") == "drain_codex_listen") drain = a;
  }
  EXPECT_EQ(drain.value("status", ""), "warning") << removed.out;
  EXPECT_THAT(drain.value("message", ""),
              HasSubstr("the native Codex barrier was not published: the daemon answers, but the owner capability "
                        "file " + cap_ + " cannot be used: "));
  EXPECT_THAT(drain.value("message", ""), HasSubstr(c.error));
  EXPECT_FALSE(daemonSocketLive(BobPaths())) << "bob's daemon still answers";
  EXPECT_FALSE(base::Lstat(bobHome_)) << "bob's home stays";
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";
  EXPECT_TRUE(base::Lstat(home_ + "/bus/daemon-auth.json")) << "alice's home went with bob's";
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, UnusableCapabilityProgramTest,
    ::testing::Values(
        CapabilityCase{"Garbage", CapabilityDamage::kGarbage, "it holds no capability token",
                       "write a new one in its place with `pellmor"},
        CapabilityCase{"Empty", CapabilityDamage::kEmpty, "it is empty", "write a new one in its place with `pellmor"},
        CapabilityCase{"Closed", CapabilityDamage::kClosed, "permission denied (mode 0000)",
                       "make it private and readable again with `chmod 600 "},
        CapabilityCase{"Fifo", CapabilityDamage::kFifo, "must be a regular file",
                       "move it aside and write a new one with `mv "},
        CapabilityCase{"Removed", CapabilityDamage::kRemoved, "it is missing while the daemon runs",
                       "write a new one with `pellmor"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellmor::cmd
namespace pellmor::cmd {
namespace {

// bob's pairing credentials overwritten under his running daemon: status
// names the file and the `bus pair --force` that replaces them (for bob);
// uninstall --yes keeps bob's home saying why and what to do, and its
// printed retry, typed before that, keeps it again; with the mend typed as
// printed, the same retry removes bob's account. alice's stays.
TEST_F(TwoAccountsProgramTest, UnreadablePairingCredentialsNameTheirMend) {
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(InstallTwoAccounts());
  const std::string auth = bobHome_ + "/bus/daemon-auth.json";
  ASSERT_NO_FATAL_FAILURE(Overwrite(auth, "\xbc\x01garbage{"));
  const std::string unreadable = "the pairing credentials " + auth + " ";

  ProgramOutcome box = Run({"status", "--no-color", "--home", bobHome_});
  EXPECT_THAT(box.out, HasSubstr("The pairing credentials cannot be read — run: pellmor --origin "));
  EXPECT_THAT(box.out, HasSubstr(" bus pair --force\n"));
  EXPECT_THAT(box.out, HasSubstr("↳ " + unreadable + "are unreadable: "));
  EXPECT_THAT(box.out, Not(HasSubstr("Pair this computer")));

  const std::vector<std::string> uninstall = {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker",
                                              "--home", bobHome_};
  ProgramOutcome kept = Run(uninstall);
  EXPECT_NE(kept.code, 0) << kept.out;
  const std::string message = kept.Out().value("message", "");
  EXPECT_THAT(message, HasSubstr(unreadable + "cannot be read ("));
  EXPECT_THAT(message, HasSubstr("replace them with `pellmor --origin "));
  const size_t at = message.find("retry with: ");
  ASSERT_NE(at, std::string::npos) << message;
  std::vector<std::string> retry;
  for (std::string_view w : base::SplitString(std::string_view(message).substr(at + 12), ' ')) retry.emplace_back(w);
  ASSERT_GT(retry.size(), 1u);
  ASSERT_EQ(retry[0], "pellmor");
  retry.erase(retry.begin());
  // Typed before the mend, the retry keeps the home again and says the same.
  ProgramOutcome again = Run(retry);
  EXPECT_NE(again.code, 0) << again.out;
  EXPECT_THAT(again.Out().value("message", ""), HasSubstr(unreadable + "cannot be read ("));
  EXPECT_TRUE(base::Lstat(bobHome_));

  svc_->Pairing().AutoApprove(bobID_);
  ASSERT_NO_FATAL_FAILURE(Type(message, "replace them with "));
  svc_->Pairing().AutoApprove("");
  ProgramOutcome removed = Run(retry);
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(base::Lstat(bobHome_)) << "bob's home stays";
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";
  EXPECT_TRUE(base::Lstat(home_ + "/bus/daemon-auth.json")) << "alice's home went with bob's";
}

// A profile of bob's, and then his agent-team registry, overwritten (the
// registry then a named pipe) under his running daemon: doctor names each
// file (the profile with the set-up that rewrites it); bus install refuses,
// naming the same, and leaves the serving daemon as it is, each time;
// nothing waits on the pipe.
TEST_F(TwoAccountsProgramTest, DamagedProfilesAreNamedAndAnInstallKeepsTheDaemonServing) {
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(InstallTwoAccounts());
  const Paths bob = BobPaths();
  ASSERT_FALSE(pellmorbus::testing::WriteFixtureAgents(
      bob, {{.handle = "bob.alpha", .bot_name = "alpha"}, {.handle = "bob.beta", .bot_name = "beta"}}));
  ASSERT_EQ(Run({"bus", "reload-profiles", "--home", bobHome_}).code, 0);
  ASSERT_EQ(DoctorCheck(Run({"doctor", "--home", bobHome_}), "agent_profile_files").value("status", ""), "ok");

  const std::string profile = bobHome_ + "/agents/bob.alpha.json";
  ASSERT_NO_FATAL_FAILURE(Overwrite(profile, "\xbc\x01{not json"));
  json check = DoctorCheck(Run({"doctor", "--home", bobHome_}), "agent_profile_files");
  EXPECT_EQ(check.value("status", ""), "error");
  EXPECT_THAT(check.value("message", ""), HasSubstr(profile + ": bob.alpha: "));
  EXPECT_THAT(check.value("message", ""), HasSubstr("; rewrite it with `pellmor --origin "));
  EXPECT_THAT(check.value("message", ""), HasSubstr(" ferlins setup --bot bob.alpha`"));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome refused = Timed({"bus", "install", "--home", bobHome_});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr("1 profile file(s) cannot be loaded"));
    EXPECT_THAT(refused.err, HasSubstr(profile + ": bob.alpha: "));
    EXPECT_THAT(refused.err, HasSubstr(" ferlins setup --bot bob.alpha`"));
    EXPECT_THAT(refused.err, HasSubstr("Nothing was installed or stopped"));
    EXPECT_TRUE(daemonSocketLive(bob)) << "the install took bob's serving daemon down";
  }
  EXPECT_EQ(Run({"bus", "reload-profiles", "--home", bobHome_}).code, 0);

  const std::string registry = bobHome_ + "/ferlins/registry.json";
  ASSERT_TRUE(base::Lstat(registry)) << "the fixture's registry is elsewhere";
  ASSERT_NO_FATAL_FAILURE(Overwrite(registry, "\xbc{"));
  check = DoctorCheck(Run({"doctor", "--home", bobHome_}), "agent_profile_files");
  EXPECT_EQ(check.value("status", ""), "error");
  EXPECT_THAT(check.value("message", ""), HasSubstr(registry + ": "));
  ProgramOutcome refused = Timed({"bus", "install", "--home", bobHome_});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr(registry + ": "));
  EXPECT_TRUE(daemonSocketLive(bob)) << "the install took bob's serving daemon down";

  // A named pipe in the registry's place is named the same way, and nothing
  // waits on it: not doctor, not the install, not the daemon's reload.
  ASSERT_FALSE(base::Unlink(registry));
  ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
  check = DoctorCheck(Timed({"doctor", "--home", bobHome_}), "agent_profile_files");
  EXPECT_EQ(check.value("status", ""), "error");
  EXPECT_THAT(check.value("message", ""), HasSubstr(registry + ": "));
  refused = Timed({"bus", "install", "--home", bobHome_});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr(registry + ": "));
  (void)Timed({"bus", "reload-profiles", "--home", bobHome_});
  EXPECT_TRUE(daemonSocketLive(bob)) << "the install took bob's serving daemon down";
  EXPECT_TRUE(daemonSocketLive(AlicePaths()));
}

// ---- A profile damaged after its bot's set-up ----

enum class ProfileDamage { kGarbage, kFolder, kFifo };

struct ProfileCase {
  const char* name;
  ProfileDamage damage;
  const char* error;  // what the loader says of the file
  const char* mend;   // how the mend printed for it begins
  friend void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
};

// bob's library sync signed in and his bot alpha set up with `ferlins
// setup`, the service playing the person who approves in the browser.
class DamagedProfileProgramTest : public TwoAccountsProgramTest,
                                  public ::testing::WithParamInterface<ProfileCase> {
 protected:
  void SetUpBobsBot() {
    ASSERT_NO_FATAL_FAILURE(InstallTwoAccounts());
    const std::string key = "pmlsk2." + bobID_ + ".key_1.profile-secret";
    svc_->Library().AddKey(key, bobID_, "key_1", "My library");
    devices_.emplace(*svc_);
    docs_.emplace(*svc_);
    pellmorbus::testing::PlayTheBrowser(*svc_, *devices_, *docs_, bobID_, key);
    ProgramOutcome sync = Run({"sync", "login", "--home", bobHome_, "--api-key-env"},
                              {{"PELLMOR_IO_LIBRARY_SYNC_KEY", key}});
    ASSERT_EQ(sync.code, 0) << sync.err;
    ProgramOutcome setup = Run({"ferlins", "setup", "--home", bobHome_, "--bot", "bob.alpha"});
    ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
    profile_ = bobHome_ + "/agents/bob.alpha.json";
    ASSERT_TRUE(base::Lstat(profile_));
    ASSERT_EQ(DoctorCheck(Run({"doctor", "--home", bobHome_}), "agent_profile_files").value("status", ""), "ok");
  }
  void Damage(ProfileDamage d) {
    switch (d) {
      case ProfileDamage::kGarbage:
        ASSERT_NO_FATAL_FAILURE(Overwrite(profile_, "\xbc\x01{not json"));
        break;
      case ProfileDamage::kFolder:
        ASSERT_FALSE(base::Unlink(profile_));
        ASSERT_EQ(::mkdir(profile_.c_str(), 0700), 0);
        break;
      case ProfileDamage::kFifo:
        ASSERT_FALSE(base::Unlink(profile_));
        ASSERT_EQ(::mkfifo(profile_.c_str(), 0600), 0);
        break;
    }
  }
  // The profile holds the bot's handle again, as a regular file.
  void ExpectProfileWritten() {
    auto st = base::Lstat(profile_);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->IsRegular());
    json written = json::parse(ReadFileOrEmpty(profile_), nullptr, false);
    EXPECT_EQ(written.value("handle", ""), "bob.alpha") << ReadFileOrEmpty(profile_);
  }

  std::optional<pellmorbus::testing::FakeSyncDevices> devices_;
  std::optional<pellmorbus::testing::FakeLibraryDocs> docs_;
  std::string profile_;
};

// Doctor names the file, why and a mend; bus install refuses before it stops
// anything, naming the same, twice, and bob's serving daemon goes on; the
// mend typed as printed writes the profile anew, and the printed retry of
// the install goes through. alice's daemon is never touched.
TEST_P(DamagedProfileProgramTest, TheProfileIsNamedWithAMendThatWorks) {
  PELLMOR_RUN_UNPRIVILEGED();
  const ProfileCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(SetUpBobsBot());
  ASSERT_NO_FATAL_FAILURE(Damage(c.damage));
  const Paths bob = BobPaths();
  const std::string named = profile_ + ": bob.alpha: " + c.error;
  const std::string mend = std::string(c.mend) + "`";

  json check = DoctorCheck(Timed({"doctor", "--home", bobHome_}), "agent_profile_files");
  EXPECT_EQ(check.value("status", ""), "error");
  EXPECT_THAT(check.value("message", ""), HasSubstr(named));
  EXPECT_THAT(check.value("message", ""), HasSubstr(mend));
  EXPECT_THAT(check.value("message", ""), HasSubstr(" ferlins setup --bot bob.alpha`"));
  std::string refusal;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    ProgramOutcome refused = Timed({"bus", "install", "--home", bobHome_});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr("1 profile file(s) cannot be loaded"));
    EXPECT_THAT(refused.err, HasSubstr(named));
    EXPECT_THAT(refused.err, HasSubstr(mend));
    EXPECT_THAT(refused.err, HasSubstr("Nothing was installed or stopped"));
    EXPECT_TRUE(daemonSocketLive(bob)) << "the install took bob's serving daemon down";
    refusal = refused.err;
  }
  EXPECT_TRUE(daemonSocketLive(AlicePaths()));

  ASSERT_NO_FATAL_FAILURE(Type(refusal, c.mend));
  ASSERT_NO_FATAL_FAILURE(ExpectProfileWritten());
  if (c.damage != ProfileDamage::kGarbage) {
    auto kept = base::Lstat(profile_ + ".damaged");
    ASSERT_TRUE(kept) << "what was in the profile's place was not kept";
    EXPECT_EQ(kept->IsDir(), c.damage == ProfileDamage::kFolder);
  }
  ASSERT_NO_FATAL_FAILURE(Type(refusal, "mend them, then run "));
  EXPECT_TRUE(WaitUntil([&] { return daemonSocketLive(bob); }, kWait));
  EXPECT_EQ(DoctorCheck(Run({"doctor", "--home", bobHome_}), "agent_profile_files").value("status", ""), "ok");
  ProgramOutcome reload = Run({"bus", "reload-profiles", "--home", bobHome_});
  EXPECT_EQ(reload.code, 0) << reload.err;
  EXPECT_THAT(reload.out, HasSubstr("bob.alpha"));
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, DamagedProfileProgramTest,
    ::testing::Values(ProfileCase{"Garbage", ProfileDamage::kGarbage, "", "rewrite it with "},
                      ProfileCase{"Folder", ProfileDamage::kFolder, "a folder is in its profile's place",
                                  "move it aside, where it stays for a look, and set the bot up again: "},
                      ProfileCase{"Fifo", ProfileDamage::kFifo, "profile path is not a regular file",
                                  "move it aside, where it stays for a look, and set the bot up again: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellmor::cmd
namespace pellmor::cmd {
namespace {

enum class EpochDamage { kGarbage, kEmpty, kFolder, kFifo, kClosed };

struct EpochCase {
  const char* name;
  EpochDamage damage;
  const char* why;   // what every command says of the file
  const char* mend;  // how the mend it prints begins
  friend void PrintTo(const EpochCase& c, std::ostream* os) { *os << c.name; }
};

// bob's pairing lifecycle epoch, kept outside his home in the user's cache
// folder, damaged while both daemons run.
class DamagedLifecycleEpochProgramTest : public TwoAccountsProgramTest,
                                         public ::testing::WithParamInterface<EpochCase> {
 protected:
  void SetUp() override {
    TwoAccountsProgramTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(InstallTwoAccounts());
    auto list = pellmorbus::ListPrincipals();
    ASSERT_TRUE(list) << list.error().Message();
    for (const auto& p : list->principals) {
      if (p.Home == bobHome_) bobName_ = p.Name;
      if (p.Home == home_) aliceName_ = p.Name;
    }
    ASSERT_FALSE(bobName_.empty());
    ASSERT_FALSE(aliceName_.empty());
    epoch_ = EpochOf(BobPaths());
    aliceEpoch_ = EpochOf(AlicePaths());
    ASSERT_TRUE(epoch_.starts_with(user_ + "/.cache/pellmor-io/lifecycle/")) << epoch_;
    ASSERT_NE(epoch_, aliceEpoch_);
  }
  // The one epoch file of the home (its sign-in wrote it).
  static std::string EpochOf(const Paths& paths) {
    auto dirs = pellmorbus::existingAgentEnrollmentLifecycleStateDirs(paths);
    EXPECT_TRUE(dirs && dirs->size() == 1u);
    const std::string epoch = dirs && !dirs->empty() ? (*dirs)[0] + "/epoch" : "";
    EXPECT_TRUE(base::Lstat(epoch)) << epoch;
    return epoch;
  }
  static uint64_t Value(const std::string& epoch) { return std::stoull(ReadFileOrEmpty(epoch)); }
  void Damage(EpochDamage d) {
    switch (d) {
      case EpochDamage::kGarbage:
        ASSERT_NO_FATAL_FAILURE(Overwrite(epoch_, "\x8f\x01\xfe garbage\n"));
        break;
      case EpochDamage::kEmpty:
        ASSERT_NO_FATAL_FAILURE(Overwrite(epoch_, ""));
        break;
      case EpochDamage::kFolder:
        ASSERT_FALSE(base::Unlink(epoch_));
        ASSERT_FALSE(base::MkdirAll(epoch_, 0700));
        break;
      case EpochDamage::kFifo:
        ASSERT_FALSE(base::Unlink(epoch_));
        ASSERT_EQ(::mkfifo(epoch_.c_str(), 0600), 0);
        break;
      case EpochDamage::kClosed:
        ASSERT_EQ(::chmod(epoch_.c_str(), 0), 0);
        break;
    }
  }
  ProgramOutcome Pair() {
    svc_->Pairing().AutoApprove(bobID_);
    ProgramOutcome o = Run({"--account", bobName_, "bus", "pair", "--force"});
    svc_->Pairing().AutoApprove("");
    return o;
  }
  std::string bobName_, aliceName_, epoch_, aliceEpoch_;
};

// The statuses name the file, why and the mend; auth logout, bus pair
// --force and uninstall --yes refuse naming the same, each twice, leaving
// bob's account, pairing, home and daemon as they were. The mend typed as
// printed, each printed step then goes through: the pairing is replaced, bob
// signs out, his home is uninstalled; the epoch went on above every value it
// had. alice's account stays the active one, her daemon and epoch untouched.
TEST_P(DamagedLifecycleEpochProgramTest, TheEpochIsNamedWithAMendThatWorks) {
  PELLMOR_RUN_UNPRIVILEGED();
  const EpochCase& c = GetParam();
  const uint64_t before = Value(epoch_);
  const std::string aliceBefore = ReadFileOrEmpty(aliceEpoch_);
  ASSERT_NO_FATAL_FAILURE(Damage(c.damage));
  const std::string named = epoch_ + " cannot be used: " + c.why + "; " + c.mend;

  ProgramOutcome box = Run({"status", "--no-color", "--home", bobHome_});
  EXPECT_THAT(box.out, HasSubstr("Pairing changes and agent set-up are blocked — fix the file below"));
  EXPECT_THAT(box.out, HasSubstr("↳ the pairing lifecycle epoch " + named));
  EXPECT_THAT(box.out, Not(HasSubstr("You're ready")));
  json bus = Run({"bus", "status", "--home", bobHome_}).Out();
  EXPECT_THAT(bus.value("pairing_problems", json::array()).dump(), HasSubstr(epoch_ + " cannot be used: "));
  json paired = DoctorCheck(Run({"doctor", "--home", bobHome_}), "daemon_paired");
  EXPECT_EQ(paired.value("status", ""), "error");
  EXPECT_THAT(paired.value("message", ""), HasSubstr("the pairing lifecycle epoch " + named));

  const std::vector<std::string> uninstall = {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker",
                                              "--home", bobHome_};
  std::string retry;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ProgramOutcome logout = Timed({"auth", "logout", bobName_, "--yes"});
    EXPECT_NE(logout.code, 0) << logout.out;
    EXPECT_THAT(logout.err, HasSubstr("refusing logout: the pairing lifecycle epoch " + named));
    ProgramOutcome pair = Timed({"--account", bobName_, "bus", "pair", "--force"});
    EXPECT_NE(pair.code, 0) << pair.out;
    EXPECT_THAT(pair.err, HasSubstr("read pairing lifecycle epoch: " + named));
    ProgramOutcome kept = Timed(uninstall);
    EXPECT_NE(kept.code, 0) << kept.out;
    const std::string message = kept.Out().value("message", "");
    EXPECT_THAT(message, HasSubstr("read pairing lifecycle epoch: " + named));
    const size_t at = message.find("retry with: pellmor ");
    ASSERT_NE(at, std::string::npos) << message;
    retry = message.substr(at + 20);
    EXPECT_TRUE(base::Lstat(bobHome_ + "/bus/daemon-auth.json")) << "bob's pairing went";
    EXPECT_TRUE(daemonSocketLive(BobPaths())) << "bob's daemon was stopped";
  }
  auto saved = pellmorbus::ListPrincipals();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->principals.size(), 2u);
  EXPECT_TRUE(daemonSocketLive(AlicePaths()));
  EXPECT_THAT(Run({"status", "--no-color"}).out, Not(HasSubstr("Pairing changes")));

  ASSERT_NO_FATAL_FAILURE(Type(box.out, "↳ the pairing lifecycle epoch "));
  EXPECT_THAT(Run({"status", "--no-color", "--home", bobHome_}).out, Not(HasSubstr("Pairing changes")));
  EXPECT_EQ(Run({"bus", "status", "--home", bobHome_}).Out().count("pairing_problems"), 0u);
  EXPECT_EQ(DoctorCheck(Run({"doctor", "--home", bobHome_}), "daemon_paired").value("status", ""), "ok");

  ProgramOutcome paired2 = Pair();
  EXPECT_EQ(paired2.code, 0) << paired2.out << paired2.err;
  EXPECT_GT(Value(epoch_), before) << "the epoch went back";
  ProgramOutcome logout = Run({"auth", "logout", bobName_, "--yes"});
  EXPECT_EQ(logout.code, 0) << logout.out << logout.err;
  std::vector<std::string> words;
  for (std::string_view w : base::SplitString(retry, ' ')) words.emplace_back(w);
  ProgramOutcome removed = Run(words);
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(base::Lstat(bobHome_)) << "bob's home stays";
  if (c.damage != EpochDamage::kClosed) {
    EXPECT_TRUE(base::Lstat(epoch_ + ".damaged")) << "the damaged file went";
  }

  saved = pellmorbus::ListPrincipals();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->principals.size(), 1u);
  EXPECT_EQ(saved->principals[0].Name, aliceName_);
  EXPECT_EQ(saved->active, aliceName_);
  EXPECT_EQ(ReadFileOrEmpty(aliceEpoch_), aliceBefore);
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped";
  EXPECT_EQ(Run({"bus", "reload-profiles"}).code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Epochs, DamagedLifecycleEpochProgramTest,
    ::testing::Values(
        EpochCase{"Garbage", EpochDamage::kGarbage, "it holds no epoch number", "move it aside, and a new one takes its "
                                                                                "place: `mv "},
        EpochCase{"Empty", EpochDamage::kEmpty, "it is empty", "move it aside, and a new one takes its place: `mv "},
        EpochCase{"Folder", EpochDamage::kFolder, "it is a folder, not a file",
                  "move it aside, and a new one takes its place: `mv "},
        EpochCase{"Fifo", EpochDamage::kFifo, "it is not a regular file",
                  "move it aside, and a new one takes its place: `mv "},
        EpochCase{"Closed", EpochDamage::kClosed, "permission denied (mode 0000)",
                  "make it readable again: `chmod 600 "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellmor::cmd
namespace pellmor::cmd {
namespace {

// A file of bob's home that keeps his daemon from starting, damaged while
// the daemon is stopped, and his unit then started (as his next login would
// start it): the daemon ends at its start, and the user manager starts it
// again every RestartSec=. Its singleton lock (daemon.lock) closed by its
// mode or a folder in its place; its owner capability closed by its mode, a
// named pipe or a folder (the daemon writes a new one in place of a missing
// or malformed one, but opens no unsafe file).
enum class StartBlocker { kLockClosed, kLockFolder, kCapabilityClosed, kCapabilityFifo, kCapabilityFolder };

struct StartBlockerCase {
  const char* name;
  StartBlocker damage;
  const char* file;   // below bob's home
  const char* named;  // how every command names it, before its path
  const char* error;  // what they say of it
  const char* mend;   // how the mend they print begins
  friend void PrintTo(const StartBlockerCase& c, std::ostream* os) { *os << c.name; }
};

class StartBlockingFileProgramTest : public TwoAccountsProgramTest,
                                     public ::testing::WithParamInterface<StartBlockerCase> {
 protected:
  // Both accounts installed, then bob's daemon stopped, the file damaged
  // and bob's unit started: the manager restarts the daemon that ends.
  void DamageThenLoop() {
    ASSERT_NO_FATAL_FAILURE(InstallTwoAccounts());
    const StartBlockerCase& c = GetParam();
    // RestartSec=5 as 0.5 s: the loop of restarts shows within a test.
    manager_->SetRestartScale(0.1);
    unit_ = launchdLabelForHome(bobHome_) + ".service";
    ProgramOutcome stopped = Run({"bus", "stop", "--home", bobHome_});
    ASSERT_EQ(stopped.code, 0) << stopped.err;
    ASSERT_FALSE(daemonSocketLive(BobPaths()));
    file_ = bobHome_ + "/" + c.file;
    ASSERT_TRUE(base::Lstat(file_)) << file_;
    switch (c.damage) {
      case StartBlocker::kLockClosed:
      case StartBlocker::kCapabilityClosed:
        ASSERT_EQ(::chmod(file_.c_str(), 0), 0);
        break;
      case StartBlocker::kLockFolder:
      case StartBlocker::kCapabilityFolder:
        ASSERT_FALSE(base::Unlink(file_));
        ASSERT_EQ(::mkdir(file_.c_str(), 0700), 0);
        break;
      case StartBlocker::kCapabilityFifo:
        ASSERT_FALSE(base::Unlink(file_));
        ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
        break;
    }
    ASSERT_NO_FATAL_FAILURE(StartTheLoop());
    named_ = std::string(c.named) + file_ + " ";
  }
  // bob's unit started, its daemon ending at its start again and again.
  void StartTheLoop() {
    const int before = manager_->Starts(unit_);
    ProgramOutcome started = Run({"bus", "start", "--home", bobHome_});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(manager_->WaitStarts(unit_, before + 2, kWait)) << "no restart loop";
  }
  std::string UnitPath() { return user_ + "/.config/systemd/user/" + unit_; }
  // Nothing runs bob's daemon and nothing starts it again.
  void ExpectNoLoop() {
    EXPECT_LE(manager_->MainPID(unit_), 0);
    const std::string state(base::TrimSpace(manager_->Systemctl({"--user", "is-active", unit_}).output));
    EXPECT_THAT(state, Not(::testing::AnyOf("active", "activating"))) << "the manager starts the daemon again";
    const int starts = manager_->Starts(unit_);
    EXPECT_FALSE(manager_->WaitStarts(unit_, starts + 1, std::chrono::seconds(1))) << "started again";
  }
  // Says what the file is, why and how it is mended.
  void ExpectNamed(const std::string& text) {
    const StartBlockerCase& c = GetParam();
    EXPECT_THAT(text, HasSubstr(named_ + "cannot be "));
    EXPECT_THAT(text, HasSubstr(c.error));
    EXPECT_THAT(text, HasSubstr(c.mend));
  }
  // bob's account healthy, and alice's daemon serving as before.
  void ExpectHealthy() {
    ASSERT_TRUE(WaitUntil([&] { return daemonSocketLive(BobPaths()); }, kWait));
    EXPECT_EQ(Run({"bus", "reload-profiles", "--home", bobHome_}).code, 0);
    EXPECT_THAT(Run({"status", "--no-color", "--home", bobHome_}).out,
                HasSubstr("CLI installed & this computer paired"));
    EXPECT_EQ(DoctorCheck(Run({"doctor", "--home", bobHome_}), "daemon_running").value("status", ""), "ok");
    EXPECT_TRUE(manager_->Enabled(unit_));
    EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";
  }
  std::string unit_, file_, named_;
};

// status, bus status and doctor name the file with its mend, each time;
// doctor --fix and bus install refuse naming the same and leave the service
// stopped and disabled rather than looping; the mend typed as printed, then
// the printed install, give a healthy account. alice's daemon runs on.
TEST_P(StartBlockingFileProgramTest, TheStatusesAndTheInstallNameItsMendAndEndTheLoop) {
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(DamageThenLoop());
  const std::string install = "pellmor bus install --home " + bobHome_;

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("statuses " + std::to_string(run));
    ProgramOutcome box = Run({"status", "--no-color", "--home", bobHome_});
    EXPECT_THAT(box.out, HasSubstr("Paired, but the daemon cannot start — fix the error below, then run: " + install));
    EXPECT_THAT(box.out, HasSubstr("↳ " + named_));
    ExpectNamed(box.out);
    EXPECT_THAT(box.out, Not(HasSubstr("You're ready")));
    const std::string bus = Run({"bus", "status", "--home", bobHome_}).Out().value("message", "");
    EXPECT_THAT(bus, HasSubstr("the daemon is not running: it cannot start: " + named_));
    ExpectNamed(bus);
    EXPECT_THAT(bus, HasSubstr("; then run `" + install + "`"));
    json running = DoctorCheck(Run({"doctor", "--home", bobHome_}), "daemon_running");
    EXPECT_EQ(running.value("status", ""), "warn");
    ExpectNamed(running.value("message", ""));
  }

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("doctor --fix " + std::to_string(run));
    json fixed = DoctorCheck(Run({"doctor", "--fix", "--home", bobHome_}), "daemon_running");
    EXPECT_EQ(fixed.value("status", ""), "error");
    ExpectNamed(fixed.value("message", ""));
    ExpectNamed(fixed.value("fix_error", ""));
    EXPECT_THAT(fixed.value("fix_error", ""), HasSubstr("nothing was installed"));
    ExpectNoLoop();
    EXPECT_FALSE(manager_->Enabled(unit_));
  }

  ASSERT_NO_FATAL_FAILURE(StartTheLoop());
  ProgramOutcome refused;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("install " + std::to_string(run));
    refused = Timed({"bus", "install", "--home", bobHome_});
    EXPECT_EQ(refused.code, 1) << refused.out;
    ExpectNamed(refused.err);
    EXPECT_THAT(refused.err, HasSubstr("; nothing was installed"));
    EXPECT_THAT(refused.err, HasSubstr(". The service was stopped and disabled"));
    EXPECT_THAT(refused.err, HasSubstr("; then run `" + install + "` again"));
    ExpectNoLoop();
    EXPECT_FALSE(manager_->Enabled(unit_));
    EXPECT_TRUE(base::Lstat(UnitPath())) << "the unit went";
  }
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";

  ASSERT_NO_FATAL_FAILURE(Type(refused.err, " is left as it is: "));
  ASSERT_NO_FATAL_FAILURE(Type(refused.err, "; then run "));
  ASSERT_NO_FATAL_FAILURE(ExpectHealthy());
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartBlockingFileProgramTest,
    ::testing::Values(
        StartBlockerCase{"LockClosed", StartBlocker::kLockClosed, "daemon.lock", "the daemon's lock file ",
                         "permission denied (mode 0000)", "make it readable again: `chmod 600 "},
        StartBlockerCase{"LockFolder", StartBlocker::kLockFolder, "daemon.lock", "the daemon's lock file ",
                         "it is a folder", "move it aside (the daemon makes a new one): `mv "},
        StartBlockerCase{"CapabilityClosed", StartBlocker::kCapabilityClosed, "bus/capabilities/owner.cap",
                         "the owner capability file ", "permission denied (mode 0000)",
                         "make it private and readable again with `chmod 600 "},
        StartBlockerCase{"CapabilityFifo", StartBlocker::kCapabilityFifo, "bus/capabilities/owner.cap",
                         "the owner capability file ", "must be a regular file",
                         "move it aside and write a new one with `mv "},
        StartBlockerCase{"CapabilityFolder", StartBlocker::kCapabilityFolder, "bus/capabilities/owner.cap",
                         "the owner capability file ", "must be a regular file",
                         "move it aside and write a new one with `mv "}),
    [](const auto& info) { return std::string(info.param.name); });

// The lock alone: no command can tell by it whether a daemon holds it.
class UnusableLockProgramTest : public StartBlockingFileProgramTest {};

// bus stop ends the loop, saying that the barrier was not published and
// why, and again; bus uninstall removes the unit, twice; the mend typed as
// the statuses print it, bob's install goes through again. alice's daemon
// runs on.
TEST_P(UnusableLockProgramTest, StopAndUninstallEndTheLoop) {
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(DamageThenLoop());
  const std::string notPublished = "pellmor: the native Codex barrier was not published: " + named_;
  const std::string mendText = Run({"status", "--no-color", "--home", bobHome_}).out;

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("stop " + std::to_string(run));
    ProgramOutcome stopped = Timed({"bus", "stop", "--home", bobHome_});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(stopped.Out()["loaded"], false) << stopped.out;
    EXPECT_THAT(stopped.err, HasSubstr(notPublished));
    ExpectNamed(stopped.err);
    ExpectNoLoop();
  }
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";

  ASSERT_NO_FATAL_FAILURE(StartTheLoop());
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("uninstall " + std::to_string(run));
    ProgramOutcome removed = Timed({"bus", "uninstall", "--home", bobHome_});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.Out()["installed"], false) << removed.out;
    if (run == 1) {
      EXPECT_THAT(removed.err, HasSubstr(notPublished));
    }
    ExpectNoLoop();
  }
  EXPECT_FALSE(base::Lstat(UnitPath())) << "the unit stays";
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";

  ASSERT_NO_FATAL_FAILURE(Type(mendText, "↳ "));
  const std::string lead = "fix the error below, then run: pellmor ";
  const size_t at = mendText.find(lead);
  ASSERT_NE(at, std::string::npos) << mendText;
  const std::string line = mendText.substr(at + lead.size(), mendText.find('\n', at) - at - lead.size());
  std::vector<std::string> retry;
  for (std::string_view w : base::Fields(line)) retry.emplace_back(w);
  ProgramOutcome installed = Run(retry);
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_NO_FATAL_FAILURE(ExpectHealthy());
}

// uninstall --yes of bob's account ends the loop and removes his unit and
// home, saying why the barrier was not published; alice's home and daemon
// stay.
TEST_P(UnusableLockProgramTest, UninstallRemovesTheAccount) {
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(DamageThenLoop());
  const std::vector<std::string> uninstall = {"uninstall",     "--yes",  "--skip-cli", "--skip-plugins",
                                              "--skip-docker", "--home", bobHome_};
  ProgramOutcome removed = Timed(uninstall);
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  json drain;
  for (const json& a : removed.Out().value("actions", json::array())) {
    if (a.value("name", "") == "drain_codex_listen") drain = a;
  }
  EXPECT_EQ(drain.value("status", ""), "warning") << removed.out;
  EXPECT_THAT(drain.value("message", ""), HasSubstr("the native Codex barrier was not published: " + named_));
  ExpectNamed(drain.value("message", ""));
  ExpectNoLoop();
  EXPECT_FALSE(base::Lstat(UnitPath())) << "the unit stays";
  EXPECT_FALSE(base::Lstat(bobHome_)) << "bob's home stays";
  // Again: nothing is left of bob's account to remove, and nothing else is.
  ProgramOutcome again = Timed(uninstall);
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_THAT(again.err, HasSubstr(bobHome_ + " does not exist and no service is installed for it; nothing was "
                                              "changed"));
  EXPECT_TRUE(daemonSocketLive(AlicePaths())) << "alice's daemon was stopped too";
  EXPECT_TRUE(base::Lstat(home_ + "/bus/daemon-auth.json")) << "alice's home went with bob's";
}

INSTANTIATE_TEST_SUITE_P(
    Lock, UnusableLockProgramTest,
    ::testing::Values(StartBlockerCase{"Closed", StartBlocker::kLockClosed, "daemon.lock", "the daemon's lock file ",
                                       "permission denied (mode 0000)", "make it readable again: `chmod 600 "},
                      StartBlockerCase{"Folder", StartBlocker::kLockFolder, "daemon.lock", "the daemon's lock file ",
                                       "it is a folder", "move it aside (the daemon makes a new one): `mv "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellmor::cmd
