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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/pellmor/commands/commands.h"
#include "cmd/pellmor/commands/service_program_fixture.h"
#include "cmd/pellmor/run.h"
#include "cmd/pellmor/service/home_check.h"
#include "cmd/pellmor/shell/args.h"
#include "cmd/pellmor/supervisor/bus_install.h"
#include "internal/base/dir.h"
#include "internal/base/flags.h"
#include "internal/base/base_seams.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/home/accounts.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/testing/fake_service_pairing.h"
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
    bool ended = pellmorbus::testing::WaitUntil([&] { return pellmorbus::testing::ChildHasExited(pid); },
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
    const std::string link = MakeLink();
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

  // A link in the user's home to a folder of theirs: "Documents/Elsewhere",
  // which holds one file.
  std::string MakeLink() {
    const std::string elsewhere = user_ + "/Documents/Elsewhere";
    EXPECT_FALSE(base::MkdirAll(elsewhere, 0700));
    std::ofstream(elsewhere + "/kept.txt") << "kept\n";
    const std::string link = user_ + "/pellmor-link";
    if (!base::Lstat(link)) {
      EXPECT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    }
    return link;
  }

  // The flags of a command line's command, read from the flag set that its
  // own parser builds: the line runs in this process as the program's table
  // dispatches it, up to the parse of its flags and no further. Each flag's
  // name, and whether it is a boolean flag. None when no flag set parsed.
  std::optional<std::map<std::string, bool>> FlagsOf(const std::vector<std::string>& line) {
    std::optional<std::map<std::string, bool>> flags;
    base::ScopedOverride stop(base::FlagSetParsed, [&](const base::FlagSet& fs) {
      if (!flags) {
        flags.emplace();
        fs.VisitAll([&](const base::Flag& f) { (*flags)[f.name] = f.value->IsBoolFlag(); });
      }
      return base::Error::New("flags read");
    });
    // The install the program's start-up connects to the table.
    base::ScopedOverride install(RunBusInstallCommand, [](const Args& args) { return runBusInstall(args); });
    // The supervisor runs only as a plain user.
    const uid_t self = base::Geteuid();
    base::ScopedOverride euid(base::Geteuid, [&] { return line[0] == "supervisor" && self == 0 ? 1001 : self; });
    const char* env = ::getenv("PELLMOR_IO_ENV");
    const std::optional<std::string> channel = env ? std::optional<std::string>(env) : std::nullopt;
    (void)::pellmor::cmd::Run("pellmor", line);
    if (channel) {
      ::setenv("PELLMOR_IO_ENV", channel->c_str(), 1);
    } else {
      ::unsetenv("PELLMOR_IO_ENV");
    }
    return flags;
  }

  // A command line for each flag set of the commands of the program's table
  // (the first word of each is a word of the table; `run` parses its own
  // flags without one, `skill`'s --home is not a Pellmor home, and `sync
  // broker` parses only inside a managed session).
  static std::vector<std::vector<std::string>> FlagSetLines() {
    return {
        {"bus", "run"}, {"bus", "init"}, {"bus", "health"}, {"bus", "repair"}, {"bus", "reload-profiles"},
        {"bus", "pair"}, {"bus", "verify"}, {"bus", "unpair"}, {"bus", "start"}, {"bus", "stop"},
        {"bus", "status"}, {"bus", "uninstall"}, {"bus", "install"},
        {"daemon", "health"}, {"daemon", "install"}, {"daemon", "stop"},
        {"messages", "send"}, {"messages", "wait"}, {"messages", "list"}, {"messages", "ack"},
        {"messages", "repair"},
        {"sessions", "status"}, {"sessions", "nudge"},
        {"activity", "complete", "msg_1"},
        {"listen", "handles"}, {"listen", "claim"}, {"listen", "codex", "bind"}, {"listen", "codex", "status"},
        {"listen", "codex", "receive"},
        {"runtime", "list"}, {"runtime", "slot", "enable"},
        {"auth", "resolve"}, {"auth", "logout"}, {"auth", "login"}, {"login"},
        {"ephemeral", "ensure"},
        {"sync", "login"}, {"sync", "once"}, {"sync", "logout"}, {"sync", "status"}, {"sync", "doctor"},
        {"sync", "conflicts"}, {"sync", "recover", "notes.md"}, {"sync", "enable"}, {"sync", "disable"},
        {"sync", "live", "enable"}, {"sync", "watch"}, {"sync", "write", "enable"}, {"sync", "write", "disable"},
        {"ferlins", "setup"}, {"ferlins", "register"}, {"ferlins", "team-setup"}, {"ferlins", "team-resync"},
        {"ferlins", "session", "reset"}, {"ferlins", "logs"}, {"ferlins", "status"},
        {"upgrade"},
        {"supervisor", "serve"}, {"supervisor", "status"}, {"supervisor", "migrate"},
        {"supervisor", "restore-legacy"}, {"supervisor", "bridge"},
        {"doctor"}, {"status"}, {"diagnose"}, {"plugin", "doctor"},
        {"docs", "create", "notes.md"}, {"docs", "import", "notes.md"}, {"mcp", "run"},
        {"secrets", "add", "OPENAI_API_KEY"}, {"secrets", "get", "OPENAI_API_KEY"},
        {"uninstall"},
        {"__runtime-tail"}, {"__daemon-auth-teardown", "verify"},
    };
  }

  // `login` and `auth login`, twice each, refused with refusal before any
  // device code: the service counts no more than redeems redeems and
  // revokes revocations and no new device code or pairing, and nothing below
  // the user's home, the registry included, changed.
  void ExpectSignInsRefused(const std::string& refusal, size_t redeems, size_t revokes) {
    const std::set<std::string> before = Listing();
    const std::string registry = pellmorbus::testing::ReadFileOrEmpty(user_ + "/.config/pellmor-io/config.toml");
    const size_t codes = svc_->Pairing().DeviceCodes().size();
    const size_t daemons = svc_->Pairing().Daemons().size();
    for (int round = 1; round <= 2; ++round) {
      for (const std::vector<std::string>& command :
           {std::vector<std::string>{"login"}, std::vector<std::string>{"auth", "login"}}) {
        std::vector<std::string> args = command;
        args.insert(args.end(), {"--origin", svc_->BaseURL()});
        SCOPED_TRACE(::testing::PrintToString(args) + " #" + std::to_string(round));
        ProgramOutcome o = RunBounded(args, Env());
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_EQ(o.out, "") << "the device code was shown";
        EXPECT_TRUE(Has(o.err, refusal)) << o.err;
      }
    }
    EXPECT_EQ(svc_->Pairing().DeviceCodes().size(), codes) << "a device code was asked for";
    EXPECT_EQ(Count("/daemon/pair/redeem"), redeems) << "a pairing was redeemed";
    EXPECT_EQ(svc_->Pairing().Daemons().size(), daemons) << "a pairing was redeemed";
    EXPECT_EQ(Count("/daemon/self-revoke"), revokes) << "a pairing was revoked";
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(user_ + "/.config/pellmor-io/config.toml"), registry);
  }

  std::string user_, notes_, locked_;
  // The service's redeems and revocations before a refused sign-in.
  size_t redeems_ = 0, revokes_ = 0;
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

// Items the issue names: `sync logout --profile P --yes --purge --home
// <link>` and `uninstall --resume-detached --home <link>` went on through the
// link, as a boolean flag before --home that the scan did not know of took
// --home for its value. Every boolean flag that the flag set of each command
// defines, written before --home, leaves the home to be checked; the scan
// before the account is bound reads each flag of each command as the
// command's parser does.
TEST_F(HomeCheckProgramTest, EveryBooleanFlagOfEveryCommandBeforeALinkedHomeIsRefused) {
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  const std::string link = MakeLink();
  const std::string elsewhere = user_ + "/Documents/Elsewhere";

  // Every word of the program's table has its flag sets here, but `run`
  // (its own parser), `skill` (its --home is not a Pellmor home) and the two
  // that take no flags.
  std::set<std::string> covered = {"run", "skill", "notifications", "session-exec"};
  for (const std::vector<std::string>& line : FlagSetLines()) covered.insert(line[0]);
  for (std::string_view word : CommandWords()) EXPECT_TRUE(covered.contains(std::string(word))) << word;

  std::vector<std::pair<std::vector<std::string>, std::string>> cases;  // a line and a boolean flag of it
  for (const std::vector<std::string>& line : FlagSetLines()) {
    SCOPED_TRACE(::testing::PrintToString(line));
    std::optional<std::map<std::string, bool>> flags = FlagsOf(line);
    ASSERT_TRUE(flags) << "no flag set parsed the line";
    for (const auto& [name, boolean] : *flags) {
      if (name == "home") continue;
      std::vector<std::string> scanned = line;
      scanned.insert(scanned.end(), {"--" + name, "--home", "/h"});
      EXPECT_EQ(CommandFlagValue(scanned, "home"), boolean ? "/h" : "") << "--" << name;
      if (boolean) cases.push_back({line, name});
    }
  }
  // `run`'s own parser: --detach is its flag that takes no value.
  cases.push_back({{"run", "--profile", "acme.alpha"}, "detach"});
  ASSERT_GT(cases.size(), FlagSetLines().size());

  const std::set<std::string> before = Listing();
  for (const auto& [line, flag] : cases) {
    std::vector<std::string> args = line;
    args.insert(args.end(), {"--" + flag, "--home", link});
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramOutcome o = RunBounded(args, Env());
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(Has(o.err, "pellmor home " + link + " is a symbolic link (to " + base::Quote(elsewhere) +
                               "), which Pellmor does not follow for its home; nothing was changed. Name the "
                               "folder itself in --home"))
        << o.err;
  }
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(PathsBelow(elsewhere), (std::set<std::string>{elsewhere + "/kept.txt"}));
}

// Items the issue names: another account's home below principals/ made a
// link was written through by `doctor --fix` and `diagnose` (while `bus run`
// refused it). The home of a saved account, chosen with --account or as the
// active account, is checked as a named home is: a link, and a folder that
// others can change, are refused by the commands that write there, and
// nothing is written through the link or into the folder.
TEST_F(HomeCheckProgramTest, ASavedAccountsHomeThatCannotBeOneIsRefusedHoweverItIsChosen) {
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  // A third account of the origin gets a home below principals/.
  const std::string carol = svc_->Pairing().AddAccount("carol").AccountID;
  svc_->Pairing().AutoApprove(carol);
  ProgramOutcome login = Run({"login", "--origin", svc_->BaseURL()}, Env());
  svc_->Pairing().AutoApprove("");
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  std::string carolHome, carolName, aliceName;
  auto saved = pellmorbus::ListPrincipals();
  ASSERT_TRUE(saved) << saved.error().Message();
  for (const auto& p : saved->principals) {
    if (p.Account == "carol") {
      carolHome = p.Home;
      carolName = p.Name;
    }
    if (p.Account == "alice") aliceName = p.Name;
  }
  ProgramOutcome first = Run({"auth", "switch", aliceName}, Env());
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_FALSE(carolHome.empty());
  ASSERT_TRUE(carolHome.starts_with(home_ + "/principals/")) << carolHome;
  const std::vector<std::vector<std::string>> writers = {
      {"doctor", "--fix"},
      {"diagnose", "--no-upload"},
      {"ephemeral", "ensure", "--session", "s1"},
      {"bus", "init"},
      {"bus", "repair"},
      {"secrets", "add", "OPENAI_API_KEY", "--value-stdin"},
      {"sync", "enable"},
      {"sync", "logout", "--yes"},
      {"status"},
  };
  const std::string account = "(it is the home of the saved account " + base::Quote(carolName) + ")";
  auto expectRefused = [&](const std::string& said) {
    const std::set<std::string> before = Listing();
    for (bool active : {false, true}) {
      if (active) {
        ProgramOutcome sw = Run({"auth", "switch", carolName}, Env());
        ASSERT_EQ(sw.code, 0) << sw.err;
      }
      for (const std::vector<std::string>& command : writers) {
        std::vector<std::string> args = command;
        if (!active) args.insert(args.begin(), {"--account", carolName});
        SCOPED_TRACE(::testing::PrintToString(args));
        ProgramOutcome o = RunBounded(args, Env());
        EXPECT_EQ(o.code, 1) << o.out << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(Has(o.err, "pellmor home " + carolHome + " " + said)) << o.err;
      }
      if (active) {
        ProgramOutcome back = Run({"auth", "switch", aliceName}, Env());
        ASSERT_EQ(back.code, 0) << back.err;
      }
    }
    EXPECT_EQ(Listing(), before);
  };

  // Moved aside and linked to.
  const std::string moved = user_ + "/Documents/bob-home";
  ASSERT_EQ(::rename(carolHome.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), carolHome.c_str()), 0);
  expectRefused("is a symbolic link (to " + base::Quote(moved) +
                "), which Pellmor does not follow for its home; nothing was changed. Put the folder itself at that "
                "path " + account);

  // Back in place, open to everyone.
  ASSERT_EQ(::unlink(carolHome.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), carolHome.c_str()), 0);
  ASSERT_EQ(::chmod(carolHome.c_str(), 0777), 0);
  expectRefused("can be changed by other users (mode 0777), which no Pellmor home may be; nothing was changed. "
                "Make it private (`chmod 700 " + base::ShellQuoteWord(carolHome) + "`), or check the home of the saved "
                "account " + base::Quote(carolName));

  // Private again, it is bob's home as before.
  ASSERT_EQ(::chmod(carolHome.c_str(), 0700), 0);
  ProgramOutcome status = Run({"--account", carolName, "sync", "status"}, Env());
  EXPECT_EQ(status.code, 0) << status.err;
}

// An issue item: `login` and `auth login` into a default home that the home
// check refuses showed the device code, waited for the approval, then ended
// with "pellmor home must not be a symlink" (no path, no next step) and
// revoked the daemon just redeemed. The home is checked before the service
// is asked for a device code, with the home check's words: no code is asked
// for, nothing is approved, redeemed or revoked, nothing is made; the step
// named mends it, and the sign-in then goes through. First for a user with no
// saved account yet, then with two, a third signing in.
TEST_F(HomeCheckProgramTest, ALoginIntoADefaultHomeThatCannotBeOneIsRefusedBeforeTheDeviceCode) {
  // The staging channel has an origin of its own, as it has for users: a
  // sign-in of the fake's origin takes the default home or one below it.
  SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://staging.example");
  const std::string moved = user_ + "/Documents/pellmor-io-moved";
  const std::string carol = svc_->Pairing().AddAccount("carol").AccountID;
  // The sign-in the service would approve (for a new account, whose home is
  // below the default home).
  svc_->Pairing().AutoApprove(carol);
  auto expectRefused = [&](const std::string& said) {
    ExpectSignInsRefused("pellmor home " + home_ + " " + said, redeems_, revokes_);
  };
  auto linkHome = [&] {
    ASSERT_EQ(::rename(home_.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), home_.c_str()), 0);
  };
  auto unlinkHome = [&] {
    ASSERT_EQ(::unlink(home_.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), home_.c_str()), 0);
  };
  const std::string linked = "is a symbolic link (to " + base::Quote(moved) +
                             "), which Pellmor does not follow for its home; nothing was changed. Put the folder "
                             "itself at that path ";

  // No saved account: the home is the one the sign-in makes.
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  ASSERT_NO_FATAL_FAILURE(linkHome());
  expectRefused(linked + "(it is the default home of `pellmor login`)");
  ASSERT_NO_FATAL_FAILURE(unlinkHome());
  svc_->Pairing().AutoApprove("");

  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  redeems_ = Count("/daemon/pair/redeem");
  revokes_ = Count("/daemon/self-revoke");
  auto saved = pellmorbus::SavedPrincipalForHome(home_);
  ASSERT_TRUE(saved && *saved);
  const std::string account = "(it is the home of the saved account " + base::Quote((*saved)->Name) + ")";
  svc_->Pairing().AutoApprove(carol);

  ASSERT_NO_FATAL_FAILURE(linkHome());
  expectRefused(linked + account);
  ASSERT_NO_FATAL_FAILURE(unlinkHome());

  ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);
  expectRefused("can be changed by other users (mode 0777), which no Pellmor home may be; nothing was changed. Make "
                "it private (`chmod 700 " + base::ShellQuoteWord(home_) + "`), or check the home of the saved account " +
                base::Quote((*saved)->Name));
  ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);

  // Another user's folder: only root can hand it to one.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home_.c_str(), 1001, 1001), 0);
    expectRefused("belongs to another user (uid 1001), not to this user (uid 0); nothing was changed. Put a folder of "
                  "your own at that path " + account);
    ASSERT_EQ(::chown(home_.c_str(), 0, 0), 0);
  }

  // Mended as the step said: carol signs in, below the default home.
  ProgramOutcome login = RunBounded({"login", "--origin", svc_->BaseURL()}, Env());
  svc_->Pairing().AutoApprove("");
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  EXPECT_TRUE(Has(login.out, "Added account ")) << login.out;
  EXPECT_EQ(Count("/daemon/self-revoke"), revokes_);
}

// A new account's home is made in the folder of the saved accounts' homes
// below the default home. A sign-in while that folder is a link, open to
// everyone or another user's showed the device code, waited for the
// approval, then refused with no path and revoked the pairing just redeemed.
// The folder is checked with the home check's words before any device code
// is asked for; the saved accounts stay, and once mended the sign-in goes
// through.
TEST_F(HomeCheckProgramTest, ALoginWhoseAccountHomesFolderCannotHoldAHomeIsRefusedBeforeTheDeviceCode) {
  SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://staging.example");
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  const std::string principals = home_ + "/principals";
  const std::string moved = user_ + "/Documents/pellmor-io-principals";
  const std::string carol = svc_->Pairing().AddAccount("carol").AccountID;
  svc_->Pairing().AutoApprove(carol);
  const size_t redeems = Count("/daemon/pair/redeem"), revokes = Count("/daemon/self-revoke");
  const std::string use = "(it is the folder of the homes of the saved accounts)";
  auto expectRefused = [&](const std::string& said) {
    ExpectSignInsRefused("account homes directory " + principals + " " + said, redeems, revokes);
  };

  ASSERT_EQ(::rename(principals.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), principals.c_str()), 0);
  expectRefused("is a symbolic link (to " + base::Quote(moved) +
                "), which Pellmor does not follow for its home; nothing was changed. Put the folder itself at that "
                "path " + use);
  ASSERT_EQ(::unlink(principals.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), principals.c_str()), 0);

  ASSERT_EQ(::chmod(principals.c_str(), 0777), 0);
  expectRefused("can be changed by other users (mode 0777), which no Pellmor home may be; nothing was changed. Make "
                "it private (`chmod 700 " + base::ShellQuoteWord(principals) + "`), or check the folder of the homes "
                "of the saved accounts");
  ASSERT_EQ(::chmod(principals.c_str(), 0700), 0);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(principals.c_str(), 1001, 1001), 0);
    expectRefused("belongs to another user (uid 1001), not to this user (uid 0); nothing was changed. Put a folder of "
                  "your own at that path " + use);
    ASSERT_EQ(::chown(principals.c_str(), 0, 0), 0);
  }

  // Mended as the steps said: carol signs in beside bob, who stays.
  ProgramOutcome login = RunBounded({"login", "--origin", svc_->BaseURL()}, Env());
  svc_->Pairing().AutoApprove("");
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  EXPECT_TRUE(Has(login.out, "Added account ")) << login.out;
  EXPECT_EQ(Count("/daemon/self-revoke"), revokes);
  ProgramOutcome list = Run({"auth", "list"}, Env());
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(Has(list.out, "bob") && Has(list.out, "carol")) << list.out;
}

// An issue item: `auth logout NAME --yes` for an account whose home is a
// link told the user to run `pellmor bus unpair --home <that home>`, which
// the home check refuses. The sign-out checks the account's home first, as
// every command does, and names the step that mends it (for a folder open
// to others, typed as printed); then the same sign-out goes through, and the
// other account is left as it was.
TEST_F(HomeCheckProgramTest, ALogoutOfAnAccountWhoseHomeCannotBeOneNamesAStepThatWorks) {
  SetEnv("PELLMOR_IO_STAGING_BASE_URL", "https://staging.example");
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  pellmorbus::Principal bob;
  auto saved = pellmorbus::ListPrincipals();
  ASSERT_TRUE(saved) << saved.error().Message();
  for (const auto& p : saved->principals) {
    if (p.Account == "bob") bob = p;
  }
  ASSERT_TRUE(bob.Home.starts_with(home_ + "/principals/")) << bob.Home;
  const std::string auth = bob.Home + "/bus/daemon-auth.json";
  auto bobDaemon = pellmorbus::LoadDaemonAuthForOrigin(bob.Origin, *pellmorbus::ResolvePathsForPrincipal(bob));
  ASSERT_TRUE(bobDaemon && *bobDaemon);
  const std::string daemonID = (*bobDaemon)->DaemonID;
  const std::string registry = user_ + "/.config/pellmor-io/config.toml";
  const std::string account = base::Quote(bob.Name);
  auto expectRefused = [&](const std::string& said) -> std::string {
    const std::string before = pellmorbus::testing::ReadFileOrEmpty(registry);
    std::string err;
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("logout #" + std::to_string(round));
      ProgramOutcome o = RunBounded({"auth", "logout", bob.Name, "--yes"}, Env());
      EXPECT_EQ(o.code, 1) << o.out << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(Has(o.err, "pellmor home " + bob.Home + " " + said)) << o.err;
      EXPECT_FALSE(Has(o.err, "bus unpair")) << o.err;
      err = o.err;
    }
    EXPECT_EQ(pellmorbus::testing::ReadFileOrEmpty(registry), before) << "the account was removed";
    EXPECT_EQ(svc_->Pairing().Daemon(daemonID)->State, pellmorbus::testing::FakeDaemonState::kActive)
        << "the pairing was revoked";
    return err;
  };

  // Moved aside and linked to: the step is to put the folder back.
  const std::string moved = user_ + "/Documents/bob-home";
  ASSERT_EQ(::rename(bob.Home.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), bob.Home.c_str()), 0);
  expectRefused("is a symbolic link (to " + base::Quote(moved) +
                "), which Pellmor does not follow for its home; nothing was changed. Put the folder itself at that "
                "path (it is the home of the saved account " + account + ")");
  EXPECT_TRUE(base::Lstat(moved + "/bus/daemon-auth.json"));
  ASSERT_EQ(::unlink(bob.Home.c_str()), 0);
  ASSERT_EQ(::rename(moved.c_str(), bob.Home.c_str()), 0);

  // Open to others: the step printed, typed in a shell, makes it private.
  ASSERT_EQ(::chmod(bob.Home.c_str(), 0777), 0);
  const std::string err = expectRefused("can be changed by other users (mode 0777), which no Pellmor home may be; "
                                        "nothing was changed. Make it private (`chmod 700 " +
                                        base::ShellQuoteWord(bob.Home) + "`), or check the home of the saved account " +
                                        account);
  const size_t at = err.find("Make it private (`");
  ASSERT_NE(at, std::string::npos) << err;
  const size_t from = at + std::string("Make it private (`").size();
  const std::string step = err.substr(from, err.find('`', from) - from);
  ProgramOutcome typed = RunAs("/bin/sh", {"-c", step}, {});
  ASSERT_EQ(typed.code, 0) << typed.err;

  // Mended: the same sign-out goes through, once.
  ProgramOutcome out = RunBounded({"auth", "logout", bob.Name, "--yes"}, Env());
  EXPECT_EQ(out.code, 0) << out.out << out.err;
  EXPECT_TRUE(Has(out.out, "Logged out account " + bob.Name)) << out.out;
  EXPECT_EQ(svc_->Pairing().Daemon(daemonID)->State, pellmorbus::testing::FakeDaemonState::kRevoked);
  EXPECT_FALSE(base::Lstat(auth));
  ProgramOutcome again = RunBounded({"auth", "logout", bob.Name, "--yes"}, Env());
  EXPECT_EQ(again.code, 1) << again.out;
  auto left = pellmorbus::ListPrincipals();
  ASSERT_TRUE(left) << left.error().Message();
  ASSERT_EQ(left->principals.size(), 1u);
  EXPECT_EQ(left->principals[0].Account, "alice");
  EXPECT_TRUE(base::Lstat(home_ + "/bus/daemon-auth.json")) << "the other account was signed out";
}

// Issue items: a PELLMOR_IO_HOME that is another user's folder open to
// everyone got doctor's and diagnose's folders and bundle; and a folder of
// another user that only its owner can change, which the mode test lets
// through, is refused as another user's too. Run as the test user, with
// two accounts saved, against folders of root's named by PELLMOR_IO_HOME
// and by --home, twice.
TEST_F(HomeCheckProgramTest, ANamedHomeThatIsAnotherUsersFolderIsRefused) {
  const std::string foreign = base::Getenv("PELLMOR_TEST_FOREIGN_HOMES");
  if (foreign.empty() && ::geteuid() == 0) {
    char tmpl[] = "/tmp/pellmor-foreign-homes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string made = tmpl;
    ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
    for (const auto& [name, mode] : {std::pair<const char*, mode_t>{"open-to-all", 0777}, {"readable-by-all", 0755}}) {
      const std::string dir = made + "/" + name;
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    }
    const bool here = pellmorbus::testing::EnterUnprivileged({{"PELLMOR_TEST_FOREIGN_HOMES", made}});
    (void)base::RemoveAll(made);
    if (!here) return;
  }
  if (foreign.empty()) GTEST_SKIP() << "needs folders of another user: run the test as root";
  ASSERT_NO_FATAL_FAILURE(SignInTwoAccounts());
  const std::set<std::string> mine = Listing();
  for (const std::string mode : {"0777", "0755"}) {
    const std::string home = foreign + (mode == "0777" ? "/open-to-all" : "/readable-by-all");
    auto st = base::Lstat(home);
    ASSERT_TRUE(st) << home;
    ASSERT_NE(st->uid, ::geteuid());
    ASSERT_EQ(fmt::format("{:04o}", st->mode & 07777), mode);
    for (const std::string source : {"PELLMOR_IO_HOME", "--home"}) {
      const std::string said = "pellmor home " + home + " belongs to another user (uid " + std::to_string(st->uid) +
                               "), not to this user (uid " + std::to_string(::geteuid()) +
                               "); nothing was changed. Name a folder of your own in " + source;
      for (int round = 1; round <= 2; ++round) {
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"status"},
                 {"doctor"},
                 {"doctor", "--fix"},
                 {"diagnose", "--no-upload"},
                 {"ephemeral", "ensure", "--session", "s1"},
                 {"bus", "init"},
             }) {
          SCOPED_TRACE(::testing::PrintToString(command) + " " + mode + " " + source + " #" + std::to_string(round));
          std::vector<std::string> args = command;
          std::map<std::string, std::string> env = Env();
          if (source == "--home") {
            args.insert(args.end(), {"--home", home});
          } else {
            env["PELLMOR_IO_HOME"] = home;
          }
          ProgramOutcome o = RunBounded(args, env);
          EXPECT_EQ(o.code, 1) << o.out << o.err;
          EXPECT_EQ(o.out, "");
          EXPECT_TRUE(Has(o.err, said)) << o.err;
        }
      }
      EXPECT_EQ(PathsBelow(home), std::set<std::string>{});
    }
  }
  EXPECT_EQ(Listing(), mine);
}

// A boolean flag that a command defines later and the scan before binding
// does not know of takes --home for its value there; the command's own
// parse still checks the home it read, before the command acts on it.
TEST_F(HomeCheckProgramTest, TheHomeACommandsParserReadIsCheckedWhateverTheScanRead) {
  const std::string link = MakeLink();
  const Args line = {"--brand-new-switch", "--home", link};
  EXPECT_EQ(CommandFlagValue(line, "home"), "");
  base::ScopedOverride check(base::FlagSetParsed, [](const base::FlagSet& fs) { return CheckParsedCommandHome(fs); });
  base::FlagSet fs("pellmor sync logout");
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* brandNew = fs.Bool("brand-new-switch", false, "a switch");
  base::Error err = fs.ParseInterspersed(line);
  EXPECT_TRUE(*brandNew);
  EXPECT_EQ(*home, link);
  EXPECT_TRUE(Has(err.Message(), "pellmor home " + link + " is a symbolic link")) << err.Message();
  // `skill`'s --home names the user's home directory.
  base::FlagSet skill("skill install");
  skill.String("home", "", "override the home directory");
  EXPECT_FALSE(skill.Parse({"--home", link}));
}

}  // namespace
}  // namespace pellmor::cmd
