// The home an invocation names (--home, PELLMOR_IO_HOME), given to every
// command of the program's table as a user runs it: a user home of
// realistic length with two saved accounts signed in against the fake
// service on loopback. A home that cannot be one (a file, a path under a
// file, a link, a folder this user cannot read, a missing --home, a path
// with a control character) is refused by every command with the same
// words, naming the path (escaped) and the next step, and nothing is made
// or written there, through it, or anywhere else in the user's folders. The
// homes in use that commands take stay taken.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "cmd/pellmor/run.h"
#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/testing/program.h"
#include "internal/testing/unprivileged.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

// One way a named home cannot be one.
struct BadHome {
  std::string kind;
  std::string path;
  // What the refusal says after "pellmor home " (the path as shown included)
  // and before "; nothing was changed.".
  std::string said;
};

class HomeCheckProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    if (HasFatalFailure()) return;
    UseSavedAccounts(svc_->BaseURL());
    // A user home of the length people have.
    user_ = P("Users/margaret.appleseed-laptop");
    ASSERT_FALSE(base::MkdirAll(user_ + "/Documents", 0700));
    SetEnv("HOME", user_);
    SetEnv("XDG_CONFIG_HOME", user_ + "/.config");
    SetEnv("XDG_CACHE_HOME", user_ + "/.cache");
    home_ = user_ + "/.pellmor-io";
    socket_ = home_ + "/daemon.sock";
  }
  void TearDown() override {
    if (!locked_.empty()) (void)::chmod(locked_.c_str(), 0700);
    ServiceProgramTest::TearDown();
  }

  // Alice (the default home) and Bob (a home of his own) signed in.
  void SignInTwoAccounts() {
    const std::string bob = svc_->Pairing().AddAccount("bob").AccountID;
    for (const std::string& id : {alice_, bob}) {
      svc_->Pairing().AutoApprove(id);
      ProgramOutcome o = Run({"login", "--origin", svc_->BaseURL()}, Env());
      svc_->Pairing().AutoApprove("");
      ASSERT_EQ(o.code, 0) << o.out << o.err;
    }
    ProgramOutcome list = Run({"auth", "list"}, Env());
    ASSERT_EQ(list.code, 0) << list.err;
    ASSERT_TRUE(Has(list.out, "bob")) << list.out;
  }

  // The command lines of the table: one for each first word the program
  // dispatches (so a command added later is covered as it comes), and the
  // sub-commands that took such a home before.
  static std::vector<std::vector<std::string>> Commands() {
    const std::map<std::string, std::vector<std::string>> lines = {
        {"bus", {"bus", "status"}},
        {"daemon", {"daemon", "health"}},
        {"messages", {"messages", "list", "--profile", "acme.alpha"}},
        {"sessions", {"sessions", "status"}},
        {"listen", {"listen", "status"}},
        {"run", {"run", "--profile", "acme.alpha", "--detach"}},
        {"runtime", {"runtime", "list", "--profile", "acme.alpha"}},
        {"auth", {"auth", "status"}},
        {"ephemeral", {"ephemeral", "ensure", "--session", "s1"}},
        {"sync", {"sync", "status"}},
        {"ferlins", {"ferlins", "status"}},
        {"upgrade", {"upgrade", "--dry-run"}},
        {"supervisor", {"supervisor", "status"}},
        {"doctor", {"doctor", "--fix"}},
        {"diagnose", {"diagnose", "--no-upload"}},
        {"plugin", {"plugin", "doctor"}},
        {"mcp", {"mcp", "run", "--profile", "acme.alpha"}},
        {"skill", {"skill", "install"}},
        {"secrets", {"secrets", "add", "OPENAI_API_KEY", "--value-stdin"}},
        {"uninstall", {"uninstall", "--yes", "--skip-cli", "--skip-plugins", "--skip-docker"}},
        {"__runtime-tail", {"__runtime-tail", "--check"}},
    };
    std::vector<std::vector<std::string>> out;
    for (std::string_view word : CommandWords()) {
      auto it = lines.find(std::string(word));
      out.push_back(it != lines.end() ? it->second : std::vector<std::string>{std::string(word)});
    }
    for (std::vector<std::string> more : std::vector<std::vector<std::string>>{
             {"bus", "run"},
             {"bus", "verify"},
             {"bus", "repair", "--dry-run"},
             {"bus", "pair", "--label", "box"},
             {"bus", "init"},
             {"doctor"},
             {"uninstall", "--dry-run", "--skip-cli", "--skip-plugins", "--skip-docker"},
             {"secrets", "get", "OPENAI_API_KEY"},
             {"messages", "send", "--profile", "acme.alpha", "--to", "beta", "--body", "hi"},
         }) {
      out.push_back(std::move(more));
    }
    return out;
  }

  // The program, ended after a generous bound when it does not end itself
  // (a daemon that took the home would serve on).
  ProgramOutcome RunBounded(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    pid_t pid = Spawn(args, "cmd", env);
    bool ended = pellmorbus::testing::WaitUntil(
        [&] {
          siginfo_t info{};
          return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        },
        std::chrono::seconds(15));
    if (!ended) ::kill(pid, SIGKILL);
    return Wait(pid, "cmd");
  }

  std::set<std::string> Listing() { return PathsBelow(user_); }

  // The table: every command with every bad home, twice, from source
  // ("--home" or "PELLMOR_IO_HOME").
  void ExpectEveryCommandRefuses(const std::vector<BadHome>& homes, const std::string& source) {
    const std::set<std::string> before = Listing();
    const std::string notes = *base::ReadFile(notes_);
    for (int round = 1; round <= 2; ++round) {
      for (const std::vector<std::string>& command : Commands()) {
        // `skill`'s --home is the user's home directory, not a Pellmor home.
        if (source == "--home" && command[0] == "skill") continue;
        const bool makesHome = command[0] == "bus" && (command[1] == "init" || command[1] == "pair");
        for (const BadHome& h : homes) {
          if (h.kind == "missing" && makesHome) continue;
          SCOPED_TRACE(::testing::PrintToString(command) + " " + source + " " + h.kind + " #" + std::to_string(round));
          std::vector<std::string> args = command;
          std::map<std::string, std::string> env = Env();
          if (source == "--home") {
            args.insert(args.end(), {"--home", h.path});
          } else {
            env["PELLMOR_IO_HOME"] = h.path;
          }
          ProgramOutcome o = RunBounded(args, env);
          EXPECT_EQ(o.code, 1) << o.out << o.err;
          EXPECT_EQ(o.out, "");
          EXPECT_TRUE(Has(o.err, "pellmor home " + h.said + "; nothing was changed. ")) << o.err;
          // The next step names where the path came from.
          if (h.kind != "missing") {
            EXPECT_TRUE(Has(o.err, source)) << o.err;
          }
          // Nothing in it acts on the terminal.
          EXPECT_EQ(o.err.find_first_of("\x1b\a\x7f"), std::string::npos) << o.err;
        }
      }
    }
    const std::set<std::string> after = Listing();
    for (const std::string& path : after) EXPECT_TRUE(before.contains(path)) << "made: " << path;
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(*base::ReadFile(notes_), notes);
  }

  // The bad homes of the table, made below the user's home.
  std::vector<BadHome> BadHomes(const std::string& source) {
    notes_ = user_ + "/Documents/pellmor-notes.txt";
    std::ofstream(notes_) << "my notes\n";
    const std::string elsewhere = user_ + "/Documents/Elsewhere";
    EXPECT_FALSE(base::MkdirAll(elsewhere, 0700));
    std::ofstream(elsewhere + "/kept.txt") << "kept\n";
    const std::string link = user_ + "/pellmor-link";
    if (!base::Lstat(link)) {
      EXPECT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    }
    locked_ = user_ + "/Locked";
    EXPECT_FALSE(base::MkdirAll(locked_, 0700));
    EXPECT_EQ(::chmod(locked_.c_str(), 0), 0);
    const std::string check = "Check the " + source + " path";
    // Every control character the issue names, the direction override
    // U+202E among them, in a path whose folder above exists.
    const std::string odd = user_ + "/pellmor\x1b[31m\a\x7f\t\u202ehome";
    std::vector<BadHome> homes = {
        {"file", notes_, notes_ + " is a regular file, not a folder"},
        {"under a file", notes_ + "/home", notes_ + "/home lies under " + notes_ + ", which is a regular file, not a folder"},
        {"link", link, link + " is a symbolic link (to " + base::Quote(elsewhere) + "), which Pellmor does not follow for its home"},
        {"unreadable", locked_, locked_ + " cannot be read by this user (permission denied)"},
        {"control characters", odd,
         base::Quote(odd) + " holds a control character (such as a tab, a line break, an escape or a direction "
                            "control), which no Pellmor home may hold"},
    };
    if (source == "--home") {
      const std::string typo = user_ + "/.pellmor-oi";
      homes.push_back({"missing", typo, typo + " does not exist and no service is installed for it"});
    }
    return homes;
  }

  std::string user_, notes_, locked_;
};

// Items the issue names: `bus status` and `status` answered 0 for a file,
// `doctor --fix` and `diagnose --no-upload` wrote through a link, `secrets
// add` made a missing home, others answered a bare system error.
TEST_F(HomeCheckProgramTest, EveryCommandRefusesANamedHomeThatCannotBeOne) {
  // A folder closed to its owner is closed only to a user who is not root.
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  ExpectEveryCommandRefuses(BadHomes("--home"), "--home");
}

TEST_F(HomeCheckProgramTest, EveryCommandRefusesAHomeVariableThatCannotBeOne) {
  PELLMOR_RUN_UNPRIVILEGED();
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  ExpectEveryCommandRefuses(BadHomes("PELLMOR_IO_HOME"), "PELLMOR_IO_HOME");
}

// The homes in use stay taken: both saved accounts' homes, a saved
// account's home removed since, the current account's home named by
// PELLMOR_IO_HOME before it exists, and a new home that `bus init` makes.
TEST_F(HomeCheckProgramTest, HomesInUseAreTaken) {
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  auto refusedHome = [](const ProgramOutcome& o) { return Has(o.err, "pellmor home "); };
  std::string bobHome;
  auto saved = pellmorbus::ListPrincipals();
  ASSERT_TRUE(saved) << saved.error().Message();
  for (const auto& p : saved->principals) {
    if (p.Account == "bob") bobHome = p.Home;
  }
  ASSERT_FALSE(bobHome.empty());
  ASSERT_NE(bobHome, home_);
  for (const std::string& home : {home_, bobHome}) {
    ProgramOutcome o = Run({"bus", "status", "--home", home}, Env());
    EXPECT_FALSE(refusedHome(o)) << o.err;
    ProgramOutcome s = Run({"sync", "status", "--home", home}, Env());
    EXPECT_EQ(s.code, 0) << s.out << s.err;
  }
  ASSERT_FALSE(base::RemoveAll(bobHome));
  ProgramOutcome removed = Run({"bus", "status", "--home", bobHome}, Env());
  EXPECT_FALSE(refusedHome(removed)) << removed.err;

  const std::string fresh = user_ + "/Work/.pellmor-io";
  ASSERT_FALSE(base::MkdirAll(user_ + "/Work", 0700));
  ProgramOutcome status = Run({"status", "--home", fresh}, Env({{"PELLMOR_IO_HOME", fresh}}));
  EXPECT_FALSE(refusedHome(status)) << status.err;
  ProgramOutcome init = Run({"bus", "init"}, Env({{"PELLMOR_IO_HOME", fresh}}));
  EXPECT_EQ(init.code, 0) << init.err;
  EXPECT_TRUE(base::Lstat(fresh + "/bus/history.sqlite").has_value());

  const std::string made = user_ + "/Projects/pellmor-home";
  ASSERT_FALSE(base::MkdirAll(user_ + "/Projects", 0700));
  ProgramOutcome initHere = Run({"bus", "init", "--home", made}, Env());
  EXPECT_EQ(initHere.code, 0) << initHere.err;
  ProgramOutcome after = Run({"bus", "status", "--home", made}, Env());
  EXPECT_FALSE(refusedHome(after)) << after.err;
}

}  // namespace
}  // namespace pellmor::cmd
